"""Forks: conditions, the path limit, common ends and the lock they pass on."""

import numpy as np
import pytest

from velmarin_sequence_generator.sequence.conditional import ConditionalSequence
from velmarin_sequence_generator.sequence.sequence import Sequence

COND = {"readout_channel": 1, "state": 0}


def path(env, name, a, b=None):
    p = Sequence(name, env.mask(1, 2))
    p += env.ev(1, a)
    p += env.ev(2, a if b is None else b)
    p.sync()
    return p


@pytest.mark.parametrize(
    "conditions, message",
    [
        ([{"state": 1}], "'Fork condition of f is missing '"),
        ([{"readout_channel": 1}], "\"Fork condition of f is missing 'state'\""),
        ([COND, {}], "'Fork condition of f is missing '"),
    ],
)
def test_condition_keys(conditions, message):
    with pytest.raises(KeyError) as e:
        ConditionalSequence(conditions, "f")
    assert str(e.value) == message


def test_new_fork(env):
    f = ConditionalSequence([["readout_channel", "state"]], None, env.mask(1))
    assert f._lock_channel_mask is True and f._synced is True and f._last_sync_time == {}
    assert f.content_k() == ("type", "ch_mask", "conditions", "sequences")
    assert f.content_v()[2] is f._conditions
    with pytest.raises(ValueError):
        f.get_time()
    with pytest.raises(AttributeError):
        f.paths
    with pytest.raises(NotImplementedError, match="^Sync can not be called for forks. Do you mean sync_paths instead"):
        f.sync()


def test_path_limit_changes_nothing(env):
    f = ConditionalSequence([COND], "f", env.mask(1, 2))
    f += path(env, "p1", 800)
    f += path(env, "p2", 640)
    before = (list(f._sequences), dict(f._last_sync_time), f._ch_mask, f._synced)
    extra = path(env, "p3", 480)
    with pytest.raises(IndexError, match="^Adding 3th path to fork f$"):
        f += extra
    assert (list(f._sequences), dict(f._last_sync_time), f._ch_mask, f._synced) == before
    f.sync_paths()
    assert len(f.content_v()[3]) == 2 and f.get_time()._value == 800
    f._conditions.append(COND)  # the list is the fork's own
    f += extra
    assert len(f._sequences) == 3


def test_unsynced_path_and_fork(env):
    f = ConditionalSequence([], "f", env.mask(1, 2))
    p = Sequence("p", env.mask(1))
    p += env.ev(1, 80)
    with pytest.raises(RuntimeError, match="^Can not add an unsynced path to a fork!$"):
        f += p
    f += path(env, "p", 800)
    with pytest.raises(RuntimeError, match="^Can not get time for an unsynced sequence!$"):
        f.get_time()


def test_same_path_twice(env):
    f = ConditionalSequence([COND], "f", env.mask(1, 2))
    p = path(env, "p", 800)
    f += p
    f += p
    assert f._sequences == [p, p] and len(f._last_sync_time) == 1


def ends(p):
    return [float(np.sum([c.get_time()._value for c in p._sequences if ch in c._ch_mask.to_idx_list()]))
            for ch in (1, 2)]


@pytest.mark.parametrize(
    "durations, end",
    [
        ([800, 640], 800),   # the shorter path is padded by 160
        ([800, 760], 880),   # a padding of 40 would be too short: all move on by 80
        ([800, 800], 800),
        ([88, 80], 168),
    ],
)
def test_sync_paths_end_together_in_the_document(env, durations, end):
    f = ConditionalSequence([COND], "f", env.mask(1, 2))
    paths = [path(env, f"p{i}", d) for i, d in enumerate(durations)]
    for p in paths:
        f += p
    f.sync_paths()
    assert f._synced and f.get_time()._value == end
    for p in f._sequences:
        assert p.get_time()._value == end and ends(p) == [end, end]


def test_sync_paths_of_zero_length_paths(env):
    f = ConditionalSequence([COND], "f", env.mask(1, 2))
    f += Sequence("z", env.mask(1, 2))
    f.sync_paths()
    assert f._synced and f.get_time()._value == 0 and f._sequences[0]._sequences == []


def test_paths_keep_their_content_and_filing(env):
    f = ConditionalSequence([COND], "f", env.mask(1, 2))
    long, short = path(env, "long", 800), path(env, "short", 640)
    f += long
    f += short
    f.sync_paths()
    assert short in Sequence._instance_dict and Sequence._instance_dict[short] == short._idx
    assert f._last_sync_time[short] == 800 and short.get_time()._value == 640
    twin = Sequence("twin", env.mask(1, 2))
    twin += (env.ev(1, 640), env.ev(2, 640))
    twin.sync()
    assert twin == short and twin.register() is short
    padded = f._sequences[1]
    assert padded._sequences[0] is short and Sequence._instances[padded._idx] is padded


def test_fork_in_a_sequence(env):
    f = ConditionalSequence([COND], "f", env.mask(1, 2))
    f += path(env, "a", 800)
    f += path(env, "b", 640)
    f.sync_paths()
    s = Sequence("s", env.mask(1, 2))
    s += env.ev(1, 80)
    s += env.ev(2, 80)
    s.sync()
    s += f
    s.sync()
    assert s.get_time()._value == 880 and s._lock_channel_mask
    with pytest.raises(ValueError, match="contains a fork"):
        s += env.ev(3, 80)
    empty = ConditionalSequence([])
    plain = Sequence("plain", env.mask(1))
    plain += empty
    assert plain._lock_channel_mask is False and plain._sequences == []


def test_per_shot_paths_keep_numpys_refusal(env):
    f = ConditionalSequence([COND], "f", env.mask(1, 2))
    f += path(env, "a", [800, 960])
    f += path(env, "b", [640, 1200])
    f.sync_paths()
    with pytest.raises(ValueError, match="truth value of an array"):
        f.get_time()
