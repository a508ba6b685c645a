"""Every public constructor and method of the package, called with a wrong value in each of its
arguments in turn (a number, text, None, a list, a parameter of another quantity, a channel of
another hardware) and through its class with a `self` of another kind, answers with an
exception that says what is wrong: never an AttributeError that names a private attribute
the script never used, never a message of the binding layer.

The calls are made from the signatures (inspect): the valid value of each parameter comes
from its annotation, or from the table below where the annotation does not tell."""

import enum
import inspect
import logging
import sys
import types

import numpy as np
import pytest
from scipy.interpolate import PPoly

import velmarin_sequence_generator as vsg
from velmarin_sequence_generator import (
    Amp, AmpSpline, ChannelMask, ConditionalSequence, DDSADCHardware, DDSHardware, DDSPIDStateChange, DeviceRole,
    DIOEvent, DIOHardware, Discriminator, DiscriminatorType, Event, FastinoHardware, FastinoRack, Freq, FreqSpline,
    Header, LinearSequence, LoopSequence, MultiToneRFEvent, Phase, PhaseSpline, PIDParameter, PopCameraFIFO,
    PopPMTFIFO, QuenchADCHardware, QuenchHardware, QuenchRFSoC, ReadoutPostprocessingMethod, Sequence,
    SingleToneRFEvent, System, TESKARDRack, Time, Units, Wait, WaveformEvent,
)
from velmarin_sequence_generator.event.readout import ReadoutEvent
from velmarin_sequence_generator.hardware.readout import PlotWindowType
from velmarin_sequence_generator.parameter.parameter import Parameter
from velmarin_sequence_generator.parameter.spline_parameter import SplineParameter
from velmarin_sequence_generator.sequence.sequence import ChannelTime

from export_support import empty_registries

PKG = "velmarin_sequence_generator"

# What no message may show: the binding layer's words, numpy's forms of numbers.
BINDING = ("Unable to cast", "incompatible function arguments", "pybind11", "C++", "np.float64(", "np.int64(",
           "np.True_", "array(")


def build_world():
    """The system of the sweep (a main rack with DDS and Quench cards, a Quench board, a
    Fastino rack), a readout layout and the values the valid calls take."""
    s = System()
    s.clear()
    rack = TESKARDRack("main", DeviceRole.MAIN)
    rack.add_dds_cards([1])
    rack.add_quench_cards([2])
    s.add_device(rack)
    soc = QuenchRFSoC("soc", DeviceRole.SUBORDINATE)
    s.add_device(soc)
    fastino = FastinoRack("fastino", 2, DeviceRole.SUBORDINATE)
    s.add_device(fastino)
    s.build()
    w = types.SimpleNamespace(system=s, rack=rack, soc=soc, fastino=fastino, readout=s.readout)
    w.dio = rack[DIOHardware].channel()
    w.dds = rack[DDSHardware].channel(0, slot=1)
    w.adc = rack[DDSADCHardware].channel(0, slot=1)
    w.quench = rack[QuenchHardware].channel(0, slot=2)
    r = s.readout
    w.window = r.create_plot_window("w")
    w.histogram = r.create_plot_window("h", PlotWindowType.HISTOGRAM)
    w.vector_window = r.create_plot_window("v", PlotWindowType.VECTOR)
    w.pmt = r.create_pmt_channel("pmt", 0)
    w.shot = r.create_shot_channel("shot", w.histogram)
    w.read = r.create_readout_channel("read", w.window, ReadoutPostprocessingMethod.AVERAGE)
    w.vector = r.create_vector_channel("vec", w.vector_window)
    w.camera = r.create_camera_channel("cam")
    w.ppoly = PPoly(np.array([[0.0], [20.0]]), np.array([0.0, 1000.0]))
    w.time = Time(5, Units.us)
    w.freq, w.phase, w.amp = Freq(110, Units.MHz), Phase(0, Units.degree), Amp(40, Units.percent)
    return w


@pytest.fixture
def world():
    """The sweep's system; afterwards the registries are emptied and the system cleared, so
    that nothing the calls filed outlives the test."""
    w = build_world()
    logger = logging.getLogger(PKG)
    level = logger.level
    logger.setLevel(logging.CRITICAL)
    yield w
    logger.setLevel(level)
    empty_registries()
    System().clear()


def synced(w, cls=Sequence, *args):
    s = cls(*args) if args else cls("s")
    s += DIOEvent("d", w.dio, Time(2, Units.us), 1)
    s.sync()
    return s


