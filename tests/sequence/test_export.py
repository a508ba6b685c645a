"""The main-sequence export: document layout, numbering, clean-up, forced DIO waits, reset and cache."""

import json
import logging

import numpy as np
import pytest

from export_support import (
    DDS, DIO, FAMILIES, KEYS, SEQUENCE_LOGGER, build, check_document, check_references, declare, set_form,
)
from velmarin_sequence_generator import (
    Amp, ChannelMask, ConditionalSequence, DIOEvent, Event, Freq, FreqSpline, Header, LinearSequence, Phase,
    PopPMTFIFO, ReadoutPostprocessingMethod, Sequence, SingleToneRFEvent, System, Time, Units,
)
from velmarin_sequence_generator.base.jsonexportable import JSONexportable
from velmarin_sequence_generator.sequence import sequence as sequence_module

NOT_SYNCED = "Main Sequences is not synced!"
NO_DIO = "Warning: Main Sequences generated without DIOHardware, automatically adding wait."
GC_DONE = "Garbage collection complete, deleted %d instances"
GC_MANY = "Found over %s unused instances,consider conditional creation of sequences to decrease build time!"




@pytest.fixture
def records(log_records):
    return log_records(SEQUENCE_LOGGER)


def messages(records, level=None):
    return [r.getMessage() for r in records.records if level is None or r.levelno == level]


def dio(name, us, state=1):
    return DIOEvent(name, ChannelMask([DIO]), Time(us, Units.us, "t_" + name), state)


def rf(name, us):
    return SingleToneRFEvent(name, ChannelMask([DDS[0]]), Freq(100, Units.MHz), Phase(0, Units.rad),
                             Amp(10, Units.percent), Time(us, Units.us))


def small_experiment(layout):
    """A cooling block (a DIO pulse and an RF pulse, synchronised), a PMT read-out, and a
    sequence that is built but never reached."""
    f, p, a = Freq(100, Units.MHz, "f"), Phase(0, Units.rad, "p"), Amp(50, Units.percent, "a")
    cool = Sequence("cool")
    cool += dio("on", 1)
    cool += SingleToneRFEvent("rf", ChannelMask([DDS[0]]), f, p, a, Time(3, Units.us, "t_rf"))
    cool.sync()
    unused = Sequence("unused")
    unused += dio("off", 5, 0)
    main = Sequence("exp")
    main += cool
    main += PopPMTFIFO("pop", layout["pmt"], layout["shot"])
    main.sync()
    return main


DIO_ENTRY = {"type": "DIOEvent", "time": 0, "ch_mask": [1], "output_state": 1, "output_mask": 4294967295,
             "input_gate_state": 0, "input_gate_mask": 255}
RF_ENTRY = {"type": "SingleToneRFEvent", "time": 1, "ch_mask": [2], "flags": 0, "freq": 0, "phase": 0, "amp": 0,
            "pid_ref": None, "slope_time": None, "slope_start_delay": None, "slope_end_delay": None}
PLAIN = {
    "freq": [{"value": 429496730}], "phase": [{"value": 0}], "amp": [{"value": 8192}],
    "freq_spline_parameter": [], "phase_spline_parameter": [], "amp_spline_parameter": [],
    "time": [{"value": 1000.0}, {"value": 3000.0}, {"value": 2000.0}],
    "event": [DIO_ENTRY, RF_ENTRY, {"type": "Wait", "ch_mask": [1], "time": 2},
              {"type": "PopPMTFIFO", "ch_mask": [0], "pmt_channel": 0, "shot_channel": 0,
               "timestamp_vector_channel": None}],
    "sequence": [{"type": "Sequence", "ch_mask": [1, 2], "sequences": [0, 1, 2]},
                 {"type": "Sequence", "ch_mask": [0, 1, 2], "sequences": [4, 3]}],
    "dds_pid_parameter": [],
}
NAMES = {"freq": ["f"], "phase": ["p"], "amp": ["a"], "time": ["t_on", "t_rf", ""],
         "event": ["on", "rf", "sync0", "pop"], "sequence": ["cool", "main"]}


def debug_form(plain):
    """The plain document with the names of the debug form: a leading "name" key in every
    entry and the children of sequences as [number, name]."""
    out = {}
    for key, entries in plain.items():
        out[key] = []
        for i, entry in enumerate(entries):
            offset = len(plain["event"]) if key == "sequence" else 0
            named = {"name": f"[{i + offset}] {NAMES[key][i]}", **entry}
            if key == "sequence":
                everything = NAMES["event"] + NAMES["sequence"]
                named["sequences"] = [[k, everything[k]] for k in entry["sequences"]]
            out[key].append(named)
    return out


