"""Writes the sequence documents of the benchmark workloads and of the demo, for a
byte-for-byte comparison of two builds.

Every workload runs in a fresh interpreter, in the plain and in the debug form (the level of
the logger that chooses the form), and writes the document three ways: the JSON text of
`get_json_string`, the JSON file and the MessagePack file. Compare two folders with
`diff -r`.

Usage: python bench/documents.py OUT [--size N]   (default N: 2000 events)
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import export  # noqa: E402

WRITE = r"""
import pathlib
from velmarin_sequence_generator import Header
out = pathlib.Path(OUT)
header = Header()
header.set_shots(100)
header.add_field("operator", "documents")
stem = f"{NAME}-{FORM}"
(out / f"{stem}.text.json").write_text(main.get_json_string(header))
main.save_to_json_file(str(out / f"{stem}.file.json"), header)
main.save_to_msgpack_file(str(out / f"{stem}.msgpack"), header)
"""

DEMO = r"""
import logging, sys
sys.path.insert(0, EXAMPLES)
import experiment
hw = experiment.declare_hardware()
main = experiment.experiment(hw, shots=20, points=10)
"""


def form_prelude(form: str) -> str:
    level = "DEBUG" if form == "debug" else "INFO"
    return ("import logging\n"
            f"logging.getLogger('velmarin_sequence_generator.base.jsonexportable').setLevel(logging.{level})\n")


def cases(size: int, sync_every: list[int]):
    for workload in ["experiment", "rf", "dio"]:
        yield workload, export.source(workload).split("start()\ndoc = main.get_main_dict()")[0], [str(size)]
        if workload != "experiment":
            for k in sync_every:
                yield (f"{workload}-sync{k}", export.source(workload, sync_every=k).split(
                    "start()\ndoc = main.get_main_dict()")[0], [str(size)])
    yield "demo", f"EXAMPLES = {export.EXAMPLES!r}\n" + DEMO, []


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--size", type=int, default=2000)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    sync_every = [4] if "sync_every" in export.source.__code__.co_varnames else []
    for name, body, argv in cases(args.size, sync_every):
        for form in ["plain", "debug"]:
            code = (body + form_prelude(form) +
                    f"OUT = {os.path.abspath(args.out)!r}\nNAME = {name!r}\nFORM = {form!r}\n" + WRITE)
            done = subprocess.run([sys.executable, "-c", code, *argv], capture_output=True, text=True)
            if done.returncode:
                sys.exit(f"{name} ({form}) failed:\n{done.stderr[-3000:]}")
            print(f"{name} ({form}) written", flush=True)


if __name__ == "__main__":
    main()
