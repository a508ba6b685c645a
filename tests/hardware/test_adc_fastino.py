"""ADC and Fastino hardware: constants, channel tables, slot and ADC index lookups."""

import numpy as np
import pytest

from support import NOT_BUILT, own_names, simulate_build

import velmarin_sequence_generator  # noqa: F401
from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.hardware.units import Units



def test_class_constants():
    assert own_names(hw.DDSADCHardware) == {"domain", "_channels_per_slot", "__init__", "channel", "get_ADC_index",
                                            "get_slot"}
    assert own_names(hw.QuenchADCHardware) == {"domain", "_channels_per_slot", "__init__", "channel"}
    assert own_names(hw.FastinoHardware) == {"domain", "_time_resolution_ns", "_time_min_edge_ns", "_voltage_max",
                                             "_voltage_min", "_channels_per_slot", "__init__", "channel",
                                             "get_num_channels"}
    assert hw.DDSADCHardware.domain is hw.Domain.DDS_ADC and hw.DDSADCHardware._channels_per_slot == 2
    assert hw.QuenchADCHardware.domain is hw.Domain.QUENCH_ADC and hw.QuenchADCHardware._channels_per_slot == 8
    F = hw.FastinoHardware
    assert F.domain is hw.Domain.FASTINO
    for name in ("_time_resolution_ns", "_time_min_edge_ns"):
        assert type(getattr(F, name)) is int and getattr(F, name) == 392
    for name, value in [("_voltage_max", 10.0), ("_voltage_min", -10.0)]:
        arr, unit = getattr(F, name)
        assert unit is Units.V and arr.shape == () and arr.dtype == np.float64 and arr == value
    assert type(F._channels_per_slot) is int and F._channels_per_slot == 32
    for cls in (hw.DDSADCHardware, hw.QuenchADCHardware, hw.FastinoHardware):
        assert not hasattr(cls, "_tones_per_channel") and not hasattr(cls, "_freq_res_steps")


def test_dds_adc_table_lookups_and_build():
    adc = hw.DDSADCHardware(slots=[1, 4])
    assert list(adc._hardware_channel_dict.items()) == [((1, 0), 2), ((1, 1), 3), ((4, 0), 8), ((4, 1), 9)]
    assert adc.get_num_channels() == 4
    assert adc._conversion_cache == {}
    # Before the build every mask is empty and equal: the first key answers.
    assert adc.get_ADC_index(ChannelMask()) == 0 and adc.get_slot(ChannelMask()) == 1
    with pytest.raises(AttributeError) as err:
        adc.channel(0)
    assert str(err.value) == NOT_BUILT

    simulate_build(adc, first=10)
    mask = adc._channel_dict[(4, 1)]
    assert mask == ChannelMask([13])
    assert adc.get_ADC_index(mask) == 1 and adc.get_slot(channel=mask) == 4
    assert adc.get_ADC_index(ChannelMask([10])) == 0
    assert adc.channel(3) is adc._channel_dict[(1, 1)]
    assert adc.channel(1, slot=4) is mask
    with pytest.raises(ValueError) as err:
        adc.channel(2, slot=4)
    assert str(err.value) == ("Requested ChannelMask for channels outside the given slot! DDSADCHardware has slots 1, 4 "
                              "with channels 0 to 1 each (channel(c, slot=s)), which are channels 2 to 3, 8 to 9 "
                              "without a slot (channel(n)).")
    with pytest.raises(KeyError) as err:
        adc.channel(5)
    assert err.value.args == ("DDSADCHardware has no channel 5 (slot 2.0, channel 1): it has slots 1, 4 with channels "
                              "0 to 1 each (channel(c, slot=s)), which are channels 2 to 3, 8 to 9 without a slot "
                              "(channel(n))!",)
    for bad in (ChannelMask([12, 13]), ChannelMask(), 13):
        for method in (adc.get_slot, adc.get_ADC_index):
            with pytest.raises(ValueError) as err:
                method(bad)
            assert str(err.value) == repr(bad) + " is not in list"


def test_dds_adc_without_slots():
    adc = hw.DDSADCHardware(slots=[])
    assert adc.get_num_channels() == 0
    with pytest.raises(ValueError, match=r"^set\(\) is not in list$"):
        adc.get_slot(ChannelMask())


def test_quench_adc_table():
    adc = hw.QuenchADCHardware(slots=[0, 1])
    assert list(adc._channel_dict) == [(0, i) for i in range(8)] + [(1, i) for i in range(8)]
    assert list(adc._hardware_channel_dict.values()) == list(range(16))
    assert adc.get_num_channels() == 16
    simulate_build(adc, first=1)
    assert adc.channel(9) is adc._channel_dict[(1, 1)]
    assert adc.channel(7, slot=0) is adc._channel_dict[(0, 7)]
    with pytest.raises(ValueError, match="^Requested ChannelMask for channels outside the given slot! "):
        adc.channel(8, slot=1)
    assert not hasattr(adc, "get_slot")


@pytest.mark.parametrize("kind", ["DDSADCHardware", "QuenchADCHardware"])
def test_adc_kinds_have_no_constants(kind):
    adc = getattr(hw, kind)(slots=[0])
    for call, attr in [(lambda: adc.check_time(np.float64(8.0), Units.ns), "_time_resolution_ns"),
                       (lambda: adc.get_time_resolution(Units.ns), "_time_resolution_ns"),
                       (lambda: adc.get_min_edge_time(Units.ns), "_time_min_edge_ns"),
                       (lambda: adc.to_time(np.array(8.0), Units.ns), "_time_resolution_ns"),
                       (lambda: adc.to_amp(np.array(8.0), Units.percent), "_amp_res_steps"),
                       (lambda: adc.check_freq(np.int32(8), Units.MHz), "_freq_max")]:
        with pytest.raises(AttributeError) as err:
            call()
        assert str(err.value) == f"'{kind}' object has no attribute '{attr}'"
    assert adc.check_phase(np.uint16(1), Units.degree) is None
    assert len(adc._conversion_cache) == 0


def test_fastino():
    f = hw.FastinoHardware(3)
    assert f._n_cards == 3 and f.get_num_channels() == 96
    assert f._hardware_channel_dict == {(0, 0): 0} and list(f._channel_dict) == [(0, 0)]
    assert f._channels.is_empty() and f._channel_dict[(0, 0)].is_empty()
    assert hw.FastinoHardware(n_cards="x")._n_cards == "x"    # stored as passed
    with pytest.raises(AttributeError) as err:
        f.channel()
    assert str(err.value) == NOT_BUILT
    simulate_build(f, first=5)
    assert f.channel() is f._channel_dict[(0, 0)] and f.channel() == ChannelMask([5])
    assert repr(f) == "FastinoHardware: {5}"
    assert f.get_num_channels() == 96


@pytest.mark.parametrize("value, edge, message", [
    (np.float64(392.0), False, None),
    (np.float64(392.0), True, None),
    (np.float64(391.0), False,
     "Time 391.0 ns can not be" + " " * 25 + "smaller than the time resolution 392.0!"),
    (np.array([392, 400], dtype=np.uint64), True, None),
])
def test_fastino_timing(value, edge, message):
    f = hw.FastinoHardware(1)
    if message is None:
        assert f.check_time(value, Units.ns, edge=edge) is None
    else:
        with pytest.raises(ValueError) as err:
            f.check_time(value, Units.ns, edge=edge)
        assert str(err.value) == message
    assert f.get_time_resolution(Units.ns) == 392.0 and f.get_min_edge_time(Units.us) == 0.392
    assert type(f.get_min_edge_time(Units.ns)) is float
