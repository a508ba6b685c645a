"""Parameters convert, and events check, through the hardware's own methods without
looking each one up again on every call; whatever a script puts in a method's place
afterwards (on the class, on a base class, on the object, under a key the object's
dictionary holds as a plain string) still decides at the very next call."""

import collections
import itertools
import logging

import numpy as np
import pytest

from event_support import DDS, ch, ns, tone
from velmarin_sequence_generator import SingleToneRFEvent
from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.hardware.units import Unit, Units
from velmarin_sequence_generator.parameter.parameter import Amp, Freq, Phase, Time


def fake(seen, name, answer):
    def method(self, *args, **kwargs):
        seen.append(name)
        return answer(self, *args, **kwargs)
    return method


def base(name):
    return lambda self, *args, **kwargs: getattr(super(hw.DDSHardware, self), name)(*args, **kwargs)


FRESH = itertools.count(1)


def fresh():
    """A value no conversion has met before (the cache would answer it)."""
    return 3.0 + next(FRESH) / 1024


def freq_word(v):
    return int(np.round(np.array(v) * 0.001 * np.uint64(2**32)).astype(np.int32))


# (method, what it answers, the parameter whose conversion must reach it, its word)
CONVERSION_OVERRIDES = [
    ("to_freq", lambda self, value, unit: np.int32(7), lambda v: Freq(v, Units.MHz), lambda v: 7),
    ("to_time", lambda self, value, unit: np.float64(8.0), lambda v: Time(v * 1000, Units.ns), lambda v: 8.0),
    ("_get_cached_conversion", lambda self, *a: np.int32(9), lambda v: Freq(v, Units.MHz), lambda v: 9),
    ("_get_cache_key", lambda self, *a: ("mine", a[0], float(a[1])), lambda v: Freq(v, Units.MHz), freq_word),
    ("_cache_conversion", lambda self, *a: np.int32(11), lambda v: Freq(v, Units.MHz), lambda v: 11),
    ("from_freq", lambda self, value, unit: 0.0, lambda v: Freq(v, Units.MHz), freq_word),
    ("log_conversion", lambda self, *a: None, lambda v: Freq(v + 1e-9, Units.MHz), lambda v: freq_word(v + 1e-9)),
    ("from_amp", lambda self, value, unit: 0.0, lambda v: Amp(v * 10, Units.percent), None),
    ("to_amp", lambda self, value, unit: np.uint16(5), lambda v: Amp(v, Units.percent), lambda v: 5),
    ("to_phase", lambda self, value, unit: np.uint16(6), lambda v: Phase(v, Units.degree), lambda v: 6),
    ("from_phase", lambda self, value, unit: 0.0, lambda v: Phase(v, Units.degree), None),
    ("from_time", lambda self, value, unit: 0.0, lambda v: Time(v * 1000, Units.ns), None),
]


@pytest.mark.parametrize("where", ["class", "base", "object", "object-dict"])
@pytest.mark.parametrize("name, answer, make, word", CONVERSION_OVERRIDES, ids=[o[0] for o in CONVERSION_OVERRIDES])
def test_conversion_overrides_win_after_plain_calls(monkeypatch, conversion_hw, where, name, answer, make, word):
    Freq(fresh(), Units.MHz), Amp(fresh(), Units.percent), Time(fresh() * 1000, Units.ns)  # the plain path
    seen = []
    method = fake(seen, name, answer)
    if where == "class":
        monkeypatch.setattr(hw.DDSHardware, name, method, raising=False)
    elif where == "base":
        monkeypatch.setattr(hw.Hardware, name, method)
    else:
        # An attribute of the object: set by setattr (an interned name), or put in its
        # dictionary under a string made at run time.
        key = name if where == "object" else "".join(list(name))
        monkeypatch.setitem(conversion_hw.__dict__, key, method.__get__(conversion_hw))
    v = fresh()
    parameter = make(v)
    assert name in seen
    if word is not None:
        assert parameter._value == word(v)


@pytest.fixture
def conversion_hw(system):
    return system.get_parameter_conversion_hardware()


