"""Exportable objects and the cyclic garbage collector: every parameter and event is tracked,
whatever way a script makes one part of a reference cycle the collector frees the cycle, and
objects that only the library's own objects hold stay alive through collections."""

import copy
import gc
import random
import weakref

import pytest

from velmarin_sequence_generator import (
    Amp,
    ChannelMask,
    DDSHardware,
    DIOEvent,
    DIOHardware,
    Freq,
    Phase,
    Sequence,
    SingleToneRFEvent,
    Time,
    Units,
)
from velmarin_sequence_generator.base.jsonexportable import JSONexportable
from velmarin_sequence_generator.parameter.parameter import JSONexportableParameter, Parameter

MHz, degree, percent, us = Units.MHz, Units.degree, Units.percent, Units.us


@pytest.fixture
def rack(dds_rack):
    yield dds_rack
    for cls in (Freq, Phase, Amp, Time, SingleToneRFEvent):
        cls.clear()


# Values nobody else uses, so that registering files the object itself.
_counter = iter(range(1, 10**6))


def fresh(kind, rack):
    k = next(_counter)
    if kind == "freq":
        return Freq(20.0 + k * 1e-3, MHz)
    if kind == "phase":
        return Phase((k % 300) * 1.0, degree)
    if kind == "time":
        return Time(2.0 + k * 1e-3, us)
    if kind == "time_sum":  # made by arithmetic, not by the class's initialiser
        return Time(2.0, us) + Time(k * 1e-3, us)
    if kind == "rf":
        return SingleToneRFEvent(
            "pulse", rack[DDSHardware].channel(0, slot=1), Freq(20.0 + k * 1e-3, MHz), Phase(1.0, degree),
            Amp(3.0, percent), Time(2.0, us))
    if kind == "dio":
        return DIOEvent("edge", rack[DIOHardware].channel(), Time(2.0 + k * 1e-3, us), 1)
    raise AssertionError(kind)


def collected(ref):
    gc.collect()
    return ref() is None


@pytest.mark.parametrize("registered", [False, True], ids=["built", "registered"])
@pytest.mark.parametrize(
    "kind, attribute",
    [
        ("freq", "_name"),  # a field of the exportable base
        ("freq", "_value"),  # a slot of the parameter classes
        ("freq", "extra"),  # a new entry of the instance dict
        ("phase", "_unit"),
        ("time", "_hash_cache"),
        ("time_sum", "_name"),
        ("rf", "_ch_mask"),  # a field of the event classes
        ("rf", "_name"),
        ("rf", "_freq"),
        ("dio", "_time"),
    ],
)
def test_cycle_through_an_assignment_is_freed(rack, kind, attribute, registered):
    obj = fresh(kind, rack)
    if registered:
        assert obj.register() is obj
    ref = weakref.ref(obj)
    setattr(obj, attribute, [obj])
    type(obj).clear()  # the family no longer holds it
    del obj
    assert collected(ref)


@pytest.mark.parametrize(
    "make_cycle",
    [
        lambda obj: obj.__dict__.__setitem__("extra", obj),
        lambda obj: vars(obj).update(extra=[obj]),
        lambda obj: setattr(obj, "__dict__", {"extra": obj}),
    ],
    ids=["__dict__", "vars", "new __dict__"],
)
@pytest.mark.parametrize("kind", ["freq", "time", "time_sum"])
def test_cycle_through_the_instance_dict_is_freed(rack, kind, make_cycle):
    obj = fresh(kind, rack)
    obj.register()
    ref = weakref.ref(obj)
    make_cycle(obj)
    type(obj).clear()
    del obj
    assert collected(ref)


def test_cycle_through_a_dict_held_before_filing_is_freed(rack):
    obj = fresh("freq", rack)
    held = obj.__dict__
    obj.register()
    held["extra"] = obj
    ref = weakref.ref(obj)
    Freq.clear()
    del obj, held
    assert collected(ref)


