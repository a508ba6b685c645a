// Generations of watched dicts: a memo of what was read from one serves only within its
// generation. A dict watcher starts a new one before any change of a watched dict takes
// effect, and does nothing else: a memo releases its strong references at its next use.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vsg {

namespace watch_detail {
extern std::uint64_t generation;
}

// The current generation (never 0, so a zeroed memo never serves).
inline std::uint64_t watch_generation() { return watch_detail::generation; }

// Starts a new generation: for changes that no watcher reports.
inline void new_watch_generation() { ++watch_detail::generation; }

// Watches `dict` from now on; false (no error set) where it can not be: keep nothing then.
// Not for an instance __dict__: stores into inline values call no watcher.
bool watch_dict(PyObject *dict);

}  // namespace vsg
