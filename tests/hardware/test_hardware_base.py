"""Module frame, Domain, the Hardware base and its least-recently-used conversion cache."""

import collections
import enum

import numpy as np
import pytest

from support import simulate_build

import velmarin_sequence_generator  # noqa: F401  (loads the package first)
from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.hardware.units import Unit, Units


def test_module_globals_in_order():
    names = [k for k in vars(hw) if not k.startswith("__")]
    assert names == [
        "np", "Unit", "Units", "UnitType", "machine_units", "DEFAULT_CHANNEL", "ChannelMask", "Enum", "Any",
        "logging", "logger", "Domain", "Hardware", "DDSHardware", "DIOHardware", "QuenchHardware",
        "DDSADCHardware", "QuenchADCHardware", "FastinoHardware",
    ]
    assert hw.np is np
    assert hw.logger.name == "velmarin_sequence_generator.hardware.hardware"
    assert hw.Enum is enum.Enum


def test_domain_is_a_plain_enumeration():
    assert issubclass(hw.Domain, enum.Enum) and not issubclass(hw.Domain, int)
    assert [(m.name, m.value) for m in hw.Domain] == [
        ("READOUT", 0), ("DIGITAL", 1), ("DDS", 2), ("QUENCH", 3), ("QUBIT", 4), ("DDS_ADC", 5),
        ("QUENCH_ADC", 6), ("FASTINO", 7),
    ]
    assert hw.Domain.__module__ == "velmarin_sequence_generator.hardware.hardware"
    assert hw.Domain.__qualname__ == "Domain"
    assert hw.Domain.DDS != 2
    assert hw.Domain(5) is hw.Domain.DDS_ADC


def test_hardware_base_class():
    H = hw.Hardware
    assert H.__bases__ == (object,)
    assert H._id is None
    assert set(H.__annotations__) == {
        "_freq_res_steps", "_phase_res_steps", "_amp_res_steps", "_time_resolution_ns", "_freq_max", "_freq_min",
        "_amp_max", "_amp_min", "_time_min_edge_ns", "_channel_dict", "_hardware_channel_dict", "_channels", "_id",
        "domain",
    }
    own = {k for k in vars(H) if not k.startswith("__") or k in ("__init__", "__repr__")}
    assert own == {
        "_id", "__init__", "_get_cache_key", "_cache_conversion", "_get_cached_conversion", "channel",
        "log_conversion", "to_amp", "to_freq", "to_phase", "to_time", "from_amp", "from_freq", "from_phase",
        "from_time", "check_freq", "check_amp", "check_phase", "check_time", "get_min_edge_time",
        "get_time_resolution", "__repr__", "get_num_channels",
    }
    # Identity equality and hashing, an attribute dictionary per object.
    a, b = H(), H()
    assert a != b and a == a and hash(a) != hash(b)
    a.anything = 1
    assert a._conversion_cache == {} and a._max_cache_size == 100000
    with pytest.raises(AttributeError, match="'Hardware' object has no attribute 'domain'"):
        a.domain


@pytest.mark.parametrize("cls", ["DDSHardware", "DIOHardware", "QuenchHardware", "DDSADCHardware",
                                 "QuenchADCHardware", "FastinoHardware"])
def test_kinds_are_public_subclasses(cls):
    kind = getattr(hw, cls)
    assert kind.__bases__ == (hw.Hardware,)
    assert kind.__module__ == "velmarin_sequence_generator.hardware.hardware"
    assert kind.__qualname__ == cls
    assert getattr(velmarin_sequence_generator, cls) is kind


def test_base_channel_gives_new_empty_masks():
    h = hw.Hardware()
    a, b = h.channel(), h.channel(channel=3, slot=1)
    assert isinstance(a, ChannelMask) and a.is_empty() and a == b and a is not b
    with pytest.raises(TypeError):
        h.channel(1)