@pytest.mark.parametrize("kind", ["rf", "dio"])
def test_what_only_an_event_holds_survives_collections(rack, kind):
    event = fresh(kind, rack)
    fields = ["_time"] + (["_freq", "_phase", "_amp"] if kind == "rf" else [])
    members = {f: getattr(event, f).get_content() for f in fields}
    held = [weakref.ref(getattr(event, f)) for f in fields]
    channels = event._ch_mask.to_idx_list()
    content = event.get_content()
    seq = Sequence("s")
    seq += event
    gc.collect()
    assert all(ref() is not None for ref in held)
    assert {f: getattr(event, f).get_content() for f in fields} == members
    assert event._ch_mask.to_idx_list() == channels
    assert event.get_content() == content


def test_parameters_behave_alike_whatever_the_collector_watches(rack):
    # Copies (made through the instance dict), equality, hashing and filing are those of
    # an object the collector watches.
    a = fresh("freq", rack)
    b = copy.copy(a)
    c = copy.deepcopy(a)
    assert a == b == c and hash(a) == hash(b) == hash(c)
    assert a.register() is a
    assert b.register() is a and c.register() is a
    assert b._idx == -1


@pytest.mark.parametrize("own_init", [False, True], ids=["inherited __init__", "own __init__"])
def test_subclasses_of_the_package_classes(rack, own_init):
    if own_init:

        class MyFreq(Freq):
            def __init__(self, value, unit, name=""):
                super().__init__(value, unit, name)
                self.note = "mine"

    else:

        class MyFreq(Freq):
            pass

    k = next(_counter)
    mine = MyFreq(20.0 + k * 1e-3, MHz, "x")
    plain = Freq(20.0 + k * 1e-3, MHz, "y")
    assert mine == plain and mine.get_content() == plain.get_content()
    assert (getattr(mine, "note", None) == "mine") is own_init
    ref = weakref.ref(mine)
    mine.cycle = mine
    del mine
    assert collected(ref)


@pytest.mark.parametrize(
    "build",
    [
        lambda rack: Freq(20.0, Units.ns),  # a unit of another quantity
        lambda rack: SingleToneRFEvent("pulse", rack[DDSHardware].channel(0, slot=1) | rack[DDSHardware].channel(
            1, slot=1), Freq(20.0, MHz), Phase(1.0, degree), Amp(3.0, percent), Time(2.0, us)),
    ],
    ids=["parameter", "event"],
)
def test_refused_construction_leaves_nothing_behind(rack, build):
    for _ in range(3):
        with pytest.raises(ValueError):
            build(rack)
    gc.collect()


@pytest.mark.parametrize("kind, family", [("freq", Freq), ("time", Time), ("rf", SingleToneRFEvent.__mro__[1])])
def test_registration_files_into_the_dicts_the_family_holds_now(rack, kind, family):
    saved = family._instances, family._instance_dict
    try:
        first = fresh(kind, rack)
        assert first.register() is first and first in saved[1]
        family._instances, family._instance_dict = {}, {}
        second = fresh(kind, rack)
        second.register()
        assert list(family._instances.values()) == [second] and family._instance_dict == {second: second._idx}
        assert all(v is not second for v in saved[0].values())
    finally:
        family._instances, family._instance_dict = saved


@pytest.mark.parametrize("method", ["mark", "register"])
def test_a_method_put_on_a_package_class_later_is_called(rack, monkeypatch, method):
    # The event's constructor files its time, and its marking marks the time: both through
    # the time's own methods, found anew after the class changed.
    calls = []
    original = getattr(Time, method)

    def spy(self):
        calls.append(self)
        return original(self)

    for round_ in range(2):
        event = fresh("dio", rack)
        event.mark()
        if round_ == 0:
            assert calls == []
            monkeypatch.setattr(Time, method, spy)
    assert calls and all(isinstance(t, Time) for t in calls)


