// velmarin_sequence_generator.base.jsonexportable, registry filing and marking: register(),
// the registries of a family as its class finds them, mark() and the observer of marks.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmarin_sequence_generator/base/configuration.hpp"
#include "velmarin_sequence_generator/base/jsonexportable_internal.hpp"

namespace vsg {

namespace jx {

// ---- registration -------------------------------------------------------------------

// The flag `configuration.debuglog_register_messages`.
bool register_messages_on() {
    static SwitchMemo memo;
    return configuration_switch(base_globals(), n.debuglog_register_messages, memo);
}

// registry[key] = value; an exact dict stored into directly (no mapping dispatch).
int set_item(PyObject *registry, PyObject *key, PyObject *value) {
    if (PyDict_CheckExact(registry)) return PyDict_SetItem(registry, key, value);
    return PyObject_SetItem(registry, key, value);
}

py::object identity(py::handle o) { return checked(PyLong_FromVoidPtr(o.ptr())); }

// A family's registry dicts as its class finds them, decided once per exact class: both
// plain class attributes (a dict is no descriptor) that are exact dicts, found through a
// metaclass that looks them up as pybind11's does; empty where the class is asked at use.
struct Registries {
    py::object instances, instance_dict;  // strong references
};
TypePlans<Registries, 64> g_registries;
TypePlans<bool, 8> g_plain_metas;

Registries registries_of(PyTypeObject *type) {
    PyTypeObject *meta = Py_TYPE(type);
    bool plain = g_plain_metas.get(meta, [meta] {
        return meta->tp_getattro == g_meta_getattro && !lookup_in_type(meta, n.instances) &&
               !lookup_in_type(meta, n.instance_dict);
    });
    if (!plain) return {};
    return g_registries.get(type, [type] {
        Registries r;
        py::object instances = lookup_in_type(type, n.instances);
        py::object instance_dict = lookup_in_type(type, n.instance_dict);
        if (instances && instance_dict && PyDict_CheckExact(instances.ptr()) && PyDict_CheckExact(instance_dict.ptr()))
            r = Registries{std::move(instances), std::move(instance_dict)};
        return r;
    });
}

// A family's registry dicts for one filing: the class's plan, read once, serves while no
// followed class changes (a hash or a comparison run meanwhile may change one).
struct FamilyRegistries {
    PyTypeObject *type;
    Registries plan = registries_of(type);
    std::uint64_t at = type_plan_detail::g_changes;