@pytest.mark.parametrize("name", ["check_freq", "check_amp", "check_phase"])
@pytest.mark.parametrize("where", ["class", "base", "object", "object-dict"])
def test_check_overrides_win_after_plain_calls(monkeypatch, rf_system, name, where):
    seen = []
    method = fake(seen, name, lambda self, value, unit: None)
    target = rf_system.get_hw_from_ch_mask(ch(DDS[1]))[0]
    if where == "class":
        monkeypatch.setattr(hw.DDSHardware, name, method, raising=False)
    elif where == "base":
        monkeypatch.setattr(hw.Hardware, name, method)
    elif where == "object":
        monkeypatch.setattr(target, name, method.__get__(target), raising=False)
    else:
        monkeypatch.setitem(target.__dict__, "".join(list(name)), method.__get__(target))
    SingleToneRFEvent("rf", ch(DDS[1]), *tone(101.0, 1.0, 41.0), ns(2400.0))
    assert seen == [name]


@pytest.mark.parametrize("where", ["class", "object"])
@pytest.mark.parametrize("later", ["check_freq", "check_phase"])
def test_a_check_that_replaces_a_later_one_is_obeyed_within_the_event(monkeypatch, rf_system, later, where):
    # An event checks amplitude, then frequency, then phase: an amplitude check of a
    # script's that puts another check on the object has it run in the same event.
    target = rf_system.get_hw_from_ch_mask(ch(DDS[1]))[0]
    seen = []

    def check_amp(*args):
        seen.append("check_amp")
        target.__dict__[later] = fake(seen, later, lambda self, value, unit: None).__get__(target)
    if where == "class":
        monkeypatch.setattr(hw.DDSHardware, "check_amp", check_amp, raising=False)
    else:
        monkeypatch.setitem(target.__dict__, "check_amp", check_amp)
    monkeypatch.delitem(target.__dict__, later, raising=False)
    try:
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(101.0, 1.0, 41.0), ns(2400.0))
    finally:
        target.__dict__.pop(later, None)
    assert seen == ["check_amp", later]


@pytest.mark.parametrize("where", ["base", "dds-class"])
def test_time_check_overrides_win_after_plain_calls(monkeypatch, rf_system, where):
    seen = []
    if where == "base":
        monkeypatch.setattr(hw.Hardware, "check_time", lambda self, value, unit, edge=False, **kw: seen.append(edge))
    else:
        original = hw.DDSHardware.check_time
        monkeypatch.setattr(hw.DDSHardware, "check_time",
                            lambda self, value, unit, **kw: seen.append(kw) or original(self, value, unit, **kw))
    SingleToneRFEvent("rf", ch(DDS[1]), *tone(101.0, 1.0, 41.0), ns(2400.0))
    assert seen == ([True] if where == "base" else [{"edge": True}])


def test_a_bound_that_is_a_property_is_read_on_every_check(monkeypatch, rf_system):
    reads = []

    def freq_max(self):
        reads.append(1)
        return (np.array(400.0), Units.MHz)
    monkeypatch.setattr(hw.DDSHardware, "_freq_max", property(freq_max))
    for f in (102.0, 103.0):
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(f, 1.0, 41.0), ns(2400.0))
    assert len(reads) == 2
    monkeypatch.setattr(hw.DDSHardware, "_freq_max", property(lambda self: (np.array(50.0), Units.MHz)))
    with pytest.raises(ValueError, match=r"range \(10.0 MHz, 50.0 MHz\)"):
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(104.0, 1.0, 41.0), ns(2400.0))


def widen_in_place(monkeypatch, target, undo):
    bound = hw.DDSHardware._freq_max[0]
    bound[()] = 450.0
    undo.append(lambda: bound.__setitem__((), 400.0))


def own_unit_factor(monkeypatch, target, undo):
    unit = type(Units.MHz)("MHz", 1e-3)
    monkeypatch.setattr(hw.DDSHardware, "_freq_max", (np.array(400.0), unit))
    SingleToneRFEvent("rf", ch(DDS[1]), *tone(105.0, 1.0, 41.0), ns(2400.0))  # keeps the word of this pair
    unit.value = 1.125e-3  # 400 of these are 450 MHz


def base_pair(monkeypatch, target, undo):
    monkeypatch.setattr(hw.Hardware, "_freq_max", (np.array(450.0), Units.MHz), raising=False)
    monkeypatch.delattr(hw.DDSHardware, "_freq_max")