def test_a_unit_changed_after_use_is_checked_again(rack):
    unit = copy.copy(MHz)
    Freq(20.5, unit)  # the unit seen holding text and numbers only
    box = []
    unit.extra = box  # now it leads to a list
    obj = Freq(20.25, unit)
    box.append(obj)
    ref = weakref.ref(obj)
    del obj, unit, box
    assert collected(ref)


def _unit_leading_to_a_list():
    unit = copy.copy(MHz)
    unit.extra = []
    return unit


class _MyFreq(Freq):
    pass


@pytest.mark.parametrize(
    "make, tracked",
    [
        (lambda k: Freq(20.0 + k * 1e-3, MHz), False),
        (lambda k: Time(2.0 + k * 1e-3, us, "t"), False),
        (lambda k: Amp(1.0 + (k % 90) * 0.5, percent, ("a", (1, None))), False),  # a tuple of atoms
        (lambda k: Phase((k % 300) * 1.0, degree, name=[]), True),  # a name that can hold anything
        (lambda k: Amp(1.0 + (k % 90) * 0.5, percent, {"note": "x"}), True),
        (lambda k: Amp(1.0 + (k % 90) * 0.5, percent, ("a", [])), True),  # a tuple leading on
        (lambda k: Freq(20.0 + k * 1e-3, _unit_leading_to_a_list()), True),  # a unit of the script's
        (lambda k: _MyFreq(20.0 + k * 1e-3, MHz), True),  # a script's subclass
    ],
    ids=["freq", "named time", "tuple name", "list name", "dict name", "tuple name leading on",
         "unit leading on", "subclass"],
)
def test_a_new_parameter_is_tracked_where_it_can_lead_back(rack, make, tracked):
    # As the interpreter does for a tuple or dict, a parameter that refers only to objects
    # that cannot lead back to it (numbers, text, the ready-made units, tuples of those) is
    # not tracked; filing and collections change nothing of that.
    made = make(next(_counter))
    assert gc.is_tracked(made) is tracked
    assert made.register() is made and gc.is_tracked(made) is tracked
    hash(made)
    gc.collect()
    assert gc.is_tracked(made) is tracked


def _initialised_again(obj, name):
    type(obj).__init__(obj, 20.0 if isinstance(obj, Freq) else 2.0, MHz if isinstance(obj, Freq) else us, name)


def _subclassed(obj, value):
    obj.__class__ = type("Mine", (type(obj),), {})
    obj.extra = value


# Every way a script can store into a parameter that is not tracked: each tracks it again
# first (unless what is stored cannot lead back), so the cycle made is freed.
_STORES = {
    "field": lambda obj, v: setattr(obj, "_name", v),
    "field descriptor": lambda obj, v: JSONexportable.__dict__["_content_cache"].__set__(obj, v),
    "field by object.__setattr__": lambda obj, v: object.__setattr__(obj, "_hash_cache", v),
    "slot": lambda obj, v: setattr(obj, "_value", v),
    "slot descriptor": lambda obj, v: JSONexportableParameter.__dict__["_unit"].__set__(obj, v),
    "slot by object.__setattr__": lambda obj, v: object.__setattr__(obj, "_value", v),
    "new attribute": lambda obj, v: setattr(obj, "extra", v),
    "__dict__": lambda obj, v: obj.__dict__.__setitem__("extra", v),
    "vars": lambda obj, v: vars(obj).update(extra=v),
    "new __dict__": lambda obj, v: setattr(obj, "__dict__", {"extra": v}),
    "__dict__ descriptor": lambda obj, v: Parameter.__dict__["__dict__"].__set__(obj, {"extra": v}),
    "__getstate__ after an attribute": lambda obj, v: (setattr(obj, "n", 1), obj.__getstate__()[0].update(extra=v)),
    "__class__": _subclassed,
    "__init__ again": _initialised_again,
    "parameter __init__": lambda obj, v: JSONexportableParameter.__init__(obj, obj._value, obj._unit, v),
    "base __init__": lambda obj, v: Parameter.__init__(obj, obj._value, obj._unit, v),
    "exportable __init__": lambda obj, v: JSONexportable.__init__(obj, v),
}


