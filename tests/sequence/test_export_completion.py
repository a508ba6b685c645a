"""What the document needs beyond the script's main sequence (the name "main", the forced
digital wait with the automatic wait and the synchronisation it brings) lives in the document
alone: the export leaves every sequence as the script made it (name, mask, children, clock,
synchronised state, finality), also a sequence that was added to another one, and the document
is the one that completing the sequence by hand gives."""

import json
import re

import pytest

from export_support import DDS, DIO, FAMILIES, build, check_export, check_references, set_form
from velmarin_sequence_generator import (
    Amp, ChannelMask, ConditionalSequence, DIOEvent, DIOHardware, Freq, Header, LinearSequence, LoopSequence,
    Phase, Sequence, SingleToneRFEvent, System, Time, Units, Wait,
)

from .test_invariant import snapshot

FORK_RULE = "Sequence main contains a fork. All channels added to this sequence must be within the fork."


def rf(name, us, ch=DDS[0]):
    return SingleToneRFEvent(name, ChannelMask([ch]), Freq(100, Units.MHz), Phase(0, Units.rad),
                             Amp(10, Units.percent), Time(us, Units.us))


def view(seq):
    """What a script sees of a sequence: its name and everything snapshot() lists."""
    return seq._name, snapshot(seq)


def registries():
    return [(dict(f._instances), dict(f._instance_dict)) for f in FAMILIES]


def complete_by_hand(seq):
    """What the export adds to a main sequence without digital I/O, done by the script."""
    seq._name = "main"
    for hw in System().get_hw_by_type(DIOHardware):
        seq += Wait("Force DIOHardware", hw.channel(), Time(hw.get_min_edge_time(Units.ns), Units.ns))
    seq.sync()


# Main sequences without digital I/O: (the main sequence, the other sequences it holds).

def dds_only():
    shot = Sequence("shot")
    shot += rf("a", 2)
    shot.sync()
    return shot, []


def dds_unsynchronised():
    shot = Sequence("shot")
    shot += rf("a", 2)
    shot += rf("b", 3, DDS[1])
    return shot, []


def holding_a_sub_sequence():
    inner = Sequence("inner")
    inner += rf("a", 2)
    inner += rf("b", 2, DDS[1])
    inner.sync()
    shot = Sequence("shot")
    shot += inner
    shot += rf("c", 3)
    shot.sync()
    return shot, [inner]


def loop_main():
    loop = LoopSequence(3, "loop")
    loop += rf("a", 2)
    loop.sync()
    return loop, []


def empty_mask():
    return Sequence("empty"), []


def added_elsewhere():
    shot, held = holding_a_sub_sequence()
    experiment = Sequence("experiment")
    experiment += DIOEvent("gate", ChannelMask([DIO]), Time(1, Units.us), 1)
    experiment += shot       # the shot is final from now on
    experiment.sync()
    return shot, held + [experiment]


MAINS = [dds_only, dds_unsynchronised, holding_a_sub_sequence, loop_main, empty_mask, added_elsewhere]


@pytest.mark.parametrize("debug", [False, True], ids=["plain", "debug"])
@pytest.mark.parametrize("make", MAINS)
def test_the_export_leaves_the_script_sequences_and_writes_the_completed_one(layout, tmp_path, make, debug):
    set_form(debug)
    main, held = make()
    before = [view(s) for s in [main] + held]
    h = Header()
    text = main.get_json_string(h)
    main.save_to_msgpack_file(str(tmp_path / "d.mp"), h)
    main.save_to_json_file(str(tmp_path / "d.json"), h)
    assert [view(s) for s in [main] + held] == before

    # Built anew (not added anywhere) and completed by the script itself: the document of before.
    twin, _ = (holding_a_sub_sequence if make is added_elsewhere else make)()
    complete_by_hand(twin)
    expected = json.loads(twin.get_json_string(None))
    doc = json.loads(text)
    assert {k: v for k, v in doc.items() if k != "header"} == {k: v for k, v in expected.items() if k != "header"}
    assert json.loads((tmp_path / "d.json").read_text()) == doc
    check_references(doc)


@pytest.mark.parametrize("make", [dds_only, loop_main])
def test_a_sequence_exported_for_a_look_brings_nothing_into_the_experiment(layout, make):
    shot, _ = make()
    time = shot.get_time()._value
    doc = json.loads(shot.get_json_string(None))
    assert doc["sequence"][-1]["ch_mask"] == [DIO, DDS[0]]     # the document's sequence uses the DIO channel
    experiment = Sequence("experiment")
    experiment += DIOEvent("gate", ChannelMask([DIO]), Time(3, Units.us), 1)
    experiment.sync()
    experiment += shot
    experiment.sync()
    assert shot._ch_mask == ChannelMask([DDS[0]]) and shot.get_time()._value == time
    assert experiment.get_time()._value == 3000 + time
    check_export(experiment)


