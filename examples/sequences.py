"""Sequences: events combined on a per-channel clock, synchronised with waits, repeated
in a loop and forked on a readout result.

Builds a rack with a DDS card, fills a sequence with RF and digital events, synchronises
it, repeats a body, forks on a readout condition and prints what each sequence holds:
every channel's children add up to the sequence's time.
"""

import logging

from velmarin_sequence_generator import (
    Amp, ConditionalSequence, DDSHardware, DeviceRole, DIOEvent, DIOHardware, Freq, LoopSequence, Phase,
    Sequence, SingleToneRFEvent, System, TESKARDRack, Time, Units, Wait,
)

logging.getLogger("velmarin_sequence_generator").setLevel(logging.WARNING)

system = System()
rack = TESKARDRack("main", DeviceRole.MAIN)
rack.add_dds_cards([1])
system.add_device(rack)
system.build()
dio = rack[DIOHardware].channel()
cool, probe = rack[DDSHardware].channel(0, slot=1), rack[DDSHardware].channel(1, slot=1)
both = dio | cool | probe


def pulse(name, ch, mhz, us):
    return SingleToneRFEvent(name, ch, Freq(mhz, Units.MHz), Phase(0, Units.degree), Amp(50, Units.percent),
                             Time(us, Units.us))


def show(seq, indent=""):
    print(f"{indent}{seq._type} {seq._name}: {seq.get_time()}")
    for child in seq._sequences:
        if isinstance(child, Sequence):
            show(child, indent + "  ")
        else:
            print(f"{indent}  {child._type:18s} {child._name!s:10s} ch {child._ch_mask.to_idx_list()} {child.get_time()}")


main = Sequence("main", both)
main += (pulse("cool", cool, 110, 5), DIOEvent("trigger", dio, Time(1, Units.us), output_state=1))
main.sync()  # the shorter channels wait for the cooling pulse

body = LoopSequence(10, "scan", both)
body += pulse("probe", probe, 120, 2)
body.sync()
main += body

bright, dark = Sequence("bright", both), Sequence("dark", both)
bright += pulse("repump", cool, 105, 3)
bright.sync()
dark += Wait("idle", dio, Time(1, Units.us))
dark.sync()
fork = ConditionalSequence([{"readout_channel": 0, "state": 1}], "branch", both)
fork += bright
fork += dark
fork.sync_paths()  # both paths end together
main += fork
main.sync()
main.advance_time(Time(2, Units.us))  # every channel waits 2 us more

show(main)
try:  # a sequence that holds a fork takes no further channels
    main += Wait("outside", rack[DDSHardware].channel(2, slot=1), Time(2, Units.us))
except ValueError as e:
    print("refused:", e)
