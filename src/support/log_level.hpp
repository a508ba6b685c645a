// Whether a `logging.Logger` handles records of a level, answered as its
// `isEnabledFor(level)` answers it but without the call where that is safe: for a
// logger whose `isEnabledFor` is logging's own, the answer is the logger's `disabled`
// flag and the entry for the level in its own per-level cache (`_cache`, which logging
// clears whenever a level or `logging.disable` changes). When the cache holds no entry
// yet, or the logger or its class overrides anything on the way, `isEnabledFor` itself
// is called (which fills the cache).
#pragma once

#include <pybind11/pybind11.h>

namespace vsg {

namespace py = pybind11;

bool log_enabled(py::handle logger, int level);

// The answer where it is known without calling anything (1 enabled, 0 not), else -1.
int logger_level_known(py::handle logger, int level);

}  // namespace vsg
