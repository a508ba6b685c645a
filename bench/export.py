"""Benchmarks of the whole path, from 10^3 to 10^6 events; run with `make bench`.

Workloads (every size runs in a fresh interpreter, so that its peak memory is its own):

- `experiment`: the demo's kind (examples/experiment.py): shots of cooling, a probe pulse
  whose frequency is new in every shot, and detection with PMT read-out events, each shot a
  sequence of the main sequence. Logging runs at INFO.
- `rf`: W(N, 4), N single-tone RF pulses on each of 4 DDS channels of one card, each event
  with a new `Freq`, `Phase`, `Amp` and `Time` of its own, all added to one sequence,
  synchronised once. The package's logger at WARNING.
- `dio`: W(N, 4), N digital edges on each of 4 digital channels (4 racks), each `DIOEvent`
  with a new `Time`, the level alternating.
- `--sync-every K` (rf and dio): the same events, with a `sync()` of the main sequence after
  every K events added (the usual way of keeping channels in step) and one at the end; the
  `add` and `sync` phases then count all of them.

In W(N, 4) no two events are alike and no two times are alike; frequencies are all new as
well, phases and amplitudes repeat only beyond their machine words (2^16 and 2^14 steps).
The sizes given are events in all (N * 4).

Phases, in µs per event: making the parameters (W only), building the events, `+=`, `sync`,
`get_main_dict`, `orjson.dumps` and `msgpack.packb` of the finished document with the
writers' default hook; the document's JSON text in bytes per event; peak memory per event
above the imports (the process's resident high-water mark, ru_maxrss, after the run minus
that after the imports and the hardware set-up: it counts C++ allocations too); and the part
of the total spent in the garbage collector's collections (timed through `gc.callbacks`).

Usage: python bench/export.py [--workload experiment|rf|dio|all] [--sync-every K] [--no-collections]
                              [sizes...]
           default: all workloads at 1000 10000 100000 1000000 events
       python bench/export.py --workload rf --profile N    (cProfile of one run of N events)
       python bench/export.py --workload rf --phase-marks N
           one run of N events in this process, calling os.getppid() between the phases, so
           that `valgrind --tool=callgrind --dump-before=os_getppid` writes one profile per
           phase (callgrind.out.<pid>.1, .2, ...; the last one, without a number, is the exit);
           the segments' names are printed on stderr at the end. For function names in the
           profile, build a tree whose module keeps its symbols (configure with
           -DCMAKE_STRIP=/bin/true "-DCMAKE_CXX_FLAGS=-fno-aligned-new -g") and put that
           tree first on PYTHONPATH
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")

# Shared set-up of every run: imports, the size, the phase clock. `lap(name)` adds the time
# since `start()` or the previous lap to phase `name`; `mark(name)` ends a callgrind segment.
PRELUDE = r"""
import json, logging, os, resource, sys, time
import msgpack, orjson
import velmarin_sequence_generator
from velmarin_sequence_generator.sequence import sequence as sequence_module

n = int(sys.argv[1])
marks = len(sys.argv) > 2 and sys.argv[2] == "marks"
segments = []
times = {}
_last = [0.0]

def mark(ended):
    # Under callgrind --dump-before=os_getppid: the profile so far is written as segment `ended`.
    if marks:
        segments.append(ended)
        os.getppid()

def start():
    _last[0] = time.perf_counter()
    if _gc[2] is None:
        _gc[2] = _gc[1]

# Time spent in the garbage collector's collections from the first start(): the start of
# the running collection, the seconds so far, and their value at the first start().
import gc
_gc = [0.0, 0.0, None]

def _gc_clock(phase, info):
    if phase == "start":
        _gc[0] = time.perf_counter()
    else:
        _gc[1] += time.perf_counter() - _gc[0]

gc.callbacks.append(_gc_clock)

def lap(name):
    now = time.perf_counter()
    times[name] = times.get(name, 0.0) + now - _last[0]
    _last[0] = now
"""

EXPERIMENT = r"""
sys.path.insert(0, EXAMPLES)
import experiment
from velmarin_sequence_generator import DIOEvent, Discriminator, DiscriminatorType, PopPMTFIFO, Sequence, Time

logging.getLogger("velmarin_sequence_generator").setLevel(logging.INFO)
logging.getLogger("velmarin_sequence_generator.base.jsonexportable").setLevel(logging.INFO)
logging.getLogger().handlers.clear()
for handler in logging.getLogger("velmarin_sequence_generator").handlers:
    handler.setLevel(logging.WARNING)   # records are made at INFO; the terminal shows warnings only

