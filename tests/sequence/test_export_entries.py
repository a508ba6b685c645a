"""The document entries an export makes itself and the writers' value conversion by type: each
gives what the objects' own methods give, and whatever a script overrides is called."""

import enum
import gc
import json
import logging
import weakref

import numpy as np
import orjson
import pytest

from export_support import DDS, DIO, EXPORT_LOGGER, check_references, set_form
from velmarin_sequence_generator import (
    Amp, ChannelMask, DIOEvent, Freq, Phase, Sequence, SingleToneRFEvent, Time, Units, Wait,
)
from velmarin_sequence_generator.base.jsonexportable import JSONexportable
from velmarin_sequence_generator.sequence.sequence import convert_to_json_member


def rf(name, us, freq=None):
    return SingleToneRFEvent(name, ChannelMask([DDS[0]]), freq or Freq(100 + us, Units.MHz, "f" + name),
                             Phase(us, Units.degree), Amp(10, Units.percent, "a\u00e9"), Time(us, Units.us))


def dio(name, us, state=1, cls=DIOEvent):
    return cls(name, ChannelMask([DIO]), Time(us, Units.us, "t\u20ac" + name), state)


def experiment(*extra):
    main = Sequence("m")
    main += dio("on", 1)
    main += rf("rf", 2)
    main += Wait("w", ChannelMask([DIO]), Time(3, Units.us))
    for e in extra:
        main += e
    main.sync()
    return main


def entries_by_object(main, doc):
    """(entry in the document, the object's own to_json()) for every event and parameter."""
    pairs = []
    for e in main._sequences:
        pairs.append((doc["event"][e._idx], e.to_json()))
        for key, family in (("_time", "time"), ("_freq", "freq"), ("_phase", "phase"), ("_amp", "amp")):
            p = getattr(e, key, None)
            if p is not None:
                pairs.append((doc[family][p._idx], p.to_json()))
    own = main.to_json()
    if "name" in own:
        own["name"] = f"[{main._idx}] main"   # the document's name of the main sequence
    pairs.append((doc["sequence"][main._idx - len(doc["event"])], own))   # after the events
    return pairs


@pytest.mark.parametrize("debug", [False, True])
def test_entries_are_what_to_json_gives(layout, debug):
    set_form(debug)
    main = experiment()
    doc = main.get_main_dict()
    pairs = entries_by_object(main, doc)
    assert len(pairs) >= 9
    for entry, own in pairs:
        assert entry == own and list(entry) == list(own)
    if debug:
        assert doc["time"][0]["name"] == "[0] t\u20acon" and doc["amp"][0]["name"] == "[0] a\u00e9"


@pytest.mark.parametrize("debug", [False, True])
@pytest.mark.parametrize("states", [[1, 1, 0, 1, 0, 0], [0, 1, 1, 1, 1, 0]])
@pytest.mark.parametrize("script_class_at", [None, 2])
def test_entries_made_in_a_row_are_each_what_to_json_gives(layout, debug, states, script_class_at):
    """Entries of one family one after another, each sharing some values with the entry
    before and not others (a script's class among them or not)."""
    class Own(DIOEvent):
        def to_json(self):
            return super().to_json()

    set_form(debug)
    main = Sequence("m")
    for i, state in enumerate(states):
        main += dio(f"d{i}", i + 1, state, Own if i == script_class_at else DIOEvent)
    main.sync()
    doc = main.get_main_dict()
    for entry, own in entries_by_object(main, doc):
        assert entry == own and list(entry) == list(own)
    assert [doc["event"][e._idx]["output_state"] for e in main._sequences[:len(states)]] == states


@pytest.mark.parametrize("stem", ["e", "", "x" * 15, "y" * 16, "z" * 40])
def test_debug_names_of_numbers_and_names_of_every_length(layout, stem):
    set_form(True)
    main = experiment(*(dio(f"{stem}{k}" if stem else "", 5 + k, k & 1) for k in range(110)))
    doc = main.get_main_dict()
    names = [e["name"] for e in doc["event"]]
    assert names == [e.to_json()["name"] for e in sorted(main._sequences, key=lambda e: e._idx)]
    assert names[9].startswith("[9] ") and names[10].startswith("[10] ") and names[100].startswith("[100] ")


