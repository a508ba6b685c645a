// velmarin_sequence_generator.base.jsonexportable, fields and descriptors: the plans per
// exact class, the fields (read and written like slots), the garbage collector's traverse and
// clear, the untracking of objects whose contents cannot lead back, the C++ part of an
// instance (the one place that knows pybind11's instance layout).
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/module_globals.hpp"
#include "velmarin_sequence_generator/base/jsonexportable_internal.hpp"

namespace vsg {

namespace jx {

// ---- plans per exact class ---------------------------------------------------------

bool stores_guarded(PyTypeObject *type);
bool plan_traverse(PyTypeObject *type, ClassPlan &p);
extern PyTypeObject *g_part_family;
extern void *(*g_part_make)();

ClassPlan make_plan(PyTypeObject *type) {
    ClassPlan p;
    p.exportable = g_type && PyType_IsSubtype(type, g_type);
    if (!p.exportable) return p;
    if (g_part_family && PyType_IsSubtype(type, g_part_family)) p.make_part = g_part_make;
    p.own_idx = g_idx_descr && type->tp_getattro == PyObject_GenericGetAttr &&
                lookup_in_type(type, n.idx).ptr() == g_idx_descr;
    const auto &bases = py::detail::all_type_info(type);
    p.direct = type == g_type || (bases.size() == 1 && bases.front()->type == type);
    p.own = p.direct || made_by_package(type);
    if (!p.own) return p;
    p.untrack = type->tp_setattro == exportable_setattro && held_for_life(reinterpret_cast<PyObject *>(type)) &&
                stores_guarded(type) && plan_traverse(type, p);
    p.init = type->tp_init;
    p.make = type->tp_new;
    p.vinit = vector_init_for(p.init);
    if (bases.size() == 1) {
        const py::detail::type_info *ti = bases.front();
        if (ti->holder_enum_v == py::detail::holder_enum_t::std_unique_ptr && ti->holder_size_in_ptrs == 1 &&
            ti->holder_size_in_ptrs <= py::detail::instance_simple_holder_in_ptrs())
            p.ti = ti;
    }
    return p;
}

TypePlans<ClassPlan, 128> g_plans;
PyTypeObject *g_part_family = nullptr;  // (make_parts_for)
void *(*g_part_make)() = nullptr;

ClassPlan plan_of(PyTypeObject *type) {
    return g_plans.get(type, [type] { return make_plan(type); });
}

bool non_negative_in_full(py::handle value) {
    if (PyLong_CheckExact(value.ptr())) {
        auto *compact = reinterpret_cast<PyLongObject *>(value.ptr());
        if (PyUnstable_Long_IsCompact(compact)) return PyUnstable_Long_CompactValue(compact) >= 0;
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
        if (overflow) return overflow > 0;
        return v >= 0;
    }
    static PyObject *zero = PyLong_FromLong(0);  // small int, immortal
    return truth(cmp(value, zero, Py_GE));
}


// A module global, read as the interpreter reads one, through the memo of the namespace
// the module last ran in.
ModuleGlobals &base_globals() {
    static ModuleGlobals globals;
    if (globals.dict() != g_globals) globals.attach(g_globals);
    return globals;
}

py::object global(PyObject *name) { return base_globals().get(name); }

// ---- fields -------------------------------------------------------------------------

[[noreturn]] void raise_unset(py::handle self, Field f) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'", Py_TYPE(self.ptr())->tp_name,
                 kFieldNames[f]);
    throw py::error_already_set();
}

// self.<field>: the C++ field of an exportable object, the attribute of anything else.
py::object get_field(py::handle self, Field f) {
    if (JSONexportable *p = exportable_of(self)) {
        const py::object &v = p->*kFieldMembers[f];
        if (!v) raise_unset(self, f);
        return v;
    }
    return py::getattr(self, kFieldNames[f]);
}

void track_for_store(PyObject *obj, PyObject *value);