def fork(w):
    path = synced(w, Sequence, "p", w.dio)
    f = ConditionalSequence([{"readout_channel": 0, "state": 1}], "f", w.dio)
    f += path
    f.sync_paths()
    return f


# A valid object of each class, for its methods.
INSTANCES = {
    "Time": lambda w: Time(5, Units.us), "Freq": lambda w: Freq(110, Units.MHz),
    "Phase": lambda w: Phase(0, Units.degree), "Amp": lambda w: Amp(40, Units.percent),
    "Parameter": lambda w: Parameter(5, Units.us), "JSONexportableParameter": lambda w: Time(5, Units.us),
    "JSONexportable": lambda w: Time(5, Units.us),
    "FreqSpline": lambda w: FreqSpline(w.ppoly, "f"), "PhaseSpline": lambda w: PhaseSpline(w.ppoly, "p"),
    "AmpSpline": lambda w: AmpSpline(w.ppoly, "a"), "SplineParameter": lambda w: FreqSpline(w.ppoly, "f"),
    "ChannelMask": lambda w: ChannelMask([1, 2]), "ChannelTime": lambda w: ChannelTime(ChannelMask([1, 2])),
    "Event": lambda w: Event("e", w.dio, w.time), "Wait": lambda w: Wait("w", w.dio, w.time),
    "DIOEvent": lambda w: DIOEvent("d", w.dio, w.time, 1),
    "SingleToneRFEvent": lambda w: SingleToneRFEvent("rf", w.dds, w.freq, w.phase, w.amp, w.time),
    "MultiToneRFEvent": lambda w: MultiToneRFEvent("m", w.quench, [w.freq], [w.phase], [w.amp], w.time),
    "DDSPIDStateChange": lambda w: DDSPIDStateChange("p", w.dds, w.time, DDSHardware.PIDStateChangeType.RESET),
    "WaveformEvent": lambda w: WaveformEvent("wf", w.dio, w.time, 1, False, 1),
    "ReadoutEvent": lambda w: ReadoutEvent("r"), "PopPMTFIFO": lambda w: PopPMTFIFO("p", w.pmt, w.shot),
    "PopCameraFIFO": lambda w: PopCameraFIFO("c", w.camera, [0], [w.shot]),
    "Discriminator": lambda w: Discriminator("d", DiscriminatorType.THRESHOLD, w.read, {"threshold": 3}),
    "PIDParameter": lambda w: PIDParameter("pid", w.dds, 1, 2, 3, 4, 5, 6, 7, 8, False),
    "Sequence": synced, "LinearSequence": lambda w: synced(w, LinearSequence),
    "LoopSequence": lambda w: synced(w, LoopSequence, 2, "l"), "ConditionalSequence": fork,
    "Header": lambda w: Header(), "System": lambda w: w.system, "Readout": lambda w: w.readout,
    "PlotWindow": lambda w: w.window, "PMTChannel": lambda w: w.pmt, "ShotChannel": lambda w: w.shot,
    "ReadoutChannel": lambda w: w.read, "VectorChannel": lambda w: w.vector, "CameraChannel": lambda w: w.camera,
    "DataChannel": lambda w: w.shot, "Device": lambda w: w.rack,
    "TESKARDRack": lambda w: TESKARDRack("r", DeviceRole.SUBORDINATE),
    "FastinoRack": lambda w: FastinoRack("f", 2, DeviceRole.SUBORDINATE),
    "QuenchRFSoC": lambda w: QuenchRFSoC("q", DeviceRole.SUBORDINATE),
    "Hardware": lambda w: w.rack[DIOHardware], "DIOHardware": lambda w: w.rack[DIOHardware],
    "DDSHardware": lambda w: w.rack[DDSHardware], "DDSADCHardware": lambda w: w.rack[DDSADCHardware],
    "QuenchHardware": lambda w: w.rack[QuenchHardware], "QuenchADCHardware": lambda w: w.soc[QuenchADCHardware],
    "FastinoHardware": lambda w: w.fastino[FastinoHardware], "Unit": lambda w: Units.ns,
    "DefaultFormatter": lambda w: vsg.utils.logging.DefaultFormatter(),
}

# The channel each class's valid calls use, where it is not the digital I/O channel.
CHANNELS = {"SingleToneRFEvent": "dds", "DDSPIDStateChange": "dds", "MultiToneRFEvent": "quench",
            "PIDParameter": "dds", "DDSHardware": "dds", "DDSADCHardware": "adc", "QuenchHardware": "quench"}
UNITS = {"Time": Units.us, "Freq": Units.MHz, "Phase": Units.degree, "Amp": Units.percent}
QUANTITY_UNITS = {"time": Units.ns, "freq": Units.MHz, "amp": Units.percent, "phase": Units.rad}