def test_an_instance_attribute_wins(layout):
    f = Freq(120, Units.MHz, "own")
    f.to_json = lambda: {"value": "instance to_json"}
    a = Amp(20, Units.percent)
    a.content_v = lambda: ("instance content",)
    main = experiment(SingleToneRFEvent("x", ChannelMask([DDS[0]]), f, Phase(0, Units.rad), a, Time(9, Units.us)))
    doc = main.get_main_dict()
    assert doc["freq"][f._idx] == {"value": "instance to_json"}
    assert doc["amp"][a._idx] == {"value": "instance content"}


def test_a_class_changed_after_an_export_is_read_again(layout, monkeypatch):
    experiment().get_main_dict()
    monkeypatch.setattr(Freq, "content_v", lambda self: ("class content",))
    monkeypatch.setattr(DIOEvent, "to_json", lambda self: {"kind": "patched"})
    doc = experiment().get_main_dict()
    assert doc["freq"] == [{"value": "class content"}]
    assert {"kind": "patched"} in doc["event"]


def test_subclass_overrides_win(layout):
    class NamedTime(Time):
        def content_k(self):
            return ("ticks",)

    class Doubled(DIOEvent):
        def content_v(self):
            return tuple(v * 2 if isinstance(v, int) else v for v in super().content_v())

    t = NamedTime(7, Units.us)
    main = experiment(DIOEvent("n", ChannelMask([DIO]), t, 1), dio("d", 8, 1, Doubled))
    doc = main.get_main_dict()
    assert list(doc["time"][t._idx]) == ["ticks"]
    doubled = [e for e in main._sequences if type(e) is Doubled][0]
    assert doc["event"][doubled._idx]["output_state"] == 2


def test_the_form_is_read_again_after_script_code(layout):
    """A script's to_json that sets the form: the entries after it follow it."""
    class Switch(DIOEvent):
        def to_json(self):
            logging.getLogger(EXPORT_LOGGER).setLevel(logging.INFO)
            return super().to_json()

    set_form(True)
    main = experiment(dio("switch", 5, 1, Switch))
    doc = main.get_main_dict()
    switch = [e for e in main._sequences if type(e) is Switch][0]
    assert all("name" in e for e in doc["event"][:switch._idx])
    assert all("name" not in e for e in doc["event"][switch._idx:] + doc["sequence"])


def numbers_and_marks():
    from export_support import FAMILIES
    return [[(o._idx, o._marked) for o in f._instances.values()] for f in FAMILIES]


@pytest.mark.parametrize("wait", [False, True], ids=["dio", "forced wait"])
@pytest.mark.parametrize("where", ["clear_readout", "Sequence.clear", "Freq.clear"])
def test_an_export_refused_after_the_registries_were_emptied(layout, monkeypatch, where, wait):
    """A failure once the families' registries were emptied (or some of them) puts every
    registry back as it was, with the keys the export added (a forced wait) taken out again,
    the objects' numbers and marks included; the next export gives the same document."""
    from velmarin_sequence_generator import System
    if wait:
        main = Sequence("rf only")
        main += rf("a", 3)
        main += rf("b", 4)
        main.sync()
    else:
        main = experiment(rf("second", 4))
    Time(7, Units.us, "stray").register()   # removed by the clean-up: its registry is copied
    before, state, children = registries(), numbers_and_marks(), list(main._sequences)

    def refuse(*args):
        raise RuntimeError("refused late")

    if where == "clear_readout":
        monkeypatch.setattr(type(System()), "clear_readout", refuse)
    else:
        cls = {"Sequence.clear": Sequence, "Freq.clear": Freq}[where]
        monkeypatch.setattr(cls, "clear", classmethod(refuse))
    with pytest.raises(RuntimeError, match="refused late"):
        main.get_json_string(None)
    assert registries() == before and numbers_and_marks() == state and main._sequences == children
    monkeypatch.undo()
    text = main.get_json_string(None)
    assert registries() == [([], [])] * len(before)
    doc = json.loads(text)
    check_references(doc)
    assert [e["type"] for e in doc["event"]].count("Wait") >= (1 if wait else 0)


