"""Fuzz run over the package's public names: odd inputs to every public class, function and
method, and experiments whose script overrides call back into the library (exports inside
exports, additions to the sequence being exported, raising hashes). Every case runs in a
child interpreter under `python -X dev` with PYTHONMALLOC=debug, in batches; when an
interpreter dies, the case it was running is run again alone (a crash that needs earlier
cases is reported with their range), and the batch goes on after it.

    .venv/bin/python bench/fuzz.py --cases 20000 --seed 1 --jobs 4

Prints the number of calls, experiments and cases, and every crash, hang and internal error
(SystemError, a binding's "Unable to cast", an exception set while a result was returned)
with the statements that reproduce it after the prelude; `--show START STOP [--only ...]`
prints the whole script, and `--avoid` leaves script classes out of the experiments to look
past a crash already known. The exit status is 1 when anything was found."""

import argparse
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

PACKAGE = "velmarin_sequence_generator"

# What every case starts from: a built system with a readout layout, odd values, and script
# classes that override the library's hooks and call back into it. Reproducers print it.
PRELUDE = textwrap.dedent('''
    import logging, math, sys
    import numpy as np
    from scipy.interpolate import PPoly
    import velmarin_sequence_generator as vsg
    from velmarin_sequence_generator import *
    from velmarin_sequence_generator.base.configuration import Configuration
    from velmarin_sequence_generator.hardware.readout import PlotWindowType
    logging.getLogger("velmarin_sequence_generator").setLevel(logging.CRITICAL)
    logging.getLogger("velmarin_sequence_generator").propagate = False

    def reset():
        """A fresh system: one main rack (DIO 1, DDS 2-5 with ADCs 6-7, quench 8-15 with
        ADCs), a subordinate rack (DIO), empty registries, a readout layout."""
        global RO, PMT, SHOT, READ, CAM, VEC, OUTER
        s = System()
        s.clear()
        rack = TESKARDRack("main", DeviceRole.MAIN)
        rack.add_dds_cards([1])
        rack.add_quench_cards([2])
        s.add_device(rack)
        s.add_device(TESKARDRack("sub", DeviceRole.SUBORDINATE))
        s.build()
        for family in (Freq, Phase, Amp, FreqSpline, PhaseSpline, AmpSpline, Time, Event, Sequence, PIDParameter):
            family.clear()
        Configuration().check_post_time = True
        RO = s.readout
        PMT = RO.create_pmt_channel("pmt", 0)
        SHOT = RO.create_shot_channel("shot", RO.create_plot_window("h", PlotWindowType.HISTOGRAM))
        READ = RO.create_readout_channel("read", RO.create_plot_window("r"), ReadoutPostprocessingMethod.AVERAGE)
        CAM = RO.create_camera_channel("cam")
        VEC = RO.create_vector_channel("vec", RO.create_plot_window("v", PlotWindowType.VECTOR))
        OUTER = [Sequence("outer")]

    class Boom(Exception):
        pass

    class BadHash:
        def __hash__(self): raise Boom("hash")
    class BadEq:
        def __eq__(self, other): raise Boom("eq")
        __hash__ = object.__hash__
    class BadIndex:
        def __index__(self): raise Boom("index")
        def __int__(self): raise Boom("int")
    class BadFloat:
        def __float__(self): raise Boom("float")
    class BadAll:
        def __hash__(self): raise Boom("hash")
        def __eq__(self, other): raise Boom("eq")
        def __index__(self): raise Boom("index")
        def __float__(self): raise Boom("float")
        def __len__(self): raise Boom("len")
        def __iter__(self): raise Boom("iter")
        def __getattr__(self, name): raise Boom(name)
    class HugeLen:
        def __len__(self): return sys.maxsize
        def __iter__(self): return iter(())

    def ns(v): return Time(v, Units.ns)
    def dio(ch=1, t=800): return DIOEvent("d", ChannelMask([ch]), ns(t), 1)
    def wait(ch=1, t=800): return Wait("w", ChannelMask([ch]), ns(t))
    def rf(ch=2, t=2000): return SingleToneRFEvent("rf", ChannelMask([ch]), Freq(100, Units.MHz), Phase(0, Units.rad), Amp(10, Units.percent), ns(t))
    def seq(*events, cls=None, **kw):
        s = (cls or Sequence)(**kw) if kw or cls else Sequence("s")
        for e in events or (dio(), rf()):
            s += e
        s.sync()
        return s
    def fork(*paths):
        f = ConditionalSequence([{"readout_channel": 0, "state": 1}] * max(0, len(paths) - 1), "f", ChannelMask([1, 2]))
        for p in paths:
            f += p
        f.sync_paths()
        return f
    def quiet(f, *a, **k):
        try:
            return f(*a, **k)
        except Exception:
            return None

    # Script classes that call back into the library from the hooks it calls.
    class ExportInMark(Sequence):
        def mark(self):
            quiet(lambda: seq(wait()).get_json_string(None))
            return Sequence.mark(self)
    class ExportSelfInMark(Sequence):
        def mark(self):
            quiet(self.get_json_string, None)
            return Sequence.mark(self)
    class AddInMark(Sequence):
        def mark(self):
            quiet(OUTER[0].__add__, wait())
            quiet(OUTER[0].sync)
            return Sequence.mark(self)
    class ClearInMark(Sequence):
        def mark(self):
            quiet(OUTER[0]._sequences.clear)
            return Sequence.mark(self)
    class ExportInContent(Wait):
        def content_v(self):
            quiet(OUTER[0].get_main_dict, None)
            return Wait.content_v(self)
    class RegisterInHash(Wait):
        def __hash__(self):
            quiet(lambda: Time(123, Units.ns).register())
            return Wait.__hash__(self)
    class RaiseInHash(Sequence):
        def __hash__(self):
            raise Boom("hash")
    class LateRaiseInHash(Sequence):
        armed = False
        def __hash__(self):
            if type(self).armed:
                raise Boom("hash")
            return Sequence.__hash__(self)
    class ClearInHash(Sequence):
        def __hash__(self):
            Sequence.clear()
            Event.clear()
            return 7
    class ExportInSync(Sequence):
        def sync(self, ch_mask=None, to_time=None):
            quiet(OUTER[0].get_json_string, None)
            return Sequence.sync(self, ch_mask, to_time)
    class AddInGetTime(Sequence):
        def get_time(self):
            quiet(OUTER[0].__add__, wait(8))
            return Sequence.get_time(self)
    class RecursiveGetTime(Sequence):
        def get_time(self):
            return self.get_time()
    class ExportInEq(Time):
        def __eq__(self, other):
            quiet(OUTER[0].get_json_string, None)
            return Time.__eq__(self, other)
        __hash__ = Time.__hash__
    OVERRIDES = [ExportInMark, ExportSelfInMark, AddInMark, ClearInMark, RaiseInHash, ClearInHash, ExportInSync,
                 AddInGetTime, RecursiveGetTime]
    reset()
''')

