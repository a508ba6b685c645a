// A guard for the package's recursive walks over script-made structures: a cycle or too
// deep a nesting raises RecursionError, as repr() and json.dumps do, instead of overflowing
// the C stack. A level takes far more stack than CPython's C recursion limit assumes, so
// each is held to the room left on the thread's stack, and the levels are counted against
// sys.setrecursionlimit.
#pragma once

#include <pybind11/pybind11.h>

namespace vsg {

// Enters one level: the thread's count for leave_recursion, or null with RecursionError
// set ("maximum recursion depth exceeded" + `where`).
int *enter_recursion(const char *where);
inline void leave_recursion(int *levels) { --*levels; }

// One level while it lives; throws py::error_already_set where enter_recursion refuses.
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
