// C++ side of velmarin_sequence_generator.base.jsonexportable.JSONexportable, the base
// of every object that is filed in a registry family and written into the sequence
// document. Other modules derive their exportable classes from it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>

namespace vsg {

namespace py = pybind11;

// The fixed fields of an exportable object; a null one is unset (AttributeError, as an
// unset slot). C++ subclasses override content_k / content_v; the base calls them directly
// only where type(obj) is exactly a package C++ class, so Python overrides are honoured.
struct JSONexportable {
    virtual ~JSONexportable();

    // Made and freed with the interpreter lock held, one or more per parameter and event:
    // pymalloc serves them.
    static void *operator new(std::size_t size) {
        void *p = PyMem_Malloc(size);
        if (!p) throw std::bad_alloc();
        return p;
    }
    static void operator delete(void *p) noexcept { PyMem_Free(p); }

    // Content keys and values of this class; the base has none.
    virtual py::object content_k(py::handle self);
    virtual py::object content_v(py::handle self);
    // hash(self.content_v()) from the fields without the tuple: true with *out set (-1 with
    // an error set), false where the class has no such shortcut.
    virtual bool content_v_hash(py::handle self, Py_hash_t *out);

    py::object content_cache;  // _content_cache
    py::object hash_cache;     // _hash_cache
    py::object idx;            // _idx
    py::object marked;         // _marked
    py::object name;           // _name

    // tp_traverse of the fields; every collection runs it per tracked event, so unset
    // fields and None are skipped rather than handed to `visit`.
    int visit_fields(visitproc visit, void *arg) const {
        for (const py::object *f : {&content_cache, &hash_cache, &idx, &marked, &name})
            if (PyObject *o = f->ptr(); o && o != Py_None)
                if (int r = visit(o, arg)) return r;
        return 0;
    }

    // Set once added to a sequence (or given to a loop or fork): see refuse_if_added.
    bool added = false;
};

// Objects of `family` and its subclasses hold the C++ part `make` makes (state of that
// family only) in place of a plain JSONexportable. Called once, before any object is made.
void make_parts_for(py::handle family, void *(*make)());

// The Python class object JSONexportable (valid once its module has been imported).
py::handle exportable_type();

// The metaclass of the exportable classes (derived from pybind11's), for py::metaclass.
py::handle exportable_metaclass();

// The C++ part of obj, or nullptr when obj is no JSONexportable.
JSONexportable *exportable_of(py::handle obj);

// The one rule for fast paths: the C++ part of obj when type(obj) is exactly one of the
// package's own C++ classes; nullptr for Python subclasses and non-exportables.
JSONexportable *direct_exportable(py::handle obj);

// obj._idx: read from the C++ part where the class's lookup finds the base's own field
// descriptor, else looked up as an attribute.
py::object exportable_idx(py::handle obj);

// hash(obj) computed in C++ without running Python code (false: not one it answers for);
// the content hash asks these for the members of content tuples first.
using FastHash = bool (*)(PyObject *obj, Py_hash_t *out);
void add_fast_hash(FastHash hash);

// hash(tuple(items)), each member hashed as the content hash does (-1 with an error set).
Py_hash_t items_hash(PyObject *const *items, Py_ssize_t len);
// items_hash where no member's hash runs Python code (so the items need not be held);
// false, with nothing set, otherwise.
bool quiet_items_hash(PyObject *const *items, Py_ssize_t len, Py_hash_t *out);

// obj.content_k(), obj.content_v(), obj.get_content() with that dispatch rule.
py::object content_k_of(py::handle obj);
py::object content_v_of(py::handle obj);
py::object get_content_of(py::handle obj);

// JSONexportable.mark(obj) as the base defines it.
void mark_exportable(py::handle obj);

// While installed, every write of a `_marked` field first tells the observer the object
// and the value held before (null: unset): the export learns what marking reaches.
// Returns the observer installed before; nullptr removes it.
using MarkObserver = void (*)(void *context, py::handle obj, const py::object &before);
MarkObserver observe_marks(MarkObserver observer, void *context);

// obj.register() and obj.mark(): the base's own body runs directly where the lookup on
// obj finds the base's own method, as calling it would; anything else is called.
py::object register_of(py::handle obj);
void mark_of(py::handle obj);

// The package's own `mark` bodies, known by their function objects. own_mark_of(obj) is
// the body obj.mark() would run, or null where obj's lookup finds another (call it then).
using MarkBody = void (*)(py::handle);
void add_own_mark(py::handle fn, MarkBody body);
MarkBody own_mark_of(py::handle obj);

// An element added to a sequence is final for the script: the parent's clock counted it,
// and the registry may have filed it as one object with equal elements elsewhere.
void mark_added(py::handle obj);
bool is_added(py::handle obj);

// RuntimeError naming obj and `operation` when obj was added to a sequence.
void refuse_if_added(py::handle obj, const char *operation);

// ---- what an export in progress refuses -----------------------------------------------------
//
// An export numbers the filed objects, refers to them and to the system's channels and
// readout, and at its end empties the families and replaces the readout. Code run meanwhile
// in its thread (an override, a finalizer) must not change those; other threads wait for the
// shared lock.
enum class ExportStage : unsigned char {
    idle,        // no export runs
    running,     // the families, the system's channel table and its readout are the export's
    numbering,   // from its marking of the main sequence on: no new object may be filed either
    committing,  // its document is made, and it empties the families and replaces the readout
};
extern ExportStage g_export_stage;  // read and written with the shared lock held
inline void set_export_stage(ExportStage stage) { g_export_stage = stage; }

enum class DuringExport { clear_family, clear_system, replace_readout, file_new };

// RuntimeError where the export in progress refuses `op`; `subject`: the class cleared or
// the object to be filed.
[[noreturn]] void raise_refused_during_export(DuringExport op, py::handle subject);
inline void refuse_during_export(DuringExport op, py::handle subject) {
    ExportStage stage = g_export_stage;
    bool refused = op == DuringExport::file_new
                       ? stage == ExportStage::numbering || stage == ExportStage::committing
                       : stage == ExportStage::running || stage == ExportStage::numbering;
    if (refused) raise_refused_during_export(op, subject);
}

// Whether to_json and to_json_member write the debug forms now (logger level <= DEBUG).
bool debug_forms_in_force();

// Refuses a debug-form name that no document writer can hold (a lone surrogate).
void require_document_name(py::handle obj, py::handle name);

// The base's own functions to_json, to_json_member and get_content as the class holds them.
py::handle own_to_json_function();
py::handle own_to_json_member_function();
py::handle own_get_content_function();

// obj.to_json() and obj.to_json_member() by the same rule.
py::object to_json_of(py::handle obj);
py::object to_json_member_of(py::handle obj);

// The C++ part for tp_traverse and tp_clear (no lookup, no allocation); nullptr: none.
inline JSONexportable *exportable_for_gc(PyObject *self) {
    auto *inst = reinterpret_cast<py::detail::instance *>(self);
    if (!inst->simple_layout || !inst->simple_holder_constructed) return nullptr;
    return static_cast<JSONexportable *>(inst->simple_value_holder[0]);
}

// tp_new of a C++ subclass (py::custom_type_setup): the instance gets a default-made T
// where T is the nearest C++ class of `type`, so its fields exist without any __init__,
// as slots do. `hold` puts the holder (std::unique_ptr<T>) of a made value in place.
PyObject *new_exportable(PyTypeObject *type, const std::type_info &cpp_type, void *(*make)(),
                         void (*hold)(void *holder, void *value));

template <typename T>
PyObject *exportable_tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    return new_exportable(
        type, typeid(T), [] { return static_cast<void *>(new T()); },
        [](void *holder, void *value) { new (holder) std::unique_ptr<T>(static_cast<T *>(value)); });
}