@pytest.mark.parametrize("change", [
    widen_in_place,
    own_unit_factor,
    lambda mp, target, undo: mp.setattr(hw.DDSHardware, "_freq_max", (np.array(450.0), Units.MHz)),
    base_pair,
    lambda mp, target, undo: mp.setattr(target, "_freq_max", (np.array(450.0), Units.MHz), raising=False),
], ids=["array-in-place", "unit-factor", "class-pair", "base-pair", "object-pair"])
def test_bound_changes_are_seen_by_the_next_check(monkeypatch, rf_system, change):
    """A frequency beyond the upper bound is refused; once the bound is widened, in any
    of the ways a script can, the next event is accepted."""
    target = rf_system.get_hw_from_ch_mask(ch(DDS[1]))[0]
    with pytest.raises(ValueError, match=r"range \(10.0 MHz, 400.0 MHz\)"):
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(420.0, 1.0, 41.0), ns(2400.0))
    undo = []
    try:
        change(monkeypatch, target, undo)
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(420.0, 1.0, 41.0), ns(2400.0))
    finally:
        for step in undo:
            step()


def test_a_changed_step_constant_is_seen_once_the_cache_forgets(monkeypatch, rf_system):
    target = rf_system.get_hw_from_ch_mask(ch(DDS[1]))[0]
    SingleToneRFEvent("rf", ch(DDS[1]), *tone(300.0, 1.0, 41.0), ns(2400.0))
    monkeypatch.setattr(target, "_freq_res_steps", target._freq_res_steps // 2, raising=False)
    target._conversion_cache.clear()
    with pytest.raises(ValueError, match=r"range \(10.0 MHz, 400.0 MHz\)"):
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(300.0, 1.0, 41.0), ns(2400.0))


def test_a_new_cache_receives_the_bound_words(rf_system):
    target = rf_system.get_hw_from_ch_mask(ch(DDS[1]))[0]
    SingleToneRFEvent("rf", ch(DDS[1]), *tone(106.0, 1.0, 41.0), ns(2400.0))
    target._conversion_cache = {}
    SingleToneRFEvent("rf", ch(DDS[1]), *tone(107.0, 1.0, 41.0), ns(2400.0))
    assert sorted(k[:2] for k in target._conversion_cache) == [("to_amp", 0.0), ("to_amp", 100.0),
                                                                ("to_freq", 10.0), ("to_freq", 400.0)]


def test_unit_fields_are_read_at_each_conversion(monkeypatch, conversion_hw):
    v = fresh()
    assert Freq(v, Units.MHz)._value == freq_word(v)
    monkeypatch.setattr(Units.MHz, "value", 2e-3)
    assert Freq(v, Units.MHz)._value == freq_word(2 * v)
    monkeypatch.setattr(Units.MHz, "name", "MHz2")
    assert list(conversion_hw._conversion_cache)[-1][2:] == ("MHz", 2e-3)
    Freq(v, Units.MHz)
    assert list(conversion_hw._conversion_cache)[-1][2:] == ("MHz2", 2e-3)


@pytest.mark.parametrize("where", ["class", "object"])
def test_time_limits_are_read_at_each_check(monkeypatch, rf_system, where):
    target = rf_system.get_hw_from_ch_mask(ch(DDS[1]))[0]
    SingleToneRFEvent("rf", ch(DDS[1]), *tone(108.0, 1.0, 41.0), ns(2400.0))
    monkeypatch.setattr(hw.DDSHardware if where == "class" else target, "_time_min_edge_ns", 5000.0, raising=False)
    with pytest.raises(ValueError, match="smaller than the minimum edge time 5000.0 ns!"):
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(109.0, 1.0, 41.0), ns(2400.0))


def test_parameter_records_follow_the_logger_level_at_each_conversion(conversion_hw, log_records):
    handler = log_records("velmarin_sequence_generator.hardware.hardware")
    logger = logging.getLogger("velmarin_sequence_generator.hardware.hardware")
    seen = []
    for level in (logging.WARNING, logging.DEBUG, logging.WARNING, logging.DEBUG):
        logger.setLevel(level)
        before = len(handler.records)
        Freq(fresh() + 1e-9, Units.MHz)
        seen.append(len(handler.records) - before)
    assert seen == [0, 1, 0, 1]


