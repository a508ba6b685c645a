// Whether a `logging.Logger` handles records of a level: its `isEnabledFor(level)`. Hot
// code asks first, so that no record (and nothing it would show) is made for a level that
// is off.
#pragma once

#include <pybind11/pybind11.h>

namespace vsg {

namespace py = pybind11;

// logger.isEnabledFor(level), looked up and called as Python does.
bool log_enabled(py::handle logger, int level);

// The same answer (1 handled, 0 dropped) where asking runs logging's own isEnabledFor and
// nothing else: the logger's class keeps the method logging.Logger defines, its
// tp_getattro is PyObject_GenericGetAttr, and its instance __dict__ does not shadow the
// method. -1 for any other logger, which is then asked where a record would be made.
int logging_answer(py::handle logger, int level);

}  // namespace vsg