@pytest.mark.parametrize("debug", [False, True])
def test_golden_document(layout, debug):
    set_form(debug)
    main = small_experiment(layout)
    header = Header()
    header.set_shots(10)
    doc = json.loads(main.get_json_string(header))
    assert list(doc) == KEYS
    assert {k: doc[k] for k in KEYS[1:]} == (debug_form(PLAIN) if debug else PLAIN)
    assert list(doc["event"][1]) == (["name"] if debug else []) + list(RF_ENTRY)
    assert doc["header"]["shots"] == 10 and doc["header"]["shot_channel_names"] == ["shot"]
    assert doc["header"]["readout_postprocessing_method"] == [1] and doc["header"]["timestamp_channel_mask"] == 1
    assert check_references(doc) == 11


def test_document_keys_and_the_null_header(layout):
    main = small_experiment(layout)
    doc = main.get_main_dict()
    assert list(doc) == KEYS and doc["header"] is None and type(doc) is dict
    assert all(type(doc[k]) is list for k in KEYS[1:])
    assert main._name == "exp" and main._main_dict is doc   # "main" is the name in the document alone


def test_clean_up_count_and_lines(layout, records):
    main = small_experiment(layout)
    off = Event._instances.copy()
    main.get_main_dict()
    cleaned = [m for m in messages(records, logging.DEBUG) if m.startswith("cleaning up")]
    removed = [e for e in off.values() if e._name == "off"][0]
    assert cleaned == ["cleaning up time t_off " + repr(removed._time), "cleaning up event off " + repr(removed)]
    assert messages(records, logging.INFO) == [GC_DONE % 2]


@pytest.mark.parametrize("unused, lines", [
    (0, [GC_DONE % 0]),
    (100, [GC_DONE % 100]),
    (101, [GC_DONE % 101, GC_MANY % 100]),
])
def test_clean_up_report_and_threshold(layout, records, unused, lines):
    for i in range(unused):
        Time(8 * (i + 10), Units.ns).register()
    main = Sequence("m")
    main += dio("on", 1)
    main.get_main_dict()
    assert messages(records, logging.INFO) == lines
    assert len([m for m in messages(records, logging.DEBUG) if m.startswith("cleaning up time")]) == unused


def test_threshold_read_at_every_export(layout, records, monkeypatch):
    monkeypatch.setattr(sequence_module, "garbage_collection_warning_threshold", 1)
    Time(8000, Units.ns).register()
    Time(16000, Units.ns).register()
    main = Sequence("m")
    main += dio("on", 1)
    main.get_main_dict()
    assert messages(records, logging.INFO) == [GC_DONE % 2, GC_MANY % 1]


def test_index_spaces_continue_after_the_plain_family(layout):
    """Objects marked by something else survive; splines continue after their plain family
    and sequences after events, and a family without entries leaves its space to the second list."""
    freqs = [Freq(10 * (i + 1), Units.MHz).register() for i in range(3)]
    x = np.array([0.0, 100.0, 200.0])
    splines = [FreqSpline(__import__("scipy").interpolate.PPoly([[1.0 + i, 2.0]], x)).register() for i in range(2)]
    for obj in freqs + splines:
        obj.mark()
    main = Sequence("m")
    main += dio("on", 1)
    doc = main.get_main_dict()
    assert [f._idx for f in freqs] == [0, 1, 2] and [s._idx for s in splines] == [3, 4]
    assert (len(doc["freq"]), len(doc["freq_spline_parameter"])) == (3, 2)
    assert main._idx == 1 and len(doc["event"]) == 1

    build(System())
    empty = Sequence("e")
    empty += Sequence()  # a sequence without channels and children is ignored
    doc = empty.get_main_dict()  # the forced wait of the one DIO hardware is its only event
    assert doc["event"][0]["type"] == "Wait" and empty._idx == 1


def test_unregistered_main_is_the_last_sequence_and_the_registries_are_emptied(layout):
    main = small_experiment(layout)
    counter = JSONexportable._global_instance_counter
    doc = main.get_main_dict()
    assert doc["sequence"][-1]["ch_mask"] == ChannelMask([0, 1, 2]) and main._idx == len(doc["event"]) + 1
    assert all(family._instances == {} and family._instance_dict == {} for family in FAMILIES)
    later = Time(8, Units.ns).register()
    assert later._idx == JSONexportable._global_instance_counter > counter > 1


