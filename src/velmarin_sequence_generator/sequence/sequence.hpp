// C++ side of velmarin_sequence_generator.sequence.sequence, used by the loop and fork modules.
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
    // Additions and synchronisations so far: a cached document serves while the sequences it
    // reaches keep the counts they had.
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

// The slot (no attribute names it) where `seq` keeps the record of its cached document (see
// sequence_export.cpp); null for an object that is no Sequence.
PyObject **export_record_of(py::handle seq);

// LoopSequence, whose body the addition checks against its count of iterations.
void set_loop_class(py::handle cls);

// The clock entry that stands for the time of a sequence: that of its first channel not among
// `system`'s asynchronous ones (see sequence.cpp); null when there is none.
py::object first_sync_entry(py::handle clock_times, py::handle system);

// system.get_timing_constraints_from_ch_mask(ch_mask, unit=Units.ns)[0] as a float.
double min_edge_time(py::handle system, py::handle ch_mask);

// Whether a wait of `diffs` (channel -> wait) fails the edge test of `edge` (see wait_too_short).
bool edge_violated(py::handle diffs, double edge);

// Adds `edge` to every wait of `diffs` (a new array for each).
void raise_waits(py::handle diffs, double edge);

// The globals that the loop and fork modules share; `globals` takes the module's namespace.
void bind_sequence_kind_globals(py::module_ m, ModuleGlobals &globals);

}  // namespace vsg
