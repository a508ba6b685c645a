"""Odd arguments to the constructors and methods of devices, readout and system: each call
either works or raises a Python exception of the expected class."""

import pytest

from velmarin_sequence_generator.hardware import readout as ro
from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.hardware.device import (Device, DeviceRole, FastinoRack, QuenchRFSoC,
                                                         TESKARDRack)
from velmarin_sequence_generator.hardware.units import Units

MAIN, SUB = DeviceRole.MAIN, DeviceRole.SUBORDINATE
HUGE = 10 ** 30


def rack_with(dds=(), quench=()):
    rack = TESKARDRack("r", MAIN)
    rack.add_dds_cards(list(dds))
    rack.add_quench_cards(list(quench))
    return rack


def built(system, *devices):
    for d in devices:
        system.add_device(d)
    system.build()
    return system


CASES = [
    ("device without arguments", lambda s: Device(), TypeError),
    ("device of odd values", lambda s: Device(None, None, None), None),
    ("rack with a role of None", lambda s: TESKARDRack(None, None), None),
    ("rack cards of None", lambda s: rack_with().add_dds_cards(None), TypeError),
    ("rack with negative and huge slots", lambda s: rack_with([-1, HUGE], [-HUGE]).build(), ValueError),
    ("rack with a text slot", lambda s: rack_with(["x"]).build(), TypeError),
    ("rack indexed with None", lambda s: built(s, rack_with())["r"][None], TypeError),
    ("fastino with negative cards", lambda s: FastinoRack("f", -5, SUB).get_num_channels(), None),
    ("fastino with huge cards", lambda s: FastinoRack("f", HUGE, SUB).get_num_channels(), None),
    ("fastino with text cards", lambda s: FastinoRack("f", "x", SUB).get_num_channels(), TypeError),
    ("rf board with a name of None", lambda s: repr(QuenchRFSoC(None, SUB)), None),
    ("add None", lambda s: s.add_device(None), TypeError),
    ("add a device with an unhashable name", lambda s: s.add_device(Device({}, MAIN)), TypeError),
    ("system indexed with a list", lambda s: built(s)[[]], TypeError),
    ("system indexed with None", lambda s: built(s)[None], KeyError),
    ("hardware behind None", lambda s: s.get_hw_from_ch_mask(None), AttributeError),
    ("hardware behind huge and negative channels",
     lambda s: built(s, rack_with([1])).get_hw_from_ch_mask(ChannelMask([HUGE, -HUGE, -1])), None),
    ("hardware behind mixed channel types", lambda s: s.get_hw_from_ch_mask(ChannelMask([1, "a"])), TypeError),
    ("timing in an unhashable unit", lambda s: s.get_timing_constraints_from_ch_mask(ChannelMask([1]), []),
     TypeError),
    ("timing in None", lambda s: built(s, rack_with()).get_timing_constraints_from_ch_mask(ChannelMask([1]), None),
     AttributeError),
    ("timing in a unit of value 0",
     lambda s: built(s, rack_with()).get_timing_constraints_from_ch_mask(ChannelMask([1]), type(Units.ns)("z", 0)),
     ZeroDivisionError),
    ("hardware of type None", lambda s: built(s, rack_with()).get_hw_by_type(None), TypeError),
    ("plot window of an unhashable name", lambda s: ro.Readout().create_plot_window([]), TypeError),
    ("channel in a window of None", lambda s: ro.Readout().create_shot_channel("s", None), AttributeError),
    ("channel of an unhashable name",
     lambda s: (lambda r: r.create_vector_channel([], r.plot_windows["None"]))(ro.Readout()), TypeError),
    ("PMT channel of a text index",
     lambda s: (lambda r: (r.create_pmt_channel("p", "x"), r.build_name_index_lists()))(ro.Readout()), TypeError),
    ("PMT channel of a negative index", lambda s: ro.PMTChannel("p", -HUGE, True).get_mask(), ValueError),
    ("warnings of None", lambda s: ro.Readout().log_unused_warnings(None), TypeError),
    ("window of odd values", lambda s: ro.PlotWindow(None, None, None), None),
]


@pytest.mark.parametrize("call, error", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_odd_arguments(system, call, error):
    if error is None:
        call(system)
    else:
        with pytest.raises(error):
            call(system)
