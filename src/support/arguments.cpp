/*
 * Builds a parameter list one parameter at a time and binds vectorcall-style calls to it, giving
 * each parameter one slot that holds a borrowed argument or default. add keeps running counts
 * (positional, positional-only, positional defaults, minimum positional) that bind,
 * fits_positionally and the error builders read later. bind copies positional arguments, places
 * keywords, then checks for surplus positionals and fills defaults. A call that does not fit gets
 * a TypeError worded from the function's qualname, mostly built by helpers for missing, surplus
 * and unexpected arguments. Names and defaults are owned references that the destructor releases.
 */
#include "support/arguments.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <stdexcept>

namespace vsg {

ParameterList::~ParameterList() {
    for (PyObject *name : names_) Py_DECREF(name);
    // defaults_ holds null for a required parameter, hence the X form; names_ always holds a
    // reference.
    for (PyObject *value : defaults_) Py_XDECREF(value);
}

void ParameterList::add(const char *name, Kind kind, PyObject *default_value) {
    pybind11::object interned = pybind11::reinterpret_steal<pybind11::object>(PyUnicode_InternFromString(name));
    if (!interned) throw pybind11::error_already_set();  // keeps the interpreter's own error
    const Py_ssize_t i = size();
    names_.push_back(interned.ptr());
    // The reference passes to names_ only after push_back has succeeded; if push_back throws,
    // interned still owns the string and releases it.
    interned.release();
    kinds_.push_back(kind);
    defaults_.push_back(Py_XNewRef(default_value));
    if (kind == keyword_only) {
        // A required keyword-only parameter means no call without keywords can bind, so
        // min_positional_ stays at MAX and fits_positionally fails for every count.
        if (!default_value) min_positional_ = PY_SSIZE_T_MAX;
        return;
    }
    // i equals n_positional_ only while no keyword-only parameter has been added, so every
    // positional parameter must come before them.
    if (n_positional_ != i) throw std::logic_error("positional parameter after a keyword-only one");
    ++n_positional_;
    // find_keyword skips this many leading parameters as unnameable by keyword.
    if (kind == positional_only) n_positional_only_ = n_positional_;
    if (default_value) {
        ++n_positional_defaults_;
    } else if (min_positional_ != PY_SSIZE_T_MAX) {
        // The minimum is one past the last required positional parameter: for (a, b=1) it is 1
        // with n_positional_ 2, so fits_positionally accepts 1 or 2 arguments.
        min_positional_ = n_positional_;
    }
}

// The parameter a keyword names: positional-only parameters have no keyword. Names
// are interned and so are the keywords of most calls, so identity decides first.
Py_ssize_t ParameterList::find_keyword(PyObject *key) const {
    const Py_ssize_t n = size();
    for (Py_ssize_t j = n_positional_only_; j < n; ++j) {
        if (names_[j] == key) return j;
    }
    // The second pass catches keys that are equal str but not the same object; a comparison that
    // raises returns -2 and leaves its error set.
    for (Py_ssize_t j = n_positional_only_; j < n; ++j) {
        int equal = PyObject_RichCompareBool(key, names_[j], Py_EQ);
        if (equal < 0) return -2;
        if (equal) return j;
    }
    return -1;
}

bool ParameterList::bind(PyObject *qualname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                         PyObject **out, Py_ssize_t *keyword_slot, Py_ssize_t bound) const {
    const Py_ssize_t n = size();
    const Py_ssize_t given = nargs + bound;
    const Py_ssize_t copied = given < n_positional_ ? given : n_positional_;
    // Pre-bound parameters get Py_None as a non-null placeholder, so a keyword naming one is
    // reported as a multiple value instead of being filled.
    std::fill(out, out + bound, Py_None);
    // Example: bound 1, n_positional_ 3, nargs 4 gives given 5 and copied 3; args[0] and args[1]
    // land in out[1] and out[2], and the last two are surplus.
    std::copy(args, args + (copied - bound), out + bound);
    // Null marks a parameter not given yet; the keyword loop and the default loop both test for
    // it.
    std::fill(out + copied, out + n, nullptr);

    // Keywords first, as the interpreter binds them: a bad keyword is reported before a
    // surplus or missing positional argument.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t j = find_keyword(key);
        if (j == -2) return false;
        if (j == -1) {
            if (!var_keyword_) {
                unexpected_keyword(qualname, key, kwnames);
                return false;
            }
            keyword_slot[k] = -1;
            continue;
        }
        if (out[j]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname, key);
            return false;
        }
        // In vectorcall form the keyword values follow the nargs positional values in args.
        out[j] = args[nargs + k];
        keyword_slot[k] = j;
    }

    if (given > n_positional_ && !var_positional_) {
        too_many_positional(qualname, given, out);
        return false;
    }
    // Defaults fill what was not given; the first parameter without either decides
    // whether positional or keyword-only ones are reported missing.
    for (Py_ssize_t i = copied; i < n; ++i) {
        if (out[i]) continue;
        if (!defaults_[i]) {
            missing(qualname, out, i >= n_positional_);
            return false;
        }
        // The default goes in borrowed; the list keeps its own reference for its lifetime.
        out[i] = defaults_[i];
    }
    return true;
}

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the names as the interpreter lists them.
PyObject *name_list(const std::vector<PyObject *> &names) {
    PyObject *reprs = PyList_New(0);
    if (!reprs) return nullptr;
    for (PyObject *name : names) {
        PyObject *r = PyObject_Repr(name);
        if (!r || PyList_Append(reprs, r) < 0) {
            Py_XDECREF(r);
            Py_DECREF(reprs);
            return nullptr;
        }
        Py_DECREF(r);
    }
    PyObject *text = nullptr;
    const Py_ssize_t len = PyList_GET_SIZE(reprs);
    if (len == 1) {
        text = Py_NewRef(PyList_GET_ITEM(reprs, 0));
    } else if (len == 2) {
        text = PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(reprs, 0), PyList_GET_ITEM(reprs, 1));
    } else {
        // For three or more names the last two form the tail and are cut from the list, and the
        // rest joined by ", " go in front: 'a','b','c' gives "'a'" plus ", 'b', and 'c'".
        PyObject *tail =
            PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(reprs, len - 2), PyList_GET_ITEM(reprs, len - 1));
        PyObject *head = nullptr;
        if (tail && PyList_SetSlice(reprs, len - 2, len, nullptr) == 0) {
            PyObject *comma = PyUnicode_FromString(", ");
            if (comma) head = PyUnicode_Join(comma, reprs);
            Py_XDECREF(comma);
        }
        if (head) text = PyUnicode_Concat(head, tail);
        Py_XDECREF(head);
        Py_XDECREF(tail);
    }
    Py_DECREF(reprs);
    return text;
}

}  // namespace

