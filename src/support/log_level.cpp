#include "support/log_level.hpp"

#include "support/dict_shape.hpp"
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

// Whether a logger of type `t` reads `isEnabledFor`, `disabled` and `_cache` without
// running anything: the host's attribute lookup, logging's own isEnabledFor on the
// class, and neither of the others defined by a class as a descriptor. Kept per class
// with its version tag (which CPython renews on any change to the class or its bases).
bool plain_logger_type(const LevelNames &n, PyTypeObject *t) {
    struct Answer {
        PyTypeObject *type;  // compared by identity only, with the version tag
        unsigned int version;
        bool plain;
    };
    static Answer answers[4] = {};
    static int next = 0;
    for (const Answer &a : answers)
        if (a.type == t && a.version != 0 && t->tp_version_tag == a.version) return a.plain;
    bool plain = t->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(t, n.is_enabled_for) == n.own;
    for (PyObject *name : {n.disabled, n.cache}) {
        PyObject *found = _PyType_Lookup(t, name);
        plain = plain && (!found || !Py_TYPE(found)->tp_descr_get);
    }
    if (t->tp_version_tag != 0) {
        answers[next] = Answer{t, t->tp_version_tag, plain};
        next = (next + 1) % 4;
    }
    return plain;
}

// logger.<name> for a plain logger (see plain_logger_type), borrowed; null when
// neither the logger's dictionary nor its class has it (or reading fails).
PyObject *plain_logger_attr(PyObject *dict, PyTypeObject *t, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(dict, name);
    if (v) return v;
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
    return _PyType_Lookup(t, name);
}

// What the walk of a logger's own dictionary found, kept while its keys are the same
// (see DictShape): whether it holds `isEnabledFor`, and where `disabled` and `_cache`
// stand in it. With the last answer read from `_cache`, kept while that dictionary is
// unchanged.
struct LoggerAnswer {
    DictShape shape;  // kept: the dictionary is held
    bool own_method = false;
    bool has_disabled = false, has_cache = false;
    DictSlot disabled, cache;
    DictShape level_cache;  // the `_cache` dictionary last read, held
    int level = 0, answer = -1;
};
constexpr int kLoggerAnswers = 4;
// Plain data: the dictionaries it holds are never released at exit.
LoggerAnswer g_logger_answers[kLoggerAnswers];
int g_logger_answers_next = 0;

LoggerAnswer *logger_answer(const LevelNames &n, PyObject *dict) {
    for (LoggerAnswer &a : g_logger_answers)
        if (a.shape.dict && dict_shape_holds(a.shape, dict)) return &a;
    LoggerAnswer &a = g_logger_answers[g_logger_answers_next];
    g_logger_answers_next = (g_logger_answers_next + 1) % kLoggerAnswers;
    a.level_cache.release();
    if (!dict_shape_take(a.shape, dict)) return nullptr;
    a.own_method = true;
    a.has_disabled = a.has_cache = false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        // Keys that are not exact strings compare by a script's code: not kept.
        if (!PyUnicode_CheckExact(key)) {
            a.shape.release();
            return nullptr;
        }
        if (key == n.is_enabled_for || PyUnicode_Compare(key, n.is_enabled_for) == 0) a.own_method = false;
        else if (key == n.disabled || PyUnicode_Compare(key, n.disabled) == 0) {
            a.has_disabled = true;
            a.disabled = dict_slot(a.shape, pos - 1, value);
        } else if (key == n.cache || PyUnicode_Compare(key, n.cache) == 0) {
            a.has_cache = true;
            a.cache = dict_slot(a.shape, pos - 1, value);
        }
    }
    return &a;
}

