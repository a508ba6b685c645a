#include "support/shadowing.hpp"

#include <algorithm>

#include "support/interop.hpp"
#include "support/type_plan.hpp"

namespace vsg {

void NameSet::add(PyObject *name, int role) {
    Py_hash_t h = PyObject_Hash(name);
    if (h == -1) throw py::error_already_set();
    std::size_t i = home(h);
    while (slots_[i].name) i = (i + 1) & (kSize - 1);
    slots_[i] = Slot{name, h, role};
}

int NameSet::role_of(PyObject *key) const {
    Py_hash_t h = PyObject_Hash(key);  // a str keeps its hash once computed
    if (h == -1) throw py::error_already_set();
    for (std::size_t i = home(h); slots_[i].name; i = (i + 1) & (kSize - 1)) {
        const Slot &s = slots_[i];
        if (s.hash == h && (s.name == key || PyUnicode_Compare(s.name, key) == 0)) return s.role;
    }
    return kAny;
}

namespace {

// The dicts that keep_watched_dict() made, with the answer last given for each. Borrowed:
// the watcher forgets a dict before it is freed. A dict's slot is found within a window of
// kWays from its home; a dict that finds the window full is scanned at every call.
struct Kept {
    PyObject *dict = nullptr;
    const NameSet *names = nullptr;  // the set the answer is for
    bool valid = false;
    Shadowing answer;
};
constexpr std::size_t kKept = 64, kWays = 8;
Kept g_kept[kKept];
int g_watcher = -1;  // -1: none made yet; -2: none to be had

std::size_t home_of(PyObject *dict) {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(dict) * 0x9e3779b97f4a7c15u) >> 58);
}

// The slot in dict's window that holds `held` (null: a free one).
Kept *slot_of(PyObject *dict, PyObject *held) {
    for (std::size_t i = 0, h = home_of(dict); i < kWays; ++i)
        if (g_kept[(h + i) & (kKept - 1)].dict == held) return &g_kept[(h + i) & (kKept - 1)];
    return nullptr;
}

Kept *kept_of(PyObject *dict) { return slot_of(dict, dict); }

// Called before the change takes effect: the answer is made again at the next use.
int on_change(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) {
    if (Kept *k = kept_of(dict)) {
        if (event == PyDict_EVENT_DEALLOCATED)
            *k = Kept{};
        else
            k->valid = false;
    }
    return 0;
}

Shadowing scan(PyObject *dict, const NameSet &names, PyObject *const *skip, int nskip) {
    Shadowing s;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (std::find(skip, skip + nskip, key) != skip + nskip) continue;
        if (!PyUnicode_CheckExact(key)) {
            s.roles = ~0u;
            continue;
        }
        int role = names.role_of(key);
        if (role == NameSet::kAny) continue;
        s.roles |= 1u << role;
        if (role < Shadowing::kValues) s.values[role] = value;
    }
    return s;
}

}  // namespace

Shadowing shadowing(py::handle obj, const NameSet &names, PyObject *const *skip, int nskip) {
    py::object dict = existing_dict(obj);
    if (!dict) return {};
    Kept *k = g_watcher >= 0 ? kept_of(dict.ptr()) : nullptr;
    if (k && k->valid && k->names == &names) return k->answer;
    // The scan runs no Python code: nothing can change the dict before it is kept.
    Shadowing s = scan(dict.ptr(), names, skip, nskip);
    if (k && (!k->names || k->names == &names)) *k = Kept{dict.ptr(), &names, true, s};
    return s;
}

bool shadows(py::handle obj, PyObject *name) {
    py::object dict = existing_dict(obj);
    if (!dict) return false;
    int has = PyDict_Contains(dict.ptr(), name);
    if (has < 0) throw py::error_already_set();
    return has == 1;
}

bool keep_watched_dict(py::handle obj) {
    PyTypeObject *t = Py_TYPE(obj.ptr());
    if (!(t->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return false;
    if (g_watcher == -1) {
        g_watcher = PyDict_AddWatcher(on_change);
        if (g_watcher < 0) {
            PyErr_Clear();
            g_watcher = -2;
        }
    }
    if (g_watcher < 0) return false;
    py::object dict = checked(PyObject_GenericGetDict(obj.ptr(), nullptr));
    if (kept_of(dict.ptr())) return true;
    if (t->tp_flags & Py_TPFLAGS_INLINE_VALUES) {
        // The object and this function hold the dict that shares the inline values; anyone
        // else holding it would be parted from the object by a new one.
        if (Py_REFCNT(dict.ptr()) > 2) return false;
        // Set through the class's `__dict__` descriptor, which also marks the inline values
        // invalid (PyObject_GenericSetDict only swaps the pointer in 3.13).
        py::object setter = lookup_in_type(t, VSG_NAME("__dict__").ptr());
        if (!setter || !Py_IS_TYPE(setter.ptr(), &PyGetSetDescr_Type)) return false;
        py::object own = checked(PyDict_New());
        if (PyDict_Update(own.ptr(), dict.ptr()) < 0 ||
            Py_TYPE(setter.ptr())->tp_descr_set(setter.ptr(), obj.ptr(), own.ptr()) < 0)
            throw py::error_already_set();
        dict = std::move(own);
    }
    Kept *slot = slot_of(dict.ptr(), nullptr);
    if (!slot) return false;
    if (PyDict_Watch(g_watcher, dict.ptr()) < 0) {
        PyErr_Clear();
        return false;
    }
    *slot = Kept{dict.ptr(), nullptr, false, {}};
    return true;
}

}  // namespace vsg