void set_field(py::handle self, Field f, py::object value) {
    if (JSONexportable *p = exportable_of(self)) {
        if (f == kMarked && g_mark_observer) g_mark_observer(g_mark_context, self, p->marked);
        store_field(self, p->*kFieldMembers[f], std::move(value));
        return;
    }
    py::setattr(self, kFieldNames[f], value);
}

// Getters and setters of the field descriptors (behave like slot members).
PyObject *field_get(PyObject *self, void *closure) {
    try {
        return get_field(self, static_cast<Field>(reinterpret_cast<std::intptr_t>(closure))).release().ptr();
    } catch (...) {
        translate_exception();
        return nullptr;
    }
}

int field_set(PyObject *self, PyObject *value, void *closure) {
    try {
        auto f = static_cast<Field>(reinterpret_cast<std::intptr_t>(closure));
        JSONexportable *p = exportable_of(self);
        if (!p) throw py::type_error("descriptor '" + std::string(kFieldNames[f]) + "' does not apply here");
        if (!value) {
            if (!(p->*kFieldMembers[f])) {
                PyErr_SetString(PyExc_AttributeError, kFieldNames[f]);
                return -1;
            }
            py::object old = std::move(p->*kFieldMembers[f]);
            return 0;
        }
        set_field(self, f, borrow(value));
        return 0;
    } catch (...) {
        translate_exception();
        return -1;
    }
}

// The fields are visited and cleared like slots, the C++ part read without a lookup (a
// collection must not allocate); an object of several C++ bases is not visited, which can
// only keep garbage alive.
int exportable_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (JSONexportable *p = exportable_for_gc(self)) return p->visit_fields(visit, arg);
    return 0;
}

int exportable_clear(PyObject *self) {
    if (JSONexportable *p = exportable_for_gc(self)) {
        for (auto member : kFieldMembers) {
            py::object old = std::move(p->*member);
        }
    }
    return 0;
}

#define VSG_FIELD(f) {kFieldNames[f], field_get, field_set, nullptr, reinterpret_cast<void *>(std::intptr_t{f})}
PyGetSetDef kFieldDescriptors[] = {
    VSG_FIELD(kContentCache), VSG_FIELD(kHashCache), VSG_FIELD(kIdx), VSG_FIELD(kMarked), VSG_FIELD(kName),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef VSG_FIELD

// ---- objects that need not be tracked ----------------------------------------------------
//
// As CPython does for tuples and dicts: objects of the classes given to untrack_when_atomic
// are untracked when all they refer to is atomic, and every store (fields, slots,
// tp_setattro, the instance dict) tracks them again first unless the value is atomic; one
// holding an instance dict (vars() and __getstate__ hand it out) stays tracked.

// Whether `o` cannot lead back to a referrer: an untracked type (text, numbers, None, numpy
// scalars and arrays), a hold_for_life object (a cycle through it is never garbage), or an
// exact tuple of those (nested a few levels at most). Any other class counts as leading back.
bool atomic(PyObject *o, int depth = 0) {
    if (!PyType_IS_GC(Py_TYPE(o)) || held_for_life(o)) return true;
    if (!PyTuple_CheckExact(o) || depth == 3) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
        if (!atomic(PyTuple_GET_ITEM(o, i), depth + 1)) return false;
    return true;
}

void track(PyObject *obj) {
    if (!PyObject_GC_IsTracked(obj) && PyObject_IS_GC(obj)) PyObject_GC_Track(obj);
}

void track_for_store(PyObject *obj, PyObject *value) {
    if (!PyObject_GC_IsTracked(obj) && PyObject_IS_GC(obj) && !atomic(value)) PyObject_GC_Track(obj);
}

int stop_at_any(PyObject *, void *) { return 1; }

bool holds_instance_dict(PyObject *self) {
    return (Py_TYPE(self)->tp_flags & Py_TPFLAGS_MANAGED_DICT) && PyObject_VisitManagedDict(self, stop_at_any, nullptr);
}

int stop_unless_atomic(PyObject *o, void *) { return atomic(o) ? 0 : 1; }

// What type's traverse visits, found once: for a class type() made, subtype_traverse
// visits the Py_T_OBJECT_EX members of each class along tp_base that shares it, then the
// managed __dict__, then calls the first other base's traverse. The plan holds where that
// base is JSONexportable's (the fields and the class) and the slots fit in it.
bool plan_traverse(PyTypeObject *type, ClassPlan &p) {
    PyTypeObject *base = type;
    for (; base && base->tp_traverse == type->tp_traverse && made_by_package(base); base = base->tp_base) {
        auto *members = static_cast<PyMemberDef *>(PyType_GetSlot(base, Py_tp_members));
        for (Py_ssize_t i = 0; members && i < Py_SIZE(base); ++i) {
            if (members[i].type != Py_T_OBJECT_EX) continue;
            if (p.nslots == p.slots.size()) return false;
            p.slots[p.nslots++] = members[i].offset;
        }
    }
    return base != type && base && base->tp_traverse == exportable_traverse;
}

// Untracks self (just made and initialised by its class's own call) when everything its
// class's traverse would visit is atomic.
void untrack_if_atomic(PyObject *self, const ClassPlan &p) {
    if (!PyObject_GC_IsTracked(self)) return;
    for (unsigned i = 0; i < p.nslots; ++i) {
        PyObject *value = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + p.slots[i]);
        if (value && !atomic(value)) return;
    }
    JSONexportable *part = exportable_for_gc(self);
    if (holds_instance_dict(self) || (part && part->visit_fields(stop_unless_atomic, nullptr))) return;
    PyObject_GC_UnTrack(self);
}

