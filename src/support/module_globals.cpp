#include "support/module_globals.hpp"

#include <utility>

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
    watched_ = watch_dict(dict_);
    new_watch_generation();  // what was read from a namespace before goes at the next use
}

py::object ModuleGlobals::get(const char *literal) { return get(interned(literal)); }

bool ModuleGlobals::holds(std::initializer_list<std::pair<py::handle, PyObject *>> own, std::uint64_t &at) {
    if (unchanged(at)) return true;
    // A look-up may run code (a key's comparison) that changes the namespace: the answer is
    // kept only where the state it started in still lasts.
    const std::uint64_t before = watch_generation();
    for (auto [name, obj] : own) {
        PyObject *v = nullptr;
        if (PyDict_GetItemRef(dict_, name.ptr(), &v) < 0) throw py::error_already_set();
        Py_XDECREF(v);  // compared by identity only
        if (v != obj) return false;
    }
    if (watched_ && before == watch_generation()) at = before;
    return true;
}

py::object ModuleGlobals::read(PyObject *name, bool required) {
    if (generation_ != watch_generation()) release();
    PyObject *v = nullptr;
    if (PyDict_GetItemRef(dict_, name, &v) < 0) throw py::error_already_set();
    if (v) {
        // A look-up may run code (a key's __eq__) that changes the namespace: what it found
        // is kept only where the generation the entries belong to still lasts.
        if (generation_ == watch_generation()) keep(name, v);
        return py::reinterpret_steal<py::object>(v);
    }
    v = builtin_item(name);
    if (!v && required) raise_name_error(name);
    return py::reinterpret_steal<py::object>(v);
}

// Keeps `value` for `name` in the first free slot of its ways, else in its home slot.
void ModuleGlobals::keep(PyObject *name, PyObject *value) {
    const std::size_t home = home_of(name);
    Entry *slot = &entries_[home];
    for (std::size_t i = 0; i < kWays; ++i) {
        Entry &e = entries_[(home + i) & (kSlots - 1)];
        if (!e.name) {
            slot = &e;
            break;
        }
    }
    Entry old = std::exchange(*slot, Entry{Py_NewRef(name), Py_NewRef(value)});
    Py_XDECREF(old.value);  // last: releasing may run code
    Py_XDECREF(old.name);
}

// Every entry goes; the entries then belong to the current generation, where the namespace
// is watched. Releasing may run code (a finaliser) that starts another generation: the
// next use sees it.
void ModuleGlobals::release() {
    Entry old[kSlots];
    for (std::size_t i = 0; i < kSlots; ++i) old[i] = std::exchange(entries_[i], Entry{});
    generation_ = watched_ ? watch_generation() : 0;
    for (const Entry &e : old) {
        Py_XDECREF(e.value);
        Py_XDECREF(e.name);
    }
}

}  // namespace vsg
