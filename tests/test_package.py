"""The package module: its modules, names, import order and the built file itself."""

import json
import os
import pathlib
import re
import subprocess
import sys
import tomllib

import pytest

import velmarin_sequence_generator as vsg

ALL = [
    "Amp", "AmpSpline", "CameraChannel", "ChannelMask", "ConditionalSequence", "DDSADCHardware", "DDSHardware",
    "DDSPIDStateChange", "DIOEvent", "DIOHardware", "DeviceRole", "Discriminator", "DiscriminatorType", "Domain",
    "Event", "FastinoHardware", "FastinoRack", "Freq", "FreqSpline", "Header", "LinearSequence", "LoopSequence",
    "TESKARDRack", "MultiToneRFEvent", "PIDParameter", "PMTChannel", "Phase", "PhaseSpline", "PlotWindow",
    "PopCameraFIFO", "PopPMTFIFO", "QuenchADCHardware", "QuenchHardware", "QuenchRFSoC", "Readout",
    "ReadoutChannel", "ReadoutPostprocessingMethod", "Sequence", "ShotChannel", "SingleToneRFEvent", "System",
    "Time", "Unit", "Units", "VectorChannel", "Wait", "WaveformEvent",
]

MODULES = [
    "velmarin_sequence_generator",
    "velmarin_sequence_generator.base",
    "velmarin_sequence_generator.base.header",
    "velmarin_sequence_generator.hardware",
    "velmarin_sequence_generator.hardware.system",
    "velmarin_sequence_generator.hardware.channel",
    "velmarin_sequence_generator.hardware.device",
    "velmarin_sequence_generator.hardware.hardware",
    "velmarin_sequence_generator.hardware.units",
    "velmarin_sequence_generator.hardware.readout",
    "velmarin_sequence_generator.utils",
    "velmarin_sequence_generator.utils.utils",
    "velmarin_sequence_generator.event",
    "velmarin_sequence_generator.event.ddspidstatechange",
    "velmarin_sequence_generator.parameter",
    "velmarin_sequence_generator.parameter.parameter",
    "velmarin_sequence_generator.base.jsonexportable",
    "velmarin_sequence_generator.base.configuration",
    "velmarin_sequence_generator.event.wait",
    "velmarin_sequence_generator.event.event",
    "velmarin_sequence_generator.event.dioevent",
    "velmarin_sequence_generator.event.multitonerfevent",
    "velmarin_sequence_generator.parameter.spline_parameter",
    "velmarin_sequence_generator.event.readout",
    "velmarin_sequence_generator.event.singletonerfevent",
    "velmarin_sequence_generator.event.waveform",
    "velmarin_sequence_generator.parameter.pid_parameter",
    "velmarin_sequence_generator.sequence",
    "velmarin_sequence_generator.sequence.conditional",
    "velmarin_sequence_generator.sequence.sequence",
    "velmarin_sequence_generator.sequence.loop",
    "velmarin_sequence_generator.utils.logging",
]
PACKAGES = {"base", "event", "hardware", "parameter", "sequence", "utils"}


def test_all_is_the_public_list_in_order():
    assert type(vsg.__all__) is list
    assert vsg.__all__ == ALL and len(ALL) == 47
    for name in vsg.__all__:
        assert hasattr(vsg, name)


def test_namespace_holds_nothing_else():
    own = {k for k in vars(vsg) if not k.startswith("__")}
    assert own == set(vsg.__all__) | PACKAGES | {"setup_logging"}


def test_star_import_binds_public_names_only(run_snippet):
    out = run_snippet(
        """
        ns = {}
        exec("from velmarin_sequence_generator import *", ns)
        import json
        print(json.dumps(sorted(k for k in ns if k != "__builtins__")))
        """
    ).stdout
    names = json.loads(out)
    assert names == sorted(vsg.__all__)
    assert "setup_logging" not in names and "Configuration" not in names


