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

// The fixed fields of an exportable object. A null object is a field that is not set:
// reading it from Python raises AttributeError, as an unset slot does.
//
// C++ subclasses give their content by overriding content_k / content_v below (and do
// not bind Python methods of those names themselves: the base's bound methods call the
// virtuals). For an object whose type is exactly one of the package's C++ classes the
// base calls the virtuals directly; for any other object (a Python subclass) it calls
// the methods through Python, so Python overrides are honoured.
struct JSONexportable {
    virtual ~JSONexportable();

    // The C++ parts are made and freed with the interpreter lock held (by the classes'
    // tp_new and by pybind11's deallocation), one or more per parameter and event a script
    // builds: the interpreter's small-object allocator serves them.
    static void *operator new(std::size_t size) {
        void *p = PyMem_Malloc(size);
        if (!p) throw std::bad_alloc();
        return p;
    }
    static void operator delete(void *p) noexcept { PyMem_Free(p); }

    // Content keys and values of this class; the base has none.
    virtual py::object content_k(py::handle self);
    virtual py::object content_v(py::handle self);
    // hash(self.content_v()) taken straight from the fields, without making the tuple:
    // true with *out set (-1 with an error set when a member cannot be hashed), false
    // when the class has no such shortcut (the tuple is made and hashed then).
    virtual bool content_v_hash(py::handle self, Py_hash_t *out);

    py::object content_cache;  // _content_cache
    py::object hash_cache;     // _hash_cache
    py::object idx;            // _idx
    py::object marked;         // _marked
    py::object name;           // _name

    // Visits the fields for the garbage collector. Every collection runs this for each
    // tracked event, so unset fields and None (never collected) are skipped here rather
    // than handed to `visit`.
    int visit_fields(visitproc visit, void *arg) const {
        for (const py::object *f : {&content_cache, &hash_cache, &idx, &marked, &name})
            if (PyObject *o = f->ptr(); o && o != Py_None)
                if (int r = visit(o, arg)) return r;
        return 0;
    }

    // Set once the object has been added to a sequence (or given to a loop or fork);
    // from then on its public mutating methods refuse (see refuse_if_added).
    bool added = false;
};

// Objects of `family` (a class made from JSONexportable) and of its subclasses hold the C++
// part that `make` makes (of a class derived from JSONexportable alone, for state of that
// family only) in place of a plain JSONexportable. Called once, while the family's module
// is set up, before any object of it is made.
void make_parts_for(py::handle family, void *(*make)());

// The Python class object JSONexportable (valid once its module has been imported).
py::handle exportable_type();

// The metaclass of the exportable classes (derived from pybind11's): a C++ class of the
// package that derives from JSONexportable is made with it (py::metaclass), as type()
// makes the others from their bases.
py::handle exportable_metaclass();

// The C++ part of obj, or nullptr when obj is no JSONexportable.
JSONexportable *exportable_of(py::handle obj);

// The one rule for fast paths: the C++ part of obj when type(obj) is exactly one of the
// package's own C++ classes (so its overridable methods may run as direct C++ calls);
// nullptr for Python subclasses and for anything that is no JSONexportable.
JSONexportable *direct_exportable(py::handle obj);

// obj._idx: read from the C++ part where the class's lookup finds the base's own field
// descriptor, else looked up as an attribute.
py::object exportable_idx(py::handle obj);

// A class's hash computed in C++: true with *out set to what the interpreter's hash() gives for
// obj, false when obj is none it answers for. The content hash asks these for the
// members of content tuples before it asks the interpreter. It runs no Python code.
using FastHash = bool (*)(PyObject *obj, Py_hash_t *out);
void add_fast_hash(FastHash hash);

// The hash the interpreter gives a tuple of these items, each hashed as the content hash hashes
// the members of a content tuple (-1 with an error set when one cannot be hashed).
Py_hash_t items_hash(PyObject *const *items, Py_ssize_t len);
// items_hash where every member's hash is known without running Python code (so the
// items need not be held meanwhile): false, with nothing set, where one is not.
bool quiet_items_hash(PyObject *const *items, Py_ssize_t len, Py_hash_t *out);

