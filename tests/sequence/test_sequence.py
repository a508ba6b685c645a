"""Sequences: construction, content, addition with its refusals and automatic waits,
post-time tracking and the queries."""

import numpy as np
import pytest

from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.sequence.conditional import ConditionalSequence
from velmarin_sequence_generator.sequence.sequence import LinearSequence, Sequence


def state(seq):
    """Everything a refused addition must leave as it was."""
    post = getattr(seq, "_post_time", None)
    pre = getattr(seq, "_pre_time", None)
    return (
        list(seq._sequences), repr(seq._last_sync_time), seq._ch_mask, seq._lock_channel_mask, seq._synced,
        seq._last_sync_idx, seq._n_sync, repr(post), post and post._channels, repr(pre), pre and pre._channels,
    )


def synced_seq(env, name, *chans, t=800):
    s = Sequence(name, env.mask(*chans))
    for c in chans:
        s += env.ev(c, t)
    s.sync()
    return s


def test_new_sequences(env):
    s = Sequence()
    assert s.content_k() == ("type", "ch_mask", "sequences")
    assert s.content_v() == ("Sequence", ChannelMask(), ())
    assert s._last_sync_time._time == {} and s._synced and s._idx == -1 and s._lock_channel_mask is False
    m = ChannelMask([3, 1])
    named = Sequence("n", m)
    assert named._ch_mask is m and env.clock(named) == {1: 0, 3: 0} and named._name == "n"
    assert named._post_time._time == {} and named._pre_time._time == {}
    lin = LinearSequence()
    assert lin._type == "LinearSequence" and lin.content_v()[0] == "LinearSequence"
    lin.extra = 1  # a linear sequence takes further attributes
    with pytest.raises(AttributeError):
        s.extra = 1


def test_default_mask_is_never_changed(env):
    s = Sequence()
    s += env.ev(1, 800)
    assert Sequence()._ch_mask == ChannelMask()


def test_without_post_time_tracking(env, monkeypatch):
    from velmarin_sequence_generator.sequence import sequence

    monkeypatch.setattr(sequence.configuration, "check_post_time", False)
    s = Sequence("s", env.mask(1))
    with pytest.raises(AttributeError):
        s._post_time
    s += env.ev(1, 800, post=96)
    s += env.ev(1, 80)  # nothing checked
    s.sync()
    assert s.get_time()._value == 880


def test_content_snapshot_and_equal_sequences_register_once(env):
    a, b = Sequence("a", env.mask(1)), Sequence("b", env.mask(1))
    e = env.ev(1, 800)
    a += e
    before = a.content_v()
    b += e
    a += env.ev(1, 80)
    assert len(before[2]) == 1
    c, d = Sequence("c", env.mask(2)), Sequence("d", env.mask(2))
    c += env.ev(2, 88)
    d += env.ev(2, 88)
    assert c == d and c.register() is c and d.register() is c and d._idx == -1


def test_add_returns_the_sequence_and_takes_tuples(env):
    s = Sequence("s")
    a, b, c = env.ev(1, 80), env.ev(2, 80), env.ev(3, 80)
    assert (s + ()) is s and s._sequences == []
    assert (s + (a, (b, c))) is s
    assert [x._ch_mask.to_idx_list() for x in s._sequences] == [[1], [2], [3]]
    assert s._synced is False
    same = env.ev(1, 80)
    s += same
    assert s._sequences[-1] is a  # equal content: the registered object


def test_empty_sequence_operand_is_ignored(env):
    s = Sequence("s", env.mask(1, 2))
    s += ConditionalSequence([], "f", env.mask(1, 2))
    assert s._lock_channel_mask is True
    before = state(s)
    empty = Sequence()
    s += empty
    s += ConditionalSequence([])
    assert state(s) == before and empty._idx == -1


def fork_holder(env):
    s = Sequence("s", env.mask(1, 2))
    path = synced_seq(env, "p", 1, 2)
    fork = ConditionalSequence([], "f", env.mask(1, 2))
    fork += path
    fork.sync_paths()
    s += fork
    return s


def empty_mask_operand(env):
    o = Sequence("o")
    o._sequences.append(env.ev(1, 80))
    return o


