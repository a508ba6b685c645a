#include "support/recursion.hpp"

namespace vsg {

namespace {

// Levels of the package's own walks in this thread. Each level of such a walk passes
// through several C++ frames (and often a Python call), far more stack than a level of
// the interpreter's own walks: besides the interpreter's C-level count, the walk is held to the
// recursion limit that scripts set with sys.setrecursionlimit.
thread_local int t_depth = 0;

}  // namespace

RecursionGuard::RecursionGuard(const char *where) {
    if (t_depth >= Py_GetRecursionLimit()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        throw pybind11::error_already_set();
    }
    if (Py_EnterRecursiveCall(where)) throw pybind11::error_already_set();
    ++t_depth;
}

RecursionGuard::~RecursionGuard() {
    --t_depth;
    Py_LeaveRecursiveCall();
}

}  // namespace vsg