# Stores through the object's attributes (setattr and del, not the dictionary), after the
# plain path has answered for the object's dictionary as it was; "swap" first removes
# another attribute so that the dictionary holds as many entries as before.
@pytest.mark.parametrize("swap", [False, True], ids=["added", "swapped"])
@pytest.mark.parametrize("name, answer, make, word", CONVERSION_OVERRIDES, ids=[o[0] for o in CONVERSION_OVERRIDES])
def test_attributes_stored_on_the_object_win_at_the_next_call(monkeypatch, conversion_hw, swap, name, answer, make,
                                                             word):
    monkeypatch.setattr(conversion_hw, "_scratch", 1, raising=False)
    for _ in range(2):
        Freq(fresh(), Units.MHz), Amp(fresh(), Units.percent), Time(fresh() * 1000, Units.ns)
    if swap:
        monkeypatch.delattr(conversion_hw, "_scratch")
    seen = []
    monkeypatch.setattr(conversion_hw, name, fake(seen, name, answer).__get__(conversion_hw), raising=False)
    v = fresh()
    parameter = make(v)
    assert name in seen
    if word is not None:
        assert parameter._value == word(v)
    monkeypatch.undo()
    v = fresh()
    assert Freq(v, Units.MHz)._value == freq_word(v)


@pytest.mark.parametrize("name", ["check_freq", "check_amp", "check_time"])
def test_checks_stored_on_the_object_win_at_the_next_check(monkeypatch, rf_system, name):
    target = rf_system.get_hw_from_ch_mask(ch(DDS[1]))[0]
    monkeypatch.setattr(target, "_scratch", 1, raising=False)
    for value in (101.0, 102.0):
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(value, 1.0, 41.0), ns(2400.0))
    monkeypatch.delattr(target, "_scratch")

    def refuse(self, *args, **kwargs):
        raise ValueError("refused by " + name)

    monkeypatch.setattr(target, name, refuse.__get__(target), raising=False)
    with pytest.raises(ValueError, match="refused by " + name):
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(103.0, 1.0, 41.0), ns(2400.0))


# Events whose checks refuse, each with the check's own message.
REFUSED_EVENTS = [
    (lambda: (tone(450.0, 1.0, 41.0), ns(2400.0)), r"Frequency 449\.99\d* MHz is out of {25}range \(10\.0 MHz"),
    (lambda: (tone(100.0, 1.0, 120.0), ns(2400.0)), r"Amplitude 120\.0\d* % is out of {25}range \(0\.0 %, 100\.0 %\)"),
    (lambda: (tone(100.0, 1.0, 41.0), ns(400.0)), "smaller than the minimum edge time 1296.0 ns!"),
]


@pytest.mark.parametrize("make, message", REFUSED_EVENTS, ids=["freq", "amp", "edge"])
def test_checks_of_an_object_the_plan_does_not_know_keep_their_messages(monkeypatch, rf_system, make, message):
    """An object whose dictionary shadows a method its checks do not use (so that nothing
    is known of its lookups) still has the hardware's own checks run, as Python calls them."""
    target = rf_system.get_hw_from_ch_mask(ch(DDS[1]))[0]
    monkeypatch.setattr(target, "from_phase", hw.DDSHardware.from_phase.__get__(target), raising=False)
    params, time = make()
    with pytest.raises(ValueError, match=message):
        SingleToneRFEvent("rf", ch(DDS[1]), *params, time)
    monkeypatch.undo()
    params, time = make()
    with pytest.raises(ValueError, match=message):
        SingleToneRFEvent("rf", ch(DDS[1]), *params, time)


def test_cache_fields_stored_on_the_object_are_read_at_the_next_call(monkeypatch, conversion_hw):
    for _ in range(2):
        Freq(fresh(), Units.MHz)
    mine = {}
    monkeypatch.setattr(conversion_hw, "_conversion_cache", mine)
    v = fresh()
    Freq(v, Units.MHz)
    assert list(mine) == [("to_freq", v, "MHz", Units.MHz.value)]
    monkeypatch.setattr(conversion_hw, "_max_cache_size", 1)
    w = fresh()
    Freq(w, Units.MHz)
    assert list(mine) == [("to_freq", w, "MHz", Units.MHz.value)]


