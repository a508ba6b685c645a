"""DDS hardware: constants, channel table and lookup, slope times, PID reference words, slots."""

import enum

import numpy as np
import pytest

from support import NOT_BUILT, simulate_build

import velmarin_sequence_generator  # noqa: F401
from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.hardware.units import Unit, Units, machine_units

DDS = hw.DDSHardware
B21 = " " * 21


def test_class_constants():
    own = {k for k in vars(DDS) if not k.startswith("__") or k == "__init__"}
    assert own == {
        "domain", "_freq_res_steps", "_phase_res_steps", "_amp_res_steps", "_time_resolution_ns",
        "_voltage_resolution_mV", "_freq_max", "_freq_min", "_amp_max", "_amp_min", "_time_min_edge_ns",
        "_channels_per_slot", "_tones_per_channel", "__init__", "channel", "SlopeTime", "slope_time_max",
        "slope_time_min", "slope_time_delay", "get_slope_time", "check_time", "PIDStateChangeType",
        "reference_voltage_max", "to_refv", "get_slot",
    }
    assert DDS.domain is hw.Domain.DDS
    assert DDS._freq_res_steps is machine_units["1Ghz"] and type(DDS._freq_res_steps) is np.uint64
    assert DDS._phase_res_steps is machine_units["2pi"] and type(DDS._phase_res_steps) is np.uint32
    assert DDS._amp_res_steps is machine_units["100%"] and DDS._amp_res_steps == 16383
    for name, value, kind in [("_time_resolution_ns", 8.0, float), ("_voltage_resolution_mV", 0.04, float),
                              ("_time_min_edge_ns", 1296.0, float), ("_channels_per_slot", 4, int),
                              ("_tones_per_channel", 1, int), ("slope_time_max", 2097144.0, float),
                              ("slope_time_min", 48.0, float), ("slope_time_delay", 400, int),
                              ("reference_voltage_max", 300.0, float)]:
        assert type(getattr(DDS, name)) is kind and getattr(DDS, name) == value, name
    for name, value, unit in [("_freq_max", 400.0, Units.MHz), ("_freq_min", 10.0, Units.MHz),
                              ("_amp_max", 100.0, Units.percent), ("_amp_min", 0.0, Units.percent)]:
        pair = getattr(DDS, name)
        assert type(pair) is tuple and pair[1] is unit
        assert type(pair[0]) is np.ndarray and pair[0].shape == () and pair[0].dtype == np.float64
        assert pair[0] == value


def test_nested_enumerations():
    for enum_cls, qualname, members in [
        (DDS.SlopeTime, "DDSHardware.SlopeTime", [("SLOWEST", 0), ("SLOW", 1), ("MEDIUM", 2), ("FAST", 3)]),
        (DDS.PIDStateChangeType, "DDSHardware.PIDStateChangeType",
         [("NONE", 0), ("ACTIVATE", 1), ("RESET", 2), ("OVERRIDE", 3)]),
    ]:
        assert issubclass(enum_cls, enum.Enum) and not issubclass(enum_cls, int)
        assert enum_cls.__qualname__ == qualname
        assert enum_cls.__module__ == "velmarin_sequence_generator.hardware.hardware"
        assert [(m.name, m.value) for m in enum_cls] == members


def test_channel_table():
    dds = DDS(slots=[3, 1])
    assert list(dds._channel_dict) == [(3, 0), (3, 1), (3, 2), (3, 3), (1, 0), (1, 1), (1, 2), (1, 3)]
    assert list(dds._hardware_channel_dict.items()) == [
        ((3, 0), 12), ((3, 1), 13), ((3, 2), 14), ((3, 3), 15), ((1, 0), 4), ((1, 1), 5), ((1, 2), 6), ((1, 3), 7)]
    masks = list(dds._channel_dict.values())
    assert all(isinstance(m, ChannelMask) and m.is_empty() for m in masks)
    assert len({id(m) for m in masks}) == 8
    assert dds._channels.is_empty() and dds._id is None
    assert dds._conversion_cache == {} and dds._max_cache_size == 100000
    assert len(DDS(slots=[2, 2])._channel_dict) == 4
    assert list(DDS(slots=iter([0]))._hardware_channel_dict.values()) == [0, 1, 2, 3]
    empty = DDS(slots=[])
    assert empty._channel_dict == {} and empty._hardware_channel_dict == {} and empty.get_num_channels() == 0


