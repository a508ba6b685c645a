"""The writers (JSON text, JSON file, MessagePack file), their default hook, and what an export
keeps or puts back: the main's own entry, references within the document, the header passed,
an export that fails, a file that is replaced whole or not at all."""

import enum
import errno
import gc
import json
import operator
import os
import random
import re
import signal
import stat
import threading

import msgpack
import orjson
import numpy as np
import pytest

from export_support import DDS, DIO, FAMILIES, KEYS, build, check_references, declare, export_state, set_form
from velmarin_sequence_generator import (
    Amp, ChannelMask, ConditionalSequence, DIOEvent, Event, Freq, Header, Phase, PopPMTFIFO, Sequence,
    SingleToneRFEvent, System, Time, Units,
)
from velmarin_sequence_generator.sequence import sequence as sequence_module




def dio(name, us, state=1):
    return DIOEvent(name, ChannelMask([DIO]), Time(us, Units.us), state)


def rf(name, us, freq=None):
    return SingleToneRFEvent(name, ChannelMask([DDS[0]]), freq or Freq(100, Units.MHz), Phase(0, Units.rad),
                             Amp(10, Units.percent), Time(us, Units.us))


def experiment(layout, name="exp"):
    main = Sequence(name)
    main += dio("on", 2)
    main += rf("rf", 2)
    main += PopPMTFIFO("pop", layout["pmt"], layout["shot"])
    main.sync()
    return main


def header(**fields):
    h = Header()
    h.set_shots(3)
    for k, v in fields.items():
        h.add_field(k, v)
    return h


# ---- the writers ------------------------------------------------------------------------

def test_three_writers_write_one_document(layout, tmp_path):
    main = experiment(layout)
    h = header(methods=[])
    text = main.get_json_string(h, indent=True)
    main.save_to_json_file(str(tmp_path / "d.json"), h)
    main.save_to_msgpack_file(str(tmp_path / "d.msgpack"), h)
    assert (tmp_path / "d.json").read_text(encoding="utf-8") == text
    assert text.startswith('{\n  "header": {\n    "version"')
    compact = main.get_json_string(h)
    assert "\n" not in compact and json.loads(compact) == json.loads(text)
    assert msgpack.unpackb((tmp_path / "d.msgpack").read_bytes()) == json.loads(text)
    assert json.loads(text)["header"]["readout_postprocessing_method"] == [1]
    assert list(json.loads(text)) == KEYS


def test_get_json_string_needs_its_header_argument(layout):
    main = experiment(layout)
    with pytest.raises(TypeError):
        main.get_json_string()
    assert json.loads(main.get_json_string(None))["header"] is None
    assert json.loads(main.get_json_string(None, indent=0))["header"] is None


ARRAYS = [np.arange(6, dtype=dt).reshape(2, 3) for dt in
          (np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64, np.float16,
           np.float32, np.float64)]
ARRAYS += [np.array(-2.5), np.array([-0.0, 1e300, -1e-300]), np.arange(12.0)[::3],
           np.array([[1, 2], [3, 4]]).T, np.array([2 ** 64 - 1], dtype=np.uint64), np.array(5, dtype=">i4"),
           np.zeros((0, 3)), np.array([np.int64(2) ** 62])]


def test_numbers_of_arrays_are_those_of_the_element_rule(layout, tmp_path):
    """The writers' direct path for numeric arrays writes what converting element by element gives."""
    original = sequence_module.convert_to_json_member
    slow_calls = []

    def element_by_element(o):
        slow_calls.append(o)
        return original(o)

    main = experiment(layout)
    h = header(**{f"a{i}": a for i, a in enumerate(ARRAYS)})
    fast = main.get_json_string(h)
    main.save_to_msgpack_file(str(tmp_path / "d.mp"), h)
    sequence_module.convert_to_json_member = element_by_element
    try:
        slow = main.get_json_string(h)
    finally:
        sequence_module.convert_to_json_member = original
    assert slow_calls and fast == slow
    assert (tmp_path / "d.mp").read_bytes() == msgpack.packb(main.get_main_dict(h), default=element_by_element)
    for i, a in enumerate(ARRAYS):
        assert json.loads(fast)["header"][f"a{i}"] == json.loads(orjson.dumps(
            [float(x) if a.dtype.kind == "f" else int(x) for x in a.reshape(-1)]))


@pytest.mark.parametrize("value", [np.array([True]), {1}, 1j, np.bool_(False)])
def test_values_without_a_form_fail_the_writers(layout, tmp_path, value):
    main = experiment(layout)
    with pytest.raises(TypeError):
        main.get_json_string(header(bad=value))
    with pytest.raises(TypeError, match="^Encountered unknown data type .* when converting to MessagePack!$"):
        main.save_to_msgpack_file(str(tmp_path / "x"), header(bad=value))