def two_channel_event(env):
    e = env.ev(1, 80)
    e._ch_mask = env.mask(1, 2)
    return e


def unsynced(env):
    o = Sequence("o", env.mask(1))
    o += env.ev(1, 80)
    return o


def locked_operand(env):
    o = Sequence("o", env.mask(1))
    o._lock_channel_mask = True
    return o


def out_of_step(env):
    s = synced_seq(env, "s", 1, 2)
    s += env.ev(1, 800)
    return s


FORK_TEXT = "Sequence s contains a fork. All channels added to this sequence must be within the fork."
EDGE_TEXT = (
    "None can not be added to the sequence without adding waits to all channels \nof the sequence to comply with "
    "the minimum edge time.\nIf this is intended, use\ns += Wait(\"wait\", ChannelMask([1]), Time(80.0, Units.ns))\n"
    "s.sync()\n"
    "to get this behaviour."
)

# (receiver, operand, exception, message)
REFUSALS = [
    (fork_holder, lambda env: env.ev(3, 80), ValueError, FORK_TEXT),
    (fork_holder, lambda env: synced_seq(env, "o", 2, 3), ValueError, FORK_TEXT),
    (lambda env: Sequence("s"), empty_mask_operand, ValueError,
     "o has an empty channel mask. Events andnon-empty sequences with empty channel masks are not supported."),
    (lambda env: Sequence("s"), two_channel_event, ValueError, "Events must target only one channel"),
    (lambda env: Sequence("s"), unsynced, RuntimeError,
     "Channels in sequence o need to be synced before adding it to another sequence!"),
    (lambda env: Sequence("s", env.mask(1, 2)), locked_operand, ValueError,
     "ConditionalSequences must be global and address all channels in the sequence! Sequence 's' addresses the "
     "channels [1, 2], the fork 'o' the channels [1]: a sequence that takes a fork addresses exactly the fork's "
     "channels. Make the fork (and its paths) with all the sequence's channels, ChannelMask([1, 2])."),
    (out_of_step, lambda env: synced_seq(env, "o", 1, 3), RuntimeError,
     "Channels in sequence s need to be synced before adding sequence o!"),
    (lambda env: Sequence("s", env.mask(1)), lambda env: env.ev(2, 800), ValueError, EDGE_TEXT),
]


@pytest.mark.parametrize("receiver, operand, kind, message", REFUSALS)
def test_refusals_change_nothing(env, receiver, operand, kind, message):
    s = receiver(env)
    o = operand(env)
    before = state(s)
    with pytest.raises(kind) as e:
        s += o
    assert str(e.value) == message
    assert state(s) == before


def test_refused_element_of_a_tuple(env):
    s = Sequence("s", env.mask(1))
    a, c = env.ev(1, 80), env.ev(1, 88)
    with pytest.raises(ValueError):
        s += (a, env.ev(2, 800), c)
    assert s._sequences == [a]


def test_refusal_after_the_post_time_check_keeps_the_post_time_owed(env):
    s = Sequence("s", env.mask(1))
    s._post_time.set_time(np.array(96.0), env.mask(1))
    o = Sequence("o", env.mask(1, 2))
    o += (env.ev(1, 800), env.ev(2, 800))
    o.sync()
    before = state(s)
    with pytest.raises(ValueError, match="minimum edge time"):
        s += o
    assert state(s) == before and s._post_time._time[1] == 96.0


def test_event_accepted_while_out_of_step_and_shared_sequence_in_step(env):
    s = synced_seq(env, "s", 1, 2)
    s += env.ev(2, 800)
    o = synced_seq(env, "o", 1, 3)
    s += o
    assert s._sequences[-1] is o and s._ch_mask == env.mask(1, 2, 3)


def test_automatic_wait_for_a_new_channel(env):
    s = Sequence("s", env.mask(1))
    s += env.ev(1, 800)
    s.sync()
    e = env.ev(2, 96)
    s += e
    assert env.children(s) == [(None, (1,), 800.0), ("add_time1", (2,), 800.0), (None, (2,), 96.0)]
    assert s._last_sync_idx == 2 and env.clock(s) == {1: 800.0, 2: 800.0} and s._sequences[-1] is e
    assert s._pre_time._time[2] == 800.0


