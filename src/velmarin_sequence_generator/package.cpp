// Entry point of the extension, the package `velmarin_sequence_generator`, whose one shared
// object holds all submodules: a meta path finder (first in sys.meta_path) answers for the
// package's own names, its loader's exec_module runs the C++ module body; the rest of
// importing is the interpreter's own machinery.

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "support/interop.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace py = pybind11;

namespace vsg {
namespace {

const ModuleEntry &entry_for(py::handle name) {
    const ModuleEntry *entry = find_module(utf8_text(name));
    if (!entry) throw py::import_error("velmarin_sequence_generator cannot load " + utf8_text(name));
    return *entry;
}

void install_submodule_finder(py::module_ package) {
    py::module_ machinery = import("importlib.machinery");
    // Loader from the small module that defines it (importlib.abc loads the whole resources
    // package). The import system asks a meta path finder for find_spec only.
    py::module_ loader_base = import("importlib._abc");

    py::object loader_cls =
        make_class(package, "_SubmoduleLoader", py::make_tuple(loader_base.attr("Loader")), py::dict());
    def_method(loader_cls, "create_module", [](py::object, py::object) { return py::none(); }, py::arg("spec"));
    def_method(
        loader_cls, "exec_module",
        [](py::object, py::module_ module) {
            const ModuleEntry &entry = entry_for(module.attr("__spec__").attr("name"));
            if (entry.body) entry.body(module);
        },
        py::arg("module"));

    py::object finder_cls =
        make_class(package, "_SubmoduleFinder", py::tuple(), py::dict());
    py::object loader = loader_cls();
    py::object module_spec = machinery.attr("ModuleSpec");
    def_method(
        finder_cls, "find_spec",
        [loader, module_spec](py::object, py::str fullname, py::object, py::object) -> py::object {
            const ModuleEntry *entry = find_module(utf8_text(fullname));
            if (!entry) return py::none();
            return module_spec(fullname, loader, py::arg("is_package") = entry->is_package);
        },
        py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none());

    py::list meta_path = import("sys").attr("meta_path");
    meta_path.insert(0, finder_cls());
}

struct ImportStatement {
    const char *module;
    std::initializer_list<const char *> names;
};

// The package's import statements, in order. Each loads its module (and, through the
// module's own imports, whatever that needs first) and binds the listed names.
constexpr const char *kPkg = "velmarin_sequence_generator";

const ImportStatement kStatements[] = {
    {"base.header", {"Header"}},
    {"event.ddspidstatechange", {"DDSPIDStateChange"}},
    {"event.dioevent", {"DIOEvent"}},
    {"event.event", {"Event"}},
    {"event.multitonerfevent", {"MultiToneRFEvent"}},
    {"event.readout", {"Discriminator", "DiscriminatorType", "PopCameraFIFO", "PopPMTFIFO"}},
    {"event.singletonerfevent", {"SingleToneRFEvent"}},
    {"event.wait", {"Wait"}},
    {"event.waveform", {"WaveformEvent"}},
    {"hardware.channel", {"ChannelMask"}},
    {"hardware.device", {"DeviceRole", "FastinoRack", "TESKARDRack", "QuenchRFSoC"}},
    {"hardware.hardware",
     {"DDSADCHardware", "DDSHardware", "DIOHardware", "Domain", "FastinoHardware", "QuenchADCHardware",
      "QuenchHardware"}},
    {"hardware.readout",
     {"CameraChannel", "PlotWindow", "PMTChannel", "Readout", "ReadoutChannel", "ReadoutPostprocessingMethod",
      "ShotChannel", "VectorChannel"}},
    {"hardware.system", {"System"}},
    {"hardware.units", {"Unit", "Units"}},
    {"parameter.parameter", {"Amp", "Freq", "Phase", "Time"}},
    {"parameter.pid_parameter", {"PIDParameter"}},
    {"parameter.spline_parameter", {"AmpSpline", "FreqSpline", "PhaseSpline"}},
    {"sequence.conditional", {"ConditionalSequence"}},
    {"sequence.loop", {"LoopSequence"}},
    {"sequence.sequence", {"LinearSequence", "Sequence"}},
    {"utils.logging", {"setup_logging"}},
};

const char *const kAll[] = {
    "Amp", "AmpSpline", "CameraChannel", "ChannelMask", "ConditionalSequence", "DDSADCHardware", "DDSHardware",
    "DDSPIDStateChange", "DIOEvent", "DIOHardware", "DeviceRole", "Discriminator", "DiscriminatorType", "Domain",
    "Event", "FastinoHardware", "FastinoRack", "Freq", "FreqSpline", "Header", "LinearSequence", "LoopSequence",
    "TESKARDRack", "MultiToneRFEvent", "PIDParameter", "PMTChannel", "Phase", "PhaseSpline", "PlotWindow",
    "PopCameraFIFO", "PopPMTFIFO", "QuenchADCHardware", "QuenchHardware", "QuenchRFSoC", "Readout",
    "ReadoutChannel", "ReadoutPostprocessingMethod", "Sequence", "ShotChannel", "SingleToneRFEvent", "System",
    "Time", "Unit", "Units", "VectorChannel", "Wait", "WaveformEvent",
};

void exec_package(py::module_ m) {
    // A package: submodules are found through __path__ by the finder installed here.
    m.attr("__path__") = py::list();
    install_submodule_finder(m);

    for (const ImportStatement &stmt : kStatements) {
        py::module_ mod = import((std::string(kPkg) + "." + stmt.module).c_str());
        for (const char *name : stmt.names) m.attr(name) = mod.attr(name);
    }

    py::list all;
    for (const char *name : kAll) all.append(name);
    m.attr("__all__") = all;
    m.attr("__doc__") = py::str(
        "Pulse sequences for the trapped-ion control system.\n\n"
        "Declare the hardware (System, the devices and the readout layout), make parameters\n"
        "(Freq, Phase, Amp, Time and the splines) and events on single channels, combine them\n"
        "in sequences, loops and forks, and export the main sequence with a Header as JSON text,\n"
        "a JSON file or a MessagePack file.");

    m.attr("setup_logging")();

    // The C++ module bodies trigger no collection between statements, so all the import
    // made is young: one collection now moves it to an older generation, as importing a
    // Python package would, so that a script's first collections do not traverse it again.
    py::module_ gc = import("gc");
    if (truth(gc.attr("isenabled")())) gc.attr("collect")(1);
}

}  // namespace
}  // namespace vsg

// The entry function and exec slot, written out: PYBIND11_MODULE's turns every error into
// ImportError "initialization failed", where a script should see the error as raised.
PYBIND11_MODULE_PYINIT(velmarin_sequence_generator)

int pybind11_exec_velmarin_sequence_generator(PyObject *pm) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            vsg::install_exception_translator();
            vsg::exec_package(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (...) {
        vsg::translate_exception();
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "initialization failed");
    }
    return -1;
}
