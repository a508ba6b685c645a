#include "support/log_level.hpp"

#include "support/interop.hpp"

namespace vsg {

namespace {

// logging.Logger.isEnabledFor as the class defines it, and the names read on the way
// (made once, kept for the life of the process).
struct LevelNames {
    PyObject *own = nullptr;
    PyObject *is_enabled_for = nullptr, *disabled = nullptr, *cache = nullptr;
};

const LevelNames &level_names() {
    static LevelNames n = [] {
        LevelNames r;
        r.is_enabled_for = interned("isEnabledFor").ptr();
        r.disabled = interned("disabled").ptr();
        r.cache = interned("_cache").ptr();
        py::object logger_cls = py::module_::import("logging").attr("Logger");
        PyObject *fn = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(logger_cls.ptr())->tp_dict,
                                               r.is_enabled_for);
        if (!fn && PyErr_Occurred()) throw py::error_already_set();
        r.own = Py_XNewRef(fn);  // kept: compared by identity with what lookups find
        return r;
    }();
    return n;
}

// The answer of logging's own isEnabledFor without calling it: -1 where the call
// must decide (and where reading the logger fails: the call then meets the failure).
int cached_answer(const LevelNames &n, PyObject *logger, int level) {
    if (!n.own) return -1;
    try {
        if (!finds_own(logger, n.is_enabled_for, n.own)) return -1;
    } catch (py::error_already_set &) {
        return -1;  // the error is dropped with the exception
    }
    // `if self.disabled: return False`
    PyObject *disabled = PyObject_GetAttr(logger, n.disabled);
    if (!disabled) {
        PyErr_Clear();
        return -1;
    }
    int off = disabled == Py_False ? 0 : disabled == Py_True ? 1 : -1;
    Py_DECREF(disabled);
    if (off < 0) return -1;
    if (off) return 0;
    // `return self._cache[level]`, when the entry is there.
    PyObject *cache = PyObject_GetAttr(logger, n.cache);
    if (!cache) {
        PyErr_Clear();
        return -1;
    }
    int answer = -1;
    if (PyDict_CheckExact(cache)) {
        PyObject *key = PyLong_FromLong(level);
        PyObject *v = key ? PyDict_GetItemWithError(cache, key) : nullptr;
        Py_XDECREF(key);
        if (v == Py_True) answer = 1;
        else if (v == Py_False) answer = 0;
        else if (PyErr_Occurred()) PyErr_Clear();
    }
    Py_DECREF(cache);
    return answer;
}

}  // namespace

int logger_level_known(py::handle logger, int level) { return cached_answer(level_names(), logger.ptr(), level); }

bool log_enabled(py::handle logger, int level) {
    const LevelNames &n = level_names();
    int answer = cached_answer(n, logger.ptr(), level);
    if (answer >= 0) return answer == 1;
    py::object level_obj = py::int_(level);
    py::object r = checked(PyObject_CallMethodOneArg(logger.ptr(), n.is_enabled_for, level_obj.ptr()));
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

}  // namespace vsg
