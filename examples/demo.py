"""The whole path in a few seconds: hardware, sequences, export and the three writers.

Declares a rack with digital I/O, DDS (with ADC) and quench cards next to an asynchronous
Fastino rack, a readout layout, and builds an experiment of several shots (cooling, a scan
loop whose probe length changes per iteration, detection with PMT read-out events) that
ends in a fork on the result (see experiment.py). Then writes the sequence document as JSON
text, as a JSON file and as a MessagePack file, and prints a short summary.

Usage: python examples/demo.py [output folder]   (default: build/demo)
"""

import json
import logging
import pathlib
import sys
import time

import msgpack

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import experiment  # noqa: E402
from velmarin_sequence_generator import Header  # noqa: E402

# The package logs every rounding at DEBUG; the demo shows warnings and errors only.
logging.getLogger("velmarin_sequence_generator").setLevel(logging.WARNING)

out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/demo")
out.mkdir(parents=True, exist_ok=True)

t0 = time.perf_counter()
hw = experiment.declare_hardware()
print(f"system: {hw.system} with {len(hw.system._idx_to_ch)} global channels "
      f"(asynchronous: {hw.system._async_channels})")

main = experiment.experiment(hw, shots=20, points=10)
built = time.perf_counter()
print(f"experiment: {experiment.count_events(main)} events and sequences, duration "
      f"{float(main.get_time()._value) / 1e6:.3f} ms")

header = Header()
header.set_shots(200)
header.add_field("operator", "demo")

text = main.get_json_string(header)
json_file, msgpack_file = out / "experiment.json", out / "experiment.msgpack"
main.save_to_json_file(str(json_file), header)
main.save_to_msgpack_file(str(msgpack_file), header)
written = time.perf_counter()

doc = json.loads(text)
print("document:")
for key, value in doc.items():
    if key == "header":
        print(f"  {key:24s} {len(value)} fields, shots {value['shots']}, readout {value['readout_channel_names']}")
    else:
        print(f"  {key:24s} {len(value)} entries")
same = msgpack.unpackb(msgpack_file.read_bytes()) == json.loads(json_file.read_text()) == doc
print(f"JSON text: {len(text)} characters; files written: {json_file} ({json_file.stat().st_size} bytes), "
      f"{msgpack_file} ({msgpack_file.stat().st_size} bytes); all three decode alike: {same}")
print(f"time: build {1e3 * (built - t0):.0f} ms, export and writing {1e3 * (written - built):.0f} ms")
