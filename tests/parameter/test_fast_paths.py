"""Single values take C++ shortcuts; each must give exactly the objects numpy gives."""

import warnings
import weakref

import numpy as np
import pytest

from velmarin_sequence_generator.hardware.units import Units
from velmarin_sequence_generator.parameter.parameter import Amp, Freq, Phase, Time

F = [0.0, -0.0, 1.0, -1.0, 2.5, 3.5, 8.0, 12.0, 1e-320, 1e300, -1e300, float("inf"), -float("inf"), float("nan")]


def same(a, b):
    return type(a) is type(b) and np.array_equal(a, b, equal_nan=True) and np.signbit(a) == np.signbit(b)


@pytest.mark.parametrize("value", [12, 20, 2**53 + 1, -(2**62), 4.0, 1.5e3, 2**63, 2**70, np.float64(20.0),
                                   np.float32(20.0), True])
def test_time_from_a_python_number_is_made_as_from_its_array(value):
    try:
        expected = Time(np.array(value), Units.ns)._value
    except (ValueError, OverflowError) as e:
        with pytest.raises(type(e)):
            Time(value, Units.ns)
        return
    assert same(Time(value, Units.ns)._value, expected)


@pytest.mark.parametrize("a", F)
@pytest.mark.parametrize("b", F)
def test_scalar_time_operations_are_numpys(a, b):
    x, y = np.float64(a), np.float64(b)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        expected_sum = x + y
    with warnings.catch_warnings(record=True) as got_caught:
        warnings.simplefilter("always")
        got = Time.add_array(x, y)
    assert same(got, expected_sum)
    assert [w.category for w in got_caught] == [w.category for w in caught]
    s, t = Time(0, Units.ns), Time(0, Units.ns)
    s._value, t._value = x, y
    for op, name in [(np.less, "__lt__"), (np.less_equal, "__le__"), (np.greater, "__gt__"),
                     (np.greater_equal, "__ge__")]:
        r = getattr(s, name)(t)
        assert type(r) is np.bool_ and r == op(x, y)
    for r, e in [(s == t, x == y), (s != t, x != y)]:
        assert type(r) is np.bool_ and r == e
    assert hash(s) == hash(float(x)) or np.isnan(a)
    m = np.maximum(x, y)
    if np.isfinite(m) and m >= 0 and m < 1e20:
        assert same(Time.maximum(s, t)._value, Time(m, Units.ns)._value)


@pytest.mark.parametrize(
    "a, b",
    [(np.int32(5), np.int32(5)), (np.int32(-1), np.uint16(65535)), (np.uint16(3), np.float64(3.0)),
     (np.int32(7), np.float64("nan")), (np.uint64(2**64 - 1), np.int32(-1))],
)
def test_scalar_word_comparisons_are_numpys(a, b):
    f, g = Freq(0, Units.MHz), Freq(0, Units.MHz)
    f._value, g._value = a, b
    for name in ("__lt__", "__le__", "__gt__", "__ge__", "__ne__"):
        r, expected = getattr(f, name)(g), getattr(a, name)(b)
        assert type(r) is type(expected) and (r is expected or r == expected)
    assert (f == g) == (a == b) and type(f == g) is np.bool_


UNITS = {Freq: Units.MHz, Phase: Units.degree, Amp: Units.percent, Time: Units.ns}


@pytest.mark.parametrize(
    "family, value",
    [(Freq, np.int32(-1)), (Freq, np.int32(-2)), (Freq, np.int32(2**31 - 1)), (Freq, np.int32(-(2**31))),
     (Phase, np.uint16(65535)), (Amp, np.uint16(0)), (Freq, np.int64(2**62 + 1)), (Freq, np.uint64(2**64 - 1)),
     (Freq, np.uint32(2**32 - 1)), (Freq, np.float64(2.5))]
    + [(Time, np.float64(x)) for x in F if x == x] + [(Time, np.float64(x)) for x in (2.0**63, 2.0**61, 2.0**53, -(2.0**53), 2.0**53 - 1, 1 - 2.0**53, 2.0**52 + 0.5,
                                      -2.0, -0.5, 1e-300)],
)
def test_the_hash_of_a_single_machine_value_is_that_of_its_float(family, value):
    p = family(0, UNITS[family])
    p._value = value
    assert hash(p) == p.__hash__() == hash(float(value))


@pytest.mark.parametrize("value", [np.float64("nan"), np.array(np.nan)])
def test_a_nan_machine_value_hashes(value):
    t = Time(0, Units.ns)
    t._value = value
    assert isinstance(hash(t), int) and t in {t}


# What an override of the conversion does with the array it is given: keep it, refer to it
# weakly, or make it read-only. Every conversion still gets an array of its own, fresh and
# writable, and one a script still reaches keeps its value.
@pytest.mark.parametrize("hold", ["kept", "weakly", "read-only", "nothing"])
@pytest.mark.parametrize("family, method", [(Freq, "to_freq"), (Amp, "to_amp"), (Time, "to_time")])
def test_each_conversion_gets_a_value_array_of_its_own(monkeypatch, system, hold, family, method):
    conversion = system.get_parameter_conversion_hardware()
    own = getattr(type(conversion), method)
    seen = []

    def convert(self, value, unit):
        seen.append((float(value), value.dtype, value.flags.writeable, value.shape))
        if hold == "kept":
            kept.append((value, float(value)))
        elif hold == "weakly":
            kept.append((weakref.ref(value), float(value)))
        elif hold == "read-only":
            value.flags.writeable = False
        return own(self, value, unit)

    kept = []
    monkeypatch.setattr(type(conversion), method, convert)
    unit = Units.ns if family is Time else Units.MHz if family is Freq else Units.percent
    values = [8.0, 16.0, 24, 32, 40.0, np.float64(48.0)]
    for v in values:
        family(v, unit)
    assert seen == [(float(v), np.dtype(type(v) is int and np.int64 or np.float64), True, ()) for v in values]
    for ref, number in kept:
        array = ref() if hold == "weakly" else ref
        assert array is None or float(array) == number
    if hold == "kept":
        assert len({id(array) for array, _ in kept}) == len(values)
