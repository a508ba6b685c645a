"""A bool given where an index, a slot or a channel number is asked for is refused with a
TypeError naming the argument, the value and what is expected: the interpreter takes True
for 1, but the document would hold true or false where the hardware reads a number."""

import types

import numpy as np
import pytest

from velmarin_sequence_generator import (
    ChannelMask, ConditionalSequence, DDSHardware, DeviceRole, QuenchHardware, TESKARDRack, Units,
)
from velmarin_sequence_generator.hardware import readout as ro
from velmarin_sequence_generator.hardware.device import QuenchRFSoC
from velmarin_sequence_generator.hardware.hardware import DDSADCHardware, QuenchADCHardware
from velmarin_sequence_generator.sequence.sequence import ChannelTime


@pytest.fixture
def ctx(system):
    """A built system: a rack with DDS cards in slot 1 and Quench cards in slot 2, and an RF
    board; the rack and the system's readout."""
    rack = TESKARDRack("main", DeviceRole.MAIN)
    rack.add_dds_cards([1])
    rack.add_quench_cards([2])
    board = QuenchRFSoC("board", DeviceRole.SUBORDINATE)
    system.add_device(rack)
    system.add_device(board)
    system.build()
    return types.SimpleNamespace(rack=rack, board=board, readout=system.readout)


def window(c):
    return c.readout.create_plot_window("w")


PLACES = [
    # The readout's channels and plot windows: the index is what the header lists.
    ("PMT index", lambda c, v: c.readout.create_pmt_channel("p", v), ["PMTChannel 'p' index {v} is no whole number",
                                                                      "an int from 0 to 63"]),
    ("PMT channel made directly", lambda c, v: ro.PMTChannel("p", v, False),
     ["PMTChannel 'p' index {v} is no whole number", "an int from 0 to 63"]),
    ("shot channel index", lambda c, v: ro.ShotChannel("s", window(c), v),
     ["ShotChannel 's' index must be an int, not the {t} {v}"]),
    ("readout channel index", lambda c, v: ro.ReadoutChannel("r", window(c), ro.ReadoutPostprocessingMethod.SUM, v),
     ["ReadoutChannel 'r' index must be an int, not the {t} {v}"]),
    ("vector channel index", lambda c, v: ro.VectorChannel("v", window(c), v),
     ["VectorChannel 'v' index must be an int, not the {t} {v}"]),
    ("camera channel index", lambda c, v: ro.CameraChannel("c", v, 10),
     ["CameraChannel 'c' index must be an int, not the {t} {v}"]),
    ("plot window index", lambda c, v: ro.PlotWindow("w", ro.PlotWindowType.READOUT, v),
     ["PlotWindow 'w' type_based_index must be an int, not the {t} {v}"]),
    # Card slots of every kind.
    ("DDS card slot", lambda c, v: c.rack.add_dds_cards([3, v]),
     ["TESKARDRack 'main': DDS card slot {v} is no whole number", "a slot is an int from 0 to"]),
    ("Quench card slot", lambda c, v: c.rack.add_quench_cards([v]),
     ["TESKARDRack 'main': Quench card slot {v} is no whole number", "a slot is an int from 0 to"]),
    # Channel numbers and slots given to channel() of every slotted kind.
    ("DDS channel", lambda c, v: c.rack[DDSHardware].channel(v),
     ["DDSHardware.channel() argument 'channel' must be an int, not the {t} {v}"]),
    ("DDS channel in a slot", lambda c, v: c.rack[DDSHardware].channel(v, slot=1),
     ["DDSHardware.channel() argument 'channel' must be an int, not the {t} {v}"]),
    ("DDS slot", lambda c, v: c.rack[DDSHardware].channel(0, slot=v),
     ["DDSHardware.channel() argument 'slot' must be an int, not the {t} {v}"]),
    ("DDS ADC channel", lambda c, v: c.rack[DDSADCHardware].channel(v),
     ["DDSADCHardware.channel() argument 'channel' must be an int, not the {t} {v}"]),
    ("Quench slot", lambda c, v: c.rack[QuenchHardware].channel(0, slot=v),
     ["QuenchHardware.channel() argument 'slot' must be an int, not the {t} {v}"]),
    ("Quench ADC channel", lambda c, v: c.board[QuenchADCHardware].channel(v),
     ["QuenchADCHardware.channel() argument 'channel' must be an int, not the {t} {v}"]),
    # The PID and ADC channels of a PID reference word.
    ("PID channel", lambda c, v: c.rack[DDSHardware].to_refv(100.0, Units.mV, pid_ch=v),
     ["DDSHardware.to_refv() argument 'pid_ch' must be an int, not the {t} {v}"]),
    ("ADC channel", lambda c, v: c.rack[DDSHardware].to_refv(100.0, Units.mV, adc_ch=v),
     ["DDSHardware.to_refv() argument 'adc_ch' must be an int, not the {t} {v}"]),
    # Global channel numbers: the members of a mask, the channel of a clock's time.
    ("mask member", lambda c, v: ChannelMask([2, v]),
     ["A channel of ChannelMask(channels) must be a global channel number, an int, not the {t} {v}"]),
    ("clock channel", lambda c, v: ChannelTime(ChannelMask([1]), np.float64(8)).get_time(v),
     ["ChannelTime.get_time() argument 'idx' must be an int, not the {t} {v}"]),
    # Fork conditions: the readout channel's index and the state.
    ("fork readout channel", lambda c, v: ConditionalSequence([{"readout_channel": v, "state": 0}], "f"),
     ["Fork condition 0 of f: 'readout_channel' is {v} ({t})", "an integer from 0 to 4294967295"]),
    ("fork state", lambda c, v: ConditionalSequence([{"readout_channel": 0, "state": v}], "f"),
     ["Fork condition 0 of f: 'state' is {v} ({t})", "an integer from 0 to 4294967295"]),
]


@pytest.mark.parametrize("value", [True, False, np.True_], ids=["True", "False", "numpy True"])
@pytest.mark.parametrize("call, words", [p[1:] for p in PLACES], ids=[p[0] for p in PLACES])
def test_a_bool_as_an_index_is_refused(ctx, call, words, value):
    slots = (list(ctx.rack._dds_slots), list(ctx.rack._quench_slots))
    with pytest.raises(TypeError) as info:
        call(ctx, value)
    message = str(info.value)
    for word in words:
        assert word.format(v=value, t=type(value).__name__ if type(value) is bool else "numpy.bool") in message, message
    # Nothing was filed on the way.
    assert (list(ctx.rack._dds_slots), list(ctx.rack._quench_slots)) == slots
    assert ctx.readout.pmt_channels == {}


@pytest.mark.parametrize("call", [
    lambda c: c.readout.create_pmt_channel("p", 1),
    lambda c: ro.ShotChannel("s", window(c), np.int64(1)),
    lambda c: ro.PlotWindow("w", ro.PlotWindowType.READOUT, 1),
    lambda c: c.rack[DDSHardware].channel(1, slot=np.int64(1)),
    lambda c: c.rack[DDSHardware].to_refv(100.0, Units.mV, pid_ch=1, adc_ch=np.int64(1)),
    lambda c: ChannelMask([2, np.int64(3)]),
    lambda c: ConditionalSequence([{"readout_channel": np.uint8(1), "state": 1}], "f"),
], ids=["PMT index", "shot channel index", "plot window index", "DDS channel", "PID word", "mask", "fork"])
def test_the_integers_that_equal_a_bool_are_taken(ctx, call):
    call(ctx)