# The logger's own fields, stored through its attributes after a conversion asked it.
@pytest.mark.parametrize(
    "change, recorded",
    [
        (lambda logger: setattr(logger, "disabled", True), 0),
        (lambda logger: setattr(logger, "isEnabledFor", lambda level: True), 1),
        (lambda logger: setattr(logger, "_cache", {logging.DEBUG: True}), 1),
        (lambda logger: logger._cache.__setitem__(logging.DEBUG, True), 1),
        (lambda logger: logger.setLevel(logging.DEBUG), 1),
    ],
    ids=["disabled", "isEnabledFor", "new _cache", "_cache entry", "setLevel"],
)
def test_logger_fields_changed_after_a_conversion_are_seen(conversion_hw, log_records, hardware_logger, change, recorded):
    handler = log_records("velmarin_sequence_generator.hardware.hardware")
    hardware_logger.setLevel(logging.WARNING if recorded else logging.DEBUG)
    for _ in range(2):
        Freq(fresh() + 1e-9, Units.MHz)
    before = len(handler.records)
    change(hardware_logger)
    Freq(fresh() + 1e-9, Units.MHz)
    assert len(handler.records) - before == recorded


# The logger's class changed, or its whole dictionary replaced, after conversions asked it.
@pytest.mark.parametrize(
    "change, recorded",
    [
        (lambda mp, logger: mp.setattr(type(logger), "isEnabledFor", lambda self, level: True), 1),
        (lambda mp, logger: mp.setattr(logger, "__dict__", {**vars(logger), "disabled": True}), 0),
        (lambda mp, logger: mp.setattr(logger, "__dict__", {**vars(logger), "_cache": {logging.DEBUG: True}}), 1),
    ],
    ids=["class isEnabledFor", "new dictionary disabled", "new dictionary _cache"],
)
def test_logger_class_or_dictionary_changed_after_a_conversion_is_seen(monkeypatch, conversion_hw, log_records,
                                                                      change, recorded):
    handler = log_records("velmarin_sequence_generator.hardware.hardware")
    logger = logging.getLogger("velmarin_sequence_generator.hardware.hardware")
    logger.setLevel(logging.WARNING if recorded else logging.DEBUG)
    for _ in range(2):
        Freq(fresh() + 1e-9, Units.MHz)
    before = len(handler.records)
    change(monkeypatch, logger)
    Freq(fresh() + 1e-9, Units.MHz)
    assert len(handler.records) - before == recorded
    monkeypatch.undo()
    logger._cache.clear()


def test_a_logger_put_in_the_module_after_conversions_takes_the_next_record(monkeypatch, conversion_hw):
    for _ in range(2):
        Freq(fresh() + 1e-9, Units.MHz)
    mine = logging.getLogger("test.hardware.own")
    mine.propagate = False
    collected = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = collected.append
    mine.addHandler(handler)
    mine.setLevel(logging.DEBUG)
    monkeypatch.setattr(hw, "logger", mine)
    try:
        Freq(fresh() + 1e-9, Units.MHz)
        assert [r.name for r in collected] == ["test.hardware.own"]
    finally:
        mine.removeHandler(handler)


@pytest.mark.parametrize("extra", [0, 1, 6, 7, 8, 9, 15, 16, 17, 24, 28])
def test_a_method_put_in_place_of_the_last_attribute_is_seen(conversion_hw, extra):
    """The object's dictionary keeps its size when its last attribute gives way to a
    method of the same object: only the last key differs, wherever it falls."""
    saved = dict(conversion_hw.__dict__)
    seen = []
    try:
        for i in range(extra):
            setattr(conversion_hw, f"extra_{i}", i)
        # The class's objects have met the name before: its slot is there to take.
        conversion_hw.to_freq = None
        del conversion_hw.to_freq
        Freq(fresh(), Units.MHz)
        Freq(fresh(), Units.MHz)  # answered from what the last call kept
        del conversion_hw.__dict__[list(conversion_hw.__dict__)[-1]]
        conversion_hw.to_freq = fake(seen, "to_freq", lambda self, value, unit: np.int32(7)).__get__(conversion_hw)
        assert Freq(fresh(), Units.MHz)._value == 7
        assert seen == ["to_freq"]
    finally:
        conversion_hw.__dict__.clear()
        conversion_hw.__dict__.update(saved)


