// The export half of velmarin_sequence_generator.sequence.sequence: the value
// conversion of the document, the main-sequence export and the three writers. The
// module body of sequence.sequence binds them (sequence.cpp holds the classes).
#pragma once

#include <pybind11/pybind11.h>

namespace vsg {

namespace py = pybind11;

// Binds the module function convert_to_json_member into `m` (the module
// sequence.sequence, whose globals the export reads at the time of use).
void bind_convert_to_json_member(py::module_ m);

// To be called, with the shared lock held, by every operation that changes a sequence
// (its children or its clock) before it changes it: counts the change, so that a cached
// document of a sequence that reaches it is made afresh; refused with RuntimeError while
// an export walks the sequences.
void note_sequence_change(py::handle seq);

// Adds get_main_dict, save_to_json_file, save_to_msgpack_file and get_json_string to
// the class Sequence of module `m`, in this order.
void bind_export_methods(py::module_ m, py::handle sequence_cls);

}  // namespace vsg
