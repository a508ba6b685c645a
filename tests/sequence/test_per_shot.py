"""Per-shot and per-iteration shapes: one rule, checked when an element is added, so that a
shape that cannot fit is refused at once, nothing accepted fails in a later `sync`,
`get_time` or export, and no sequence is left stuck. And equal content behaves the same,
whatever was built before."""

import numpy as np
import pytest

from export_support import check_document
from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.sequence.conditional import ConditionalSequence
from velmarin_sequence_generator.sequence.loop import LoopSequence
from velmarin_sequence_generator.sequence.sequence import Sequence

from .test_sequence import state


def shots(shape, base=800):
    """A per-shot time of `shape` in ns: distinct multiples of 8 from `base` on."""
    return (base + 8 * np.arange(int(np.prod(shape)))).reshape(shape)


def channel_sum(a, b):
    """Two times of one channel added as the channel adds them (numpy's broadcast, else the
    one of fewer axes along the other's leading axes)."""
    try:
        return a + b
    except ValueError:
        if a.ndim < b.ndim:
            a = a.reshape(a.shape + (1,) * (b.ndim - a.ndim))
        else:
            b = b.reshape(b.shape + (1,) * (a.ndim - b.ndim))
        return a + b


# ---- times of one channel, then across channels ------------------------------------------

@pytest.mark.parametrize("steps", [
    [(1, (3,)), (1, (3, 5))],            # the leading-axis reading of the per-channel addition
    [(1, (3, 5)), (1, (3,))],
    [(1, (3,)), (1, (3, 5)), (2, (5,))],
    [(1, (3,)), (2, (2, 3))],
    [(1, (1,)), (2, (4,)), (1, (4,))],
])
def test_times_that_a_synchronisation_can_measure_are_taken(env, steps):
    s = Sequence("s", env.mask(1, 2))
    runs = {1: np.zeros(()), 2: np.zeros(())}
    for k, (ch, shape) in enumerate(steps):
        s += env.ev(ch, shots(shape, 800 + 80 * k))
        runs[ch] = channel_sum(runs[ch], shots(shape, 800 + 80 * k).astype(float))
    s.sync()
    expected = np.maximum(runs[1], runs[2])
    assert np.array_equal(s.get_time()._value, expected)
    assert all(np.array_equal(v, expected) for v in s._last_sync_time._time.values())
    s += env.ev(2, 800)
    s.sync()   # never stuck
    assert np.array_equal(s.get_time()._value, expected + 800)


def ran_for(ch, shape):
    return " Channel {} has run for times of the shape {} since the last synchronisation.".format(ch, shape), shape


def stood_at(ch, shape):
    return " Channel {} stood at a time of the shape {} at the last synchronisation.".format(ch, shape), shape


@pytest.mark.parametrize("steps, refused, held", [
    # Channel 2 cannot be compared with channel 1 by the synchronisation.
    ([(1, (3,)), (2, (3, 5))], "(3, 5)", ran_for(1, "(3,)")),
    ([(2, (3, 5)), (1, (3,))], "(3,)", ran_for(2, "(3, 5)")),
    # Neither numpy's broadcast nor the leading-axis reading adds these up on one channel.
    ([(1, (3,)), (1, (4,))], "(4,)", ran_for(1, "(3,)")),
    ([(1, (3,)), (1, (2, 3, 5))], "(2, 3, 5)", ran_for(1, "(3,)")),
    # The clock of every channel takes the common shape at the next synchronisation.
    ([(1, (3,)), "sync", (2, (4,))], "(4,)", stood_at(2, "(3,)")),
    # After the next synchronisation the channels must end in shapes that compare: channel
    # 2 would keep (3,) where channel 1 reads it along its leading axis.
    ([(1, (3,)), "sync", (1, (3, 5))], "(3, 5)",
     (" Channel 2 holds times of the shape (3,) in all. It would not end together with the times since the last "
      "synchronisation (shape (3, 5)).", "(3,)")),
])
def test_times_that_a_synchronisation_cannot_measure_are_refused_at_once(env, steps, refused, held):
    s = Sequence("s", env.mask(1, 2))
    for step in steps[:-1]:
        if step == "sync":
            s.sync()
        else:
            s += env.ev(step[0], shots(step[1]))
    before = state(s)
    ch, shape = steps[-1]
    with pytest.raises(ValueError) as e:
        s += env.ev(ch, shots(shape), name="e")
    detail, shape_held = held
    assert str(e.value) == (f"Element 'e' can not be added to sequence 's': its time has the per-shot shape {refused} "
                            f"and the times of the sequence have the shape {shape_held}, which do not broadcast "
                            "together." + detail)
    assert state(s) == before
    s.sync()   # what was taken still synchronises
    assert s._synced