def test_a_script_clear_of_a_family_is_called_on_the_full_registry(layout, monkeypatch):
    seen = []
    own = Freq.clear.__func__

    def clear(cls):
        seen.append((cls.__name__, len(cls._instances), len(Phase._instances)))
        own(cls)

    monkeypatch.setattr(Freq, "clear", classmethod(clear))
    main = experiment(rf("second", 4))
    main.get_main_dict()
    assert seen == [("Freq", 2, 2)]   # Phase is emptied after Freq, by the base's own clear
    assert registries() == [([], [])] * len(registries())


# ---- entries made from a per-kind template ---------------------------------------------------

@pytest.mark.parametrize("debug", [False, True])
def test_entries_are_independent_ordinary_dicts(layout, debug):
    """Entries of one kind share nothing: each one changes as any dict does, alone, and is
    tracked by the garbage collector as the same dict made by to_json() is."""
    set_form(debug)
    main = experiment(rf("second", 4), dio("again", 5, 0))
    doc = main.get_main_dict()
    pairs = entries_by_object(main, doc)
    for entry, own in pairs:
        assert type(entry) is dict and gc.is_tracked(entry) == gc.is_tracked(own)
    first, second = doc["event"][0], doc["event"][1]
    assert gc.is_tracked(first) and gc.is_tracked(second) and not gc.is_tracked(doc["time"][0])
    expected = dict(second)
    first["type"] = "changed"
    first["added"] = [first]
    del first["ch_mask"]
    assert second == expected and "added" not in second
    assert list(first)[-1] == "added" and first["added"][0] is first
    for entry, own in entries_by_object(main, doc):
        if entry is not first:
            assert entry == own and list(entry) == list(own)
    time_entry = doc["time"][1]
    time_entry.clear()
    assert doc["time"][0] and doc["time"][2]


@pytest.mark.parametrize("debug", [False, True])
def test_what_a_script_does_to_entries_leaves_later_exports_alone(layout, debug):
    set_form(debug)
    main = experiment(rf("second", 4), dio("again", 5, 0))
    doc = main.get_main_dict()
    first_text = orjson.dumps(doc, default=convert_to_json_member)
    for family in ("event", "time", "freq"):
        for i, entry in enumerate(doc[family]):
            first_key = next(iter(entry))
            entry[f"extra{i}"] = i           # keys no entry of its kind had
            entry["more"] = None
            del entry[first_key]
            entry.popitem()
            assert list(entry)[-1] == f"extra{i}" and first_key not in entry
    again = experiment(rf("second", 4), dio("again", 5, 0))
    doc2 = again.get_main_dict()
    for entry, own in entries_by_object(again, doc2):
        assert entry == own and list(entry) == list(own)
    assert orjson.dumps(doc2, default=convert_to_json_member) == first_text


class WatchedChannel(int):
    """A channel number that the garbage collector tracks (its instances have a dict)."""


class ScriptMask(ChannelMask):
    pass


class Token:
    """What a cycle holds, seen through a weak reference."""


@pytest.mark.parametrize("debug", [False, True])
@pytest.mark.parametrize("make", [
    lambda: dio("plain", 9),
    lambda: DIOEvent("sub", ScriptMask([DIO]), Time(9, Units.us), 1),
], ids=["channel numbers", "mask of a script's class"])
def test_an_event_entry_is_tracked(layout, debug, make):
    """An event's entry holds its channel mask, which can change to lead back to the entry."""
    set_form(debug)
    extra = make()
    main = experiment(extra)
    doc = main.get_main_dict()
    entry = doc["event"][extra._idx]
    assert entry == extra.to_json() and gc.is_tracked(entry)


@pytest.mark.parametrize("debug", [False, True])
@pytest.mark.parametrize("when", ["before", "after"])
def test_a_cycle_through_an_entry_and_its_mask_is_freed(layout, debug, when):
    """A mask whose set holds an object leading back to the entry, made so before the export
    or after it: the cycle is collected."""
    set_form(debug)
    extra = dio("watched", 9)
    main = experiment(extra)
    mask = extra._ch_mask
    (number,) = mask._channels
    member = WatchedChannel(number)

    def lead_back():
        mask._channels.discard(number)
        mask._channels.add(member)

    if when == "before":
        lead_back()
    doc = main.get_main_dict()
    if when == "after":
        lead_back()
    entry = doc["event"][extra._idx]
    assert entry["ch_mask"] is mask and gc.is_tracked(entry)
    member.entry = entry            # entry -> mask -> set -> member -> entry
    member.token = Token()
    probe = weakref.ref(member.token)
    del member, entry, doc, mask, extra, main, lead_back
    gc.collect()
    assert probe() is None