void ParameterList::missing(PyObject *qualname, PyObject *const *out, bool keyword_only) const {
    std::vector<PyObject *> names;
    const Py_ssize_t start = keyword_only ? n_positional_ : 0;
    const Py_ssize_t end = keyword_only ? size() : n_positional_;
    // Every absent required parameter of the chosen group is listed, not only the one bind stopped
    // at; that one qualifies, so the list is never empty.
    for (Py_ssize_t i = start; i < end; ++i) {
        if (!out[i] && !defaults_[i]) names.push_back(names_[i]);
    }
    PyObject *text = name_list(names);
    if (!text) return;
    const Py_ssize_t count = static_cast<Py_ssize_t>(names.size());
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", qualname, count,
                 keyword_only ? "keyword-only" : "positional", count == 1 ? "" : "s", text);
    Py_DECREF(text);
}

void ParameterList::too_many_positional(PyObject *qualname, Py_ssize_t given, PyObject *const *out) const {
    Py_ssize_t keyword_only_given = 0;
    // bind copies at most n_positional_ arguments, so slots from there on can only hold keywords;
    // this counts keyword-only arguments passed.
    for (Py_ssize_t i = n_positional_; i < size(); ++i) {
        if (out[i]) ++keyword_only_given;
    }
    PyObject *takes = n_positional_defaults_
                          ? PyUnicode_FromFormat("from %zd to %zd", n_positional_ - n_positional_defaults_,
                                                 n_positional_)
                          : PyUnicode_FromFormat("%zd", n_positional_);
    if (!takes) return;
    const bool plural = n_positional_defaults_ || n_positional_ != 1;
    PyObject *keyword_part =
        keyword_only_given
            ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)", given != 1 ? "s" : "",
                                   keyword_only_given, keyword_only_given != 1 ? "s" : "")
            : PyUnicode_FromString("");
    if (keyword_part) {
        // Example: two positional parameters, one with a default, three given plus one
        // keyword-only: "f() takes from 1 to 2 positional arguments but 3 positional arguments
        // (and 1 keyword-only argument) were given".
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", qualname, takes,
                     plural ? "s" : "", given, keyword_part, given == 1 && !keyword_only_given ? "was" : "were");
    }
    Py_XDECREF(keyword_part);
    Py_DECREF(takes);
}

