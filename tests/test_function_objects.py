"""Functions and methods of the package read and bind like plain Python functions:
names, module, signature, repr, binding as methods, and calls passing through."""

import copy
import inspect
import logging
import pickle
import re
import sys
import types

import numpy as np
import pytest

from support import LogCollector

import velmarin_sequence_generator  # noqa: F401
from velmarin_sequence_generator.base import configuration, jsonexportable
from velmarin_sequence_generator.base.jsonexportable import JSONexportable
from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.hardware import units
from velmarin_sequence_generator.hardware.units import Units
from velmarin_sequence_generator.utils import logging as vlogging
from velmarin_sequence_generator.utils import utils

PKG = "velmarin_sequence_generator"
HW = f"{PKG}.hardware.hardware"
JE = f"{PKG}.base.jsonexportable"
LOG = f"{PKG}.utils.logging"


def finder():
    return next(f for f in sys.meta_path if type(f).__qualname__ == "_SubmoduleFinder")


def loader():
    return finder().find_spec(f"{PKG}.hardware", None).loader


# (function, __qualname__, __module__, str(inspect.signature(function)))
FUNCTIONS = [
    (lambda: utils.error_if_false, "error_if_false", f"{PKG}.utils.utils", "(cond: 'bool', msg: 'str') -> 'None'"),
    (lambda: utils.is_not_sparse, "is_not_sparse", f"{PKG}.utils.utils", "(s: 'set') -> 'bool'"),
    (lambda: utils.singleton, "singleton", f"{PKG}.utils.utils", "(class_)"),
    (lambda: vlogging.setup_logging, "setup_logging", LOG, "() -> 'None'"),
    (lambda: vlogging.DefaultFormatter.__init__, "DefaultFormatter.__init__", LOG,
     "(self, fmt: 'str | None' = None, datefmt: 'str | None' = None, style: 'Literal[\"%\", \"{\", \"$\"]' = '%', "
     "use_colors: 'bool | None' = None) -> 'None'"),
    (lambda: vlogging.DefaultFormatter.color_level_name, "DefaultFormatter.color_level_name", LOG,
     "(self, level_name: 'str', level_no: 'int') -> 'str'"),
    (lambda: vlogging.DefaultFormatter.should_use_colors, "DefaultFormatter.should_use_colors", LOG,
     "(self) -> 'bool'"),
    (lambda: vlogging.DefaultFormatter.level_name_colors[logging.INFO], "DefaultFormatter.<lambda>", LOG,
     "(level_name)"),
    (lambda: type(configuration.Configuration()).__init__, "Configuration.__init__",
     f"{PKG}.base.configuration", "(self) -> 'None'"),
    (lambda: jsonexportable.to_tuple, "to_tuple", JE,
     "(d: 'list[Any] | tuple[Any] | dict[Any, Any]', use_idx: 'bool' = True) -> 'tuple[Any, ...]'"),
    (lambda: JSONexportable.__init__, "JSONexportable.__init__", JE, "(self, name: 'str | None') -> 'None'"),
    (lambda: JSONexportable.to_json, "JSONexportable.to_json", JE, "(self) -> 'dict[str, Any]'"),
    (lambda: JSONexportable.__eq__, "JSONexportable.__eq__", JE, "(self, other)"),
    (lambda: JSONexportable.__dict__["clear"].__func__, "JSONexportable.clear", JE, "(cls) -> 'None'"),
    (lambda: units.Unit.__init__, "Unit.__init__", f"{PKG}.hardware.units",
     "(self, name: 'str', value: 'Any') -> 'None'"),
    (lambda: units.Unit.__hash__, "Unit.__hash__", f"{PKG}.hardware.units", "(self) -> 'int'"),
    (lambda: hw.Hardware.__init__, "Hardware.__init__", HW, "(self) -> 'None'"),
    (lambda: hw.Hardware.check_time, "Hardware.check_time", HW,
     "(self, value: 'np.ndarray[Any, np.dtype[np.uint64]]', unit: 'Unit', edge: 'bool' = False, **kwargs: 'Any') "
     "-> 'None'"),
    (lambda: hw.Hardware.channel, "Hardware.channel", HW, "(self, **kwargs: 'Any') -> 'ChannelMask'"),
    (lambda: hw.Hardware.log_conversion, "Hardware.log_conversion", HW,
     "(self, name: 'str', value: 'np.ndarray', converted_value: 'int', unit: 'Unit', func) -> 'None'"),
    (lambda: hw.DDSHardware.check_time, "DDSHardware.check_time", HW,
     "(self, value: 'np.ndarray[Any, np.dtype[np.uint64]]', unit: 'Unit', **kwargs: 'Any') -> 'None'"),
    (lambda: hw.DDSHardware.channel, "DDSHardware.channel", HW,
     "(self, channel: 'int', slot: 'int | None' = None) -> 'ChannelMask'"),
    (lambda: hw.DDSHardware.to_refv, "DDSHardware.to_refv", HW,
     "(self, value: 'float', unit: 'Unit', pid_ch: 'int' = 0, adc_ch: 'int' = 0)"),
    (lambda: hw.DDSHardware.__dict__["get_slope_time"].__func__, "DDSHardware.get_slope_time", HW,
     "(cls, slope: 'SlopeTime', unit: 'Unit') -> 'float'"),
    (lambda: hw.FastinoHardware.__init__, "FastinoHardware.__init__", HW, "(self, n_cards: 'int') -> 'None'"),
    (lambda: type(finder()).find_spec, "_SubmoduleFinder.find_spec", PKG,
     "(self, fullname, path=None, target=None)"),
    (lambda: type(loader()).exec_module, "_SubmoduleLoader.exec_module", PKG, "(self, module)"),
]


