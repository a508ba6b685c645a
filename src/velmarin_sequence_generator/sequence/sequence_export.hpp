// The export half of velmarin_sequence_generator.sequence.sequence, bound by its module body.
#pragma once

#include <pybind11/pybind11.h>

namespace vsg {

namespace py = pybind11;

// Binds the module function convert_to_json_member into `m` (sequence.sequence).
void bind_convert_to_json_member(py::module_ m);

// Called under the shared lock before every change of a sequence (children or clock): counts
// it, so that cached documents that reach it are made afresh; RuntimeError during an export's walk.
void note_sequence_change(py::handle seq);

// Adds get_main_dict, save_to_json_file, save_to_msgpack_file and get_json_string to Sequence.
void bind_export_methods(py::module_ m, py::handle sequence_cls);

}  // namespace vsg