    // cls.<name> for the registry dict `name` (n.instances or n.instance_dict).
    py::object get(PyObject *name) const {
        if (at == type_plan_detail::g_changes) {
            const py::object &found = name == n.instances ? plan.instances : plan.instance_dict;
            if (found) return found;
        }
        return checked(PyObject_GetAttr(reinterpret_cast<PyObject *>(type), name));
    }
};

// The rest of the filing of self (with its C++ part `part`) once `dict`, its family's
// exact instance dict, holds it under `next`, the counter's next value: the counter, the
// field `_idx`, the instances, the message. Where the instances refuse it, the dict
// entry goes again (a refused filing changes nothing but the counter and the field, as
// before).
py::object file_new(py::handle self, JSONexportable *part, const FamilyRegistries &registries, PyObject *dict,
                    py::object next) {
    PyObject *o = self.ptr();
    PyObject *old = std::exchange(g_counter, next.inc_ref().ptr());
    Py_DECREF(old);
    py::object previous = store_field(self, part->idx, std::move(next));
    try {
        py::object instances = registries.get(n.instances);
        if (!part->idx) raise_unset(self, kIdx);
        if (set_item(instances.ptr(), part->idx.ptr(), o) < 0) throw py::error_already_set();
    } catch (...) {
        // The error stays the one raised; the entry made above is taken out first.
        PyObject *exc = PyErr_GetRaisedException();
        if (PyDict_DelItem(dict, o) < 0) PyErr_Clear();
        PyErr_SetRaisedException(exc);
        throw;
    }
    if (register_messages_on()) {
        py::object typename_ = py::getattr(self, n.typename_);
        py::object name = get_field(self, kName);
        py::object id = identity(self);
        VSG_LOG(global(n.logger), DEBUG, "register", py::str("Registering %s %s with id %d at idx %d"), typename_,
                name, id, part->idx ? part->idx : get_field(self, kIdx));
    }
    return py::reinterpret_borrow<py::object>(self);
}

// The filing of self (JSONexportable.register).
py::object register_impl(py::handle self) {
    SharedLockGuard lock;
    PyObject *o = self.ptr();
    PyTypeObject *type = Py_TYPE(o);
    // self._idx, read where the field lives (found once).
    JSONexportable *part = exportable_of(self);
    auto read_idx = [&]() -> py::object {
        if (!part) return get_field(self, kIdx);
        if (!part->idx) raise_unset(self, kIdx);
        return part->idx;
    };
    // self._idx >= 0: an index the field holds told in place (nothing held or called).
    PyObject *held = part ? part->idx.ptr() : nullptr;
    if (held ? non_negative(held) : non_negative(read_idx())) {
        if (register_messages_on()) {
            // The arguments are read in their order (C++ leaves the order of call arguments open).
            py::object typename_ = py::getattr(self, n.typename_);
            py::object name = get_field(self, kName);
            py::object id = identity(self);
            VSG_LOG(global(n.logger), DEBUG, "register", py::str("%s %s already registered with id %d at idx %d."),
                    typename_, name, id, read_idx());
        }
        return py::reinterpret_borrow<py::object>(self);
    }

    const FamilyRegistries registries{type};
    py::object instance_dict = registries.get(n.instance_dict);
    PyObject *dict = instance_dict.ptr();
    bool exact = PyDict_CheckExact(dict);
    py::object found;  // unset: not filed
    auto compact_counter = [] {
        return PyLong_CheckExact(g_counter) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(g_counter));
    };
    // (While an export numbers the objects filed, a new filing is refused below: the look-up
    // that files in one pass is not taken then.)
    bool may_file = g_export_stage != ExportStage::numbering && g_export_stage != ExportStage::committing;
    if (exact && part && may_file && compact_counter()) {
        // The look-up and, where self is not filed yet, its filing under the next index, in
        // one pass over the dict (the index made first runs no code).
        py::object next = py::reinterpret_steal<py::object>(
            PyLong_FromSsize_t(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(g_counter)) + 1));
        if (!next) throw py::error_already_set();
        PyObject *v = nullptr;
        int had = PyDict_SetDefaultRef(dict, o, next.ptr(), &v);
        if (had < 0) throw py::error_already_set();
        found = py::reinterpret_steal<py::object>(v);
        if (!had) return file_new(self, part, registries, dict, std::move(next));
    } else if (exact) {
        PyObject *v = nullptr;
        if (PyDict_GetItemRef(dict, o, &v) < 0) throw py::error_already_set();
        if (v) found = py::reinterpret_steal<py::object>(v);
    } else {
        found = checked(PyObject_CallMethodObjArgs(dict, n.get, o, py::int_(-1).ptr(), nullptr));
    }
    if (found && non_negative(found)) {
        py::object instances = registries.get(n.instances);
        py::object other = checked(PyObject_GetItem(instances.ptr(), found.ptr()));
        if (register_messages_on()) {
            py::object typename_ = py::getattr(self, n.typename_);
            py::object name = get_field(self, kName);
            py::object other_name = get_field(other, kName);
            VSG_LOG(global(n.logger), DEBUG, "register",
                    py::str("%s %s already registered as %s with id %d at idx %d."), typename_, name, other_name,
                    identity(other), found);
        }
        return other;
    }

    if (!may_file) refuse_during_export(DuringExport::file_new, self);
    // One counter for every family, kept on JSONexportable itself (which owns the new value).
    PyObject *next;
    if (PyLong_CheckExact(g_counter) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(g_counter)))
        next = PyLong_FromSsize_t(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(g_counter)) + 1);
    else
        next = PyNumber_Add(g_counter, py::int_(1).ptr());
    if (!next) throw py::error_already_set();
    PyObject *old = std::exchange(g_counter, next);
    Py_DECREF(old);
    if (part) {
        // The field itself, as set_field writes it (nothing observes `_idx`).
        store_field(self, part->idx, borrow(g_counter));
    } else {
        set_field(self, kIdx, borrow(g_counter));
    }
    // The field just written, read where it lives after the registry is found (borrowed:
    // an insertion holds what it files).
    py::object new_held;
    if (!part) new_held = read_idx();
    py::object instances = registries.get(n.instances);
    if (!new_held && !part->idx) raise_unset(self, kIdx);
    PyObject *new_idx = new_held ? new_held.ptr() : part->idx.ptr();
    if (set_item(instances.ptr(), new_idx, o) < 0) throw py::error_already_set();
    // The field read again (borrowed: the insertion holds what it files).
    py::object idx_held;
    PyObject *idx_now = part && part->idx ? part->idx.ptr() : (idx_held = read_idx()).ptr();
    if (set_item(dict, o, idx_now) < 0) throw py::error_already_set();
    if (register_messages_on()) {
        py::object typename_ = py::getattr(self, n.typename_);
        py::object name = get_field(self, kName);
        py::object id = identity(self);
        VSG_LOG(global(n.logger), DEBUG, "register", py::str("Registering %s %s with id %d at idx %d"), typename_,
                name, id, read_idx());
    }
    return py::reinterpret_borrow<py::object>(self);
}

}  // namespace jx

using namespace jx;

ExportStage g_export_stage = ExportStage::idle;