def test_modules_load_in_order_and_qubitevent_is_lazy(run_snippet):
    # Records each submodule body as its loader starts it (the caller's `spec`).
    out = run_snippet(
        """
        import sys, json
        started = []
        tool = sys.monitoring.PROFILER_ID
        def on_call(code, offset, func, arg0):
            if getattr(func, "__qualname__", "") == "_SubmoduleLoader.exec_module":
                started.append(sys._getframe(1).f_locals["spec"].name)
        sys.monitoring.use_tool_id(tool, "load order")
        sys.monitoring.register_callback(tool, sys.monitoring.events.CALL, on_call)
        sys.monitoring.set_events(tool, sys.monitoring.events.CALL)
        import velmarin_sequence_generator
        before = "velmarin_sequence_generator.event.qubitevent" in sys.modules
        import velmarin_sequence_generator.event.qubitevent
        sys.monitoring.set_events(tool, 0)
        print(json.dumps([started, before, "velmarin_sequence_generator.event.qubitevent" in sys.modules]))
        """
    ).stdout
    started, before, after = json.loads(out)
    assert started[:-1] == MODULES[1:]
    assert started[-1] == "velmarin_sequence_generator.event.qubitevent"
    assert not before and after


def test_subpackages_and_specs():
    import sys

    for name in MODULES[1:]:
        mod = sys.modules[name]
        assert mod.__spec__.name == name
        is_subpackage = name.count(".") == 1 and name.rsplit(".", 1)[-1] in PACKAGES
        assert hasattr(mod, "__path__") == is_subpackage, name
    for short in PACKAGES:
        sub = getattr(vsg, short)
        assert sub is sys.modules[f"velmarin_sequence_generator.{short}"]
        # Only what the import system gives a package: its submodules as attributes.
        own = {k for k in vars(sub) if not k.startswith("__")}
        assert all(f"{sub.__name__}.{k}" in sys.modules for k in own)


def test_unknown_submodule_is_not_found():
    import importlib

    import pytest

    for name in ("nothing_here", "\ud800"):  # a lone surrogate has no UTF-8 form: still not found
        with pytest.raises(ModuleNotFoundError):
            importlib.import_module("velmarin_sequence_generator." + name)
        assert importlib.util.find_spec("velmarin_sequence_generator." + name) is None


def test_submodule_first_gives_the_same_process_state(run_snippet):
    out = run_snippet(
        """
        import velmarin_sequence_generator.hardware.units as units
        import sys
        pkg = sys.modules["velmarin_sequence_generator"]
        loaded = [k for k in sys.modules if k.startswith("velmarin_sequence_generator")]
        print(len(loaded), pkg.__all__ == __import__("velmarin_sequence_generator").__all__)
        """
    ).stdout
    assert out.split() == ["32", "True"]


def _built_file():
    return pathlib.Path(vsg.__file__)


def test_built_file_exports_only_its_init_entry():
    out = subprocess.run(["nm", "-D", "--defined-only", str(_built_file())], capture_output=True, text=True,
                         check=True).stdout
    symbols = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert symbols == {"PyInit_velmarin_sequence_generator"}


# The oldest glibc the built module loads on: no symbol version it references is newer.
GLIBC_FLOOR = (2, 14)


def _undefined_symbols():
    """(name, version, weak) of each symbol the built file takes from elsewhere; version None when unversioned."""
    out = subprocess.run(["readelf", "--dyn-syms", "--wide", str(_built_file())], capture_output=True, text=True,
                         check=True).stdout
    symbols = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            name, _, version = fields[7].partition("@")
            symbols.append((name, version or None, fields[4] == "WEAK"))
    return symbols


def test_built_file_needs_only_the_c_library():
    out = subprocess.run(["readelf", "-d", str(_built_file())], capture_output=True, text=True, check=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out))
    # The C library, its math and dl parts, and the dynamic loader that provides TLS lookups;
    # neither libpthread nor librt, which older glibc keep apart from libc.
    allowed = {"libc.so.6", "libm.so.6", "libdl.so.2", "ld-linux-x86-64.so.2"}
    assert "libc.so.6" in needed
    assert needed <= allowed, needed