def test_a_channel_adds_its_run_to_its_clock_along_leading_axes(env):
    s = Sequence("s", env.mask(1))
    s += env.ev(1, shots((3,)))
    s.sync()
    s += env.ev(1, shots((3, 5), 1600))
    s.sync()
    expected = channel_sum(shots((3,)).astype(float), shots((3, 5), 1600).astype(float))
    assert np.array_equal(s.get_time()._value, expected)
    check_document(s.get_main_dict(None), s.get_time()._value)


def test_a_channel_joining_at_a_per_shot_clock_is_measured_with_it(env):
    s = Sequence("s", env.mask(1))
    s += env.ev(1, shots((3,)))
    s.sync()
    before = state(s)
    with pytest.raises(ValueError) as e:
        s += env.ev(2, shots((2,)), name="e")
    assert str(e.value).endswith(stood_at(2, "(3,)")[0])
    assert state(s) == before
    s += env.ev(2, shots((3,)))   # the automatic wait holds the clock's three shots
    s.sync()
    assert s.get_time()._value.shape == (3,)


def test_the_shapes_of_a_long_run_are_read_once(env):
    """Each addition reads only the children added since it last looked: a child added
    before many per-shot events is asked for its time once, not once per event."""
    reads = []

    class Counted(Sequence):
        def get_time(self):
            reads.append(1)
            return super().get_time()

    child = Counted("child", env.mask(2))
    child += env.ev(2, 800)
    child.sync()
    s = Sequence("s", env.mask(1, 2))
    s += child
    reads.clear()
    for k in range(50):
        s += env.ev(1, shots((3,), 800 + 8 * k))
    assert len(reads) <= 1
    s.sync()
    assert s.get_time()._value.shape == (3,)


def test_post_and_pre_times_that_would_not_add_up_are_refused(env):
    s = Sequence("s", env.mask(1))
    s += env.ev(1, shots((3,)))
    s += env.ev(1, shots((3, 5)))
    s.sync()
    other = Sequence("o", env.mask(1))
    other += env.ev(1, shots((5,)))
    other.sync()
    before = state(s)
    with pytest.raises(ValueError) as e:
        s += other
    assert str(e.value) == ("Element 'o' can not be added to sequence 's': its pre time on channel 1 has the per-shot "
                            "shape (5,) and the sequence's pre time there the shape (3,), which do not add up.")
    assert state(s) == before


def test_a_channel_joining_a_running_sequence_is_checked_with_its_automatic_wait(env):
    # The sequence runs (an empty loop on channel 3) when a loop joins it with channel 2:
    # channel 2 starts with the clock's wait, and the loop's pre times (one per iteration)
    # would be added to it.
    s = Sequence("s")
    s += env.ev(3, shots((3, 3)))
    s.sync()
    s += LoopSequence(1, "empty", env.mask(3))
    o = LoopSequence(2, "o", env.mask(2, 3))
    o += (env.ev(2, shots((2,))), env.ev(3, shots((2,))))
    o.sync()
    before = state(s)
    with pytest.raises(ValueError) as e:
        s += o
    assert str(e.value) == ("Element 'o' can not be added to sequence 's': its pre time on channel 2 has the per-shot "
                            "shape (2,) and the sequence's pre time there the shape (3, 3), which do not add up.")
    assert state(s) == before


# ---- loops ----------------------------------------------------------------------------------

LOOP_TEXT = ("Looped time does not match loop iterations! Element {!r} can not be added to loop 'l': its values have "
             "{} entries along their last axis (shape {}), but the loop's count is {}: a value in a loop's body has "
             "one entry per iteration, or one entry for all of them.")


def body(env, *shapes, chans=(1,)):
    b = Sequence("body", env.mask(*chans))
    for k, shape in enumerate(shapes):
        b += env.ev(chans[k % len(chans)], shots(shape) if shape else 800)
    b.sync()
    return b