# Source texts of odd values; each is evaluated where a case uses it.
ODD = [
    "None", "True", "0", "-1", "1", "2**31", "2**32", "2**63", "2**64", "2**70", "-2**63 - 1", "10**400", "sys.maxsize",
    "1.5", "-0.0", "float('nan')", "float('inf')", "-float('inf')", "1e308", "5e-324", "1+2j",
    "''", "'x'", "'\\ud800'", "'\\x00'", "'a' * 100000", "b''", "bytearray(b'x')",
    "[]", "()", "{}", "set()", "[None]", "[[1, [2]]]", "[float('nan')]", "(1, 2, 3)", "{'a': 1}", "{1: 2}",
    "[0] * 100000", "range(3)", "iter([1, 2])", "HugeLen()", "object()", "type", "print", "...", "NotImplemented",
    "np.array([])", "np.empty((0, 3))", "np.zeros((2, 3))", "np.zeros((1, 1, 1, 1))", "np.array(np.nan)",
    "np.array([1, 2, 3], dtype=np.int8)", "np.array([2**63], dtype=np.uint64)", "np.array(['a'])", "np.array([1+2j])",
    "np.array([None], dtype=object)", "np.array([1.0, np.inf])", "np.float32('nan')", "np.uint64(2**64 - 1)",
    "np.int64(-1)", "np.bool_(True)", "np.float64(1e300)", "np.arange(6).reshape(2, 3)[:, ::2]",
    "np.zeros(3, dtype=[('a', 'i4')])", "np.ma.masked_array([1, 2], mask=[0, 1])",
    "BadHash()", "BadEq()", "BadIndex()", "BadFloat()", "BadAll()",
    "Units.ns", "Units.us", "Units.MHz", "Units.rad", "Units.percent", "Units.V",
    "ChannelMask([])", "ChannelMask([1])", "ChannelMask([0])", "ChannelMask([2])", "ChannelMask([1, 2])",
    "ChannelMask([999])", "ChannelMask([-1])",
    "ns(800)", "ns(np.array([800, 1600]))", "ns(-8)", "Time(np.nan, Units.ns)", "Freq(100, Units.MHz)",
    "Phase(1, Units.rad)", "Amp(10, Units.percent)", "dio()", "wait()", "rf()", "seq()", "Sequence('e')",
    "LoopSequence(2, 'l')", "fork(seq(wait(1, 2000)))", "OUTER[0]", "System()", "RO", "PMT", "SHOT", "READ", "Header()",
    "DeviceRole.MAIN", "DiscriminatorType.RAW", "ReadoutPostprocessingMethod.NONE", "PlotWindowType.HISTOGRAM",
    "ExportInMark('x')", "RaiseInHash('h')", "ExportInContent('c', ChannelMask([1]), ns(800))",
    "RegisterInHash('r', ChannelMask([1]), ns(800))", "ExportInEq(800, Units.ns)",
]

