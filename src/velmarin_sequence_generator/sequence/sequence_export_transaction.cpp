// What an export changes and how it is put back after a failure: the saved fields of the
// main sequence and of the readout, the registries' undo record (a dict watcher copies a
// registry before its first change other than a new key), the former numbers and marks.
#include "velmarin_sequence_generator/sequence/sequence_export_internal.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/interop.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"

namespace vsg::exporting {

namespace {

// A channel time record: its `_time` mapping and its `_channels` are saved with it.
bool is_time_record(py::handle v) {
    // A class that has `_time` and `_channels` as class attributes is not a record; only an
    // instance whose `_time` is a dict counts.
    if (PyType_Check(v.ptr()) || !py::hasattr(v, "_time") || !py::hasattr(v, "_channels")) return false;
    return PyDict_Check(py::getattr(v, "_time").ptr());
}

// Only one Undo at a time receives the watcher's events: save_registry sets it to the export that
// watches, and stop_watching clears it only when it is still that export.
Undo *g_saving = nullptr;     // the export whose registries are copied when first changed
int g_registry_watcher = -1;  // -2: none to be had; registries are then copied up front

// Events for a dict being deallocated are passed over. Returning 0 lets the dict operation go on
// whatever before_change did.
int copy_before_change(PyDict_WatchEvent event, PyObject *d, PyObject *key, PyObject *) {
    if (g_saving && event != PyDict_EVENT_DEALLOCATED) g_saving->before_change(event, d, key);
    return 0;
}

}  // namespace

// Gathers the field names in order (the `extra` names, each class's __slots__ along the MRO, the
// instance __dict__'s keys), then saves each one once with a copy of any list, dict, set or time
// record it holds.
void SavedObject::save(py::handle o, std::initializer_list<const char *> extra) {
    obj = borrow(o.ptr());
    py::list names;
    for (const char *n : extra) names.append(py::str(n));
    py::tuple mro = py::getattr(reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())), "__mro__");
    for (py::handle cls : mro) {
        py::object slots = py::getattr(cls, "__slots__", py::none());
        if (slots.is_none()) continue;
        // A string __slots__ names one slot; iterating it would yield its characters.
        if (PyUnicode_Check(slots.ptr())) slots = py::make_tuple(slots);
        for (py::handle slot : slots) names.append(slot);
    }
    py::object d = py::getattr(o, "__dict__", py::none());
    if (!d.is_none()) {
        for (py::handle k : d) names.append(k);
    }
    std::unordered_set<std::string> seen;
    for (py::handle n : names) {
        std::string key = utf8_text(n);
        // The first occurrence of a name wins, so the `extra` names come before the slots and dict
        // keys that repeat them.
        if (key == "__dict__" || key == "__weakref__" || !seen.insert(key).second) continue;
        SavedField f{borrow(n.ptr()), {}, {}, {}};
        PyObject *v = PyObject_GetAttr(o.ptr(), n.ptr());
        // An unset slot is saved with a null value, so that restore deletes it if the export set
        // it.
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
        } else {
            f.value = py::reinterpret_steal<py::object>(v);
            // Only the contents are copied: restore refills the same container objects, so
            // anything else holding them sees the old items again.
            if (PyList_Check(v)) {
                f.content = checked(PySequence_List(v));
            } else if (PyDict_Check(v)) {
                f.content = checked(PyDict_Copy(v));
            } else if (PyAnySet_Check(v)) {
                f.content = checked(PySet_New(v));
            } else if (is_time_record(f.value)) {
                f.content = checked(PyDict_Copy(py::getattr(f.value, "_time").ptr()));
                f.channels = py::getattr(f.value, "_channels");
            }
        }
        fields.push_back(std::move(f));
    }
    // The instance dict is kept so that restore can drop attributes added after the save.
    if (!d.is_none()) added_to = d;
}

