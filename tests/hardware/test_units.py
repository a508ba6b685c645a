"""Units, unit groups and the machine step counts."""

import typing
from types import SimpleNamespace

import numpy as np
import pytest

import velmarin_sequence_generator.hardware.units as units
from velmarin_sequence_generator.hardware.units import Unit, Units, UnitType, machine_units


def test_module_globals_in_order():
    own = [k for k in vars(units) if not k.startswith("__")]
    assert own == ["Any", "np", "machine_units", "Unit", "Units", "UnitType"]
    assert units.Any is typing.Any
    assert units.np is np


def test_machine_units_keys_values_and_types():
    assert list(machine_units) == ["1Ghz", "2pi", "100%", "1ns", "1mV"]
    expected = {"1Ghz": (4294967296, np.uint64), "2pi": (65536, np.uint32), "100%": (16383, np.uint32),
                "1ns": (0.125, float), "1mV": (25, int)}
    for key, (value, kind) in expected.items():
        assert type(machine_units[key]) is kind, key
        assert machine_units[key] == value, key
    assert 1 / machine_units["1ns"] == 8.0


UNITS_TABLE = [
    ("ns", "ns", 1, int),
    ("us", "us", 1000.0, float),
    ("ms", "ms", 1e6, float),
    ("s", "s", 1e9, float),
    ("GHz", "GHz", 1, int),
    ("MHz", "MHz", 0.001, float),
    ("kHz", "kHz", 1e-06, float),
    ("Hz", "Hz", 1e-09, float),
    ("percent", "%", 0.01, float),
    ("rad", "rad", 0.15915494309189535, float),
    ("degree", "\u00b0", 0.002777777777777778, float),
    ("mV", "mV", 1, int),
    ("V", "V", 1000.0, float),
    ("none", "", None, type(None)),
]


def test_units_attributes():
    own = {k for k in vars(Units) if not k.startswith("__")}
    assert own == {row[0] for row in UNITS_TABLE}
    assert Units.__annotations__ == {row[0]: Unit for row in UNITS_TABLE}


@pytest.mark.parametrize("attr, name, value, kind", UNITS_TABLE)
def test_units_constants(attr, name, value, kind):
    unit = getattr(Units, attr)
    assert type(unit) is Unit
    assert unit.name == name
    assert type(unit.value) is kind
    assert unit.value == value


def test_phase_factors():
    assert len(Units.degree.name) == 1 and ord(Units.degree.name) == 0xB0
    assert Units.rad.value == 1 / (2 * np.pi)
    assert 360 * Units.degree.value == 1.0


GROUPS = {
    "frequency": ["GHz", "MHz", "kHz", "Hz"],
    "phase": ["degree", "rad"],
    "amplitude": ["percent"],
    "time": ["ns", "us", "ms", "s"],
    "voltage": ["V", "mV"],
}


def test_unit_type_holds_the_very_units_in_order():
    assert [k for k in vars(UnitType) if not k.startswith("__")] == list(GROUPS)
    assert UnitType.__annotations__ == {group: tuple[Unit, ...] for group in GROUPS}
    for group, names in GROUPS.items():
        members = getattr(UnitType, group)
        assert type(members) is tuple
        assert len(members) == len(names)
        assert all(m is getattr(Units, n) for m, n in zip(members, names)), group


def test_units_show_as_the_code_that_names_them():
    for attr in Units.__annotations__:
        unit = getattr(Units, attr)
        assert repr(unit) == f"Units.{attr}" and eval(repr(unit)) is unit
    # An equal unit made by a script is not one of Units: it shows how it was made.
    assert repr(Unit("MHz", 0.001)) == "Unit('MHz', 0.001)"
    assert eval(repr(Unit("MHz", 0.001))) == Units.MHz


def test_unit_is_a_plain_class_storing_its_arguments():
    value = [1, 2]
    unit = Unit(name="x", value=value)
    assert vars(unit) == {"name": "x", "value": value}
    assert unit.value is value
    assert Unit.__annotations__ == {"name": str, "value": typing.Any}
    unit.extra = 1  # an ordinary attribute dictionary
    # Its text form is the call that makes it; the units of Units show as their names.
    assert repr(unit) == "Unit('x', [1, 2])"
    assert str(unit) == repr(unit)


@pytest.mark.parametrize(
    "unit, other, equal",
    [
        (Unit("MHz", 0.001), Units.MHz, True),
        (Unit("ns", 1.0), Units.ns, True),  # 1.0 == 1
        (Unit("V", 1), Units.mV, False),  # symbols differ, factors not compared
        (Unit("mhz", 0.001), Units.MHz, False),  # case-sensitive
        (Unit("MHz", 0.002), Units.MHz, False),
        (Unit("", None), Units.none, True),
        (Unit("MHz", 0.001), SimpleNamespace(name="MHz", value=0.001), True),  # duck-typed
    ],
)
def test_equality_and_hash(unit, other, equal):
    assert (unit == other) is equal
    assert (unit != other) is not equal
    if equal and isinstance(other, Unit):
        assert hash(unit) == hash(other) == hash((other.name, other.value))