// obj.content_k(), obj.content_v(), obj.get_content() with that dispatch rule.
py::object content_k_of(py::handle obj);
py::object content_v_of(py::handle obj);
py::object get_content_of(py::handle obj);

// JSONexportable.mark(obj) as the base defines it.
void mark_exportable(py::handle obj);

// While an observer is installed, every write of an exportable object's `_marked` field
// (by mark() or by assignment) first tells it the object and the value the field held
// (null when unset). The export learns so what marking the main sequence reaches.
// Returns the observer installed before; pass nullptr to remove it.
using MarkObserver = void (*)(void *context, py::handle obj, const py::object &before);
MarkObserver observe_marks(MarkObserver observer, void *context);

// obj.register() and obj.mark(): the base's own body runs directly where the lookup on
// obj finds the base's own method, as calling it would; anything else is called.
py::object register_of(py::handle obj);
void mark_of(py::handle obj);

// The package's own `mark` bodies, each known by the function object its class holds.
// own_mark_of(obj) gives the body that calling obj.mark() would run where obj's class
// finds one of them and obj holds no attribute `mark` of its own; null otherwise (the
// method must then be called). The bodies write `_marked` through the fields, so an
// observer of marks sees the same writes either way.
using MarkBody = void (*)(py::handle);
void add_own_mark(py::handle fn, MarkBody body);
MarkBody own_mark_of(py::handle obj);

// An element added to a sequence is final for the script: the parent's clock counted it
// as it was, and the registry may have filed it as one object with equal elements held
// elsewhere. mark_added records that obj (any exportable; others are ignored) was added.
void mark_added(py::handle obj);
bool is_added(py::handle obj);

// RuntimeError naming obj (its kind and name) and `operation` when obj was added to a
// sequence. The library's own changes (a fork's padding) go to objects of its own that
// no script holds, never through this check.
void refuse_if_added(py::handle obj, const char *operation);

// ---- what an export in progress refuses -----------------------------------------------------
//
// An export numbers the objects of the registry families, writes entries that refer to them
// by those numbers and to the system's channels and readout, and at its end empties the
// families and replaces the readout itself. Code that runs meanwhile in the exporting thread
// (an override that the export calls, a finalizer that a collection runs inside it) must not
// change what the document refers to; other threads wait for the shared lock. The export
// tells the base how far it has come, and every operation that would change those things asks
// refuse_during_export first.
enum class ExportStage : unsigned char {
    idle,        // no export runs
    running,     // the families, the system's channel table and its readout are the export's
    numbering,   // from its marking of the main sequence on: no new object may be filed either
    committing,  // its document is made, and it empties the families and replaces the readout
};
extern ExportStage g_export_stage;  // read and written with the shared lock held
inline void set_export_stage(ExportStage stage) { g_export_stage = stage; }

// The operations that an export in progress refuses: a family's clear(), the system's clear()
// and clear_readout() (until the export does both itself), and the filing of a new object
// (once the export numbers the objects filed).
enum class DuringExport { clear_family, clear_system, replace_readout, file_new };

// Raises RuntimeError when the export in progress refuses `op`; `subject` is the class whose
// clear() was called, or the object to be filed (unused for the system's operations).
[[noreturn]] void raise_refused_during_export(DuringExport op, py::handle subject);
inline void refuse_during_export(DuringExport op, py::handle subject) {
    ExportStage stage = g_export_stage;
    bool refused = op == DuringExport::file_new
                       ? stage == ExportStage::numbering || stage == ExportStage::committing
                       : stage == ExportStage::running || stage == ExportStage::numbering;
    if (refused) raise_refused_during_export(op, subject);
}

// Whether the entry and reference forms are the debug forms now (the own level of the
// module's logger at DEBUG or lower), as to_json and to_json_member decide at each call.
bool debug_forms_in_force();

// The refusal of a debug-form name `name` of `obj` that no document writer can hold (a
// lone surrogate), as to_json and to_json_member make it.
void require_document_name(py::handle obj, py::handle name);

// The base's own functions to_json, to_json_member and get_content as the class holds them.
py::handle own_to_json_function();
py::handle own_to_json_member_function();
py::handle own_get_content_function();

