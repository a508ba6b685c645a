"""A first look at the sequence generator: import it and see what it sets up."""

import sys

import velmarin_sequence_generator as vsg
from velmarin_sequence_generator.base.configuration import Configuration

print(f"velmarin_sequence_generator loaded with {len(vsg.__all__)} public names:")
print("  " + ", ".join(vsg.__all__))
loaded = sorted(name for name in sys.modules if name.startswith("velmarin_sequence_generator"))
print(f"{len(loaded)} modules loaded")

config = Configuration()
print(f"Configuration: check_post_time={config.check_post_time}, "
      f"debuglog_register_messages={config.debuglog_register_messages}")