def test_automatic_waits_in_channel_order(env):
    s = synced_seq(env, "s", 1)
    s += synced_seq(env, "o", 5, 3, t=96)
    assert [(c._name, c._ch_mask.to_idx_list()) for c in s._sequences[1:3]] == [("add_time1", [3]), ("add_time2", [5])]
    assert s._last_sync_idx == 3


def test_new_asynchronous_channels_get_no_wait(env):
    s = Sequence("s", env.mask(1))
    s += env.ev(0, 8)
    assert len(s._sequences) == 1 and s._ch_mask == env.mask(0, 1)
    free = Sequence("free")
    free += env.ev(2, 800)
    assert len(free._sequences) == 1


def test_fork_locks_the_receiver(env):
    s = Sequence("s", env.mask(1, 2, 3))
    fork = ConditionalSequence([], "f", env.mask(1, 2))
    fork += synced_seq(env, "p", 1, 2)
    fork.sync_paths()
    with pytest.raises(ValueError, match="ConditionalSequences must be global"):
        s += fork
    assert s._lock_channel_mask is False
    s2 = Sequence("s2", env.mask(1, 2))
    s2 += fork
    assert s2._lock_channel_mask is True
    s2 += env.ev(1, 80)
    s2.sync()
    outer = Sequence("outer", env.mask(1, 3))
    with pytest.raises(ValueError, match="ConditionalSequences must be global"):
        outer += s2
    outer2 = Sequence("outer2", env.mask(1, 2))
    outer2 += s2
    assert outer2._lock_channel_mask is True


def test_time_is_read_from_a_synchronous_channel(env):
    s = Sequence("s", env.mask(0, 1))
    s += env.ev(1, 800)
    s.sync()
    assert s.get_time()._value == 800
    s += env.ev(2, 96)  # the new channel waits 800 ns; not refused as if the time were 0
    assert env.children(s)[1] == ("add_time1", (2,), 800.0)
    readout_only = Sequence("r", env.mask(0))
    assert readout_only.get_time()._value == 0


# -- post times --------------------------------------------------------------------------


def test_post_time_is_owed_until_a_long_enough_element(env):
    s = Sequence("s", env.mask(1, 2))
    s += env.ev(1, 800, post=96)
    assert s.get_post_time(env.mask(1))._value == 96
    s += env.ev(2, 80)  # another channel: checked, passes, clears nothing
    assert s.get_post_time(env.mask(1))._value == 96
    short = env.ev(1, 88, name="short")
    with pytest.raises(ValueError) as e:
        s += short
    assert str(e.value) == (
        "Element short can not be added, wait time 88.0 ns too short to comply with most recent element in this "
        "sequence None requiring 96.0 ns on channel 1. Before it, let the channel wait at least as long as it owes "
        "(s += Wait(\"wait\", ChannelMask([1]), Time(96.0, Units.ns))), or call s.sync(), which lets every "
        "channel wait as long as it owes."
    )
    assert s._sequences[-1]._ch_mask == env.mask(2)
    s += env.ev(1, 96)
    assert s.get_post_time(env.mask(1))._value == 0 and s.get_max_post_time()._value == 0


def test_post_time_queries(env):
    s = Sequence("s", env.mask(1, 2))
    assert s.get_max_post_time()._value == 0
    s += env.ev(1, 800, post=96)
    s._post_time.set_time(np.array([40.0, 200.0]), env.mask(2))
    assert s.get_max_post_time()._value.tolist() == [96, 200]
    assert s.get_post_time(env.mask(3))._value == 0
    with pytest.raises(ValueError, match="^Channel Index can only be single channel!$"):
        s.get_post_time(env.mask(1, 2))


def test_post_time_against_an_added_sequence(env):
    s = Sequence("s", env.mask(1))
    s += env.ev(1, 800, post=[96, 200])
    o = Sequence("o", env.mask(1))
    o += env.ev(1, 96)
    o.sync()
    s += o  # one covered shot is enough for a sequence
    assert s._post_time._time[1] == 0
    s += env.ev(1, 80, post=[96, 200])
    with pytest.raises(ValueError):
        s += env.ev(1, 96)  # an event must cover every shot


