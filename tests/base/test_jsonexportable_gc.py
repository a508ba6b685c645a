"""Exportable objects and the cyclic garbage collector: whatever way a script makes a
parameter or an event part of a reference cycle, the collector still frees the cycle, and
objects that only the library's own objects hold stay alive through collections."""

import copy
import gc
import weakref

import pytest

from velmarin_sequence_generator import (
    Amp,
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


@pytest.mark.parametrize(
    "make",
    [
        lambda k: Freq(20.0 + k * 1e-3, MHz),
        lambda k: Time(2.0 + k * 1e-3, us, "t"),
        lambda k: Phase((k % 300) * 1.0, degree, name=[]),  # a name that can hold anything
        lambda k: Amp(1.0 + (k % 90) * 0.5, percent, {"note": "x"}),
        lambda k: Freq(20.0 + k * 1e-3, _unit_leading_to_a_list()),
    ],
    ids=["freq", "named time", "list name", "dict name", "unit leading on"],
)
def test_a_new_parameter_is_watched_as_the_full_check_decides(rack, make):
    # The check right after a parameter is made answers from its fields; the one at filing
    # walks what the collector would visit. Both give the same answer.
    made = make(next(_counter))
    again = make(next(_counter))
    again._name = again._name  # watched again by the assignment
    assert again.register() is again  # filing checks it in full
    assert gc.is_tracked(made) == gc.is_tracked(again)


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
    "make, tracked",
    [
        (lambda rack: fresh("rf", rack), False),
        (lambda rack: fresh("dio", rack), False),
        (lambda rack: _plain_event({3}), False),
        (lambda rack: _plain_event(frozenset([3])), False),
        (lambda rack: _plain_event({3.0 + 0.5}), False),  # one member, not an int
        (lambda rack: _plain_event({_Box()}), True),  # one member that could lead back
        (lambda rack: _plain_event(_left_of({3, _Box()}, lambda m: isinstance(m, _Box))), False),
        (lambda rack: _plain_event(_left_of({3, _Box()}, lambda m: m == 3)), True),
    ],
    ids=["rf", "dio", "int", "frozen int", "float", "object", "int left after a removal", "object left after a removal"],
)
def test_a_new_event_is_watched_as_the_full_check_decides(rack, make, tracked):
    # The check right after an event is made answers from its fields and its mask's set;
    # the one at filing walks what the collector would visit. Both give the same answer.
    made = make(rack)
    again = make(rack)
    again._name = again._name  # watched again by the assignment
    assert again.register() is again  # filing checks it in full
    assert gc.is_tracked(made) == gc.is_tracked(again) == tracked


def test_cycle_through_the_mask_of_a_new_event_is_freed(rack):
    box = _Box()
    event = _plain_event({box})
    box.event = event  # event -> mask -> set -> box -> event
    ref = weakref.ref(event)
    del event, box
    assert collected(ref)


@pytest.mark.parametrize("kinds", [("freq", "phase", "time"), ("rf", "dio"), ("time_sum",)])
def test_a_tuple_of_fresh_objects_is_left_out_at_the_next_collection(rack, kinds):
    # Scripts keep parameters and events in tuples by the hundred thousand: such tuples must
    # not stay watched and make every full collection walk them.
    held = tuple(fresh(kind, rack) for kind in kinds)
    assert gc.is_tracked(held)
    gc.collect(0)
    assert not gc.is_tracked(held)
    assert all(gc.is_tracked(container) for container in ({"k": held[0]}, [held[0]]))


def test_a_tuple_holding_a_watched_object_stays_watched(rack):
    watched = fresh("freq", rack)
    watched.extra = [watched]  # a cycle: the parameter is watched again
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
    gc.collect()  # the container, holding only objects left out, is left out as well
    setattr(obj, "_name" if kind == "rf" else "extra", held)
    ref = weakref.ref(obj)
    del obj, held
    assert collected(ref)


def test_without_the_collection_callback_tuples_stay_watched(rack):
    saved = gc.callbacks[:]
    gc.callbacks.clear()
    try:
        held = (fresh("freq", rack), fresh("rf", rack))
        gc.collect(0)
        assert gc.is_tracked(held)
        obj = held[0]
        obj.extra = held
        ref = weakref.ref(obj)
        del obj, held
        assert collected(ref)
    finally:
        gc.callbacks[:] = saved