@pytest.mark.parametrize("store", _STORES.values(), ids=_STORES.keys())
@pytest.mark.parametrize("kind", ["freq", "time"])
def test_a_store_into_an_untracked_parameter_tracks_it(rack, kind, store):
    obj = fresh(kind, rack)
    assert not gc.is_tracked(obj)
    ref = weakref.ref(obj)
    store(obj, [obj])
    assert gc.is_tracked(obj)
    type(obj).clear()
    del obj
    assert collected(ref)


@pytest.mark.parametrize("field", ["_content_cache", "_hash_cache", "_idx", "_marked", "_name"])
@pytest.mark.parametrize("kind", ["freq", "time"])
def test_each_field_of_an_untracked_parameter_tracks_it_when_a_cycle_is_stored(rack, kind, field):
    obj = fresh(kind, rack)
    assert not gc.is_tracked(obj)
    ref = weakref.ref(obj)
    JSONexportable.__dict__[field].__set__(obj, {"back": obj})
    assert gc.is_tracked(obj)
    del obj
    assert collected(ref)


@pytest.mark.parametrize("store", [lambda obj: setattr(obj, "_name", "text"), lambda obj: obj.register(),
                                   lambda obj: hash(obj), lambda obj: obj.mark(),
                                   lambda obj: setattr(obj, "_content_cache", (1, ("a", None)))],
                         ids=["name", "register", "hash", "mark", "tuple of atoms"])
def test_a_store_that_cannot_lead_back_leaves_it_untracked(rack, store):
    obj = fresh("freq", rack)
    store(obj)
    assert not gc.is_tracked(obj)


@pytest.mark.xfail(strict=True, reason="object.__setattr__ puts a new name into the instance dict without the "
                                       "class's assignment, which alone could track the object")
def test_object_setattr_of_a_new_name_into_an_untracked_parameter(rack):
    obj = fresh("freq", rack)
    ref = weakref.ref(obj)
    object.__setattr__(obj, "extra", [obj])
    del obj
    assert collected(ref)


def test_slots_behind_their_new_descriptors_read_and_delete_as_slots(rack):
    obj = fresh("freq", rack)
    value = obj._value
    del obj._value
    with pytest.raises(AttributeError) as info:
        obj._value
    assert str(info.value) == "'velmarin_sequence_generator.parameter.parameter.Freq' object has no attribute '_value'"
    with pytest.raises(AttributeError):
        del obj._value
    with pytest.raises(TypeError):
        JSONexportableParameter.__dict__["_value"].__set__(object(), 1.0)
    obj._value = value
    assert obj._value is value and Freq._value is JSONexportableParameter.__dict__["_value"]


@pytest.mark.parametrize("kind", ["freq", "time"])
@pytest.mark.parametrize("through", ["name", "unit"])
def test_cycle_through_a_value_given_at_construction_is_freed(rack, kind, through):
    box = []
    unit = MHz if kind == "freq" else us
    if through == "unit":
        unit = copy.copy(unit)
        unit.extra = box
    cls = Freq if kind == "freq" else Time
    obj = cls(20.0 + next(_counter) * 1e-3, unit, box if through == "name" else "")
    box.append(obj)  # no assignment to the object: it learns nothing of the cycle
    ref = weakref.ref(obj)
    del obj, box, unit
    assert collected(ref)


@pytest.mark.parametrize("kind", ["rf", "dio"])
def test_the_hash_taken_first_is_the_one_kept(rack, kind):
    # The first hash is computed from the fields; later ones read the kept int.
    obj = fresh(kind, rack)
    assert obj._hash_cache is None
    first = hash(obj)
    assert first == obj._hash_cache == hash(obj) == obj.__hash__() == hash(obj.content_v())
    assert {obj: 1}[obj] == 1


