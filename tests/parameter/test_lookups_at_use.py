"""What making and combining parameters looks up (the module's globals, the system's
conversion hardware, the family keys and the base classes' methods) is what it finds at
that call: a change is seen at the next call, also after many calls that found the same."""

import types

import numpy as np
import pytest

from velmarin_sequence_generator.hardware.hardware import DDSHardware
from velmarin_sequence_generator.hardware.units import Units
from velmarin_sequence_generator.parameter import parameter as pm
from velmarin_sequence_generator.parameter.parameter import Amp, Freq, Phase, Time

MARK = "converted by the replacement"


class MarkedHardware(DDSHardware):
    def to_freq(self, value, unit):
        return MARK


def warm():
    """Calls that take every lookup more than once."""
    for _ in range(3):
        t = Time(8, Units.ns) + Time(16, Units.ns) - Time(8, Units.ns)
        Time.maximum(t, t)
        Freq(10, Units.MHz), Phase(90, Units.degree), Amp(50, Units.percent)


class FakeSystem:
    def get_parameter_conversion_hardware(self):
        return MarkedHardware(slots=[])


class RecordingParameter:
    def __init__(self, value, unit, name=""):
        self._name, self._value, self._unit = name, ("Parameter", value), unit


class RecordingExportable:
    def __init__(self, name):
        self._idx = 41


class ReplacedTime(Time):
    __slots__ = ()

    @classmethod
    def add_array(cls, t1, t2):
        return np.float64(123.0)


def unknown_unit(call):
    try:
        call()
    except ValueError as e:
        return str(e).startswith("Unknown frequency unit ")
    return False


@pytest.mark.parametrize(
    "name, replacement, seen",
    [
        ("System", lambda: FakeSystem(), lambda: Freq(10, Units.MHz)._value == MARK),
        ("UnitType", types.SimpleNamespace(frequency=(Units.kHz,)), lambda: unknown_unit(lambda: Freq(10, Units.MHz))),
        ("Parameter", RecordingParameter, lambda: isinstance(v := Freq(10, Units.MHz)._value, tuple) and v[0] == "Parameter"),
        ("JSONexportable", RecordingExportable, lambda: Freq(10, Units.MHz)._idx == 41),
        ("Time", ReplacedTime,
         lambda: type(r := Time(8, Units.ns) + Time(8, Units.ns)) is ReplacedTime and r._value == 123.0),
        ("Units", types.SimpleNamespace(ns=Units.us),
         lambda: Time.maximum(Time(8, Units.ns), Time(16, Units.ns))._unit is Units.us),
    ],
)
def test_a_changed_module_global_is_seen_at_the_next_call(monkeypatch, name, replacement, seen):
    warm()
    monkeypatch.setattr(pm, name, replacement)
    assert seen()
    monkeypatch.undo()
    warm()
    assert not seen()
    f = Freq(10, Units.MHz)
    assert (type(f._value), f._value, f._idx) == (np.int32, 42949673, -1)


@pytest.mark.parametrize(
    "name, replacement, seen",
    [
        ("System", lambda: FakeSystem(), lambda: Freq(10, Units.MHz)._value == MARK),
        ("UnitType", types.SimpleNamespace(frequency=(Units.kHz,)), lambda: unknown_unit(lambda: Freq(10, Units.MHz))),
        ("JSONexportable", RecordingExportable, lambda: Freq(10, Units.MHz)._idx == 41),
    ],
)
def test_a_module_global_deleted_is_then_found_in_the_builtins(monkeypatch, name, replacement, seen):
    import builtins

    warm()
    monkeypatch.delattr(pm, name)
    monkeypatch.setattr(builtins, name, replacement, raising=False)
    assert seen()
    monkeypatch.delattr(builtins, name)
    with pytest.raises(NameError, match=name):
        Freq(10, Units.MHz)
    monkeypatch.undo()
    warm()
    assert not seen()


@pytest.mark.parametrize("where", ["field", "method"])
def test_a_changed_conversion_hardware_is_seen_at_the_next_call(monkeypatch, where):
    system = pm.System()
    warm()
    hw = MarkedHardware(slots=[])
    if where == "field":
        monkeypatch.setattr(system, "_parameter_conv_hw", hw)
    else:
        monkeypatch.setattr(type(system), "get_parameter_conversion_hardware", lambda self: hw)
    assert Freq(10, Units.MHz)._value == MARK
    monkeypatch.undo()
    assert Freq(10, Units.MHz)._value == 42949673


def test_an_unset_conversion_hardware_field_raises_as_the_method_does(monkeypatch):
    system = pm.System()
    warm()
    hw = system._parameter_conv_hw
    try:
        del system._parameter_conv_hw
        with pytest.raises(AttributeError, match="_parameter_conv_hw"):
            Freq(10, Units.MHz)
    finally:
        system._parameter_conv_hw = hw
    assert Freq(10, Units.MHz)._value == 42949673


@pytest.mark.parametrize(
    "change, message",
    [
        (None, "Can not add freq to time!"),
        (lambda f, mp: setattr(f, "typename", "phase"), "Can not add phase to time!"),
        (lambda f, mp: mp.setattr(Freq, "typename", "amp"), "Can not add amp to time!"),
        (lambda f, mp: setattr(f, "typename", "time"), None),
    ],
)
def test_the_family_key_is_read_from_the_object_at_each_call(monkeypatch, change, message):
    t = Time(8, Units.ns)
    for _ in range(3):
        with pytest.raises(ValueError):
            t + Freq(10, Units.MHz)
    f = Freq(10, Units.MHz)
    if change:
        change(f, monkeypatch)
    if message is None:
        assert (t + f)._value == 8.0 + 42949673
    else:
        with pytest.raises(ValueError) as e:
            t + f
        assert str(e.value) == message