def machine_word(quantity):
    return {"time": Time(5, Units.us), "freq": Freq(110, Units.MHz), "amp": Amp(10, Units.percent),
            "phase": Phase(1, Units.rad)}[quantity]._value


# Valid values the annotations do not tell, looked up by (class, method, parameter), then
# (class, parameter), then (method, parameter), then the parameter's name alone.
VALID = {
    ("Time", "__init__", "value"): 5, ("Freq", "__init__", "value"): 110, ("Phase", "__init__", "value"): 0,
    ("Amp", "__init__", "value"): 40, ("Parameter", "__init__", "value"): 5,
    ("JSONexportableParameter", "__init__", "value"): 5,
    ("ChannelTime", "smaller_equal", "time"): lambda w: w.time, ("ChannelTime", "time"): np.array(100.0),
    ("ChannelTime", "idx"): 1, ("DIOEvent", "output_state"): 1, ("Unit", "value"): 1.0,
    ("create_shot_channel", "plot"): lambda w: w.histogram, ("create_vector_channel", "plot"): lambda w: w.vector_window,
    ("check_min_shape_interval", "time"): Time([1000, 2000], Units.ns),
    ("generate_spline", "time"): Time([0, 1000, 2000], Units.ns), ("generate_spline", "freq"): Freq([100, 110], Units.MHz),
    ("generate_spline", "phase"): Phase([0, 1], Units.rad), ("generate_spline", "amp"): Amp([0, 10], Units.percent),
    ("set_pid_reference", "unit"): Units.mV, ("to_refv", "unit"): Units.mV, ("to_refv", "adc_ch"): 0,
    ("to_refv", "value"): 100.0, ("add_array", "t1"): np.array(1.0), ("add_array", "t2"): np.array(2.0),
    "ppoly": lambda w: w.ppoly, "name": "x", "role": DeviceRole.SUBORDINATE, "n_cards": 2, "waveform_id": 1,
    "reverse": False, "slowdown": 1, "state": DDSHardware.PIDStateChangeType.RESET, "pid_ch_mask": 1,
    "p_gain": 2, "i_gain": 3, "d_gain": 4, "lp_resp": 5, "pid_delay_start": 6, "pid_delay_end": 7,
    "pid_start_value": 8, "override_zero": False, "discriminator_type": DiscriminatorType.THRESHOLD,
    "readout_channel": lambda w: w.read, "args": {"threshold": 3}, "pmt_channel": lambda w: w.pmt,
    "shot_channel": lambda w: w.shot, "camera_channel": lambda w: w.camera, "ion_mask_indices": [0],
    "shot_channels": lambda w: [w.shot], "timestamp_vector_channel": None, "freqs": lambda w: [w.freq],
    "phases": lambda w: [w.phase], "amps": lambda w: [w.amp], "conditions": [{"readout_channel": 0, "state": 1}],
    "iterations": 2, "slot": 1, "slots": [1], "pid_ch": 1, "adc_ch": lambda w: w.adc, "ref_v": 100.0,
    "header": lambda w: Header(), "fname": "doc.json", "indent": False, "hw_type": DDSHardware,
    "device": lambda w: TESKARDRack("m", DeviceRole.MAIN), "plot": lambda w: w.window,
    "postprocessing_method": ReadoutPostprocessingMethod.AVERAGE, "index": 0,
    "plot_window_type": PlotWindowType.HISTOGRAM, "window_type": PlotWindowType.READOUT, "type_based_index": 0,
    "timestamp": False, "n_ions_max": 2, "shots": 10, "debug_level": 30, "value": 1.0, "is_async": False,
    "converted_vect_channels": set(), "function": lambda w: (lambda s: s),
    "slope": DDSHardware.SlopeTime.FAST, "min_val": 0.0, "max_val": 1e9,
    "t1": lambda w: w.time, "t2": lambda w: w.time,
    "coeff": lambda w: SplineParameter.ppoly_to_coeff(w.ppoly), "x": lambda w: w.ppoly.x,
    "level_name": "INFO", "level_no": 20, "fmt": None, "datefmt": None, "style": "%", "use_colors": None,
    "record": lambda w: logging.makeLogRecord({"msg": "m", "message": "m", "levelname": "INFO", "levelno": 20}),
}


