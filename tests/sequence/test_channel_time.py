"""The per-channel clock: construction, updates, comparisons and the alignment of channels."""

import numpy as np
import pytest

from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.sequence.sequence import ChannelTime


def ct(entries, channels=None):
    """A clock holding the given {channel: array} entries (channels default to all of them)."""
    c = ChannelTime(ChannelMask(list(channels if channels is not None else entries)))
    for ch, v in entries.items():
        c._time[ch] = np.asarray(v)
    return c


def test_construction_casts_once_and_copies_per_channel():
    mask = ChannelMask([5, 2])
    c = ChannelTime(ch_mask=mask, time=np.array(12.7))
    assert list(c._time) == [2, 5]
    assert c._channels is mask
    assert all(v.dtype == np.uint64 and v.shape == () and v == 12 for v in c._time.values())
    assert c._time[2] is not c._time[5]
    empty = ChannelTime(ChannelMask())
    assert empty._time == {} and empty.is_zero() and repr(empty) == "{}"


def test_set_time_shares_the_array_and_widens_the_mask():
    c = ChannelTime(ChannelMask([3]))
    before = c._channels
    t = np.array([8.0, 16.0])
    c.set_time(t, ChannelMask([3, 1]))
    assert list(c._time) == [3, 1]
    assert c._time[1] is t and c._time[3] is t
    assert c._channels == ChannelMask([1, 3]) and c._channels is not before and before == ChannelMask([3])


@pytest.mark.parametrize(
    "entry, added, shape",
    [
        (np.array(0, dtype=np.uint64), np.zeros(3), (3,)),
        (np.zeros(3), np.zeros((3, 5)), (3, 5)),
        (np.array(8.0), np.array(16.0), ()),
    ],
)
def test_add_time_shapes(env, entry, added, shape):
    c = ct({1: entry})
    c.add_time(added, ChannelMask([1]))
    assert np.shape(c._time[1]) == shape


def test_add_time_refusals(env):
    c = ct({1: np.zeros(3)})
    with pytest.raises(ValueError):
        c.add_time(np.zeros(2), ChannelMask([1]))
    c = ct({1: np.array(0.0)})
    with pytest.raises(KeyError) as e:
        c.add_time(np.array(8.0), ChannelMask([1, 9]))
    assert e.value.args == (9,)
    assert c._time[1] == 8.0 and c._channels == ChannelMask([1])


def test_add_merges_in_place(env):
    a = ct({1: np.array(8.0)})
    b = ct({1: np.array(16.0), 4: np.array([1.0, 2.0])})
    channels = a._channels
    assert (a + b) is a
    assert a._time[1] == 24.0 and a._time[4] is b._time[4]
    assert a._channels is channels and list(b._time) == [1, 4] and b._time[1] == 16.0
    assert a.is_zero() is False
    c = ct({1: np.array(0.0)})
    c + ct({2: np.array(5.0)})
    assert c.is_zero() is True  # answers from its own channels


def test_le_any_shot_versus_smaller_equal_every_shot(env):
    a = ct({1: [8, 24]})
    b = ct({1: [16, 16]})
    assert (a <= b) is True
    assert a.smaller_equal(env.ns([16, 16]), ChannelMask([1])) is False
    assert (ct({1: 5}) <= ct({2: 0})) is True
    assert a.smaller_equal(env.ns(0), ChannelMask()) is True and a.is_zero(ChannelMask()) is True