hw = experiment.declare_hardware()
us = experiment.us
PER_SHOT = 8
shots = max(1, n // PER_SHOT)
rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

mark("start-up")
start()
built = []
for i in range(shots):
    built.append((
        DIOEvent("shutter open", hw.shutter, Time(20, us), 1),
        experiment.pulse("doppler", hw.cool, 110.0, 40.0, Time(20, us)),
        experiment.pulse("probe", hw.probe, 200.0 + 0.001 * (i % 100000), 25.0, Time(5, us)),
        DIOEvent("shutter closed", hw.shutter, Time(5, us), 0),
        DIOEvent("gate", hw.shutter, Time(100, us), 1),
        experiment.pulse("detect", hw.detect, 150.0, 60.0, Time(100, us)),
        PopPMTFIFO("count", hw.pmt, hw.photons),
        Discriminator("threshold", DiscriminatorType.THRESHOLD, hw.bright, [3]),
    ))
lap("events")
mark("events")

main = Sequence("experiment")
for events in built:
    start()
    seq = Sequence("shot")
    for e in events:
        seq += e
    lap("add")
    seq.sync()
    lap("sync")
    main += seq
    lap("add")
    main.sync()
    lap("sync")
events = shots * PER_SHOT
del built
mark("add and sync")
"""

# W(N, 4): the 4 channels and the per-event values. Event k (k = 0 .. 4N - 1) goes to channel
# k % 4; its values are new for every k (phase and amplitude up to their word widths).
W_HARDWARE = r"""
from velmarin_sequence_generator import (
    Amp, DDSHardware, DeviceRole, DIOEvent, DIOHardware, Freq, Phase, Sequence, SingleToneRFEvent, System,
    TESKARDRack, Time, Units,
)

system = System()
system.clear()
if WORKLOAD == "rf":
    rack = TESKARDRack("main", DeviceRole.MAIN)
    rack.add_dds_cards([1])
    system.add_device(rack)
else:
    racks = [TESKARDRack("main", DeviceRole.MAIN)] + [TESKARDRack(f"sub{i}", DeviceRole.SUBORDINATE)
                                                      for i in range(3)]
    for rack in racks:
        system.add_device(rack)
system.build()
if WORKLOAD == "rf":
    channels = [rack[DDSHardware].channel(c, slot=1) for c in range(4)]
else:
    channels = [rack[DIOHardware].channel() for rack in racks]
# The package's logger at WARNING: the rounding records of the conversions are not made.
logging.getLogger("velmarin_sequence_generator").setLevel(logging.WARNING)
MHz, degree, percent, ns = Units.MHz, Units.degree, Units.percent, Units.ns
events = 4 * max(1, n // 4)
rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
"""

W_RF = r"""
mark("start-up")
start()
params = [(Freq(100.0 + 1e-4 * k, MHz), Phase((k % 65536) * (360.0 / 65536), degree),
           Amp((k % 16384) * (100.0 / 16384), percent), Time(1400.0 + 8.0 * k, ns)) for k in range(events)]
lap("params")
mark("params")
start()
built = [SingleToneRFEvent("pulse", channels[k & 3], *params[k]) for k in range(events)]
lap("events")
mark("events")
del params
mark("(freeing the parameter list)")
"""

W_DIO = r"""
mark("start-up")
start()
params = [Time(1400.0 + 8.0 * k, ns) for k in range(events)]
lap("params")
mark("params")
start()
built = [DIOEvent("edge", channels[k & 3], params[k], (k >> 2) & 1) for k in range(events)]
lap("events")
mark("events")
del params
mark("(freeing the parameter list)")
"""

W_SEQUENCE = r"""
main = Sequence("w")
start()
for e in built:
    main += e
lap("add")
mark("add")
del built
start()
main.sync()
lap("sync")
mark("sync")
"""

# W_SEQUENCE with a sync() of the main sequence after every SYNC_EVERY events added, the
# usual way of keeping channels in step; the last sync closes the sequence.
W_SEQUENCE_SYNCED = r"""
main = Sequence("w")
for first in range(0, len(built), SYNC_EVERY):
    start()
    for e in built[first:first + SYNC_EVERY]:
        main += e
    lap("add")
    main.sync()
    lap("sync")
mark("add and sync")
del built
start()
main.sync()
lap("sync")
mark("sync")
"""

# Shared tail: the document, its JSON text and MessagePack, the peak memory.
EPILOGUE = r"""
start()
doc = main.get_main_dict()
lap("main_dict")
mark("main_dict")
hook = sequence_module.convert_to_json_member
start()
text = orjson.dumps(doc, default=hook)
lap("orjson")
mark("orjson")
times["gc"] = _gc[1] - _gc[2]
start()
packed = msgpack.packb(doc, default=hook)
lap("msgpack")
mark("msgpack")
rss1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
times.update(n_events=events, peak_bytes=(rss1 - rss0) * 1024, json_bytes=len(text),
             entries=sum(len(v) for k, v in doc.items() if k != "header"))
if marks:
    print("callgrind segments, in order:", ", ".join(segments + ["exit"]), file=sys.stderr)
else:
    print(json.dumps(times))
"""


def source(workload: str, sync_every: int | None = None, collections: bool = True) -> str:
    """The script of one run of `workload`; with `sync_every` K (rf and dio only), the main
    sequence is synchronised after every K events added; with `collections` false, the
    garbage collector is disabled before the imports (the time of our own code alone)."""
    if sync_every is not None and (workload == "experiment" or sync_every < 1):
        raise ValueError(f"sync_every={sync_every!r} needs the rf or dio workload and K >= 1")
    sequence = W_SEQUENCE if sync_every is None else f"SYNC_EVERY = {sync_every}\n" + W_SEQUENCE_SYNCED
    body = {"experiment": EXPERIMENT, "rf": W_HARDWARE + W_RF + sequence,
            "dio": W_HARDWARE + W_DIO + sequence}[workload]
    head = "" if collections else "import gc\ngc.disable()\n"
    return head + f"WORKLOAD = {workload!r}\nEXAMPLES = {EXAMPLES!r}\n" + PRELUDE + body + EPILOGUE


PHASES = {"experiment": ["events", "add", "sync", "main_dict", "orjson", "msgpack"],
          "rf": ["params", "events", "add", "sync", "main_dict", "orjson", "msgpack"]}
PHASES["dio"] = PHASES["rf"]
TITLES = {"experiment": "the demo's experiment (events built, not entries written)",
          "rf": "W(N, 4), SingleToneRFEvent with new Freq, Phase, Amp, Time on 4 DDS channels",
          "dio": "W(N, 4), DIOEvent with new Time on 4 digital channels"}


def run(workload: str, n: int, sync_every: int | None = None, collections: bool = True) -> dict:
    out = subprocess.run([sys.executable, "-c", source(workload, sync_every, collections), str(n)],
                         capture_output=True, text=True)
    if out.returncode:
        sys.exit(f"{workload} at {n} events failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def report(workload: str, sizes: list[int], sync_every: int | None = None, collections: bool = True) -> None:
    phases = PHASES[workload]
    every = "" if sync_every is None else f", sync() after every {sync_every} events"
    if not collections:
        every += ", garbage collector disabled"
    print(f"{TITLES[workload]}{every}, µs per event:")
    print(f"{'events':>9} " + " ".join(f"{p:>9}" for p in phases) +
          f" {'total':>8} {'JSON B/ev':>9} {'peak B/ev':>9} {'gc':>6}")
    for n in sizes:
        r = run(workload, n, sync_every, collections)
        e = r["n_events"]
        per = {p: 1e6 * r[p] / e for p in phases}
        total = sum(per.values()) - per["msgpack"]
        print(f"{e:>9} " + " ".join(f"{per[p]:>9.2f}" for p in phases) +
              f" {total:>8.2f} {r['json_bytes'] / e:>9.0f} {r['peak_bytes'] / e:>9.0f} {1e6 * r['gc'] / e:>6.2f}",
              flush=True)
    print("total: every phase up to the JSON text (orjson), MessagePack not included; "
          "gc: the part of total spent in the garbage collector's collections")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workload", choices=["experiment", "rf", "dio", "all"], default="all")
    parser.add_argument("--profile", type=int, metavar="N", help="cProfile of one run of N events")
    parser.add_argument("--phase-marks", type=int, metavar="N",
                        help="one run of N events here, os.getppid() between the phases (for callgrind)")
    parser.add_argument("--sync-every", type=int, metavar="K",
                        help="rf and dio: sync() the main sequence after every K events added")
    parser.add_argument("--no-collections", action="store_true",
                        help="disable the garbage collector in every run (our own code's time alone)")
    parser.add_argument("sizes", nargs="*", type=int, default=[1000, 10000, 100000, 1000000])
    args = parser.parse_args()
    workloads = ["experiment", "rf", "dio"] if args.workload == "all" else [args.workload]
    if args.sync_every is not None:
        if args.sync_every < 1:
            parser.error("--sync-every takes K >= 1")
        workloads = [w for w in workloads if w != "experiment"]
        if not workloads:
            parser.error("--sync-every applies to the rf and dio workloads")
    if args.profile or args.phase_marks:
        if len(workloads) != 1:
            parser.error("--profile and --phase-marks take one --workload")
        code = compile(source(workloads[0], args.sync_every, not args.no_collections), f"bench-{workloads[0]}",
                       "exec")
        if args.phase_marks:
            sys.argv = ["-", str(args.phase_marks), "marks"]
            exec(code, {"__name__": "__bench__"})
            return
        import cProfile
        import pstats
        sys.argv = ["-", str(args.profile)]
        os.makedirs("build", exist_ok=True)
        cProfile.run(code, "build/export.prof")
        pstats.Stats("build/export.prof").sort_stats("tottime").print_stats(15)
        return
    for i, workload in enumerate(workloads):
        if i:
            print()
        report(workload, args.sizes, args.sync_every, not args.no_collections)


if __name__ == "__main__":
    main()
