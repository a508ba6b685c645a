// C++ access to the one `System` of velmarin_sequence_generator.hardware.system. Each lookup
// gives what calling the same-named method on the system object gives: the module's own C++
// body runs directly where the object's lookup finds the module's own method.
#pragma once

#include <pybind11/pybind11.h>

namespace vsg {

namespace py = pybind11;

// System(): the one system, made by the first call (imports the module when needed).
py::object the_system();

// The one system where it has been made (borrowed), else null; makes nothing.
PyObject *made_system();

// system.get_hw_from_ch_mask(ch_mask): the list of hardware objects behind the mask
// (cached per channel set; the very list object the cache holds).
py::object system_hw_from_ch_mask(py::handle system, py::handle ch_mask);

// system.get_timing_constraints_from_ch_mask(ch_mask, unit): the tuple (largest
// minimum edge time, largest time resolution) in `unit`, cached per channel set and unit.
py::object system_timing_constraints(py::handle system, py::handle ch_mask, py::handle unit);

// system.get_parameter_conversion_hardware(): the DDS hardware every parameter
// converts through.
py::object system_parameter_conversion_hardware(py::handle system);

// The module's own get_parameter_conversion_hardware function as the class holds it
// (null before the module has run), for callers that remember the lookup per class.
py::handle own_parameter_conversion_function();

// Empties the lookup caches of the one system (nothing when it does not exist yet):
// for changes made outside the system that change what the lookups would answer.
void drop_system_lookup_caches();

}  // namespace vsg
