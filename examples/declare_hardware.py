"""Declaring the hardware: devices, the system build and the readout layout.

Adds a rack of cards as the main device and an asynchronous Fastino rack, builds the
system (global channel 0 is the readout), shows the channel table and what lies behind
a few channel masks, then declares a readout layout and lets it report itself.
"""

from velmarin_sequence_generator import (DDSHardware, DeviceRole, DIOHardware, FastinoRack,
                                         ReadoutPostprocessingMethod, System, TESKARDRack, Units)
from velmarin_sequence_generator.hardware.readout import PlotWindowType

system = System()
rack = TESKARDRack("main", DeviceRole.MAIN)
rack.add_dds_cards([1])
rack.add_quench_cards([2])
system.add_device(rack)
system.add_device(FastinoRack("voltages", 2, DeviceRole.SUBORDINATE, is_async=True))
system.build()
print(system, "with", len(system._idx_to_ch), "global channels")
for number, entry in enumerate(system._idx_to_ch[:8]):
    print(f"  {number:2d}  {entry}")
print("  ...")
print("synchronous:", system._channels, " asynchronous:", system._async_channels)

dio, dds = rack[DIOHardware], rack[DDSHardware]
both = dio.channel() | dds.channel(1, slot=1)
print("\nbehind", both, "->", system.get_hw_from_ch_mask(both))
print("min edge time and resolution in ns:", system.get_timing_constraints_from_ch_mask(both, Units.ns))
print("in us:", system.get_timing_constraints_from_ch_mask(both, Units.us))

readout = system.readout
shots = readout.create_plot_window("shots", PlotWindowType.HISTOGRAM)
counts = readout.create_plot_window("counts")
readout.create_pmt_channel("pmt", 0, timestamp=True)
readout.create_shot_channel("bright", shots)
readout.create_readout_channel("state", counts, ReadoutPostprocessingMethod.AVERAGE)
readout.build_name_index_lists()
print("\nreadout layout:", readout.to_dict())
print("timestamp channel mask:", readout._timestamp_channel_mask)
print("\n-- the readout check (summary and warnings on stderr: no event used the channels) --", flush=True)
readout.check()
