// C++ side of velmarin_sequence_generator.sequence.sequence, used by the loop and fork
// modules: the sequence class, the per-channel clock and the time of a sequence.
#pragma once

#include <pybind11/pybind11.h>

namespace vsg {

namespace py = pybind11;

// The class Sequence (valid once its module has run).
py::handle sequence_class();

// The place where the sequence `seq` keeps the record of its cached document (the export's
// own, see sequence_export.cpp): a field of the object that no attribute names, visited by
// the garbage collector and dropped with the sequence's other fields, so that a reference
// cycle through the record is freed like any other. Null for an object that is no Sequence.
PyObject **export_record_of(py::handle seq);

// Tells the sequence module the class LoopSequence, whose body the addition checks
// against its count of iterations.
void set_loop_class(py::handle cls);

// The clock entry that stands for the time of a sequence: the entry of the first
// channel in the clock's order that is not one of `system`'s asynchronous channels.
// A null object when the clock holds no synchronous channel.
py::object first_sync_entry(py::handle clock_times, py::handle system);

// system.get_timing_constraints_from_ch_mask(ch_mask, unit=Units.ns)[0] as a float.
double min_edge_time(py::handle system, py::handle ch_mask);

// The six-row edge test of a synchronisation on the waits in `diffs` (a dict from
// channel to wait): true when one wait is positive but shorter than `edge`, or varies
// between shots and has an element below it.
bool edge_violated(py::handle diffs, double edge);

// Adds `edge` to every wait of `diffs` (a new array for each).
void raise_waits(py::handle diffs, double edge);

// The globals that the modules of the loop and fork kinds share, in their order (the
// imports, `logger` and `system`); `globals` is set to the module's namespace.
void bind_sequence_kind_globals(py::module_ m, PyObject *&globals);

}  // namespace vsg