@pytest.mark.parametrize("typename", ["name", "type", "flags", "pid_ref"])
@pytest.mark.parametrize("debug", [False, True])
def test_content_keys_that_repeat_or_meet_the_name_key(layout, monkeypatch, debug, typename):
    """A family name that makes the keys of an entry repeat (or repeat its "name") gives the
    entries that inserting the pairs in order gives."""
    monkeypatch.setattr(Freq, "typename", typename)
    set_form(debug)
    main = experiment(rf("second", 4))
    doc = main.get_main_dict()
    for e in main._sequences:
        entry, own = doc["event"][e._idx], e.to_json()
        assert entry == own and list(entry) == list(own)
    assert [list(entry) for entry in doc[typename][-2:]] == [list(p.to_json()) for p in (
        e._freq for e in main._sequences if isinstance(e, SingleToneRFEvent))][-2:]
    rf_entry = doc["event"][1]
    keys = list(rf_entry)
    assert len(keys) == len(set(keys)) and typename in keys


def test_a_key_of_another_kind_than_str(layout, monkeypatch):
    class Key(str):
        def __hash__(self):
            return str.__hash__(self)

    monkeypatch.setattr(Freq, "typename", Key("freq"))
    main = experiment()
    doc = main.get_main_dict()
    rf_entry = doc["event"][1]
    assert [type(k) for k in rf_entry if k == "freq"] == [Key]
    for entry, own in entries_by_object(main, doc):
        assert entry == own and list(entry) == list(own)


def test_the_family_name_changed_by_script_code_during_the_export(layout):
    """Keys read again after script code: entries made after a change of a family name carry it."""
    class Rename(DIOEvent):
        def to_json(self):
            Freq.typename = "frequency"
            return super().to_json()

    try:
        main = experiment(dio("rename", 5, 1, Rename), rf("late", 6))
        doc = main.get_main_dict()
    finally:
        Freq.typename = "freq"
    events = [e for e in main._sequences if isinstance(e, SingleToneRFEvent)]
    early, late = (doc["event"][e._idx] for e in events)
    assert "freq" in early and "frequency" not in early
    assert "frequency" in late and "freq" not in late


# ---- the value conversion -------------------------------------------------------------------

class Color(enum.Enum):
    RED = "r"


class Wide(np.float64):
    pass


@pytest.mark.parametrize("value, expected", [
    (np.int64(-3), -3), (np.uint8(7), 7), (np.float32(0.5), 0.5), (Wide(2.5), 2.5), (Color.RED, "r"),
    (ChannelMask([4, 2]), tuple(ChannelMask([4, 2])._channels)), (np.arange(3), [0, 1, 2]),
])
def test_conversion_by_type_repeats(value, expected):
    """The kind found for a type is the same on every later call."""
    for _ in range(3):
        out = convert_to_json_member(value)
        assert out == expected and type(out) is type(expected)


def test_a_changed_class_is_tested_again(monkeypatch):
    class Plain:
        pass

    class PassesAsMask:
        __class__ = property(lambda self: ChannelMask)

    class Proxy(Plain):
        def to_json_member(self):
            return "proxied"

    with pytest.raises(TypeError, match="^Encountered unknown data type"):
        convert_to_json_member(Proxy())
    Proxy.__bases__ = (PassesAsMask,)   # isinstance(Proxy(), ChannelMask) now holds
    assert convert_to_json_member(Proxy()) == "proxied"
    monkeypatch.setattr(ChannelMask, "to_json_member", lambda self: "class method")
    assert convert_to_json_member(ChannelMask([1])) == "class method"


@pytest.mark.parametrize("cls, value", [
    (lambda: type(Color), lambda: Color.RED),
    (lambda: type(JSONexportable), lambda: Time(1, Units.us)),
])
def test_a_changed_metaclass_of_a_tested_class_is_seen_at_the_next_call(monkeypatch, cls, value):
    """The instance test of the classes the conversion tests against is their metaclass's
    as it is at the call."""
    expected = convert_to_json_member(value())
    monkeypatch.setattr(cls(), "__instancecheck__", lambda c, o: False, raising=False)
    with pytest.raises(TypeError, match="^Encountered unknown data type"):
        convert_to_json_member(value())
    monkeypatch.undo()
    assert convert_to_json_member(value()) == expected