def test_built_file_loads_on_old_glibc():
    symbols = _undefined_symbols()
    versions = {version for _, version, _ in symbols if version}
    assert versions and all(re.fullmatch(r"GLIBC_\d+(\.\d+)+", v) for v in versions), versions
    too_new = [(name, v) for name, v, _ in symbols
               if v and tuple(int(part) for part in v.removeprefix("GLIBC_").split(".")) > GLIBC_FLOOR]
    assert too_new == []
    # A C library function the old glibc lacks is left unversioned and fails to load there; only
    # the interpreter's own API, and weak references the code checks before use, come without one.
    unversioned = {name for name, version, weak in symbols if version is None and not weak}
    assert {name for name in unversioned if not name.startswith(("Py", "_Py"))} == set()


def test_second_import_runs_nothing_again(run_snippet):
    out = run_snippet(
        """
        import logging, importlib
        import velmarin_sequence_generator as first
        logging.getLogger("velmarin_sequence_generator.base.jsonexportable").setLevel(logging.INFO)
        handler = logging.getLogger("velmarin_sequence_generator").handlers[0]
        second = importlib.import_module("velmarin_sequence_generator")
        import velmarin_sequence_generator
        print(first is second is velmarin_sequence_generator,
              logging.getLogger("velmarin_sequence_generator.base.jsonexportable").level,
              logging.getLogger("velmarin_sequence_generator").handlers[0] is handler)
        """
    ).stdout
    assert out.split() == ["True", "20", "True"]


@pytest.mark.parametrize("enabled, expected", [
    # The import's last collection is one of the young generations, after everything the
    # import made: nothing of it is left for a script's first collections to walk.
    (True, "[1] True 0"),
    # A script that turned the collector off gets no collection.
    (False, "[] False 0"),
])
def test_import_ends_with_its_objects_collected(run_snippet, enabled, expected):
    out = run_snippet(
        f"""
        import gc
        if not {enabled}:
            gc.disable()
        seen = []
        gc.callbacks.append(lambda phase, info: phase == "stop" and seen.append(info["generation"]))
        import velmarin_sequence_generator
        count = gc.get_count()
        print(seen[-1:], count[0] < 100, count[1] if {enabled} else 0)
        """
    ).stdout
    assert out.strip() == expected


def test_import_loads_no_resource_or_metadata_machinery(run_snippet):
    # The finder and loader need neither; a header loads the metadata when it is made.
    out = run_snippet(
        """
        import sys
        import velmarin_sequence_generator
        print(*(m in sys.modules for m in ("importlib.abc", "importlib.resources", "importlib.metadata")))
        """
    ).stdout
    assert out.split() == ["False", "False", "False"]


def test_installed_as_a_distribution_without_search_path_settings():
    # The set-up installs the package into its Python: a script finds the module and the
    # distribution's metadata without PYTHONPATH, started from any folder.
    root = pathlib.Path(__file__).resolve().parent.parent
    version = tomllib.loads((root / "pyproject.toml").read_text())["project"]["version"]
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    proc = subprocess.run(
        [sys.executable, "-c", "import importlib.metadata as m, velmarin_sequence_generator as v; "
         "print(m.version('velmarin-sequence-generator'), len(v.__all__))"],
        capture_output=True, text=True, env=env, cwd="/", check=True)
    assert proc.stdout.split()[0] == version


# A failed import hands the importing script the very exception that stopped it.
FAILED_IMPORT = """
    import sys
    {setup}
    try:
        import velmarin_sequence_generator
    except BaseException as e:
        print(type(e).__name__, getattr(e, "name", None), repr(str(e)), e.__cause__ is None,
              "velmarin_sequence_generator" in sys.modules)
"""


@pytest.mark.parametrize(
    "setup, reported",
    [
        # A dependency that cannot be imported: the host's own error for it.
        ("sys.modules['click'] = None",
         "ModuleNotFoundError click 'import of click halted; None in sys.modules' True False"),
        # An exception raised by a step of the import, here its last one.
        ("import logging.config\n"
         "    def refuse(config):\n"
         "        raise RuntimeError('dictConfig refused')\n"
         "    logging.config.dictConfig = refuse",
         "RuntimeError None 'dictConfig refused' True False"),
    ],
    ids=["missing-dependency", "runtime-error"],
)
def test_failed_import_passes_its_own_exception(run_snippet, setup, reported):
    result = run_snippet(FAILED_IMPORT.format(setup=setup))
    assert result.stdout == reported + "\n"