# Instances to call methods on, by class name: valid objects built from the prelude.
MAKERS = {
    "Amp": "Amp(10, Units.percent)", "AmpSpline": "AmpSpline(PPoly([[0.5], [10.0]], [0.0, 20.0]))",
    "CameraChannel": "CAM", "ChannelMask": "ChannelMask([1, 2])", "ConditionalSequence": "fork(seq(wait(1, 2000)))",
    "DDSPIDStateChange": "DDSPIDStateChange('p', ChannelMask([2]), ns(1296), DDSHardware.PIDStateChangeType.RESET)",
    "DIOEvent": "dio()", "Discriminator": "Discriminator('d', DiscriminatorType.RAW, READ, None)",
    "Event": "Event('e', ChannelMask([1]), ns(800))", "Freq": "Freq(100, Units.MHz)",
    "FreqSpline": "FreqSpline(PPoly([[0.5], [10.0]], [0.0, 20.0]))", "Header": "Header()",
    "LinearSequence": "seq(cls=LinearSequence, name='lin')", "LoopSequence": "seq(cls=LoopSequence, iterations=2, name='l')",
    "MultiToneRFEvent": "MultiToneRFEvent('m', ChannelMask([8]), [Freq(100, Units.MHz)], [Phase(0, Units.rad)], [Amp(10, Units.percent)], ns(200))",
    "PIDParameter": "PIDParameter('pid', ChannelMask([2]), 1, 2, 3, 4, 5, 6, 7, 8, False)", "PMTChannel": "PMT", "Phase": "Phase(1, Units.rad)",
    "PhaseSpline": "PhaseSpline(PPoly([[0.5], [10.0]], [0.0, 20.0]))", "PlotWindow": "RO.create_plot_window('pw')",
    "PopCameraFIFO": "PopCameraFIFO('c', CAM, [0], [SHOT])", "PopPMTFIFO": "PopPMTFIFO('p', PMT, SHOT)",
    "Readout": "RO", "ReadoutChannel": "READ", "Sequence": "seq()", "ShotChannel": "SHOT",
    "SingleToneRFEvent": "rf()", "System": "System()", "Time": "ns(800)", "Unit": "Units.ns", "Units": "Units",
    "VectorChannel": "VEC", "Wait": "wait()", "WaveformEvent": "WaveformEvent('wf', ChannelMask([1]), ns(8), 1, False, 1)",
    "TESKARDRack": "TESKARDRack('r', DeviceRole.SUBORDINATE)", "FastinoRack": "FastinoRack('f', 2, DeviceRole.SUBORDINATE)",
    "QuenchRFSoC": "QuenchRFSoC('q', DeviceRole.SUBORDINATE)",
    "DDSHardware": "System().get_hw_by_type(DDSHardware)[0]", "DIOHardware": "System().get_hw_by_type(DIOHardware)[0]",
    "QuenchHardware": "System().get_hw_by_type(QuenchHardware)[0]",
    "DDSADCHardware": "System().get_hw_by_type(DDSADCHardware)[0]",
    "QuenchADCHardware": "System().get_hw_by_type(QuenchADCHardware)[0]",
    "ChannelTime": "vsg.sequence.sequence.ChannelTime(ChannelMask([1, 2]))",
    "Configuration": "Configuration()", "DefaultFormatter": "vsg.utils.logging.DefaultFormatter()",
}
DUNDERS = ["__add__", "__radd__", "__sub__", "__mul__", "__truediv__", "__eq__", "__ne__", "__lt__", "__le__", "__gt__",
           "__ge__", "__hash__", "__or__", "__and__", "__contains__", "__len__", "__iter__", "__getitem__", "__repr__",
           "__str__", "__bool__", "__neg__", "__copy__", "__deepcopy__", "__reduce__", "__init__", "__setattr__"]