def test_readout_events_are_never_compared(env):
    s = Sequence("s", env.mask(0, 1))
    s += env.ev(1, 800, post=96)
    s += env.ev(0, 80)
    assert s._post_time._time[1] == 96.0


# -- queries -------------------------------------------------------------------------------


def test_get_time(env):
    s = Sequence()
    assert s.get_time()._value == 0
    s += env.ev(1, 800)
    with pytest.raises(RuntimeError, match="^Can not get time for an unsynced sequence!$"):
        s.get_time()
    t = Sequence("t", env.mask(4, 2))
    t._last_sync_time._time[2] = np.array(800.0)
    t._last_sync_time._time[4] = np.array(1200.0)
    assert t.get_time()._value == 800


def test_mark_and_subsequence(env):
    inner = synced_seq(env, "inner", 1, 2)
    outer = Sequence("outer", env.mask(1, 2))
    outer += inner
    outer += env.ev(1, 80)
    outer.mark()
    assert outer._marked and inner._marked and all(c._marked for c in inner._sequences)
    assert outer.get_subsequence(ChannelMask()) == outer._sequences
    assert outer.get_subsequence(env.mask(1)) == [inner, outer._sequences[1]]
    assert outer.get_subsequence(env.mask(1, 2)) == [inner]


def test_set_name_to_variable_name():
    def helper(seq):
        local_name = seq  # noqa: F841 - a local of the helper is not what is found
        seq.set_name_to_variable_name()

    def caller():
        my_sequence = Sequence()
        helper(my_sequence)
        return my_sequence

    assert caller()._name == "my_sequence"
    lonely = Sequence()

    def no_holder():
        helper(Sequence())

    with pytest.raises(RuntimeError, match="^Could not automatically obtain a name") as e:
        no_holder()
    assert e.value.__context__ is not None and lonely._name is None


def test_an_interrupt_while_a_name_is_looked_for_reaches_the_script():
    class Interrupting:
        """A local whose class can not be read without an interrupt."""

        @property
        def __class__(self):
            raise KeyboardInterrupt

    def helper(seq):
        seq.set_name_to_variable_name()

    def caller():
        trap = Interrupting()  # noqa: F841 - met first among the caller's locals
        seq = Sequence()
        helper(seq)

    with pytest.raises(KeyboardInterrupt):
        caller()


def test_an_interrupt_while_the_duration_is_read_for_an_addition_reaches_the_script(env):
    from .test_invariant import snapshot

    class Interrupted(env.Wait):
        """Its duration is read once with an interrupt."""
        __slots__ = ()
        asked = 0

        def get_time(self):
            type(self).asked += 1
            if type(self).asked == 1:
                raise KeyboardInterrupt
            return self._time

    s = Sequence("s", env.mask(1, 2))
    s += env.ev(1, 800)
    before = snapshot(s)
    with pytest.raises(KeyboardInterrupt):
        s += Interrupted("i", env.mask(2), env.ns(640))
    assert snapshot(s) == before


def test_sequence_joining_shared_channels_brings_new_channels_in_at_the_clock(env):
    # Channel 3 joins at the time of the last synchronisation (800 ns) like channel 1,
    # where the operand starts.
    s = synced_seq(env, "s", 1, 2)
    s += env.ev(2, 800)
    s += synced_seq(env, "o", 1, 3, t=96)
    assert env.children(s)[2] == ("add_time2", (3,), 800.0)
    s.sync()
    assert env.clock(s) == {1: 1600.0, 2: 1600.0, 3: 1600.0}
    assert s._pre_time._time[3] == 800.0
    # From a clock at zero nothing needs to wait.
    z = Sequence("z", env.mask(1, 2))
    z += env.ev(2, 800)
    z += synced_seq(env, "o", 1, 3, t=96)
    assert len(z._sequences) == 2


def test_post_time_check_runs_while_anything_is_owed_and_can_be_overridden(env, monkeypatch):
    from velmarin_sequence_generator.sequence import sequence

    class Checked(Sequence):
        __slots__ = ()
        calls = []

        def _check_post_time(self, other):
            Checked.calls.append(other._ch_mask.to_idx_list())
            return super()._check_post_time(other)

    s = Checked("s", env.mask(1, 2))
    s += env.ev(1, 800)
    s += env.ev(1, 800, post=96)
    s += env.ev(2, 800)
    s += env.ev(1, 96)
    s += env.ev(2, 800)
    assert Checked.calls == [[2], [1]]
    monkeypatch.setattr(sequence.configuration, "check_post_time", False)
    s._post_time.set_time(np.array(96.0), env.mask(1))
    s += env.ev(1, 80)
    assert Checked.calls == [[2], [1]]