void SavedObject::restore(PutBack &steps, std::initializer_list<const char *> keep,
                          std::initializer_list<const char *> only) {
    if (!obj) return;
    for (auto &f : fields) {
        bool kept = false;
        // A name in `keep` is skipped; when `only` is non-empty, every name outside it is skipped
        // too.
        for (const char *k : keep) kept = kept || utf8_text(f.name) == k;
        bool named = only.size() == 0;
        for (const char *k : only) named = named || utf8_text(f.name) == k;
        if (kept || !named) continue;
        steps.step([&] {
            PyObject *now = PyObject_GetAttr(obj.ptr(), f.name.ptr());
            if (!now) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
            }
            py::object current = now ? py::reinterpret_steal<py::object>(now) : py::object();
            // The field was unset at the save, so it is unset again if it holds anything now.
            if (!f.value) {
                if (current) py::delattr(obj, f.name);
                return;
            }
            // The contents go back into the saved container before that container is put back on
            // the object.
            if (f.content) {
                if (PyList_Check(f.value.ptr())) {
                    put_back_items(f.value, f.content);
                } else if (PyDict_Check(f.value.ptr()) || PyAnySet_Check(f.value.ptr())) {
                    f.value.attr("clear")();
                    f.value.attr("update")(f.content);
                } else {
                    py::object time = py::getattr(f.value, "_time");
                    time.attr("clear")();
                    time.attr("update")(f.content);
                    py::setattr(f.value, "_channels", f.channels);
                }
            }
            // The attribute is written only when it now holds another object or nothing.
            if (!current || current.ptr() != f.value.ptr()) py::setattr(obj, f.name, f.value);
        });
    }
    // Attributes that the failed steps added to the instance dict go again.
    if (added_to) {
        // This runs as a step of its own after the field steps, so it still runs when some of them
        // failed.
        steps.step([&] {
            // The keys are listed first because deleting from the dict while iterating it would
            // fail.
            py::list now = py::list(added_to);
            for (py::handle k : now) {
                bool known = false;
                for (auto &f : fields) known = known || f.name.equal(k);
                if (!known && PyDict_DelItem(added_to.ptr(), k.ptr()) < 0) throw py::error_already_set();
            }
        });
    }
}

// Items are compared by identity. For example, with list [x,y,z,w] and saved [x,q,w], head is 1
// and tail is 1, so list[1:3] becomes [q], giving [x,q,w].
void SavedObject::put_back_items(py::handle list, py::handle items) {
    PyObject *a = list.ptr(), *b = items.ptr();
    // A list subclass or a non-list sequence is replaced whole through a full slice assignment.
    if (!PyList_CheckExact(a) || !PyList_CheckExact(b)) {
        if (PyObject_SetItem(a, py::slice(0, PY_SSIZE_T_MAX, 1).ptr(), b) < 0) throw py::error_already_set();
        return;
    }
    Py_ssize_t na = PyList_GET_SIZE(a), nb = PyList_GET_SIZE(b), head = 0, tail = 0;
    while (head < na && head < nb && PyList_GET_ITEM(a, head) == PyList_GET_ITEM(b, head)) ++head;
    // The tail is bounded by what is left after the head, so the two never overlap. With [x,x]
    // against [x], head is 1 and tail is 0, and list[1:2] is emptied.
    while (tail < na - head && tail < nb - head &&
           PyList_GET_ITEM(a, na - 1 - tail) == PyList_GET_ITEM(b, nb - 1 - tail))
        ++tail;
    py::object middle = checked(PyList_GetSlice(b, head, nb - tail));
    if (PyList_SetSlice(a, head, na - tail, middle.ptr()) < 0) throw py::error_already_set();
}

void Undo::save_main(py::handle seq) {
    // These names are saved even when they are unset or missing from the slots and the dict.
    main.save(seq, {"_name", "_idx", "_marked", "_hash_cache", "_content_cache"});
    main_part = exportable_of(seq);
    // The added flag and the change count live in the C++ parts, not in any Python field, so they
    // are saved separately.
    if (main_part) main_added = main_part->added;
    if ((main_sequence_part = sequence_part(seq))) main_changes = main_sequence_part->changes;
}

py::object Undo::main_name() const {
    for (const SavedField &f : main.fields) {
        if (utf8_text(f.name) == "_name") return f.value ? f.value : py::object(py::none());
    }
    return py::none();
}

void Undo::restore_main(PutBack &steps) {
    // Once the forced waits were added, the number, the mark and `_main_dict` stay as the export
    // left them; before that, only the name is put back.
    if (completed) {
        main.restore(steps, {"_idx", "_marked", "_main_dict"});
    } else {
        main.restore(steps, {}, {"_name"});
    }
    put_main_part();
}

void Undo::put_main_part() {
    if (main_part) main_part->added = main_added;
    if (main_sequence_part) main_sequence_part->changes = main_changes;
}

void Undo::save_registry(py::handle d) {
    // Only exact dicts are watched, and only while a watcher exists; if watching fails, the
    // registry is copied at once instead.
    if (PyDict_CheckExact(d.ptr()) && watcher() >= 0) {
        if (PyDict_Watch(g_registry_watcher, d.ptr()) == 0) {
            g_saving = this;
            registries.push_back(SavedRegistry{borrow(d.ptr()), py::object(), {}});
            return;
        }
        PyErr_Clear();
    }
    // A mapping that is not a dict is copied with dict(d).
    py::object copy = checked(PyDict_Check(d.ptr()) ? PyDict_Copy(d.ptr())
                                                    : PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), d.ptr()));
    registries.push_back(SavedRegistry{borrow(d.ptr()), copy, {}});
}

