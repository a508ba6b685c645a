"""Synchronisation: waits to the longest channel, target times, advancing the clock and
post times; every move of the clock stands in the document as a wait."""

import sys

import numpy as np
import pytest

from velmarin_sequence_generator.sequence.sequence import Sequence


def two(env, a_ns, b_ns, post=None):
    s = Sequence("s", env.mask(1, 2))
    s += env.ev(1, a_ns, post=post)
    s += env.ev(2, b_ns)
    return s


# (a, b, sync arguments in ns, waits appended as (name, channel, ns), clock afterwards)
SYNC_TABLE = [
    (800, 640, {}, [("sync0", 2, 160)], 800),
    (800, 760, {}, [("sync0", 1, 80), ("sync0", 2, 120)], 880),
    (800, 800, {}, [], 800),
    (800, 640, {"to_time": 1000}, [("sync0", 1, 200), ("sync0", 2, 360)], 1000),
    # channels in step with a target: the clock's move is a wait on each channel
    (800, 800, {"to_time": 1000}, [("sync0", 1, 200), ("sync0", 2, 200)], 1000),
    # a padding below the minimum edge time is raised by it, not refused
    (800, 800, {"to_time": 840}, [("sync0", 1, 120), ("sync0", 2, 120)], 920),
    (800, 800, {"to_time": 800}, [], 800),
    # per-shot channels a uniform 40 ns apart: that wait is raised like a single value
    ([760, 864], [800, 904], {}, [("sync0", 1, 120), ("sync0", 2, 80)], [880, 984]),
]


@pytest.mark.parametrize("a, b, kwargs, waits, end", SYNC_TABLE)
def test_sync_table(env, a, b, kwargs, waits, end):
    s = two(env, a, b)
    s.sync(**{k: env.ns(v) for k, v in kwargs.items()})
    added = [(c._name, c._ch_mask.to_idx_list()[0], float(c.get_time()._value)) for c in s._sequences[2:]]
    assert added == waits
    assert env.clock(s) == {1: end, 2: end} and np.asarray(s.get_time()._value).tolist() == end
    assert s._last_sync_idx == len(s._sequences) and s._synced is True
    assert s._n_sync == (1 if waits else 0)
    children = list(s._sequences)
    s.sync()
    assert s._sequences == children


def test_sync_refused_target_changes_nothing(env):
    s = two(env, 800, 800)
    with pytest.raises(ValueError) as e:
        s.sync(to_time=env.ns(792))
    assert str(e.value) == "Sync failed: Provided sync time 792.0 ns is shorterthan the sequence time 800.0 ns"
    assert s._synced is False and s._last_sync_idx == 0 and env.clock(s) == {1: 0, 2: 0}
    s.sync()
    assert s.get_time()._value == 800


@pytest.mark.parametrize(
    "a, b, waits, end",
    [(800, 640, [("sync0", 1, 400), ("sync0", 2, 560)], 1200), (800, 800, [("sync0", 1, 400), ("sync0", 2, 400)], 1200)],
)
def test_advance_time(env, a, b, waits, end):
    s = two(env, a, b)
    s.advance_time(env.ns(400))
    added = [(c._name, c._ch_mask.to_idx_list()[0], float(c.get_time()._value)) for c in s._sequences[2:]]
    assert added == waits and env.clock(s) == {1: end, 2: end}


def test_advance_time_of_a_synchronised_sequence_inserts_waits(env):
    s = two(env, 800, 800)
    s.sync()
    s.advance_time(env.ns(400))
    assert [(c._name, float(c.get_time()._value)) for c in s._sequences[2:]] == [("sync0", 400), ("sync0", 400)]
    assert s.get_time()._value == 1200


def test_post_time_out_of_step(env):
    s = two(env, 800, 640, post=96)
    s.sync()
    assert [(c._ch_mask.to_idx_list()[0], float(c.get_time()._value)) for c in s._sequences[2:]] == [(1, 96), (2, 256)]
    assert env.clock(s) == {1: 896, 2: 896} and s.get_post_time(env.mask(1))._value == 0


def test_post_time_in_step_is_a_wait(env):
    s = two(env, 800, 800, post=96)
    s.sync()
    assert [(c._ch_mask.to_idx_list()[0], float(c.get_time()._value)) for c in s._sequences[2:]] == [(1, 96), (2, 96)]
    assert env.clock(s) == {1: 896, 2: 896} and s.get_post_time(env.mask(1))._value == 0


