#include "support/errors.hpp"

#include <exception>
#include <new>

namespace vsg {

namespace py = pybind11;

namespace {

// Sets the error of the exception being handled, with no error pending.
void set_error_of_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "an exception of unknown type left the C++ code");
    }
}

}  // namespace

PyObject *translate_exception() noexcept {
    PyObject *pending = PyErr_GetRaisedException();
    set_error_of_current_exception();
    if (!pending) return nullptr;
    PyObject *raised = PyErr_GetRaisedException();
    if (!raised || raised == pending) {
        Py_XDECREF(raised);
        PyErr_SetRaisedException(pending);
        return nullptr;
    }
    // The one that stays raised keeps the other as its context (where it has none yet).
    const bool interrupt = !PyErr_GivenExceptionMatches(pending, PyExc_Exception);
    PyObject *outer = interrupt ? pending : raised;
    PyObject *inner = interrupt ? raised : pending;
    PyObject *context = PyException_GetContext(outer);
    if (context) {
        Py_DECREF(context);
        Py_DECREF(inner);
    } else {
        PyException_SetContext(outer, inner);  // steals inner
    }
    PyErr_SetRaisedException(outer);
    return nullptr;
}

}  // namespace vsg
