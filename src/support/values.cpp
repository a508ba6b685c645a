/*
 * Checks the plain values scripts give the document's fields and words their errors. word_fit and
 * index_fit test whether a value is an integer that fits an unsigned word of a given width.
 * holds_lone_surrogate tests text. The refuse_ functions always throw, and the header's require_
 * templates call them only when a check fails. Messages show values through value_text_at, which
 * looks for numpy only in the modules already imported, prints numpy values by their str, and
 * writes exact lists, tuples, dicts and sets member by member up to a depth and a size limit.
 */
#include "support/values.hpp"

#include <cstring>

#include "support/interop.hpp"
#include "support/numpy_scalars.hpp"

namespace vsg {

namespace {

// numpy's module where a script has imported it (a value of numpy's can only come from
// there), else null.
py::object numpy_if_imported() {
    // PyImport_GetModule only looks in sys.modules: it gives null with no error where numpy was
    // never imported, and sets an error only where the lookup itself fails.
    PyObject *numpy = PyImport_GetModule(VSG_NAME("numpy").ptr());
    if (!numpy && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(numpy);
}

// Whether `value` is one of numpy's scalars or arrays.
bool is_numpy_value(py::handle np, py::handle value) {
    // An empty handle means numpy is not imported, so the value cannot be one of its types.
    if (!np) return false;
    for (const char *name : {"generic", "ndarray"}) {
        int r = PyObject_IsInstance(value.ptr(), np.attr(name).ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    return false;
}

// Containers are written out to this depth and this many members; beyond, their repr.
constexpr int kTextDepth = 4;
constexpr Py_ssize_t kTextMembers = 64;

std::string value_text_at(py::handle np, py::handle value, int depth) {
    PyObject *v = value.ptr();
    // numpy's text and bytes scalars subclass str and bytes, so they pass this check; item() gives
    // the plain str or bytes, whose repr keeps the quotes.
    if (is_numpy_value(np, value)) {
        // numpy's text and bytes scalars show as the str and bytes they hold.
        if (PyUnicode_Check(v) || PyBytes_Check(v)) {
            py::object item = checked(PyObject_CallMethod(v, "item", nullptr));
            return utf8_text(checked(PyObject_Repr(item.ptr())));
        }
        return utf8_text(checked(PyObject_Str(v)));
    }
    const bool list = PyList_CheckExact(v), tuple = PyTuple_CheckExact(v), dict = PyDict_CheckExact(v);
    const bool set = PySet_CheckExact(v) || PyFrozenSet_CheckExact(v);
    // Subclasses of the containers keep their own repr. The top container is at depth 0, so
    // members at depth 4 and deeper show as their repr, as does any container of 65 or more
    // members.
    if (!(list || tuple || dict || set) || depth >= kTextDepth || PyObject_Size(v) > kTextMembers)
        return utf8_text(checked(PyObject_Repr(v)));
    // Members are read from a snapshot, so a container changed meanwhile is no concern.
    std::string out;
    if (dict) {
        // PyDict_Items makes a new list of (key, value) pairs; that list is the snapshot read
        // below.
        py::object items = checked(PyDict_Items(v));
        for (py::handle item : items) {
            if (!out.empty()) out += ", ";
            out += value_text_at(np, PyTuple_GET_ITEM(item.ptr(), 0), depth + 1) + ": " +
                   value_text_at(np, PyTuple_GET_ITEM(item.ptr(), 1), depth + 1);
        }
        return "{" + out + "}";
    }
    py::object members = checked(PySequence_List(v));
    for (py::handle member : members) {
        if (!out.empty()) out += ", ";
        out += value_text_at(np, member, depth + 1);
    }
    if (list) return "[" + out + "]";
    // A one-member tuple needs its trailing comma, as in (5,).
    if (tuple) return "(" + out + (PyList_GET_SIZE(members.ptr()) == 1 ? ",)" : ")");
    // An empty set is written set(), because {} would read as a dict.
    if (PyList_GET_SIZE(members.ptr()) == 0) return PySet_CheckExact(v) ? "set()" : "frozenset()";
    return PySet_CheckExact(v) ? "{" + out + "}" : "frozenset({" + out + "})";
}

}  // namespace

std::string value_text(py::handle value) { return value_text_at(numpy_if_imported(), value, 0); }

WordFit word_fit(py::handle value, int bits) {
    // PyNumber_Index takes int, bool and any __index__ type such as numpy's integers; only a
    // TypeError means no integer, and other errors propagate.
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
    // The value fits in a long long here. It fits only when it is not negative and is below
    // 2**bits; with 8 bits, 255 fits and 256 and -1 do not. The bits >= 64 test comes first so
    // that 1ULL << 64 is never evaluated.
    if (overflow == 0)
        return small >= 0 && (bits >= 64 || static_cast<unsigned long long>(small) < (1ULL << bits))
                   ? WordFit::fits
                   : WordFit::out_of_range;
    // Negative overflow is below the long long range. Positive overflow is at least 2**63, which
    // only 64 bits can hold, and only up to 2**64 - 1; anything larger raises OverflowError below.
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
    // The bool test comes first because PyNumber_Index would take True as 1.
    if (is_bool(value)) return WordFit::not_integer;
    return word_fit(value, bits);
}

void refuse_bool(py::handle value, const std::string &what, const char *expected) {
    throw py::type_error(what + " must be " + expected + ", not the " + Py_TYPE(value.ptr())->tp_name + " " +
                         value_text(value) + "!");
}

void refuse_word(py::handle value, WordFit fit, const std::string &what, int bits) {
    if (fit == WordFit::not_integer)
        throw py::type_error(what + " must be an integer, not " + Py_TYPE(value.ptr())->tp_name + " (" +
                             value_text(value) + ")!");
    // Out of range, the value is known to be an integer. The top, 2**bits - 1, is computed with
    // Python ints, so 16 bits reads "0 to 65535".
    py::object number = checked(PyNumber_Index(value.ptr()));
    py::object top = checked(PyNumber_Lshift(py::int_(1).ptr(), py::int_(bits).ptr()));
    top = checked(PyNumber_Subtract(top.ptr(), py::int_(1).ptr()));
    throw py::value_error(what + " " + utf8_text(number) + " does not fit an unsigned " + std::to_string(bits) +
                          "-bit word (0 to " + utf8_text(top) + ")!");
}

bool is_plain_value(py::handle value) {
    PyObject *v = value.ptr();
    // These checks accept subclasses, so a bool passes as an int.
    if (PyLong_Check(v) || PyFloat_Check(v) || PyComplex_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) ||
        PyList_Check(v))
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
    if (value.is_none()) return "None";
    PyObject *v = value.ptr();
    // Values show with their class; another object by its class alone (its repr may be
    // long, or show numpy's forms).
    if (is_plain_value(value) || PyTuple_Check(v) || PyDict_Check(v) || PyAnySet_Check(v))
        return std::string("the ") + Py_TYPE(v)->tp_name + " " + value_text(value);
    const char *name = Py_TYPE(v)->tp_name;
    // Only the part after the last dot is kept, so a tp_name "mod.Thing" reads "a Thing".
    if (const char *dot = std::strrchr(name, '.')) name = dot + 1;
    return with_article(name);
}

std::string with_article(const std::string &name) {
    // Only a capital vowel as the first letter takes "an": "Event" gives "an Event", "Unit" gives
    // "a Unit".
    const char first = name.empty() ? '\0' : name[0];
    return std::string(first == 'A' || first == 'E' || first == 'I' || first == 'O' ? "an " : "a ") + name;
}

void refuse_argument(const std::string &where, const std::string &expected, py::handle value) {
    throw py::type_error(where + " expects " + expected + ", not " + given_value(value) + "!");
}

bool has_attribute(py::handle obj, py::handle name) {
    // The call returns -1, with the error set, only for errors other than AttributeError.
    int r = PyObject_HasAttrWithError(obj.ptr(), name.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void refuse_int(py::handle value, const std::string &where) {
    throw py::type_error(where + " must be an int, not " + given_value(value) + "!");
}

Py_ssize_t index_value(py::handle value, const char *what) {
    require_int(value, [what] { return std::string(what); });
    // Beyond the index range it is clipped to the range's ends, as a slice's bounds are.
    Py_ssize_t n = PyNumber_AsSsize_t(value.ptr(), nullptr);
    // -1 is also a valid result, so only a set error marks a failure.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

bool holds_lone_surrogate(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    Py_ssize_t size = 0;
    // Encoding fails with UnicodeEncodeError where the str holds a lone surrogate; any other
    // error, such as no memory, propagates.
    if (PyUnicode_AsUTF8AndSize(value.ptr(), &size)) return false;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return true;
}

void refuse_text(py::handle value, const std::string &what) {
    // value_text uses the str's repr, which shows the surrogate escaped.
    throw py::value_error(what + " " + value_text(value) +
                          " is not valid text: it holds a lone surrogate, which no document can hold!");
}

}  // namespace vsg