def test_overridden_durations_are_measured(env):
    class Stretched(Sequence):
        __slots__ = ()

        def get_time(self):
            return env.ns(1000)

    inner = Stretched("inner", env.mask(1))
    inner += env.ev(1, 80)
    inner.sync()
    s = Sequence("s", env.mask(1, 2))
    s += inner
    s += env.ev(2, 800)
    s.sync()
    assert env.clock(s) == {1: 1000.0, 2: 1000.0}
    assert env.children(s)[-1] == ("sync0", (2,), 200.0)


@pytest.mark.parametrize(
    "func, text",
    [
        ("Sequence.__init__", "(self, name: 'str | None' = None, ch_mask: 'ChannelMask' = set()) -> 'None'"),
        ("Sequence.sync", "(self, ch_mask: 'ChannelMask | None' = None, to_time: 'Time | None' = None) -> 'None'"),
        ("Sequence.advance_time", "(self, time: 'Time', ch_mask: 'ChannelMask | None' = None) -> 'None'"),
        ("Sequence.__add__", "(self, other: 'Event | Sequence | tuple') -> 'Sequence'"),
        ("ChannelTime.set_time", "(self, time: 'np.ndarray', ch_mask: 'ChannelMask') -> 'None'"),
        ("LoopSequence.__init__",
         "(self, iterations: 'int', name: 'str | None' = None, ch_mask: 'ChannelMask' = set()) -> 'None'"),
        ("ConditionalSequence.sync", "(self, ch_mask: 'ChannelMask | None' = None, to_time: 'float' = 0) -> 'None'"),
    ],
)
def test_signatures(func, text):
    import inspect

    import velmarin_sequence_generator as vsg
    from velmarin_sequence_generator.sequence import sequence

    cls, name = func.split(".")
    owner = getattr(vsg, cls, None) or getattr(sequence, cls)
    assert str(inspect.signature(getattr(owner, name))) == text
    assert getattr(owner, name).__qualname__ == func


def test_keyword_calls(env):
    from velmarin_sequence_generator.sequence.sequence import ChannelTime

    c = ChannelTime(time=np.array(8.0), ch_mask=env.mask(1))
    c.add_time(time=np.array(8.0), ch_mask=env.mask(1))
    assert c._time[1] == 16.0
    s = Sequence(name="s", ch_mask=env.mask(1))
    s += env.ev(1, 800)
    s.sync(ch_mask=None, to_time=env.ns(880))
    assert s.get_time()._value == 880


# ---- an element added to a sequence is final ----------------------------------------------

ADDED = "{kind} {name!r} was added to a sequence and can no longer be changed ({operation} refused)."


def added_sub(env):
    """A synchronised sub-sequence on channels 1 and 2, added to a parent."""
    parent = Sequence("parent", env.mask(1, 2))
    sub = synced_seq(env, "sub", 1, 2)
    parent += sub
    return parent, sub


def loop_body(env):
    from velmarin_sequence_generator.sequence.loop import LoopSequence

    parent = Sequence("parent", env.mask(1, 2))
    body = LoopSequence(3, "body", env.mask(1, 2))
    body += (env.ev(1, 800), env.ev(2, 800))
    body.sync()
    parent += (body,)  # inside a tuple
    return parent, body


def fork_path(env):
    fork = ConditionalSequence([{"readout_channel": 0, "state": 1}], "f", env.mask(1, 2))
    path = synced_seq(env, "p", 1, 2)
    fork += path
    return fork, path


def added_fork(env):
    parent = Sequence("parent", env.mask(1, 2))
    fork, _ = fork_path(env)
    fork.sync_paths()
    parent += fork
    return parent, fork


