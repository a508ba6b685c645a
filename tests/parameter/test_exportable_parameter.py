"""Exportable parameters: hash and equality by machine value, registration, family arithmetic."""

import json

import numpy as np
import pytest

from velmarin_sequence_generator.hardware.units import Units
from velmarin_sequence_generator.parameter.parameter import Amp, Freq, JSONexportableParameter, Phase, Time

MHz = Units.MHz


def test_hash_by_value_not_cached():
    f = Freq(10, MHz)
    assert hash(f) == hash(float(f._value)) == hash(Freq(0.01, Units.GHz))
    a = Freq([10, 20], MHz)
    assert hash(a) == hash(a._value.tobytes())
    f._value = np.int32(7)
    assert hash(f) == hash(7.0) and f._hash_cache is None


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (lambda: Freq(10, MHz), lambda: Freq(0.01, Units.GHz), True),
        (lambda: Freq(10, MHz), lambda: Freq([10], MHz), False),
        (lambda: Freq([10, 20], MHz), lambda: Freq([10, 20, 30], MHz), False),
        (lambda: Freq([10, 20], MHz), lambda: Freq([10, 20], MHz) * 1.0, True),
        (lambda: Time(8, Units.ns), lambda: Time(0.008, Units.us), True),
    ],
)
def test_equality_by_shape_then_values(a, b, equal):
    assert bool(a() == b()) is equal


def test_not_equal_and_orderings_are_elementwise():
    a, b = Freq([10, 20], MHz), Freq([10, 30], MHz)
    assert (a != b).tolist() == [False, True]
    assert (a < b).tolist() == [False, True]
    assert type(Freq(10, MHz) < Phase(5, Units.degree)) is np.bool_
    with pytest.raises(TypeError):
        Freq(10, MHz) == 5


@pytest.mark.usefixtures("registries")
class TestRegistration:
    def test_equal_machine_value_gives_the_first_object(self):
        a = Freq(10, MHz, "a").register()
        b = Freq(0.01, Units.GHz, "b")
        assert b.register() is a
        assert (a._name, a._unit, b._idx) == ("a", MHz, -1)
        assert list(Freq._instances.values()) == [a]

    @pytest.mark.parametrize(
        "first, second",
        [
            (lambda: Freq(10, MHz), lambda: Freq([10], MHz)),
            (lambda: Freq([10, 20], MHz), lambda: Freq([10, 20], MHz) * 1.0),
        ],
    )
    def test_distinct_shapes_or_element_types_are_two_entries(self, first, second):
        a, b = first().register(), second().register()
        assert a is not b and len(Freq._instances) == 2

    def test_families_keep_their_own_registries(self):
        f = Freq(0, Units.GHz).register()
        p = Phase(0, Units.degree).register()
        a = Amp(0, Units.percent).register()
        t = Time(0, Units.ns).register()
        assert len({f._idx, p._idx, a._idx, t._idx}) == 4
        for cls, obj in [(Freq, f), (Phase, p), (Amp, a), (Time, t)]:
            assert list(cls._instance_dict) == [obj]

    def test_document_entry(self):
        f = Freq([10, 20], MHz, "f").register()
        assert f.content_k() == ("value",) == Time(8, Units.ns).content_k()
        assert f.content_v()[0] is f._value
        assert json.dumps(f.to_json(), default=lambda a: a.tolist()) == (
            f'{{"name": "[{f._idx}] f", "value": [42949673, 85899346]}}')


def test_plain_exportable_parameter_cannot_register():
    with pytest.raises(AttributeError):
        JSONexportableParameter(np.int32(1), MHz).register()


def test_sum_of_two_units_is_in_the_left_unit_unnamed_and_unregistered():
    s = Freq(10, MHz, "a") + Freq(5000, Units.kHz, "b")
    assert (type(s), s._unit, s._name, s._idx) == (Freq, MHz, "", -1)
    assert s._value == Freq(10, MHz)._value + Freq(5000, Units.kHz)._value
    assert s._value.dtype == np.int32


def test_phase_wraps_by_the_turn():
    with np.errstate(over="ignore"):
        assert (Phase(270, Units.degree) + Phase(180, Units.degree))._value == Phase(90, Units.degree)._value
        assert (Phase(90, Units.degree) - Phase(180, Units.degree))._value == Phase(270, Units.degree)._value


@pytest.mark.parametrize(
    "op, msg",
    [
        (lambda: Freq(10, MHz) + Phase(1, Units.degree), "Can only add parameters of the same type!"),
        (lambda: Freq(10, MHz) - Amp(1, Units.percent), "Can only subtract parameters of the same type!"),
        (lambda: Freq(10, MHz) / Phase(1, Units.degree), "Can only divide parameters of the same type!"),
        (lambda: Freq(10, MHz) * Freq(1, MHz), "Multiplication of paramters with non-number types is not supported!"),
        (lambda: Freq(10, MHz) * np.array([1, 2]),
         "Multiplication of paramters with non-number types is not supported!"),
    ],
)
def test_family_mismatch(op, msg):
    with pytest.raises(ValueError) as e:
        op()
    assert str(e.value) == msg


