"""Benchmark of the whole path, from 10^3 to 10^6 events; run with `make bench`.

The experiment is the demo's kind (examples/experiment.py): shots of cooling, a probe pulse
whose frequency is new in every shot, and detection with PMT read-out events, each shot a
sequence of the main sequence. Every size runs in a fresh interpreter. Phases, in µs per
event: building the events (parameters included), `+=`, `sync`, `get_main_dict`,
`orjson.dumps` and `msgpack.packb` of the finished document with the writers' default hook;
peak memory in bytes per event. Logging runs at INFO, the document in its plain form.

Usage: python bench/export.py [sizes...]     (default: 1000 10000 100000 1000000)
       python bench/export.py --profile N   (cProfile of one run of N events)
"""

import json
import subprocess
import sys

RUN = r"""
import json, logging, resource, sys, time
sys.path.insert(0, "examples")
import msgpack, orjson
import experiment
from velmarin_sequence_generator import DIOEvent, Discriminator, DiscriminatorType, PopPMTFIFO, Sequence, Time
from velmarin_sequence_generator.sequence import sequence as sequence_module

logging.getLogger("velmarin_sequence_generator").setLevel(logging.INFO)
logging.getLogger("velmarin_sequence_generator.base.jsonexportable").setLevel(logging.INFO)
logging.getLogger().handlers.clear()
for handler in logging.getLogger("velmarin_sequence_generator").handlers:
    handler.setLevel(logging.WARNING)   # records are made at INFO; the terminal shows warnings only

n = int(sys.argv[1])
hw = experiment.declare_hardware()
us = experiment.us
PER_SHOT = 8
shots = max(1, n // PER_SHOT)
rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

t = time.perf_counter()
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
t_build = time.perf_counter() - t

t_add = t_sync = 0.0
main = Sequence("experiment")
for events in built:
    t = time.perf_counter()
    seq = Sequence("shot")
    for e in events:
        seq += e
    t_add += time.perf_counter() - t
    t = time.perf_counter()
    seq.sync()
    t_sync += time.perf_counter() - t
    t = time.perf_counter()
    main += seq
    t_add += time.perf_counter() - t
    t = time.perf_counter()
    main.sync()
    t_sync += time.perf_counter() - t
events = shots * PER_SHOT
del built

t = time.perf_counter()
doc = main.get_main_dict()
t_main = time.perf_counter() - t
hook = sequence_module.convert_to_json_member
t = time.perf_counter()
text = orjson.dumps(doc, default=hook)
t_json = time.perf_counter() - t
t = time.perf_counter()
packed = msgpack.packb(doc, default=hook)
t_pack = time.perf_counter() - t
t = time.perf_counter()
main.get_json_string(None)
t_writer = time.perf_counter() - t
rss1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"events": events, "build": t_build, "add": t_add, "sync": t_sync, "main_dict": t_main,
                  "orjson": t_json, "msgpack": t_pack, "get_json_string": t_writer,
                  "peak_bytes": (rss1 - rss0) * 1024, "entries": sum(len(v) for k, v in doc.items() if k != "header"),
                  "json_bytes": len(text)}))
"""

PHASES = ["build", "add", "sync", "main_dict", "orjson", "msgpack"]


def run(n: int) -> dict:
    out = subprocess.run([sys.executable, "-c", RUN, str(n)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    if sys.argv[1:2] == ["--profile"]:
        import cProfile
        import pstats
        sys.argv = ["-", sys.argv[2] if len(sys.argv) > 2 else "100000"]
        cProfile.run(compile(RUN, "bench-export", "exec"), "build/export.prof")
        pstats.Stats("build/export.prof").sort_stats("tottime").print_stats(15)
        return
    sizes = [int(a) for a in sys.argv[1:]] or [1000, 10000, 100000, 1000000]
    print("whole path, µs per event (events built, not entries written):")
    print(f"{'events':>9} " + " ".join(f"{p:>10}" for p in PHASES) + f" {'total':>8} {'dict/json':>9} {'B/event':>8}")
    for n in sizes:
        r = run(n)
        e = r["events"]
        per = {p: 1e6 * r[p] / e for p in PHASES}
        total = sum(per.values()) - per["msgpack"]
        print(f"{e:>9} " + " ".join(f"{per[p]:>10.2f}" for p in PHASES) +
              f" {total:>8.2f} {r['main_dict'] / r['orjson']:>9.2f} {r['peak_bytes'] / e:>8.0f}")
    print("total: build + add + sync + get_main_dict + orjson (the JSON text); dict/json: get_main_dict "
          "over the orjson.dumps floor of the finished document")


if __name__ == "__main__":
    main()
