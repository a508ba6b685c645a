// A guard for the package's recursive walks over script-made structures (nested
// sequences, containers in content, references between exportable objects, units and
// clocks that hold themselves): a cycle or a nesting too deep raises RecursionError, as
// the interpreter's own walks (repr, json.dumps) do, instead of overflowing the C stack.
//
// A level of such a walk passes through several C++ frames, numpy and often a Python
// call: far more stack than a level of the interpreter's own walks, whose C recursion
// limit is a count of levels that assumes small frames. Each level is therefore held to
// the room left on the thread's own stack, and the levels of a thread are counted
// against the recursion limit that scripts set with sys.setrecursionlimit.
#pragma once

#include <pybind11/pybind11.h>

namespace vsg {

// Enters one level of a recursive walk: the thread's count of levels, to be given to
// leave_recursion when the level ends, where the walk may go on; null with RecursionError
// set ("maximum recursion depth exceeded" + `where`) where it may not. For code that
// reports errors by its return value.
int *enter_recursion(const char *where);
inline void leave_recursion(int *levels) { --*levels; }

// One level of a recursive walk while it lives; throws py::error_already_set where
// enter_recursion refuses.
class RecursionGuard {
  public:
    explicit RecursionGuard(const char *where) : levels_(enter_recursion(where)) {
        if (!levels_) throw pybind11::error_already_set();
    }
    ~RecursionGuard() { leave_recursion(levels_); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

  private:
    int *levels_;
};

}  // namespace vsg