// The answer read from a plain logger's own fields; -1 where the call must decide.
int plain_answer(const LevelNames &n, PyObject *logger, int level) {
    PyObject **dictp = _PyObject_GetDictPtr(logger);
    if (!dictp || !*dictp) return -1;
    PyObject *dict = *dictp;
    PyTypeObject *t = Py_TYPE(logger);
    if (LoggerAnswer *a = logger_answer(n, dict)) {
        if (!a->own_method) return -1;
        PyObject *disabled = a->has_disabled ? dict_slot_value(a->shape, a->disabled) : _PyType_Lookup(t, n.disabled);
        if (disabled == Py_True) return 0;
        if (disabled != Py_False) return -1;
        PyObject *cache = a->has_cache ? dict_slot_value(a->shape, a->cache) : _PyType_Lookup(t, n.cache);
        if (!cache || !PyDict_CheckExact(cache)) return -1;
        if (a->level == level && a->answer >= 0 && dict_shape_holds(a->level_cache, cache)) return a->answer;
        PyObject *key = PyLong_FromLong(level);
        if (!key) {
            PyErr_Clear();
            return -1;
        }
        // The cache's keys are ints, which compare without running anything.
        PyObject *v = PyDict_GetItemWithError(cache, key);
        int answer = v == Py_True ? 1 : v == Py_False ? 0 : -1;
        if (!v && PyErr_Occurred()) PyErr_Clear();
        Py_DECREF(key);
        a->level_cache.release();
        if (answer >= 0 && dict_shape_take(a->level_cache, cache)) {
            a->level = level;
            a->answer = answer;
        } else {
            a->answer = -1;
        }
        return answer;
    }
    int has = PyDict_Contains(dict, n.is_enabled_for);
    if (has != 0) {
        if (has < 0) PyErr_Clear();
        return -1;
    }
    PyObject *disabled = plain_logger_attr(dict, t, n.disabled);
    if (disabled == Py_True) return 0;
    if (disabled != Py_False) return -1;
    PyObject *cache = plain_logger_attr(dict, t, n.cache);
    if (!cache || !PyDict_CheckExact(cache)) return -1;
    PyObject *key = PyLong_FromLong(level);
    if (!key) {
        PyErr_Clear();
        return -1;
    }
    Py_INCREF(cache);  // held while the key is compared
    PyObject *v = PyDict_GetItemWithError(cache, key);
    int answer = v == Py_True ? 1 : v == Py_False ? 0 : -1;
    if (!v && PyErr_Occurred()) PyErr_Clear();
    Py_DECREF(key);
    Py_DECREF(cache);
    return answer;
}

// The logger last answered from its own fields, with where its dictionary pointer lives
// and the walk of that dictionary: the same logger, class version, dictionary and keys,
// `disabled` False and the same `_cache` unchanged give the answer kept there without
// anything else. The logger is held, so that its address names it.
struct LastLogger {
    PyObject *logger = nullptr;  // held
    unsigned int type_version = 0;
    PyObject **dictp = nullptr;
    LoggerAnswer *answer = nullptr;  // the walk that answered it (one of g_logger_answers)
};
// Plain data: the logger it holds is never released at exit.
LastLogger g_last_logger;

inline int last_logger_answer(PyObject *logger, int level) {
    const LastLogger &l = g_last_logger;
    if (logger != l.logger || Py_TYPE(logger)->tp_version_tag != l.type_version) return -1;
    PyObject *dict = *l.dictp;
    const LoggerAnswer &a = *l.answer;
    // The walk may since have been taken for another dictionary: then this one differs.
    if (!dict || !dict_shape_holds(a.shape, dict) || !a.own_method || !a.has_disabled || !a.has_cache) return -1;
    if (dict_slot_value(a.shape, a.disabled) != Py_False) return -1;
    PyObject *cache = dict_slot_value(a.shape, a.cache);
    if (a.level != level || a.answer < 0 || !cache || !dict_shape_holds(a.level_cache, cache)) return -1;
    return a.answer;
}

void remember_last_logger(PyObject *logger) {
    unsigned int version = Py_TYPE(logger)->tp_version_tag;
    PyObject **dictp = _PyObject_GetDictPtr(logger);
    LoggerAnswer *answer = nullptr;
    if (dictp && *dictp)
        for (LoggerAnswer &a : g_logger_answers)
            if (a.shape.dict == *dictp) answer = &a;
    PyObject *old = g_last_logger.logger;
    if (version == 0 || !answer) {
        g_last_logger = LastLogger{};
    } else {
        g_last_logger = LastLogger{Py_NewRef(logger), version, dictp, answer};
    }
    Py_XDECREF(old);
}

// The answer of logging's own isEnabledFor without calling it: -1 where the call
// must decide (and where reading the logger fails: the call then meets the failure).
int cached_answer(const LevelNames &n, PyObject *logger, int level) {
    if (!n.own) return -1;
    int last = last_logger_answer(logger, level);
    if (last >= 0) return last;
    if (plain_logger_type(n, Py_TYPE(logger))) {
        int answer = plain_answer(n, logger, level);
        if (answer >= 0) remember_last_logger(logger);
        return answer;
    }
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
