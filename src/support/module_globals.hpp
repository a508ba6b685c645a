// Module globals read by C++ code as the interpreter reads a global name: the module's
// namespace, then the builtins, else NameError. Every module of the package reads its
// globals through a ModuleGlobals made when its body runs.
//
// The namespace is watched (support/watch.hpp): what was read from it is kept, as strong
// references, until any watched dictionary changes, so a global that a script rebinds is
// read again at its next use. A namespace that can not be watched is read at every use.
// Names found only in the builtins are read at every use.
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "support/watch.hpp"

namespace vsg {

namespace py = pybind11;

// The global `name` of the namespace `globals`, read afresh: for code that runs rarely.
py::object read_global(PyObject *globals, PyObject *name);
py::object read_global(PyObject *globals, const char *name);

class ModuleGlobals {
  public:
    constexpr ModuleGlobals() = default;

    // Takes the namespace of `module` (a module, or a namespace dict itself) as the one to
    // read; a module whose body runs again passes its new namespace. What was read from the
    // previous one is released at the next use.
    void attach(py::handle module);

    PyObject *dict() const { return dict_; }

    // Whether the namespace itself holds each (name, object) of `own` (names interned),
    // `at` keeping the state of the namespace in which it last held: while unchanged(at),
    // the answer is still true. A name found in the builtins alone answers false (it is
    // read at each use). A namespace that is not watched is read every time.
    bool holds(std::initializer_list<std::pair<py::handle, PyObject *>> own, std::uint64_t &at);
    bool unchanged(std::uint64_t at) const { return watched_ && at == namespace_generation(); }

    // The global `name` (an interned str: VSG_NAME, interned()), or NameError.
    py::object get(py::handle name) {
        if (PyObject *v = find(name.ptr())) return py::reinterpret_steal<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return builtin(name.ptr());
    }
    // The same for a string literal (interned once for its address).
    py::object get(const char *literal);

    // Whether the global `name` is `obj`: false where the namespace and the builtins hold no
    // such name. A compare in the memo while the namespace is unchanged.
    bool is(py::handle name, PyObject *obj) {
        PyObject *v = find(name.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return is_builtin(name.ptr(), obj);
        }
        Py_DECREF(v);  // the namespace holds it on, or the memo does
        return v == obj;
    }

  private:
    // The namespace's entry as a new reference; null (and no error) where it holds none.
    PyObject *find(PyObject *name) {
        if (watched_) return reads_.get(dict_, name);
        PyObject *v = nullptr;
        PyDict_GetItemRef(dict_, name, &v);
        return v;
    }
    py::object builtin(PyObject *name);
    bool is_builtin(PyObject *name, PyObject *obj);

    PyObject *dict_ = nullptr;  // a strong reference
    bool watched_ = false;
    DictReads<32, namespace_generation> reads_;
};

}  // namespace vsg