INTERNAL = ("SystemError", "Unable to cast", "returned a result with an exception set", "returned NULL",
            "pybind11", "std::", "bad_alloc", "bad_function_call")


def public_targets():
    """(display name, source of the callable, class name or None) of every public name: the
    package's `__all__`, setup_logging, every public function and class of its submodules,
    and the public methods (and operators) of those classes. Runs in the child."""
    import velmarin_sequence_generator as vsg

    found = {}
    names = [(n, f"vsg.{n}") for n in vsg.__all__] + [("setup_logging", "vsg.setup_logging")]
    for modname in sorted(m for m in sys.modules if m.startswith(PACKAGE + ".")):
        module = sys.modules[modname]
        for n in sorted(vars(module)):
            obj = getattr(module, n)
            if n.startswith("_") or not callable(obj) or not str(getattr(obj, "__module__", "")).startswith(PACKAGE):
                continue
            names.append((f"{modname[len(PACKAGE) + 1:]}.{n}", f"sys.modules[{modname!r}].{n}"))
    for display, source in names:
        obj = eval(source, {"vsg": vsg, "sys": sys})
        if id(obj) in found:
            continue
        found[id(obj)] = (display, source, None)
        if isinstance(obj, type):
            for m in sorted(set(dir(obj))):
                if (m.startswith("_") and m not in DUNDERS) or not callable(getattr(obj, m, None)):
                    continue
                found[(id(obj), m)] = (f"{display}.{m}", m, obj.__name__)
    return list(found.values())


def make_case(seed, i, targets, avoid=frozenset()):
    """Case number i: a list of statements (source text), reproducible from (seed, i)."""
    rng = random.Random(f"{seed}:{i}")

    def value():
        r = rng.random()
        if r < 0.75:
            return rng.choice(ODD)
        if r < 0.9:
            return rng.choice(list(MAKERS.values()))
        return f"[{value()}, {value()}]"

    def args():
        a = [value() for _ in range(rng.choice([0, 1, 1, 2, 2, 3, 4, 6]))]
        if rng.random() < 0.2:
            a.append(f"{rng.choice(['name', 'ch_mask', 'time', 'header', 'value', 'unit', 'to_time', 'zz'])}={value()}")
        return ", ".join(a)

    if rng.random() < 0.3:
        return experiment(rng, avoid), True
    out = ["reset()"] if rng.random() < 0.1 else []
    for _ in range(rng.randint(2, 12)):
        display, source, cls = rng.choice(targets)
        if cls is None:
            out.append(f"{source}({args()})")
        else:
            receiver = MAKERS.get(cls, f"vsg.{cls}") if rng.random() < 0.85 else value()
            out.append(f"({receiver}).{source}({args()})" if rng.random() < 0.8 else f"{cls}.{source}({receiver}, {args()})"
                       if cls in MAKERS and not source.startswith("__") else f"({receiver}).{source}({args()})")
    return out, False