// Takes ownership of `content`. The copy holds the keys added so far; removing them leaves the
// registry as it was at the start.
void Undo::take_copy(SavedRegistry &r, PyObject *content) {
    py::object copy = py::reinterpret_steal<py::object>(content);
    for (const py::object &key : r.added) {
        PyObject *gone = nullptr;
        if (PyDict_Pop(copy.ptr(), key.ptr(), &gone) < 0) throw py::error_already_set();
        Py_XDECREF(gone);
    }
    r.added.clear();
    r.copy = std::move(copy);
}

// Only registries that are not yet copied are handled. For example, registry {a} gains b, so added
// is [b]; a later change of a copies {a,b} and removes b, leaving {a}.
void Undo::before_change(PyDict_WatchEvent event, PyObject *d, PyObject *key) {
    for (SavedRegistry &r : registries) {
        if (r.reg.ptr() != d || r.copy) continue;
        // The callback runs inside a dict operation, so any pending exception is set aside and put
        // back. A failure here only sets copy_lost.
        PyObject *kept = PyErr_GetRaisedException();
        try {
            if (event == PyDict_EVENT_ADDED && key) {
                r.added.push_back(borrow(key));
            } else {
                PyObject *c = PyDict_Copy(d);
                if (!c) throw py::error_already_set();
                take_copy(r, c);
            }
        } catch (...) {
            copy_lost = true;
        }
        PyErr_Clear();
        PyErr_SetRaisedException(kept);
    }
}

// Unwatch errors are cleared, and any exception that was pending is kept.
void Undo::stop_watching() {
    if (g_saving != this) return;
    g_saving = nullptr;
    PyObject *kept = PyErr_GetRaisedException();
    for (SavedRegistry &r : registries) {
        if (PyDict_CheckExact(r.reg.ptr())) PyDict_Unwatch(g_registry_watcher, r.reg.ptr());
    }
    PyErr_Clear();
    PyErr_SetRaisedException(kept);
}

// The watcher is made once per process; -2 records that none could be had, so no later call tries
// again.
int Undo::watcher() {
    if (g_registry_watcher == -1) {
        g_registry_watcher = PyDict_AddWatcher(copy_before_change);
        if (g_registry_watcher < 0) {
            PyErr_Clear();
            g_registry_watcher = -2;
        }
    }
    return g_registry_watcher;
}

// Only the watching and the number and mark records end here; the saved fields stay until the Undo
// is destroyed.
void Undo::drop() {
    stop_watching();
    indices.clear();
    marks.clear();
}

void Undo::rollback(PutBack &steps) {
    stop_watching();
    readout.restore(steps);
    if (system) {
        steps.step([&] {
            if (attr_of(system, VSG_NAME("readout")).ptr() != readout.obj.ptr())
                set_attr(system, VSG_NAME("readout"), readout.obj);
        });
    }
    // Walking backwards leaves an object marked several times with the value it had before its
    // first mark.
    for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
        steps.step([&] {
            if (it->second) py::setattr(it->first, "_marked", it->second);
            else py::delattr(it->first, "_marked");
        });
    }
    for (auto it = indices.rbegin(); it != indices.rend(); ++it)
        steps.step([&] { py::setattr(it->first, "_idx", it->second); });
    // A copied registry is cleared and refilled with what it held at the start.
    for (SavedRegistry &r : registries) {
        if (r.copy) {
            steps.step([&] {
                r.reg.attr("clear")();
                r.reg.attr("update")(r.copy);
            });
            continue;
        }
        // Only keys were added: taking them out leaves the others in their order.
        for (auto it = r.added.rbegin(); it != r.added.rend(); ++it) {
            // The added keys go in reverse order of their addition.
            steps.step([&] {
                if (PyDict_DelItem(r.reg.ptr(), it->ptr()) < 0) throw py::error_already_set();
            });
        }
    }
    // The main sequence comes last: all its fields, then its added flag and change count.
    main.restore(steps);
    put_main_part();
}

// The system's readout is swapped in only for the header's to_json call and swapped back
// afterwards. On failure PutBack::after restores it and raises the original error.
py::object header_entry(py::handle header, py::handle readout) {
    if (header.is_none()) return py::none();
    py::object system = sequence_globals().get(VSG_NAME("system"));
    py::object current = attr_of(system, VSG_NAME("readout"));
    set_attr(system, VSG_NAME("readout"), readout);
    try {
        py::object entry = call0(header, VSG_NAME("to_json"));
        set_attr(system, VSG_NAME("readout"), current);
        return entry;
    } catch (...) {
        PutBack::after([&](PutBack &steps) { steps.step([&] { set_attr(system, VSG_NAME("readout"), current); }); });
    }
}

}  // namespace vsg::exporting