@pytest.mark.parametrize("key", [-1, -2, 2 ** 29, 2 ** 40, 2 ** 70, -(2 ** 70)])
def test_an_event_filed_under_any_int_keeps_its_one_entry(layout, key):
    main = small_experiment(layout)
    moved = next(e for e in Event._instances.values() if e._name == "rf")
    assert key not in Event._instances
    del Event._instances[moved._idx]
    moved._idx = key
    Event._instances[key] = moved
    doc = main.get_main_dict()
    events = doc["event"]
    assert len(events) == 4 and events[-1]["type"] == "SingleToneRFEvent" and moved._idx == 3
    assert check_references(json.loads(main.get_json_string(None))) == 11


def test_readout_is_replaced_after_building_its_lists(layout):
    system = System()
    old = system.readout
    main = small_experiment(layout)
    main.get_main_dict(Header())
    assert system.readout is not old
    assert system.readout._ch_mask is old._ch_mask and system.readout.pmt_channels is old.pmt_channels
    assert system.readout._shot_channel_names == [] and old._shot_channel_names == ["shot"]


@pytest.mark.parametrize("agree, warned", [(True, False), (False, True)])
def test_warning_for_an_unsynchronised_main(layout, records, agree, warned):
    main = Sequence("m")
    main += dio("a", 2)
    main += rf("rf", 2 if agree else 3)
    assert main._synced is False
    main.get_main_dict()
    assert (NOT_SYNCED in messages(records, logging.WARNING)) is warned
    assert main._synced is False  # the export never synchronises a main that holds DIO


def forced_waits(doc):
    """The forced waits among the children of the document's main sequence."""
    return [(c._name, c._ch_mask.to_idx_list(), c.get_time()._value.tolist())
            for c in doc["sequence"][-1]["sequences"] if c._name == "Force DIOHardware"]


def test_forced_waits_on_every_dio_hardware(layout, records):
    build(System(), racks=2)  # channel 1 and the second rack's DIO channel 8
    main = Sequence("m")
    main += rf("rf", 2)
    main.sync()
    doc = main.get_main_dict()
    assert messages(records, logging.WARNING) == [NO_DIO]
    assert forced_waits(doc) == [("Force DIOHardware", [1], 80.0), ("Force DIOHardware", [8], 80.0)]
    assert doc["sequence"][-1]["ch_mask"] == ChannelMask([1, 2, 8])
    waits = [c for c in doc["sequence"][-1]["sequences"] if c._name == "Force DIOHardware"]
    assert [doc["event"][w._idx]["ch_mask"] for w in waits] == [ChannelMask([1]), ChannelMask([8])]
    check_document(doc, 2000 + 80 + 1296)   # the automatic wait and the forced one, then the raised pads
    assert check_references(json.loads(main.get_json_string(None))) > 0
    assert main._ch_mask == ChannelMask([2]) and [c._name for c in main._sequences] == ["rf"]   # in the document alone


def test_no_dio_hardware_in_the_system(layout, records, monkeypatch):
    calls = []
    System().clear()
    System().build()
    main = LinearSequence("m")
    monkeypatch.setattr(main, "sync", lambda: calls.append("sync"), raising=False)
    main.get_main_dict()
    assert messages(records, logging.WARNING) == [NO_DIO] and calls == ["sync"] and main._sequences == []


def test_empty_main_counts_as_one_without_dio(layout, records):
    main = Sequence()
    doc = main.get_main_dict()
    assert messages(records, logging.WARNING) == [NO_DIO]
    assert forced_waits(doc) == [("Force DIOHardware", [1], 80.0)] and len(doc["event"]) == 1
    assert main._sequences == [] and main._ch_mask == ChannelMask()


def test_locked_main_without_dio_is_refused_and_left_as_it_was(layout):
    path = Sequence("p", ChannelMask([DDS[0]]))
    path += rf("rf", 2)
    path.sync()
    fork = ConditionalSequence([{"readout_channel": 0, "state": 1}], "fork", ChannelMask([DDS[0]]))
    fork += path
    fork.sync_paths()
    main = Sequence("m", ChannelMask([DDS[0]]))
    main += fork
    main.sync()
    before = (list(main._sequences), main._ch_mask, main._name, main._idx, dict(Event._instances),
              dict(Sequence._instances), dict(Time._instances))
    with pytest.raises(ValueError, match="main"):
        main.get_main_dict()
    assert main._main_dict is None
    assert (list(main._sequences), main._ch_mask, main._name, main._idx, dict(Event._instances),
            dict(Sequence._instances), dict(Time._instances)) == before


