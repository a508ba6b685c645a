// The parts of the exportable base shared by its sources (jsonexportable.cpp: the class and
// the module; _fields: the fields, the plans, the untracking; _content: the content forms and
// hash; _registry: filing and marking). Private to them.
#pragma once

#include <pybind11/pybind11.h>

#include <array>

#include "support/errors.hpp"
#include "support/interop.hpp"
#include "support/module_globals.hpp"
#include "support/recursion.hpp"
#include "support/shared_lock.hpp"
#include "support/type_plan.hpp"
#include "support/values.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"

namespace vsg::jx {

// Process-wide handles, deliberately leaked so that nothing runs at interpreter exit.
extern PyObject *g_globals;          // namespace of the module (the latest one imported)
extern PyTypeObject *g_type;         // the class JSONexportable
extern const py::detail::type_info *g_ti;
extern PyObject *g_counter;          // value of JSONexportable._global_instance_counter
extern PyObject *g_to_tuple;         // the module function to_tuple
extern PyObject *g_key_first;        // operator.itemgetter(0), the sort key of to_tuple
extern MarkObserver g_mark_observer; // told of every write of a `_marked` field while set
extern void *g_mark_context;
extern PyObject *g_register_fn;      // the class's own functions register and mark
extern PyObject *g_mark_fn;
extern PyObject *g_to_json_fn;       // and to_json
extern PyObject *g_to_json_member_fn;  // and to_json_member
extern PyObject *g_get_content_fn;   // and get_content
extern PyObject *g_idx_descr;        // the class's descriptor of the field `_idx` (held)
extern getattrofunc g_meta_getattro; // the attribute lookup of the exportable classes' metaclass
extern PyTypeObject *g_meta;         // the metaclass of the exportable classes
extern ternaryfunc g_meta_call;      // the call of pybind11's metaclass, which g_meta derives from
extern Py_hash_t g_none_hash;        // hash(None), taken when the module is made (0: not yet)

// Interned attribute names used on hot paths.
struct Names {
    PyObject *content_k, *content_v, *get_content, *hash, *instances, *instance_dict, *typename_, *level,
        *debuglog_register_messages, *logger, *configuration, *to_tuple, *items, *get, *clear, *sort, *key,
        *register_, *mark, *to_json, *to_json_member, *idx;
};
extern Names n;

// ---- plans per exact class (_fields) ---------------------------------------------------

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
    // Their traverse is the interpreter's subtype_traverse down to the base's: it visits
    // the object slots at `slots`, the managed __dict__ and the base's fields (the class
    // itself is held for life), so only those values are looked at per object.
    bool untrack = false;
    unsigned char nslots = 0;
    std::array<Py_ssize_t, 4> slots{};
    // What makes the C++ part of the class's objects where its family has one of its own
    // (make_parts_for); null: a plain JSONexportable.
    void *(*make_part)() = nullptr;
};

ClassPlan plan_of(PyTypeObject *type);
// plan_of for a C slot: false with the Python error set where the plan cannot be made.
inline bool plan_for_slot(PyTypeObject *type, ClassPlan &out) noexcept {
    try {
        out = plan_of(type);
        return true;
    } catch (...) {
        translate_exception();
        return false;
    }
}
// The initialiser taking its arguments in place that stands for `init` (null: none).
VectorInit vector_init_for(initproc init);

// ---- helpers (_fields) -----------------------------------------------------------------

inline py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }
// value >= 0 as the interpreter evaluates it: an index (a small int) told in place, anything
// else by non_negative_in_full.
bool non_negative_in_full(py::handle value);

inline bool non_negative(py::handle value) {
    PyObject *o = value.ptr();
    if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(o)))
        return PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(o)) >= 0;
    return non_negative_in_full(value);
}

// A module global, looked up when it is used.
ModuleGlobals &base_globals();
py::object global(PyObject *name);

// ---- fields (_fields) ------------------------------------------------------------------

enum Field : int { kContentCache, kHashCache, kIdx, kMarked, kName, kFieldCount };

inline constexpr const char *kFieldNames[kFieldCount] = {"_content_cache", "_hash_cache", "_idx", "_marked", "_name"};
inline constexpr py::object JSONexportable::*kFieldMembers[kFieldCount] = {
    &JSONexportable::content_cache, &JSONexportable::hash_cache, &JSONexportable::idx, &JSONexportable::marked,
    &JSONexportable::name};

[[noreturn]] void raise_unset(py::handle self, Field f);
// self.<field>: the C++ field of an exportable object, the attribute of anything else.
py::object get_field(py::handle self, Field f);
void set_field(py::handle self, Field f, py::object value);
extern PyGetSetDef kFieldDescriptors[];
int exportable_traverse(PyObject *self, visitproc visit, void *arg);
int exportable_clear(PyObject *self);

// Tracks obj again before `value` is stored in it, unless value is atomic; tracks obj.
void track_for_store(PyObject *obj, PyObject *value);
void track(PyObject *obj);
// Untracks self (just made and initialised by its class's own call, whose plan is `p`)
// when its contents are atomic; the assignment of the classes whose objects may be untracked.
void untrack_if_atomic(PyObject *self, const ClassPlan &p);
int exportable_setattro(PyObject *self, PyObject *name, PyObject *value);

// ---- content (_content) ----------------------------------------------------------------

py::object call_method(py::handle self, PyObject *name);
py::object get_content_impl(py::handle self);
bool debug_forms();
void require_debug_name(py::handle self, py::handle name);
py::object to_json_impl(py::handle self);
py::object to_json_member_impl(py::handle self);
py::object to_tuple_impl(py::handle d);
Py_hash_t exportable_tp_hash(PyObject *self);
py::object exportable_eq(py::handle self, py::handle other);

// ---- registration (_registry) ----------------------------------------------------------

py::object register_impl(py::handle self);

// ---- class calls (jsonexportable.cpp) --------------------------------------------------

PyObject *exportable_meta_call(PyObject *type, PyObject *args, PyObject *kwargs);

}  // namespace vsg::jx
