"""The document checker of the export tests: it accepts a hand-built document whose channels
last what the clock says, and refuses each fault a document can carry."""

import copy

import numpy as np
import pytest

from export_support import check_document, document_durations

# Channel 1 and 2 synchronous, 0 the readout. Main: a DIO pulse and a wait side by side
# (1000 ns), a loop of 2 iterations over per-iteration waits (300 + 500 ns on both channels),
# a fork whose two paths end at 600 ns, and a readout event: 2400 ns.
DOCUMENT = {
    "header": None, "freq": [], "phase": [], "amp": [], "freq_spline_parameter": [], "phase_spline_parameter": [],
    "amp_spline_parameter": [],
    "time": [{"value": 1000.0}, {"value": [300.0, 500.0]}, {"value": 600.0}, {"value": 300.0}, {"value": 600.0}],
    "event": [
        {"type": "DIOEvent", "time": 0, "ch_mask": [1], "output_state": 1, "output_mask": 1,
         "input_gate_state": 0, "input_gate_mask": 0},                          # 0
        {"type": "Wait", "ch_mask": [2], "time": 0},                            # 1
        {"type": "Wait", "ch_mask": [1], "time": 1},                            # 2
        {"type": "Wait", "ch_mask": [2], "time": 1},                            # 3
        {"type": "Wait", "ch_mask": [1], "time": 2},                            # 4
        {"type": "Wait", "ch_mask": [2], "time": 2},                            # 5
        {"type": "Wait", "ch_mask": [1], "time": 3},                            # 6
        {"type": "Wait", "ch_mask": [2], "time": 4},                            # 7
        {"type": "PopPMTFIFO", "ch_mask": [0], "pmt_channel": 0, "shot_channel": 0,
         "timestamp_vector_channel": None},                                     # 8
    ],
    "sequence": [
        {"type": "LoopSequence", "ch_mask": [1, 2], "iterations": 2, "sequences": [2, 3]},          # 9
        {"type": "Sequence", "ch_mask": [1, 2], "sequences": [4, 5]},                               # 10
        {"type": "Sequence", "ch_mask": [1, 2], "sequences": [6, 6, 7]},                            # 11
        {"type": "ConditionalSequence", "ch_mask": [1, 2], "conditions": [{"readout_channel": 0, "state": 1}],
         "sequences": [10, 11]},                                                                    # 12
        {"type": "Sequence", "ch_mask": [0, 1, 2], "sequences": [0, 1, 9, 12, 8]},                  # 13
    ],
    "dds_pid_parameter": [],
}


def named(doc):
    """The debug form of the references: [number, name]."""
    doc = copy.deepcopy(doc)
    for entry in doc["sequence"]:
        entry["sequences"] = [[k, f"e{k}"] for k in entry["sequences"]]
    return doc


@pytest.mark.parametrize("form", [lambda d: d, named])
def test_a_sound_document_passes(form):
    durations = check_document(form(DOCUMENT), 2400.0)
    assert {c: float(d) for c, d in durations.items()} == {1: 2400.0, 2: 2400.0}
    assert document_durations(DOCUMENT)[1] == 13


def per_shot(doc):
    """The DIO pulse and its wait become per-shot times (3 shots): the clock's array matches."""
    doc["time"][0]["value"] = [1000.0, 2000.0, 3000.0]
    return doc


def test_per_shot_durations_are_compared_element_by_element():
    assert check_document(per_shot(copy.deepcopy(DOCUMENT)), [2400.0, 3400.0, 4400.0])
    with pytest.raises(AssertionError, match="channel 1 lasts"):
        check_document(per_shot(copy.deepcopy(DOCUMENT)), [2400.0, 3400.0, 4408.0])


def set_in(path, value):
    def corrupt(doc):
        *keys, last = path
        target = doc
        for k in keys:
            target = target[k]
        target[last] = value
    return corrupt


