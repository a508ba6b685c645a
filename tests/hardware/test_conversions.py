"""Conversions between physical values and machine words, their debug records and refusals."""

import logging

import numpy as np
import pytest

import velmarin_sequence_generator  # noqa: F401
from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.hardware.units import Unit, Units

LOGGER = "velmarin_sequence_generator.hardware.hardware"


@pytest.mark.parametrize("method, value, unit, word, word_type, record", [
    ("to_freq", 100.0, Units.MHz, 429496730, np.int32, "Frequency 100.0 MHz rounded to 100.00000009313226 MHz!"),
    ("to_freq", 400.0, Units.MHz, 1717986918, np.int32, "Frequency 400.0 MHz rounded to 399.99999990686774 MHz!"),
    ("to_phase", 90.0, Units.degree, 16384, np.uint16, None),
    ("to_amp", 50.0, Units.percent, 8192, np.uint16, "Amplitude 50.0 % rounded to 50.003051944088384 %!"),
    ("to_amp", 100.0, Units.percent, 16383, np.uint16, None),
    ("to_time", 1.0, Units.us, 1000.0, np.float64, None),
    ("to_time", 100.0, Units.ns, 96.0, np.float64, "Time 100.0 ns rounded to 96.0 ns!"),
    ("to_time", 4.0, Units.ns, 0.0, np.float64, "Time 4.0 ns rounded to 0.0 ns!"),
    ("to_time", 12.0, Units.ns, 16.0, np.float64, "Time 12.0 ns rounded to 16.0 ns!"),
    ("to_time", 104.0, Units.ns, 104.0, np.float64, None),
    ("to_phase", 0.5, Units.rad, 5215, np.uint16, "Phase 0.5 rad rounded to 0.4999818630514762 rad!"),
])
def test_worked_examples(dds, records, method, value, unit, word, word_type, record):
    result = getattr(dds, method)(np.array(value), unit)
    assert type(result) is word_type and result == word
    assert records.texts == ([record] if record else [])
    # Converting the same value again answers from the cache: same word, no record.
    again = getattr(dds, method)(np.array(value), unit=unit)
    assert type(again) is word_type and again == word
    assert len(records.records) == (1 if record else 0)


def test_record_fields(dds, records):
    value = np.array(50.0)
    dds.to_amp(value, Units.percent)
    (rec,) = records.records
    assert rec.levelno == logging.DEBUG and rec.name == LOGGER
    assert rec.funcName == "log_conversion"
    assert rec.msg == "%s %s %s rounded to %s %s!"
    # The values stay objects until a handler renders the record.
    assert rec.args[0] == "Amplitude" and rec.args[1] is value and rec.args[2] == "%" and rec.args[4] == "%"
    assert type(rec.args[3]) is np.float64


def test_array_record_is_multi_line(dds, records):
    result = dds.to_amp(np.array([50.0, 100.0]), Units.percent)
    assert result.dtype == np.uint16 and result.shape == (2,)
    np.testing.assert_array_equal(result, [8192, 16383])
    assert records.texts == ["Amplitude \n[ 50. 100.]\n % rounded to \n[ 50.00305194 100.        ]\n %!"]
    assert records.records[0].msg == "%s \n%s\n %s rounded to \n%s\n %s!"


def test_no_record_without_debug_but_still_cached(dds, records):
    logging.getLogger(LOGGER).setLevel(logging.INFO)
    assert dds.to_freq(np.array(100.0), Units.MHz) == 429496730
    assert records.records == []
    logging.getLogger(LOGGER).setLevel(logging.DEBUG)
    dds.to_freq(np.array(100.0), Units.MHz)
    assert records.records == []


@pytest.mark.parametrize("method, dtype", [("to_amp", np.uint16), ("to_freq", np.int32),
                                            ("to_phase", np.uint16), ("to_time", np.float64)])
def test_shapes_and_types(dds, method, dtype):
    convert = getattr(dds, method)
    unit = {"to_amp": Units.percent, "to_freq": Units.MHz, "to_phase": Units.degree, "to_time": Units.ns}[method]
    values = np.arange(6.0).reshape(2, 3) * 10 + 10
    for _ in range(2):  # miss, then hit
        array = convert(values, unit)
        assert isinstance(array, np.ndarray) and array.shape == (2, 3) and array.dtype == dtype
        scalar = convert(np.array(20.0), unit)
        assert type(scalar) is dtype
    expected = {
        "to_amp": np.round(values * 0.01 * np.uint32(16383)).astype(np.uint16),
        "to_freq": np.round(values * 0.001 * np.uint64(2**32)).astype(np.int32),
        "to_phase": np.round(values * (1 / 360) * np.uint32(65536)).astype(np.uint16),
        "to_time": np.round(values * 1 / 8.0).astype(np.uint64) * 8.0,
    }[method]
    np.testing.assert_array_equal(array, expected)