// obj.to_json() and obj.to_json_member() by the same rule.
py::object to_json_of(py::handle obj);
py::object to_json_member_of(py::handle obj);

// The C++ part of an exportable instance for the garbage collector's traverse and clear
// (no lookup, no allocation); nullptr when the instance holds none.
inline JSONexportable *exportable_for_gc(PyObject *self) {
    auto *inst = reinterpret_cast<py::detail::instance *>(self);
    if (!inst->simple_layout || !inst->simple_holder_constructed) return nullptr;
    return static_cast<JSONexportable *>(inst->simple_value_holder[0]);
}

// Fills the instance of a freshly allocated object of `type` with a default-made T when
// T is the nearest C++ class of `type`, so that its fields exist before (and without)
// any __init__, as slots do. Install it as tp_new of a C++ subclass through
// py::custom_type_setup; for other types it only allocates.
PyObject *new_with_value(PyTypeObject *type, const std::type_info &cpp_type, void *(*make)());

// As new_with_value; for the package's own classes the instance is laid out directly
// (the class's layout looked up once), and `hold` puts the class's holder (a
// std::unique_ptr<T>) of a made value at the given address.
PyObject *new_exportable(PyTypeObject *type, const std::type_info &cpp_type, void *(*make)(),
                         void (*hold)(void *holder, void *value));

template <typename T>
PyObject *exportable_tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    return new_exportable(
        type, typeid(T), [] { return static_cast<void *>(new T()); },
        [](void *holder, void *value) { new (holder) std::unique_ptr<T>(static_cast<T *>(value)); });
}

// Objects of `cls` (one of the package's own exportable classes, made with type()) that its
// own call makes are untracked by the garbage collector when everything they refer to is
// atomic: objects of types it does not track, objects the package holds for the life of
// the process (hold_for_life), exact tuples of those. As the interpreter does for a dict,
// every store into such an object tracks it again first unless what is stored is atomic:
// the class gets an assignment of its own, and the descriptors of slots and of the
// instance dict along its bases are replaced by ones that track (with PyType_Modified).
// Called once per class while its module is set up, after the slots' offsets are read.
void untrack_when_atomic(py::handle cls);

// What C++ code that stores into an object of such a class calls first: tracks obj again
// unless value is atomic. track_object(obj) tracks it whatever is stored (an initialiser
// that runs again on a made object).
void track_for_store(py::handle obj, py::handle value);
void track_object(py::handle obj);

// Every write of C++ code into a field of an exportable object (a member of its C++ part or
// an object slot) goes through store_field: obj is tracked again first unless `value` is
// atomic (a value of a type the collector never tracks, an int for example, is told here
// without a call), then the field takes `value`. Returns what the field held, released by
// the caller after the write (or kept to be put back).
inline py::object store_field(py::handle obj, py::object &field, py::object value) {
    if (value && PyType_IS_GC(Py_TYPE(value.ptr()))) track_for_store(obj, value);
    return std::exchange(field, std::move(value));
}
inline py::object store_field(py::handle obj, PyObject *&slot, py::handle value) {
    if (PyType_IS_GC(Py_TYPE(value.ptr()))) track_for_store(obj, value);
    return py::reinterpret_steal<py::object>(std::exchange(slot, Py_NewRef(value.ptr())));
}

// Whether objects of `type` are assigned attributes by the interpreter's generic
// assignment, or by the one untrack_when_atomic gives, which stores the same.
bool generic_setattro(PyTypeObject *type);

// An initialiser of one of the package's own classes taking its positional arguments in
// place (as its tp_init would take them in a tuple, without keywords).
using VectorInit = int (*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

// Calls of `cls` itself (not of a subclass) with positional arguments only run `vinit`
// instead of `init`, the class's initialiser slot, without an argument tuple: while the
// class keeps `init` and its own allocator. Any other call is the type call as before.
void install_vector_init(py::handle cls, initproc init, VectorInit vinit);

// init(self, args as a tuple, no keywords): what a VectorInit does with a call it does not
// bind itself (a count of arguments the initialiser refuses, with the interpreter's message).
int init_with_tuple(initproc init, PyObject *self, PyObject *const *args, Py_ssize_t nargs);

}  // namespace vsg