def test_repr_and_channel_count_follow_the_build():
    dio = hw.DIOHardware()
    assert repr(dio) == "DIOHardware: set()"
    assert dio.get_num_channels() == 1
    simulate_build(dio, first=7)
    assert repr(dio) == "DIOHardware: {7}"
    dds = hw.DDSHardware(slots=[0, 2])
    assert dds.get_num_channels() == 8
    simulate_build(dds, first=1)
    assert repr(dds) == "DDSHardware: {1, 2, 3, 4, 5, 6, 7, 8}"
    assert hw.DDSHardware(slots=[]).get_num_channels() == 0
    with pytest.raises(AttributeError, match="_channel_dict"):
        hw.Hardware().get_num_channels()
    with pytest.raises(AttributeError, match="_channels"):
        repr(hw.Hardware())


def test_python_subclasses_override_through_dispatch():
    calls = []

    class Logged(hw.DDSHardware):
        def from_freq(self, value, unit):
            calls.append(value)
            return super().from_freq(value, unit)

    h = Logged(slots=[1])
    assert h.to_freq(np.array(100.0), Units.MHz) == 429496730
    # Once for the exactness test, once more for the debug record's text.
    assert calls == [np.int32(429496730)] * 2
    assert repr(h) == "Logged: set()"
    assert list(h._channel_dict) == [(1, 0), (1, 1), (1, 2), (1, 3)]


# --- the conversion cache ---------------------------------------------------------

def key(name, value, unit):
    return hw.Hardware()._get_cache_key(name, value, unit)


def test_cache_keys():
    assert key("to_freq", np.array(3), Units.MHz) == ("to_freq", 3.0, "MHz", 0.001)
    assert key("to_freq", np.float64(3.0), Units.MHz) == key("to_freq", np.array(3.0), Units.MHz)
    assert key("to_freq", np.array(3.0), Unit("MHz", 0.001)) == key("to_freq", np.array(3.0), Units.MHz)
    assert key("to_freq", np.array(3.0), Units.GHz) != key("to_freq", np.array(3.0), Units.MHz)
    assert key("to_phase", np.array(3.0), Units.MHz) != key("to_freq", np.array(3.0), Units.MHz)
    a = np.array([1.0, 2.0])
    assert key("to_amp", a, Units.percent) == key("to_amp", a.copy(), Units.percent)
    with pytest.raises(AttributeError, match="shape"):
        key("to_amp", 3.0, Units.percent)


@pytest.mark.parametrize("first, second", [
    (np.array([1.0, 2.0]), np.array([[1.0, 2.0]])),                       # reshaped copy
    (np.array([1, 2]), np.array([1, 2]).view(np.float64)),                # same bytes, other type
])
def test_arrays_with_equal_bytes_get_their_own_entries(first, second):
    h = hw.DDSHardware(slots=[])
    r1 = h.to_amp(first, Units.percent)
    r2 = h.to_amp(second, Units.percent)
    assert r1.shape == first.shape and r2.shape == second.shape
    np.testing.assert_array_equal(r2, np.round(second * 0.01 * 16383).astype(np.uint16))
    # A hit still answers with each array's own shape.
    assert h.to_amp(second, Units.percent).shape == second.shape
    assert h.to_amp(first, Units.percent).shape == first.shape


@pytest.mark.parametrize("narrow", [np.float32, np.float16])
@pytest.mark.parametrize("narrow_first", [False, True])
def test_single_values_of_narrower_floats_get_their_own_entries(narrow, narrow_first):
    # 100.0 as float32 or float16 gives another frequency word than as float64 (the
    # product is taken in the narrower type), so the two must not share an entry.
    h = hw.DDSHardware(slots=[])
    values = [np.array(100.0), np.array(100.0, dtype=narrow), narrow(100.0)]
    if narrow_first:
        values.reverse()
    for _ in range(2):  # miss, then hit
        for value in values:
            expected = np.round(value * Units.MHz.value * h._freq_res_steps).astype(np.int32)
            assert h.to_freq(value, Units.MHz) == expected, value.dtype


def test_equal_arrays_share_an_entry():
    h = hw.DDSHardware(slots=[])
    h.to_amp(np.array([10.0, 20.0]), Units.percent)
    h.to_amp(np.array([10.0, 20.0]), Units.percent)
    h.to_amp(np.array(3), Units.percent)
    h.to_amp(np.array(3.0), Units.percent)
    h.to_amp(np.asfortranarray([[1.0, 2.0], [3.0, 4.0]]), Units.percent)
    h.to_amp(np.array([[1.0, 2.0], [3.0, 4.0]]), Units.percent)
    assert len(h._conversion_cache) == 3


