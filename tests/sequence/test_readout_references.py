"""Every read-out channel that a document names resolves in that document's header: the shot,
vector and readout channels of its readout events and the readout channels of its forks'
conditions, by index and name. The system replaces its readout after every export, so a script
declares its read-out again before each export; an export that names a channel the readout does
not declare is refused and changes nothing."""

import json

import numpy as np
import pytest

from export_support import DIO, check_references, declare, export_state, plain_references
from velmarin_sequence_generator import (
    ChannelMask, ConditionalSequence, Discriminator, DiscriminatorType, DIOEvent, Header, PopCameraFIFO, PopPMTFIFO,
    ReadoutChannel, ReadoutPostprocessingMethod, Sequence, System, Time, Units,
)
from velmarin_sequence_generator.hardware.readout import PlotWindowType

READOUT_LOGGERS = ("velmarin_sequence_generator.hardware.readout", "velmarin_sequence_generator.utils.utils")


def dio(name, us, state=1):
    return DIOEvent(name, ChannelMask([DIO]), Time(us, Units.us), state)


def holding(*elements, name="m"):
    """A main sequence: a DIO pulse, then `elements`, synchronised."""
    main = Sequence(name)
    main += dio(f"{name}_gate", 1)
    for element in elements:
        main += element
    main.sync()
    return main


def fork_on(channel, nested=False, condition=None):
    """A main sequence on the DIO channel holding a fork whose condition names `channel` (or is
    `condition`), the fork in the main sequence itself or in a sequence of it."""
    path = Sequence("p", ChannelMask([DIO]))
    path += dio("on", 1)
    path.sync()
    condition = {"readout_channel": channel, "state": 1} if condition is None else condition
    fork = ConditionalSequence([condition], "decide", ChannelMask([DIO]))
    fork += path
    fork.sync_paths()
    holder = Sequence("inner" if nested else "m", ChannelMask([DIO]))
    holder += fork
    holder.sync()
    if not nested:
        return holder
    main = Sequence("m", ChannelMask([DIO]))
    main += holder
    main.sync()
    return main


def declare_readout_channels(names):
    """A readout that declares the readout channels `names`, in this order, and nothing else."""
    system = System()
    system.clear_readout()
    window = system.readout.create_plot_window("results")
    return [system.readout.create_readout_channel(name, window, ReadoutPostprocessingMethod.AVERAGE)
            for name in names]


def declare_shot_channels(names):
    ro = System().readout
    window = ro.create_plot_window("shots", PlotWindowType.HISTOGRAM)
    return [ro.create_shot_channel(name, window) for name in names]


def export_elsewhere():
    """An export of another sequence: the system's readout is replaced."""
    other = holding(name="other")
    other.get_json_string(Header())


def undeclared(what, kind, listed, fork=False):
    return (f"{what}, which the system's readout does not declare (declared {kind} channels: {listed}). The system "
            "replaces its readout after every export, so a channel declared before an earlier export must be "
            "declared again, under the same name and at the same index, before this export: declare it with "
            f"System().readout.create_{kind}_channel(...){', or name a declared one' if fork else ''}.")


def exported(main, header):
    """The document as JSON and as the dictionary, each with its read-out references resolved."""
    doc = json.loads(main.get_json_string(header))
    check_references(doc)
    check_references(plain_references(main.get_main_dict()))
    return doc


# ---- a fork on a readout channel ---------------------------------------------------------------

@pytest.mark.parametrize("channel", ["object", 1, np.int64(1)], ids=["the channel", "its index", "a numpy index"])
def test_a_fork_on_a_declared_readout_channel_is_written_with_its_index(layout, channel):
    bright, dark = declare_readout_channels(["bright", "dark"])
    main = fork_on(dark if channel == "object" else channel, nested=True)
    doc = exported(main, Header())
    (fork,) = [s for s in doc["sequence"] if s["type"] == "ConditionalSequence"]
    assert fork["conditions"] == [{"readout_channel": 1, "state": 1}]
    assert doc["header"]["readout_channel_names"] == ["bright", "dark"]


