// The package's modules: dotted name -> the C++ function that runs the module's body.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace vsg {

namespace py = pybind11;

using ModuleBody = void (*)(py::module_ module);

struct ModuleEntry {
    const char *name;  // full dotted name
    bool is_package;   // the six subpackages (and the package itself)
    ModuleBody body;   // nullptr for the subpackages, which have no statements
};

// Every submodule served by the package's finder (the package itself is not listed:
// the interpreter loads it from the extension file).
const ModuleEntry *find_module(std::string_view dotted_name);

// Module bodies, one per source file under src/velmarin_sequence_generator/.
void exec_base_configuration(py::module_ m);
void exec_base_header(py::module_ m);
void exec_base_jsonexportable(py::module_ m);
void exec_event_ddspidstatechange(py::module_ m);
void exec_event_dioevent(py::module_ m);
void exec_event_event(py::module_ m);
void exec_event_multitonerfevent(py::module_ m);
void exec_event_qubitevent(py::module_ m);
void exec_event_readout(py::module_ m);
void exec_event_singletonerfevent(py::module_ m);
void exec_event_wait(py::module_ m);
void exec_event_waveform(py::module_ m);
void exec_hardware_channel(py::module_ m);
void exec_hardware_device(py::module_ m);
void exec_hardware_hardware(py::module_ m);
void exec_hardware_readout(py::module_ m);
void exec_hardware_system(py::module_ m);
void exec_hardware_units(py::module_ m);
void exec_parameter_parameter(py::module_ m);
void exec_parameter_pid_parameter(py::module_ m);
void exec_parameter_spline_parameter(py::module_ m);
void exec_sequence_conditional(py::module_ m);
void exec_sequence_loop(py::module_ m);
void exec_sequence_sequence(py::module_ m);
void exec_utils_logging(py::module_ m);
void exec_utils_utils(py::module_ m);

}  // namespace vsg
