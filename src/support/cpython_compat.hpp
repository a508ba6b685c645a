// The one interpreter this module is built for: the default (GIL) build of CPython 3.13.
// The module reads a few object layouts of that interpreter; any other one is refused
// here, at compile time, instead of being met with memory read wrongly at run time.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000
#error "velmarin_sequence_generator is built for CPython 3.13 only (found another version's headers)."
#endif

#ifdef Py_GIL_DISABLED
#error "velmarin_sequence_generator needs the default build of CPython 3.13, not the free-threaded (3.13t) one."
#endif

namespace vsg {

// hash(frozenset(s)) for `s` a set or frozen set (of exactly those classes), computed from
// the hashes that `s` keeps with its members: no member's __hash__ runs, nothing is made.
// It reads the set's table and repeats CPython 3.13's frozen-set hash, so the first call
// checks both against PyObject_Hash of frozen sets made of sample sets; false where that
// check failed (the caller then makes the frozen set). Sets no error.
bool frozenset_hash_of(PyObject *s, Py_hash_t *out) noexcept;

}  // namespace vsg