def experiment(rng, avoid=frozenset()):
    """Statements that build and export an experiment with script overrides, odd elements and
    changes while exporting."""
    out = ["reset()", "M = Sequence('main', ChannelMask([1, 2]))", "OUTER[0] = M"]
    for k in range(rng.randint(1, 6)):
        r = rng.random()
        if r < 0.35:
            cls = rng.choice([c for c in ["Sequence", "ExportInMark", "ExportSelfInMark", "AddInMark", "ClearInMark",
                                          "RaiseInHash", "ClearInHash", "ExportInSync", "AddInGetTime",
                                          "RecursiveGetTime"] if c not in avoid])
            out += [f"S{k} = {cls}('s{k}', ChannelMask([1, 2]))", f"S{k} += {rng.choice(['wait()', 'dio()', 'rf()'])}",
                    f"S{k}.sync()", f"M += S{k}"]
        elif r < 0.5:
            out.append(f"M += {rng.choice([c for c in ['Wait', 'ExportInContent', 'RegisterInHash'] if c not in avoid])}"
                       f"('e{k}', ChannelMask([1]), ns(800))")
        elif r < 0.6:
            time_cls = "Time" if "ExportInEq" in avoid else "ExportInEq"
            out.append(f"M += Wait('w', ChannelMask([1]), {time_cls}({rng.choice([800, 1600])}, Units.ns))")
        elif r < 0.72 and "LateRaiseInHash" not in avoid and rng.random() < 0.3:
            # A path whose hash starts raising once the fork holds it.
            out += [f"P{k} = LateRaiseInHash('p{k}', ChannelMask([1, 2]))", f"P{k} += wait(1, 80)", f"P{k}.sync()",
                    f"F{k} = ConditionalSequence([{{'readout_channel': 0, 'state': 1}}], 'f', ChannelMask([1, 2]))",
                    f"F{k} += P{k}", f"F{k} += seq(wait(1, 4000))", "LateRaiseInHash.armed = True",
                    f"F{k}.sync_paths()", "LateRaiseInHash.armed = False", f"M += F{k}"]
        elif r < 0.7:
            out += [f"F{k} = ConditionalSequence([{{'readout_channel': 0, 'state': 1}}], 'f', ChannelMask([1, 2]))",
                    f"F{k} += {rng.choice(['seq()', 'seq(wait())', 'RaiseInHash()', 'seq(cls=LoopSequence, iterations=2, name=None)'])}",
                    f"F{k} += seq(wait(1, {rng.choice([80, 800, 4000])}))", f"F{k}.sync_paths()", f"M += F{k}"]
        elif r < 0.8:
            out.append(f"M += {rng.choice(['dio()', 'rf()', 'wait(2, 1296)', 'seq()'])}")
        elif r < 0.9:
            out.append(f"M.sync({rng.choice(['', 'ChannelMask([1])', 'ChannelMask([2**70])', 'to_time=ns(10**6)'])})")
        elif "deep conditions" not in avoid:
            # A fork whose condition list (C) turns cyclic or deep, now or after the export.
            cond = rng.choice(["C = [{'readout_channel': 0, 'state': 1}]"] * 3 + [
                "C = [{'readout_channel': 0, 'state': 1}]; C.append(C)",
                "C = [{'readout_channel': 0, 'state': 1}]; C[0]['x'] = C",
                "C = [{'readout_channel': 0, 'state': 1, 'x': None}]\nfor _ in range(100000): C[0]['x'] = [C[0]['x']]"])
            out += [cond, f"G{k} = ConditionalSequence(C, 'g', ChannelMask([1, 2]))",
                    f"G{k} += seq(wait(1, 800))", f"G{k}.sync_paths()", f"M += G{k}"]
    out.append("M.sync()")
    for _ in range(rng.randint(1, 3)):
        out.append(rng.choice(["M.get_json_string(None)", "M.get_main_dict(Header())", "M.save_to_msgpack_file('doc.mp', None)",
                               "M.save_to_json_file('doc.json', Header())", "M += wait(); M.sync()",
                               "OUTER[0] = seq(); OUTER[0].get_json_string(None)"]))
    # A later experiment that reuses elements of the exported document, after a script
    # changed what they hold.
    held = [x.split(" ")[0] for x in out if x[:1] in "SFG" and " = " in x]
    if held and rng.random() < 0.5:
        if "C = " in "\n".join(out) and "deep conditions" not in avoid and rng.random() < 0.5:
            out.append(rng.choice(["C.append(C)", "C[0]['again'] = C", "C.insert(0, C)",
                                   "for _ in range(100000): C[0]['state'] = [C[0]['state']]"]))
        if "self references" not in avoid and rng.random() < 0.3:
            out += [f"E = rf(); E.{rng.choice(['_phase', '_freq', '_amp', '_time'])} = E", "M += E"]
        out += ["N = Sequence('again', ChannelMask([1, 2]))", "OUTER[0] = N", f"N += {rng.choice(held)}",
                f"N += {rng.choice(held)}", "N.sync()",
                rng.choice(["N.get_json_string(None)", "N.save_to_msgpack_file('doc2.mp', None)",
                            "M.get_json_string(Header())"])]
    return out