// The assignment of those classes: the generic one, tracking the object again first where
// what it stores could lead back, and after it where the object now holds an instance dict.
int exportable_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (value) track_for_store(self, value);
    int rc = PyObject_GenericSetAttr(self, name, value);
    if (!PyObject_GC_IsTracked(self) && holds_instance_dict(self)) track(self);
    return rc;
}

// A data descriptor standing in a class's namespace for the interpreter's own descriptor
// of a slot or of the instance dict, which it calls: a store through it tracks the object
// again as the assignment does, and handing out or replacing the instance dict tracks it.
struct StoreGuard {
    PyGetSetDef def;
    PyObject *original;  // strong reference, never released
    bool instance_dict;
    std::string name, doc;
};

PyObject *guard_get(PyObject *self, void *closure) {
    auto *g = static_cast<StoreGuard *>(closure);
    if (g->instance_dict) track(self);
    return Py_TYPE(g->original)->tp_descr_get(g->original, self, reinterpret_cast<PyObject *>(Py_TYPE(self)));
}

int guard_set(PyObject *self, PyObject *value, void *closure) {
    auto *g = static_cast<StoreGuard *>(closure);
    if (g->instance_dict)
        track(self);
    else if (value)
        track_for_store(self, value);
    return Py_TYPE(g->original)->tp_descr_set(g->original, self, value);
}

// Whether `descr` is a descriptor that can store an object into an instance without the
// assignment: a writable object slot, or the interpreter's `__dict__` descriptor.
bool unguarded_store(PyObject *key, PyObject *descr) {
    if (Py_IS_TYPE(descr, &PyMemberDescr_Type))  // (any writable member, to be safe)
        return !(reinterpret_cast<PyMemberDescrObject *>(descr)->d_member->flags & Py_READONLY);
    return Py_IS_TYPE(descr, &PyGetSetDescr_Type) && PyUnicode_Check(key) &&
           PyUnicode_CompareWithASCIIString(key, "__dict__") == 0 &&
           reinterpret_cast<PyGetSetDescrObject *>(descr)->d_getset->get != guard_get;
}