@pytest.mark.parametrize("op, shown", [
    (lambda f: 2 + f, "the int 2"),
    (lambda f: f + np.int32(1), "the numpy.int32 1"),
    (lambda f: f - 1.5, "the float 1.5"),
    (lambda f: f / 2, "the int 2"),
    (lambda f: f > 2, "the int 2"),
    (lambda f: 2 <= f, "the int 2"),
    (lambda f: f == 2.0, "the float 2.0"),
    (lambda f: f != "x", "the str 'x'"),
])
def test_numbers_combined_with_a_parameter_are_refused_naming_the_parameter_expected(op, shown):
    with pytest.raises(TypeError) as e:
        op(Freq(10, MHz))
    assert str(e.value).endswith(f"(Freq) expects a frequency parameter such as Freq(110, Units.MHz), not {shown}!")


def test_multiplication_and_division():
    f = Freq(10, MHz)
    assert (f * 2)._value == (2 * f)._value == 2 * f._value
    assert (f * 2.5)._value.dtype == np.float64
    assert (f * True)._value == f._value
    q = Freq(10, MHz) / Freq(5, MHz)
    assert (q._unit, q._value) == (MHz, Freq(2, MHz)._value)
    assert str(f) == repr(f)


# Results that the word type would wrap: each was accepted as a wrapped word before. The
# refusal ends with the word's limits in the parameter's unit.
AMP_HOLDS = " It holds 0.0 % to 400.0183116645303 %."
MHZ_HOLDS = " It holds -500.0 MHz to 499.99999976716936 MHz."


@pytest.mark.parametrize(
    "op, msg",
    [
        (lambda: Amp(10, Units.percent) - Amp(20, Units.percent),
         "Amplitude -10.004272721723739 % does not fit the machine word (0 to 65535 steps)!" + AMP_HOLDS),
        (lambda: Amp(100, Units.percent) * 5,
         "Amplitude 500.0 % does not fit the machine word (0 to 65535 steps)!" + AMP_HOLDS),
        (lambda: Freq(400, MHz) + Freq(400, MHz),
         "Frequency 799.9999998137355 MHz does not fit the machine word (-2147483648 to 2147483647 steps)!" + MHZ_HOLDS),
        (lambda: Freq(-400, MHz) - Freq(400, MHz),
         "Frequency -799.9999998137355 MHz does not fit the machine word (-2147483648 to 2147483647 steps)!" + MHZ_HOLDS),
        (lambda: 6 * Freq(100, MHz),
         "Frequency 600.0000005587935 MHz does not fit the machine word (-2147483648 to 2147483647 steps)!" + MHZ_HOLDS),
        (lambda: Freq([100, 400], MHz) * 1.5,
         "Frequency [150.00000014 599.99999986] MHz does not fit the machine word (-2147483648 to 2147483647 steps)!" + MHZ_HOLDS),
        (lambda: Freq(100, MHz) * float("nan"),
         "Frequency nan MHz does not fit the machine word (-2147483648 to 2147483647 steps)!" + MHZ_HOLDS),
    ],
)
def test_arithmetic_never_wraps_a_word(op, msg):
    with pytest.raises(ValueError) as e:
        op()
    assert str(e.value) == msg


def test_arithmetic_within_the_word_keeps_numpys_types():
    a = Amp(60, Units.percent) - Amp(20, Units.percent)
    assert a._value.dtype == np.uint16 and a._value == Amp(60, Units.percent)._value - Amp(20, Units.percent)._value
    assert (Freq([100, -100], MHz) * -1)._value.dtype == np.int32


@pytest.mark.parametrize("cls, unit", [(Time, Units.us), (Freq, MHz), (Phase, Units.degree), (Amp, Units.percent)])
@pytest.mark.parametrize("value, shape", [([], "(0,)"), (np.array([]), "(0,)"), (np.zeros((3, 0)), "(3, 0)"),
                                          ([[]], "(1, 0)")])
def test_a_per_shot_value_without_entries_is_refused(cls, unit, value, shape):
    with pytest.raises(ValueError) as e:
        cls(value, unit)
    assert str(e.value) == (f"{cls.__name__} value {np.array(value)} holds no entries (shape {shape}): a per-shot "
                            "value needs at least one.")


def test_empty_and_zero_dimensional_values():
    # An array without entries describes no shot: it is refused when it is made.
    for make in (lambda: Freq(np.array([]), MHz), lambda: Freq([], MHz), lambda: Time(np.array([]), Units.ns)):
        with pytest.raises(ValueError, match="holds no entries"):
            make()
    zero_d = Freq(np.array(10.0), MHz)
    assert zero_d._value.shape == () and zero_d == Freq(10, MHz)


@pytest.mark.parametrize("field", [0, 1, 2])
@pytest.mark.parametrize("make", ["init", "reinit", "store"])
def test_a_field_that_holds_the_parameter_again_is_collected(field, make):
    # A parameter made with numbers is untracked; a list in any field of it (value, unit,
    # name) is a cycle back to the parameter, which the collector must see.
    import gc
    import weakref

    held = []
    p = JSONexportableParameter(0, Units.ns, "")
    args = [0, Units.ns, ""]
    args[field] = held
    if make == "init":
        p = JSONexportableParameter(*args)
    elif make == "reinit":
        p.__init__(*args)
    else:
        setattr(p, ("_value", "_unit", "_name")[field], held)
    held.append(p)
    gone = weakref.ref(p)
    del p, held, args
    gc.collect()
    assert gone() is None
