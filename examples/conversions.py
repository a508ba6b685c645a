"""A first look at values and registration (the earlier steps of the whole path in demo.py).

Shows what importing the package sets up, the log line format, how values become
machine words on the DDS hardware (and what is refused), and how registration
merges objects of equal content.
"""

import sys

import numpy as np

import velmarin_sequence_generator as vsg
from velmarin_sequence_generator import ChannelMask, DDSHardware, QuenchHardware, Units
from velmarin_sequence_generator.base.configuration import Configuration
from velmarin_sequence_generator.base.jsonexportable import JSONexportable

print(f"velmarin_sequence_generator: {len(vsg.__all__)} public names so far")
loaded = [name for name in sys.modules if name.startswith("velmarin_sequence_generator")]
print(f"{len(loaded)} modules loaded; configuration: check_post_time={Configuration().check_post_time}")

# Log records go to standard error in the package's format; inexact conversions
# write one DEBUG record each (and none when the cached word is reused).
print("\n-- DDS conversions (the log lines on stderr show the rounding) --")
dds = DDSHardware(slots=[0, 1])
print("100 MHz  ->", repr(dds.to_freq(np.array(100.0), Units.MHz)))
print("100 MHz  ->", repr(dds.to_freq(np.array(100.0), Units.MHz)), "(cached, no record)")
print("50 %     ->", repr(dds.to_amp(np.array(50.0), Units.percent)))
print("-90 deg  ->", repr(dds.to_phase(np.array(-90.0), Units.degree)))
print("[1, 2] us ->", dds.to_time(np.array([1.0, 2.0]), Units.us), "ns")
for check in (lambda: dds.check_freq(dds.to_freq(np.array(450.0), Units.MHz), Units.MHz),
              lambda: dds.to_amp(np.array(450.0), Units.percent),
              lambda: dds.check_time(np.array(1200.0), Units.us, edge=True)):
    try:
        check()
    except ValueError as err:
        print("refused:", err)

quench = QuenchHardware(slots=[2])
print(f"\n{quench!r} has {quench.get_num_channels()} channels; minimum edge time "
      f"{quench.get_min_edge_time(Units.ns)} ns")
print("masks:", ChannelMask([3, 1]) | ChannelMask([2]), list(ChannelMask([5, 4])))


# Registration files objects by content: equal content shares one index.
class Tone(JSONexportable):
    typename = "tone"
    _instances = {}
    _instance_dict = {}
    __slots__ = ("freq",)

    def __init__(self, name, freq):
        super().__init__(name)
        self.freq = freq

    def content_k(self):
        return ("freq",)

    def content_v(self):
        return (self.freq,)


print("\n-- registration merges equal content (debug messages on stderr) --")
Configuration().debuglog_register_messages = True
first = Tone("carrier", 429496730).register()
second = Tone("carrier again", 429496730).register()
third = Tone("sideband", 42949673).register()
print("second registration returned the first object:", second is first)
print("filed:", {idx: obj.to_json() for idx, obj in Tone._instances.items()})