# ---- both writers write one document: what they would write differently is refused -------------

class Level(enum.Enum):
    HIGH = float("inf")
    RAW = b"\x01"


class Gated(DIOEvent):
    """A script's event whose content holds a value that is not finite."""

    def content_v(self):
        return super().content_v()[:-1] + (float("-inf"),)


NAN = float("nan")
UNWRITABLE = [
    # (where the value goes, the value, what the message says of it)
    ("header", NAN, "nan at ['header']['x'] (a number that is not finite)"),
    ("header", {"a": [1, {"b": -np.inf}]}, "-inf at ['header']['x']['a'][1]['b'] (a number that is not finite)"),
    ("header", (2.0, np.float64(NAN)), "it holds nan at ['header']['x'][1] (a number that is not finite)"),
    ("header", Level.HIGH, "inf at ['header']['x'] (a number that is not finite)"),
    ("header", Level.RAW, "b'\\x01' at ['header']['x'] (bytes)"),
    ("header", b"raw", "b'raw' at ['header']['x'] (bytes)"),
    ("header", [bytearray(b"raw")], "bytearray(b'raw') at ['header']['x'][0] (bytes)"),
    ("header", memoryview(b"raw"), "<memory at 0x"),
    ("header", {1: "one"}, "1 at ['header']['x'][1] (a key that is not text)"),
    ("header", np.float32(np.inf), "inf in the written form of inf (a number that is not finite)"),
    ("header", np.array([1.0, NAN]), "nan in the written form of [ 1. nan] (a number that is not finite)"),
    ("header", np.array([-np.inf], dtype=np.float16), "-inf in the written form of -inf (a number that is not finite)"),
    ("condition", NAN, "['conditions'][0]['weight'] (a number that is not finite)"),
    ("event", None, "-inf at ['event'][3]['input_gate_mask'] (a number that is not finite)"),
]


def holding(layout, where, value):
    """The experiment with `value` in a header field, in a fork's condition, or (for "event")
    an event whose content holds -inf; and its header."""
    if where == "header":
        return experiment(layout), header(x=value)
    main = experiment(layout)
    if where == "event":
        main += Gated("gated", ChannelMask([DIO]), Time(1, Units.us), 1)
        main.sync()
        return main, header()
    path = Sequence("p", main._ch_mask)
    path += dio("p", 1)
    path.sync()
    fork = ConditionalSequence([{"readout_channel": 0, "state": 1, "weight": value}], "fork", main._ch_mask)
    fork += path
    fork.sync_paths()
    main += fork
    main.sync()
    return main, header()


@pytest.mark.parametrize("where, value, said", UNWRITABLE, ids=[repr(c[1])[:30] for c in UNWRITABLE])
def test_what_the_writers_would_write_differently_is_refused_by_both(layout, tmp_path, where, value, said):
    main, h = holding(layout, where, value)
    before = export_state(main)
    writers = [lambda: main.get_json_string(h), lambda: main.get_json_string(h, indent=True),
               lambda: main.save_to_json_file(str(tmp_path / "d.json"), h),
               lambda: main.save_to_msgpack_file(str(tmp_path / "d.mp"), h)]
    messages = []
    for write in writers:
        with pytest.raises(ValueError) as refused:
            write()
        messages.append(str(refused.value))
        assert export_state(main) == before
    assert len(set(messages)) == 1 and said in messages[0]
    assert messages[0].startswith("The document can not be written: it holds ")
    assert messages[0].endswith("which the JSON and MessagePack writers would not write alike: NaN, infinities, "
                                "bytes and keys that are not text are refused.")
    assert list(tmp_path.iterdir()) == []
    main.get_main_dict(h)          # the document itself is made; writing it stays refused
    for write in writers:
        with pytest.raises(ValueError):
            write()
    assert list(tmp_path.iterdir()) == []


# ---- the main sequence has its own entry ------------------------------------------------------

def test_main_equal_to_an_earlier_sequence_has_its_own_entry(layout):
    e = dio("on", 2)
    other = Sequence("other")
    other += e
    assert other.register() is other
    main = Sequence("x")
    main += e
    set_form(True)
    doc = json.loads(main.get_json_string(None))
    assert main._idx == len(doc["event"]) and doc["sequence"][-1]["name"] == f"[{main._idx}] main"
    assert [s["name"] for s in doc["sequence"]] == [f"[{main._idx}] main"]  # the unreached equal one is dropped
    check_references(doc)


# ---- every reference resolves within its own document -----------------------------------------