def test_channel_before_and_after_build():
    dds = DDS(slots=[0, 1])
    with pytest.raises(AttributeError) as err:
        dds.channel(0)
    assert str(err.value) == NOT_BUILT
    simulate_build(dds, first=1)
    assert dds.channel(5) is dds._channel_dict[(1, 1)]
    assert dds.channel(5) == ChannelMask([6])
    assert dds.channel(1, slot=1) is dds._channel_dict[(1, 1)]
    assert dds.channel(channel=3, slot=0) is dds._channel_dict[(0, 3)]
    assert dds.channel(np.int64(7)) is dds._channel_dict[(1, 3)]
    with pytest.raises(ValueError) as err:
        dds.channel(4, slot=1)
    assert str(err.value) == ("Requested ChannelMask for channel 4 outside the given slot! DDSHardware has slots 0, 1 "
                              "with channels 0 to 3 each (channel(c, slot=s)), which are channels 0 to 3, 4 to 7 "
                              "without a slot (channel(n)).")
    # A slot or channel the table does not hold: the channel asked for and the ones there are.
    there = ("it has slots 0, 1 with channels 0 to 3 each (channel(c, slot=s)), which are channels 0 to 3, 4 to 7 "
             "without a slot (channel(n))!")
    with pytest.raises(KeyError) as err:
        dds.channel(-1, slot=0)
    assert err.value.args == ("DDSHardware has no channel -1 in slot 0: " + there,)
    with pytest.raises(KeyError) as err:
        dds.channel(9)
    assert err.value.args == ("DDSHardware has no channel 9 (slot 2, channel 1): " + there,)


@pytest.mark.parametrize("slope, unit, expected", [
    (DDS.SlopeTime.SLOWEST, Units.ns, 2097144.0),
    (DDS.SlopeTime.SLOWEST, Units.us, 2097.144),
    (DDS.SlopeTime.SLOW, Units.us, 3.0),
    (DDS.SlopeTime.SLOW, Units.ns, 3000.0),
    (DDS.SlopeTime.MEDIUM, Units.us, 1.2),
    (DDS.SlopeTime.MEDIUM, Units.ns, 1200.0),
    (DDS.SlopeTime.FAST, Units.ns, 48.0),
    (1, Units.ns, None),
    ("FAST", Units.ns, None),
])
def test_get_slope_time(slope, unit, expected):
    assert DDS.get_slope_time(slope, unit) == expected
    assert DDS(slots=[]).get_slope_time(slope=slope, unit=unit) == expected
    if expected is not None:
        assert type(DDS.get_slope_time(slope, unit)) is float


def test_get_slope_time_is_a_class_method():
    class Slower(DDS):
        slope_time_max = 4000000.0

    assert isinstance(vars(DDS)["get_slope_time"], classmethod)
    assert Slower.get_slope_time(DDS.SlopeTime.SLOWEST, Units.ns) == 4000000.0


@pytest.mark.parametrize("value, unit, kwargs, message", [
    (np.float64(48.0), Units.ns, {"slope_time": True}, None),
    (np.float64(2097144.0), Units.ns, {"slope_time": True}, None),
    (np.float64(40.0), Units.ns, {"slope_time": True}, "SlopeTime 40.0 is out of range" + B21 + "(48.0, 2097144.0)!"),
    (np.float64(40.0), Units.us, {"slope_time": 1}, "SlopeTime 0.04 is out of range" + B21 + "(0.048, 2097.144)!"),
    (np.float64(2097152.0), Units.ns, {"slope_time": True},
     "SlopeTime 2097152.0 is out of range" + B21 + "(48.0, 2097144.0)!"),
    (np.array([48.0, 40.0]), Units.ns, {"slope_time": True},
     "SlopeTime [48. 40.] is out of range" + B21 + "(48.0, 2097144.0)!"),
    (np.float64(40.0), Units.ns, {}, None),
    (np.float64(40.0), Units.ns, {"slope_time": False}, None),
    (np.float64(40.0), Units.ns, {"slope_time": True, "edge": True},
     "Time 40.0 ns can not be" + B21 + "smaller than the minimum edge time 1296.0 ns!"),
    (np.float64(0.0), Units.ns, {"slope_time": True},
     "Time 0.0 ns can not be" + " " * 25 + "smaller than the time resolution 8.0!"),
])
def test_slope_time_check(value, unit, kwargs, message):
    dds = DDS(slots=[])
    if message is None:
        assert dds.check_time(value, unit, **kwargs) is None
    else:
        with pytest.raises(ValueError) as err:
            dds.check_time(value, unit, **kwargs)
        assert str(err.value) == message


