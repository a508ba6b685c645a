// C++ side of velmarin_sequence_generator.sequence.sequence, used by the loop and fork
// modules: the sequence class, the per-channel clock and the time of a sequence.
#pragma once

#include <pybind11/pybind11.h>

#include "support/module_globals.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"

namespace vsg {

namespace py = pybind11;

namespace sequence_internal {
struct ShotNotes;
}

// The C++ part of every sequence: the base's fields and what a sequence alone keeps.
struct SequencePart : JSONexportable {
    ~SequencePart() override;
    // Changes of the sequence since it was made (every addition and synchronisation): a
    // cached document serves only while the sequences it reaches still have the counts they
    // had when it was made.
    unsigned long long changes = 0;
    // The notes that the addition keeps on the sequence's per-shot shapes (made on first use).
    sequence_internal::ShotNotes *notes = nullptr;
};

// The C++ part of the sequence `seq`; null for an object that holds none.
SequencePart *sequence_part(py::handle seq);

// The class Sequence (valid once its module has run).
py::handle sequence_class();

// The globals of the module sequence.sequence (the latest run of its body).
ModuleGlobals &sequence_globals();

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
// imports, `logger` and `system`); `globals` takes the module's namespace.
void bind_sequence_kind_globals(py::module_ m, ModuleGlobals &globals);

}  // namespace vsg
