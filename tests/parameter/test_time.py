"""Time: rounding to the 8 ns quantum, broadcasting sums, ordering, maximum."""

import numpy as np
import pytest

from velmarin_sequence_generator.hardware.units import Unit, Units
from velmarin_sequence_generator.parameter.parameter import Amp, Freq, Phase, Time

ns, us = Units.ns, Units.us


@pytest.mark.parametrize(
    "value, unit, held",
    [(10, ns, 8.0), (12, ns, 16.0), (20, ns, 16.0), (4, ns, 0.0), (0.1, us, 96.0), (1.5, us, 1504.0),
     (np.float64(12.0), ns, 16.0), (np.uint64(20), ns, 16.0), (True, ns, 0.0)],
)
def test_rounding_to_the_quantum_halves_to_even(value, unit, held):
    t = Time(value, unit)
    assert type(t._value) is np.float64 and t._value == held


def test_value_text_and_shape():
    t = Time(1.5, us)
    assert (t.value(), t.value(ns), repr(t), str(t)) == (1.504, 1504.0, "1.504 us", "1.504 us")
    assert Time([1, 2], us)._value.tolist() == [1000.0, 2000.0]
    assert Time([[1, 2, 3], [4, 5, 6]], ns)._value.shape == (2, 3)
    with pytest.raises(ValueError, match="holds no entries"):
        Time(np.array([]), ns)


def test_units():
    with pytest.raises(ValueError) as e:
        Time(5, Units.MHz)
    assert str(e.value) == "Unknown time unit Units.MHz! A time takes Units.ns, Units.us, Units.ms or Units.s."
    assert Time(16, Unit("ns", 1))._value == 16.0
    with pytest.raises(TypeError, match=r"^Unknown time unit 'ns'! .* use Units\.ns instead of 'ns'\."):
        Time(5, "ns")
    with pytest.raises(AttributeError):
        Time(5, None)  # no unit at all: the unit equality reads its name


@pytest.mark.parametrize("value", [-8, float("nan"), float("inf"), 1e30, [8, -8]])
def test_values_without_a_tick_count_are_refused(value):
    with pytest.raises(ValueError):
        Time(value, ns)


def test_sum_and_difference():
    a = Time(8, ns) + Time(1, us, "x")
    assert (a._value, a._unit, a._name, a._idx) == (1008.0, ns, "", -1)
    b = Time(1, us) + Time(8, ns)
    assert (b._value, b._unit, b.value()) == (1008.0, us, 1.008)
    assert (Time(8, ns) - Time(24, ns))._value == -16.0
    assert (Time(8, ns).__sub__(Time(8, ns), ignore_channel_index=True))._value == 0.0


def test_product_is_not_rounded_again():
    half = Time(8, ns) * 0.5
    assert half._value == 4.0 and type(half) is Time
    assert (0.5 * Time(8, ns))._value == 4.0
    assert (Time(8, ns) * True)._value == 8.0
    zero = Time.maximum(half, Time(0, ns))
    assert (zero._value, zero._unit) == (0.0, ns)
    with pytest.raises(ValueError, match="^Multiplication of paramters with non-number types is not supported!$"):
        Time(8, ns) * np.array([1, 2])


@pytest.mark.parametrize("other", [None, object()])
def test_operands_without_a_value_raise_attribute_error(other):
    with pytest.raises(AttributeError):
        Time(8, ns) + other


@pytest.mark.parametrize("other", [5, np.float64(8.0)])
def test_numbers_are_refused_as_operands_naming_the_time_expected(other):
    with pytest.raises(TypeError, match=r"expects a time parameter such as Time\(5, Units\.us\), not the "):
        Time(8, ns) + other


