// velmarin_sequence_generator.base.jsonexportable: the base of every object that is
// filed in a registry family and written into the sequence document.
//
// JSONexportable is a C++ class with a fixed list of fields (no instance dict). Its
// content hash is kept in a C-level hash slot, so that registry lookups and set/dict
// use cost one field read once the hash is known; everything a subclass may override
// (content, hashing, equality) is reached through Python unless type(obj) is exactly
// one of the package's own C++ classes (direct_exportable).
#include "velmarin_sequence_generator/base/jsonexportable.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <cstdint>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "support/interop.hpp"
#include "support/recursion.hpp"
#include "support/shared_lock.hpp"
#include "support/type_plan.hpp"
#include "support/values.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

namespace {

// Process-wide handles, deliberately leaked so that nothing runs at interpreter exit.
PyObject *g_globals = nullptr;          // namespace of the module (the latest one imported)
PyTypeObject *g_type = nullptr;         // the class JSONexportable
const py::detail::type_info *g_ti = nullptr;
PyObject *g_counter = nullptr;          // value of JSONexportable._global_instance_counter
PyObject *g_to_tuple = nullptr;         // the module function to_tuple
PyObject *g_key_first = nullptr;        // operator.itemgetter(0), the sort key of to_tuple
MarkObserver g_mark_observer = nullptr; // told of every write of a `_marked` field while set
void *g_mark_context = nullptr;
PyObject *g_register_fn = nullptr;      // the class's own functions register and mark
PyObject *g_mark_fn = nullptr;
PyObject *g_to_json_fn = nullptr;       // and to_json
PyObject *g_to_json_member_fn = nullptr;  // and to_json_member
PyObject *g_get_content_fn = nullptr;   // and get_content
PyObject *g_idx_descr = nullptr;        // the class's descriptor of the field `_idx` (held)
getattrofunc g_meta_getattro = nullptr; // the attribute lookup of the exportable classes' metaclass

// Interned attribute names used on hot paths.
struct Names {
    PyObject *content_k, *content_v, *get_content, *hash, *instances, *instance_dict, *typename_, *level,
        *debuglog_register_messages, *logger, *configuration, *to_tuple, *items, *get, *clear, *sort, *key,
        *register_, *mark, *to_json, *to_json_member, *idx;
};
Names n{};

// ---- plans per exact class ---------------------------------------------------------

PyObject *exportable_meta_call(PyObject *type, PyObject *args, PyObject *kwargs);
PyTypeObject *g_meta = nullptr;     // the metaclass of the exportable classes
ternaryfunc g_meta_call = nullptr;  // the call of pybind11's metaclass, which g_meta derives from
VectorInit vector_init_for(initproc init);

// What the base decides once per exact class, from the class alone (type_plan.hpp).
struct ClassPlan {
    bool exportable = false;  // a subclass of JSONexportable: its objects lay out a C++ part
    bool own = false;         // one of the package's own classes (C++, or made with type())
    bool direct = false;      // a C++ class of the package itself (direct_exportable)
    // The C++ class an object holds, where new_exportable lays the object out itself.
    const py::detail::type_info *ti = nullptr;
    // The class's initialiser and allocator as the plan found them, and the initialiser
    // that takes its arguments in place for `init` (install_vector_init).
    initproc init = nullptr;
    newfunc make = nullptr;
    VectorInit vinit = nullptr;
    // The lookup of `_idx` on the class finds the base's own field descriptor (a data
    // descriptor: nothing on an object can shadow it).
    bool own_idx = false;
    // Objects the class's own call makes are untracked when their contents are atomic
    // (untrack_when_atomic): every way of storing into them is one that tracks them again.
    bool untrack = false;
};

bool stores_guarded(PyTypeObject *type);
int exportable_setattro(PyObject *self, PyObject *name, PyObject *value);

ClassPlan make_plan(PyTypeObject *type) {
    ClassPlan p;
    p.exportable = g_type && PyType_IsSubtype(type, g_type);
    if (!p.exportable) return p;
    p.own_idx = g_idx_descr && type->tp_getattro == PyObject_GenericGetAttr &&
                lookup_in_type(type, n.idx).ptr() == g_idx_descr;
    const auto &bases = py::detail::all_type_info(type);
    p.direct = type == g_type || (bases.size() == 1 && bases.front()->type == type);
    p.own = p.direct || made_by_package(type);
    if (!p.own) return p;
    p.untrack = type->tp_setattro == exportable_setattro && held_for_life(reinterpret_cast<PyObject *>(type)) &&
                stores_guarded(type);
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

ClassPlan plan_of(PyTypeObject *type) {
    return g_plans.get(type, [type] { return make_plan(type); });
}

PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }

py::object compare(py::handle a, py::handle b, int op) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// value >= 0 as the host evaluates it: an index (a small int) told in place, anything
// else by non_negative_in_full.
bool non_negative_in_full(py::handle value);

inline bool non_negative(py::handle value) {
    PyObject *o = value.ptr();
    if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(o)))
        return PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(o)) >= 0;
    return non_negative_in_full(value);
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
    return truth(compare(value, zero, Py_GE));
}