def test_objects_of_an_earlier_export_are_filed_again(layout):
    f = Freq(120, Units.MHz, "shared")
    shared_event = dio("shared", 2)
    first = Sequence("first")
    first += rf("rf1", 2, f)
    first += shared_event
    first.sync()
    first_doc = json.loads(first.get_json_string(None))
    check_references(first_doc)

    second = Sequence("second")
    second += rf("rf2", 3, f)       # the frequency parameter of the first document
    second += shared_event         # an event of the first document
    second.sync()
    doc = json.loads(second.get_json_string(None))
    check_references(doc)
    assert doc["freq"][f._idx] == {"value": first_doc["freq"][0]["value"]}
    assert doc["event"][shared_event._idx]["type"] == "DIOEvent"
    rf2 = [c for c in second._sequences if c._name == "rf2"][0]
    assert doc["event"][rf2._idx]["freq"] == f._idx
    assert doc["sequence"][-1]["sequences"] == [c._idx for c in second._sequences]


# ---- the header written is the header passed -----------------------------------------------------

def test_each_call_writes_its_own_header(layout, tmp_path):
    main = experiment(layout)
    assert json.loads(main.get_json_string(None))["header"] is None
    h = header(note="second")
    main.save_to_json_file(str(tmp_path / "d.json"), h)
    written = json.loads((tmp_path / "d.json").read_text())
    assert written["header"]["note"] == "second" and written["header"]["shot_channel_names"] == ["shot"]
    assert written["header"]["timestamp_channel_mask"] == 1
    first = main.get_main_dict(h)
    assert main.get_main_dict(h) is first and main._main_dict is first
    assert main.get_main_dict() is first and main.get_main_dict(None) is first   # no header: the one before
    main.save_to_msgpack_file(str(tmp_path / "d.mp"), header(note="third"))
    assert msgpack.unpackb((tmp_path / "d.mp").read_bytes())["header"]["note"] == "third"
    assert System().readout._shot_channel_names == []  # the live readout is the fresh one


class _ScriptsSequence(Sequence):
    pass


@pytest.mark.parametrize("change", [lambda main: operator.iadd(main, dio("later", 2)), lambda main: main.sync()],
                         ids=["+=", "sync"])
@pytest.mark.parametrize("cls", [Sequence, _ScriptsSequence], ids=["Sequence", "a script's subclass"])
def test_a_change_after_an_export_makes_a_new_document(layout, cls, change):
    main = cls("main")
    main += dio("first", 1)
    first = main.get_main_dict()
    assert main.get_main_dict() is first
    change(main)
    again = main.get_main_dict()
    assert again is not first and main.get_main_dict() is again


def with_fork(layout):
    main, _ = holding(layout, "condition", 1.5)
    return main


KEPT = []   # entries replaced in a document that something else still holds

# A change a script makes to a document it was handed (after a first write), and where the
# refused value then is.
EDITS = [
    (lambda d: d["event"][0].__setitem__("x", NAN), "['event'][0]['x']"),
    (lambda d: d["event"].append({"type": b"raw"}), "]['type'] (bytes)"),
    (lambda d: d["time"].__setitem__(0, {"value": np.inf}), "['time'][0]['value']"),
    (lambda d: (KEPT.append(d["time"][1]), d["time"].__setitem__(1, {"value": np.inf})), "['time'][1]['value']"),
    (lambda d: d["event"].insert(0, d["event"].pop()) or d["event"][0].__setitem__("k", np.float64(NAN)),
     "['event'][0]['k']"),
    (lambda d: d.__setitem__("extra", -np.inf), "['extra']"),
    (lambda d: d["header"].__setitem__("note", NAN), "['header']['note']"),
    (lambda d: next(s for s in d["sequence"] if s["type"] == "ConditionalSequence")["conditions"][0].update(w=NAN),
     "['conditions'][0]['w']"),
]


@pytest.mark.parametrize("first", ["writer", "get_main_dict"])
@pytest.mark.parametrize("edit, place", EDITS, ids=[p for _, p in EDITS])
def test_a_document_changed_after_a_write_is_checked_again(layout, tmp_path, edit, place, first):
    main = with_fork(layout)
    h = header()
    if first == "get_main_dict":
        main.get_main_dict(h)          # made without a writer: its first write checks it
    first = main.get_json_string(h)
    doc = main.get_main_dict(h)
    edit(doc)
    for write in (lambda: main.get_json_string(h), lambda: main.save_to_msgpack_file(str(tmp_path / "d.mp"), h)):
        with pytest.raises(ValueError, match=re.escape(place)):
            write()
    assert list(tmp_path.iterdir()) == [] and main.get_main_dict(h) is doc and json.loads(first)


def test_a_value_mended_in_a_condition_is_written(layout):
    main = with_fork(layout)
    condition = next(s for s in main.get_main_dict()["sequence"] if s["type"] == "ConditionalSequence")["conditions"][0]
    condition["weight"] = NAN
    with pytest.raises(ValueError, match=re.escape("['conditions'][0]['weight']")):
        main.get_json_string(None)
    condition["weight"] = 2.5
    assert "2.5" in main.get_json_string(None)