def test_a_new_class_of_the_same_object_is_seen(monkeypatch, conversion_hw):
    seen = []

    class Mine(type(conversion_hw)):
        to_freq = fake(seen, "to_freq", lambda self, value, unit: np.int32(7))

    Freq(fresh(), Units.MHz)
    Freq(fresh(), Units.MHz)
    monkeypatch.setattr(conversion_hw, "__class__", Mine)
    assert Freq(fresh(), Units.MHz)._value == 7
    monkeypatch.undo()
    v = fresh()
    assert Freq(v, Units.MHz)._value == freq_word(v)
    assert seen == ["to_freq"]


def test_a_new_dictionary_of_the_same_object_is_seen(monkeypatch, conversion_hw):
    Freq(fresh(), Units.MHz)
    Freq(fresh(), Units.MHz)
    seen = []
    own = dict(conversion_hw.__dict__, to_freq=fake(seen, "to_freq", lambda self, value, unit: np.int32(7)).__get__(
        conversion_hw))
    monkeypatch.setattr(conversion_hw, "__dict__", own)
    assert Freq(fresh(), Units.MHz)._value == 7
    assert seen == ["to_freq"]


# ---------------------------------------------------------------------------------
# Every way a script changes an object's attributes, after conversions have read them.

def store_in_a_loop(obj, name, value):
    """A store the interpreter has run often enough to specialise."""
    scope = {}
    exec(f"def store(obj, value):\n    for _ in range(100):\n        obj.{name} = value", scope)
    scope["store"](obj, value)


def delete_in_a_loop(obj, name):
    scope = {}
    exec(f"def delete(obj):\n    for _ in range(100):\n        obj.{name} = None\n        del obj.{name}", scope)
    scope["delete"](obj)


def clear_and_refill(obj, kept):
    obj.__dict__.clear()
    obj.__dict__.update(kept)


def of_a_subclass(obj, name, value):
    obj.__class__ = type("Mine", (type(obj),), {name: property(lambda self: value)})


STORES = {
    "setattr": setattr,
    "loop": store_in_a_loop,
    "object.__setattr__": object.__setattr__,
    "__dict__ item": lambda obj, name, value: obj.__dict__.__setitem__(name, value),
    "vars update": lambda obj, name, value: vars(obj).update({name: value}),
    "new __dict__": lambda obj, name, value: setattr(obj, "__dict__", dict(obj.__dict__, **{name: value})),
    "__class__": of_a_subclass,
}

REMOVALS = {
    "delattr": delattr,
    "loop": delete_in_a_loop,
    "object.__delattr__": object.__delattr__,
    "del __dict__ item": lambda obj, name: obj.__dict__.__delitem__(name),
    "__dict__.clear": lambda obj, name: clear_and_refill(obj, {k: v for k, v in obj.__dict__.items() if k != name}),
    "new __dict__": lambda obj, name: setattr(obj, "__dict__", {k: v for k, v in obj.__dict__.items() if k != name}),
}


def refuse(*args, **kwargs):
    raise ValueError("refused by the object")


def rf(f):
    return SingleToneRFEvent("rf", ch(DDS[1]), *tone(f, 1.0, 41.0), ns(2400.0))


def accepts(f):
    try:
        rf(f)
    except ValueError:
        return False
    return True


def refills_to_one(target):
    """The bound words stored again into the emptied cache: one stays where it holds one."""
    target._conversion_cache.clear()
    return accepts(108.0) and len(target._conversion_cache) == 1


# (attribute of a hardware object, what is stored, whether the next event followed it). The
# checks read the object's attributes as conversions do.
HARDWARE_ATTRIBUTES = {
    "cache": ("_conversion_cache", dict,
              lambda target, cache: accepts(108.0) and ("to_freq", 400.0, "MHz", 1e-3) in cache),
    "max size": ("_max_cache_size", lambda: 1, lambda target, size: refills_to_one(target)),
    "constant": ("_freq_max", lambda: (np.array(450.0), Units.MHz), lambda target, bound: accepts(420.0)),
    "method": ("check_freq", lambda: refuse, lambda target, method: not accepts(108.0)),
}


@pytest.mark.parametrize("store", STORES.values(), ids=STORES.keys())
@pytest.mark.parametrize("name, make, followed", HARDWARE_ATTRIBUTES.values(), ids=HARDWARE_ATTRIBUTES.keys())
def test_an_attribute_stored_after_conversions_decides_the_next_one(rf_system, store, name, make, followed):
    target = rf_system.get_hw_from_ch_mask(ch(DDS[1]))[0]
    for f in (101.0, 102.0):
        rf(f)
    value = make()
    store(target, name, value)
    assert followed(target, value)