@pytest.mark.parametrize("args, kwargs, word", [
    ((300, Units.mV), {}, 7500),
    ((0.3, Units.V), {}, 7500),
    ((0, Units.mV), {}, 0),
    ((100, Units.mV), {"pid_ch": 9, "adc_ch": 1}, 51652),
    ((0.06, Units.mV), {}, 2),
    ((0.02, Units.mV), {}, 0),
    ((0.94, Units.mV), {}, 23),
    ((100, Unit("mV", 1)), {"pid_ch": 7}, (7 << 15) | 2500),
    ((np.float64(150.0), Units.mV), {"adc_ch": np.int64(1)}, (1 << 14) | 3750),
])
def test_to_refv(args, kwargs, word):
    result = DDS(slots=[]).to_refv(*args, **kwargs)
    assert type(result) is np.uint32 and result == word


@pytest.mark.parametrize("args, message", [
    ((300.1, Units.mV), "Voltage 300.1 mV outside of ADC voltage range 0 - 300.0 mV!"),
    ((-1, Units.mV), "Voltage -1 mV outside of ADC voltage range 0 - 300.0 mV!"),
    ((1, Units.V), "Voltage 1 V outside of ADC voltage range 0 - 300.0 mV!"),
    ((float("inf"), Units.mV), "Voltage inf mV outside of ADC voltage range 0 - 300.0 mV!"),
    # NaN passes both range comparisons; its code would be cast from NaN.
    ((float("nan"), Units.mV), "Voltage nan mV does not fit the machine word (0 to 16383 steps)!"),
    ((np.float64("nan"), Units.V), "Voltage nan V does not fit the machine word (0 to 16383 steps)!"),
])
def test_to_refv_refusals(args, message):
    with pytest.raises(ValueError) as err:
        DDS(slots=[]).to_refv(*args)
    assert str(err.value) == message


def test_to_refv_unknown_unit_first():
    with pytest.raises(ValueError) as err:
        DDS(slots=[]).to_refv(1000, Units.percent)
    assert str(err.value) == "Unknown voltage unit Units.percent! A voltage takes Units.V or Units.mV."
    with pytest.raises(TypeError, match=r"^Unknown voltage unit 'mV'! .* use Units\.mV instead of 'mV'\."):
        DDS(slots=[]).to_refv(1, "mV")


def test_get_slot():
    dds = DDS(slots=[3, 1])
    assert dds.get_slot(ChannelMask()) == 3        # before the build every mask is empty
    simulate_build(dds, first=1)
    assert dds.get_slot(dds._channel_dict[(3, 2)]) == 3
    assert dds.get_slot(ChannelMask([6])) == 1
    for mask in (ChannelMask([1, 2]), ChannelMask(), ChannelMask([99])):
        with pytest.raises(ValueError) as err:
            dds.get_slot(mask)
        assert str(err.value) == repr(mask) + " is not in list"
    with pytest.raises(ValueError, match="is not in list"):
        DDS(slots=[]).get_slot(ChannelMask())


def test_inherited_checks_with_dds_constants():
    dds = DDS(slots=[])
    assert dds.check_freq(dds.to_freq(np.array(400.0), Units.MHz), Units.MHz) is None
    assert dds.check_amp(dds.to_amp(np.array([0.0, 100.0]), Units.percent), Units.percent) is None
    assert dds.check_time(dds.to_time(np.array(1.296), Units.us), Units.us, edge=True) is None