# A time combines only with times: each of these added words to nanoseconds before.
@pytest.mark.parametrize(
    "op, msg",
    [
        (lambda t: t + Freq(10, Units.MHz), "Can not add freq to time!"),
        (lambda t: t - Phase(90, Units.degree), "Can not subtract phase from time!"),
        (lambda t: t + Amp(10, Units.percent), "Can not add amp to time!"),
        (lambda t: Time.__radd__(t, Amp(10, Units.percent)), "Can not add time to amp!"),
        (lambda t: Time.__rsub__(t, Freq(10, Units.MHz)), "Can not subtract time from freq!"),
        (lambda t: t + type("S", (), {"typename": "amp_spline_parameter", "_value": np.float64(1)})(),
         "Can not add amp_spline_parameter to time!"),
    ],
)
def test_a_time_combines_only_with_times(op, msg):
    with pytest.raises(ValueError) as e:
        op(Time(8, ns))
    assert str(e.value) == msg


def test_other_operands_with_a_value_still_add():
    clock = type("Clock", (), {"_value": np.array([8.0, 16.0])})()
    assert (Time(8, ns) + clock)._value.tolist() == [16.0, 24.0]


@pytest.mark.parametrize(
    "a, b, shape",
    [((), (4,), (4,)), ((4,), (3, 4), (3, 4)), ((3,), (2, 1), (2, 3)), ((3,), (3, 3), (3, 3)),
     ((3,), (3, 2), (3, 2)), ((3, 2), (3,), (3, 2)), ((2, 3, 4), (2,), (2, 3, 4))],
)
def test_add_array_shapes(a, b, shape):
    x, y = np.arange(np.prod(a), dtype=float).reshape(a), np.ones(b)
    assert Time.add_array(x, y).shape == shape
    assert (Time(x, ns) + Time(y, ns))._value.shape == shape
    assert (Time(x, ns) - Time(y, ns))._value.shape == shape


def test_add_array_aligns_leading_dimensions_where_numpy_refuses():
    got = Time.add_array(np.array([10.0, 20.0, 30.0]), np.zeros((3, 2)))
    assert got.tolist() == [[10.0, 10.0], [20.0, 20.0], [30.0, 30.0]]


@pytest.mark.parametrize("a, b", [((2, 3), (3, 2)), ((2,), (3,)), ((2, 3), (4,))])
def test_add_array_refusals(a, b):
    with pytest.raises(ValueError):
        Time.add_array(np.ones(a), np.ones(b))


def test_add_array_types():
    r = Time.add_array(np.array([1, 2], dtype=np.uint64), np.float64(8.0))
    assert r.dtype == np.float64 and r.tolist() == [9.0, 10.0]
    u = Time.add_array(np.array([1], dtype=np.uint64), np.array([2], dtype=np.uint64))
    assert u.dtype == np.uint64
    assert type(Time.add_array(np.float64(1.0), np.float64(2.0))) is np.float64


def test_orderings_hold_for_any_element():
    a, b = Time([8, 24], ns), Time(16, ns)
    assert (a < b) and (a > b)
    assert not (Time(8, ns) < Time(8, ns)) and (Time(8, ns) <= Time(8, ns))
    for r in (a < b, a <= b, a > b, a >= b, Time(8, ns) < Time(8, ns)):
        assert type(r) is np.bool_
    with pytest.raises(ValueError):
        Time([8, 16], ns) < Time([8, 16, 24], ns)


def test_equality_is_the_exportable_one():
    assert Time(8, ns) == Time(0.008, us)
    assert (Time([8, 16], ns) != Time([8, 24], ns)).tolist() == [False, True]
    assert not (Time([8], ns) == Time(8, ns))


def test_maximum_is_rounded_again_in_ns():
    m = Time.maximum(Time(1, us), Time([0.5, 2], us))
    assert (type(m), m._unit, m._value.tolist()) == (Time, ns, [1000.0, 2000.0])
    three = Time(8, ns) * 0.375
    assert Time.maximum(three, Time(0, ns))._value == 0.0
    assert Time.maximum(Time(8, ns) * 1.5, Time(0, ns))._value == 16.0
    with pytest.raises(ValueError):
        Time.maximum(Time(8, ns) - Time(24, ns), Time(8, ns) - Time(32, ns))


def test_registration_merges_equal_nanoseconds(registries):
    a = Time(8, ns, "a").register()
    assert Time(0.008, us, "b").register() is a