def test_cache_store_and_lookup_copy():
    h = hw.Hardware()
    assert h._get_cached_conversion("f", np.array(1.0), Units.ns) is None
    assert len(h._conversion_cache) == 0
    result = np.array([1, 2], dtype=np.uint16)
    assert h._cache_conversion("f", np.array(1.0), Units.ns, result) is result
    result[0] = 99
    first = h._get_cached_conversion("f", np.array(1.0), Units.ns)
    second = h._get_cached_conversion("f", np.array(1.0), Units.ns)
    assert first is not second
    first[1] = 77
    np.testing.assert_array_equal(second, [1, 2])
    np.testing.assert_array_equal(h._get_cached_conversion("f", np.array(1.0), Units.ns), [1, 2])
    stored = next(iter(h._conversion_cache.values()))
    assert stored is not first and stored is not second and stored is not result


def test_scalar_hits_are_new_scalars_of_the_same_type():
    h = hw.Hardware()
    for value in (np.float64(96.0), np.int32(-5), np.uint16(8192), np.uint64(2**63 + 1), np.uint32(7)):
        h._cache_conversion("f", np.array(float(value)), Units.ns, value)
        hit = h._get_cached_conversion("f", np.array(float(value)), Units.ns)
        assert type(hit) is type(value) and hit == value and hit is not value
        assert hit.tobytes() == value.tobytes()


def test_least_recently_used_entry_is_dropped():
    h = hw.DDSHardware(slots=[])
    h._max_cache_size = 3
    for v in (1.0, 2.0, 3.0):
        h.to_time(np.array(v * 8), Units.ns)
    assert [k[1] for k in h._conversion_cache] == [8.0, 16.0, 24.0]
    h.to_time(np.array(8.0), Units.ns)          # a hit makes 8.0 the most recent entry
    h.to_time(np.array(32.0), Units.ns)         # full: drops 16.0, the least recent one
    assert [k[1] for k in h._conversion_cache] == [24.0, 8.0, 32.0]
    h._max_cache_size = 4                        # read at each store
    h.to_time(np.array(40.0), Units.ns)
    assert [k[1] for k in h._conversion_cache] == [24.0, 8.0, 32.0, 40.0]
    h._max_cache_size = 2                        # each store drops one entry
    h.to_time(np.array(48.0), Units.ns)
    assert [k[1] for k in h._conversion_cache] == [8.0, 32.0, 40.0, 48.0]


def test_cache_is_ordered_by_recency():
    h = hw.Hardware()
    assert isinstance(h._conversion_cache, collections.abc.MutableMapping)
    for v in (1.0, 2.0, 3.0):
        h._cache_conversion("f", np.array(v), Units.ns, np.array(v))
    h._get_cached_conversion("f", np.array(1.0), Units.ns)
    assert [k[1] for k in h._conversion_cache] == [2.0, 3.0, 1.0]


def test_object_without_base_initialiser_has_no_cache():
    fastino = hw.FastinoHardware(2)
    assert not hasattr(fastino, "_conversion_cache")
    with pytest.raises(AttributeError, match="_conversion_cache"):
        fastino.to_time(np.array(392.0), Units.ns)


def test_missing_constant_after_cache_miss():
    dio = hw.DIOHardware()
    with pytest.raises(AttributeError) as err:
        dio.to_freq(np.array(100.0), Units.MHz)
    assert str(err.value) == "'DIOHardware' object has no attribute '_freq_res_steps'"
    assert len(dio._conversion_cache) == 0
    with pytest.raises(TypeError):
        hw.DDSHardware(slots=[]).to_time(np.array(1.0), Units.none)


def test_a_deleted_module_global_is_a_name_error(run_snippet):
    run_snippet(
        """
        import velmarin_sequence_generator.hardware.hardware as hw
        del hw.ChannelMask
        try:
            hw.DIOHardware()
        except NameError as err:
            assert str(err) == "name 'ChannelMask' is not defined", err
        else:
            raise AssertionError("no NameError")
        """
    )
