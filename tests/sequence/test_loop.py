"""Loops: repeated time, per-iteration times along the last axis, content and counts."""

import numpy as np
import pytest

from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.sequence.loop import LoopSequence
from velmarin_sequence_generator.sequence.sequence import Sequence


@pytest.mark.parametrize(
    "iterations, body, expected",
    [
        (5, np.array(1000.0), 5000.0),
        (0, np.array(1000.0), 0.0),
        (np.int64(3), np.array(8.0), 24.0),
        (5, np.arange(5) * 8.0, 80.0),
        (5, np.ones((3, 5)) * 8.0, [40.0, 40.0, 40.0]),
    ],
)
def test_loop_time(env, iterations, body, expected):
    loop = LoopSequence(iterations, "l", env.mask(1))
    loop._last_sync_time._time[1] = body
    assert np.asarray(loop.get_time()._value).tolist() == expected


def test_loop_time_refusals(env):
    loop = LoopSequence(5, "l", env.mask(1))
    assert loop.get_time()._value == 0
    loop._last_sync_time._time[1] = np.zeros(4)
    with pytest.raises(RuntimeError) as e:
        loop.get_time()
    assert str(e.value) == ("Looped time does not match loop iterations! Loop 'l' has the count 5, and the time of "
                            "its body has 4 entries along its last axis (shape (4,)).")
    loop += env.ev(1, 800)
    with pytest.raises(RuntimeError, match="^Can not get time for an unsynced sequence!$"):
        loop.get_time()
    assert LoopSequence(3).get_time()._value == 0


def test_loop_in_a_sequence(env):
    loop = LoopSequence(10, "l", env.mask(1, 2))
    assert loop._ch_mask is not LoopSequence(1)._ch_mask or LoopSequence(1)._ch_mask == ChannelMask()
    loop += env.ev(1, 800)
    loop += env.ev(2, 640)
    loop.sync()
    assert loop.get_time()._value == 8000
    assert loop.content_k() == ("type", "ch_mask", "iterations", "sequences")
    assert loop.content_v() == ("LoopSequence", loop._ch_mask, 10, tuple(loop._sequences))
    assert loop.get_content() == dict(zip(loop.content_k(), loop.content_v()))
    s = Sequence("s", env.mask(1, 2))
    s += loop
    s += env.ev(1, 80)
    s.sync()
    assert s.get_time()._value == 8080


@pytest.mark.parametrize("count, kind", [(-1, ValueError), (2.5, TypeError), ("3", TypeError), (None, TypeError),
                                         (True, TypeError), (np.float64(3.0), TypeError)])
def test_loop_counts_are_whole_and_not_negative(count, kind):
    with pytest.raises(kind, match="Loop iterations must"):
        LoopSequence(count)
