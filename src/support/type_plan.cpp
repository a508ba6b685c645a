#include "support/type_plan.hpp"

#include <new>
#include <unordered_map>

namespace vsg {

py::object lookup_in_type(PyTypeObject *type, PyObject *name) {
    // tp_mro is the order the class computed when it became ready (its own namespace
    // alone before that); held while it is walked.
    PyObject *mro = type->tp_mro;
    if (!mro) {
        py::object dict = py::reinterpret_steal<py::object>(PyType_GetDict(type));
        PyObject *found = nullptr;
        if (!dict && PyErr_Occurred()) throw py::error_already_set();
        if (dict && PyDict_GetItemRef(dict.ptr(), name, &found) < 0) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(found);
    }
    py::tuple order = py::reinterpret_borrow<py::tuple>(mro);
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
        py::object dict = py::reinterpret_steal<py::object>(PyType_GetDict(reinterpret_cast<PyTypeObject *>(base)));
        if (!dict) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        PyObject *found = nullptr;
        int r = PyDict_GetItemRef(dict.ptr(), name, &found);
        if (r < 0) throw py::error_already_set();
        if (r > 0) return py::reinterpret_steal<py::object>(found);
    }
    return py::object();
}

namespace type_plan_detail {

std::uint64_t g_changes = 0;

namespace {

// Per followed class: the record the plans point to and, for a class that can be freed
// (a heap type), the weak reference whose callback reports it.
struct Record {
    Followed followed;
    PyObject *weakref;  // strong; null for a static type, which lives as long as the process
};

// The state below is made once and kept for the life of the process (no destructors run
// at exit); the interpreter lock guards it.
int g_watcher = -1;                 // -1: not added yet; -2: none to be had
std::uint64_t g_next_stamp = 0;     // stamps are never given twice
std::unordered_map<PyTypeObject *, Record *> *g_followed = nullptr;
std::vector<Record *> *g_freed = nullptr;  // records of freed classes, their weak references still held
std::vector<Record *> *g_spare = nullptr;  // records to be used again

void mark_changed(Followed &f) {
    f.stamp = ++g_next_stamp;
    ++g_changes;
}

// The type watcher: a followed class or one of its bases changed. Only marks.
int on_type_change(PyTypeObject *type) {
    auto it = g_followed->find(type);
    if (it != g_followed->end()) mark_changed(it->second->followed);
    return 0;
}

// The weak reference's callback: the class is being freed. Only marks and forgets the
// address (which a new class may take); the weak reference is released later, by follow().
PyObject *on_type_freed(PyObject *self, PyObject * /*weakref*/) {
    auto *r = static_cast<Record *>(PyLong_AsVoidPtr(self));
    if (r && r->followed.type) {
        g_followed->erase(r->followed.type);
        r->followed.type = nullptr;
        mark_changed(r->followed);
        g_freed->push_back(r);  // capacity reserved in follow(): no allocation here
    }
    Py_RETURN_NONE;
}

PyMethodDef g_on_type_freed_def = {"_type_freed", on_type_freed, METH_O, nullptr};

bool ready() {
    if (g_watcher == -2) return false;
    if (g_watcher == -1) {
        g_followed = new std::unordered_map<PyTypeObject *, Record *>();
        g_freed = new std::vector<Record *>();
        g_spare = new std::vector<Record *>();
        g_watcher = PyType_AddWatcher(on_type_change);
        if (g_watcher < 0) {
            PyErr_Clear();
            g_watcher = -2;
            return false;
        }
    }
    return true;
}

// Releases the weak references of the classes freed since the last call.
void release_freed() {
    while (!g_freed->empty()) {
        Record *r = g_freed->back();
        g_freed->pop_back();
        PyObject *weakref = r->weakref;
        r->weakref = nullptr;
        g_spare->push_back(r);
        Py_XDECREF(weakref);
    }
}

Record *start_following(PyTypeObject *type) {
    Record *r;
    if (g_spare->empty()) {
        r = new Record{};
    } else {
        r = g_spare->back();
        g_spare->pop_back();
    }
    r->followed = Followed{type, ++g_next_stamp};
    r->weakref = nullptr;
    bool ok = true;
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        PyObject *address = PyLong_FromVoidPtr(r);
        PyObject *callback = address ? PyCFunction_New(&g_on_type_freed_def, address) : nullptr;
        Py_XDECREF(address);
        r->weakref = callback ? PyWeakref_NewRef(reinterpret_cast<PyObject *>(type), callback) : nullptr;
        Py_XDECREF(callback);
        ok = r->weakref != nullptr;
    }
    if (ok) ok = PyType_Watch(g_watcher, reinterpret_cast<PyObject *>(type)) == 0;
    if (!ok) {
        PyErr_Clear();
        Py_CLEAR(r->weakref);
        r->followed.type = nullptr;
        g_spare->push_back(r);
        return nullptr;
    }
    (*g_followed)[type] = r;
    return r;
}

}  // namespace

Followed *follow(PyTypeObject *type) noexcept {
    try {
        if (!ready()) return nullptr;
        release_freed();
        // Room for every record in the list of freed ones, so that the callback never
        // allocates.
        g_freed->reserve(g_followed->size() + 1);
        auto it = g_followed->find(type);
        Record *r = it != g_followed->end() ? it->second : start_following(type);
        if (!r) return nullptr;
        // A class reports its next change only while it has a version tag; a change
        // reported takes the tag away, so it is given again here, before a plan is made.
        if (!PyUnstable_Type_AssignVersionTag(type)) return nullptr;
        return &r->followed;
    } catch (...) {
        return nullptr;  // no room for the bookkeeping (bad_alloc): the class is not followed
    }
}

}  // namespace type_plan_detail

}  // namespace vsg