@pytest.mark.parametrize("remove", REMOVALS.values(), ids=REMOVALS.keys())
@pytest.mark.parametrize("name, make, followed", [HARDWARE_ATTRIBUTES["constant"], HARDWARE_ATTRIBUTES["method"]],
                         ids=["constant", "method"])
def test_an_attribute_removed_after_conversions_no_longer_decides(rf_system, remove, name, make, followed):
    target = rf_system.get_hw_from_ch_mask(ch(DDS[1]))[0]
    value = make()
    setattr(target, name, value)
    assert followed(target, value)
    assert followed(target, value)
    remove(target, name)
    assert not followed(target, value)


# (field of a unit, what is stored, the unit's part of the cache key of the upper bound)
UNIT_FIELDS = {
    "value": ("value", 1.125e-3, ("MHz", 1.125e-3)),  # 400 of these are 450 MHz
    "name": ("name", "MHz2", ("MHz2", 1e-3)),
}


@pytest.mark.parametrize("store", STORES.values(), ids=STORES.keys())
@pytest.mark.parametrize("name, value, keyed", UNIT_FIELDS.values(), ids=UNIT_FIELDS.keys())
def test_a_unit_field_stored_after_conversions_decides_the_next_one(monkeypatch, rf_system, store, name, value,
                                                                    keyed):
    """The upper bound in a unit of its own: the next check reads the unit's fields."""
    target = rf_system.get_hw_from_ch_mask(ch(DDS[1]))[0]
    unit = Unit("MHz", 1e-3)
    monkeypatch.setattr(hw.DDSHardware, "_freq_max", (np.array(400.0), unit))
    for f in (101.0, 102.0):
        rf(f)
    store(unit, name, value)
    assert accepts(420.0) == (name == "value")
    assert ("to_freq", 400.0, *keyed) in target._conversion_cache


# ---------------------------------------------------------------------------------
# The dict a hardware object gets when its class initialises it: the checks remember what
# they read from it until it changes, and only while it is the object's __dict__.

LOW_MAX = (np.array(50.0), Units.MHz)


def checks_100_mhz(target):
    """Whether target's own frequency check accepts 100 MHz (refused under LOW_MAX)."""
    word = target.to_freq(np.array(100.0), Units.MHz)
    try:
        target.check_freq(word, Units.MHz)
    except ValueError:
        return False
    return True


def test_a_dict_held_before_the_initialisation_stays_the_objects():
    class Holding(hw.DDSHardware):
        def __init__(self):
            self.held = vars(self)
            super().__init__(slots=[])

    target = Holding()
    assert vars(target) is target.held
    assert checks_100_mhz(target) and checks_100_mhz(target)
    target.held["_freq_max"] = LOW_MAX
    assert not checks_100_mhz(target)


def test_only_the_objects_current_dict_decides(dds):
    assert checks_100_mhz(dds) and checks_100_mhz(dds)
    first = vars(dds)
    dds.__dict__ = dict(first)
    first["_freq_max"] = LOW_MAX
    assert checks_100_mhz(dds)
    dds.__dict__ = first
    assert not checks_100_mhz(dds)
    del first["_freq_max"]
    assert checks_100_mhz(dds)
    vars(dds).update(_freq_max=LOW_MAX)
    assert not checks_100_mhz(dds)


class Uninitialised(hw.DDSHardware):
    """Fields set without the class's __init__: its attributes stay inline values, whose
    stores no dict watcher sees."""

    def __init__(self):
        self._conversion_cache = collections.OrderedDict()  # (a dict would take the freed memory)
        self._max_cache_size = 100


def test_an_answer_kept_for_a_freed_dict_never_serves_a_new_one():
    """A new dict may take the memory of a freed one."""
    for _ in range(200):
        gone = hw.DDSHardware(slots=[])
        assert checks_100_mhz(gone) and checks_100_mhz(gone)
        del gone
        target = Uninitialised()
        vars(target)  # made now, where the freed dict was
        assert checks_100_mhz(target)
        store_in_a_loop(target, "_freq_max", LOW_MAX)
        assert not checks_100_mhz(target)