def written(main, tmp_path, how):
    """The document that one writer gives without a header, decoded."""
    if how == "text":
        return json.loads(main.get_json_string(None))
    if how == "json file":
        main.save_to_json_file(str(tmp_path / "d.json"))
        return json.loads((tmp_path / "d.json").read_text())
    if how == "msgpack file":
        main.save_to_msgpack_file(str(tmp_path / "d.mp"), None)
        return msgpack.unpackb((tmp_path / "d.mp").read_bytes())
    return json.loads(orjson.dumps(main.get_main_dict(), default=sequence_module.convert_to_json_member))


@pytest.mark.parametrize("how", ["text", "json file", "msgpack file", "dict"])
def test_without_a_header_the_document_keeps_the_one_it_was_made_with(layout, tmp_path, how):
    main = experiment(layout)
    first = json.loads(main.get_json_string(header(note="first")))
    again = written(main, tmp_path, how)
    assert again == first and again["header"]["note"] == "first"
    assert again["header"]["shot_channel_names"] == ["shot"]   # the readout of the document, not the live one


def test_another_header_changes_the_header_alone_and_a_change_keeps_the_last_one(layout):
    main = experiment(layout)
    first = json.loads(main.get_json_string(header(note="a")))
    numbers = [(c, c._idx) for c in main._sequences] + [(main, main._idx)]
    second = json.loads(main.get_json_string(header(note="b")))
    assert second["header"] == {**first["header"], "note": "b"}
    assert {k: second[k] for k in KEYS[1:]} == {k: first[k] for k in KEYS[1:]}
    assert [(c, c._idx) for c, _ in numbers] == numbers
    assert json.loads(main.get_json_string(None)) == second
    main += dio("later", 1)      # a change: the next document is made afresh, with the last header
    main.sync()
    declare()                    # on the readout that replaced the one of the first document
    rebuilt = json.loads(main.get_json_string(None))
    assert rebuilt["header"]["note"] == "b" and len(rebuilt["sequence"][-1]["sequences"]) == len(main._sequences)
    check_references(rebuilt)


# ---- a failed export changes nothing -----------------------------------------------------------

class FailingHeader(Header):
    fail = True

    def to_json(self):
        if FailingHeader.fail:
            raise RuntimeError("header failed")
        return super().to_json()


def test_a_failing_header_changes_nothing_and_the_retry_lists_the_readout_once(layout):
    main = experiment(layout)
    before = export_state(main)
    h = FailingHeader()
    with pytest.raises(RuntimeError, match="header failed"):
        main.get_main_dict(h)
    assert export_state(main) == before
    FailingHeader.fail = False
    try:
        doc = json.loads(main.get_json_string(h))
    finally:
        FailingHeader.fail = True
    assert doc["header"]["shot_channel_names"] == ["shot"] and doc["header"]["readout_channel_names"] == ["bright"]
    check_references(doc)


def test_a_failing_entry_changes_nothing(layout):
    class Broken(DIOEvent):
        def to_json(self):
            raise ValueError("entry failed")

    main = experiment(layout)
    unused = Sequence("unused")
    unused += dio("off", 5, 0)
    main += Broken("broken", ChannelMask([DIO]), Time(2, Units.us), 0)
    main.sync()
    before = export_state(main)
    with pytest.raises(ValueError, match="entry failed"):
        main.get_json_string(None)
    assert export_state(main) == before


def test_forced_waits_taken_back_when_one_is_refused(layout, monkeypatch):
    build(System(), racks=2)
    main = Sequence("m")
    main += rf("rf", 2)
    main.sync()
    before = export_state(main)
    made = []
    real_wait = sequence_module.Wait

    def second_fails(*args):
        made.append(args)
        if len(made) == 2:
            raise ValueError("second wait refused")
        return real_wait(*args)

    monkeypatch.setattr(sequence_module, "Wait", second_fails)
    with pytest.raises(ValueError, match="second wait refused"):
        main.get_main_dict()
    assert export_state(main) == before
    monkeypatch.setattr(sequence_module, "Wait", real_wait)
    doc = json.loads(main.get_json_string(None))
    assert sum(e["type"] == "Wait" and e["ch_mask"] in ([1], [8]) for e in doc["event"]) >= 2


class RefusingDocument(Sequence):
    """A main sequence that refuses to keep its document."""

    def __setattr__(self, name, value):
        if name == "_main_dict" and value is not None:
            raise RuntimeError("document refused")
        super().__setattr__(name, value)


def test_a_document_refused_at_the_end_changes_nothing(layout):
    """The export's last steps fail: the registries, the numbers and marks, and the system's
    readout (replaced by then) are put back."""
    main = RefusingDocument("exp")
    main += dio("on", 2)
    main += PopPMTFIFO("pop", layout["pmt"], layout["shot"])
    main.sync()
    before = export_state(main)
    with pytest.raises(RuntimeError, match="document refused"):
        main.get_main_dict()
    assert export_state(main) == before