@pytest.mark.parametrize(
    "entries, channels, expected",
    [
        ({1: np.float64(0.0), 2: np.float64(-0.0)}, None, True),
        ({1: np.float64(0.0), 2: np.float64(3.0)}, None, False),
        ({1: np.array(0, dtype=np.uint64), 5: np.float64(0.0)}, None, True),
        ({1: np.array(7, dtype=np.uint64), 5: np.float64(0.0)}, None, False),
        ({4: np.float64("nan")}, None, False),
        ({1: np.zeros(3), 2: np.float64(0.0)}, None, True),
        ({1: np.array([0.0, 8.0]), 2: np.float64(0.0)}, None, False),
        # A channel without a time: asked in ascending order, so an earlier channel that
        # has run answers before the missing one is looked up.
        ({2: np.float64(5.0)}, [2, 12], False),
        ({2: np.float64(0.0)}, [2, 12], KeyError(12)),
        ({20: np.float64(5.0)}, [3, 20], KeyError(3)),
    ],
)
def test_is_zero_whatever_order_the_channels_are_read_in(env, entries, channels, expected):
    c = ChannelTime(ChannelMask(list(channels if channels is not None else entries)))
    c._time.clear()
    for ch, v in entries.items():
        c._time[ch] = v
    for ask in (lambda: c.is_zero(), lambda: c.is_zero(c._channels)):
        if isinstance(expected, KeyError):
            with pytest.raises(KeyError) as e:
                ask()
            assert e.value.args == expected.args
        else:
            assert ask() is expected


@pytest.mark.parametrize(
    "value, none",
    [(np.array(0), True), (np.array(0.0), True), (np.zeros(3), True), (np.array([0.0, 8.0]), False), (np.array(8.0), False)],
)
def test_get_time_none_rules(env, value, none):
    t = ct({1: value}).get_time(1)
    assert (t is None) == none
    if not none:
        assert np.array_equal(t._value, value)


def test_get_time_missing_channel(env):
    with pytest.raises(KeyError):
        ct({1: 0}).get_time(2)


# (channel times, expected synced, expected waits per channel, expected latest time)
SYNC_TABLE = [
    ({}, True, {}, 0),
    ({1: 800.0}, True, {1: 0.0}, 800),
    ({1: 800.0, 2: 760.0}, False, {1: 80.0, 2: 120.0}, 800),
    ({1: 800.0, 2: 720.0}, False, {1: 0.0, 2: 80.0}, 800),
    ({1: 800.0, 2: 800.0}, True, {1: 0.0, 2: 0.0}, 800),
    ({1: [800.0, 1200.0], 2: 800.0}, False, {1: 80.0, 2: [80.0, 480.0]}, [800, 1200]),
    ({1: [760.0, 864.0], 2: [800.0, 904.0]}, False, {1: 40.0, 2: 0.0}, [800, 904]),
    ({1: [8.0, 8.0], 2: [8.0, 8.0]}, True, {1: 0.0, 2: 0.0}, 8),
]


@pytest.mark.parametrize("times, synced, waits, latest", SYNC_TABLE)
def test_get_sync_table(env, times, synced, waits, latest):
    c = ct(times)
    flag, diff, max_time = c.get_sync()
    assert flag is synced
    assert {ch: np.asarray(v).tolist() for ch, v in diff._time.items()} == waits
    assert list(diff._time) == sorted(times)
    assert np.asarray(max_time._value).tolist() == latest
    assert {ch: np.asarray(v).tolist() for ch, v in c._time.items()} == times  # unchanged


def test_get_sync_shapes(env):
    flag, diff, _ = ct({1: np.zeros(3) + [8, 16, 24], 2: np.full((2, 3), 8.0)}).get_sync()
    assert {np.shape(v) for v in diff._time.values()} <= {(2, 3), ()}
    with pytest.raises(ValueError):
        ct({1: np.zeros(2), 2: np.zeros(3)}).get_sync()
    with pytest.raises(KeyError):
        ChannelTime(ChannelMask([1])).get_sync(ChannelMask([1, 2]))


def test_get_sync_of_integer_clock_needs_the_raise(env):
    # Integer entries whose waits need the minimum-edge raise: numpy would refuse the
    # in-place addition of the fractional raise; the waits come out as floats.
    c = ct({1: np.array([800, 1200], dtype=np.uint64), 2: np.array([760, 1200], dtype=np.uint64)})
    flag, diff, _ = c.get_sync()
    assert flag is False
    assert diff._time[1] == 80.0 and diff._time[2].tolist() == [120.0, 80.0]
    c = ct({1: np.array([800, 1200], dtype=np.int64), 2: np.array([800, 1160], dtype=np.int64)})
    assert c.get_sync()[1]._time[2].tolist() == [80.0, 120.0]
