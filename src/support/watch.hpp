// Generations of watched dictionaries: a memo that hot code keeps of what it read from a
// dictionary (a module's namespace) notes the generation at which it read, and serves
// only while the generation is the same. Every change of a watched dictionary (a store,
// a deletion, clear(), its end) starts a new generation before the change takes effect
// (a dict watcher's callback runs before it), so no memo outlives what it was read from.
// The callback does nothing else: a memo keeps what it read as strong references and
// releases them itself, at its next use after a change.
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

// Watches `dict` (a dict) from now on; false (and no error set) when it can not be
// watched, in which case nothing read from it may be kept. Only dictionaries that are
// written through the dictionary itself qualify (module namespaces, plain dictionaries):
// CPython stores into an instance's inline values without calling the watchers of its
// __dict__.
bool watch_dict(PyObject *dict);

}  // namespace vsg