# The child: runs cases [start, stop) and reports on one JSON line; before each case it
# writes the case's number, so that the parent knows which case a dead process was running.

def run_child(seed, start, stop, only=None, avoid=frozenset()):
    namespace = {}
    exec(PRELUDE, namespace)
    targets = public_targets()
    calls = experiments = 0
    for i in range(start, stop):
        statements, is_experiment = make_case(seed, i, targets, avoid)
        if only is not None:
            statements = [statements[k] for k in only]
        print(f"FUZZ-CASE {i} {calls} {experiments}", flush=True)
        experiments += is_experiment
        local = dict(namespace)
        for k, statement in enumerate(statements):
            calls += 1
            try:
                exec(statement, local)
            except BaseException as e:  # noqa: BLE001 - every outcome but a dead process is allowed
                if isinstance(e, (KeyboardInterrupt, SystemExit)):
                    raise
                text = f"{type(e).__name__}: {e}"[:300]
                if isinstance(e, SystemError) or any(marker in text for marker in INTERNAL):
                    finding = {"case": i, "kind": "internal error", "message": text, "statements": statements[:k + 1]}
                    print("FUZZ-FINDING " + json.dumps(finding), flush=True)
        if i % 50 == 0:
            exec("reset()", namespace)
    print("FUZZ-RESULT " + json.dumps({"calls": calls, "experiments": experiments, "targets": len(targets)}),
          flush=True)


# The parent: batches in child interpreters; after a crash or hang the batch goes on after
# the case that was running.

def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))


def run_batch(seed, start, stop, timeout, workdir, only=None, avoid=frozenset()):
    """(what the cases run so far counted and found, last case begun, kind of failure or None,
    its report)."""
    env = dict(os.environ, PYTHONMALLOC="debug", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    cmd = [sys.executable, "-X", "dev", os.path.abspath(__file__), "--child", "--seed", str(seed),
           "--start", str(start), "--stop", str(stop)]
    if only is not None:
        cmd += ["--only", ",".join(map(str, only))]
    if avoid:
        cmd += ["--avoid", ",".join(sorted(avoid))]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env, cwd=workdir,
                              preexec_fn=limit_memory)
        stdout, stderr, kind = proc.stdout, proc.stderr, crash_kind(proc.returncode)
    except subprocess.TimeoutExpired as e:
        stdout = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        stderr, kind = "", "hang"
    last, progress = start, {"calls": 0, "experiments": 0, "findings": []}
    for line in stdout.splitlines():
        if line.startswith("FUZZ-CASE "):
            last, progress["calls"], progress["experiments"] = map(int, line.split()[1:])
        elif line.startswith("FUZZ-FINDING "):
            progress["findings"].append(json.loads(line[len("FUZZ-FINDING "):]))
        elif line.startswith("FUZZ-RESULT "):
            progress.update(json.loads(line[len("FUZZ-RESULT "):]))
            return progress, last, None, None
    return progress, last, kind, crash_text(stderr)


def crash_kind(status):
    if status < 0:
        try:
            import signal
            return f"crash ({signal.Signals(-status).name})"
        except ValueError:
            return f"crash (signal {-status})"
    return f"exit status {status}"


