"""DIO and Quench hardware: constants, channel tables and lookups, the shaping-time check."""

import numpy as np
import pytest

from support import NOT_BUILT, own_names, simulate_build

import velmarin_sequence_generator  # noqa: F401
from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.hardware.units import Units, machine_units

B25 = " " * 25
B21 = " " * 21


def test_dio_constants():
    D = hw.DIOHardware
    assert own_names(D) == {"domain", "_time_resolution_ns", "_time_min_edge_ns", "_n_cam_ions_max", "__init__",
                            "channel"}
    assert D.domain is hw.Domain.DIGITAL
    assert type(D._time_resolution_ns) is float and D._time_resolution_ns == 8.0
    assert type(D._time_min_edge_ns) is float and D._time_min_edge_ns == 80.0
    assert type(D._n_cam_ions_max) is int and D._n_cam_ions_max == 10
    for missing in ("_freq_res_steps", "_amp_max", "_channels_per_slot", "_tones_per_channel"):
        assert not hasattr(D, missing)


def test_dio_table_and_channel():
    dio = hw.DIOHardware()
    assert dio.get_num_channels() == 1
    assert dio._hardware_channel_dict == {(0, 0): 0}
    assert list(dio._channel_dict) == [(0, 0)] and dio._channel_dict[(0, 0)].is_empty()
    assert dio._channel_dict[(0, 0)] is not dio._channels
    assert dio._conversion_cache == {}
    with pytest.raises(AttributeError) as err:
        dio.channel()
    assert str(err.value) == NOT_BUILT
    simulate_build(dio, first=4)
    assert dio.channel() is dio._channel_dict[(0, 0)] and dio.channel() == ChannelMask([4])
    with pytest.raises(TypeError):
        dio.channel(0)


@pytest.mark.parametrize("value, edge, message", [
    (np.float64(8.0), False, None),
    (np.float64(80.0), True, None),
    (np.float64(72.0), True, "Time 72.0 ns can not be" + B21 + "smaller than the minimum edge time 80.0 ns!"),
    (np.float64(0.0), False, "Time 0.0 ns can not be" + B25 + "smaller than the time resolution 8.0!"),
])
def test_dio_check_time(value, edge, message):
    dio = hw.DIOHardware()
    if message is None:
        assert dio.check_time(value, Units.ns, edge=edge) is None
    else:
        with pytest.raises(ValueError) as err:
            dio.check_time(value, Units.ns, edge=edge)
        assert str(err.value) == message
    assert dio.get_min_edge_time(Units.ns) == 80.0 and dio.get_time_resolution(Units.us) == 0.008
    assert dio.to_time(np.array(100.0), Units.ns) == 96.0


def test_quench_constants():
    Q = hw.QuenchHardware
    assert own_names(Q) == {
        "domain", "_freq_res_steps", "_phase_res_steps", "_amp_res_steps", "_time_resolution_ns", "_freq_max",
        "_freq_min", "_amp_max", "_amp_min", "_time_min_edge_ns", "_time_min_shaping_ns",
        "_time_min_shaping_interval_ns", "_channels_per_slot", "_tones_per_channel", "_freq_interpolator_max_order",
        "_phase_interpolator_max_order", "_amp_interpolator_max_order", "__init__", "channel", "check_time",
    }
    assert Q.domain is hw.Domain.QUENCH
    assert Q._freq_res_steps is machine_units["1Ghz"]
    assert Q._phase_res_steps is machine_units["2pi"] and Q._amp_res_steps is machine_units["100%"]
    assert type(Q._time_resolution_ns) is float and Q._time_resolution_ns == 4.0
    for name, value in [("_time_min_edge_ns", 136), ("_time_min_shaping_ns", 136),
                        ("_time_min_shaping_interval_ns", 40)]:
        assert type(getattr(Q, name)) is np.uint64 and getattr(Q, name) == value
    for name, value in [("_channels_per_slot", 8), ("_tones_per_channel", 4), ("_freq_interpolator_max_order", 2),
                        ("_phase_interpolator_max_order", 1), ("_amp_interpolator_max_order", 3)]:
        assert type(getattr(Q, name)) is int and getattr(Q, name) == value
    for name, value, unit in [("_freq_max", 400.0, Units.MHz), ("_freq_min", 0.06, Units.MHz),
                              ("_amp_max", 100.0, Units.percent), ("_amp_min", 0.0, Units.percent)]:
        pair = getattr(Q, name)
        assert pair[1] is unit and pair[0].shape == () and pair[0].dtype == np.float64 and pair[0] == value