def test_a_script_clear_readout_sees_the_registries_emptied(layout, monkeypatch):
    seen = []
    real = type(System()).clear_readout

    def clear_readout(self):
        seen.append([len(f._instances) + len(f._instance_dict) for f in FAMILIES])
        real(self)

    monkeypatch.setattr(type(System()), "clear_readout", clear_readout)
    experiment(layout).get_main_dict()
    assert seen == [[0] * len(FAMILIES)]


def test_a_failing_writer_changes_nothing(layout, tmp_path):
    main = experiment(layout)
    before = export_state(main)
    with pytest.raises(TypeError):
        main.save_to_json_file(str(tmp_path / "d.json"), header(bad={1}))
    assert export_state(main) == before and not (tmp_path / "d.json").exists()


# ---- a long export: no collection while the entries are made, signals handled ----------------

def long_main(n, first=DIOEvent):
    main = Sequence("long")
    for k in range(n):
        main += (first if k == 0 else DIOEvent)(f"e{k}", ChannelMask([DIO]), Time(1 + k, Units.us), k & 1)
    main.sync()
    return main


def text(doc):
    return orjson.dumps(doc, default=sequence_module.convert_to_json_member)


@pytest.fixture
def frequent_collections():
    """A young generation collected every 100 allocations, for the length of the test."""
    old = gc.get_threshold()
    gc.set_threshold(100, *old[1:])
    yield
    gc.set_threshold(*old)


@pytest.mark.parametrize("enabled", [True, False], ids=["collector enabled", "collector disabled"])
@pytest.mark.parametrize("fails", [False, True], ids=["export", "failed export"])
def test_no_collection_runs_while_the_entries_are_made(layout, frequent_collections, enabled, fails):
    """The entries of a long export are made without a collection between them; the garbage
    collector is left as the script had it, whichever way the export ends."""
    made, at_collection, during = [], [], []

    class Counted(DIOEvent):
        def to_json(self):
            made.append(self)
            during.append(gc.isenabled())
            return super().to_json()

    main = Sequence("long")
    for k in range(3000):
        main += Counted(f"e{k}", ChannelMask([DIO]), Time(1 + k, Units.us), k & 1)
    main.sync()
    gc.collect()

    def note(phase, info):
        if phase == "start":
            at_collection.append(len(made))

    (gc.enable if enabled else gc.disable)()
    gc.callbacks.append(note)
    try:
        if fails:
            with pytest.raises(RuntimeError, match="header failed"):
                main.get_main_dict(FailingHeader())
        else:
            doc = main.get_main_dict()
    finally:
        gc.callbacks.remove(note)
        state_after = gc.isenabled()
        gc.enable()
    assert state_after == enabled and len(made) == 3000 and not any(during)
    assert not any(0 < k < len(made) for k in at_collection)
    if not fails:
        assert len(doc["event"]) == 3000 and check_references(json.loads(text(doc))) > 0


def test_an_interrupt_during_a_long_export_changes_nothing(layout):
    """A signal that arrives while the entries are made is handled between them; its error
    fails the export, which puts everything back."""
    class Interrupted(Exception):
        pass

    armed = []

    class Arming(DIOEvent):
        def to_json(self):
            if not armed:
                armed.append(signal.setitimer(signal.ITIMER_REAL, 1e-4))   # well before the last entry
            return super().to_json()

    def on_alarm(signum, frame):
        raise Interrupted

    main = long_main(20000, first=Arming)
    before = export_state(main)
    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        with pytest.raises(Interrupted):
            main.get_main_dict()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert export_state(main) == before and gc.isenabled()
    doc = json.loads(main.get_json_string(None))
    assert len(doc["event"]) == 20000 and check_references(doc) > 0


# ---- an interrupt while things are put back reaches the script --------------------------------

class Interrupting(Sequence):
    """A main sequence whose name, once armed, is interrupted right after it is set back."""
    armed = None

    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        if name == "_name" and value == Interrupting.armed:
            raise KeyboardInterrupt("while the name was put back")


def interrupted_rollback(layout, monkeypatch, tmp_path):
    """A failing header fails the export; its rollback is interrupted putting the name back."""
    main = Interrupting("exp")
    main += dio("on", 2)
    main += rf("rf", 2)
    main.sync()
    monkeypatch.setattr(Interrupting, "armed", "exp")
    return main, lambda: main.get_main_dict(FailingHeader()), RuntimeError