def crash_text(stderr):
    """The interpreter's own report of a fatal error (its stack), else the end of stderr."""
    start = stderr.find("Fatal Python error")
    if start < 0:
        return stderr[-1500:]
    end = stderr.find("Extension modules", start)
    return stderr[start:end if end > 0 else start + 3000]


def signature(kind, report):
    """What tells two crashes apart: the kind, the fatal error line and the innermost frames."""
    lines = report.splitlines()
    frames = []
    for line in lines:
        line = line.strip()
        if line.startswith("File ") and line not in frames:
            frames.append(line.split(", ", 1)[-1])
        if len(frames) == 3:
            break
    return (kind, lines[0] if lines else "", tuple(frames))


FEATURES = ["ExportInMark", "ExportSelfInMark", "AddInMark", "ClearInMark", "ExportInContent", "RegisterInHash",
            "RaiseInHash", "ClearInHash", "ExportInSync", "AddInGetTime", "RecursiveGetTime", "ExportInEq", "LateRaiseInHash",
            "C.append", "C[0]", "C.insert", "range(100000)", "._phase = E", "._freq = E", "._amp = E", "._time = E",
            "2**70", "N += ", "reset()"]


def features(statements):
    text = "\n".join(statements)
    return frozenset(f for f in FEATURES if f in text)


def normalised(statement):
    """A statement with its numbers and numbered names made alike."""
    import re
    return re.sub(r"\b([SFG])\d+\b", r"\1", re.sub(r"'[a-z]\d+'", "'n'", statement))


def minimise(seed, case, timeout, workdir, kind, statements, avoid):
    """The fewest statements of the case (dropped one at a time) that still end the same way."""
    keep = list(range(statements))
    for k in reversed(range(statements)):
        trial = [j for j in keep if j != k]
        _, _, k2, _ = run_batch(seed, case, case + 1, timeout, workdir, trial, avoid)
        if k2 == kind:
            keep = trial
    return keep


