"""Value and timing checks of the hardware base and the timing queries."""

import numpy as np
import pytest

import velmarin_sequence_generator  # noqa: F401
from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.hardware.units import Units

B25 = " " * 25
B21 = " " * 21


# --- frequency and amplitude ---------------------------------------------------------

@pytest.mark.parametrize("word, unit, message", [
    (np.int32(1717986918), Units.MHz, None),                 # 400 MHz: equal to the upper word
    (np.int32(42949673), Units.MHz, None),                   # 10 MHz: equal to the lower word
    (np.int32(1932735283), Units.MHz, "Frequency 449.99999995343387 MHz is out of" + B25 + "range (10.0 MHz, 400.0 MHz)"),
    (np.int32(1717986919), Units.MHz, "Frequency 400.0000001396984 MHz is out of" + B25 + "range (10.0 MHz, 400.0 MHz)"),
    (np.int32(21474836), Units.MHz, "Frequency 4.999999888241291 MHz is out of" + B25 + "range (10.0 MHz, 400.0 MHz)"),
    (np.int32(21474836), Units.kHz, "Frequency 4999.999888241291 kHz is out of" + B25 + "range (10.0 MHz, 400.0 MHz)"),
    (np.array(42949672, dtype=np.int32), Units.MHz,
     "Frequency 9.999999776482582 MHz is out of" + B25 + "range (10.0 MHz, 400.0 MHz)"),
])
def test_check_freq_single(dds, word, unit, message):
    if message is None:
        assert dds.check_freq(word, unit) is None
    else:
        with pytest.raises(ValueError) as err:
            dds.check_freq(word, unit)
        assert str(err.value) == message


def test_check_freq_array(dds):
    words = np.array([429496730, 1932735283], dtype=np.int32)
    with pytest.raises(ValueError) as err:
        dds.check_freq(words, Units.MHz)
    assert str(err.value) == ("Frequency [100.00000009 449.99999995] MHz is out of" + B21
                              + "range (10.0 MHz, 400.0 MHz)")
    with pytest.raises(ValueError, match=r"^Frequency \[  4.99999989 100.00000009\] MHz is out of {21}range"):
        dds.check_freq(np.array([21474836, 429496730], dtype=np.int32), Units.MHz)
    assert dds.check_freq(np.array([42949673, 1717986918], dtype=np.int32), Units.MHz) is None
    assert dds.check_freq(np.array([[42949673], [1717986918]], dtype=np.int32), Units.GHz) is None


@pytest.mark.parametrize("word, message", [
    (np.uint16(16383), None),
    (np.uint16(0), None),
    (np.uint16(19660), "Amplitude 120.0024415552707 % is out of" + B25 + "range (0.0 %, 100.0 %)"),
    (np.array([16383, 16384], dtype=np.uint16),
     "Amplitude [100.         100.00610389] % is out of" + B21 + "range (0.0 %, 100.0 %)"),
])
def test_check_amp(dds, word, message):
    if message is None:
        assert dds.check_amp(word, Units.percent) is None
    else:
        with pytest.raises(ValueError) as err:
            dds.check_amp(word, Units.percent)
        assert str(err.value) == message


def test_bound_words_are_converted_through_the_cache(dds, records):
    dds.check_freq(np.int32(429496730), Units.MHz)
    assert records.texts == ["Frequency 400.0 MHz rounded to 399.99999990686774 MHz!",
                       "Frequency 10.0 MHz rounded to 10.000000009313226 MHz!"]
    dds.check_freq(np.int32(429496730), Units.MHz)
    dds.check_freq(np.array([429496730], dtype=np.int32), Units.MHz)
    assert len(records.texts) == 2
    assert set(k[:2] for k in dds._conversion_cache) == {("to_freq", 400.0), ("to_freq", 10.0)}


def test_lower_bound_is_converted_only_when_needed(dds):
    with pytest.raises(ValueError):
        dds.check_freq(np.int32(1932735283), Units.MHz)
    with pytest.raises(ValueError):
        dds.check_freq(np.array([1932735283], dtype=np.int32), Units.MHz)
    assert [k[1] for k in dds._conversion_cache] == [400.0]


@pytest.mark.parametrize("words", [np.uint16(0), np.uint16(65535), np.array([0, 65535], dtype=np.uint16), "x"])
def test_check_phase_tests_nothing(dds, words):
    assert dds.check_phase(words, Units.degree) is None
    assert dds.check_phase(degree=words, unit=None) is None
    assert hw.DDSADCHardware(slots=[]).check_phase(words, Units.degree) is None