def test_get_sync_measures_since_the_last_synchronisation(env):
    s = Sequence("s", env.mask(0, 1, 2))
    assert s.get_sync()._time == {}
    s += env.ev(1, 800)
    record = s.get_sync()
    assert {k: float(v) for k, v in record._time.items()} == {1: 800, 2: 0}
    s.sync()
    assert s.get_sync()._time == {}
    inner = two(env, 480, 480)
    inner.sync()
    s += inner
    assert {k: float(v) for k, v in s.get_sync()._time.items()} == {1: 480, 2: 480}


def test_sync_leaves_asynchronous_channels_alone(env):
    s = Sequence("s", env.mask(0, 1, 2))
    s += env.ev(0, 8)
    s += env.ev(1, 800)
    s.sync()
    assert env.clock(s) == {0: 0, 1: 800, 2: 800}
    assert [c._ch_mask.to_idx_list() for c in s._sequences[2:]] == [[2]]


def per_channel_durations(seq):
    """The time each synchronous channel runs in the document: the durations of the
    children on it, and the sequence's own clock entry for it."""
    from .conftest import ASYNC

    sums = {}
    for child in seq._sequences:
        for ch in child._ch_mask.to_idx_list():
            sums[ch] = sums.get(ch, 0.0) + np.asarray(child.get_time()._value)
    return {ch: (np.asarray(sums.get(ch, 0.0)).tolist(), np.asarray(seq._last_sync_time._time[ch]).tolist())
            for ch in seq._ch_mask.to_idx_list() if ch not in ASYNC}


MASKED_TEXT = ("Sync of sequence 's' on channels [1] would leave its other channels out of step: it needs a wait "
               "of {} ns on channel 2. Include them in the mask or call sync() without a mask.")


# (events on channels 1 and 2 in ns, sync arguments, message or None, clock afterwards)
MASKED_TABLE = [
    (800, 640, {}, MASKED_TEXT.format(160.0), None),
    (640, 800, {}, None, 800),  # only channel 1, in the mask, waits
    (800, 800, {}, None, 800),  # the channels outside the mask need nothing: a full sync
    (800, 800, {"to_time": 1000}, MASKED_TEXT.format(200.0), None),
]


@pytest.mark.parametrize("a, b, kwargs, message, end", MASKED_TABLE)
def test_sync_on_a_mask_counts_every_channel(env, a, b, kwargs, message, end):
    from .test_invariant import check, snapshot

    s = two(env, a, b)
    if message is None:
        s.sync(env.mask(1), **{k: env.ns(v) for k, v in kwargs.items()})
        assert env.clock(s) == {1: end, 2: end} and s.get_time()._value == end
        assert all(doc == clock for doc, clock in per_channel_durations(s).values())
        check(s)
        return
    before = snapshot(s)
    with pytest.raises(RuntimeError) as e:
        s.sync(env.mask(1), **{k: env.ns(v) for k, v in kwargs.items()})
    assert str(e.value) == message
    assert snapshot(s) == before
    s.sync()
    assert all(doc == clock for doc, clock in per_channel_durations(s).values())
    check(s)


def test_a_masked_sync_that_would_leave_a_channel_behind_is_refused(env):
    s = two(env, 800, 640)
    s += env.ev(2, 160)
    s.sync(env.mask(1))  # channel 2 has caught up: nothing to wait for
    s += (env.ev(1, 800), env.ev(2, 800))
    s.sync(env.mask(1, 2))
    s += env.ev(2, 3000)
    with pytest.raises(RuntimeError, match="out of step"):
        s.sync(env.mask(2))
    s.sync()
    assert per_channel_durations(s) == {1: (4600.0, 4600.0), 2: (4600.0, 4600.0)}
    assert s.get_time()._value == 4600


@pytest.mark.parametrize("channels, shown", [
    ([1, 3], "[3]"),
    ([2 ** 70], "[1180591620717411303424]"),
])
def test_sync_on_channels_the_sequence_does_not_hold_is_refused(env, channels, shown):
    from .test_invariant import snapshot

    s = two(env, 800, 640)
    before = snapshot(s)
    with pytest.raises(ValueError) as e:
        s.sync(env.mask(*channels))
    assert str(e.value) == f"Sync of sequence 's': the mask names channels {shown} that the sequence does not hold."
    assert snapshot(s) == before


def test_a_channel_number_out_of_range_is_named(env):
    s = two(env, 800, 640)
    with pytest.raises(OverflowError) as e:
        s.get_sync(env.mask(2 ** 70))
    assert str(e.value) == "Channel number 1180591620717411303424 is out of range."