def valid(w, cls, method, p):
    """A valid value of parameter `p` of `cls.method`."""
    name, ann = cls.__name__, str(p.annotation)
    hardware = issubclass(cls, vsg.hardware.hardware.Hardware)
    if hardware and method.split("_")[0] in ("check", "to", "from") and method != "to_refv":
        quantity = method.split("_")[-1]
        if p.name in ("value", "degree"):
            return np.array(100.0) if method.startswith("to_") else machine_word(quantity)
        if p.name == "unit":
            return QUANTITY_UNITS[quantity]
    if name in ("QuenchHardware", "QuenchADCHardware") and (method, p.name) == ("channel", "slot"):
        return 2 if name == "QuenchHardware" else 0
    for key in ((name, method, p.name), (name, p.name), (method, p.name)):
        if key in VALID:
            return made(w, VALID[key])
    if p.name in ("ch_mask", "ch_idx", "channel", "other") and "ChannelMask" in ann:
        return getattr(w, CHANNELS.get(name, "dio"))
    if p.name == "unit" or ann.startswith("Unit"):
        return UNITS.get(name, Units.ns)
    for kind, value in (("Time", w.time), ("Freq", w.freq), ("Phase", w.phase), ("Amp", w.amp)):
        if ann.startswith(kind):
            return value
    if p.name in ("channel",):
        return 0
    if p.name in VALID:
        return made(w, VALID[p.name])
    if p.default is not inspect.Parameter.empty:
        return p.default
    raise LookupError(f"no valid value for {name}.{method}({p.name})")


def made(w, entry):
    return entry(w) if isinstance(entry, types.LambdaType) else entry


def wrong_values(w, p, good):
    """(what, value) of the wrong values given to parameter `p` (None only where it is no default)."""
    values = [("a number", 5), ("text", "x"), ("a list", [1])]
    if good is not None and "None" not in str(p.annotation):
        values.append(("None", None))
    values.append(("a parameter of another quantity", Freq(5, Units.MHz) if isinstance(good, Time) else w.time))
    values.append(("a channel of another hardware", w.dds if good is w.dio else w.dio))
    return values


# Calls that the object's own kind refuses whatever the arguments (hardware kinds without the
# constants of a conversion, forks that synchronise through their paths, readout events
# without a time): there is no valid call to vary.
NO_VALID_CALL = {
    ("DIOHardware", m) for m in ("check_amp", "check_freq", "from_amp", "from_freq", "from_phase", "to_amp",
                                 "to_freq", "to_phase")
} | {
    (k, m) for k in ("DDSADCHardware", "QuenchADCHardware")
    for m in ("check_amp", "check_freq", "check_time", "from_amp", "from_freq", "from_phase", "get_min_edge_time",
              "get_time_resolution", "to_amp", "to_freq", "to_phase", "to_time")
} | {
    ("FastinoHardware", m) for m in ("check_amp", "check_freq", "from_amp", "from_freq", "from_phase", "to_amp",
                                     "to_freq", "to_phase", "to_time")
} | {
    ("Hardware", m) for m in ("check_amp", "check_freq", "from_amp", "from_freq", "from_phase", "to_amp", "to_freq",
                              "to_phase")
} | {
    ("ConditionalSequence", "sync"), ("ConditionalSequence", "advance_time"),
} | {
    (k, m) for k in ("Discriminator", "PopPMTFIFO", "PopCameraFIFO") for m in ("get_time",)
} | {
    ("ReadoutEvent", m) for m in ("content_v", "get_content", "get_time", "register", "to_json", "to_tuple")
}

# Methods the sweep leaves out: they act on the whole process (they would take the sweep's
# system away) or look at the caller's frames.
LEFT_OUT = {"clear", "build", "set_name_to_variable_name", "log_conversion", "test_ppoly_coeff", "clear_readout"}

# Arguments whose AttributeError is the documented answer of a duck-typed read: the mask
# operators and the system's lookups read `other._channels` / `ch_mask._channels` as they
# stand; the time record reads the masks it is given; a parameter compared with or combined
# with an object reads that object's `_value`.
DUCK_TYPED = {
    ("ChannelMask", "contains", "other"), ("ChannelTime", "set_time", "ch_mask"), ("ChannelTime", "add_time", "ch_mask"),
    ("ChannelTime", "__init__", "ch_mask"), ("ChannelTime", "get_sync", "ch_mask"), ("ChannelTime", "is_zero", "ch_mask"),
    ("ChannelTime", "smaller_equal", "ch_mask"),
    ("System", "get_hw_from_ch_mask", "ch_mask"), ("System", "get_timing_constraints_from_ch_mask", "ch_mask"),
    ("Time", "maximum", "t1"), ("Time", "maximum", "t2"), ("Readout", "create_plot_window", "plot_window_type"),
}