// A module global, looked up when it is used.
py::object global(PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(g_globals, name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return borrow(v);
}

// ---- fields -------------------------------------------------------------------------

enum Field : int { kContentCache, kHashCache, kIdx, kMarked, kName, kFieldCount };

constexpr const char *kFieldNames[kFieldCount] = {"_content_cache", "_hash_cache", "_idx", "_marked", "_name"};
constexpr py::object JSONexportable::*kFieldMembers[kFieldCount] = {
    &JSONexportable::content_cache, &JSONexportable::hash_cache, &JSONexportable::idx, &JSONexportable::marked,
    &JSONexportable::name};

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
        track_for_store(self.ptr(), value.ptr());
        if (f == kMarked && g_mark_observer) g_mark_observer(g_mark_context, self, p->marked);
        py::object old = std::exchange(p->*kFieldMembers[f], std::move(value));
        return;  // `old` is released only after the field holds its new value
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

// Garbage collection: the fields are visited and cleared like slots. The C++ part is
// taken from the instance without any lookup (a collection must not allocate); an
// object laid out for several C++ bases is simply not visited, which can only keep
// garbage alive, never free anything that is still in use.
int exportable_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (JSONexportable *p = exportable_for_gc(self)) {
        for (auto member : kFieldMembers) Py_VISIT((p->*member).ptr());
    }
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
// The interpreter untracks a tuple or a dict whose contents cannot lead back to it, and
// tracks a dict again as soon as a container is stored in it. Objects of the classes given
// to untrack_when_atomic are treated alike: made by their class's own call, one is
// untracked when everything it refers to is atomic; every way of storing into it (the
// fields, the slots, the assignment, the instance dict) tracks it again first unless what
// is stored is atomic too, and an object that holds an instance dict (which vars() and
// __getstate__ hand out) is tracked.

// Whether `o` cannot lead back to an object that refers to it: an object of a type the
// garbage collector does not track (text, numbers, None, numpy scalars and arrays), one the
// package holds for the life of the process (a cycle through it is never garbage), or an
// exact tuple of such objects (nested a few levels at most). (A class the package did not
// make is taken to lead back, whatever tp_is_gc says of it.)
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

// Tracks obj again before `value` is stored in it, unless value is atomic.
void track_for_store(PyObject *obj, PyObject *value) {
    if (!PyObject_GC_IsTracked(obj) && PyObject_IS_GC(obj) && !atomic(value)) PyObject_GC_Track(obj);
}

int stop_at_any(PyObject *, void *) { return 1; }

bool holds_instance_dict(PyObject *self) {
    return (Py_TYPE(self)->tp_flags & Py_TPFLAGS_MANAGED_DICT) && PyObject_VisitManagedDict(self, stop_at_any, nullptr);
}

// (`cls`: the object's class, which the plan found held for life.)
int stop_unless_atomic(PyObject *o, void *cls) { return o == cls || atomic(o) ? 0 : 1; }

// Untracks self (just made and initialised by its class's own call) when its class's
// traverse visits nothing but atomic objects.
void untrack_if_atomic(PyObject *self) {
    if (PyObject_GC_IsTracked(self) && Py_TYPE(self)->tp_traverse(self, stop_unless_atomic, Py_TYPE(self)) == 0)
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

// ---- content ------------------------------------------------------------------------

py::object call_method(py::handle self, PyObject *name) {
    return checked(PyObject_CallMethodNoArgs(self.ptr(), name));
}

// dict(zip(self.content_k(), self.content_v())), with the methods dispatched.
py::object get_content_impl(py::handle self) {
    py::object keys = content_k_of(self);
    py::object values = content_v_of(self);
    if (PyTuple_CheckExact(keys.ptr()) && PyTuple_CheckExact(values.ptr())) {
        // The usual case, paired by position without iterators.
        Py_ssize_t count = std::min(PyTuple_GET_SIZE(keys.ptr()), PyTuple_GET_SIZE(values.ptr()));
        py::dict content;
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (PyDict_SetItem(content.ptr(), PyTuple_GET_ITEM(keys.ptr(), i), PyTuple_GET_ITEM(values.ptr(), i)) < 0)
                throw py::error_already_set();
        }
        return content;
    }
    py::object key_it = checked(PyObject_GetIter(keys.ptr()));
    py::object value_it = checked(PyObject_GetIter(values.ptr()));
    py::dict content;
    for (;;) {
        PyObject *k = PyIter_Next(key_it.ptr());
        if (!k) break;
        py::object key = py::reinterpret_steal<py::object>(k);
        PyObject *v = PyIter_Next(value_it.ptr());
        if (!v) break;
        py::object value = py::reinterpret_steal<py::object>(v);
        if (PyDict_SetItem(content.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return content;
}

// ---- switches read at each use ----------------------------------------------------------

// The switches (the register-messages flag of `configuration`, the own level of `logger`)
// are read at every use as Python code would read them: the module global, then its
// attribute.

bool at_debug_level(const py::object &level) {
    if (PyLong_CheckExact(level.ptr())) {
        auto *number = reinterpret_cast<PyLongObject *>(level.ptr());
        if (PyUnstable_Long_IsCompact(number)) return PyUnstable_Long_CompactValue(number) <= DEBUG;
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(level.ptr(), &overflow);
        return overflow ? overflow < 0 : v <= DEBUG;
    }
    static PyObject *debug = PyLong_FromLong(DEBUG);  // small int, immortal
    return truth(compare(level, debug, Py_LE));
}

// The debug forms hold while the own level of the module's logger is DEBUG or lower.
bool debug_forms() {
    py::object logger = global(n.logger);
    return at_debug_level(checked(PyObject_GetAttr(logger.ptr(), n.level)));
}

// A name the debug forms write must be text that both document writers can hold: one
// with a lone surrogate is refused here, before either writer sees it.
void require_debug_name(py::handle self, py::handle name) {
    if (holds_lone_surrogate(name))
        refuse_text(name, "The name of " + utf8_text(py::getattr(self, n.typename_)) + " " +
                              utf8_text(get_field(self, kIdx)));
}

// The document entry: the content, led by "[idx] name" in the debug forms.
py::object to_json_impl(py::handle self) {
    if (debug_forms()) {
        // Index first, then name (C++ leaves the order of operands open).
        py::str idx_text(get_field(self, kIdx));
        py::str name_text(get_field(self, kName));
        require_debug_name(self, name_text);
        py::str text = py::str("[") + idx_text + py::str("] ") + name_text;
        py::dict entry;
        entry["name"] = text;
        py::object content = get_content_of(self);
        if (PyDict_Update(entry.ptr(), content.ptr()) < 0) throw py::error_already_set();
        return entry;
    }
    return get_content_of(self);
}

// The reference form: the index, or index and name in the debug forms.
py::object to_json_member_impl(py::handle self) {
    if (debug_forms()) {
        py::object idx = get_field(self, kIdx);
        py::object name = get_field(self, kName);
        require_debug_name(self, name);
        return py::make_tuple(idx, name);
    }
    return get_field(self, kIdx);
}

// ---- canonical tuple form -----------------------------------------------------------

py::object to_tuple_impl(py::handle d);

// The module's to_tuple as a global looked up at the call.
py::object to_tuple_global(py::handle d) {
    py::object fn = global(n.to_tuple);
    if (fn.ptr() == g_to_tuple) return to_tuple_impl(d);
    return fn(d);
}

bool is_container(py::handle v) {
    PyObject *o = v.ptr();
    return PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o);
}

bool is_filed_exportable(py::handle v) {
    int r = PyObject_IsInstance(v.ptr(), reinterpret_cast<PyObject *>(g_type));
    if (r < 0) throw py::error_already_set();
    return r && non_negative(get_field(v, kIdx));
}

py::object to_tuple_impl(py::handle d) {
    RecursionGuard guard(" in to_tuple");
    if (d.is_none()) return py::make_tuple(py::none());
    if (PyDict_Check(d.ptr())) {
        py::list entries;
        py::object items = checked(PyObject_CallMethodNoArgs(d.ptr(), n.items));
        for (py::handle item : items) {
            py::tuple pair = checked(PySequence_Tuple(item.ptr()));
            if (pair.size() != 2) {
                if (pair.size() < 2)
                    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", pair.size());
                else
                    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
                throw py::error_already_set();
            }
            py::object key = pair[0], value = pair[1];
            if (is_container(value)) {
                entries.append(py::make_tuple(key, to_tuple_global(value)));
            } else if (is_filed_exportable(value)) {
                entries.append(py::make_tuple(key, py::getattr(value, n.typename_), get_field(value, kIdx)));
            } else {
                entries.append(py::make_tuple(key, value));
            }
        }
        py::object sort = checked(PyObject_GetAttr(entries.ptr(), n.sort));
        py::dict kw;
        kw[n.key] = borrow(g_key_first);
        sort(**kw);
        return checked(PyList_AsTuple(entries.ptr()));
    }
    if (PyList_Check(d.ptr()) || PyTuple_Check(d.ptr())) {
        py::list members;
        for (py::handle member : d) {
            if (is_container(member)) {
                members.append(to_tuple_global(member));
            } else if (is_filed_exportable(member)) {
                members.append(get_field(member, kIdx));
            } else {
                members.append(member);
            }
        }
        return checked(PyList_AsTuple(members.ptr()));
    }
    py::str type_text(reinterpret_cast<PyObject *>(Py_TYPE(d.ptr())));
    throw py::type_error("Type must be either list or dict but is " + utf8_text(type_text));
}

// ---- hashing and equality -----------------------------------------------------------

bool is_type_error(py::error_already_set &e) { return e.matches(PyExc_TypeError); }

FastHash g_fast_hashes[4] = {};
Py_hash_t g_none_hash = 0;  // hash(None), taken when the module is made (0: not yet)

// hash(o) of an exact int: one digit hashes to its value, -1 (the mark of an error) made -2.
Py_hash_t int_hash(PyObject *o) {
    auto *l = reinterpret_cast<PyLongObject *>(o);
    if (PyUnstable_Long_IsCompact(l)) {
        Py_hash_t v = PyUnstable_Long_CompactValue(l);
        return v == -1 ? -2 : v;
    }
    return PyObject_Hash(o);
}

// hash(o), asking the classes' hashes in C (add_fast_hash) before the interpreter.
Py_hash_t member_hash(PyObject *o) {
    if (PyLong_CheckExact(o)) return int_hash(o);
    if (PyUnicode_CheckExact(o)) return PyObject_Hash(o);  // a str keeps its hash once taken
    if (o == Py_None) return g_none_hash ? g_none_hash : PyObject_Hash(o);
    Py_hash_t h;
    for (FastHash fast : g_fast_hashes) {
        if (!fast) break;
        if (fast(o, &h)) return h;
    }
    return PyObject_Hash(o);
}

// member_hash where it is known without the host's hash (which may run a script's
// code): false for any other member.
bool quiet_member_hash(PyObject *o, Py_hash_t *out) {
    // The host hashes exact ints and str and None by its own code alone.
    if (PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || o == Py_None) {
        *out = member_hash(o);
        return true;
    }
    for (FastHash fast : g_fast_hashes) {
        if (!fast) break;
        if (fast(o, out)) return true;
    }
    return false;
}

// hash(tuple(items)) made and asked of the interpreter (where compat::tuple_hash is not
// known to give it).
Py_hash_t hash_as_tuple(PyObject *const *items, Py_ssize_t len) {
    PyObject *tuple = PyTuple_New(len);
    if (!tuple) return -1;
    for (Py_ssize_t i = 0; i < len; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(items[i]));
    Py_hash_t h = PyObject_Hash(tuple);
    Py_DECREF(tuple);
    return h;
}

}  // namespace

Py_hash_t items_hash(PyObject *const *items, Py_ssize_t len) {
    if (!compat::tuple_hash_known()) return hash_as_tuple(items, len);
    return compat::tuple_hash(items, len, member_hash);
}

bool quiet_items_hash(PyObject *const *items, Py_ssize_t len, Py_hash_t *out) {
    if (!compat::tuple_hash_known()) {
        // The tuple's hash asks each member's own: quiet for exact ints, str and None only.
        for (Py_ssize_t i = 0; i < len; ++i)
            if (!PyLong_CheckExact(items[i]) && !PyUnicode_CheckExact(items[i]) && items[i] != Py_None) return false;
        *out = hash_as_tuple(items, len);  // (-1 with an error set where the tuple cannot be made)
        return true;
    }
    bool quiet = true;
    Py_hash_t h = compat::tuple_hash(items, len, [&](PyObject *o) {
        Py_hash_t lane;
        if (quiet_member_hash(o, &lane)) return lane;
        quiet = false;
        return Py_hash_t{-1};
    });
    if (!quiet) return false;
    *out = h;
    return true;
}

namespace {

// hash(values), with the members of a tuple hashed by member_hash and combined as the
// interpreter combines them for a tuple (the same value, without its calls by name).
Py_hash_t values_hash(PyObject *values) {
    if (!PyTuple_CheckExact(values) || !compat::tuple_hash_known()) return PyObject_Hash(values);
    return compat::tuple_hash(PySequence_Fast_ITEMS(values), PyTuple_GET_SIZE(values), member_hash);
}

// The content hash as an int object, cached in _hash_cache after the first call. When it
// is computed here from the fields of a C++ part, *raw (if given) is set to what the
// host's hash() makes of that int.
py::object content_hash(py::handle self, Py_hash_t *raw = nullptr) {
    // The fields are read and written where they live; an int written into `_hash_cache`
    // is nothing set_field has to see.
    JSONexportable *part = exportable_of(self);
    if (part) {
        if (!part->hash_cache) raise_unset(self, kHashCache);
        if (!part->hash_cache.is_none()) return part->hash_cache;
    } else {
        py::object cached = get_field(self, kHashCache);
        if (!cached.is_none()) return cached;
    }
    RecursionGuard guard(" while hashing content");
    bool fall_back = false;
    try {
        Py_hash_t h;
        JSONexportable *direct = part && plan_of(Py_TYPE(self.ptr())).direct ? part : nullptr;
        if (!direct || !direct->content_v_hash(self, &h)) {
            py::object content = content_v_of(self);
            h = values_hash(content.ptr());
        }
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
        py::int_ hash(static_cast<Py_ssize_t>(h));
        if (part) {
            py::object previous = std::exchange(part->hash_cache, std::move(hash));
            if (raw) *raw = h == -1 ? -2 : h;
            return part->hash_cache;
        }
        set_field(self, kHashCache, std::move(hash));
    } catch (py::error_already_set &e) {
        if (!is_type_error(e)) throw;
        fall_back = true;
    } catch (py::type_error &) {  // a TypeError raised by a direct C++ content_v
        fall_back = true;
    }
    if (fall_back) {
        if (get_field(self, kContentCache).is_none()) {
            set_field(self, kContentCache, to_tuple_global(content_v_of(self)));
        }
        py::object canonical = get_field(self, kContentCache);
        Py_hash_t h = PyObject_Hash(canonical.ptr());
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
        set_field(self, kHashCache, py::int_(static_cast<Py_ssize_t>(h)));
    }
    return get_field(self, kHashCache);
}

// What the host makes of an int returned by __hash__.
Py_hash_t hash_of_int(py::handle h) {
    if (!PyLong_Check(h.ptr())) {
        PyErr_SetString(PyExc_TypeError, "__hash__ method should return an integer");
        throw py::error_already_set();
    }
    Py_ssize_t v = PyLong_AsSsize_t(h.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        v = PyLong_Type.tp_hash(h.ptr());
    }
    return v == -1 ? -2 : v;
}

Py_hash_t exportable_tp_hash(PyObject *self) {
    try {
        Py_hash_t raw = -1;
        py::object hash = content_hash(self, &raw);
        if (raw != -1) return raw;  // just computed: what hash_of_int gives for it
        return hash_of_int(hash);
    } catch (...) {
        translate_exception();
        return -1;
    }
}

// obj.__hash__(): direct when the class still hashes with the base's slot.
py::object dunder_hash(py::handle obj) {
    if (Py_TYPE(obj.ptr())->tp_hash == exportable_tp_hash && exportable_of(obj)) {
        return py::int_(static_cast<Py_ssize_t>(hash_of_int(content_hash(obj))));
    }
    return call_method(obj, n.hash);
}

py::object exportable_eq(py::handle self, py::handle other) {
    py::object same_hash = compare(dunder_hash(self), dunder_hash(other), Py_EQ);
    if (!truth(same_hash)) return same_hash;
    py::object mine = content_v_of(self);
    py::object theirs = content_v_of(other);
    return compare(mine, theirs, Py_EQ);
}

// ---- registration -------------------------------------------------------------------

// The flag `configuration.debuglog_register_messages`.
bool register_messages_on() {
    py::object configuration = global(n.configuration);
    py::object flag = checked(PyObject_GetAttr(configuration.ptr(), n.debuglog_register_messages));
    if (flag.ptr() == Py_True) return true;
    if (flag.ptr() == Py_False) return false;
    return truth(flag);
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

// cls.<name> for the registry dict `name` (n.instances or n.instance_dict).
py::object registry(PyTypeObject *type, PyObject *name) {
    Registries r = registries_of(type);
    py::object &found = name == n.instances ? r.instances : r.instance_dict;
    if (found) return std::move(found);
    return checked(PyObject_GetAttr(reinterpret_cast<PyObject *>(type), name));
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

    py::object instance_dict = registry(type, n.instance_dict);
    PyObject *dict = instance_dict.ptr();
    bool exact = PyDict_CheckExact(dict);
    py::object found;  // unset: not filed
    if (exact) {
        PyObject *v = nullptr;
        if (PyDict_GetItemRef(dict, o, &v) < 0) throw py::error_already_set();
        if (v) found = py::reinterpret_steal<py::object>(v);
    } else {
        found = checked(PyObject_CallMethodObjArgs(dict, n.get, o, py::int_(-1).ptr(), nullptr));
    }
    if (found && non_negative(found)) {
        py::object instances = registry(type, n.instances);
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
        // The field itself, as set_field writes an int (nothing observes `_idx`).
        py::object previous = std::exchange(part->idx, borrow(g_counter));
    } else {
        set_field(self, kIdx, borrow(g_counter));
    }
    // The field just written, read where it lives after the registry is found (borrowed:
    // an insertion holds what it files).
    py::object new_held;
    if (!part) new_held = read_idx();
    py::object instances = registry(type, n.instances);
    if (!new_held && !part->idx) raise_unset(self, kIdx);
    PyObject *new_idx = new_held ? new_held.ptr() : part->idx.ptr();
    if (PyObject_SetItem(instances.ptr(), new_idx, o) < 0) throw py::error_already_set();
    // The field read again (borrowed: the insertion holds what it files).
    py::object idx_held;
    PyObject *idx_now = part && part->idx ? part->idx.ptr() : (idx_held = read_idx()).ptr();
    if (PyObject_SetItem(dict, o, idx_now) < 0) throw py::error_already_set();
    if (register_messages_on()) {
        py::object typename_ = py::getattr(self, n.typename_);
        py::object name = get_field(self, kName);
        py::object id = identity(self);
        VSG_LOG(global(n.logger), DEBUG, "register", py::str("Registering %s %s with id %d at idx %d"), typename_,
                name, id, read_idx());
    }
    return py::reinterpret_borrow<py::object>(self);
}

// Puts the entries of the class namespace in the order of the class body.
void order_namespace(PyTypeObject *type, std::initializer_list<const char *> first) {
    py::dict ns = borrow(type->tp_dict);
    std::vector<std::pair<py::object, py::object>> entries;
    for (const char *key : first) {
        if (ns.contains(key)) entries.emplace_back(py::str(key), ns[key]);
    }
    for (auto item : ns) {
        bool listed = false;
        for (const char *key : first) listed = listed || py::str(item.first).equal(py::str(key));
        if (!listed) entries.emplace_back(borrow(item.first.ptr()), borrow(item.second.ptr()));
    }
    PyDict_Clear(ns.ptr());
    for (auto &[key, value] : entries) {
        if (PyDict_SetItem(ns.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    PyType_Modified(type);
}

// ---- the shared counter ---------------------------------------------------------------

// The instance dict of obj, or None when it has none.
py::object instance_dict_of(py::handle obj) {
    PyObject *d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (d) return py::reinterpret_steal<py::object>(d);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

[[noreturn]] void raise_read_only(py::handle obj, py::handle name) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object attribute '%U' is read-only", Py_TYPE(obj.ptr())->tp_name,
                 name.ptr());
    throw py::error_already_set();
}

// JSONexportable._global_instance_counter: the value lives in g_counter rather than in the
// class namespace, so that advancing it does not modify the class (which would invalidate
// the host's attribute caches of every exportable class). Otherwise it acts as a plain
// class attribute: assigned on a subclass it is shadowed there, assigned on an instance
// it goes to the instance's dict, or is read-only for an instance without one. The base
// is pybind11's static property because its metaclass hands class assignments of those
// to __set__.
py::object make_counter_descriptor(py::module_ m) {
    py::handle static_property = reinterpret_cast<PyObject *>(py::detail::get_internals().static_property_type);
    py::object descriptor_cls = make_class(m, "_SharedCounter", py::make_tuple(static_property));
    static PyObject *name = intern("_global_instance_counter");
    def_method(
        descriptor_cls, "__get__",
        [](py::handle, py::handle obj, py::handle) -> py::object {
            if (!obj.is_none() && !PyType_Check(obj.ptr())) {
                py::object d = instance_dict_of(obj);
                if (!d.is_none()) {
                    PyObject *v = PyDict_GetItemWithError(d.ptr(), name);
                    if (v) return borrow(v);
                    if (PyErr_Occurred()) throw py::error_already_set();
                }
            }
            return borrow(g_counter);
        },
        py::arg("instance"), py::arg("owner") = py::none());
    def_method(
        descriptor_cls, "__set__",
        [](py::handle, py::handle obj, py::object value) {
            if (obj.ptr() == reinterpret_cast<PyObject *>(g_type)) {
                PyObject *old = std::exchange(g_counter, value.release().ptr());
                Py_DECREF(old);
            } else if (PyType_Check(obj.ptr())) {
                if (PyType_Type.tp_setattro(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
            } else {
                py::object d = instance_dict_of(obj);
                if (d.is_none()) raise_read_only(obj, name);
                if (PyDict_SetItem(d.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
            }
        },
        py::arg("instance"), py::arg("value"));
    def_method(
        descriptor_cls, "__delete__",
        [](py::handle, py::handle obj) {
            if (PyType_Check(obj.ptr())) {
                if (PyType_Type.tp_setattro(obj.ptr(), name, nullptr) < 0) throw py::error_already_set();
                return;
            }
            py::object d = instance_dict_of(obj);
            if (d.is_none()) raise_read_only(obj, name);
            if (PyDict_DelItem(d.ptr(), name) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                PyErr_Clear();
                PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                             Py_TYPE(obj.ptr())->tp_name, name);
                throw py::error_already_set();
            }
        },
        py::arg("instance"));
    return descriptor_cls();
}

// The metaclass of the exportable classes, made once: pybind11's own (static properties,
// the clean-up of its type records when a class is freed) with a call of its own, which
// makes objects of the package's classes directly, and with calls of a class through the
// class's tp_vectorcall where the class has one (install_vector_init). Everything is set
// here, as the type is made; nothing is written into pybind11's metaclass.
PyTypeObject *make_metaclass(py::module_ m) {
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(PyTypeObject, tp_vectorcall), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void *>(exportable_meta_call)},
        {Py_tp_members, members},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "velmarin_sequence_generator.base.jsonexportable.JSONexportableType", 0, 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_VECTORCALL, slots};
    auto *base = reinterpret_cast<PyObject *>(py::detail::get_internals().default_metaclass);
    g_meta_call = Py_TYPE(base) == &PyType_Type ? reinterpret_cast<PyTypeObject *>(base)->tp_call : nullptr;
    PyObject *meta = PyType_FromMetaclass(nullptr, m.ptr(), &spec, base);
    if (!meta) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject *>(meta);  // kept for the life of the process
}

py::object define_class(py::module_ m) {
    g_meta = make_metaclass(m);
    py::class_<JSONexportable> cls(m, "JSONexportable", py::metaclass(reinterpret_cast<PyObject *>(g_meta)),
                                   py::custom_type_setup([](PyHeapTypeObject *heap) {
                                       heap->ht_type.tp_new = exportable_tp_new<JSONexportable>;
                                       heap->ht_type.tp_hash = exportable_tp_hash;
                                       heap->ht_type.tp_getset = kFieldDescriptors;
                                       heap->ht_type.tp_flags |= Py_TPFLAGS_HAVE_GC;
                                       heap->ht_type.tp_traverse = exportable_traverse;
                                       heap->ht_type.tp_clear = exportable_clear;
                                   }));
    g_type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    g_ti = py::detail::get_type_info(typeid(JSONexportable));
    // Error messages name the class as a Python class would ('JSONexportable' object ...).
    cls.attr("__name__") = "JSONexportable";
    g_idx_descr = lookup_in_type(g_type, n.idx).release().ptr();
    g_meta_getattro = g_meta->tp_getattro;

    py::object typing = import("typing");
    py::dict annotations;
    annotations["typename"] = py::type::of(py::str());
    annotations["_global_instance_counter"] = typing.attr("ClassVar")[py::type::of(py::int_())];
    py::handle dict_type = reinterpret_cast<PyObject *>(&PyDict_Type);
    annotations["_instances"] = dict_type[py::make_tuple(py::type::of(py::int_()), typing.attr("Any"))];
    annotations["_instance_dict"] = dict_type[py::make_tuple(typing.attr("Any"), py::type::of(py::int_()))];
    cls.attr("__annotations__") = annotations;
    py::tuple slots(static_cast<size_t>(kFieldCount));
    for (int f = 0; f < kFieldCount; ++f) slots[f] = py::str(kFieldNames[f]);
    cls.attr("__slots__") = slots;
    cls.attr("typename") = py::str("");

    g_counter = py::int_(0).release().ptr();
    g_none_hash = PyObject_Hash(Py_None);
    compat::tuple_hash_known();  // probed once, here, with the interpreter lock held
    cls.attr("_global_instance_counter") = make_counter_descriptor(m);

    def_method(
        cls, "__init__",
        [](py::handle self, py::object name) {
            set_field(self, kName, name);
            set_field(self, kIdx, py::int_(-1));
            set_field(self, kMarked, py::bool_(false));
            set_field(self, kHashCache, py::none());
            set_field(self, kContentCache, py::none());
        },
        py::arg("name"));
    def_method(cls, "content_v", [](py::handle self) -> py::object {
        if (JSONexportable *p = exportable_of(self)) return p->content_v(self);
        return py::tuple();
    });
    def_method(cls, "content_k", [](py::handle self) -> py::object {
        if (JSONexportable *p = exportable_of(self)) return p->content_k(self);
        return py::tuple();
    });
    g_get_content_fn =
        def_method(cls, "get_content", [](py::handle self) { return get_content_impl(self); }).release().ptr();
    g_to_json_fn = def_method(cls, "to_json", [](py::handle self) { return to_json_impl(self); }).release().ptr();
    g_to_json_member_fn =
        def_method(cls, "to_json_member", [](py::handle self) { return to_json_member_impl(self); }).release().ptr();
    def_method(cls, "__eq__", [](py::handle self, py::handle other) { return exportable_eq(self, other); },
               py::arg("other"));
    def_method(cls, "to_tuple", [](py::handle self) {
        py::object fn = global(n.to_tuple);
        py::object content = get_content_of(self);
        if (fn.ptr() == g_to_tuple) return to_tuple_impl(content);
        return fn(content, true);
    });
    // __hash__ is the class's C-level hash slot, set up with the class above.
    def_classmethod(
        cls, "clear",
        [](py::handle cls) {
            SharedLockGuard lock;
            py::object instances = checked(PyObject_GetAttr(cls.ptr(), n.instances));
            call_method(instances, n.clear);
            py::object instance_dict = checked(PyObject_GetAttr(cls.ptr(), n.instance_dict));
            call_method(instance_dict, n.clear);
        },
        py::arg("cls"));
    g_mark_fn = def_method(cls, "mark", [](py::handle self) { mark_exportable(self); }).release().ptr();
    add_own_mark(g_mark_fn, mark_exportable);
    g_register_fn = def_method(cls, "register", [](py::handle self) { return register_impl(self); }).release().ptr();
    def_method(cls, "__repr__", [](py::handle self) { return py::repr(get_content_of(self)); });
    annotate_methods(cls, {
        {"__init__", {{"name", "str | None"}, {"return", "None"}}},
        {"content_v", {{"return", "tuple"}}},
        {"content_k", {{"return", "tuple"}}},
        {"get_content", {{"return", "dict[str, Any]"}}},
        {"to_json", {{"return", "dict[str, Any]"}}},
        {"to_tuple", {{"return", "tuple"}}},
        {"clear", {{"return", "None"}}},
        {"mark", {{"return", "None"}}},
        {"register", {{"return", "Any"}}},
        {"__repr__", {{"return", "str"}}},
    });
    document(cls,
             "The base of everything the sequence document lists: parameters, events, sequences.\n\n"
             "``JSONexportable(name)``: ``name`` (text or None) labels the object in messages and in\n"
             "the debug forms of the document. Each class keeps a registry: ``register`` files an\n"
             "object under an index shared by all classes, and an object equal in content to one\n"
             "already filed is written once. Objects are equal, and hash alike, when their content\n"
             "is equal.",
             {
                 {"content_v", "Return the values of the object's document entry, in the order of ``content_k``."},
                 {"content_k", "Return the keys of the object's document entry."},
                 {"get_content", "Return the object's content: a dict of ``content_k`` to ``content_v``."},
                 {"to_json",
                  "Return the object's document entry: its content, led by ``\"[idx] name\"`` in the debug\n"
                  "form, which holds while the logger of this module has a level of DEBUG or lower, or none\n"
                  "of its own (the default; the package logger's level plays no part)."},
                 {"to_json_member",
                  "Return the form in which the document refers to the object: its index, or\n"
                  "``(index, name)`` in the debug form (see ``to_json``)."},
                 {"to_tuple", "Return the object's content as a nested tuple, the form that equality and hashing compare."},
                 {"clear", "Empty the class's registry (a class method)."},
                 {"mark", "Mark the object for the next export: marked objects are written to the document."},
                 {"register",
                  "File the object in its class's registry and return the object filed: itself, with a\n"
                  "new index, or the object of equal content filed before it."},
             });

    order_namespace(g_type, {"__module__", "__annotations__", "__slots__", "typename", "_global_instance_counter",
                             "__init__", "content_v", "content_k", "get_content", "to_json", "to_json_member",
                             "__eq__", "to_tuple", "__hash__", "clear", "mark", "register", "__repr__",
                             "_content_cache", "_hash_cache", "_idx", "_marked", "_name"});
    return cls;
}

}  // namespace

// ---- interface for the package's other modules ----------------------------------------

namespace {
ShotNotesRelease g_shot_notes_release = nullptr;
}  // namespace

void set_shot_notes_release(ShotNotesRelease release) { g_shot_notes_release = release; }

JSONexportable::~JSONexportable() {
    if (shot_notes && g_shot_notes_release) g_shot_notes_release(shot_notes);
}

py::object JSONexportable::content_k(py::handle) { return py::tuple(); }
py::object JSONexportable::content_v(py::handle) { return py::tuple(); }
bool JSONexportable::content_v_hash(py::handle, Py_hash_t *) { return false; }

py::handle exportable_type() { return reinterpret_cast<PyObject *>(g_type); }

py::handle exportable_metaclass() { return reinterpret_cast<PyObject *>(g_meta); }

bool holds_exportable_part(PyTypeObject *type) { return g_type && PyType_IsSubtype(type, g_type); }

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
    // own descriptor (a data descriptor, so nothing on the instance can shadow it).
    if (plan_of(Py_TYPE(obj.ptr())).own_idx) {
        if (JSONexportable *p = exportable_of(obj)) {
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

py::object content_k_of(py::handle obj) {
    if (JSONexportable *p = direct_exportable(obj)) return p->content_k(obj);
    return call_method(obj, n.content_k);
}

py::object content_v_of(py::handle obj) {
    if (JSONexportable *p = direct_exportable(obj)) return p->content_v(obj);
    return call_method(obj, n.content_v);
}

py::object get_content_of(py::handle obj) {
    if (direct_exportable(obj)) return get_content_impl(obj);
    return call_method(obj, n.get_content);
}

bool debug_forms_in_force() { return debug_forms(); }

void require_document_name(py::handle obj, py::handle name) {
    // Text of one byte per character holds no surrogate.
    if (PyUnicode_Check(name.ptr()) && PyUnicode_KIND(name.ptr()) == PyUnicode_1BYTE_KIND) return;
    require_debug_name(obj, name);
}

py::handle own_to_json_function() { return g_to_json_fn; }
py::handle own_to_json_member_function() { return g_to_json_member_fn; }
py::handle own_get_content_function() { return g_get_content_fn; }

void add_fast_hash(FastHash hash) {
    for (FastHash &slot : g_fast_hashes) {
        if (slot == hash) return;
        if (!slot) {
            slot = hash;
            return;
        }
    }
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
        py::object old = std::exchange(p->marked, py::reinterpret_borrow<py::object>(Py_True));
        return;  // `old` is released only after the field holds its new value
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
    try {
        p = plan_of(type);
    } catch (...) {
        translate_exception();
        return nullptr;
    }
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

namespace {

// `init()` run on `self`, just made by the class's own allocator: self, or null (self
// released) when the initialiser failed.
template <class Init>
PyObject *init_made(PyObject *self, Init &&init) {
    if (init() < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// pybind11's check after a call of one of its classes that the C++ part was made (the
// instance is consumed on failure); for the package's own classes one look at the instance.
PyObject *require_holder(PyObject *type, PyObject *self) {
    if (Py_TYPE(self) == reinterpret_cast<PyTypeObject *>(type)) {
        auto *inst = reinterpret_cast<py::detail::instance *>(self);
        if (inst->simple_layout && inst->simple_holder_constructed) return self;
    }
    py::detail::values_and_holders vhs(self);
    for (const auto &vh : vhs) {
        if (!vh.holder_constructed() && !vhs.is_redundant_value_and_holder(vh)) {
            PyErr_Format(PyExc_TypeError, "%.200s.__init__() must be called when overriding __init__",
                         py::detail::get_fully_qualified_tp_name(vh.type->type).c_str());
            Py_DECREF(self);
            return nullptr;
        }
    }
    return self;
}

// Whether a call of class `t` may run the plan's initialiser directly: one of the
// package's own classes laid out by new_exportable, which still has the initialiser and
// the allocator its plan was made with.
bool runs_own_init(PyTypeObject *t, const ClassPlan &p) {
    return p.own && p.ti && p.init && p.make && t->tp_init == p.init && t->tp_new == p.make;
}

// Calling one of the package's own exportable classes: the host's type call, and then
// pybind11's check that the C++ part was made, which for these classes is one look at
// the instance (their tp_new makes it); every other class gets pybind11's call itself.
PyObject *exportable_meta_call(PyObject *type, PyObject *args, PyObject *kwargs) {
    auto *t = reinterpret_cast<PyTypeObject *>(type);
    ClassPlan p;
    try {
        p = plan_of(t);
    } catch (...) {
        translate_exception();
        return nullptr;
    }
    if (!p.own || !p.ti) return g_meta_call(type, args, kwargs);
    PyObject *self;
    if (runs_own_init(t, p)) {
        // The host's type call as it runs for these classes, with the plan already at hand.
        self = t->tp_new(t, args, kwargs);
        if (!self) return nullptr;
        if (Py_TYPE(self) == t) {
            self = init_made(self, [&, self] { return p.init(self, args, kwargs); });
            if (!self) return nullptr;
            if (p.untrack) untrack_if_atomic(self);
        } else if (PyObject_TypeCheck(self, t) && Py_TYPE(self)->tp_init) {
            if (Py_TYPE(self)->tp_init(self, args, kwargs) < 0) {
                Py_DECREF(self);
                return nullptr;
            }
        }
    } else {
        self = PyType_Type.tp_call(type, args, kwargs);
        if (!self) return nullptr;
    }
    return require_holder(type, self);
}

// A new tuple of the call's positional arguments (null with an error set).
PyObject *tuple_of(PyObject *const *args, Py_ssize_t nargs) {
    PyObject *tuple = PyTuple_New(nargs);
    if (tuple)
        for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    return tuple;
}

// The initialisers that can take their arguments in place, each beside the initialiser
// slot it stands for (a handful of classes: searched in order).
struct VectorInitEntry {
    initproc init;
    VectorInit vinit;
};
constexpr size_t kVectorInits = 16;
VectorInitEntry g_vector_inits[kVectorInits];
size_t g_vector_init_count = 0;

VectorInit vector_init_for(initproc init) {
    for (size_t i = 0; i < g_vector_init_count; ++i)
        if (g_vector_inits[i].init == init) return g_vector_inits[i].vinit;
    return nullptr;
}

// A call of one of these classes as the host makes it for other callables, the arguments
// in a tuple and the keywords in a dict, through the metaclass's call.
PyObject *call_with_tuple(PyObject *callable, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *tuple = tuple_of(args, nargs);
    if (!tuple) return nullptr;
    PyObject *kwargs = nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        kwargs = PyDict_New();
        for (Py_ssize_t i = 0; kwargs && i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) Py_CLEAR(kwargs);
        }
        if (!kwargs) {
            Py_DECREF(tuple);
            return nullptr;
        }
    }
    PyObject *result = Py_TYPE(callable)->tp_call(callable, tuple, kwargs);
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return result;
}

// The call of a class that has an initialiser taking its arguments in place (its
// tp_vectorcall, which the host uses for calls of the class itself and never for a
// subclass): with positional arguments only, and while the class keeps its own allocator
// and initialiser and the metaclass its call, the instance is made and initialised
// without an argument tuple; any other call is the type call as above.
PyObject *exportable_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *t = reinterpret_cast<PyTypeObject *>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if ((!kwnames || PyTuple_GET_SIZE(kwnames) == 0) && Py_TYPE(callable)->tp_call == exportable_meta_call) {
        ClassPlan p;
        try {
            p = plan_of(t);
        } catch (...) {
            translate_exception();
            return nullptr;
        }
        if (p.vinit && runs_own_init(t, p)) {
            static PyObject *const no_args = PyTuple_New(0);  // kept for the process
            PyObject *self = t->tp_new(t, no_args, nullptr);
            if (!self) return nullptr;
            if (Py_TYPE(self) == t) {
                self = init_made(self, [&, self] { return p.vinit(self, args, nargs); });
                if (!self) return nullptr;
                if (p.untrack) untrack_if_atomic(self);
                return require_holder(callable, self);
            }
            Py_DECREF(self);  // not one of ours after all: the type call answers
        }
    }
    return call_with_tuple(callable, args, nargs, kwnames);
}

}  // namespace

void untrack_when_atomic(py::handle cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    for (py::handle base : py::reinterpret_borrow<py::tuple>(type->tp_mro))
        if (made_by_package(reinterpret_cast<PyTypeObject *>(base.ptr()))) guard_stores(reinterpret_cast<PyTypeObject *>(base.ptr()));
    hold_for_life(cls);
    type->tp_setattro = exportable_setattro;
    PyType_Modified(type);
}

void track_for_store(py::handle obj, py::handle value) { track_for_store(obj.ptr(), value.ptr()); }

void track_object(py::handle obj) { track(obj.ptr()); }

bool generic_setattro(PyTypeObject *type) {
    return type->tp_setattro == PyObject_GenericSetAttr || type->tp_setattro == exportable_setattro;
}

int init_with_tuple(initproc init, PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *tuple = tuple_of(args, nargs);
    if (!tuple) return -1;
    int rc = init(self, tuple, nullptr);
    Py_DECREF(tuple);
    return rc;
}

void install_vector_init(py::handle cls, initproc init, VectorInit vinit) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    // Classes of the metaclass are called through their tp_vectorcall where they have one;
    // the others (subclasses made by scripts: the slot is not inherited) keep it null and
    // get the metaclass's call.
    if (Py_TYPE(cls.ptr()) != g_meta) return;
    if (!vector_init_for(init)) {
        if (g_vector_init_count == kVectorInits) return;
        g_vector_inits[g_vector_init_count++] = {init, vinit};
    }
    type->tp_vectorcall = exportable_vectorcall;
    PyType_Modified(type);
}

// ---- module body --------------------------------------------------------------------

void exec_base_jsonexportable(py::module_ m) {
    if (!n.content_k) {
        n = Names{intern("content_k"), intern("content_v"), intern("get_content"), intern("__hash__"),
                  intern("_instances"), intern("_instance_dict"), intern("typename"), intern("level"),
                  intern("debuglog_register_messages"), intern("logger"), intern("configuration"),
                  intern("to_tuple"), intern("items"), intern("get"), intern("clear"), intern("sort"),
                  intern("key"), intern("register"), intern("mark"), intern("to_json"),
                  intern("to_json_member"), intern("_idx")};
        g_key_first = import("operator").attr("itemgetter")(0).release().ptr();
    }
    PyObject *old_globals = std::exchange(g_globals, py::object(m.attr("__dict__")).release().ptr());
    Py_XDECREF(old_globals);

    m.attr("logging") = import("logging");
    from_import(m, "typing", {"Any", "ClassVar"});
    from_import(m, "velmarin_sequence_generator.base.configuration", {"Configuration"});
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("configuration") = m.attr("Configuration")();
    m.attr("garbage_collection_warning_threshold") = 100;

    def_function(
        m, "to_tuple", [](py::handle d, py::handle use_idx) { return to_tuple_impl(d); }, py::arg("d"),
        py::arg("use_idx") = true);
    annotate(m.attr("to_tuple"),
             {{"d", "list[Any] | tuple[Any] | dict[Any, Any]"}, {"use_idx", "bool"}, {"return", "tuple[Any, ...]"}});
    set_doc(m.attr("to_tuple"),
            "Return ``d`` (a list, tuple or dict, nested to any depth; None gives ``(None,)``) as a\n"
            "nested tuple that can be hashed: a dict becomes its items sorted by key, and a\n"
            "registered exportable object stands as its index.\n\n"
            "Raises TypeError for any other type.");
    PyObject *old_fn = std::exchange(g_to_tuple, py::object(m.attr("to_tuple")).release().ptr());
    Py_XDECREF(old_fn);

    if (g_type) {
        // The module runs again (a reload): the C++ class exists once per process.
        m.attr("JSONexportable") = exportable_type();
    } else {
        define_class(m);
    }
}

}  // namespace vsg