def test_a_sync_that_fails_part_way_changes_nothing(env):
    from .test_invariant import snapshot

    class Picky(Sequence):
        """Refuses the wait on channel 2 that its synchronisation adds."""
        __slots__ = ()

        def __add__(self, other):
            if not isinstance(other, tuple) and str(other._name).startswith("sync") and other._ch_mask.to_idx_list() == [2]:
                raise RuntimeError("no wait on channel 2")
            return Sequence.__add__(self, other)

    s = Picky("s", env.mask(1, 2))
    s += (env.ev(1, 800), env.ev(2, 760))  # waits of 80 ns on channel 1, then 120 ns on channel 2
    before = snapshot(s)
    with pytest.raises(RuntimeError, match="no wait on channel 2"):
        s.sync()
    assert snapshot(s) == before


@pytest.mark.parametrize("first", [RuntimeError("no wait on channel 2"), KeyboardInterrupt()],
                         ids=["error", "interrupt"])
def test_an_error_while_putting_back_a_failed_sync_keeps_the_first(env, first):
    class Unrestorable(Sequence):
        """Refuses the wait on channel 2 that its synchronisation adds, then every assignment."""
        __slots__ = ()
        failed = False

        def __add__(self, other):
            if not isinstance(other, tuple) and str(other._name).startswith("sync") and other._ch_mask.to_idx_list() == [2]:
                type(self).failed = True
                raise first
            return Sequence.__add__(self, other)

        def __setattr__(self, name, value):
            if type(self).failed:
                raise RuntimeError("cannot put back")
            Sequence.__setattr__(self, name, value)

    s = Unrestorable("s", env.mask(1, 2))
    s += (env.ev(1, 800), env.ev(2, 760))
    with pytest.raises(BaseException) as e:
        s.sync()
    if isinstance(first, Exception):
        # The error of the putting back is raised, with the sync's own error as its context.
        assert str(e.value) == "cannot put back" and e.value.__context__ is first
    else:
        # An interrupt reaches the script, with the error of the putting back as its context.
        assert e.value is first and str(e.value.__context__) == "cannot put back"


def test_sync_builds_the_clock_of_a_sequence_without_mask(env):
    s = Sequence("s")
    s += env.ev(3, 640)
    s += env.ev(2, 800)
    s.sync()
    assert list(s._last_sync_time._time) == [2, 3] and env.clock(s) == {2: 800, 3: 800}


def test_sync_waits_for_per_shot_times(env):
    s = Sequence("s", env.mask(1, 2))
    s += env.ev(1, [800, 1200])
    s += env.ev(2, 800)
    s.sync()
    waits = {c._ch_mask.to_idx_list()[0]: np.asarray(c.get_time()._value).tolist() for c in s._sequences[2:]}
    assert waits == {1: 80.0, 2: [80.0, 480.0]}
    assert np.asarray(s.get_time()._value).tolist() == [880.0, 1280.0]


def document_durations(doc, entry):
    """Per channel, the time a sequence entry of the document runs, from the document
    alone (waits and plain sequences)."""
    events = doc["event"]
    out = {}
    for ref in entry["sequences"]:
        k = ref[0] if isinstance(ref, list) else ref
        if k < len(events):
            parts = {events[k]["ch_mask"][0]: doc["time"][events[k]["time"]]["value"]}
        else:
            inner = document_durations(doc, doc["sequence"][k - len(events)])
            parts = dict.fromkeys(inner, max(inner.values()))
        for ch, t in parts.items():
            out[ch] = out.get(ch, 0.0) + t
    return out


def test_masked_syncs_export_the_time_the_clock_counts(env):
    import json

    s = two(env, 800, 640)
    s += env.ev(2, 160)
    s.sync(env.mask(1))
    inner = Sequence("inner", env.mask(2, 3))
    inner += (env.ev(2, 400), env.ev(3, 240))
    inner.sync(env.mask(3))
    s += env.ev(3, 800)  # channel 3 joins with a wait of the clock's 800 ns
    s += (env.ev(1, 1200), env.ev(2, 400))
    s.sync(env.mask(2, 3, 0))  # 0 is the asynchronous readout channel: ignored
    s += inner
    s.sync(env.mask(1, 3))
    assert s._synced and all(doc == clock for doc, clock in per_channel_durations(s).values())
    doc = json.loads(s.get_json_string(None))
    main = doc["sequence"][-1]
    assert document_durations(doc, main) == dict.fromkeys([1, 2, 3], float(s.get_time()._value))


# ---- a synchronisation costs what it can change -------------------------------------------