// Objects that the own call of `cls` (a package class made with type()) makes are
// untracked when all they refer to is atomic (untracked types, hold_for_life objects,
// exact tuples of those). As for a dict, every store tracks them again first unless the
// value is atomic: the class's tp_setattro and its slot and __dict__ descriptors do so.
// Called once per class at set-up, after the slots' offsets are read.
void untrack_when_atomic(py::handle cls);

// Tracks obj again unless value is atomic; track_object tracks it whatever is stored.
void track_for_store(py::handle obj, py::handle value);
void track_object(py::handle obj);

// Every C++ write into an exportable's field (C++ member or object slot): obj is tracked
// again first unless `value` is atomic (an untracked type is told without a call). Returns
// what the field held, released by the caller after the write.
inline py::object store_field(py::handle obj, py::object &field, py::object value) {
    if (value && PyType_IS_GC(Py_TYPE(value.ptr()))) track_for_store(obj, value);
    return std::exchange(field, std::move(value));
}
inline py::object store_field(py::handle obj, PyObject *&slot, py::handle value) {
    if (PyType_IS_GC(Py_TYPE(value.ptr()))) track_for_store(obj, value);
    return py::reinterpret_steal<py::object>(std::exchange(slot, Py_NewRef(value.ptr())));
}

// Whether tp_setattro of `type` is PyObject_GenericSetAttr or untrack_when_atomic's.
bool generic_setattro(PyTypeObject *type);

// An initialiser taking its positional arguments in place (tp_init without the tuple).
using VectorInit = int (*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

// Positional-only calls of `cls` itself run `vinit` in place of its tp_init `init`, while
// the class keeps `init` and its own allocator; any other call is the type call.
void install_vector_init(py::handle cls, initproc init, VectorInit vinit);

// init(self, tuple(args), NULL): for the calls a VectorInit does not bind itself.
int init_with_tuple(initproc init, PyObject *self, PyObject *const *args, Py_ssize_t nargs);

}  // namespace vsg