@pytest.mark.parametrize("nested", [False, True], ids=["in the main sequence", "in a sub-sequence"])
@pytest.mark.parametrize("declared, channel, shown, listed", [
    ([], 0, "0", "none"),
    ([], 7, "7", "none"),
    (["bright"], 7, "7", "0 ('bright')"),
    (["bright", "dark"], 2, "2", "0 ('bright'), 1 ('dark')"),
    (["bright", "dark"], ReadoutChannel("dark", None, ReadoutPostprocessingMethod.AVERAGE, 0), "'dark' (index 0)",
     "0 ('bright'), 1 ('dark')"),
    (["bright", "dark"], ReadoutChannel("far", None, ReadoutPostprocessingMethod.AVERAGE, 1), "'far' (index 1)",
     "0 ('bright'), 1 ('dark')"),
    (["bright"], ReadoutChannel("bright", None, ReadoutPostprocessingMethod.AVERAGE, 1), "'bright' (index 1)",
     "0 ('bright')"),
], ids=["none declared", "far beyond none", "beyond one", "one past two", "an object of another index",
        "an object of another name", "an object past the declared"])
def test_a_fork_on_an_undeclared_readout_channel_is_refused(layout, nested, declared, channel, shown, listed):
    declare_readout_channels(declared)
    main = fork_on(channel, nested)
    before = export_state(main)
    for export in (main.get_main_dict, lambda: main.get_json_string(None)):
        with pytest.raises(ValueError) as refused:
            export()
        assert str(refused.value) == undeclared(f"Fork 'decide' has a condition on readout channel {shown}", "readout",
                                                listed, fork=True)
    assert export_state(main) == before


def test_a_condition_that_names_no_readout_channel_is_refused(layout):
    declare_readout_channels(["bright"])
    main = fork_on(0)
    # The fork refuses such a condition when it is made; a script can still put one in its list.
    fork = next(c for c in main._sequences if type(c) is ConditionalSequence)
    fork._conditions[0] = ["readout_channel", "state"]     # holds both keys, as the fork asks
    before = export_state(main)
    with pytest.raises(ValueError) as refused:
        main.get_main_dict()
    assert str(refused.value) == ("Fork 'decide' has a condition that names no readout channel: ['readout_channel', "
                                  "'state'] (a condition is a dictionary with the keys \"readout_channel\" and "
                                  "\"state\")")
    assert export_state(main) == before


# ---- read-out made before an earlier export ------------------------------------------------------

def test_a_look_at_a_sub_sequence_first_needs_the_read_out_declared_again(layout):
    cool = Sequence("cool")
    cool += dio("cool", 2)
    cool.sync()
    detect = Sequence("detect")
    detect += dio("gate", 1)
    detect += PopPMTFIFO("count", layout["pmt"], layout["shot"])
    detect.sync()
    main = Sequence("shot")
    main += cool
    main += detect
    main.sync()
    cool.get_json_string(Header())          # a look at a part: its export replaces the readout

    before = export_state(main)
    with pytest.raises(ValueError) as refused:
        main.get_json_string(Header())
    assert str(refused.value) == undeclared("PopPMTFIFO 'count' writes to shot channel 'shot' (index 0)", "shot", "none")
    assert export_state(main) == before

    declare()                               # under the same names: the same indices
    first = exported(main, Header())
    (pop,) = [e for e in first["event"] if e["type"] == "PopPMTFIFO"]
    assert pop["shot_channel"] == 0 and first["header"]["shot_channel_names"] == ["shot"]
    again = json.loads(main.get_json_string(Header()))     # the document made, with another header
    assert again["header"]["shot_channel_names"] == ["shot"]
    check_references(again)


@pytest.fixture
def more_read_out(layout):
    """The layout with a vector channel for timestamps, a second shot channel and a camera."""
    ro = System().readout
    return {**layout,
            "stamps": ro.create_vector_channel("stamps", ro.create_plot_window("stamps", PlotWindowType.VECTOR)),
            "spare": ro.create_shot_channel("spare", ro.plot_windows["histogram"]),
            "camera": ro.create_camera_channel("camera")}


