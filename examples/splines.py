"""Ramps: spline tones on a quench channel.

A frequency, phase or amplitude that changes along a pulse is a spline parameter
(`FreqSpline`, `PhaseSpline`, `AmpSpline`), and only `MultiToneRFEvent` takes them, as
tones next to plain `Freq`, `Phase` and `Amp` values. Builds a rack with a quench card,
ramps a tone's frequency and amplitude over 4 us, and shows how long the pulse lasts
once the sequence is synchronised: the hardware shapes a spline after the pulse starts,
so the channel stays busy for the pulse's time plus the spline's shaping time.
"""

import json
import logging

from velmarin_sequence_generator import (
    Amp, AmpSpline, DeviceRole, Freq, FreqSpline, Header, MultiToneRFEvent, Phase, QuenchHardware, Sequence,
    System, TESKARDRack, Time, Units, Wait,
)

logging.getLogger("velmarin_sequence_generator").setLevel(logging.WARNING)

system = System()
rack = TESKARDRack("main", DeviceRole.MAIN)
rack.add_quench_cards([2])
system.add_device(rack)
system.build()
quench = rack[QuenchHardware].channel(0, slot=2)

# The generators take a shape on [0, 1], the time points of the ramp and its start and
# end values: here a linear frequency ramp from 20 to 30 MHz and an amplitude that rises
# smoothly (a clamped cubic spline) from 0 to 40 %, both over 4 us.
ramp_time = Time([0, 4], Units.us)
freq_ramp = FreqSpline(FreqSpline.generate_spline(lambda s: s, ramp_time, Freq([20, 30], Units.MHz)))
amp_ramp = AmpSpline(AmpSpline.generate_spline(lambda s: s, ramp_time, Amp([0, 40], Units.percent)))
print("shaping time of each ramp:", freq_ramp._shaping_time, amp_ramp._shaping_time)


def ramp(name):
    """A 4 us pulse of one tone whose frequency and amplitude follow the ramps."""
    return MultiToneRFEvent(name, quench, [freq_ramp], [Phase(0, Units.degree)], [amp_ramp], Time(4, Units.us))


# The shaping time is 136 ns (the quench hardware's minimum) plus the ramp's length,
# 4136 ns, and the pulse keeps the channel that long after its own 4 us: its post time.
first = ramp("ramp up")
print("pulse:", first.get_time(), "post time:", first.get_post_time())

seq = Sequence("ramps")
seq += first
try:
    seq += ramp("again")  # only 4 us after the first pulse started: too early
except ValueError as err:
    print("refused:", err)
seq.sync()  # the channel waits out the post time: 4000 + 4136 ns
print("after sync:", seq.get_time())

# A second pulse fits after a wait of at least the missing time, or after sync().
seq += ramp("again")
seq += Wait("rest", quench, Time(4136, Units.ns))
seq += MultiToneRFEvent("hold", quench, [Freq(30, Units.MHz)], [Phase(0, Units.degree)],
                        [Amp(40, Units.percent)], Time(2, Units.us))
seq.sync()
print("two ramps and a hold:", seq.get_time())

doc = json.loads(seq.get_json_string(Header()))
print("spline entries:", len(doc["freq_spline_parameter"]), "frequency,", len(doc["amp_spline_parameter"]),
      "amplitude")