def interrupted_readout(layout, monkeypatch, tmp_path):
    """A failing header of a cached document; the system's readout, set back, is interrupted."""
    main = experiment(layout)
    main.get_main_dict()
    system = System()
    current, real = system.readout, type(system).__setattr__

    def setattr_(self, name, value):
        real(self, name, value)
        if name == "readout" and value is current:
            raise KeyboardInterrupt("while the readout was put back")

    monkeypatch.setattr(type(system), "__setattr__", setattr_)
    return main, lambda: main.get_main_dict(FailingHeader()), RuntimeError


def interrupted_file(layout, monkeypatch, tmp_path):
    """The new file cannot be synced; its removal is interrupted once done."""
    (tmp_path / "doc").write_text("good")
    real_unlink = os.unlink

    def fsync(fd):
        raise OSError(errno.EIO, "disk failed")

    def unlink(path):
        real_unlink(path)
        raise KeyboardInterrupt("while the new file was removed")

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "unlink", unlink)
    main = experiment(layout)
    return main, lambda: main.save_to_json_file(str(tmp_path / "doc"), None), OSError


@pytest.mark.parametrize("make", [interrupted_rollback, interrupted_readout, interrupted_file],
                         ids=["export rollback", "readout of a header", "file clean-up"])
def test_an_interrupt_while_things_are_put_back_reaches_the_script(layout, monkeypatch, tmp_path, make):
    """Whatever fails, what was changed is put back, and an interrupt that arrives meanwhile is
    raised, with the failure as its context."""
    main, act, failure = make(layout, monkeypatch, tmp_path)
    before, readout, files = export_state(main), System().readout, sorted(os.listdir(tmp_path))
    with pytest.raises(KeyboardInterrupt) as raised:
        act()
    monkeypatch.undo()
    assert type(raised.value.__context__) is failure
    assert export_state(main) == before and System().readout is readout and sorted(os.listdir(tmp_path)) == files
    if files:
        assert (tmp_path / "doc").read_text() == "good"


def test_an_interrupt_while_the_main_sequence_is_put_back_comes_once_the_export_is_done(layout, monkeypatch):
    main, _, _ = interrupted_rollback(layout, monkeypatch, None)
    with pytest.raises(KeyboardInterrupt):
        main.get_main_dict()
    monkeypatch.undo()
    doc = main._main_dict
    assert main._name == "exp" and doc is not None and main.get_main_dict() is doc
    assert all(not f._instances and not f._instance_dict for f in FAMILIES)
    assert check_references(json.loads(text(doc))) > 0


# ---- a writer never destroys a good file -------------------------------------------------------

@pytest.mark.parametrize("writer", ["save_to_json_file", "save_to_msgpack_file"])
def test_a_failing_writer_leaves_the_old_file(layout, tmp_path, writer):
    target = tmp_path / "doc"
    target.write_text("good")
    main = experiment(layout)
    with pytest.raises(TypeError):
        getattr(main, writer)(str(target), header(bad={1}))
    assert target.read_text() == "good" and os.listdir(tmp_path) == ["doc"]
    with pytest.raises(RuntimeError):
        getattr(main, writer)(str(target), FailingHeader())
    assert target.read_text() == "good" and os.listdir(tmp_path) == ["doc"]


def test_a_file_that_cannot_be_written_leaves_nothing_behind(layout, tmp_path):
    main = experiment(layout)
    folder = tmp_path / "folder"
    folder.mkdir()
    with pytest.raises(OSError):
        main.save_to_json_file(str(folder), None)   # a folder cannot become a file
    with pytest.raises(FileNotFoundError):
        main.save_to_msgpack_file(str(tmp_path / "missing" / "d"), None)
    assert sorted(os.listdir(tmp_path)) == ["folder"] and os.listdir(folder) == []


@pytest.mark.parametrize("writer", ["save_to_json_file", "save_to_msgpack_file"])
@pytest.mark.parametrize("where, kind, code", [
    ("folder", IsADirectoryError, errno.EISDIR),
    ("missing/d", FileNotFoundError, errno.ENOENT),
])
@pytest.mark.parametrize("form", [str, lambda p: p])
def test_a_writer_error_names_the_path_given(layout, tmp_path, writer, where, kind, code, form):
    main = experiment(layout)
    (tmp_path / "folder").mkdir()
    given = form(tmp_path / where)
    with pytest.raises(OSError) as failed:
        getattr(main, writer)(given, None)
    error = failed.value
    assert (type(error), error.errno, error.filename, error.filename2) == (kind, code, given, None)
    assert str(error) == f"[Errno {code}] {os.strerror(code)}: {given!r}"
    assert sorted(os.listdir(tmp_path)) == ["folder"] and os.listdir(tmp_path / "folder") == []


def test_replacement_keeps_the_file_mode_and_follows_links(layout, tmp_path):
    main = experiment(layout)
    target = tmp_path / "doc.json"
    target.write_text("old")
    os.chmod(target, 0o640)
    link = tmp_path / "link.json"
    link.symlink_to(target)
    main.save_to_json_file(str(link), None)
    assert link.is_symlink() and json.loads(target.read_text())["header"] is None
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    main.save_to_msgpack_file(tmp_path / "new.mp", None)   # path-like names work as open() takes them
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(os.stat(tmp_path / "new.mp").st_mode) == 0o666 & ~umask


