#include "support/errors.hpp"

#include <exception>
#include <string>
#include <new>
#include <stdexcept>

namespace vsg {

namespace py = pybind11;

namespace {

// The type named in a pybind11 cast failure ("... of type <class 'float'> to C++ type ..."),
// or an empty text.
std::string cast_source_type(const char *what) {
    const std::string text(what);
    const std::string open = "<class '";
    std::size_t from = text.find(open);
    if (from == std::string::npos) return {};
    from += open.size();
    std::size_t to = text.find("'>", from);
    return to == std::string::npos ? std::string() : text.substr(from, to - from);
}

// Sets the error of the exception being handled, with no error pending.
void set_error_of_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::cast_error &e) {
        // A value that C++ code could not take as the type it reads (a field a script set to
        // something else): a TypeError in the script's terms, not the binding's.
        const std::string type = cast_source_type(e.what());
        const std::string message = "a value " + (type.empty() ? std::string() : "of type " + type + " ") +
                                    "reached the library where a value of another type is needed";
        PyErr_SetString(PyExc_TypeError, message.c_str());
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();  // makes no object: memory may have run out
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "an exception of unknown type left the C++ code");
    }
}

}  // namespace

void install_exception_translator() {
    // pybind11's dispatch restores a py::error_already_set itself and hands every other
    // exception to its translators, the module's own first: this one takes them all.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            std::rethrow_exception(p);
        } catch (...) {
            translate_exception();
        }
    });
}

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
    // The one that stays raised keeps the other as its context (where it has none yet). An
    // interrupt stays, and so does a MemoryError: the C++ error that followed a failed
    // allocation (pybind11's "Could not allocate ...") is only its consequence.
    const bool stays = !PyErr_GivenExceptionMatches(pending, PyExc_Exception) ||
                       PyErr_GivenExceptionMatches(pending, PyExc_MemoryError);
    PyObject *outer = stays ? pending : raised;
    PyObject *inner = stays ? raised : pending;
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