@pytest.mark.parametrize("kind, method", [("DIOHardware", "check_freq"), ("DIOHardware", "check_amp"),
                                          ("FastinoHardware", "check_freq"), ("DDSADCHardware", "check_amp")])
def test_bound_checks_need_the_kind_constants(kind, method):
    obj = hw.FastinoHardware(1) if kind == "FastinoHardware" else (
        hw.DIOHardware() if kind == "DIOHardware" else hw.DDSADCHardware(slots=[]))
    attr = "_freq_max" if method == "check_freq" else "_amp_max"
    with pytest.raises(AttributeError) as err:
        getattr(obj, method)(np.int32(5), Units.MHz)
    assert str(err.value) == f"'{kind}' object has no attribute '{attr}'"


# --- times ---------------------------------------------------------------------------

@pytest.mark.parametrize("value, unit, edge, message", [
    (np.float64(8.0), Units.ns, False, None),
    (np.float64(0.0), Units.ns, False, "Time 0.0 ns can not be" + B25 + "smaller than the time resolution 8.0!"),
    (np.float64(0.0), Units.us, False, "Time 0.0 us can not be" + B25 + "smaller than the time resolution 0.008!"),
    (np.float64(0.0), Units.ns, True, "Time 0.0 ns can not be" + B25 + "smaller than the time resolution 8.0!"),
    (np.float64(1296.0), Units.ns, True, None),
    (np.float64(1200.0), Units.us, True, "Time 1.2 us can not be" + B21 + "smaller than the minimum edge time 1.296 us!"),
    (np.float64(1288.0), Units.ns, 1, "Time 1288.0 ns can not be" + B21 + "smaller than the minimum edge time 1296.0 ns!"),
    (np.float64(1200.0), Units.us, False, None),
    (np.array(1200.0), Units.us, [], None),
    (np.array([8.0, 0.0]), Units.ns, False,
     "Time [8. 0.] ns can not be" + B21 + "smaller than the time resolution 8.0!"),
    (np.array([1296.0, 8.0]), Units.us, True,
     "Time [1.296 0.008] us can not be" + B21 + "smaller than the minimum edge time 1.296 us!"),
    (np.array([1296.0, 8000.0]), Units.ns, True, None),
])
def test_check_time(value, unit, edge, message):
    for obj in (hw.DDSHardware(slots=[]), hw.Hardware()):
        if isinstance(obj, hw.DDSHardware):
            call = lambda: obj.check_time(value, unit, edge=edge)  # noqa: E731
        else:
            obj._time_resolution_ns, obj._time_min_edge_ns = 8.0, 1296.0
            call = lambda: obj.check_time(value, unit, edge)  # noqa: E731
        if message is None:
            assert call() is None
        else:
            with pytest.raises(ValueError) as err:
                call()
            assert str(err.value) == message


def test_check_time_ignores_unknown_keywords():
    dio = hw.DIOHardware()
    for kwargs in ({}, {"slope_time": True}, {"shaping": True, "anything": object()}):
        assert dio.check_time(np.float64(8.0), Units.ns, **kwargs) is None
        with pytest.raises(ValueError, match="minimum edge time 80.0 ns!"):
            dio.check_time(np.float64(72.0), Units.ns, edge=True, **kwargs)


def test_timing_queries():
    dds = hw.DDSHardware(slots=[])
    assert dds.get_time_resolution(Units.ns) == 8.0 and type(dds.get_time_resolution(Units.ns)) is float
    assert dds.get_min_edge_time(Units.ns) == 1296.0
    assert dds.get_min_edge_time(Units.us) == 1.296
    quench = hw.QuenchHardware(slots=[])
    assert type(quench.get_min_edge_time(Units.ns)) is float and quench.get_min_edge_time(Units.ns) == 136.0
    assert hw.FastinoHardware(1).get_time_resolution(Units.us) == 0.392
    with pytest.raises(AttributeError, match="'DDSADCHardware' object has no attribute '_time_min_edge_ns'"):
        hw.DDSADCHardware(slots=[]).get_min_edge_time(Units.ns)
    with pytest.raises(AttributeError, match="'QuenchADCHardware' object has no attribute '_time_resolution_ns'"):
        hw.QuenchADCHardware(slots=[]).check_time(np.float64(8.0), Units.ns)


def test_checks_need_a_shape(dds):
    with pytest.raises(AttributeError, match="shape"):
        dds.check_time(8.0, Units.ns)
    with pytest.raises(AttributeError, match="shape"):
        dds.check_freq(5, Units.MHz)