def reproducer(seed, start, stop, only=None, avoid=frozenset()):
    exec(PRELUDE, {})
    targets = public_targets()
    body = []
    for i in range(start, stop):
        statements, _ = make_case(seed, i, targets, avoid)
        if only is not None:
            statements = [statements[k] for k in only]
        body.append(f"# case {i}")
        body += [f"try:\n{textwrap.indent(s, '    ')}\nexcept Exception as e:\n    print(type(e).__name__, str(e)[:200])"
                 for s in statements]
    return PRELUDE + "\n" + "\n".join(body)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", type=int, default=2000, help="number of generated cases")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--batch", type=int, default=250, help="cases per child interpreter")
    parser.add_argument("--jobs", type=int, default=2, help="child interpreters at once")
    parser.add_argument("--timeout", type=float, default=120, help="seconds per batch before it counts as a hang")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--start", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--stop", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--only", help="with --show: only these statements of the case (comma-separated numbers)")
    parser.add_argument("--minimise", type=int, default=12, help="crash groups to cut down to a minimal script")
    parser.add_argument("--avoid", default="",
                        help="comma-separated script classes (or 'deep conditions') that experiments leave out, "
                             "to look past a crash already known")
    parser.add_argument("--show", type=int, nargs=2, metavar=("START", "STOP"),
                        help="print the reproducer script of cases START..STOP-1 and exit")
    opts = parser.parse_args()
    only = [int(k) for k in opts.only.split(",") if k] if opts.only is not None else None
    avoid = frozenset(a for a in opts.avoid.split(",") if a)
    if opts.child:
        run_child(opts.seed, opts.start, opts.stop, only, avoid)
        return 0
    if opts.show:
        print(reproducer(opts.seed, *opts.show, only, avoid))
        return 0

    t0 = time.perf_counter()
    totals = {"calls": 0, "experiments": 0, "cases": 0, "targets": "?"}
    findings, crashes = [], {}
    with tempfile.TemporaryDirectory() as workdir:

        def one(batch):
            start, stop = batch
            done, dead = [], []
            while start < stop:
                result, last, kind, report = run_batch(opts.seed, start, stop, opts.timeout, workdir, None, avoid)
                done.append(result)
                if kind is None:
                    break
                # Does the case that was running fail alone?
                _, _, kind_alone, report_alone = run_batch(opts.seed, last, last + 1, opts.timeout, workdir, None,
                                                           avoid)
                if kind_alone is not None:
                    dead.append((kind_alone, report_alone, last, last + 1))
                else:
                    dead.append((kind, report, start, last + 1))
                start = last + 1
            return batch, done, dead

        batches = [(a, min(a + opts.batch, opts.cases)) for a in range(0, opts.cases, opts.batch)]
        with ThreadPoolExecutor(opts.jobs) as pool:
            for (a, b), done, dead in pool.map(one, batches):
                totals["cases"] += b - a
                for result in done:
                    totals["calls"] += result["calls"]
                    totals["experiments"] += result["experiments"]
                    totals["targets"] = result.get("targets", totals["targets"])
                    findings += result["findings"]
                for kind, report, first, last in dead:
                    crashes.setdefault(signature(kind, report), []).append((kind, report, first, last))
                print(f"cases {a}..{b - 1}: {len(dead)} crashes or hangs", flush=True)

        # Crashes are grouped by their stack and by the script features their case uses; the
        # first case of each group (the smallest groups first, at most --minimise of them) is
        # cut down to the statements it needs, and groups whose cut-down scripts read the same
        # are reported as one.
        exec(PRELUDE, {})
        targets = public_targets()
        groups = {}
        for sig, found in crashes.items():
            for kind, report, first, last in found:
                case = make_case(opts.seed, first, targets, avoid)[0] if last - first == 1 else []
                groups.setdefault((sig, features(case)), []).append((kind, report, first, last, case))
        reports = {}
        cut = 0
        order = sorted(groups, key=lambda key: (len(key[1]), -len(groups[key])))
        for key in order:
            kind, report, first, last, case = groups[key][0]
            # A group whose features include those of a cut-down script with the same stack
            # counts as that script's crash.
            known = [r for r in reports.values() if r["sig"] == key[0] and r["statements"]
                     and features(r["statements"]) <= key[1]]
            if known:
                known[0]["count"] += len(groups[key])
                continue
            if case and cut < opts.minimise and kind != "hang":   # a hang would take a timeout per trial
                cut += 1
                keep = minimise(opts.seed, first, opts.timeout, workdir, kind, len(case), avoid)
                statements = [case[k] for k in keep]
                how = f"--show {first} {last} --only {','.join(map(str, keep))}"
                name = (kind, tuple(normalised(x) for x in statements))
            else:
                statements, how = None, f"--show {first} {last}"
                name = (kind, key)
            entry = reports.setdefault(name, {"count": 0, "kind": kind, "report": report, "first": first, "sig": key[0],
                                              "last": last, "statements": statements, "how": how})
            entry["count"] += len(groups[key])

    seconds = time.perf_counter() - t0
    print(f"\nfuzz: seed {opts.seed}, {totals['cases']} cases ({totals['experiments']} experiments), "
          f"{totals['calls']} calls over {totals['targets']} public callables, {seconds:.0f} s")
    for r in reports.values():
        span = "" if r["last"] - r["first"] == 1 else f"..{r['last'] - 1} (no single case fails alone)"
        print(f"\n{r['kind']} in {r['count']} cases, first case {r['first']}{span}")
        print(textwrap.indent(r["report"].strip()[:1200], "    "))
        if r["statements"]:
            print("  statements after the prelude:\n" + textwrap.indent("\n".join(r["statements"]), "    "))
        avoiding = f" --avoid '{opts.avoid}'" if opts.avoid else ""
        print(f"  reproduce: python -X dev bench/fuzz.py --seed {opts.seed}{avoiding} {r['how']}")
    seen = {}
    for f in findings:
        seen.setdefault(f["message"][:100], f)
    for message, f in seen.items():
        print(f"\ninternal error in case {f['case']}: {f['message']}")
        print("  statements after the prelude:\n" + textwrap.indent("\n".join(f["statements"][-6:]), "    "))
    if not crashes and not findings:
        print("no crash, hang or internal error")
    else:
        print(f"\n{sum(len(v) for v in crashes.values())} crashes or hangs ({len(reports)} reported), "
              f"{len(findings)} internal errors ({len(seen)} distinct)")
    return 1 if crashes or findings else 0


if __name__ == "__main__":
    sys.exit(main())