def test_quench_table_and_channel():
    q = hw.QuenchHardware(slots=[2, 5])
    assert list(q._channel_dict) == [(2, i) for i in range(8)] + [(5, i) for i in range(8)]
    assert list(q._hardware_channel_dict.values()) == list(range(16, 24)) + list(range(40, 48))
    assert q.get_num_channels() == 16
    with pytest.raises(AttributeError) as err:
        q.channel(0)
    assert str(err.value) == NOT_BUILT
    simulate_build(q, first=1)
    assert q.channel(42) is q._channel_dict[(5, 2)]
    assert q.channel(2, slot=5) is q._channel_dict[(5, 2)]
    assert q.channel(7, slot=5) is q._channel_dict[(5, 7)]
    with pytest.raises(ValueError) as err:
        q.channel(8, slot=5)
    assert str(err.value).startswith("Requested ChannelMask for channels outside the given slot! QuenchHardware has ")
    with pytest.raises(KeyError) as err:
        q.channel(13)
    (message,) = err.value.args
    assert message.startswith("QuenchHardware has no channel 13 (slot 1.0, channel 5): it has slots 2, 5 ")
    with pytest.raises(KeyError):
        q.channel(-1, slot=2)


@pytest.mark.parametrize("value, unit, kwargs, message", [
    (np.float64(100.0), Units.ns, {}, None),
    (np.float64(100.0), Units.ns, {"shaping": False}, None),
    (np.float64(136.0), Units.ns, {"shaping": True}, None),
    (np.float64(100.0), Units.ns, {"shaping": True},
     "Shaping time 100.0 can not be smaller than the minimum shaping time 136.0 ns!"),
    (np.float64(100.0), Units.us, {"shaping": True},
     "Shaping time 100.0 can not be smaller than the minimum shaping time 0.136 us!"),
    (np.array([200.0, 132.0]), Units.ns, {"shaping": 1},
     "Shaping time [200. 132.] can not be smaller than the minimum shaping time 136.0 ns!"),
    (np.float64(100.0), Units.ns, {"shaping": True, "edge": True},
     "Time 100.0 ns can not be" + B21 + "smaller than the minimum edge time 136.0 ns!"),
    (np.float64(0.0), Units.ns, {"shaping": True},
     "Time 0.0 ns can not be" + B25 + "smaller than the time resolution 4.0!"),
    (np.float64(136.0), Units.ns, {"edge": True, "slope_time": True}, None),
])
def test_quench_check_time(value, unit, kwargs, message):
    q = hw.QuenchHardware(slots=[])
    if message is None:
        assert q.check_time(value, unit, **kwargs) is None
    else:
        with pytest.raises(ValueError) as err:
            q.check_time(value, unit, **kwargs)
        assert str(err.value) == message


def test_quench_bounds_and_conversions():
    q = hw.QuenchHardware(slots=[0])
    assert q.to_freq(np.array(0.06), Units.MHz) == 257698
    assert q.to_freq(np.array(400.0), Units.MHz) == 1717986918
    assert q.to_time(np.array(6.0), Units.ns) == 8.0        # 1.5 ticks of 4 ns round to 2
    assert q.check_freq(np.int32(257698), Units.MHz) is None
    with pytest.raises(ValueError) as err:
        q.check_freq(np.int32(257697), Units.MHz)
    assert str(err.value) == ("Frequency 0.05999975837767124 MHz is out of" + B25
                              + "range (0.06 MHz, 400.0 MHz)")
    assert q.check_amp(np.uint16(16383), Units.percent) is None
    assert q.check_phase(np.uint16(65535), Units.degree) is None
    assert q.get_min_edge_time(Units.ns) == 136.0 and q.get_time_resolution(Units.ns) == 4.0