// Whether no class along type's method resolution order has a descriptor that stores into
// its objects without tracking them again, and the objects hold no inline values.
bool stores_guarded(PyTypeObject *type) {
    if (type->tp_flags & Py_TPFLAGS_INLINE_VALUES) return false;
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset != 0) return false;
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        py::object ns = py::reinterpret_steal<py::object>(
            PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(ns.ptr(), &pos, &key, &value))
            if (unguarded_store(key, value)) return false;
    }
    return true;
}

// Puts a StoreGuard in place of each such descriptor in the namespace of `base`.
void guard_stores(PyTypeObject *base) {
    py::object ns = py::reinterpret_steal<py::object>(PyType_GetDict(base));
    std::vector<std::pair<py::object, py::object>> found;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(ns.ptr(), &pos, &key, &value))
        if (unguarded_store(key, value)) found.emplace_back(borrow(key), borrow(value));
    for (auto &[key, original] : found) {
        auto *g = new StoreGuard{};  // kept for the life of the process, as the descriptor
        g->original = original.inc_ref().ptr();
        g->instance_dict = Py_IS_TYPE(original.ptr(), &PyGetSetDescr_Type);
        g->name = utf8_text(key);
        py::object doc = checked(PyObject_GetAttrString(original.ptr(), "__doc__"));
        if (PyUnicode_Check(doc.ptr())) g->doc = utf8_text(doc);
        g->def = {g->name.c_str(), guard_get, guard_set, g->doc.empty() ? nullptr : g->doc.c_str(), g};
        py::object guard = checked(PyDescr_NewGetSet(base, &g->def));
        if (PyDict_SetItem(ns.ptr(), key.ptr(), guard.ptr()) < 0) throw py::error_already_set();
    }
    if (!found.empty()) PyType_Modified(base);
}

}  // namespace jx

using namespace jx;

// ---- the C++ part of an instance ----------------------------------------------------

JSONexportable::~JSONexportable() = default;

void make_parts_for(py::handle family, void *(*make)()) {
    g_part_family = reinterpret_cast<PyTypeObject *>(family.ptr());
    g_part_make = make;
}

py::object JSONexportable::content_k(py::handle) { return py::tuple(); }
py::object JSONexportable::content_v(py::handle) { return py::tuple(); }
bool JSONexportable::content_v_hash(py::handle, Py_hash_t *) { return false; }

py::handle exportable_type() { return reinterpret_cast<PyObject *>(g_type); }

py::handle exportable_metaclass() { return reinterpret_cast<PyObject *>(g_meta); }

JSONexportable *exportable_of(py::handle obj) {
    if (!g_ti || !obj) return nullptr;
    // Every exportable class holds one C++ value of a class derived from JSONexportable
    // alone (the simple layout): its pointer is read from the instance.
    if (PyObject_TypeCheck(obj.ptr(), g_type)) {
        // An instance whose value was never made (its class's allocator was replaced by a
        // base's, which makes the base's value only for the base itself) holds none.
        if (reinterpret_cast<py::detail::instance *>(obj.ptr())->simple_layout) return exportable_for_gc(obj.ptr());
    }
    py::detail::type_caster_generic caster(g_ti);
    if (!caster.load(obj, false)) return nullptr;
    return static_cast<JSONexportable *>(caster.value);
}

py::object exportable_idx(py::handle obj) {
    // The field itself when the lookup of `_idx` on the object's class finds the base's
    // own descriptor (a data descriptor, so nothing on the instance can shadow it) and the
    // class derives from the base: the part is read from the instance. (A table of its own:
    // the answer is one flag, where the class plan would be copied whole.)
    static TypePlans<bool, 64> own_idx;
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (own_idx.get(type, [type] {
            ClassPlan plan = plan_of(type);
            return plan.own_idx && plan.exportable;
        })) {
        if (JSONexportable *p = exportable_for_gc(obj.ptr())) {
            if (!p->idx) raise_unset(obj, kIdx);
            return p->idx;
        }
    }
    return checked(PyObject_GetAttr(obj.ptr(), n.idx));
}