class Probe(Sequence):
    """A child whose duration, when read, notes how many references to the watched objects
    exist at that moment."""

    __slots__ = ()
    watched = []
    seen = []

    def get_time(self):
        Probe.seen.append(references(Probe.watched))
        return super().get_time()


def references(objects):
    return [sys.getrefcount(o) for o in objects]


def long_sequence(env, blocks):
    """A sequence on channels 1 and 2 synchronised after each of `blocks` pairs of events
    (out of step, so that every sync appends a wait)."""
    s = Sequence("s", env.mask(1, 2))
    for k in range(blocks):
        s += (env.ev(1, 800 + 16 * k), env.ev(2, 640 + 8 * k))
        s.sync()
    return s


# Operations that measure the children since the last synchronisation, which hold the probe.
MEASURING = [
    ("sync", lambda s, env: s.sync()),
    ("sync to a time", lambda s, env: s.sync(to_time=env.ns(10 ** 6))),
    ("sync on a mask", lambda s, env: s.sync(env.mask(1, 2))),
    ("advance_time", lambda s, env: s.advance_time(env.ns(800))),
    ("+= of a sequence sharing a channel", lambda s, env: s.__add__(Sequence("in step", env.mask(1)))),
]


@pytest.mark.parametrize("name, operation", MEASURING, ids=[m[0] for m in MEASURING])
def test_an_operation_holds_nothing_of_the_children_before_the_last_sync(env, name, operation):
    # What an operation keeps to undo itself covers what it can change: the children since
    # the last synchronisation, not the whole list (which would make a script that syncs
    # every few events quadratic).
    s = long_sequence(env, 100)
    earlier = list(s._sequences)
    probe = Probe("probe", env.mask(1, 2))
    probe += (env.ev(1, 96), env.ev(2, 96))
    probe.sync()
    s += probe
    s += env.ev(1, 80)
    Probe.watched[:] = earlier
    Probe.seen.clear()
    base = references(earlier)
    try:
        operation(s, env)
    finally:
        Probe.watched.clear()
    assert Probe.seen, "the operation did not read the probe's duration"
    assert all(seen == base for seen in Probe.seen)
    assert s._sequences[:len(earlier)] == earlier


class RefusingWait(Sequence):
    """While `refusing`, refuses the synchronisation wait on channel 2, after the one on
    channel 1 is in."""

    __slots__ = ()
    refusing = False

    def __add__(self, other):
        if (RefusingWait.refusing and not isinstance(other, tuple) and str(other._name).startswith("sync")
                and other._ch_mask.to_idx_list() == [2]):
            raise RuntimeError("no wait on channel 2")
        return Sequence.__add__(self, other)


# How the last block of a long sequence is made before its refused synchronisation.
LAST_BLOCKS = [
    ("two events", lambda s, env: s.__add__((env.ev(1, 800), env.ev(2, 760)))),
    # channel 3 joins: its automatic wait stands at the position of the last sync
    ("a channel joins", lambda s, env: s.__add__((env.ev(3, 96), env.ev(1, 800), env.ev(2, 760)))),
    # the last sync's position read from the end, as the measurement reads it
    ("index from the end", lambda s, env: (s.__add__((env.ev(1, 800), env.ev(2, 760))),
                                           setattr(s, "_last_sync_idx", -2))),
]

# Refusals after the measurement: part-way (one wait in), by the target, by the mask.
REFUSALS = [
    ("a wait refused", lambda s, env: s.sync(), RuntimeError),
    ("advance_time, a wait refused", lambda s, env: s.advance_time(env.ns(400)), RuntimeError),
    ("a target too early", lambda s, env: s.sync(to_time=env.ns(8)), ValueError),
    ("a channel left behind", lambda s, env: s.sync(env.mask(2)), RuntimeError),
]


@pytest.mark.parametrize("block, make", LAST_BLOCKS, ids=[b[0] for b in LAST_BLOCKS])
@pytest.mark.parametrize("refusal, sync, kind", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_refused_sync_deep_in_a_long_sequence_changes_nothing(env, block, make, refusal, sync, kind):
    from .test_invariant import check, snapshot

    s = RefusingWait("s", env.mask(1, 2))
    for k in range(60):
        s += (env.ev(1, 800 + 16 * k), env.ev(2, 800 + 16 * k))  # in step: no wait to refuse
        s.sync()
    make(s, env)
    children = [id(c) for c in s._sequences]
    before = snapshot(s)
    RefusingWait.refusing = True
    try:
        with pytest.raises(kind):
            sync(s, env)
    finally:
        RefusingWait.refusing = False
    assert snapshot(s) == before and [id(c) for c in s._sequences] == children
    s.sync()
    check(s)