def declare_all():
    """A readout that declares everything more_read_out declares, under the same names."""
    System().clear_readout()
    declare()
    ro = System().readout
    ro.create_vector_channel("stamps", ro.create_plot_window("stamps", PlotWindowType.VECTOR))
    ro.create_shot_channel("spare", ro.plot_windows["histogram"])


MADE = {
    "pop": lambda L: holding(PopPMTFIFO("count", L["pmt"], L["shot"])),
    "timestamps": lambda L: holding(PopPMTFIFO("count", L["pmt"], L["shot"], L["stamps"])),
    "discriminator": lambda L: holding(Discriminator("threshold", DiscriminatorType.THRESHOLD, L["bright"],
                                                     {"threshold": 3})),
    "camera": lambda L: holding(PopCameraFIFO("camera", L["camera"], [0, 1], [L["shot"], L["spare"]])),
    "fork on the channel": lambda L: fork_on(L["bright"]),
    "fork on its index": lambda L: fork_on(0),
}
AGAIN = {
    "nothing": lambda: None,
    "the layout": declare,
    "another name": lambda: declare_shot_channels(["other"]),
    "another order": lambda: declare_shot_channels(["spare", "shot"]),
    "readout channels in another order": lambda: declare_readout_channels(["dark", "bright"]),
}


@pytest.mark.parametrize("made, again, what, kind, listed", [
    ("pop", "nothing", "PopPMTFIFO 'count' writes to shot channel 'shot' (index 0)", "shot", "none"),
    ("pop", "another name", "PopPMTFIFO 'count' writes to shot channel 'shot' (index 0)", "shot", "0 ('other')"),
    ("pop", "another order", "PopPMTFIFO 'count' writes to shot channel 'shot' (index 0)", "shot",
     "0 ('spare'), 1 ('shot')"),
    ("timestamps", "the layout", "PopPMTFIFO 'count' writes its timestamps to vector channel 'stamps' (index 0)",
     "vector", "none"),
    ("discriminator", "nothing", "Discriminator 'threshold' reads readout channel 'bright' (index 0)", "readout",
     "none"),
    ("discriminator", "readout channels in another order",
     "Discriminator 'threshold' reads readout channel 'bright' (index 0)", "readout", "0 ('dark'), 1 ('bright')"),
    ("camera", "the layout", "PopCameraFIFO 'camera' writes to shot channel 'spare' (index 1)", "shot", "0 ('shot')"),
    ("fork on the channel", "nothing", "Fork 'decide' has a condition on readout channel 'bright' (index 0)",
     "readout", "none"),
    ("fork on the channel", "readout channels in another order",
     "Fork 'decide' has a condition on readout channel 'bright' (index 0)", "readout", "0 ('dark'), 1 ('bright')"),
    ("fork on its index", "nothing", "Fork 'decide' has a condition on readout channel 0", "readout", "none"),
])
def test_read_out_made_before_an_earlier_export_is_declared_again_before_this_one(
        more_read_out, log_records, made, again, what, kind, listed):
    main = MADE[made](more_read_out)
    export_elsewhere()
    AGAIN[again]()
    before = export_state(main)
    readout_logs = [log_records(name) for name in READOUT_LOGGERS]
    for export in (main.get_main_dict, lambda: main.get_json_string(Header())):
        with pytest.raises(ValueError) as refused:
            export()
        assert str(refused.value) == undeclared(what, kind, listed, fork=made.startswith("fork"))
    # Refused before the readout's checks report on the document, and nothing changed.
    assert [log.records for log in readout_logs] == [[], []]
    assert export_state(main) == before

    declare_all()
    doc = exported(main, Header())
    assert doc["header"]["shot_channel_names"] == ["shot", "spare"]
    assert doc["header"]["readout_channel_names"] == ["bright"]
    assert doc["header"]["vector_channel_names"] == ["stamps"]
