"""Calls of the package's functions bind their arguments as calls of Python functions do:
a call that does not fit the signature raises the very TypeError a Python function of
the same signature and qualified name raises, and every call that fits reaches the same
code whichever way its arguments are passed."""

import inspect
import logging
import sys
import types

import numpy as np
import pytest

import velmarin_sequence_generator  # noqa: F401
from velmarin_sequence_generator import ChannelMask, DDSHardware, Units
from velmarin_sequence_generator.base import jsonexportable
from velmarin_sequence_generator.base.jsonexportable import JSONexportable
from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.utils import logging as vlogging
from velmarin_sequence_generator.utils import utils

PKG = "velmarin_sequence_generator"
FUNCTION = type(utils.error_if_false)


class _Default:
    """Stands for a default value in the source of a twin; its repr is the name that the
    twin's namespace binds to the value itself."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


def twin_of(fn):
    """A plain Python function with the signature, defaults and qualified name of `fn`."""
    sig = inspect.signature(fn)
    namespace = {}
    params = []
    for p in sig.parameters.values():
        if p.default is not inspect.Parameter.empty:
            namespace[f"_default_{p.name}"] = p.default
            p = p.replace(default=_Default(f"_default_{p.name}"))
        params.append(p)
    exec(f"def {fn.__name__}{sig.replace(parameters=params)}: pass", namespace)
    twin = namespace[fn.__name__]
    twin.__qualname__ = fn.__qualname__
    return twin


def error_of(call, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        call(*args, **kwargs)
    assert type(info.value) is TypeError
    return str(info.value)


def wrong_calls(fn, leading=0):
    """Calls (args, kwargs) that do not bind to the signature of `fn`, made from that
    signature: missing, surplus, unknown and duplicate arguments and their mixtures. The
    first `leading` parameters are given by the way of calling (self, cls)."""
    sig = inspect.signature(fn)
    params = list(sig.parameters.values())[leading:]
    kinds = inspect.Parameter
    positional = [p for p in params if p.kind in (kinds.POSITIONAL_ONLY, kinds.POSITIONAL_OR_KEYWORD)]
    named = [p for p in params if p.kind in (kinds.POSITIONAL_OR_KEYWORD, kinds.KEYWORD_ONLY)]
    required = [p for p in positional if p.default is inspect.Parameter.empty]
    surplus = [object()] * (len(positional) + 1)
    values = [object()] * len(required)
    candidates = [
        ((), {}),
        (values[:-1], {}),
        (surplus, {}),
        (surplus + [1, 2], {}),
        (values, {"zz_unknown": 1}),
        (surplus, {"zz_unknown": 1}),
    ]
    if named:
        last = named[-1].name
        candidates += [
            (values, {last + "t": 1}),
            (values, {last[:-1]: 1} if len(last) > 1 else {"_": 1}),
            ((), {last: 1}),
        ]
    if positional and positional[0].kind is kinds.POSITIONAL_OR_KEYWORD:
        first = positional[0].name
        candidates += [(values or [1], {first: 1}), (surplus, {first: 1})]
    bind = sig.bind if leading == 0 else (lambda *a, **k: sig.bind(*([None] * leading), *a, **k))
    calls = []
    for args, kwargs in candidates:
        try:
            bind(*args, **kwargs)
        except TypeError:
            calls.append((tuple(args), kwargs))
    return calls


def package_functions():
    """Every function of the package's own function type reachable from its modules and
    their classes (module functions, methods and class methods)."""
    found = {}
    for name, module in sorted(sys.modules.items()):
        if name != PKG and not name.startswith(PKG + "."):
            continue
        for value in vars(module).values():
            if type(value) is FUNCTION:
                found.setdefault(id(value), value)
            if isinstance(value, type) and value.__module__ == name:
                for member in vars(value).values():
                    if isinstance(member, classmethod):
                        member = member.__func__
                    if type(member) is FUNCTION:
                        found.setdefault(id(member), member)
    return sorted(found.values(), key=lambda fn: (fn.__module__, fn.__qualname__))


# The methods of the object `singleton` gives are reached through that object only.
FUNCTIONS = package_functions() + [type(utils.singleton(type("Single", (), {}))).__call__]


@pytest.mark.parametrize("fn", FUNCTIONS, ids=[f"{fn.__module__}.{fn.__qualname__}" for fn in FUNCTIONS])
def test_wrong_calls_raise_the_hosts_texts(fn):
    twin = twin_of(fn)
    calls = wrong_calls(fn)
    assert calls
    for args, kwargs in calls:
        assert error_of(fn, *args, **kwargs) == error_of(twin, *args, **kwargs), (args, kwargs)


def test_the_sweep_covers_every_kind_of_function():
    names = {fn.__qualname__ for fn in FUNCTIONS}
    assert {"to_tuple", "error_if_false", "JSONexportable.__init__", "JSONexportable.clear", "DDSHardware.to_refv",
            "DDSHardware.get_slope_time", "Hardware.check_time", "getinstance.__call__",
            "DefaultFormatter.__init__"} <= names


def _dds():
    return DDSHardware(slots=[1])


class _Exportable(JSONexportable):
    typename = "twin-test"
    _instances = {}
    _instance_dict = {}


# (id, the object a script calls, the function behind it, how that function is reached:
# "plain" as it is, "bound" with the instance or class first)
FORMS = [
    ("module function", lambda: jsonexportable.to_tuple, None),
    ("bound method", lambda: _dds().to_freq, "bound"),
    ("bound method with defaults", lambda: _dds().to_refv, "bound"),
    ("bound method with **kwargs", lambda: _dds().check_time, "bound"),
    ("method read from the class", lambda: hw.DDSHardware.to_freq, None),
    ("class method", lambda: hw.DDSHardware.get_slope_time, "bound"),
    ("class method of the pybind11 class", lambda: JSONexportable.clear, "bound"),
    ("bound method of the pybind11 class", lambda: JSONexportable("x").__eq__, "bound"),
    ("bound method of a subclass", lambda: _Exportable("x").to_json, "bound"),
    ("module function in a class", lambda: type("Holder", (), {"f": utils.is_not_sparse})().f, "bound"),
]


@pytest.mark.parametrize("get, form", [row[1:] for row in FORMS], ids=[row[0] for row in FORMS])
def test_every_way_of_calling_gives_the_hosts_texts(get, form):
    target = get()
    fn = target.__func__ if form == "bound" else target
    twin = twin_of(fn)
    if form == "bound":
        twin = types.MethodType(twin, target.__self__)
    calls = wrong_calls(fn, leading=1 if form == "bound" else 0)
    assert calls
    for args, kwargs in calls:
        assert error_of(target, *args, **kwargs) == error_of(twin, *args, **kwargs), (args, kwargs)


# Classes whose instances are made by calling them: a pybind11 class and classes made
# with type(), the host's own instantiation calling their __init__.
CLASSES = [JSONexportable, _Exportable, hw.DDSHardware, hw.DDSADCHardware, hw.FastinoHardware, hw.Hardware,
           vlogging.DefaultFormatter]


@pytest.mark.parametrize("cls", CLASSES, ids=[c.__name__ for c in CLASSES])
def test_instantiation_gives_the_hosts_texts(cls):
    init = cls.__init__
    twin_cls = type(cls.__name__, (), {"__init__": twin_of(init)})
    calls = wrong_calls(init, leading=1)
    assert calls
    for args, kwargs in calls:
        assert error_of(cls, *args, **kwargs) == error_of(twin_cls, *args, **kwargs), (args, kwargs)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _dds().to_freq(), "Hardware.to_freq() missing 2 required positional arguments: 'value' and 'unit'"),
        (lambda: _dds().to_freq(1.0), "Hardware.to_freq() missing 1 required positional argument: 'unit'"),
        (lambda: hw.Hardware.to_freq(),
         "Hardware.to_freq() missing 3 required positional arguments: 'self', 'value', and 'unit'"),
        (lambda: _dds().to_freq(1.0, Units.MHz, 3), "Hardware.to_freq() takes 3 positional arguments but 4 were given"),
        (lambda: _dds().to_refv(1, 2, 3, 4, 5),
         "DDSHardware.to_refv() takes from 3 to 5 positional arguments but 6 were given"),
        (lambda: _dds().to_freq(1.0, unitt=Units.MHz),
         "Hardware.to_freq() got an unexpected keyword argument 'unitt'. Did you mean 'unit'?"),
        (lambda: _dds().to_freq(1.0, Units.MHz, value=2.0),
         "Hardware.to_freq() got multiple values for argument 'value'"),
        (lambda: hw.DDSADCHardware(), "DDSADCHardware.__init__() missing 1 required positional argument: 'slots'"),
        (lambda: hw.DDSHardware(slots=[1], x=1), "DDSHardware.__init__() got an unexpected keyword argument 'x'"),
        (lambda: JSONexportable(), "JSONexportable.__init__() missing 1 required positional argument: 'name'"),
        (lambda: ChannelMask(channel=[1]),
         "ChannelMask.__init__() got an unexpected keyword argument 'channel'. Did you mean 'channels'?"),
        (lambda: ChannelMask([1], channels=[2]), "ChannelMask.__init__() got multiple values for argument 'channels'"),
        (lambda: ChannelMask([1]).contains(), "ChannelMask.contains() missing 1 required positional argument: 'other'"),
        (lambda: ChannelMask([1]).to_idx_list(1), "ChannelMask.to_idx_list() takes 1 positional argument but 2 were given"),
    ],
)
def test_messages_a_user_meets(call, message):
    assert error_of(call) == message


def test_messages_follow_a_renamed_function():
    fn = hw.Hardware.to_time
    saved = fn.__qualname__
    try:
        fn.__qualname__ = "Renamed.to_time"
        assert error_of(_dds().to_time) == "Renamed.to_time() missing 2 required positional arguments: 'value' and 'unit'"
    finally:
        fn.__qualname__ = saved


def test_channel_mask_methods_bind_like_python_methods():
    mask = ChannelMask([3])
    assert ChannelMask(channels=[1, 2]) == ChannelMask([1, 2])
    assert list(ChannelMask()) == []
    assert mask.contains(other=ChannelMask([3])) is True
    assert ChannelMask.__or__(mask, other=ChannelMask([4])) == ChannelMask([3, 4])
    assert ChannelMask.__init__.__get__(mask)(channels=[5]) is None and mask.to_idx_list() == [5]


@pytest.fixture
def dds():
    logger = logging.getLogger(f"{PKG}.hardware.hardware")
    level = logger.level
    logger.setLevel(logging.WARNING)
    yield _dds()
    logger.setLevel(level)


@pytest.mark.parametrize(
    "positional, keywords",
    [
        (lambda d: d.to_freq(np.array(100.0), Units.MHz), lambda d: d.to_freq(unit=Units.MHz, value=np.array(100.0))),
        (lambda d: d.to_freq(np.array(100.0), Units.MHz), lambda d: d.to_freq(np.array(100.0), unit=Units.MHz)),
        (lambda d: d.to_time(np.array(1000.0), Units.ns), lambda d: hw.Hardware.to_time(d, unit=Units.ns,
                                                                                      value=np.array(1000.0))),
        (lambda d: d.to_refv(100.0, Units.mV, 0, 1), lambda d: d.to_refv(100.0, Units.mV, adc_ch=1)),
        (lambda d: d.to_refv(100.0, Units.mV, 3, 0), lambda d: d.to_refv(value=100.0, unit=Units.mV, pid_ch=3)),
        (lambda d: hw.DDSHardware.get_slope_time(hw.DDSHardware.SlopeTime.FAST, Units.ns),
         lambda d: type(d).get_slope_time(unit=Units.ns, slope=hw.DDSHardware.SlopeTime.FAST)),
        (lambda d: jsonexportable.to_tuple({"a": 1}, True), lambda d: jsonexportable.to_tuple(use_idx=False, d={"a": 1})),
    ],
)
def test_keywords_bind_to_the_same_call(dds, positional, keywords):
    expected, got = positional(dds), keywords(dds)
    assert type(got) is type(expected) and got == expected


def test_keywords_beyond_the_parameters_reach_kwargs(dds):
    with pytest.raises(ValueError, match="^SlopeTime"):
        dds.check_time(np.float64(1e9), unit=Units.ns, slope_time=True)
    assert dds.check_time(value=np.float64(1000.0), unit=Units.ns, slope_time=True) is None
    # *args and **kwargs pass on untouched.
    Single = utils.singleton(type("Single", (), {"__init__": lambda self, *a, **k: setattr(self, "got", (a, k))}))
    assert Single(1, 2, key=3).got == ((1, 2), {"key": 3})


@pytest.mark.parametrize("call, message", [
    (lambda: hw.Hardware.get_num_channels(None), "Hardware.get_num_channels() argument 'self' must be a Hardware, not None!"),
    (lambda: hw.Hardware.get_num_channels(self=5), "Hardware.get_num_channels() argument 'self' must be a Hardware, not the int 5!"),
    (lambda: hw.DDSHardware.to_freq(Units.MHz, 1.0, Units.MHz),
     "Hardware.to_freq() argument 'self' must be a Hardware, not a Unit!"),
    (lambda: JSONexportable.register(ChannelMask([1])),
     "JSONexportable.register() argument 'self' must be a JSONexportable, not a ChannelMask!"),
    (lambda: types.MethodType(vlogging.DefaultFormatter.formatMessage, [])(None),
     "DefaultFormatter.formatMessage() argument 'self' must be a DefaultFormatter, not the list []!"),
])
def test_a_method_takes_an_instance_of_its_class_as_self(call, message):
    # Called through its class with anything else, as the interpreter's own methods are:
    # a TypeError before the body reads anything, whichever way `self` was passed.
    assert error_of(call) == message


def test_repeated_keyword_calls_bind_their_own_arguments(dds):
    mV = Units.mV
    forms = [
        (lambda v, p: dds.to_refv(v, mV, adc_ch=1), lambda v, p: dds.to_refv(v, mV, 0, 1)),
        (lambda v, p: dds.to_refv(v, mV, p, adc_ch=1), lambda v, p: dds.to_refv(v, mV, p, 1)),
        (lambda v, p: dds.to_refv(value=v, unit=mV, pid_ch=p), lambda v, p: dds.to_refv(v, mV, p, 0)),
        (lambda v, p: dds.to_refv(v, mV, pid_ch=p, adc_ch=0), lambda v, p: dds.to_refv(v, mV, p, 0)),
    ]
    for _ in range(3):
        for v, p in [(100.0, 1), (200.0, 6), (0.0, 3)]:
            for keywords, positional in forms:
                assert keywords(v, p) == positional(v, p)
        # The same keyword names after other positional arguments bind anew.
        for nargs in (0, 1, 4):
            with pytest.raises(TypeError):
                dds.to_refv(*[1.0] * nargs, adc_ch=1)
