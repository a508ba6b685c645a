#include "support/log_level.hpp"

#include "support/interop.hpp"
#include "support/type_plan.hpp"

namespace vsg {

namespace {

PyObject *is_enabled_for_name() {
    static PyObject *const name = interned("isEnabledFor").ptr();
    return name;
}

PyObject *disabled_name() {
    static PyObject *const name = interned("disabled").ptr();
    return name;
}

PyObject *cache_name() {
    static PyObject *const name = interned("_cache").ptr();
    return name;
}

// logging.Logger.isEnabledFor as the class held it when first asked (a strong reference,
// kept for the life of the process).
PyObject *logging_method() {
    static PyObject *const method = [] {
        py::object logger_class = py::module_::import("logging").attr("Logger");
        return lookup_in_type(reinterpret_cast<PyTypeObject *>(logger_class.ptr()), is_enabled_for_name())
            .release()
            .ptr();
    }();
    return method;
}

// dict[key], or an empty object where it holds none.
py::object dict_item(PyObject *dict, PyObject *key) {
    PyObject *v = nullptr;
    if (PyDict_GetItemRef(dict, key, &v) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

bool true_result(PyObject *r) {
    if (!r) throw py::error_already_set();
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

}  // namespace

bool log_enabled(py::handle logger, int level) {
    py::object level_obj = py::int_(level);
    PyObject *args[] = {logger.ptr(), level_obj.ptr()};
    return true_result(PyObject_VectorcallMethod(is_enabled_for_name(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 nullptr));
}

int logging_answer(py::handle logger, int level) {
    PyTypeObject *t = Py_TYPE(logger.ptr());
    // Decided once per class: object's attribute lookup, logging's own method found, and
    // no class defining the two fields the method reads (a descriptor there could run
    // code on every read).
    static TypePlans<bool, 4> plans;
    PyObject *method = logging_method();
    if (!method || !plans.get(t, [&] {
            return t->tp_getattro == PyObject_GenericGetAttr &&
                   lookup_in_type(t, is_enabled_for_name()).ptr() == method &&
                   !lookup_in_type(t, disabled_name()) && !lookup_in_type(t, cache_name());
        }))
        return -1;
    py::object level_obj = py::int_(level);
    // An attribute of the logger's own would be found first. The method's first steps
    // read the logger's own dictionary too (the class defines neither field): `disabled`,
    // then `_cache[level]`, read here at this very call. Where a step would run anything (a
    // field that is not a bool, a cache that is not a dict) or the level is not in the
    // cache yet (the method then fills it), the method itself answers, with nothing run
    // before it.
    if (t->tp_dictoffset != 0 || (t->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
        py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(logger.ptr(), nullptr));
        if (!dict) throw py::error_already_set();
        int has = PyDict_Contains(dict.ptr(), is_enabled_for_name());
        if (has < 0) throw py::error_already_set();
        if (has) return -1;
        py::object disabled = dict_item(dict.ptr(), disabled_name());
        if (disabled.ptr() == Py_True) return 0;
        if (disabled.ptr() == Py_False) {
            py::object cache = dict_item(dict.ptr(), cache_name());
            if (cache && PyDict_CheckExact(cache.ptr())) {
                py::object answer = dict_item(cache.ptr(), level_obj.ptr());
                if (answer.ptr() == Py_True || answer.ptr() == Py_False) return answer.ptr() == Py_True ? 1 : 0;
            }
        }
    }
    PyObject *args[] = {logger.ptr(), level_obj.ptr()};
    return true_result(PyObject_Vectorcall(method, args, 2, nullptr)) ? 1 : 0;
}

}  // namespace vsg
