"""What the parameter module declares: classes, bases, fields, registries, annotations."""

import enum
import inspect
import logging

import numpy as np
import pytest

from support import own_names
from velmarin_sequence_generator.base.jsonexportable import JSONexportable
from velmarin_sequence_generator.hardware.units import Units
from velmarin_sequence_generator.parameter import parameter as pm

FAMILIES = [(pm.Freq, "freq"), (pm.Phase, "phase"), (pm.Amp, "amp"), (pm.Time, "time")]


def test_module_names():
    assert pm.logger is logging.getLogger("velmarin_sequence_generator.parameter.parameter")
    assert pm.ParameterValueType == float | bool | int | str | enum.Enum
    assert list(pm.ParameterValueType.__args__) == [float, bool, int, str, enum.Enum]


def test_class_tree():
    assert pm.Parameter.__bases__ == (object,)
    assert pm.JSONexportableParameter.__mro__[:3] == (pm.JSONexportableParameter, pm.Parameter, JSONexportable)
    for cls, _ in FAMILIES:
        assert cls.__bases__ == (pm.JSONexportableParameter,)
    assert pm.Time.__repr__ is pm.Parameter.__repr__ and pm.Time.__bool__ is pm.Parameter.__bool__


def test_fields():
    assert pm.JSONexportableParameter.__slots__ == ("_unit", "_value")
    assert (pm.Freq.__slots__, pm.Phase.__slots__, pm.Amp.__slots__, pm.Time.__slots__) == ([], [], [], ())
    assert "__slots__" not in vars(pm.Parameter)
    t = pm.Time(8, Units.ns)
    t.extra = 1
    assert vars(t) == {"extra": 1}
    assert (t._content_cache, t._hash_cache, t._marked) == (None, None, False)


def test_families_own_their_registries():
    dicts = set()
    for cls, key in FAMILIES:
        assert cls.typename == key
        assert type(vars(cls)["_instances"]) is dict and type(vars(cls)["_instance_dict"]) is dict
        dicts |= {id(cls._instances), id(cls._instance_dict)}
        assert cls.__annotations__ == {"_instances": "dict[int, Any]", "_instance_dict": "ClassVar[dict]"}
    assert len(dicts) == 8
    assert pm.JSONexportableParameter.typename == ""
    assert "_instances" not in vars(pm.JSONexportableParameter)


def test_operations_of_each_class():
    assert own_names(pm.Parameter) == {"__init__", "value"}
    assert {
        "__init__", "__str__", "value", "__repr__", "__add__", "__sub__", "__mul__", "__truediv__", "__radd__",
        "__rsub__", "__rmul__", "__rtruediv__", "__lt__", "__le__", "__eq__", "__ne__", "__ge__", "__gt__", "__bool__",
    } <= set(vars(pm.Parameter))
    assert own_names(pm.JSONexportableParameter) == {"__init__", "content_v", "content_k", "_unit", "_value"}
    assert own_names(pm.Time) == {"_instances", "_instance_dict", "typename", "__init__", "add_array", "maximum",
                                  "value"}
    assert own_names(pm.Freq) == {"_instances", "_instance_dict", "typename", "__init__", "value"}
    assert isinstance(vars(pm.Time)["add_array"], classmethod)


@pytest.mark.parametrize(
    "func, text",
    [
        (pm.Parameter.__init__, "(self, value: 'ParameterValueType | list[ParameterValueType] | np.ndarray', "
                                "unit: 'Unit', name: 'str' = '') -> 'None'"),
        (pm.Parameter.value, "(self, unit: 'Unit | None' = None)"),
        (pm.Parameter.__lt__, "(self, other) -> 'bool'"),
        (pm.Parameter.__add__, "(self, other)"),
        (pm.Parameter.__bool__, "(self) -> 'bool'"),
        (pm.JSONexportableParameter.__init__, "(self, value: 'np.ndarray', unit: 'Unit', name: 'str' = '') -> 'None'"),
        (pm.JSONexportableParameter.__hash__, "(self) -> 'int'"),
        (pm.JSONexportableParameter.content_k, "(self) -> 'tuple'"),
        (pm.JSONexportableParameter.__lt__, "(self, other)"),
        (pm.Freq.__init__, "(self, value: 'float | list[float] | np.ndarray', unit: 'Unit', name='') -> 'None'"),
        (pm.Amp.value, "(self, unit: 'Unit | None' = None) -> 'np.ndarray'"),
        (pm.Time.__init__, "(self, value: 'float | list[float] | np.ndarray', unit: 'Unit', name: 'str' = '') "
                           "-> 'None'"),
        (pm.Time.add_array, "(t1: 'np.ndarray', t2: 'np.ndarray') -> 'np.ndarray'"),
        (pm.Time.maximum, "(t1: 'Time', t2: 'Time') -> 'Time'"),
        (pm.Time.__sub__, "(self, other, ignore_channel_index=False) -> 'Time'"),
        (pm.Time.__ge__, "(self, other) -> 'numpy.bool[builtins.bool]'"),
    ],
)
def test_signatures_with_annotation_texts(func, text):
    assert str(inspect.signature(func)) == text


def test_operations_supplied_per_class():
    jep, par, time = pm.JSONexportableParameter, pm.Parameter, pm.Time
    for name in ("__add__", "__sub__", "__mul__", "__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(pm.Freq, name) is getattr(jep, name)
        assert getattr(time, name) is vars(time)[name]
    for name in ("__truediv__", "__radd__", "__rsub__", "__rmul__", "__rtruediv__", "__eq__", "__ne__", "__hash__",
                 "__str__"):
        assert getattr(time, name) is vars(jep)[name]
    assert pm.Freq.register is JSONexportable.register


def test_loading_makes_no_object(run_snippet):
    out = run_snippet("""
        import velmarin_sequence_generator as v
        from velmarin_sequence_generator.parameter import parameter as pm
        print(all(not c._instances for c in (pm.Freq, pm.Phase, pm.Amp, pm.Time)))
    """).stdout
    assert out.strip() == "True"


def test_time_of_the_package_is_the_module_class():
    import velmarin_sequence_generator as vsg

    assert (vsg.Time, vsg.Freq, vsg.Phase, vsg.Amp) == (pm.Time, pm.Freq, pm.Phase, pm.Amp)
    assert np.ndim(pm.Time(8, Units.ns)._value) == 0