def test_cache_serves_while_the_sequence_is_unchanged(layout):
    main = small_experiment(layout)
    header = Header()
    doc = main.get_main_dict(header)
    assert main.get_main_dict(header) is doc
    text = main.get_json_string(header)
    assert main.get_main_dict(header) is doc and main.get_json_string(header) == text


@pytest.mark.parametrize("change", ["add", "add_and_sync", "sync_to", "advance"])
def test_a_change_after_an_export_reaches_the_next_export(layout, change):
    main = small_experiment(layout)
    header = Header()
    first = json.loads(main.get_json_string(header))
    if change.startswith("add"):
        main += dio("later", 1)
    if change in ("add_and_sync", "sync_to"):
        main.sync(None, Time(20, Units.us)) if change == "sync_to" else main.sync()
    if change == "advance":
        main.advance_time(Time(7, Units.us))
    declare()       # the read-out of its pop, on the readout that replaced the one of the first document
    doc = main.get_main_dict(header)
    text = main.get_json_string(header)
    second = json.loads(text)
    assert second != first and main._main_dict is doc and main.get_json_string(header) == text
    check_references(second)
    main_ref = len(second["event"]) + len(second["sequence"]) - 1
    assert second["sequence"][-1]["sequences"] == [c._idx for c in main._sequences] and main._idx == main_ref
    if change != "add":
        check_document(second, main.get_time()._value)
    assert ("later" in [c._name for c in main._sequences]) == change.startswith("add")


# ---- an export needs the system its events were made on ------------------------------------

def export_state(main):
    return (list(main._sequences), main._ch_mask, main._name, main._idx, main._main_dict,
            [dict(f._instances) for f in FAMILIES], [dict(f._instance_dict) for f in FAMILIES])


def rebuild_without_dds(system):
    from velmarin_sequence_generator import DeviceRole, TESKARDRack
    system.clear()
    system.add_device(TESKARDRack("main", DeviceRole.MAIN))
    system.build()


@pytest.mark.parametrize("exported_before", [False, True])
@pytest.mark.parametrize("rebuild, message", [
    (None, "Cannot export sequence 'exp': the system is not built (build it with System().build() before making "
           "and exporting events)"),
    (rebuild_without_dds, "Cannot export sequence 'exp': it uses channels [2] that the built system does not hold "
                          "(channels 0 to 1); the system was cleared or rebuilt after its events were made"),
])
def test_an_export_on_a_cleared_system_is_refused(layout, rebuild, message, exported_before):
    main = small_experiment(layout)
    if exported_before:
        main.get_main_dict()
    system = System()
    system.clear()
    if rebuild:
        rebuild(system)
    before = export_state(main)
    for export in (main.get_main_dict, lambda: main.get_json_string(None)):
        with pytest.raises(RuntimeError) as refused:
            export()
        assert str(refused.value) == message
    assert export_state(main) == before


# ---- cycles, deep nesting and script code run by an export ----------------------------------

PRELUDE = """
import json, sys
sys.path.insert(0, "tests")
from export_support import DDS, DIO, build, check_references
from velmarin_sequence_generator import *
build(System())

def dio(name, us=1):
    return DIOEvent(name, ChannelMask([DIO]), Time(us, Units.us), 1)

def outcome(run):
    try:
        run()
        print("ok")
    except Exception as e:
        print(type(e).__name__, e)
"""

FORK = """
shared = dio("shared")
path = Sequence("p", ChannelMask([DIO]))
path += shared
path.sync()
fork = ConditionalSequence([{"readout_channel": 0, "state": 0}], "f", ChannelMask([DIO]))
fork += path
fork.sync_paths()
first = Sequence("first", ChannelMask([DIO]))
first += fork
first.sync()
first.get_json_string(None)
"""

REUSE = """
other = Sequence("other")
other += shared
other.sync()
before = (list(other._sequences), other._idx, dict(Event._instances))
outcome(lambda: other.get_json_string(None))
print((list(other._sequences), other._idx, dict(Event._instances)) == before)
"""


