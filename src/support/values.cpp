#include "support/values.hpp"

#include "support/interop.hpp"
#include "support/numpy_scalars.hpp"

namespace vsg {

namespace {

// The value's repr() for a message.
std::string shown(py::handle value) { return utf8_text(checked(PyObject_Repr(value.ptr()))); }

}  // namespace

WordFit word_fit(py::handle value, int bits) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return WordFit::not_integer;
    }
    py::object number = py::reinterpret_steal<py::object>(index);
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0)
        return small >= 0 && (bits >= 64 || static_cast<unsigned long long>(small) < (1ULL << bits))
                   ? WordFit::fits
                   : WordFit::out_of_range;
    if (overflow < 0 || bits < 64) return WordFit::out_of_range;
    unsigned long long wide = PyLong_AsUnsignedLongLong(number.ptr());
    if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return WordFit::out_of_range;
    }
    return WordFit::fits;
}

bool is_bool(py::handle value) {
    return PyBool_Check(value.ptr()) || Py_IS_TYPE(value.ptr(), numpy_types().bool_type);
}

WordFit index_fit(py::handle value, int bits) {
    if (is_bool(value)) return WordFit::not_integer;
    return word_fit(value, bits);
}

void refuse_bool(py::handle value, const std::string &what, const char *expected) {
    throw py::type_error(what + " must be " + expected + ", not the " + Py_TYPE(value.ptr())->tp_name + " " +
                         shown(value) + "!");
}

void refuse_word(py::handle value, WordFit fit, const std::string &what, int bits) {
    if (fit == WordFit::not_integer)
        throw py::type_error(what + " must be an integer, not " + Py_TYPE(value.ptr())->tp_name + " (" +
                             shown(value) + ")!");
    py::object number = checked(PyNumber_Index(value.ptr()));
    py::object top = checked(PyNumber_Lshift(py::int_(1).ptr(), py::int_(bits).ptr()));
    top = checked(PyNumber_Subtract(top.ptr(), py::int_(1).ptr()));
    throw py::value_error(what + " " + utf8_text(number) + " does not fit an unsigned " + std::to_string(bits) +
                          "-bit word (0 to " + utf8_text(top) + ")!");
}

bool is_plain_value(py::handle value) {
    PyObject *v = value.ptr();
    if (PyLong_Check(v) || PyFloat_Check(v) || PyComplex_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v))
        return true;
    // numpy's scalars and arrays, without importing numpy for a script that has not.
    PyObject *numpy = PyImport_GetModule(py::str("numpy").ptr());
    if (!numpy) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object np = py::reinterpret_steal<py::object>(numpy);
    for (const char *name : {"generic", "ndarray"}) {
        py::object cls = np.attr(name);
        int r = PyObject_IsInstance(v, cls.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    return false;
}

std::string given_value(py::handle value) {
    return std::string("the ") + Py_TYPE(value.ptr())->tp_name + " " + shown(value);
}

bool holds_lone_surrogate(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(value.ptr(), &size)) return false;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return true;
}

void refuse_text(py::handle value, const std::string &what) {
    throw py::value_error(what + " " + shown(value) +
                          " is not valid text: it holds a lone surrogate, which no document can hold!");
}

}  // namespace vsg
