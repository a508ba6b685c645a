"""Fork paths in the document: every fork's paths end together where the fork's clock says,
the padding reaches no other holder of a path, and a refused synchronisation of the paths
changes nothing."""

import json

import numpy as np
import pytest

from export_support import DDS, DIO, check_export, check_references, number, resolve
from velmarin_sequence_generator import (
    ChannelMask, ConditionalSequence, DIOEvent, Header, LoopSequence, Sequence, System, Time, Units, Wait,
)

COND = {"readout_channel": 0, "state": 1}


def doc_duration(doc, ref, asynchronous):
    """The duration in ns of the element `ref` read from the document alone. Asserts on the
    way that every synchronous channel of each sequence lasts the same and that the paths of
    each fork end together on every synchronous channel of the fork."""
    kind, entry = resolve(doc, "element", number(ref))
    if kind == "event":
        return float(np.max(doc["time"][number(entry["time"])]["value"])) if entry.get("time") is not None else 0.0
    children = [(doc_duration(doc, r, asynchronous), resolve(doc, "element", number(r))[1]["ch_mask"])
                for r in entry["sequences"]]
    if entry["type"] == "ConditionalSequence":
        for d, mask in children:
            lacking = set(entry["ch_mask"]) - set(mask) - asynchronous
            assert not lacking or d == 0, f"a path of a fork stands still on its channels {sorted(lacking)}"
        ends = {d for d, _ in children}
        assert len(ends) <= 1, f"the paths of a fork end at {sorted(ends)}"
        return ends.pop() if ends else 0.0
    sums = {ch: 0.0 for ch in entry["ch_mask"] if ch not in asynchronous}
    for d, mask in children:
        for ch in mask:
            if ch in sums:
                sums[ch] += d
    assert len(set(sums.values())) <= 1, f"the channels of sequence {entry} last {sums}"
    body = next(iter(sums.values()), 0.0)
    return body * entry["iterations"] if entry["type"] == "LoopSequence" else body


def exported(main):
    """The main sequence's document (from its JSON text); checks its references and that it
    lasts what the main sequence's clock counts."""
    doc = json.loads(main.get_json_string(Header()))
    check_references(doc)
    referenced = {number(r) for e in doc["sequence"] for r in e["sequences"]}
    roots = [len(doc["event"]) + k for k in range(len(doc["sequence"])) if len(doc["event"]) + k not in referenced]
    assert len(roots) == 1
    asynchronous = set(System()._async_channels.to_idx_list())
    assert doc_duration(doc, roots[0], asynchronous) == pytest.approx(float(main.get_time()._value))
    return doc


def pulse(name, ns, state=1):
    return DIOEvent(name, ChannelMask([DIO]), Time(ns, Units.ns), state)


def path(name, *durations):
    """A synchronised path of DIO pulses on the DIO channel."""
    p = Sequence(name, ChannelMask([DIO]))
    for k, d in enumerate(durations):
        p += pulse(f"{name}{k}", d, k % 2)
    p.sync()
    return p


def fork_of(name, *paths, mask=(DIO,), sync=True):
    f = ConditionalSequence([COND] * (len(paths) - 1), name, ChannelMask(list(mask)))
    for p in paths:
        f += p
    if sync:
        f.sync_paths()
    return f


def main_of(*forks, mask=(DIO,)):
    main = Sequence("main", ChannelMask(list(mask)))
    for f in forks:
        main += f
        main.sync()
    return main


def shape(seq):
    """What a script can see of a path: its children, clock and content."""
    return (list(seq._sequences), repr(seq._last_sync_time), seq.get_time()._value.tolist(), seq.content_v())


def test_equal_fresh_paths_of_two_forks_stay_apart(layout):
    # Each fork receives a fresh "dark" path; registration files the two as one object.
    first = fork_of("first", path("bright", 2000), path("dark", 1000), sync=False)
    second = fork_of("second", path("bright_long", 5000), path("dark", 1000), sync=False)
    assert first._sequences[1] is second._sequences[1]
    first.sync_paths()
    second.sync_paths()
    exported(main_of(first, second))
    assert first.get_time()._value == 2000 and second.get_time()._value == 5000
    assert first._sequences[1]._sequences[0] is second._sequences[1]._sequences[0]


def test_the_same_path_object_in_two_forks(layout):
    dark = path("dark", 1000)
    before = shape(dark)
    first = fork_of("first", path("a", 2000), dark)
    second = fork_of("second", path("b", 3000), dark)
    exported(main_of(first, second))
    assert shape(dark) == before
    assert [p.get_time()._value for p in first._sequences + second._sequences] == [2000, 2000, 3000, 3000]


def test_a_path_that_is_also_a_child_of_another_sequence(layout):
    dark = path("dark", 1000)
    main = Sequence("main", ChannelMask([DIO]))
    main += dark
    main.sync()
    before = shape(dark)
    main += fork_of("f", path("a", 2400), dark)
    main.sync()
    exported(main)
    assert shape(dark) == before and main.get_time()._value == 3400