@pytest.mark.parametrize("body", [
    FORK + "fork._conditions.append(fork._conditions)\n" + REUSE,
    FORK + "deep = []\nfor _ in range(100000):\n    deep = [deep]\nfork._conditions.append(deep)\n" + REUSE,
    """
e = SingleToneRFEvent("rf", ChannelMask([DDS[0]]), Freq(100, Units.MHz), Phase(0, Units.rad), Amp(1, Units.percent),
                      Time(2, Units.us))
e._phase = e
main = Sequence("m")
main += dio("d")
main += e
main.sync()
before = (list(main._sequences), main._idx, dict(Event._instances))
outcome(lambda: main.get_json_string(None))
print((list(main._sequences), main._idx, dict(Event._instances)) == before)
""",
], ids=["self-referencing conditions", "deeply nested conditions", "event referring to itself"])
def test_cycles_and_deep_nesting_raise_recursion_error(run_snippet, body):
    out = run_snippet(PRELUDE + body)
    lines = out.stdout.splitlines()
    assert lines[0].startswith("RecursionError maximum recursion depth exceeded") and lines[1:] == ["True"]


SCRIPTED = """
other = Sequence("other")
other += dio("x")
other.sync()

class Scripted(Sequence):
    def METHOD(self):
        ACTION
        return super().METHOD()

inner = Scripted("inner")
inner += dio("y")
inner.sync()
main = Sequence("m")
main += dio("z")
main += inner
main.sync()

def state():
    return (list(main._sequences), main._ch_mask, main._idx, main._main_dict, dict(Event._instances),
            dict(Sequence._instances), dict(main._last_sync_time._time))

before = state()
outcome(lambda: main.get_json_string(None))
print(state() == before)
doc = json.loads(other.get_json_string(None))
print(len(doc["event"]), check_references(doc))
"""


NESTED = ("Cannot export sequence 'other' while another export is in progress (an export was started from code "
          "that an export runs)")


@pytest.mark.parametrize("method, action, message", [
    ("to_json", "other.get_json_string(None)", NESTED),
    ("to_json", "main + dio('late')", "Sequence 'main' cannot be changed while a sequence is being exported"),
    ("to_json", "main._sequences.append(dio('late'))", "the children of sequence 'main' changed during the export"),
    ("to_json", "main._sequences.pop()", "the children of sequence 'main' changed during the export"),
    ("to_json_member", "main._sequences.clear()", "the children of sequence 'main' changed during the export"),
    ("to_json", "Sequence('late').register()",
     "Cannot register a new Sequence 'late' while an export is in progress (register() was called from code that an "
     "export runs)"),
    ("to_json", "Event.clear()",
     "Cannot clear the registry family Event ('event') while an export is in progress (Event.clear() was called "
     "from code that an export runs)"),
    ("to_json", "System().clear()",
     "Cannot clear the system while an export is in progress (System().clear() was called from code that an export "
     "runs)"),
    ("to_json", "System().clear_readout()",
     "Cannot replace the system's readout while an export is in progress (System().clear_readout() was called from "
     "code that an export runs)"),

    ("mark", "other.get_json_string(None)", NESTED),
    ("mark", "other.get_main_dict()", NESTED),
    ("mark", "main + dio('late')", "Sequence 'main' cannot be changed while a sequence is being exported"),
    ("mark", "main.sync()", "Sequence 'main' cannot be changed while a sequence is being exported"),
    ("mark", "main.advance_time(Time(1, Units.us))",
     "Sequence 'main' cannot be changed while a sequence is being exported"),
    ("mark", "main._sequences.clear()", "the children of sequence 'main' changed during marking"),
    ("mark", "main._sequences.append(dio('late'))", "the children of sequence 'main' changed during marking"),
    ("mark", "main._sequences = list(main._sequences)", "the children of sequence 'main' changed during marking"),
    ("mark", "setattr(Sequence, 'stamp', 1); main._sequences = list(main._sequences)",
     "the children of sequence 'main' changed during marking"),
    ("mark", "Scripted.clear()",
     "Cannot clear the registry family Sequence ('sequence') while an export is in progress (Scripted.clear() was "
     "called from code that an export runs)"),
])
def test_script_code_run_by_an_export_cannot_change_it(run_snippet, method, action, message):
    out = run_snippet(PRELUDE + SCRIPTED.replace("ACTION", action).replace("METHOD", method))
    assert out.stdout.splitlines() == ["RuntimeError " + message, "True", "1 2"]