def test_a_register_put_on_the_parameter_itself_is_called(rack):
    fresh("dio", rack)  # the class's own method found once before
    time = Time(2.0 + next(_counter) * 1e-3, us)
    calls = []
    time.register = lambda: calls.append(time) or time
    DIOEvent("edge", rack[DIOHardware].channel(), time, 1)
    assert calls == [time] and time._idx == -1


def test_an_index_put_on_a_package_class_later_is_read(rack, monkeypatch):
    for round_ in range(2):
        event = fresh("dio", rack)
        assert event._time._idx in event.content_v()
        if round_ == 0:
            assert 424242 not in event.content_v()
            monkeypatch.setattr(Time, "_idx", property(lambda self: 424242))
    assert 424242 in event.content_v()


class _Box:
    """A member a mask's set can hold that could lead back to the event (it takes attributes)."""

    __hash__ = object.__hash__


def _left_of(members, removed):
    # A set whose table still marks the place of a member taken out.
    for m in [m for m in members if removed(m)]:
        members.discard(m)
    return members


def _plain_event(channels):
    from velmarin_sequence_generator import ChannelMask
    from velmarin_sequence_generator.event.event import Event

    mask = ChannelMask([3])
    mask._channels = channels
    return Event("e", mask, Time(2.0 + next(_counter) * 1e-3, us))


@pytest.mark.parametrize(
    "make",
    [
        lambda rack: fresh("rf", rack),
        lambda rack: fresh("dio", rack),
        lambda rack: _plain_event({3}),
        lambda rack: _plain_event(frozenset([3])),
        lambda rack: _plain_event({3.0 + 0.5}),  # one member, not an int
        lambda rack: _plain_event({_Box()}),  # one member that could lead back
        lambda rack: _plain_event(_left_of({3, _Box()}, lambda m: isinstance(m, _Box))),
        lambda rack: _plain_event(_left_of({3, _Box()}, lambda m: m == 3)),
    ],
    ids=["rf", "dio", "int", "frozen int", "float", "object", "int left after a removal", "object left after a removal"],
)
def test_a_new_event_is_tracked(rack, make):
    # An event refers to its mask, whose set a script may change at any time: it is tracked
    # whatever the set holds now, when made, when filed and after collections.
    made = make(rack)
    assert gc.is_tracked(made)
    assert made.register() is made and gc.is_tracked(made)
    gc.collect()
    assert gc.is_tracked(made)


def test_cycle_through_the_mask_of_a_new_event_is_freed(rack):
    box = _Box()
    event = _plain_event({box})
    box.event = event  # event -> mask -> set -> box -> event
    ref = weakref.ref(event)
    del event, box
    assert collected(ref)


@pytest.mark.parametrize("kinds", [("freq", "phase", "time"), ("rf", "dio"), ("time_sum",)])
def test_a_tuple_of_fresh_objects_stays_tracked_through_collections(rack, kinds):
    # The interpreter untracks a tuple at a collection only when none of its members is
    # tracked: a tuple of exportables stays tracked, so a cycle through it is found.
    held = tuple(fresh(kind, rack) for kind in kinds)
    gc.collect(0)
    gc.collect()
    assert gc.is_tracked(held)
    assert all(gc.is_tracked(container) for container in ({"k": held[0]}, [held[0]]))


def test_a_tuple_holding_a_watched_object_stays_watched(rack):
    watched = fresh("freq", rack)
    watched.extra = [watched]  # a cycle
    held = (watched, fresh("time", rack))
    gc.collect(0)
    assert gc.is_tracked(held)
    del watched.extra


@pytest.mark.parametrize(
    "container",
    [lambda obj: (obj,), lambda obj: {"k": obj}, lambda obj: ((obj,), 1)],
    ids=["tuple", "dict", "nested tuple"],
)
@pytest.mark.parametrize("kind", ["freq", "rf"])
def test_cycle_through_a_container_left_out_by_a_collection_is_freed(rack, kind, container):
    obj = fresh(kind, rack)
    held = container(obj)
    gc.collect()  # a collection in between: the container holds tracked objects
    setattr(obj, "_name" if kind == "rf" else "extra", held)
    ref = weakref.ref(obj)
    del obj, held
    assert collected(ref)