def test_a_pipe_is_written_through_not_replaced(layout, tmp_path):
    main = experiment(layout)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    main.save_to_msgpack_file(str(fifo), None)
    reader.join(10)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode) and os.listdir(tmp_path) == ["pipe"]
    assert msgpack.unpackb(received[0])["header"] is None


def test_writer_signatures_and_module_order():
    import inspect

    assert [str(inspect.signature(getattr(Sequence, m))) for m in (
        "get_main_dict", "save_to_json_file", "save_to_msgpack_file", "get_json_string")] == [
        "(self, header: 'Header | None' = None) -> 'dict'",
        "(self, fname: 'str', header: 'Header | None' = None) -> 'None'",
        "(self, fname: 'str', header: 'Header') -> 'None'",
        "(self, header: 'Header | None', indent: 'bool' = False) -> 'str'"]
    order = ["ChannelTime", "convert_to_json_member", "Sequence", "LinearSequence"]
    assert [k for k in vars(sequence_module) if k in order] == order
    assert str(inspect.signature(sequence_module.convert_to_json_member)) == "(o)"


# ---- names that no document can hold ----------------------------------------------------------

@pytest.mark.parametrize("name_it", [
    lambda main: main._sequences[0].__setattr__("_name", "on \ud800"),           # an event
    lambda main: main._sequences[0]._time.__setattr__("_name", "t \ud800"),        # its time
], ids=["event", "time"])
def test_a_name_with_a_lone_surrogate_fails_both_writers_alike(layout, tmp_path, name_it):
    main = Sequence("main")
    main += dio("on", 2)
    main.sync()
    name_it(main)
    set_form(True)
    errors = []
    for write in (lambda: main.get_json_string(None), lambda: main.save_to_json_file(str(tmp_path / "d.json"), None),
                  lambda: main.save_to_msgpack_file(str(tmp_path / "d.msgpack"), None)):
        with pytest.raises(ValueError) as exc:
            write()
        errors.append(str(exc.value))
    assert errors[0] == errors[1] == errors[2]
    assert "\\ud800' is not valid text: it holds a lone surrogate, which no document can hold!" in errors[0]
    assert list(tmp_path.iterdir()) == []
    set_form(False)
    assert json.loads(main.get_json_string(None))["event"]  # the plain form writes no names


def test_the_writers_hook_follows_the_module_function(layout, monkeypatch):
    """A script's replacement of convert_to_json_member is used from the next write on, also
    after writes that used the module's own one."""
    main = experiment(layout)
    own = main.get_json_string(None)
    assert main.get_json_string(None) == own

    def masks_as_text(o):
        return "mask" if isinstance(o, ChannelMask) else original(o)

    original = sequence_module.convert_to_json_member
    monkeypatch.setattr(sequence_module, "convert_to_json_member", masks_as_text)
    replaced = json.loads(main.get_json_string(None))
    assert {e["ch_mask"] for e in replaced["event"]} == {"mask"}
    monkeypatch.undo()
    assert main.get_json_string(None) == own


@pytest.mark.parametrize("first", ["plain", "debug"])
def test_references_after_script_code_in_a_write_follow_what_it_changed(layout, first):
    """A write reads the form of references once, and again after script code it runs: an
    event's own to_json_member that switches the form mid-write changes the references
    written after it, as each one's to_json_member() then gives it."""
    class Switches(DIOEvent):
        def to_json_member(self):
            set_form(first == "plain")
            return "switched"

    set_form(first == "debug")
    try:
        main = Sequence("exp")
        main += dio("before", 2)
        main += Switches("switch", ChannelMask([DIO]), Time(3, Units.us), 1)
        main += dio("after", 4, 0)
        main.sync()
        doc = json.loads(main.get_json_string(None))
        before, _, after = main._sequences[:3]
        refs = doc["sequence"][-1]["sequences"]
        assert type(refs[0]) is (int if first == "plain" else list) and refs[1] == "switched"
        assert refs[2] == (list(after.to_json_member()) if first == "plain" else after.to_json_member())
        assert type(refs[2]) is (list if first == "plain" else int)
    finally:
        set_form(False)


def numbers_only(*extra):
    """A sequence whose document holds numpy values of the integer types and float64 alone,
    beside those of the events `extra`, without a header."""
    main = Sequence("exp")
    main += dio("on", 2)
    main += rf("rf", 2)
    for event in extra:
        main += event
    main.sync()
    return main


class Seven(np.int32):
    def __int__(self):
        return 7