@pytest.mark.parametrize(
    "replace, show, expected",
    [
        # The group test compares with the replaced equality (GHz against MHz, once).
        ("orig = Unit.__eq__\nUnit.__eq__ = lambda a, b: calls.append(1) or orig(a, b)",
         "Freq(10, Units.MHz); print(len(calls))", "1"),
        ("JSONexportableParameter.__init__ = lambda self, value, unit, name='': calls.append(name)",
         "Freq(10, Units.MHz, 'f'); print(calls)", "['f']"),
        ("Parameter.__init__ = lambda self, value, unit, name='': calls.append(name)",
         "f = Freq(10, Units.MHz, 'f'); print(calls, f._idx)", "['f'] -1"),
        ("JSONexportable.__init__ = lambda self, name: calls.append(name)",
         "f = Freq(10, Units.MHz, 'f'); print(calls, f._value)", "['f'] 42949673"),
        # The module's globals naming the base classes, rebound to classes of a script.
        ("import velmarin_sequence_generator.parameter.parameter as pm\n"
         "pm.Parameter = type('P', (Parameter,), {'__init__': lambda self, value, unit, name='': calls.append(name)})",
         "f = Freq(10, Units.MHz, 'f'); print(calls, f._idx)", "['f'] -1"),
        ("import velmarin_sequence_generator.parameter.parameter as pm\n"
         "pm.JSONexportable = type('J', (), {'__init__': lambda self, name: calls.append(name)})",
         "f = Freq(10, Units.MHz, 'f'); print(calls, f._value)", "['f'] 42949673"),
    ],
)
def test_a_replaced_base_method_is_called_at_the_next_call(run_snippet, replace, show, expected):
    out = run_snippet(
        "from velmarin_sequence_generator import Amp, Freq, Phase, Time, Units\n"
        "from velmarin_sequence_generator.hardware.units import Unit\n"
        "from velmarin_sequence_generator.base.jsonexportable import JSONexportable\n"
        "from velmarin_sequence_generator.parameter.parameter import JSONexportableParameter, Parameter\n"
        "calls = []\n"
        "for _ in range(3):\n"
        "    Freq(10, Units.MHz), Phase(90, Units.degree), Amp(50, Units.percent), Time(8, Units.ns)\n"
        f"{replace}\n{show}\n"
    )
    assert out.stdout.strip() == expected, out.stderr


def put(obj, value):
    """One place that stores an attribute, made to run the host's fast store first."""
    obj.to_freq = value


def store_through_a_warm_site(hw, f):
    for _ in range(100):
        put(DDSHardware(slots=[]), f)
    put(hw, f)


@pytest.mark.parametrize(
    "store",
    [
        lambda hw, f: setattr(hw, "to_freq", f),
        store_through_a_warm_site,
        lambda hw, f: hw.__dict__.__setitem__("to_freq", f),
        lambda hw, f: vars(hw).update(to_freq=f),
        lambda hw, f: vars(hw).setdefault("to_freq", f),
    ],
)
def test_a_method_stored_on_the_conversion_hardware_wins_at_the_next_call(store):
    hw = pm.System().get_parameter_conversion_hardware()
    warm()
    store(hw, lambda value, unit: MARK)
    try:
        assert Freq(10, Units.MHz)._value == MARK
    finally:
        del hw.to_freq
    assert Freq(10, Units.MHz)._value == 42949673


def test_a_method_replaced_on_the_hardware_class_wins_at_the_next_call(monkeypatch):
    warm()
    monkeypatch.setattr(DDSHardware, "to_freq", lambda self, value, unit: MARK)
    assert Freq(10, Units.MHz)._value == MARK
    monkeypatch.undo()
    assert Freq(10, Units.MHz)._value == 42949673


@pytest.mark.parametrize(
    "replace, show, expected",
    [
        ("JSONexportableParameter.__init__ = lambda self, value, unit, name='': calls.append(name)",
         "print(calls, hasattr(f, '_value'))", "['f'] False"),
        ("Parameter.__init__ = lambda self, value, unit, name='': calls.append(name)",
         "print(calls, f._idx, hasattr(f, '_value'))", "['f'] -1 False"),
        ("JSONexportable.__init__ = lambda self, name: calls.append(name)",
         "print(calls, f._value)", "['f'] 7"),
    ],
)
def test_a_base_initialiser_replaced_while_converting_runs_for_that_parameter(run_snippet, replace, show, expected):
    # The conversion is the script's: which initialisers run is decided after it returns.
    out = run_snippet(
        "import numpy as np\n"
        "import velmarin_sequence_generator.parameter.parameter as pm\n"
        "from velmarin_sequence_generator import Freq, Units\n"
        "from velmarin_sequence_generator.base.jsonexportable import JSONexportable\n"
        "from velmarin_sequence_generator.hardware.hardware import DDSHardware\n"
        "from velmarin_sequence_generator.parameter.parameter import JSONexportableParameter, Parameter\n"
        "calls = []\n"
        "class Hardware(DDSHardware):\n"
        "    def to_freq(self, value, unit):\n"
        f"        {replace}\n"
        "        return np.int32(7)\n"
        "class ScriptSystem:\n"
        "    def get_parameter_conversion_hardware(self):\n"
        "        return Hardware(slots=[])\n"
        "for _ in range(3):\n"
        "    Freq(10, Units.MHz)\n"
        "pm.System = ScriptSystem\n"
        "f = Freq(10, Units.MHz, 'f')\n"
        f"{show}\n"
    )
    assert out.stdout.strip() == expected, out.stderr
