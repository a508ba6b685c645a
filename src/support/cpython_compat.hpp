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