@pytest.mark.parametrize("value", [
    np.float32(0.1), np.float16(0.1), np.arange(4, dtype=np.float32).reshape(2, 2), [np.int32(3), np.float32(0.1)],
    Seven(3), np.float64(0.1), np.uint64(2 ** 64 - 1), np.int8(-128),
], ids=["float32", "float16", "array", "list", "int-subclass", "float64", "uint64", "int8"])
def test_numpy_numbers_are_written_as_the_hook_gives_them(layout, value):
    """Beside the numbers of the events' parameters, each numpy value is written as the module's
    convert_to_json_member gives it: numbers other than integers and float64 as float() gives
    them, arrays flat, a subclass through its own __int__."""
    class WithValue(DIOEvent):
        def to_json(self):
            return {**super().to_json(), "v": value}

    main = numbers_only(WithValue("with", ChannelMask([DIO]), Time(2, Units.us), 1))
    written = [e["v"] for e in json.loads(main.get_json_string(None))["event"] if "v" in e]
    assert written == [json.loads(orjson.dumps(value, default=sequence_module.convert_to_json_member))]


def test_a_reference_form_given_by_script_code_is_written_as_the_hook_gives_it(layout):
    """An event's own to_json_member that gives a numpy number: written as the hook converts it,
    also in a document whose other numbers need no script code."""
    class Tenth(DIOEvent):
        def to_json_member(self):
            return np.float32(0.1)

    main = numbers_only(Tenth("own", ChannelMask([DIO]), Time(2, Units.us), 1))
    refs = json.loads(main.get_json_string(None))["sequence"][-1]["sequences"]
    assert float(np.float32(0.1)) in refs and 0.1 not in refs


@pytest.mark.parametrize("change", ["add", "replace"])
def test_a_mask_changed_by_script_code_during_a_write_is_written_as_it_then_is(layout, change):
    """A write keeps the form of a channel mask it has converted only while no script code runs:
    a mask that an override changes mid-write is written as it is after the change."""
    shared = ChannelMask([DIO])

    class Changes(DIOEvent):
        def to_json_member(self):
            if change == "add":
                shared._channels.add(DDS[0])
            else:
                shared._channels = {DDS[1]}
            return "changed"

    changes = Changes("changes", ChannelMask([DIO]), Time(2, Units.us), 1)

    class Carrier(DIOEvent):
        def to_json(self):
            return {**super().to_json(), "masks": [shared, shared, changes, shared]}

    main = Sequence("exp")
    main += Carrier("carrier", ChannelMask([DIO]), Time(1, Units.us), 1)
    main.sync()
    masks = [e["masks"] for e in json.loads(main.get_json_string(None))["event"] if "masks" in e]
    after = [DIO, DDS[0]] if change == "add" else [DDS[1]]
    assert masks == [[[DIO], [DIO], "changed", sorted(after)]]


@pytest.mark.parametrize("seed", range(6))
def test_masks_are_written_as_they_stand_when_reached(layout, seed):
    """Over generated documents in which overrides change shared masks between references to
    them: every mask is written with the channels it holds when the write reaches it."""
    rng = random.Random(seed)
    shared = [ChannelMask([DIO]) for _ in range(3)]

    def change_of():
        """A change of a channel set in place (add, remove, or swap one channel for another: the
        same set of the same size), or a new set; applied to the mask and to the model alike."""
        op, channels = rng.randrange(4), set(rng.sample(range(8), rng.randint(1, 3)))

        def change(chs):
            if op == 0:
                chs.add(min(channels))
            elif op == 1 and len(chs) > 1:
                chs.discard(min(chs))
            elif op == 2 and len(chs) < 8:
                chs.discard(min(chs))
                chs.add(min(set(range(8)) - chs))
            elif op == 3:
                return set(channels)
            return chs

        return change

    def changer(k, change, n):
        class Changes(DIOEvent):
            def to_json_member(self):
                shared[k]._channels = change(shared[k]._channels)
                return "changed"

        return Changes(f"changes {n}", ChannelMask([DIO]), Time(2, Units.us), 1)

    items, expected, model = [], [], [{DIO} for _ in shared]
    for n in range(40):
        k = rng.randrange(len(shared))
        if rng.random() < 0.7:
            items.append(shared[k])
            expected.append(sorted(model[k]))
        else:
            change = change_of()
            items.append(changer(k, change, n))
            model[k] = change(set(model[k]))
            expected.append("changed")

    class Carrier(DIOEvent):
        def to_json(self):
            return {**super().to_json(), "masks": items}

    main = Sequence("exp")
    main += Carrier("carrier", ChannelMask([DIO]), Time(1, Units.us), 1)
    main.sync()
    written = [e["masks"] for e in json.loads(main.get_json_string(None))["event"] if "masks" in e]
    assert [[sorted(x) if isinstance(x, list) else x for x in written[0]]] == [expected]