def test_the_package_leaves_the_collector_as_it_found_it(run_snippet):
    # Nothing of the package runs during collections, and the collector's own settings are
    # the interpreter's.
    out = run_snippet("""
        import gc
        before = gc.get_threshold(), gc.isenabled(), list(gc.callbacks)
        from velmarin_sequence_generator import *
        system = System(); system.clear()
        rack = TESKARDRack("main", DeviceRole.MAIN); rack.add_dds_cards([1]); system.add_device(rack)
        system.build()
        seq = Sequence("s")
        seq += SingleToneRFEvent("p", rack[DDSHardware].channel(0, slot=1), Freq(20, Units.MHz),
                                 Phase(0, Units.degree), Amp(3, Units.percent), Time(2, Units.us))
        seq += DIOEvent("d", rack[DIOHardware].channel(), Time(2, Units.us), 1)
        seq.sync(); seq.get_json_string(None); gc.collect()
        print((gc.get_threshold(), gc.isenabled(), list(gc.callbacks)) == before)
    """).stdout
    assert out.split() == ["True"]


def _dio_channel(rack):
    return rack[DIOHardware].channel()


@pytest.mark.parametrize(
    "make",
    [
        lambda rack: DIOEvent("e", ChannelMask(list(_dio_channel(rack)._channels)), Time(20, us), 1),
        lambda rack: _plain_event({_Box()}),  # a mask that could lead back from the start
    ],
    ids=["mask of one channel", "mask holding an object"],
)
def test_cycle_through_a_mask_changed_after_the_event_was_made_is_freed(rack, make):
    # event -> mask -> set -> tuple -> event, made by changing the mask the event holds:
    # nothing is written into the event itself.
    event = make(rack)
    mask = event._ch_mask
    mask._channels = set(mask._channels) | {(event,)}
    ref = weakref.ref(event)
    del event, mask
    assert collected(ref)


@pytest.mark.parametrize("collect_first", [False, True], ids=["at once", "after a collection"])
@pytest.mark.parametrize(
    "store",
    [
        lambda event, value: JSONexportable.__dict__["_name"].__set__(event, value),
        lambda event, value: setattr(event, "_name", value),
    ],
    ids=["field descriptor", "assignment"],
)
def test_cycle_through_a_tuple_of_events_stored_in_a_field_is_freed(rack, store, collect_first):
    events = (fresh("dio", rack), fresh("rf", rack))
    if collect_first:
        gc.collect()  # the tuple holds tracked members: it stays tracked
    store(events[0], events)
    refs = [weakref.ref(e) for e in events]
    del events
    gc.collect()
    assert [ref() for ref in refs] == [None, None]


# Generated cycles: containers that hold the object, assigned in random order to the
# object's writable fields and (for an event) to the fields of the mask it holds, with
# filings and collections in between. Whatever the order, a collection frees everything
# once the script lets go. (A parameter's unit is left alone: the conversion cache keeps
# the units it met, so a unit made to hold the parameter keeps it alive.)

def _writable_fields(obj):
    """The object's fields that an assignment can set (slots, field descriptors, dict entries)."""
    names = []
    for cls in type(obj).__mro__:
        for name, attr in vars(cls).items():
            if name.startswith("__") or name in names or name == "_global_instance_counter":
                continue
            if isinstance(attr, (property, classmethod, staticmethod)) or callable(attr):
                continue
            if hasattr(type(attr), "__set__"):
                names.append(name)
    if any("__dict__" in vars(cls) for cls in type(obj).__mro__):  # (asking the object would hand its dict out)
        names.append("extra")
    return sorted(names)


class _Ref:
    """A member of a set or key of a dict that refers to an object (hashed by identity)."""

    __slots__ = ("obj",)

    def __init__(self, obj):
        self.obj = obj