def test_a_path_needing_no_padding_is_kept_as_it_is(layout):
    long, short = path("long", 2000), path("short", 1200)
    f = fork_of("f", long, short)
    assert f._sequences[0] is long and f._sequences[1] is not short
    padded = f._sequences[1]
    assert type(padded) is Sequence and padded._sequences[0] is short
    assert [(type(c).__name__, c.get_time()._value) for c in padded._sequences[1:]] == [("Wait", 800)]
    assert padded._idx >= 0 and Sequence._instances[padded._idx] is padded
    assert f._last_sync_time[short] == 2000 and f._last_sync_time[long] == 2000
    exported(main_of(f))


def test_a_second_sync_after_a_new_path_pads_the_original(layout):
    short = path("short", 1200)
    f = fork_of("f", short, path("mid", 2000))
    f._conditions.append(COND)
    f += path("long", 3000)
    f.sync_paths()
    assert [p.get_time()._value for p in f._sequences] == [3000, 3000, 3000]
    assert short.get_time()._value == 1200 and len(short._sequences) == 1
    exported(main_of(f))


def test_a_loop_as_a_path_is_padded_once_after_its_repetitions(layout):
    loop = LoopSequence(3, "loop", ChannelMask([DIO]))
    loop += pulse("on", 1000)
    loop.sync()
    f = fork_of("f", loop, path("other", 5000))
    assert loop._sequences[0].get_time()._value == 1000 and len(loop._sequences) == 1
    assert f._sequences[0]._sequences[0] is loop and f.get_time()._value == 5000
    doc = exported(main_of(f))
    assert sum(e["type"] == "LoopSequence" for e in doc["sequence"]) == 1


def waits_of(padded):
    """(channel, ns) of each wait a padded path adds after the path it holds."""
    return [(c._ch_mask.to_idx_list()[0], c.get_time()._value) for c in padded._sequences[1:]]


@pytest.mark.parametrize(
    "durations, end, waits",
    [
        # DIO paths in a fork over the DIO channel and a DDS channel: each is padded on the DIO
        # channel (minimum edge 80 ns) and waits the whole time on the DDS channel it lacks;
        # the common end is the longest path raised to the fork's minimum edge (1296 ns with
        # its DDS channel).
        ((800, 400), 1296, [[(DIO, 496), (DDS[0], 1296)], [(DIO, 896), (DDS[0], 1296)]]),
        ((1296, 400), 1296, [[(DDS[0], 1296)], [(DIO, 896), (DDS[0], 1296)]]),
        # A padding of 48 ns would be too short on the DIO channel.
        ((1248, 1296), 1376, [[(DIO, 128), (DDS[0], 1376)], [(DIO, 80), (DDS[0], 1376)]]),
        ((2000, 1960), 2080, [[(DIO, 80), (DDS[0], 2080)], [(DIO, 120), (DDS[0], 2080)]]),
    ],
)
def test_each_padding_is_judged_by_the_channels_it_pads(layout, durations, end, waits):
    paths = [path(f"p{i}", d) for i, d in enumerate(durations)]
    f = fork_of("f", *paths, mask=(DIO, DDS[0]))
    assert f.get_time()._value == end
    for padded, given, expected in zip(f._sequences, paths, waits):
        assert padded._sequences[0] is given and waits_of(padded) == expected
        assert padded._ch_mask == ChannelMask([DIO, DDS[0]])
    exported(main_of(f, mask=(DIO, DDS[0])))


@pytest.mark.parametrize(
    "held, ns, waits",
    [
        (None, 1000, [(DIO, 2000), (DDS[0], 3000)]),         # a path built without a mask
        ((DIO,), 3000, [(DDS[0], 3000)]),
        ((DDS[0],), 1600, [(DIO, 3000), (DDS[0], 1400)]),
    ],
)
def test_a_path_waits_on_the_channels_of_the_fork_it_does_not_hold(layout, held, ns, waits):
    both = ChannelMask([DIO, DDS[0]])
    bright = Sequence("bright", both)
    bright += pulse("on", 3000)
    bright += Wait("rf", ChannelMask([DDS[0]]), Time(3000, Units.ns))
    bright.sync()
    dark = Sequence("dark") if held is None else Sequence("dark", ChannelMask(list(held)))
    dark += Wait("idle", ChannelMask([DIO if held is None else held[0]]), Time(ns, Units.ns))
    dark.sync()
    before = shape(dark)
    f = fork_of("f", bright, dark, mask=(DIO, DDS[0]))
    assert f._sequences[0] is bright and f._sequences[1]._sequences[0] is dark
    assert waits_of(f._sequences[1]) == waits and shape(dark) == before
    # What follows the fork on the DDS channel starts after it on either branch.
    main = main_of(f, mask=(DIO, DDS[0]))
    main += Wait("later", ChannelMask([DDS[0]]), Time(1600, Units.ns))
    main.sync()
    assert main.get_time()._value == 4600
    exported(main)
    check_export(main)


