#include "support/module_globals.hpp"

#include "support/interop.hpp"

namespace vsg {

namespace {

// builtins[name] as a new reference; null (and no error) where it holds none.
PyObject *builtin_item(PyObject *name) {
    PyObject *v = nullptr;
    if (PyDict_GetItemRef(PyEval_GetBuiltins(), name, &v) < 0) throw py::error_already_set();
    return v;
}

[[noreturn]] void raise_name_error(PyObject *name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
}

}  // namespace

py::object read_global(PyObject *globals, PyObject *name) {
    PyObject *v = nullptr;
    if (PyDict_GetItemRef(globals, name, &v) < 0) throw py::error_already_set();
    if (!v) v = builtin_item(name);
    if (!v) raise_name_error(name);
    return py::reinterpret_steal<py::object>(v);
}

py::object read_global(PyObject *globals, const char *name) {
    py::object key = checked(PyUnicode_FromString(name));
    return read_global(globals, key.ptr());
}

void ModuleGlobals::attach(py::handle module) {
    PyObject *dict = PyModule_Check(module.ptr()) ? PyModule_GetDict(module.ptr()) : module.ptr();
    Py_XSETREF(dict_, Py_NewRef(dict));
    watched_ = watch_namespace(dict_);
    new_watch_generation();  // what was read from a namespace before goes at the next use
}

py::object ModuleGlobals::get(const char *literal) { return get(interned(literal)); }

bool ModuleGlobals::holds(std::initializer_list<std::pair<py::handle, PyObject *>> own, std::uint64_t &at) {
    if (unchanged(at)) return true;
    // A look-up may run code (a key's comparison) that changes the namespace: the answer is
    // kept only where the state it started in still lasts.
    const std::uint64_t before = namespace_generation();
    for (auto [name, obj] : own) {
        PyObject *v = nullptr;
        if (PyDict_GetItemRef(dict_, name.ptr(), &v) < 0) throw py::error_already_set();
        Py_XDECREF(v);  // compared by identity only
        if (v != obj) return false;
    }
    if (watched_ && before == namespace_generation()) at = before;
    return true;
}

py::object ModuleGlobals::builtin(PyObject *name) {
    if (PyObject *v = builtin_item(name)) return py::reinterpret_steal<py::object>(v);
    raise_name_error(name);
}

bool ModuleGlobals::is_builtin(PyObject *name, PyObject *obj) {
    PyObject *v = builtin_item(name);
    Py_XDECREF(v);
    return v && v == obj;
}

}  // namespace vsg
