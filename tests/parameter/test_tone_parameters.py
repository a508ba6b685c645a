"""Freq, Phase and Amp: unit tests, conversion into machine words and back."""

import numpy as np
import pytest

from velmarin_sequence_generator.hardware.units import Unit, Units
from velmarin_sequence_generator.parameter.parameter import Amp, Freq, Phase


@pytest.mark.parametrize(
    "make, word, dtype",
    [
        (lambda: Freq(10, Units.MHz), 42949673, np.int32),
        (lambda: Freq(0.01, Units.GHz), 42949673, np.int32),
        (lambda: Amp(100, Units.percent), 16383, np.uint16),
        (lambda: Amp(50, Units.percent), 8192, np.uint16),
        (lambda: Phase(180, Units.degree), 32768, np.uint16),
        (lambda: Phase(np.pi, Units.rad), 32768, np.uint16),
    ],
)
def test_words(make, word, dtype):
    p = make()
    assert type(p._value) is dtype and p._value == word
    assert (p._name, p._idx, p._marked) == ("", -1, False)


def test_inexact_word_is_logged_once_and_converts_back(conversion_hw, conversion_records):
    conversion_hw._conversion_cache.clear()
    g = Freq(10, Units.MHz)
    assert g._value == 42949673
    assert conversion_records.texts == ["Frequency 10 MHz rounded to 10.000000009313226 MHz!"]
    assert conversion_records.records[0].funcName == "log_conversion"
    Freq(10, Units.MHz)
    assert len(conversion_records.records) == 1  # the repeated conversion is the cache's
    assert g.value() == 10.000000009313226 and type(g.value()) is np.float64
    assert g.value(Units.kHz) == 10000.000009313226
    assert str(g) == repr(g) == "10.000000009313226 MHz"


def test_arrays_keep_their_shape():
    f = Freq([[10, 20, 30], [40, 50, 60]], Units.MHz)
    assert f._value.dtype == np.int32 and f._value.shape == (2, 3)
    assert f.value().shape == (2, 3)
    with pytest.raises(ValueError, match="holds no entries"):
        Amp(np.array([]), Units.percent)
    assert Phase(np.array(90.0), Units.degree)._value.shape == ()


@pytest.mark.parametrize(
    "cls, unit, msg, taken",
    [
        (Freq, Units.ns, "Unknown frequency unit ", " A frequency takes Units.GHz, Units.MHz, Units.kHz or Units.Hz."),
        (Phase, Units.MHz, "Unknown phase unit ", " A phase takes Units.degree or Units.rad."),
        (Amp, Units.degree, "Unknown amplitude unit ", " An amplitude takes Units.percent."),
    ],
)
def test_unknown_units(cls, unit, msg, taken):
    with pytest.raises(ValueError) as e:
        cls(1, unit)
    assert str(e.value) == msg + format(unit, "") + "!" + taken


def test_a_unit_made_by_the_script_is_accepted_and_kept():
    mhz = Unit("MHz", 0.001)
    f = Freq(10, mhz, name="n")
    assert f._unit is mhz and f._name == "n" and f._value == 42949673


@pytest.mark.parametrize("unit", [None, 5])
def test_a_unit_that_is_no_unit_raises_attribute_error(unit):
    with pytest.raises(AttributeError):
        Freq(10, unit)


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: Freq(600, Units.MHz), ValueError),
        (lambda: Amp(450, Units.percent), ValueError),
        (lambda: Amp(-1, Units.percent), ValueError),
        (lambda: Freq(float("nan"), Units.MHz), ValueError),
        (lambda: Freq(float("inf"), Units.MHz), ValueError),
        (lambda: Phase(float("nan"), Units.degree), ValueError),
        (lambda: Freq(1e300, Units.Hz), ValueError),
        (lambda: Freq("x", Units.MHz), ValueError),
        (lambda: Freq(object(), Units.MHz), TypeError),
        (lambda: Amp([1, [2]], Units.percent), ValueError),
    ],
)
def test_odd_values_raise_clear_errors(make, error):
    with pytest.raises(error):
        make()


def test_phase_beyond_a_turn_is_taken_modulo_the_turn():
    assert Phase(450, Units.degree)._value == Phase(90, Units.degree)._value
    assert Phase(-90, Units.degree)._value == Phase(270, Units.degree)._value


def test_conversion_goes_through_the_system_found_at_the_time_of_use(monkeypatch):
    from velmarin_sequence_generator.hardware.hardware import DDSHardware
    from velmarin_sequence_generator.parameter import parameter as pm

    calls = []

    class Recording(DDSHardware):
        def to_freq(self, value, unit):
            calls.append(("to_freq", type(value), value.shape, unit))
            return super().to_freq(value, unit=unit)

        def to_time(self, value, unit):
            calls.append(("to_time", type(value), value.shape, unit))
            return super().to_time(value=value, unit=unit)

    hw = Recording(slots=[])

    class StandIn:
        def get_parameter_conversion_hardware(self):
            return hw

    monkeypatch.setattr(pm, "System", StandIn)
    assert Freq(10.0, Units.MHz)._value == 42949673
    from velmarin_sequence_generator.parameter.parameter import Time

    assert Time(12.0, Units.ns)._value == 16.0
    assert calls == [("to_freq", np.ndarray, (), Units.MHz), ("to_time", np.ndarray, (), Units.ns)]