@pytest.mark.parametrize("mask", [(DIO,), (DIO, DDS[0])])
def test_paths_added_after_sync_paths_are_padded_from_the_paths_given(layout, mask):
    short, mid, long = path("short", 1200), path("mid", 2000), path("long", 3000)
    f = ConditionalSequence([COND, COND], "f", ChannelMask(list(mask)))
    f += short
    f += mid
    f.sync_paths()
    f += long
    f.sync_paths()
    for padded, given in zip(f._sequences, (short, mid, long)):
        assert padded is given or padded._sequences[0] is given
        assert all(type(c) is Wait for c in padded._sequences[1:] if padded is not given)
    assert [p.get_time()._value for p in f._sequences] == [3000, 3000, 3000]
    exported(main_of(f, mask=mask))


def shot_path(name, values):
    """A path of one per-shot wait on the DIO channel."""
    p = Sequence(name, ChannelMask([DIO]))
    p += Wait(name, ChannelMask([DIO]), Time(np.array(values, float), Units.ns))
    p.sync()
    return p


@pytest.mark.parametrize(
    "first, second, end",
    [
        ([1000, 2000, 3000], [2000, 3000, 4000], [2000, 3000, 4000]),
        # Each path is the longer in one shot: a padding of 0 in one shot and more in another
        # is raised by the minimum edge time, as a synchronisation raises its waits.
        ([1000, 3000], [2000, 2000], [2080, 3080]),
        (2000, [1000, 3000], [2080, 3080]),
    ],
)
def test_per_shot_paths_end_together_in_every_shot(layout, tmp_path, first, second, end):
    f = fork_of("f", shot_path("a", first), shot_path("b", second))
    assert f.get_time()._value.tolist() == end
    assert [p.get_time()._value.tolist() for p in f._sequences] == [end, end]
    main = main_of(f)
    assert main.get_time()._value.tolist() == end
    check_export(main, Header(), tmp_path / "doc.msgpack")


def test_a_failing_path_hash_reaches_the_script_and_changes_nothing(layout):
    class Path(Sequence):
        boom = False

        def __hash__(self):
            if self.boom:
                raise ZeroDivisionError("hash of a path")
            return super().__hash__()

    short = Path("short", ChannelMask([DIO]))
    short += pulse("s", 1200)
    short.sync()
    long = path("long", 2000)
    f = ConditionalSequence([COND], "f", ChannelMask([DIO]))
    f += long
    f += short
    before = (list(f._sequences), dict(f._last_sync_time), f._synced, shape(short))
    Path.boom = True
    with pytest.raises(ZeroDivisionError, match="^hash of a path$"):
        f.sync_paths()
    Path.boom = False
    assert (list(f._sequences), dict(f._last_sync_time), f._synced, shape(short)) == before
    f.sync_paths()
    assert [p.get_time()._value for p in f._sequences] == [2000, 2000]


def test_a_fork_as_a_path_is_refused_before_anything_changes(layout):
    inner = fork_of("inner", path("i", 800))
    short = path("short", 400)
    f = ConditionalSequence([COND, COND], "f", ChannelMask([DIO]))
    f += short
    before = (list(f._sequences), dict(f._last_sync_time), f._synced, shape(short))
    with pytest.raises(TypeError, match="^A fork can not be a path of another fork"):
        f += inner
    assert (list(f._sequences), dict(f._last_sync_time), f._synced, shape(short)) == before
    # Held by a sequence over its channels, the fork is a path like any other.
    holder = Sequence("holder", ChannelMask([DIO]))
    holder += inner
    holder.sync()
    f += holder
    f.sync_paths()
    assert [p.get_time()._value for p in f._sequences] == [800, 800]
    exported(main_of(f))


def test_per_shot_paths_end_together(layout):
    a = Sequence("a", ChannelMask([DIO]))
    a += Wait("w", ChannelMask([DIO]), Time(np.array([800.0, 960.0]), Units.ns))
    a.sync()
    f = fork_of("f", a, path("b", 1200))
    padded = f._sequences[0]
    assert padded._sequences[1].get_time()._value.tolist() == [400, 240]
    assert padded.get_time()._value.tolist() == [1200, 1200] and a.get_time()._value.tolist() == [800, 960]


def test_paths_changed_while_they_are_read_are_refused(layout):
    class Path(Sequence):
        def get_time(self):
            fork._sequences.append(self)
            return super().get_time()

    p = Path("p", ChannelMask([DIO]))
    p += pulse("s", 1200)
    p.sync()
    fork = ConditionalSequence([COND], "f", ChannelMask([DIO]))
    fork += path("long", 2000)
    fork += p
    with pytest.raises(RuntimeError, match="^The paths of fork f changed while they were synchronised$"):
        fork.sync_paths()
    assert fork._synced is False and fork._sequences[:2] == [fork._sequences[0], p]