@pytest.mark.parametrize("get, qualname, module, signature", FUNCTIONS, ids=[row[1] for row in FUNCTIONS])
def test_functions_read_like_python_functions(get, qualname, module, signature):
    fn = get()
    assert fn.__qualname__ == qualname
    assert fn.__name__ == qualname.rsplit(".", 1)[-1]
    assert fn.__module__ == module
    assert str(inspect.signature(fn)) == signature
    assert re.fullmatch(rf"<function {re.escape(qualname)} at 0x[0-9a-f]+>", repr(fn))
    # The signature is shown once: the docstring does not repeat it as a call form.
    assert not (fn.__doc__ or "").startswith(fn.__name__ + "(")
    assert inspect.isroutine(fn) and callable(fn)


def test_signature_kinds_and_defaults_are_the_objects_themselves():
    params = inspect.signature(hw.Hardware.check_time).parameters
    assert [p.kind for p in params.values()] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] * 4 + [
        inspect.Parameter.VAR_KEYWORD
    ]
    assert params["edge"].default is False and params["value"].default is inspect.Parameter.empty
    assert inspect.signature(hw.DDSHardware.channel).parameters["slot"].default is None
    # A callable object whose __call__ is a package method: the arguments of that method.
    assert str(inspect.signature(configuration.Configuration)) == "(*args, **kwargs)"
    assert str(inspect.signature(hw.DDSHardware)) == "(slots: 'list') -> 'None'"


def test_bound_methods_are_python_bound_methods():
    dds = hw.DDSHardware([0])
    bound = dds.check_time
    assert type(bound) is types.MethodType
    assert bound.__func__ is hw.DDSHardware.check_time and bound.__self__ is dds
    assert bound.__qualname__ == "DDSHardware.check_time" and bound.__module__ == HW
    assert str(inspect.signature(bound)) == (
        "(value: 'np.ndarray[Any, np.dtype[np.uint64]]', unit: 'Unit', **kwargs: 'Any') -> 'None'"
    )
    assert repr(bound) == f"<bound method DDSHardware.check_time of {dds!r}>"
    descriptor = vars(hw.DDSHardware)["check_time"]
    assert descriptor is hw.DDSHardware.check_time
    assert descriptor.__get__(None, hw.DDSHardware) is descriptor
    assert descriptor.__get__(dds, hw.DDSHardware) == bound
    # Methods of the pybind11 class bind the same way.
    exportable = JSONexportable("x")
    assert exportable.to_json.__func__ is JSONexportable.to_json
    assert str(inspect.signature(exportable.__eq__)) == "(other)"


def test_unbound_calls_and_keywords_reach_the_same_code():
    dds = hw.DDSHardware([0])
    assert hw.Hardware.from_time(dds, 3.0, Units.us) == dds.from_time(3.0, Units.us) == 0.003
    assert hw.Hardware.from_time(self=dds, value=3.0, unit=Units.us) == 0.003
    # `self` has its name also where the C++ method takes no other argument.
    assert hw.Hardware.get_num_channels(self=dds) == 4
    word = dds.to_refv(100.0, Units.mV, 1, 1)
    assert dds.to_refv(unit=Units.mV, value=100.0, adc_ch=1, pid_ch=1) == word
    assert hw.DDSHardware.to_refv(dds, 100.0, Units.mV, adc_ch=1, pid_ch=1) == word