def test_an_added_sequence_stays_final_and_the_others_stay_open(layout):
    shot, (inner, experiment) = added_elsewhere()
    other, _ = dds_only()
    shot.get_json_string(None)
    other.get_json_string(None)
    for final in (shot, inner):
        with pytest.raises(RuntimeError, match="was added to a sequence and can no longer be changed"):
            final += rf("late", 2)
    other += rf("more", 2)      # not added anywhere: the export made it no more final than before
    other.sync()
    assert other.get_time()._value == 4000 and other._name == "shot"
    check_references(json.loads(other.get_json_string(None)))
    experiment.get_json_string(None)
    check_export(experiment)


def test_the_cache_serves_until_the_sequence_changes(layout):
    main, _ = dds_only()
    doc = main.get_main_dict()
    assert main.get_main_dict() is doc and main.get_main_dict(None) is doc
    main += rf("more", 3)
    main.sync()
    again = main.get_main_dict()
    assert again is not doc and len(again["sequence"][-1]["sequences"]) == len(doc["sequence"][-1]["sequences"]) + 1
    assert [c._name for c in main._sequences] == ["a", "more"]


# ---- forced waits that the main sequence refuses --------------------------------------------

def with_a_fork(mask):
    path = Sequence("p", mask)
    path += rf("rf", 2)
    path.sync()
    fork = ConditionalSequence([{"readout_channel": 0, "state": 1}], "fork", mask)
    fork += path
    fork.sync_paths()
    main = Sequence("shot", mask)
    main += fork
    main.sync()
    return main


def clock_at_zero(mask):
    main = Sequence("shot", mask)      # the clock starts at 0 on the channels of the mask
    main += rf("rf", 2)
    return main


@pytest.mark.parametrize("make, lead, advice", [
    (with_a_fork, FORK_RULE + "\nThe export adds a wait of 80 ns on the digital I/O channel 1 to a sequence that uses "
     "no digital I/O hardware, as the document needs one. A sequence that holds a fork takes no channel outside the "
     "fork: to export sequence 'shot', make it, its fork and the fork's paths with a digital I/O channel, e.g. with "
     "the channel mask ChannelMask([1, 2]).", None),
    (clock_at_zero, "The export adds a wait of 80 ns on the digital I/O channel 1 to a sequence that uses no digital "
     "I/O hardware, as the document needs one. That channel can join the sequence only after it has run the "
     "channel's minimum edge time of 80 ns, and sequence 'shot' has run 0 ns at its last synchronisation. To "
     "export it, let it run longer first, e.g. shot.advance_time(Time(80, Units.ns)), or make it with a digital I/O "
     "channel, e.g. with the channel mask ChannelMask([1, 2]).", "shot.advance_time(Time(80, Units.ns))"),
])
def test_a_refused_forced_wait_refuses_the_export_with_advice_that_works(layout, make, lead, advice):
    main = make(ChannelMask([DDS[0]]))
    before, filed = view(main), registries()
    with pytest.raises(ValueError) as refused:
        main.get_json_string(None)
    assert str(refused.value) == lead and isinstance(refused.value.__cause__, ValueError)
    assert view(main) == before and registries() == filed and main._main_dict is None
    # Either advice, followed, gives a sequence that exports.
    made = make(ChannelMask([DIO, DDS[0]]))
    check_references(json.loads(made.get_json_string(None)))
    if advice:
        exec(advice, {"shot": main, "Time": Time, "Units": Units})
        doc = json.loads(main.get_json_string(None))
        check_references(doc)
        assert main._ch_mask == ChannelMask([DDS[0]])


def test_the_advice_names_a_sequence_by_a_name_a_variable_can_have(layout):
    main = clock_at_zero(ChannelMask([DDS[0]]))
    main._name = "shot 1"
    with pytest.raises(ValueError, match=re.escape("e.g. seq.advance_time(Time(80, Units.ns))")):
        main.get_main_dict()


def test_no_dio_hardware_exports_the_synchronised_sequence_and_leaves_it(layout):
    System().clear()
    System().build()
    main = LinearSequence("m")
    doc = main.get_main_dict()
    assert main._name == "m" and doc["event"] == [] and doc["sequence"][-1]["sequences"] == ()