def test_a_class_given_another_metaclass_is_tested_by_it():
    """A class of the module whose __class__ is assigned: its new metaclass's instance test
    holds at the next call."""
    from velmarin_sequence_generator.sequence import sequence as sequence_module

    class Refusing(type(Color)):
        def __instancecheck__(cls, o):
            return False

    class Kind(enum.Enum):
        A = 7

    assert convert_to_json_member(Kind.A) == 7
    enum_class = sequence_module.Enum
    try:
        enum_class.__class__ = Refusing
        with pytest.raises(TypeError, match="^Encountered unknown data type"):
            convert_to_json_member(Kind.A)
    finally:
        enum_class.__class__ = type(Color)
    assert convert_to_json_member(Kind.A) == 7


def test_a_replaced_numpy_class_is_read(monkeypatch):
    convert_to_json_member(np.int64(1))

    class Integers(type):
        def __instancecheck__(cls, o):
            return False

    monkeypatch.setattr(np, "integer", Integers("integer", (), {}))
    with pytest.raises(TypeError, match="^Encountered unknown data type"):
        convert_to_json_member(np.int64(1))
    monkeypatch.undo()
    assert convert_to_json_member(np.int64(1)) == 1


def _numpy_without_integer():
    import types
    fake = types.ModuleType("numpy")
    fake.ndarray, fake.floating = np.ndarray, np.floating
    fake.integer = type("integer", (), {})
    return fake


@pytest.mark.parametrize("name, replacement, value", [
    ("JSONexportable", lambda: type("JSONexportable", (), {}), lambda: Time(1, Units.us)),
    ("Enum", lambda: type("Enum", (), {}), lambda: Color.RED),
    ("ChannelMask", lambda: type("ChannelMask", (), {}), lambda: ChannelMask([3])),
    ("np", _numpy_without_integer, lambda: np.int64(1)),
])
def test_a_replaced_module_global_is_read_at_the_next_call(monkeypatch, name, replacement, value):
    """The classes that the conversion tests against are the module's globals as they are at
    the call, also right after a call that found them."""
    from velmarin_sequence_generator.sequence import sequence as sequence_module

    expected = convert_to_json_member(value())
    monkeypatch.setattr(sequence_module, name, replacement())
    with pytest.raises(TypeError, match="^Encountered unknown data type"):
        convert_to_json_member(value())
    monkeypatch.undo()
    assert convert_to_json_member(value()) == expected


@pytest.mark.parametrize("name", ["", "edge", "caf\u00e9", "\u00ff", "t\u20ac", "\U0001d11e clef", None])
@pytest.mark.parametrize("debug", [False, True])
def test_entries_of_every_kind_of_name(layout, debug, name):
    """The entries made directly write "[index] name" for names of every width, parameters and
    events alike, as to_json() writes them."""
    set_form(debug)
    extra = [DIOEvent(name, ChannelMask([DIO]), Time(4 + k, Units.us, name), k & 1) for k in range(12)]
    main = experiment(*extra)
    doc = main.get_main_dict()
    for e in extra:
        assert doc["event"][e._idx] == e.to_json()
        assert doc["time"][e._time._idx] == e._time.to_json()
    if debug:
        last = extra[-1]
        assert doc["event"][last._idx]["name"] == f"[{last._idx}] {name}"


class TruthyMark(DIOEvent):
    """Marks itself with a true value that is no bool."""

    def mark(self):
        self._marked = 1
        self._time.mark()


@pytest.mark.parametrize("cls", [TruthyMark])
@pytest.mark.parametrize("debug", [False, True])
def test_objects_keeping_their_fields_their_own_way_are_numbered_alike(layout, cls, debug):
    """The registries are walked through the objects' own attributes when a field holds what the
    base's fields do not (a mark that is no bool): kept, numbered and referenced as the plain
    events around them."""
    from export_support import check_references
    set_form(debug)
    own = [dio(f"own{k}", 5 + k, k & 1, cls) for k in range(3)]
    main = experiment(*own)
    doc = main.get_main_dict()
    check_references(json.loads(main.get_json_string(None)))
    for e in own:
        assert doc["event"][e._idx] == e.to_json() and doc["time"][e._time._idx] == e._time.to_json()
    numbers = sorted(e._idx for e in main._sequences)
    assert numbers == list(range(len(doc["event"])))


