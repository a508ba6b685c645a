"""Events: the single-channel steps a sequence is made of.

Builds a rack with a DDS card (and its ADC) and a quench card, then creates one event
of each kind, shows what the hardware refuses, and prints the entries the sequence
document would hold for them (registered here by hand; a sequence does it when the
events are added).
"""

import logging

from scipy.interpolate import PPoly

from velmarin_sequence_generator import (
    Amp, AmpSpline, DDSHardware, DeviceRole, DIOEvent, DIOHardware, Discriminator, DiscriminatorType,
    Freq, MultiToneRFEvent, Phase, PopPMTFIFO, QuenchHardware, ReadoutPostprocessingMethod, SingleToneRFEvent,
    System, TESKARDRack, Time, Units, Wait,
)
from velmarin_sequence_generator.hardware.hardware import DDSADCHardware

# Entries without the debug names, and no conversion records.
logging.getLogger("velmarin_sequence_generator.base.jsonexportable").setLevel(logging.INFO)
logging.getLogger("velmarin_sequence_generator.hardware").setLevel(logging.INFO)

system = System()
rack = TESKARDRack("main", DeviceRole.MAIN)
rack.add_dds_cards([1])
rack.add_quench_cards([2])
system.add_device(rack)
system.build()
dio = rack[DIOHardware].channel()
dds, adc = rack[DDSHardware].channel(0, slot=1), rack[DDSADCHardware].channel(1, slot=1)
quench = rack[QuenchHardware].channel(0, slot=2)

events = [
    DIOEvent("trigger out", dio, Time(1, Units.us), output_state=0b1),
    Wait("settle", dds, Time(2, Units.us)),
    SingleToneRFEvent("cooling", dds, Freq(110, Units.MHz), Phase(0, Units.degree), Amp(60, Units.percent),
                      Time(5, Units.us))
    .set_slope_time(Time(1, Units.us))
    .set_pid_reference(1, adc, 100, Units.mV),
    MultiToneRFEvent("two tones", quench, [Freq(20, Units.MHz), Freq(21, Units.MHz)],
                     [Phase(0, Units.degree), Phase(90, Units.degree)],
                     [Amp(30, Units.percent), AmpSpline(PPoly([[0.3]], [0.0, 116.0]))], Time(1, Units.us)),
]
for name, make in [
    ("a wait shorter than the DDS minimum edge time", lambda: Wait("short", dds, Time(1000, Units.ns))),
    ("a frequency outside the DDS range", lambda: SingleToneRFEvent(
        "low", dds, Freq(1, Units.MHz), Phase(0, Units.degree), Amp(10, Units.percent), Time(5, Units.us))),
    ("a wait for a trigger", lambda: Wait("armed", dio, Time(1, Units.us), wait_for_trigger=True)),
]:
    try:
        make()
    except (ValueError, NotImplementedError) as error:
        print(f"refused, {name}: {error}")

readout = system.readout
pmt = readout.create_pmt_channel("pmt", 0)
bright = readout.create_shot_channel("bright", readout.plot_windows["None"])
state = readout.create_readout_channel("state", readout.plot_windows["None"], ReadoutPostprocessingMethod.AVERAGE)
events += [PopPMTFIFO("count", pmt, bright), Discriminator("decide", DiscriminatorType.THRESHOLD, state,
                                                           {"threshold": 3})]



def written(value):
    """A content value as the document shows it: objects by their reference form."""
    if hasattr(value, "to_json_member"):
        return value.to_json_member()
    if hasattr(value, "_index"):  # a readout channel
        return value.to_json()
    return value.item() if hasattr(value, "item") else value


print("\nentries of the 'event' family:")
for event in events:
    print(" ", {key: written(value) for key, value in event.register().to_json().items()})
print("post time of the multi-tone pulse:", events[3].get_post_time(), "  duration of the cooling pulse:",
      events[2].get_time())
print("readout channels recorded while writing the entries:", readout._num_used_pmt_channels,
      readout._num_used_shot_channels, readout._num_used_readout_channels)