def public_classes():
    found = {}
    for modname, module in sorted(sys.modules.items()):
        if modname != PKG and not modname.startswith(PKG + "."):
            continue
        for name, value in vars(module).items():
            if (isinstance(value, type) and not name.startswith("_") and value.__module__.startswith(PKG)
                    and not issubclass(value, (enum.Enum, BaseException)) and value.__name__ in INSTANCES):
                found[value.__name__] = value
    found["System"] = type(System())
    return found


CLASSES = public_classes()


def methods_of(cls):
    """The constructor and the public methods that the package defines (not those a standard
    library base brings)."""
    names = ["__init__"] + sorted(m for m in dir(cls) if not m.startswith("_") and callable(getattr(cls, m, None))
                                  and not isinstance(getattr(cls, m), type) and m not in LEFT_OUT)
    return [m for m in names if (cls.__name__, m) not in NO_VALID_CALL
            and str(getattr(getattr(cls, m), "__module__", "")).startswith(PKG)]


def verdict(exc, where):
    """What is wrong with the exception a wrong argument met, or None."""
    text = f"{type(exc).__name__}: {exc}"
    if isinstance(exc, SystemError) or any(word in text for word in BINDING):
        return text
    if isinstance(exc, AttributeError) and "has no attribute '_" in str(exc) and where not in DUCK_TYPED:
        return text
    return None


def test_the_sweep_reaches_the_public_names():
    assert {"Sequence", "Time", "SingleToneRFEvent", "System", "ChannelMask", "FreqSpline", "Readout",
            "TESKARDRack", "DDSHardware", "ConditionalSequence"} <= set(CLASSES)


@pytest.mark.parametrize("cls", list(CLASSES.values()), ids=list(CLASSES))
def test_wrong_arguments_get_a_message_about_them(world, tmp_path, monkeypatch, cls):
    monkeypatch.chdir(tmp_path)  # the writers' file names
    name = cls.__name__
    found = []
    for method in methods_of(cls):
        static = isinstance(inspect.getattr_static(cls, method, None), (classmethod, staticmethod))
        function = getattr(cls, method)
        params = [p for p in inspect.signature(function).parameters.values()
                  if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
        if method == "__init__" or not static:
            params = params[1:]
        w = build_world()
        if (name, method) == ("System", "add_device"):
            w.system.clear()
        good = {p.name: valid(w, cls, method, p) for p in params}

        def call(args, self_given=False, self_value=None):
            if method == "__init__":
                return None if name == "System" else cls(**args)
            if static:
                return function(**args)
            return function(self_value if self_given else INSTANCES[name](w), **args)

        call(good)  # the valid call the wrong ones are made from
        for p in params:
            for what, value in wrong_values(w, p, good[p.name]):
                if (name, method) in (("System", "add_device"),) or name in ("Readout",):
                    w = build_world()
                    if (name, method) == ("System", "add_device"):
                        w.system.clear()
                    good = {q.name: valid(w, cls, method, q) for q in params}
                try:
                    call({**good, p.name: value})
                except Exception as exc:  # noqa: BLE001 - every kind but the ones verdict() names is fine
                    bad = verdict(exc, (name, method, p.name))
                    if bad:
                        found.append(f"{name}.{method}({p.name}={what}): {bad}")
        if method != "__init__" and not static:
            for what, value in (("None", None), ("a number", 5), ("an object of another class", Units.ns)):
                if name == "Unit" and value is Units.ns:
                    value = w.time
                with pytest.raises(TypeError, match=r"argument 'self' must be an? |descriptor") as info:
                    call(good, True, value)
                assert verdict(info.value, None) is None
    assert found == []


@pytest.mark.parametrize("cls, make", [
    (Time, lambda: Time(5, Units.us)), (Freq, lambda: Freq(110, Units.MHz)), (Amp, lambda: Amp(40, Units.percent)),
    (Phase, lambda: Phase(0, Units.degree)),
], ids=["Time", "Freq", "Amp", "Phase"])
@pytest.mark.parametrize("op", ["__add__", "__radd__", "__sub__", "__rsub__", "__truediv__", "__rtruediv__", "__lt__",
                                "__le__", "__gt__", "__ge__", "__eq__", "__ne__"])
def test_parameter_operators_refuse_plain_values_naming_the_parameter_expected(cls, make, op):
    for value in (5, 2.5, np.float64(3.0), "x", [1, 2], np.array([1.0, 2.0])):
        with pytest.raises(TypeError, match=r"^The other operand of .* expects an? \w+ parameter such as ") as info:
            getattr(make(), op)(value)
        assert verdict(info.value, None) is None
