"""Scripts may subclass the parameter classes and replace their methods: every override
is honoured, and calls that do not fit the signature fail as Python calls do."""

import pytest

from velmarin_sequence_generator.hardware.units import Units
from velmarin_sequence_generator.parameter.parameter import Freq, Time


def test_subclass_overrides_are_honoured():
    class Loud(Freq):
        def __init__(self, value, unit, name=""):
            super().__init__(value, unit, name)
            self.made = True

        def __hash__(self):
            return 7

        def __eq__(self, other):
            return "eq"

        def __add__(self, other):
            return "add"

        def __radd__(self, other):
            return "radd"

        def __lt__(self, other):
            return "lt"

    a = Loud(10, Units.MHz)
    assert a.made and hash(a) == 7 and (a == a) == "eq"
    assert (a + a, 5 + a, a < a) == ("add", "radd", "lt")
    # A subclass operand is asked first for the reflected operation.
    assert Freq(10, Units.MHz) + a == "radd"


def test_plain_subclass_behaves_as_its_base():
    class MyTime(Time):
        pass

    t = MyTime(8, Units.ns)
    assert (t + t)._value == 16.0 and type(t + t) is Time
    assert type(t * 2) is MyTime and hash(t) == hash(8.0) and t == Time(8, Units.ns)


def test_methods_replaced_on_the_class_take_effect(run_snippet):
    out = run_snippet("""
        from velmarin_sequence_generator import Freq, Time, Units
        f = Freq(10, Units.MHz)
        Freq.__hash__ = lambda self: 5
        Freq.__init__ = lambda self, *a: setattr(self, "_value", 1)
        Time.__lt__ = lambda self, other: "lt"
        from velmarin_sequence_generator.parameter.parameter import JSONexportableParameter
        JSONexportableParameter.__add__ = lambda self, other: "add"
        print(hash(f), Freq(3)._value, Time(8, Units.ns) < Time(8, Units.ns), f + f)
    """).stdout
    assert out.split() == ["5", "1", "lt", "add"]


@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda: Freq(10), "Freq.__init__() missing 1 required positional argument: 'unit'"),
        (lambda: Time(1, Units.ns, "a", 4), "Time.__init__() takes from 3 to 4 positional arguments but 5 were given"),
        (lambda: Time(1, Units.ns, nam="a"), "Time.__init__() got an unexpected keyword argument 'nam'. Did you mean 'name'?"),
        (lambda: Time(1, Units.ns, unit=Units.ns), "Time.__init__() got multiple values for argument 'unit'"),
    ],
)
def test_calls_that_do_not_fit(call, msg):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg


def test_keywords():
    t = Time(unit=Units.us, value=1, name="t")
    assert (t._value, t._name) == (1000.0, "t")
