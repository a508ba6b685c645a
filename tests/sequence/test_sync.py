"""Synchronisation: waits to the longest channel, target times, advancing the clock and
post times; every move of the clock stands in the document as a wait."""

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
]


@pytest.mark.parametrize("a, b, kwargs, waits, end", SYNC_TABLE)
def test_sync_table(env, a, b, kwargs, waits, end):
    s = two(env, a, b)
    s.sync(**{k: env.ns(v) for k, v in kwargs.items()})
    added = [(c._name, c._ch_mask.to_idx_list()[0], float(c.get_time()._value)) for c in s._sequences[2:]]
    assert added == waits
    assert env.clock(s) == {1: end, 2: end} and s.get_time()._value == end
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


def test_sync_of_one_channel(env):
    s = two(env, 800, 640)
    s.sync(env.mask(1))
    assert len(s._sequences) == 2 and env.clock(s) == {1: 800, 2: 0} and s._synced is True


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