def inner_loop(env, count, shape):
    inner = LoopSequence(count, "inner", env.mask(1))
    inner += env.ev(1, shots(shape))
    inner.sync()
    return inner


@pytest.mark.parametrize("count, element, refused", [
    (1, lambda env: env.ev(1, shots((3,)), name="w"), ("w", 3, "(3,)")),
    (5, lambda env: env.ev(1, shots((3,)), name="w"), ("w", 3, "(3,)")),
    (5, lambda env: env.ev(1, shots((5, 3)), name="w"), ("w", 3, "(5, 3)")),
    (4, lambda env: body(env, (3,)), ("body", 3, "(3,)")),
    (1, lambda env: body(env, (), (3,), chans=(1, 2)), ("body", 3, "(3,)")),
    (4, lambda env: inner_loop(env, 5, (3, 5)), ("inner", 3, "(3,)")),
    (3, lambda env: env.ev(1, shots((1,)), name="w"), None),
    (5, lambda env: env.ev(1, shots((3, 1)), name="w"), None),
    (5, lambda env: env.ev(1, shots((2, 5)), name="w"), None),
    (3, lambda env: body(env, (3,), (1,)), None),
    (3, lambda env: inner_loop(env, 5, (3, 5)), None),
])
def test_a_loop_takes_only_elements_whose_last_axis_fits_its_count(env, count, element, refused):
    loop = LoopSequence(count, "l", env.mask(1, 2))
    loop += env.ev(2, 800)
    loop.sync()
    before = state(loop)
    x = element(env)
    if refused is None:
        loop += x
        loop.sync()
        parent = Sequence("p", env.mask(1, 2))
        parent += loop
        parent.sync()
        check_document(parent.get_main_dict(None), parent.get_time()._value)
        return
    with pytest.raises(RuntimeError) as e:
        loop += x
    assert str(e.value) == LOOP_TEXT.format(refused[0], refused[1], refused[2], count)
    assert state(loop) == before
    # Never stuck: the loop synchronises, and a sequence that takes it synchronises and exports.
    loop.sync()
    parent = Sequence("p", env.mask(1, 2))
    parent += loop
    parent.sync()
    check_document(parent.get_main_dict(None), parent.get_time()._value)


@pytest.mark.parametrize("shape, expected", [
    ((1,), 5 * 800.0),
    ((3, 1), [5 * 800.0, 5 * 808.0, 5 * 816.0]),
    ((2, 5), [5 * 800.0 + 80, 5 * 840.0 + 80]),
])
def test_a_last_axis_of_one_serves_every_iteration(env, shape, expected):
    loop = LoopSequence(5, "l", env.mask(1))
    loop += env.ev(1, shots(shape))
    loop.sync()
    assert np.array_equal(loop.get_time()._value, expected)
    parent = Sequence("p", env.mask(1, 2))
    parent += loop
    parent += env.ev(2, 80)
    parent.sync()
    assert np.array_equal(parent.get_time()._value, np.maximum(expected, 80))
    check_document(parent.get_main_dict(None), parent.get_time()._value)


def test_a_target_time_of_other_iterations_is_refused_by_a_loop(env):
    loop = LoopSequence(5, "l", env.mask(1))
    loop += env.ev(1, 800)
    loop.sync()
    before = state(loop)
    with pytest.raises(RuntimeError, match="^Looped time does not match loop iterations! Element 'sync0'"):
        loop.sync(to_time=env.ns([1600, 2400, 3200, 4000]))
    assert state(loop) == before
    loop.sync(to_time=env.ns(np.arange(5) * 80 + 1600))
    assert loop.get_time()._value == sum(np.arange(5) * 80 + 1600)


