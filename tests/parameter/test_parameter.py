"""The plain Parameter: unit-checked arithmetic, comparisons, text form and truth."""

import numpy as np
import pytest

from velmarin_sequence_generator.hardware.units import Unit, Units
from velmarin_sequence_generator.parameter.parameter import Parameter

P = Parameter


class Other:
    """An operand without operators of its own, with a unit and a value."""

    def __init__(self, value, unit):
        self._value, self._unit = value, unit


def test_fields_are_stored_unchanged_in_an_instance_dict():
    arr = np.array([1.0, 2.0])
    p = P(arr, Units.MHz)
    assert vars(p) == {"_name": "", "_value": arr, "_unit": Units.MHz}
    assert p.value(Units.kHz) is arr
    q = P(value=1, unit=Units.ns, name="n")
    assert (q._name, q._value) == ("n", 1)


@pytest.mark.parametrize(
    "p, text",
    [(P(1.5, Units.MHz), "1.5 MHz"), (P(3, Units.none), "3 "), (P(np.array([1, 2]), Units.ns), "[1 2] ns")],
)
def test_text_forms(p, text):
    assert repr(p) == str(p) == text


def test_arithmetic_gives_a_new_unnamed_object_in_the_same_unit():
    a, b = P(1.0, Units.MHz, "a"), P(2.5, Units.MHz, "b")
    c = a + b
    assert (type(c), c._value, c._unit, c._name) == (P, 3.5, Units.MHz, "")
    assert (a._value, b._value) == (1.0, 2.5)
    assert ((a - b)._value, (a * b)._value, (b / a)._value) == (-1.5, 2.5, 2.5)
    old = a
    a += b
    assert a is not old and old._value == 1.0


def test_equal_units_made_apart_combine():
    assert (P(1, Unit("MHz", 0.001)) + P(2, Units.MHz))._value == 3


def test_array_values_broadcast():
    assert (P(np.ones(3), Units.ns) + P(np.ones((2, 3)), Units.ns))._value.shape == (2, 3)
    with pytest.raises(ValueError):
        P(np.ones(3), Units.ns) + P(np.ones(2), Units.ns)


@pytest.mark.parametrize(
    "op, msg",
    [
        (lambda a, b: a + b, "Can only add parameters with the same units!"),
        (lambda a, b: a - b, "Can only subtract parameters with the same units!"),
        (lambda a, b: a * b, "Can only multiply parameters with the same units!"),
        (lambda a, b: a / b, "Can only divide parameters with the same units!"),
        (lambda a, b: a < b, "Can only compare parameters with the same units!"),
        (lambda a, b: a <= b, "Can only compare parameters with the same units!"),
        (lambda a, b: a == b, "Can only compare parameters with the same units!"),
        (lambda a, b: a != b, "Can only compare parameters with the same units!"),
        (lambda a, b: a >= b, "Can only compare parameters with the same units!"),
        (lambda a, b: a > b, "Can only compare parameters with the same units!"),
    ],
)
def test_unit_mismatch(op, msg):
    with pytest.raises(ValueError) as e:
        op(P(1, Units.MHz), P(1, Units.kHz))
    assert str(e.value) == msg


def test_reflected_operators_take_the_left_operands_value_first():
    x, p = Other(10, Units.MHz), P(4, Units.MHz)
    assert ((x - p)._value, (x / p)._value, (x + p)._value, (x * p)._value) == (6, 2.5, 14, 40)
    assert type(x - p) is P and (x - p)._unit is Units.MHz
    with pytest.raises(ValueError, match="^Can only subtract parameters with the same units!$"):
        Other(1, Units.kHz) - p


@pytest.mark.parametrize("op", [lambda p: p + 1, lambda p: 1 + p, lambda p: p == None, lambda p: p < 3])  # noqa: E711
def test_operands_without_unit_raise_attribute_error(op):
    with pytest.raises(AttributeError):
        op(P(1, Units.MHz))


@pytest.mark.parametrize(
    "a, b, lt, le, eq, ne, ge, gt",
    [
        # Mixed Python numbers: the value's own dunder would answer NotImplemented (true).
        (2, 1.5, False, False, False, True, True, True),
        (1, 2.0, True, True, False, True, False, False),
        (1.5, 1.5, False, True, True, False, True, False),
        (np.array(1.0), np.array([2.0]), True, True, False, True, False, False),
    ],
)
def test_comparisons_give_the_right_answer(a, b, lt, le, eq, ne, ge, gt):
    p, q = P(a, Units.MHz), P(b, Units.MHz)
    got = (p < q, p <= q, p == q, p != q, p >= q, p > q)
    assert got == (lt, le, eq, ne, ge, gt)
    assert all(type(r) is bool for r in got)


def test_comparison_of_multi_element_arrays_is_numpys_refusal():
    with pytest.raises(ValueError, match="truth value of an array"):
        P(np.zeros(3), Units.ns) < P(np.ones(3), Units.ns)


@pytest.mark.parametrize(
    "value, truth", [(0, False), (0.0, False), (False, False), (np.array(0), False), (2, True), (-1, True),
                     ("", True), ("x", True), (None, True), ([], True)]
)
def test_truth_value(value, truth):
    assert bool(P(value, Units.none)) is truth


def test_truth_of_a_multi_element_array_is_refused():
    with pytest.raises(ValueError):
        bool(P(np.zeros(2), Units.none))


def test_unhashable():
    assert Parameter.__hash__ is None
    with pytest.raises(TypeError):
        {P(1, Units.ns)}


def test_a_unit_holding_parameters_of_itself_raises_recursion_error(run_snippet):
    # Each conversion then makes another parameter in C: run apart, since an unchecked
    # recursion would overflow the stack and kill the interpreter.
    proc = run_snippet("""
import numpy as np
from velmarin_sequence_generator import Time, Units
t = Time(np.array([800, 1600]), Units.ns)
Units.ns.__init__(t, t)
try:
    Time(np.array([800, 1600]), Units.ns)
except RecursionError as e:
    print("RecursionError", e)
""")
    assert "RecursionError maximum recursion depth exceeded while making a parameter" in proc.stdout, proc.stderr[-2000:]


def test_parameters_made_before_and_after_the_system_exists_agree(run_snippet):
    # The first parameter of a process makes the system on the way; later ones read its
    # conversion hardware directly. Run apart: the suite's system exists already.
    proc = run_snippet("""
import numpy as np
from velmarin_sequence_generator import Freq, Time, Units
from velmarin_sequence_generator.hardware.system import System
first = Time(1400.0, Units.ns)._value, Freq(100.0001, Units.MHz)._value
hw = System().get_parameter_conversion_hardware()
hw._conversion_cache.clear()
again = Time(1400.0, Units.ns)._value, Freq(100.0001, Units.MHz)._value
direct = hw.to_time(np.array(1400.0), Units.ns), hw.to_freq(np.array(100.0001), Units.MHz)
print([repr(v) for v in first] == [repr(v) for v in again] == [repr(v) for v in direct], len(hw._conversion_cache))
""")
    assert proc.stdout.split() == ["True", "2"], proc.stderr[-2000:]
