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
        ([{"state": 1}], "Fork condition of f is missing 'readout_channel': condition 0 is {'state': 1}, and each "
                         "condition is a dictionary with the keys 'readout_channel' and 'state'"),
        ([{"readout_channel": 1}], "Fork condition of f is missing 'state': condition 0 is {'readout_channel': 1}, "
                                   "and each condition is a dictionary with the keys 'readout_channel' and 'state'"),
        ([COND, {}], "Fork condition of f is missing 'readout_channel': condition 1 is {}, and each condition is a "
                     "dictionary with the keys 'readout_channel' and 'state'"),
    ],
)
def test_condition_keys(conditions, message):
    with pytest.raises(KeyError) as e:
        ConditionalSequence(conditions, "f")
    assert e.value.args == (message,)


def test_new_fork(env):
    f = ConditionalSequence([COND], None, env.mask(1))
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
    with pytest.raises(IndexError, match="^Adding 3th path to fork f: "):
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


def test_per_shot_paths_give_the_fork_a_time_per_shot(env):
    f = ConditionalSequence([COND], "f", env.mask(1, 2))
    f += path(env, "a", [800, 960])
    f += path(env, "b", [640, 1200])
    f.sync_paths()
    # The later path in each shot sets the end; paddings of 0 in one shot and more in another
    # are raised by the minimum edge time (80 ns), as a synchronisation raises its waits.
    assert f.get_time()._value.tolist() == [880, 1280]
    assert [p.get_time()._value.tolist() for p in f._sequences] == [[880, 1280]] * 2
    s = Sequence("s", env.mask(1, 2))
    s += f
    s.sync()
    assert s.get_time()._value.tolist() == [880, 1280]


def shot_path(env, name, values):
    p = Sequence(name, env.mask(1, 2))
    p += (env.ev(1, values), env.ev(2, values))
    p.sync()
    return p


def new_fork(env, *paths, conditions=(COND,)):
    f = ConditionalSequence(list(conditions), "f", env.mask(1, 2))
    for p in paths:
        f += p
    return f


def condition(**values):
    return lambda env, f: ConditionalSequence([dict(COND, **values)], "g", env.mask(1, 2))


def too_many_paths(env, f):
    g = new_fork(env, path(env, "b", 800), path(env, "c", 640))
    g += path(env, "d", 480)


def narrow_path_holding_a_fork(env, f):
    one = Sequence("one", env.mask(1))
    one += env.ev(1, 800)
    one.sync()
    inner = ConditionalSequence([], "inner", env.mask(1))
    inner += one
    inner.sync_paths()
    holder = Sequence("holder", env.mask(1))
    holder += inner
    holder.sync()
    g = new_fork(env, path(env, "b", 800), holder)
    g.sync_paths()


def unsynced_fork_added(env, f):
    s = Sequence("s", env.mask(1, 2))
    s += f


# (what, call on the environment and a fork "f" with one condition and path "a", exception,
# words of the message)
REFUSALS = [
    ("a condition that is a list", lambda env, f: ConditionalSequence([["readout_channel", "state"]], "g"),
     TypeError, ["Fork condition 0 of g is ['readout_channel', 'state'] (list)", "a dictionary with the keys"]),
    ("no condition list", lambda env, f: ConditionalSequence(None, "g"),
     TypeError, ["The conditions of fork g must be a list of dictionaries", "not None"]),
    ("a state given as text", condition(state="x"), TypeError,
     ["Fork condition 0 of g: 'state' is 'x' (str)", "what the readout yields, an integer from 0 to 4294967295"]),
    ("no state", condition(state=None), TypeError, ["'state' is None,", "0 to 4294967295"]),
    ("a negative state", condition(state=-5), ValueError, ["'state' is -5 (int)", "0 to 4294967295"]),
    ("a state given as a bool", condition(state=True), TypeError, ["'state' is True (bool)"]),
    ("a state beyond the word", condition(state=2**32), ValueError, ["'state' is 4294967296 (int)"]),
    ("a negative readout channel", condition(readout_channel=-1), ValueError,
     ["Fork condition 0 of g: 'readout_channel' is -1 (int)", "a ReadoutChannel or its index"]),
    ("a fractional readout channel", condition(readout_channel=1.5), TypeError,
     ["'readout_channel' is 1.5 (float)", "an integer from 0 to 4294967295"]),
    ("an event as a path", lambda env, f: f.__add__(env.ev(1, 80, "w")), TypeError,
     ["A path of fork f is a synchronised Sequence, LinearSequence or LoopSequence, not Wait 'w'"]),
    ("None as a path", lambda env, f: f.__add__(None), TypeError, ["A path of fork f is a synchronised", "not None"]),
    ("a fork as a path", lambda env, f: f.__add__(ConditionalSequence([], "inner")), TypeError,
     ["A fork can not be a path of another fork: ConditionalSequence 'inner' given to fork f",
      "Add it to a Sequence over its channels"]),
    ("one path too many", too_many_paths, IndexError,
     ["Adding 3th path to fork f: a fork with 1 condition takes at most 2 paths"]),
    ("per-shot paths that do not broadcast",
     lambda env, f: new_fork(env, shot_path(env, "b", [800, 960]), shot_path(env, "c", [800, 960, 1200])),
     ValueError, ["Path 'c' can not be added to fork f", "shape (3,)", "have the shape (2,)"]),
    ("advance_time of a fork", lambda env, f: f.advance_time(env.ns(80)), NotImplementedError,
     ["advance_time can not be called for forks", "Lengthen the paths before sync_paths()"]),
    ("the time of a fork without paths", lambda env, f: ConditionalSequence([], "e").get_time(), ValueError,
     ["Fork e has no path", "fork += path"]),
    ("a path that holds a fork and lacks a channel of the fork", narrow_path_holding_a_fork, ValueError,
     ["Path 'holder' of fork f holds a fork and so can not be padded on the channels [2] of the fork that it lacks"]),
    ("a fork added before sync_paths", unsynced_fork_added, RuntimeError,
     ["Channels in sequence f need to be synced before adding it to another sequence! It is a fork: call its "
      "sync_paths()"]),
]