def test_callers_own_what_they_receive(dds):
    first = dds.to_amp(np.array([10.0, 20.0]), Units.percent)
    first[:] = 0
    second = dds.to_amp(np.array([10.0, 20.0]), Units.percent)
    np.testing.assert_array_equal(second, [1638, 3277])
    second[:] = 1
    np.testing.assert_array_equal(dds.to_amp(np.array([10.0, 20.0]), Units.percent), [1638, 3277])


def test_cache_names_keep_quantities_apart(dds):
    assert dds.to_amp(np.array(50.0), Units.percent) == 8192
    assert dds.to_phase(np.array(50.0), Units.percent) == 32768


def test_back_conversions():
    dds = hw.DDSHardware(slots=[])
    assert dds.from_freq(429496730, Units.MHz) == 100.00000009313226
    assert dds.from_time(1000.0, Units.us) == 1.0
    assert dds.from_amp(np.uint16(16383), Units.percent) == 100.0
    assert dds.from_phase(np.uint16(16384), Units.degree) == 90.0
    back = dds.from_freq(np.array([429496730], dtype=np.int32), Units.MHz)
    assert back.dtype == np.float64 and back.shape == (1,)
    # from_time needs no constant of the kind.
    assert hw.DDSADCHardware(slots=[]).from_time(np.array(8.0), Units.ns) == 8.0


@pytest.mark.parametrize("method, constant, value, unit, reads", [
    ("to_freq", "_freq_res_steps", 100.0, Units.MHz, 3),
    ("to_amp", "_amp_res_steps", 50.0, Units.percent, 3),
    ("to_phase", "_phase_res_steps", 0.5, Units.rad, 3),
    ("to_time", "_time_resolution_ns", 100.0, Units.ns, 1),
])
def test_exactness_test_reads_the_constant_again(records, method, constant, value, unit, reads):
    """A word's step constant is read by the conversion, by the back-conversion of the
    exactness test and by the one of the record (an inexact value, logged at DEBUG);
    a time's resolution by the conversion only. A cache hit reads none."""
    seen = []
    base = getattr(hw.DDSHardware, constant)

    def counted(self):
        seen.append(constant)
        return base

    kind = type("CountedDDS", (hw.DDSHardware,), {constant: property(counted)})
    hardware = kind(slots=[])
    first = getattr(hardware, method)(np.array(value), unit)
    assert len(seen) == reads
    assert getattr(hardware, method)(np.array(value), unit) == first
    assert len(seen) == reads


def test_keywords_as_subsystem_four_passes_them(dds):
    assert dds.to_freq(np.array(10.0), unit=Units.MHz) == 42949673
    assert dds.to_time(value=np.array(16.0), unit=Units.ns) == 16.0


# --- values whose word does not fit its type are refused -----------------------------

# The sentence a refusal adds: the limits of the machine word in the value's unit.
AMP_HOLDS = " It holds 0.0 % to 400.0183116645303 %."
MHZ_HOLDS = " It holds -500.0 MHz to 499.99999976716936 MHz."
HZ_HOLDS = " It holds -499999999.99999994 Hz to 499999999.7671693 Hz."
NS_HOLDS = " It holds 0.0 ns to 1.4757395258967641e+20 ns."
US_HOLDS = " It holds 0.0 us to 1.475739525896764e+17 us."
S_HOLDS = " It holds 0.0 s to 147573952589.67642 s."


@pytest.mark.parametrize("method, value, unit, message", [
    # 450 % would wrap to about 50 % and then pass check_amp.
    ("to_amp", 450.0, Units.percent, "Amplitude 450.0 % does not fit the machine word (0 to 65535 steps)!" + AMP_HOLDS),
    ("to_amp", -1.0, Units.percent, "Amplitude -1.0 % does not fit the machine word (0 to 65535 steps)!" + AMP_HOLDS),
    ("to_amp", np.nan, Units.percent, "Amplitude nan % does not fit the machine word (0 to 65535 steps)!" + AMP_HOLDS),
    ("to_amp", [50.0, 450.0], Units.percent,
     "Amplitude [ 50. 450.] % does not fit the machine word (0 to 65535 steps)!" + AMP_HOLDS),
    # 600 MHz would wrap to a negative word.
    ("to_freq", 600.0, Units.MHz,
     "Frequency 600.0 MHz does not fit the machine word (-2147483648 to 2147483647 steps)!" + MHZ_HOLDS),
    ("to_freq", 500.0, Units.MHz,
     "Frequency 500.0 MHz does not fit the machine word (-2147483648 to 2147483647 steps)!" + MHZ_HOLDS),
    ("to_freq", -np.inf, Units.Hz,
     "Frequency -inf Hz does not fit the machine word (-2147483648 to 2147483647 steps)!" + HZ_HOLDS),
    ("to_freq", np.nan, Units.MHz,
     "Frequency nan MHz does not fit the machine word (-2147483648 to 2147483647 steps)!" + MHZ_HOLDS),
    # -100 ns would wrap to a huge tick count.
    ("to_time", -100.0, Units.ns,
     "Time -100.0 ns does not fit the machine word (0 to 18446744073709551615 ticks)!" + NS_HOLDS),
    ("to_time", np.nan, Units.us, "Time nan us does not fit the machine word (0 to 18446744073709551615 ticks)!" + US_HOLDS),
    ("to_time", np.inf, Units.s, "Time inf s does not fit the machine word (0 to 18446744073709551615 ticks)!" + S_HOLDS),
    ("to_time", 2.0**67, Units.ns,
     "Time 1.4757395258967641e+20 ns does not fit the machine word (0 to 18446744073709551615 ticks)!" + NS_HOLDS),
    ("to_phase", np.nan, Units.degree, "Phase nan ° is not a finite value!"),
    ("to_phase", [0.0, np.inf], Units.rad, "Phase [ 0. inf] rad is not a finite value!"),
])
def test_words_that_do_not_fit_are_refused(dds, records, method, value, unit, message):
    with pytest.raises(ValueError) as err:
        getattr(dds, method)(np.array(value), unit)
    assert str(err.value) == message
    assert len(dds._conversion_cache) == 0 and records.records == []


