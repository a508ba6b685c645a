/*
 * Keeps a fixed table of the package's submodule names and answers lookups against it. Each row is
 * either a subpackage, with no body, or a module paired with the C++ function that runs its
 * statements. The package's finder calls find_module to decide whether to answer an import and to
 * set the spec's package flag. Its loader calls it again to pick the body to run.
 */
#include "velmarin_sequence_generator/module_registry.hpp"

#include <array>

namespace vsg {

namespace {

// String-literal concatenation turns each row into the full dotted name. The macro is undefined
// right after the table.
#define PKG "velmarin_sequence_generator."

// The size 32 matches the rows exactly: 6 subpackages and 26 modules. Adding a row means raising
// the count.
constexpr std::array<ModuleEntry, 32> kModules{{
    {PKG "base", true, nullptr},
    {PKG "base.configuration", false, exec_base_configuration},
    {PKG "base.header", false, exec_base_header},
    {PKG "base.jsonexportable", false, exec_base_jsonexportable},
    {PKG "event", true, nullptr},
    {PKG "event.ddspidstatechange", false, exec_event_ddspidstatechange},
    {PKG "event.dioevent", false, exec_event_dioevent},
    {PKG "event.event", false, exec_event_event},
    {PKG "event.multitonerfevent", false, exec_event_multitonerfevent},
    {PKG "event.qubitevent", false, exec_event_qubitevent},
    {PKG "event.readout", false, exec_event_readout},
    {PKG "event.singletonerfevent", false, exec_event_singletonerfevent},
    {PKG "event.wait", false, exec_event_wait},
    {PKG "event.waveform", false, exec_event_waveform},
    {PKG "hardware", true, nullptr},
    {PKG "hardware.channel", false, exec_hardware_channel},
    {PKG "hardware.device", false, exec_hardware_device},
    {PKG "hardware.hardware", false, exec_hardware_hardware},
    {PKG "hardware.readout", false, exec_hardware_readout},
    {PKG "hardware.system", false, exec_hardware_system},
    {PKG "hardware.units", false, exec_hardware_units},
    {PKG "parameter", true, nullptr},
    {PKG "parameter.parameter", false, exec_parameter_parameter},
    {PKG "parameter.pid_parameter", false, exec_parameter_pid_parameter},
    {PKG "parameter.spline_parameter", false, exec_parameter_spline_parameter},
    {PKG "sequence", true, nullptr},
    {PKG "sequence.conditional", false, exec_sequence_conditional},
    {PKG "sequence.loop", false, exec_sequence_loop},
    {PKG "sequence.sequence", false, exec_sequence_sequence},
    {PKG "utils", true, nullptr},
    {PKG "utils.logging", false, exec_utils_logging},
    {PKG "utils.utils", false, exec_utils_utils},
}};

#undef PKG

}  // namespace

// This is a linear scan with exact string comparison. A prefix, a name with a trailing dot and the
// package's own name all return null.
const ModuleEntry *find_module(std::string_view dotted_name) {
    for (const auto &entry : kModules) {
        if (dotted_name == entry.name) return &entry;
    }
    return nullptr;
}

}  // namespace vsg