# (how the element was added, the change tried, its name in the message)
CHANGES = [
    (added_sub, lambda env, s: s.__add__(env.ev(1, 80)), "+="),
    (added_sub, lambda env, s: s.__add__(()), "+="),
    (added_sub, lambda env, s: s.sync(to_time=env.ns(2000)), "sync"),
    (added_sub, lambda env, s: s.advance_time(env.ns(400)), "advance_time"),
    (added_sub, lambda env, s: s.set_name_to_variable_name(), "set_name_to_variable_name"),
    (loop_body, lambda env, s: s.__add__(env.ev(2, 80)), "+="),
    (loop_body, lambda env, s: s.sync(to_time=env.ns(2000)), "sync"),
    (fork_path, lambda env, s: s.__add__(env.ev(2, 80)), "+="),
    (fork_path, lambda env, s: s.sync(to_time=env.ns(2000)), "sync"),
    (added_fork, lambda env, s: s.__add__(synced_seq(env, "q", 1, 2)), "+="),
]


@pytest.mark.parametrize("setup, change, operation", CHANGES)
def test_an_added_sequence_refuses_changes(env, setup, change, operation):
    parent, element = setup(env)
    before = (state(parent), state(element), element._name)
    with pytest.raises(RuntimeError) as e:
        change(env, element)
    kind = type(element).__name__
    assert str(e.value) == ADDED.format(kind=kind, name=element._name, operation=operation)
    assert (state(parent), state(element), element._name) == before


# (how the element was added, a call that changes nothing: the element is in step already)
UNCHANGING = [
    (added_sub, lambda env, s: s.sync()),
    (added_sub, lambda env, s: s.sync(ch_mask=env.mask(1))),
    (loop_body, lambda env, s: s.sync()),
    (fork_path, lambda env, s: s.sync()),
    (added_fork, lambda env, s: s.sync_paths()),
]


@pytest.mark.parametrize("setup, call", UNCHANGING)
def test_an_added_sequence_accepts_calls_that_change_nothing(env, setup, call):
    parent, element = setup(env)
    before = (state(parent), state(element), element._name)
    call(env, element)
    assert (state(parent), state(element), element._name) == before


def test_the_element_filed_in_place_of_an_equal_one_is_final_too(env):
    s = Sequence("s", env.mask(1, 2))
    first, second = synced_seq(env, "a", 1, 2), synced_seq(env, "b", 1, 2)
    s += first
    s += second  # filed as `first`
    assert s._sequences[-1] is first
    for element in (first, second):
        with pytest.raises(RuntimeError, match="was added to a sequence"):
            element += env.ev(1, 80)


def test_the_main_sequence_and_unadded_sequences_stay_changeable(env):
    main = synced_seq(env, "main", 1, 2)
    main.get_json_string(None)
    main += env.ev(1, 800)
    main.sync()
    assert main.get_time()._value == 1600
    free = synced_seq(env, "free", 1, 2)
    free += env.ev(1, 800)
    free.sync()
    free.advance_time(env.ns(400))
    assert free.get_time()._value == 2000


def test_a_fork_still_pads_the_paths_given_to_it(env):
    fork, path = fork_path(env)
    fork += synced_seq(env, "p2", 1, 2, t=400)
    fork.sync_paths()
    assert fork.get_time()._value == 800
    assert all(p.get_time()._value == 800 for p in fork._sequences)


# ---- per-shot shapes -----------------------------------------------------------------------

SHAPE_TEXT = ("Element 'e' can not be added to sequence 's': its time has the per-shot shape (4,) and the times "
              "of the sequence have the shape (3,), which do not broadcast together.")


def shots_in_clock(env):
    s = Sequence("s", env.mask(1, 2))
    s += (env.ev(1, [800, 880, 960]), env.ev(2, 800))
    s.sync()
    return s


def shots_since_sync(env):
    s = Sequence("s", env.mask(1, 2))
    s += env.ev(2, [800, 880, 960])
    return s


def shots_in_a_sequence(env):
    o = Sequence("e", env.mask(1))
    o += env.ev(1, [800, 880, 960, 1040])
    o.sync()
    return o


IN_CLOCK = " Channel 1 stood at a time of the shape (3,) at the last synchronisation."
SINCE_SYNC = " Channel 2 has run for times of the shape (3,) since the last synchronisation."


