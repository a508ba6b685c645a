// A guard for the package's recursive walks over script-made structures (nested
// sequences, containers in content, references between exportable objects): a cycle
// or a nesting deeper than the interpreter's recursion limit raises RecursionError, as
// the interpreter's own walks (repr, json.dumps) do, instead of overflowing the C stack.
#pragma once

#include <pybind11/pybind11.h>

namespace vsg {

// Counts one level of a recursive walk while it lives; `where` completes the message
// ("maximum recursion depth exceeded" + where). Throws py::error_already_set when the
// depth passes the limit.
class RecursionGuard {
  public:
    explicit RecursionGuard(const char *where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace vsg
