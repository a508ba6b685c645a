// A guard for the package's recursive walks over script-made structures (nested
// sequences, containers in content, references between exportable objects, units and
// clocks that hold themselves): a cycle or a nesting too deep raises RecursionError, as
// the interpreter's own walks (repr, json.dumps) do, instead of overflowing the C stack.
//
// A level of such a walk passes through several C++ frames, numpy and often a Python
// call: far more stack than a level of the interpreter's own walks, whose C recursion
// limit is a count of levels. Each level is therefore held to three limits: the room
// left on the thread's own stack, the recursion limit that scripts set with
// sys.setrecursionlimit (counted over the package's levels), and the interpreter's
// C-level count (Py_EnterRecursiveCall).
#pragma once

#include <pybind11/pybind11.h>

namespace vsg {

// Enters one level of a recursive walk: true where the walk may go on (leave_recursion
// must follow), false with RecursionError set ("maximum recursion depth exceeded" +
// `where`) where it may not. For code that reports errors by its return value.
bool enter_recursion(const char *where);
void leave_recursion();

// One level of a recursive walk while it lives; throws py::error_already_set where
// enter_recursion refuses.
class RecursionGuard {
  public:
    explicit RecursionGuard(const char *where) {
        if (!enter_recursion(where)) throw pybind11::error_already_set();
    }
    ~RecursionGuard() { leave_recursion(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace vsg