@pytest.mark.parametrize("call, kind, words", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_say_what_to_fix(env, call, kind, words):
    f = new_fork(env, path(env, "a", 800))
    before = (list(f._sequences), dict(f._last_sync_time), f._ch_mask, f._synced, f._conditions)
    with pytest.raises(kind) as e:
        call(env, f)
    for w in words:
        assert w in str(e.value.args[0])
    assert (list(f._sequences), dict(f._last_sync_time), f._ch_mask, f._synced, f._conditions) == before


@pytest.mark.parametrize(
    "values",
    [
        {"readout_channel": 0, "state": 0},
        {"readout_channel": np.uint8(3), "state": np.int64(4294967295)},
        {"readout_channel": 4294967295, "state": 1, "note": "extra keys stay"},
    ],
)
def test_conditions_of_readout_channels_and_states(env, values):
    f = ConditionalSequence([values], "g", env.mask(1))
    assert f._conditions == [values] and f._conditions[0] is not values


def test_a_readout_channel_object_names_the_readout_channel(env):
    from velmarin_sequence_generator.hardware.readout import ReadoutPostprocessingMethod

    ro = env.system.readout
    bright = ro.create_readout_channel("bright", ro.plot_windows["None"], ReadoutPostprocessingMethod.AVERAGE)
    f = ConditionalSequence([{"readout_channel": bright, "state": 1}], "g", env.mask(1))
    assert f._conditions[0]["readout_channel"] is bright
    shot = ro.create_shot_channel("shot", ro.plot_windows["None"])
    with pytest.raises(TypeError, match="'readout_channel' is <.*ShotChannel"):
        ConditionalSequence([{"readout_channel": shot, "state": 1}], "g", env.mask(1))


def exported_conditions(env, f):
    # The export resolves every condition's readout channel: declare channels 0 and 1.
    from velmarin_sequence_generator.hardware.readout import ReadoutPostprocessingMethod

    ro = env.system.readout
    while len(ro.readout_channels) < 2:
        window = ro.plot_windows.get("results") or ro.create_plot_window("results")
        ro.create_readout_channel(f"r{len(ro.readout_channels)}", window, ReadoutPostprocessingMethod.AVERAGE)
    main = Sequence("main", env.mask(1, 2))
    main += f
    main.sync()
    return [e["conditions"] for e in main.get_main_dict()["sequence"] if e["type"] == "ConditionalSequence"]


def test_the_fork_keeps_its_own_copy_of_the_conditions(env):
    conditions = [dict(COND)]
    f = new_fork(env, path(env, "a", 800), path(env, "b", 640), conditions=conditions)
    f.sync_paths()
    assert f._conditions == [COND] and f._conditions is not conditions
    first = exported_conditions(env, f)
    assert first == [[COND]]
    # The script's list and dictionaries change afterwards, even into a cycle.
    conditions[0]["state"] = "x"
    conditions.append(dict(COND))
    conditions.append(conditions)
    assert f._conditions == [COND]
    # An unrelated sequence exports as before.
    other = Sequence("other", env.mask(3))
    other += env.ev(3, 800)
    other.sync()
    assert [e["type"] for e in other.get_main_dict()["sequence"]] == ["Sequence"]
    # A later document holds the fork's conditions as they were.
    assert exported_conditions(env, f) == first