CORRUPTIONS = [
    ("a longer time", set_in(["time", 0, "value"], 1008.0), "lasts|end at"),
    ("a time written as null", set_in(["time", 0, "value"], None), "holds None"),
    ("a per-shot time with a null", set_in(["time", 1, "value"], [300.0, None]), "holds"),
    ("a child that names no entry", set_in(["sequence", 4, "sequences", 0], 99), "resolves to no entry"),
    ("an event time that names no entry", set_in(["event", 1, "time"], 5), "resolves to no entry"),
    ("fork paths that end apart", set_in(["time", 2, "value"], 608.0), "paths of fork 12"),
    ("a fork path without one of the fork's channels",
     lambda d: d["sequence"][1].update({"ch_mask": [1], "sequences": [4]}), "path 10 of fork 12 lasts 0"),
    ("a loop repeated once more", set_in(["sequence", 0, "iterations"], 3), "iterations|lasts"),
    ("per-iteration times of the wrong length", set_in(["time", 1, "value"], [300.0, 500.0, 700.0]), "iterations"),
    ("a channel missing its wait", set_in(["sequence", 4, "sequences"], [0, 9, 12, 8]), "end at|lasts"),
    ("a child outside its parent's channels", set_in(["sequence", 1, "ch_mask"], [1]), "outside its mask"),
    ("a sequence that holds itself", set_in(["sequence", 1, "sequences"], [4, 10]), "contains itself"),
    ("a second top-level sequence", lambda d: d["sequence"].append({"type": "Sequence", "ch_mask": [1],
                                                                    "sequences": [0]}), "not reached"),
    ("a timed event on a channel", set_in(["event", 8, "ch_mask"], [1]), "has no time"),
]


@pytest.mark.parametrize("corrupt, match", [c[1:] for c in CORRUPTIONS], ids=[c[0] for c in CORRUPTIONS])
@pytest.mark.parametrize("form", [lambda d: d, named])
def test_a_faulty_document_fails(form, corrupt, match):
    doc = copy.deepcopy(DOCUMENT)
    corrupt(doc)
    with pytest.raises(AssertionError, match=match):
        check_document(form(doc), 2400.0)


def test_a_clock_that_counts_otherwise_fails():
    with pytest.raises(AssertionError, match="channel 1 lasts 2400.0 ns in the document, the clock says 2408.0"):
        check_document(DOCUMENT, np.float64(2408.0))


def test_real_exports_pass_in_every_form(layout, tmp_path):
    """An experiment with per-shot times, nested loops over per-iteration times and a fork,
    checked in the dictionary, the JSON text and the MessagePack file."""
    from export_support import DDS, DIO, check_export
    from velmarin_sequence_generator import (
        ChannelMask, ConditionalSequence, DIOEvent, Header, LoopSequence, Sequence, Time, Units, Wait,
    )

    main = Sequence("main", ChannelMask([DIO, DDS[0]]))
    main += DIOEvent("on", ChannelMask([DIO]), Time([1, 2, 3], Units.us), 1)
    main += Wait("w", ChannelMask([DDS[0]]), Time(2, Units.us))
    main.sync()
    inner = LoopSequence(3, "inner", ChannelMask([DIO]))
    inner += Wait("scan", ChannelMask([DIO]), Time([[1, 2, 3], [4, 5, 6]], Units.us))
    inner.sync()
    outer = LoopSequence(2, "outer", ChannelMask([DIO]))
    outer += inner
    outer.sync()
    main += outer
    main.sync()
    fork = ConditionalSequence([{"readout_channel": 0, "state": 1}], "fork", main._ch_mask)
    for us in (2, 5):
        path = Sequence("path", main._ch_mask)
        path += Wait("p", ChannelMask([DIO]), Time(us, Units.us))
        path.sync()
        fork += path
    fork.sync_paths()
    main += fork
    main.sync()
    doc = check_export(main, Header(), tmp_path / "doc.msgpack")
    assert main.get_time()._value.shape == (3,) and doc["sequence"]
