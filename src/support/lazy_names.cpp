/*
 * Binds a short list of names from a slow-importing module into a module's globals only when first
 * needed. `bind` imports the source and fills in each name the namespace lacks. `get` serves the
 * module's own C++ code, binding first if needed. `def_getattr` installs a module `__getattr__` so
 * that a script's first read of a missing name triggers the same binding. `bound_` is the state
 * all three share, and `def_getattr` resets it for a fresh module body.
 */
#include "support/lazy_names.hpp"

#include "support/interop.hpp"
#include "support/module_globals.hpp"

namespace vsg {

void LazyNames::bind(PyObject *globals) {
    py::module_ source = import(from_);
    for (int i = 0; i < count_; ++i) {
        const char *name = names_[i];
        PyObject *held = nullptr;
        // The call returns -1 on error, 0 with `held` null when the key is missing, and 1 with a
        // new reference when present; only presence matters here, so the reference is dropped at
        // once.
        if (PyDict_GetItemStringRef(globals, name, &held) < 0) throw py::error_already_set();
        if (held) {
            Py_DECREF(held);
            continue;
        }
        // If the source lacks a name, AttributeError leaves `bound_` false, so a later call
        // retries; names set earlier in this pass are then skipped as already held.
        py::object value = source.attr(name);
        if (PyDict_SetItemString(globals, name, value.ptr()) < 0) throw py::error_already_set();
    }
    bound_ = true;
}

py::object LazyNames::get(PyObject *globals, const char *name) {
    if (!bound_) bind(globals);
    // read_global also falls back to builtins and raises NameError.
    return read_global(globals, name);
}

void LazyNames::def_getattr(py::module_ m) {
    bound_ = false;  // a module body that runs again starts a namespace without them
    py::object mod_name = m.attr("__name__");
    py::object mod_dict = m.attr("__dict__");
    def_function(
        m, "__getattr__",
        [this, mod_name, mod_dict](py::object name) -> py::object {
            // Once `bound_` is set, every name falls through to AttributeError, since a bound name
            // is found in the module dict before `__getattr__` is consulted.
            for (int i = 0; i < count_ && !bound_; ++i) {
                if (PyUnicode_CompareWithASCIIString(name.ptr(), names_[i]) == 0) return get(mod_dict.ptr(), names_[i]);
            }
            // As the interpreter words it for a module without the name.
            PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", mod_name.ptr(), name.ptr());
            throw py::error_already_set();
        },
        py::arg("name"));
}

}  // namespace vsg