// A keyword that names no parameter: the positional-only parameters it names, if any,
// else the unknown keyword with the interpreter's suggestion of the nearest parameter name.
void ParameterList::unexpected_keyword(PyObject *qualname, PyObject *key, PyObject *kwnames) const {
    if (n_positional_only_) {
        PyObject *passed = PyList_New(0);
        if (!passed) return;
        for (Py_ssize_t j = 0; j < n_positional_only_; ++j) {
            // Every keyword of the call is checked, not only key, so the message lists all
            // positional-only names passed by keyword, in parameter order.
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
                PyObject *kw = PyTuple_GET_ITEM(kwnames, k);
                int equal = kw == names_[j] ? 1 : PyObject_RichCompareBool(names_[j], kw, Py_EQ);
                if (equal < 0 || (equal && PyList_Append(passed, kw) < 0)) {
                    Py_DECREF(passed);
                    return;
                }
            }
        }
        if (PyList_GET_SIZE(passed)) {
            PyObject *comma = PyUnicode_FromString(", ");
            PyObject *listed = comma ? PyUnicode_Join(comma, passed) : nullptr;
            if (listed) {
                PyErr_Format(PyExc_TypeError,
                             "%U() got some positional-only arguments passed as keyword arguments: '%U'", qualname,
                             listed);
            }
            Py_XDECREF(listed);
            Py_XDECREF(comma);
            Py_DECREF(passed);
            return;
        }
        Py_DECREF(passed);
    }

    PyObject *suggestion = nullptr;
    if (size() > n_positional_only_) {
        // The interpreter's own choice of a near name (the one it offers for Python functions).
        PyObject *candidates = PyList_New(0);
        // Only names usable as keywords are candidates; a failed append drops the list, and with
        // it the suggestion.
        for (Py_ssize_t j = n_positional_only_; candidates && j < size(); ++j) {
            if (PyList_Append(candidates, names_[j]) < 0) Py_CLEAR(candidates);
        }
        PyObject *module = candidates ? PyImport_ImportModule("_suggestions") : nullptr;
        if (module) {
            suggestion = PyObject_CallMethod(module, "_generate_suggestions", "OO", candidates, key);
            Py_DECREF(module);
        }
        Py_XDECREF(candidates);
        if (!suggestion || suggestion == Py_None) Py_CLEAR(suggestion);
        // Any failure while looking for a suggestion is cleared so that the TypeError set below is
        // the only error; a None result means no name was near enough.
        PyErr_Clear();
    }
    if (suggestion) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", qualname,
                     key, suggestion);
        Py_DECREF(suggestion);
    } else {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname, key);
    }
}

}  // namespace vsg