def _holding(rng, obj, depth=0):
    """A random container holding obj (possibly inside another container)."""
    kind = rng.choice(["list", "tuple", "dict value", "dict key", "set", "frozenset"] + ["nested"] * (depth < 2))
    if kind == "nested":
        return _holding(rng, _holding(rng, obj, depth + 1), depth + 1)
    if kind == "list":
        return [obj]
    if kind == "tuple":
        return (1, obj)
    if kind == "dict value":
        return {"k": obj}
    if kind == "dict key":
        return {(_Ref(obj),): 1}
    if kind == "set":
        return {(_Ref(obj),)}
    return frozenset([_Ref(obj)])


def _generated_object(kind, rack):
    """The object, and the mask of its own that an event holds (None for a parameter)."""
    k = next(_counter)
    if kind == "freq":
        return Freq(20.0 + k * 1e-3, MHz), None
    if kind == "time":
        return Time(2.0 + k * 1e-3, us), None
    mask = ChannelMask(list((rack[DDSHardware].channel(0, slot=1) if kind == "rf" else _dio_channel(rack))._channels))
    if kind == "rf":
        return SingleToneRFEvent("pulse", mask, Freq(20.0 + k * 1e-3, MHz), Phase(1.0, degree), Amp(3.0, percent),
                                 Time(2.0, us)), mask
    return DIOEvent("edge", mask, Time(2.0 + k * 1e-3, us), 1), mask


def _store(rng, target, name, value):
    """target.name = value, by assignment or (for a field the class describes) through the
    descriptor itself."""
    descriptor = next((vars(c)[name] for c in type(target).__mro__ if name in vars(c)), None)
    if descriptor is not None and rng.random() < 0.5:
        type(descriptor).__set__(descriptor, target, value)
    else:
        setattr(target, name, value)


@pytest.mark.parametrize("seed", range(16))
@pytest.mark.parametrize("kind", ["freq", "time", "rf", "dio"])
def test_generated_cycles_are_freed(rack, kind, seed):
    rng = random.Random(f"{kind}-{seed}")
    obj, held = _generated_object(kind, rack)
    assert gc.is_tracked(obj) is (held is not None)  # a parameter of atoms is not tracked, an event is
    ref = weakref.ref(obj)  # (a mask takes no weak reference: it can only live on through the object)
    steps = [(obj, name) for name in _writable_fields(obj)] + ([(held, "_channels")] * 4 if held else [])
    steps = rng.sample(steps, rng.randint(1, 3))
    if rng.random() < 0.5:
        assert obj.register() is obj
    for target, name in steps:
        if rng.random() < 0.3:
            gc.collect(rng.choice([0, 1, 2]))
        container = _holding(rng, obj)
        if rng.random() < 0.3:
            gc.collect()  # a container of untracked members is untracked here
        _store(rng, target, name, container)
    del obj, held, target, container, steps
    type(ref()).clear()
    assert collected(ref)


def test_asking_for_attributes_of_its_own_makes_no_dictionary(rack):
    """Building an event, exporting its sequence and converting its parameters ask whether
    each parameter holds attributes of its own: asking makes no attribute dictionary for a
    parameter that has none (one per parameter would cost memory on every event)."""
    import orjson

    from velmarin_sequence_generator.sequence.sequence import convert_to_json_member

    channel = rack[DDSHardware].channel(0, slot=1)
    params = (Freq(123.4567, MHz), Phase(12.5, degree), Amp(33.3, percent), Time(2.0, us))
    main = Sequence("main")
    main += SingleToneRFEvent("pulse", channel, *params)
    main.sync()
    orjson.dumps(main.get_main_dict(), default=convert_to_json_member)
    for p in params:
        convert_to_json_member(p)
    assert [type(r) for p in params for r in gc.get_referents(p) if isinstance(r, dict)] == []
    params[0].note = "kept"
    assert [r for r in gc.get_referents(params[0]) if isinstance(r, dict)] == [{"note": "kept"}]