void mark_added(py::handle obj) {
    if (JSONexportable *p = exportable_of(obj)) p->added = true;
}

bool is_added(py::handle obj) {
    JSONexportable *p = exportable_of(obj);
    return p && p->added;
}

void refuse_if_added(py::handle obj, const char *operation) {
    if (!is_added(obj)) return;
    py::object kind = checked(PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())), "__name__"));
    PyObject *raw_name = nullptr;
    if (PyObject_GetOptionalAttrString(obj.ptr(), "_name", &raw_name) < 0) throw py::error_already_set();
    py::object name = raw_name ? py::reinterpret_steal<py::object>(raw_name) : py::none();
    py::str message = py::str("{} {!r} was added to a sequence and can no longer be changed ({} refused).")
                          .format(kind, name, py::str(operation));
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw py::error_already_set();
}

JSONexportable *direct_exportable(py::handle obj) {
    if (!plan_of(Py_TYPE(obj.ptr())).direct) return nullptr;
    return exportable_of(obj);
}

PyObject *new_with_value(PyTypeObject *type, const std::type_info &cpp_type, void *(*make)()) {
    PyObject *self = py::detail::make_new_instance(type);
    if (!self) return nullptr;
    try {
        const auto &bases = py::detail::all_type_info(type);
        if (bases.size() == 1 && py::detail::same_type(*bases.front()->cpptype, cpp_type)) {
            auto *inst = reinterpret_cast<py::detail::instance *>(self);
            py::detail::value_and_holder v_h = inst->get_value_and_holder(bases.front());
            v_h.value_ptr() = make();
            v_h.type->init_instance(inst, nullptr);
        }
    } catch (...) {
        Py_DECREF(self);
        translate_exception();
        return nullptr;
    }
    return self;
}

PyObject *new_exportable(PyTypeObject *type, const std::type_info &cpp_type, void *(*make)(),
                         void (*hold)(void *holder, void *value)) {
    ClassPlan p;
    if (!plan_for_slot(type, p)) return nullptr;
    if (p.make_part && cpp_type == typeid(JSONexportable)) make = p.make_part;
    if (!p.own || !p.ti || !(p.ti->cpptype == &cpp_type || py::detail::same_type(*p.ti->cpptype, cpp_type)))
        return new_with_value(type, cpp_type, make);
    // The simple layout with the value and its holder, as pybind11 lays out an instance of
    // a class with one C++ base and a std::unique_ptr holder (no other Python object ever
    // stands for the value, so it is not entered in pybind11's table of instances).
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto *inst = reinterpret_cast<py::detail::instance *>(self);
    inst->simple_layout = true;
    inst->simple_value_holder[0] = nullptr;
    inst->simple_holder_constructed = false;
    inst->simple_instance_registered = false;
    inst->owned = true;
    try {
        void *value = make();
        inst->simple_value_holder[0] = value;
        hold(&inst->simple_value_holder[1], value);
        inst->simple_holder_constructed = true;
    } catch (...) {
        Py_DECREF(self);
        translate_exception();
        return nullptr;
    }
    return self;
}

void untrack_when_atomic(py::handle cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    for (py::handle base : py::reinterpret_borrow<py::tuple>(type->tp_mro))
        if (made_by_package(reinterpret_cast<PyTypeObject *>(base.ptr()))) guard_stores(reinterpret_cast<PyTypeObject *>(base.ptr()));
    hold_for_life(cls);
    type->tp_setattro = exportable_setattro;
    PyType_Modified(type);
}

void track_for_store(py::handle obj, py::handle value) { jx::track_for_store(obj.ptr(), value.ptr()); }

void track_object(py::handle obj) { jx::track(obj.ptr()); }

bool generic_setattro(PyTypeObject *type) {
    return type->tp_setattro == PyObject_GenericSetAttr || type->tp_setattro == exportable_setattro;
}

}  // namespace vsg