@pytest.mark.parametrize("receiver, operand, detail", [
    (shots_in_clock, lambda env: env.ev(1, [800, 880, 960, 1040], name="e"), IN_CLOCK),
    (shots_since_sync, lambda env: env.ev(1, [800, 880, 960, 1040], name="e"), SINCE_SYNC),
    (shots_in_clock, shots_in_a_sequence, IN_CLOCK),
])
def test_per_shot_shapes_that_do_not_broadcast_are_refused_at_addition(env, receiver, operand, detail):
    s = receiver(env)
    o = operand(env)
    before = state(s)
    with pytest.raises(ValueError) as e:
        s += o
    assert str(e.value) == SHAPE_TEXT + detail
    assert state(s) == before
    s += env.ev(1, [80, 80, 88])  # shapes that broadcast are taken
    s.sync()
    from .test_invariant import check
    check(s)


@pytest.fixture
def dds_system(system, dds_rack):
    """The shared system, built with the digital I/O channel 1 (minimum edge time 80 ns)
    and the DDS channels 2 to 5 (1296 ns)."""
    return system


@pytest.mark.parametrize("clock, suggested", [
    ([1000, 2000], "Time(296.0,"),  # the shot that is long enough needs nothing, never a negative wait
    ([1000, 1200], "Time(296.0,"),
    (1000, "Time(296.0,"),
])
def test_the_wait_suggested_for_a_new_channel_is_never_negative(dds_system, clock, suggested):
    from velmarin_sequence_generator.event.wait import Wait
    from velmarin_sequence_generator.hardware.units import Units
    from velmarin_sequence_generator.parameter.parameter import Time

    s = Sequence("s", ChannelMask([1]))
    s += Wait(None, ChannelMask([1]), Time(clock, Units.ns))
    s.sync()
    before = state(s)
    with pytest.raises(ValueError) as e:
        s += Wait(None, ChannelMask([2]), Time(2000, Units.ns))
    assert str(e.value) == EDGE_TEXT.replace("Time(80.0,", suggested)
    assert state(s) == before


# (name, channels of the sequence, its clock in ns or None for none run yet, channel added,
# the lines suggested): the wait goes on the sequence's channel with the shortest minimum
# edge time and lasts at least that long; a name that is no Python name reads `seq`.
SUGGESTED_LINES = [
    ("s", [1], 1000, 2, 's += Wait("wait", ChannelMask([1]), Time(296.0, Units.ns))\ns.sync()'),
    ("s", [1], [200, 1000, 2000], 2, 's += Wait("wait", ChannelMask([1]), Time(1096.0, Units.ns))\ns.sync()'),
    ("s", [1, 2], None, 3, 's += Wait("wait", ChannelMask([1]), Time(1296.0, Units.ns))\ns.sync()'),
    ("my shot", [2], None, 1, 'seq += Wait("wait", ChannelMask([2]), Time(1296.0, Units.ns))\nseq.sync()'),
    ("class", [1], 1000, 2, 'seq += Wait("wait", ChannelMask([1]), Time(296.0, Units.ns))\nseq.sync()'),
]


@pytest.mark.parametrize("name, channels, clock, added, lines", SUGGESTED_LINES)
def test_the_lines_suggested_for_a_new_channel_run_and_let_it_join(dds_system, name, channels, clock, added, lines):
    from velmarin_sequence_generator.event.wait import Wait
    from velmarin_sequence_generator.hardware.units import Units
    from velmarin_sequence_generator.parameter.parameter import Time

    s = Sequence(name, ChannelMask(channels))
    if clock is not None:
        s += Wait(None, ChannelMask([channels[0]]), Time(clock, Units.ns))
        s.sync()
    with pytest.raises(ValueError) as e:
        s += Wait(None, ChannelMask([added]), Time(2000, Units.ns))
    text = str(e.value)
    assert text.split("If this is intended, use\n")[1] == lines + "\nto get this behaviour."
    # Pasted into the script, the lines run, and the channel joins.
    exec(lines, {"s": s, "seq": s, "Wait": Wait, "ChannelMask": ChannelMask, "Time": Time, "Units": Units})
    s += Wait(None, ChannelMask([added]), Time(2000, Units.ns))
    s.sync()