def test_equality_compares_names_first_and_returns_the_last_result():
    # Unequal names: the other's value is never read.
    assert (Units.MHz == SimpleNamespace(name="kHz")) is False
    with pytest.raises(AttributeError):
        Units.MHz == SimpleNamespace(name="MHz")
    with pytest.raises(AttributeError):
        Units.MHz == "MHz"
    result = Unit("x", np.array([1, 2])) == Unit("x", np.array([1, 3]))
    assert isinstance(result, np.ndarray)
    assert result.tolist() == [True, False]


def test_hash_of_unhashable_value_raises():
    with pytest.raises(TypeError):
        hash(Unit("x", [1]))


@pytest.mark.parametrize("field", ["name", "value"])
@pytest.mark.parametrize("operation", ["hash(u)", "u == u", "u != u"])
def test_a_unit_that_holds_itself_raises_recursion_error(run_snippet, field, operation):
    # Run apart: the interpreter would die of a stack overflow if the recursion went unchecked.
    proc = run_snippet(f"""
from velmarin_sequence_generator.hardware.units import Unit
u = Unit("x", 1.0)
u.{field} = u
try:
    {operation}
except RecursionError as e:
    print("RecursionError", e)
""")
    assert proc.stdout.startswith("RecursionError maximum recursion depth exceeded while"), proc.stdout


@pytest.mark.parametrize(
    "candidate, group, member",
    [
        (Unit("MHz", 0.001), "frequency", True),
        (Units.MHz, "frequency", True),
        (Units.degree, "frequency", False),
        (Units.rad, "phase", True),
        (Unit("\u00b0", 1 / 360), "phase", True),
        (Units.mV, "voltage", True),
    ],
)
def test_membership(candidate, group, member):
    assert (candidate in getattr(UnitType, group)) is member


def test_none_belongs_to_no_group():
    assert not any(Units.none in getattr(UnitType, group) for group in GROUPS)


@pytest.mark.parametrize("candidate", ["MHz", 3, None])
def test_membership_of_a_non_unit_raises_attribute_error(candidate):
    with pytest.raises(AttributeError, match="'name'"):
        candidate in UnitType.frequency


PAIRS = [
    (Units.MHz, Units.MHz),
    (Unit("MHz", 0.001), Units.MHz),
    (Unit("ns", 1.0), Units.ns),
    (Unit("V", 1), Units.mV),
    (Unit("MHz", 0.002), Units.MHz),
    (Unit("MHz", 0.001), SimpleNamespace(name="MHz", value=0.001)),
    (Unit("", None), Units.none),
]


@pytest.mark.parametrize("unit, other", PAIRS)
def test_operators_agree_with_the_class_methods(unit, other):
    """== and hash() on units run the class's own comparison and hash."""
    assert (unit == other) == Unit.__eq__(unit, other) == Unit.__eq__(unit, other=other)
    assert (unit != other) is (not Unit.__eq__(unit, other))
    assert hash(unit) == Unit.__hash__(unit) == hash((unit.name, unit.value))
    with pytest.raises(TypeError):
        unit < other


@pytest.mark.parametrize("op", [lambda a, b: a == b, lambda a, b: a != b])
def test_errors_of_the_comparisons_reach_the_caller(op):
    # Names whose comparison has no truth value: the error of the truth test.
    with pytest.raises(ValueError):
        op(Unit(np.array([1, 2]), 1), Unit(np.array([1, 2]), 1))
    with pytest.raises(AttributeError):
        op(Units.MHz, object())


def test_subclasses_with_their_own_comparison_and_hash():
    class AnyCase(Unit):
        def __eq__(self, other):
            return self.name.lower() == other.name.lower() and self.value == other.value

        def __hash__(self):
            return hash((self.name.lower(), self.value))

    class Plain(Unit):
        pass

    assert AnyCase("MHZ", 0.001) == Units.MHz and Units.MHz == AnyCase("mhz", 0.001)
    assert Units.MHz != AnyCase("khz", 0.001)
    assert hash(AnyCase("MHZ", 0.001)) == hash(("mhz", 0.001))
    assert Plain("MHz", 0.001) == Units.MHz and hash(Plain("MHz", 0.001)) == hash(Units.MHz)
    assert Plain("mhz", 0.001) != Units.MHz