def test_refused_amplitude_does_not_reach_the_check_as_a_wrapped_word(dds):
    # Wrapping 450 % would give 7346 steps (about 44.8 %), which check_amp accepts.
    with pytest.raises(ValueError, match="does not fit"):
        dds.check_amp(dds.to_amp(np.array(450.0), Units.percent), Units.percent)


@pytest.mark.parametrize("method, value, unit, word", [
    ("to_amp", 400.006, Units.percent, 65533),
    ("to_amp", 65535.4 / 16383 * 100, Units.percent, 65535),
    ("to_amp", -0.003, Units.percent, 0),           # rounds to -0.0
    ("to_freq", 2147483647.4 / 2**32, Units.GHz, 2147483647),
    ("to_freq", -2147483648.0 / 2**32, Units.GHz, -2147483648),
    ("to_freq", -10.0, Units.MHz, -42949673),
    ("to_time", 2.0**66, Units.ns, 2.0**66),
    ("to_time", -3.9, Units.ns, 0.0),               # -0.49 ticks round to -0.0
])
def test_words_at_the_edges_of_their_type_convert(dds, method, value, unit, word):
    assert getattr(dds, method)(np.array(value), unit) == word


@pytest.mark.parametrize("degrees, word", [(-90.0, 49152), (360.0, 0), (450.0, 16384), (-360.0, 0),
                                           (359.999, 0), (720.0 + 45.0, 8192), (1e6, 50972)])
def test_phase_is_taken_modulo_one_turn(dds, degrees, word):
    result = dds.to_phase(np.array(degrees), Units.degree)
    assert type(result) is np.uint16 and result == word


def test_phase_array_modulo(dds):
    result = dds.to_phase(np.array([-90.0, 0.0, 360.0, 405.0]), Units.degree)
    assert result.dtype == np.uint16
    np.testing.assert_array_equal(result, [49152, 0, 0, 8192])


# --- single values and arrays take the same decisions ------------------------------------

class StepHardware(hw.DDSHardware):
    """One machine step per unit, so the table below is written in steps."""
    _amp_res_steps = 1.0
    _freq_res_steps = 1.0
    _phase_res_steps = 65536.0
    _time_resolution_ns = 1.0


STEP = Unit("step", 1)
TABLE = [0.0, -0.0, 0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 12.5, 13.5, 65534.5, 65535.0, 65535.5, 65536.0,
         2147483646.5, 2147483647.5, -2147483648.5, -2147483649.0, 2.0**63 + 2048, 2.0**64 - 2048, 2.0**64,
         1e300, -1e300, 5e-324, float("nan"), float("inf"), float("-inf")]
WORDS = {"to_amp": (np.uint16, 0, 65535), "to_freq": (np.int32, -2147483648, 2147483647),
         "to_time": (np.uint64, 0, 2.0**64), "to_phase": (np.uint16, None, None)}


def reference(method, x):
    """The word numpy gives, or None where the value is refused."""
    dtype, lo, hi = WORDS[method]
    r = np.round(np.float64(x))
    if method == "to_phase":
        return np.mod(r, 65536.0).astype(np.uint16) if np.isfinite(r) else None
    if method == "to_time":
        return r.astype(np.uint64) * 1.0 if 0 <= r < hi else None
    return r.astype(dtype) if lo <= r <= hi else None


@pytest.mark.parametrize("method", list(WORDS))
def test_single_values_match_numpy_and_arrays(method):
    hardware = StepHardware(slots=[])
    for x in TABLE:
        value = x / 65536.0 if method == "to_phase" else x
        expected = reference(method, x)
        for given in (np.float64(value), np.array(value), np.array([value, value])):
            convert = getattr(hardware, method)
            if expected is None:
                with pytest.raises(ValueError):
                    convert(given, STEP)
                continue
            for _ in range(2):  # miss, then hit
                got = convert(given, STEP)
                if given.shape == ():
                    assert type(got) is type(expected) and got.tobytes() == expected.tobytes(), (method, x)
                else:
                    assert got.dtype == expected.dtype and got.tobytes() == np.array([expected] * 2).tobytes()