def recording_mark(calls, base=DIOEvent):
    def mark(self):
        calls.append(self._name)
        base.mark(self)
    return mark


@pytest.mark.parametrize("how", ["subclass", "instance attribute", "class changed after an export", "sequence"])
def test_a_mark_the_script_gives_is_what_marking_calls(layout, monkeypatch, how):
    """Marking a sequence runs a child's own mark directly only while nothing else would be
    called: an override, an instance's attribute, a class changed after an export and a
    sequence's override are each called, and what they mark is exported as before."""
    calls = []
    if how == "subclass":
        own = dio("own", 5, cls=type("OwnMark", (DIOEvent,), {"mark": recording_mark(calls)}))
    elif how == "instance attribute":
        own = dio("own", 5, cls=type("WithDict", (DIOEvent,), {}))
        own.mark = lambda: recording_mark(calls)(own)
    elif how == "class changed after an export":
        later = type("Later", (DIOEvent,), {})
        experiment(dio("first", 5, cls=later)).get_main_dict()
        monkeypatch.setattr(later, "mark", recording_mark(calls))
        own = dio("own", 6, cls=later)
    else:
        own = type("OwnSequence", (Sequence,), {"mark": recording_mark(calls, Sequence)})("own")
        own += dio("inner", 5)
        own.sync()
    main = experiment(own)
    doc = main.get_main_dict()
    assert calls == ["own"]
    from export_support import check_references
    check_references(json.loads(main.get_json_string(None)))
    inner = own._sequences[0] if how == "sequence" else own
    assert doc["event"][inner._idx] == inner.to_json() and doc["time"][inner._time._idx] == inner._time.to_json()


@pytest.mark.parametrize("how", ["subclass", "instance attribute", "package class changed after an export",
                                 "subclass changed after an export"])
def test_a_parameter_mark_the_script_gives_is_what_marking_calls(layout, monkeypatch, how):
    """An event marks its parameters with their own mark directly only while nothing else would
    be called: each way a script gives a parameter a mark is called, also after an export that
    marked the same class directly."""
    calls = []

    def recording(self):
        calls.append(self._name)
        self._marked = True

    cls = Time
    if how == "subclass":
        cls = type("OwnTime", (Time,), {"mark": recording})
    elif how in ("package class changed after an export", "subclass changed after an export"):
        if how.startswith("subclass"):
            cls = type("LaterTime", (Time,), {})
        experiment(dio("first", 5, cls=DIOEvent)).get_main_dict()
        experiment(DIOEvent("before", ChannelMask([DIO]), cls(6, Units.us, "before"), 1)).get_main_dict()
        assert calls == []
        monkeypatch.setattr(cls, "mark", recording)
    t = cls(7, Units.us, "own")
    if how == "instance attribute":
        t.mark = lambda: recording(t)
    main = experiment(DIOEvent("e", ChannelMask([DIO]), t, 1))
    doc = main.get_main_dict()
    assert calls.count("own") == 1
    assert doc["time"][t._idx] == t.to_json()


def registries():
    from export_support import FAMILIES
    return [(list(f._instances.items()), list(f._instance_dict.items())) for f in FAMILIES]


@pytest.mark.parametrize("stray", [False, True])
def test_a_failed_export_puts_back_the_registries_it_changed(layout, monkeypatch, stray):
    """A refused export leaves every registry as it was, in order, whether the clean-up removed
    an object nothing marked or nothing was removed; a later export works on them as usual."""
    if stray:
        Time(7, Units.us, "stray").register()
    main = experiment()
    before = registries()

    def refuse(self):
        raise RuntimeError("refused entry")

    monkeypatch.setattr(DIOEvent, "to_json", refuse)
    with pytest.raises(RuntimeError, match="refused entry"):
        main.get_main_dict()
    assert registries() == before
    monkeypatch.undo()
    doc = main.get_main_dict()
    assert len(doc["time"]) == 3 and doc["event"][0] == main._sequences[0].to_json()