namespace {
// The name of a class, as its __name__ gives it.
std::string class_name(PyTypeObject *type) {
    py::object name = py::reinterpret_steal<py::object>(PyType_GetName(type));
    if (!name) {
        PyErr_Clear();
        return "?";
    }
    return utf8_text(name);
}
}  // namespace

void raise_refused_during_export(DuringExport op, py::handle subject) {
    std::string what, call;
    switch (op) {
        case DuringExport::clear_family: {
            // The family is the first class along the subject's order that holds the registries.
            auto *cls = PyType_Check(subject.ptr()) ? reinterpret_cast<PyTypeObject *>(subject.ptr())
                                                    : Py_TYPE(subject.ptr());
            PyTypeObject *family = cls;
            std::string key;
            PyObject *mro = cls->tp_mro;
            for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
                auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
                py::object own = py::reinterpret_steal<py::object>(PyType_GetDict(base));
                if (own && PyDict_Contains(own.ptr(), n.instances) == 1) {
                    family = base;
                    PyObject *typename_ = PyDict_GetItemWithError(own.ptr(), n.typename_);
                    if (typename_ && PyUnicode_Check(typename_)) key = " (" + utf8_text(py::repr(typename_)) + ")";
                    break;
                }
            }
            PyErr_Clear();
            what = "clear the registry family " + class_name(family) + key;
            call = class_name(cls) + ".clear()";
            break;
        }
        case DuringExport::clear_system:
            what = "clear the system";
            call = "System().clear()";
            break;
        case DuringExport::replace_readout:
            what = "replace the system's readout";
            call = "System().clear_readout()";
            break;
        case DuringExport::file_new: {
            std::string name = "?";
            try {
                name = utf8_text(py::repr(get_field(subject, kName)));
            } catch (py::error_already_set &) {
            }
            what = "register a new " + class_name(Py_TYPE(subject.ptr())) + " " + name;
            call = "register()";
            break;
        }
    }
    PyErr_SetString(PyExc_RuntimeError, ("Cannot " + what + " while an export is in progress (" + call +
                                         " was called from code that an export runs)")
                                            .c_str());
    throw py::error_already_set();
}

MarkObserver observe_marks(MarkObserver observer, void *context) {
    g_mark_context = context;
    return std::exchange(g_mark_observer, observer);
}

namespace {
// mark_exportable for an object whose C++ part is `p` (null: none).
void mark_held(py::handle obj, JSONexportable *p) {
    // set_field's write, told to the observer as every write of the field is.
    if (p) {
        if (g_mark_observer) g_mark_observer(g_mark_context, obj, p->marked);
        store_field(obj, p->marked, py::reinterpret_borrow<py::object>(Py_True));
        return;
    }
    set_field(obj, kMarked, py::bool_(true));
}
}  // namespace

void mark_exportable(py::handle obj) { mark_held(obj, exportable_of(obj)); }

py::object register_of(py::handle obj) {
    if (finds_own(obj, n.register_, g_register_fn)) return register_impl(obj);
    return call_method(obj, n.register_);
}

py::object to_json_member_of(py::handle obj) {
    if (finds_own(obj, n.to_json_member, g_to_json_member_fn)) return to_json_member_impl(obj);
    return call_method(obj, n.to_json_member);
}

py::object to_json_of(py::handle obj) {
    if (finds_own(obj, n.to_json, g_to_json_fn)) return to_json_impl(obj);
    return call_method(obj, n.to_json);
}

namespace {
struct OwnMark {
    PyObject *fn;  // held for good: its address stays that function's
    MarkBody body;
};
std::vector<OwnMark> g_own_marks;

// The entry of g_own_marks whose function the class's lookup of `mark` finds (-1: none),
// decided once per class.
TypePlans<int, 64> g_mark_plans;
}  // namespace

void add_own_mark(py::handle fn, MarkBody body) { g_own_marks.push_back({fn.inc_ref().ptr(), body}); }

MarkBody own_mark_of(py::handle obj) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    int own = g_mark_plans.get(type, [type] {
        if (type->tp_getattro != PyObject_GenericGetAttr) return -1;
        py::object found = lookup_in_type(type, n.mark);
        for (size_t i = 0; found && i < g_own_marks.size(); ++i)
            if (g_own_marks[i].fn == found.ptr()) return static_cast<int>(i);
        return -1;
    });
    if (own < 0) return nullptr;
    const OwnMark &m = g_own_marks[static_cast<size_t>(own)];
    return finds_own(obj, n.mark, m.fn) ? m.body : nullptr;
}

void mark_of(py::handle obj) {
    // The base's own mark flags the object alone.
    if (finds_own(obj, n.mark, g_mark_fn)) return mark_exportable(obj);
    // What an object marks may lead back to it (a field set to the object itself).
    RecursionGuard guard(" while marking");
    call_method(obj, n.mark);
}

}  // namespace vsg