def test_a_tone_scan_in_a_loop_body(layout):
    from export_support import DDS
    from velmarin_sequence_generator import Amp, Freq, Phase, SingleToneRFEvent, Time, Units

    def scan():
        return SingleToneRFEvent("scan", ChannelMask([DDS[0]]), Freq([100, 110, 120], Units.MHz),
                                 Phase(0, Units.degree), Amp(20, Units.percent), Time(2, Units.us))

    loop = LoopSequence(5, "l", ChannelMask([DDS[0]]))
    with pytest.raises(RuntimeError) as e:
        loop += scan()
    assert str(e.value) == LOOP_TEXT.format("scan", 3, "(3,)", 5)
    b = Sequence("body", ChannelMask([DDS[0]]))
    b += scan()
    b.sync()
    with pytest.raises(RuntimeError) as e:
        loop += b
    assert str(e.value) == LOOP_TEXT.format("body", 3, "(3,)", 5)
    assert loop._sequences == []
    three = LoopSequence(3, "l3", ChannelMask([DDS[0]]))
    three += b
    three.sync()
    assert three.get_time()._value == 6000


# ---- equal content, whatever was built before --------------------------------------------

def joined_later(env):
    """Channel 2 first, then channel 1 joins with an automatic wait: the clock holds channel
    2 first."""
    s = Sequence("x")
    s += env.ev(2, 880)
    s.sync()
    s += env.ev(1, [416, 416])
    s.sync()
    return s


def masked(env):
    """The same children (a wait on channel 1 that the first synchronisation inserts in place
    of the automatic one): the clock holds channel 1 first."""
    s = Sequence("x", env.mask(1, 2))
    s += env.ev(2, 880)
    s.sync()
    s += env.ev(1, [416, 416])
    s.sync()
    return s


def test_sequences_of_equal_content_have_the_same_time(env):
    a, b = joined_later(env), masked(env)
    assert a == b and list(a._last_sync_time._time) != list(b._last_sync_time._time)
    assert repr(a.get_time()._value) == repr(b.get_time()._value) == repr(np.array([1296.0, 1296.0]))


def outcome(f):
    try:
        return f()
    except (ValueError, RuntimeError) as e:
        return f"{type(e).__name__}: {e}"


def fork_of_paths(env):
    a = env.mask(1, 2, 3)
    fork = ConditionalSequence([{"readout_channel": 0, "state": 1}], "fork", a)
    for mask in (a, ChannelMask()):
        p = Sequence("p", mask)
        p += env.ev(3, [296, 296, 296])
        p.sync()
        fork += p
    fork.sync_paths()
    main = Sequence("main", a)
    main += fork
    main.sync()
    return repr(fork.get_time()._value), repr(main.get_time()._value), main.get_json_string(None)


def one_channel_path(env):
    p = Sequence("p", env.mask(2))
    p += env.ev(2, [800, 880, 960])
    p.sync()
    return p


def fork_on_one_channel(env):
    fork = ConditionalSequence([], "fork", env.mask(2))
    fork += one_channel_path(env)
    fork.sync_paths()
    main = Sequence("main", env.mask(2))
    main += fork
    main.sync()
    return repr(fork.get_time()._value), repr(main.get_time()._value), main.get_json_string(None)


def loop_of_body(env):
    loop = LoopSequence(3, "l", env.mask(1, 2))
    loop += masked(env)
    loop.sync()
    main = Sequence("main", env.mask(1, 2))
    main += loop
    main.sync()
    return repr(main.get_time()._value), main.get_json_string(None)


def three_shots_after(env):
    main = Sequence("main", env.mask(1, 2))
    main += masked(env)
    main.sync()
    main += env.ev(1, [800, 880, 960])
    main.sync()
    return repr(main.get_time()._value), main.get_json_string(None)


def unused_path(env):
    sw = Sequence("sw", env.mask(1, 2, 3))
    p = Sequence("p", env.mask(1, 2, 3))
    p += env.ev(3, [296, 296, 296])
    p.sync()
    sw += p
    sw.sync()


def unused_one_channel_path(env):
    sw = Sequence("sw", env.mask(2))
    sw += one_channel_path(env)
    sw.sync()


def unused_body(env):
    sw = Sequence("sw", env.mask(1, 2))
    sw += joined_later(env)
    sw.sync()


@pytest.mark.parametrize("history, experiment", [
    (unused_path, fork_of_paths),
    (unused_one_channel_path, fork_on_one_channel),
    (unused_body, loop_of_body),
    (unused_body, three_shots_after),
])
def test_objects_a_script_does_not_use_do_not_change_its_result(env, history, experiment):
    alone = outcome(lambda: experiment(env))
    env.Event.clear()
    Sequence.clear()
    env.Time.clear()
    history(env)
    assert outcome(lambda: experiment(env)) == alone