def test_class_methods_bind_to_the_class_they_are_read_from():
    class Sub(hw.DDSHardware):
        pass

    fast = hw.DDSHardware.SlopeTime.FAST
    method = Sub.get_slope_time
    assert type(method) is types.MethodType and method.__self__ is Sub
    assert method.__func__ is vars(hw.DDSHardware)["get_slope_time"].__func__
    assert str(inspect.signature(method)) == "(slope: 'SlopeTime', unit: 'Unit') -> 'float'"
    assert repr(method) == f"<bound method DDSHardware.get_slope_time of {Sub!r}>"
    assert method(fast, Units.ns) == hw.DDSHardware.get_slope_time(slope=fast, unit=Units.ns) == 48.0
    assert Sub([0]).get_slope_time(fast, Units.ns) == 48.0
    assert str(inspect.signature(JSONexportable.clear)) == "() -> 'None'"


def test_super_calls_and_overrides_from_python():
    class Sub(hw.DDSHardware):
        def __init__(self, slots):
            super().__init__(slots)
            self.extra = True

        def check_time(self, value, unit, **kwargs):
            return ("checked", super().check_time(value, unit, **kwargs))

    sub = Sub([0])
    assert sub.extra and list(sub._channel_dict) == [(0, 0), (0, 1), (0, 2), (0, 3)]
    assert sub.check_time(np.float64(1000.0), Units.ns, slope_time=True) == ("checked", None)
    with pytest.raises(ValueError) as err:
        sub.check_time(np.float64(1e9), Units.ns, slope_time=True)
    assert str(err.value) == f"SlopeTime 1000000000.0 is out of range{' ' * 21}(48.0, 2097144.0)!"


def test_module_function_in_a_class_binds_like_a_python_function():
    holder = type("Holder", (), {"check": utils.is_not_sparse})
    obj = holder()
    assert obj.check.__self__ is obj and holder.check is utils.is_not_sparse
    with pytest.raises(TypeError):
        obj.check()  # the instance itself is the argument `s`


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda dds: dds.check_time(np.float64(1.0), Units.ns),
         ValueError, "Time 1.0 ns can not be" + " " * 25 + "smaller than the time resolution 8.0!"),
        (lambda dds: dds.from_time(1.0, object()), AttributeError, "'object' object has no attribute 'value'"),
        (lambda dds: hw.DDSHardware.get_slot(dds, "no mask"), ValueError, "'no mask' is not in list"),
        (lambda dds: jsonexportable.to_tuple(3), TypeError, "Type must be either list or dict but is <class 'int'>"),
    ],
)
def test_exceptions_pass_through_unchanged(call, kind, message):
    with pytest.raises(kind) as err:
        call(hw.DDSHardware([0]))
    assert type(err.value) is kind and str(err.value) == message


def test_keywords_reach_module_functions():
    logger = logging.getLogger(f"{PKG}.utils.utils")
    handler, level = LogCollector(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        utils.error_if_false(msg="checked %s", cond=0)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
    assert [(r.funcName, r.msg) for r in handler.records] == [("error_if_false", "checked %s")]


def test_names_are_assigned_as_on_python_functions():
    def plain():
        pass

    fn = hw.Hardware.check_phase
    saved = fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__
    try:
        for target in (plain, fn):
            target.__qualname__ = "Other.name"
            target.__module__ = "elsewhere"
            target.__doc__ = None
        assert fn.__qualname__ == "Other.name" and fn.__module__ == "elsewhere" and fn.__doc__ is None
        for attr in ("__name__", "__qualname__"):
            errors = []
            for target in (plain, fn):
                with pytest.raises(TypeError) as err:
                    setattr(target, attr, 1)
                errors.append(str(err.value))
            assert errors[0] == errors[1]
    finally:
        fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__ = saved


def test_copies_and_pickles_refer_to_the_function():
    for fn in (utils.error_if_false, hw.Hardware.check_time, vlogging.DefaultFormatter.color_level_name):
        assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn
        assert pickle.loads(pickle.dumps(fn)) is fn


def test_function_type_is_not_bound_anywhere():
    kind = type(utils.error_if_false)
    assert all(type(fn) is kind for fn in (hw.Hardware.check_time, jsonexportable.to_tuple))
    for name, module in list(sys.modules.items()):
        if name == PKG or name.startswith(PKG + "."):
            assert kind not in vars(module).values(), name
    with pytest.raises(TypeError):
        kind()


def test_annotations_read_and_set_as_on_python_functions():
    from velmarin_sequence_generator.parameter.parameter import Time

    fn = Time.__add__
    assert fn.__annotations__ == {"return": "Time"}
    assert str(inspect.signature(fn)) == "(self, other) -> 'Time'"
    plain = hw.FastinoHardware.get_num_channels
    assert plain.__annotations__ == {}
    with pytest.raises(TypeError, match="^__annotations__ must be set to a dict object$"):
        plain.__annotations__ = ["x"]
