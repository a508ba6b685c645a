// The main-sequence export of velmarin_sequence_generator.sequence.sequence: marking, filing
// again, clean-up and numbering, the commit. Module globals are read at the time of use.
//
// An export is all or nothing: it records what it changes (registries, indices and marks,
// the main sequence's fields, the readout) and puts everything back when any step fails,
// the writers included. What the document needs beyond the script's main sequence (the name
// "main", the forced digital wait and its synchronisation) lives in the document alone.
#include "velmarin_sequence_generator/sequence/sequence_export.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/function.hpp"
#include "support/interop.hpp"
#include "support/numpy_scalars.hpp"
#include "support/recursion.hpp"
#include "support/shared_lock.hpp"
#include "support/type_plan.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"
#include "velmarin_sequence_generator/hardware/channel.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"
#include "velmarin_sequence_generator/parameter/parameter.hpp"
#include "velmarin_sequence_generator/sequence/sequence.hpp"
#include "velmarin_sequence_generator/sequence/sequence_export_internal.hpp"

namespace vsg {
namespace exporting {

PyObject *g_convert = nullptr;
PyObject *g_hook = nullptr;
PyObject *g_numpy = nullptr;
PyObject *g_ndarray = nullptr;
PyObject *g_orjson_dumps = nullptr;

PyObject *g_parameter_keys_fn = nullptr;
PyObject *g_parameter_values_fn = nullptr;

// ---- fields of exportable objects ---------------------------------------------------------

// Whether the class `t` finds the base's data descriptors for _idx and _marked (no instance
// attribute can shadow them): its objects' C++ fields are then read and written directly.
bool base_fields(PyTypeObject *t) {
    static TypePlans<bool, 16> plans;
    return plans.get(t, [t] {
        auto *base_type = reinterpret_cast<PyTypeObject *>(exportable_type().ptr());
        if (t->tp_getattro != PyObject_GenericGetAttr || !generic_setattro(t) || !PyType_IsSubtype(t, base_type))
            return false;
        py::object own = checked(PyType_GetDict(base_type));
        for (py::handle name : {VSG_NAME("_idx"), VSG_NAME("_marked")}) {
            PyObject *descriptor = nullptr;
            if (PyDict_GetItemRef(own.ptr(), name.ptr(), &descriptor) < 0) throw py::error_already_set();
            py::object held = py::reinterpret_steal<py::object>(descriptor);
            if (!descriptor || lookup_in_type(t, name.ptr()).ptr() != descriptor) return false;
        }
        return true;
    });
}

JSONexportable *exportable_in(py::handle obj) {
    if (JSONexportable *p = exportable_for_gc(obj.ptr())) return p;
    return exportable_of(obj);
}

JSONexportable *field_owner(py::handle obj) {
    return base_fields(Py_TYPE(obj.ptr())) ? exportable_in(obj) : nullptr;
}

py::object read_idx(py::handle obj) {
    JSONexportable *x = field_owner(obj);
    if (x && x->idx) return x->idx;
    return attr_of(obj, VSG_NAME("_idx"));
}

void write_idx(py::handle obj, py::object value) {
    if (JSONexportable *x = field_owner(obj)) {
        store_field(obj, x->idx, std::move(value));
        return;
    }
    set_attr(obj, VSG_NAME("_idx"), value);
}


}  // namespace exporting

using namespace exporting;

namespace {

// An export runs; it walks what the main sequence reaches (from its registration to its
// commit: no sequence may change then). Used only under the shared lock.
bool g_exporting = false;
bool g_walking = false;

// A set of object addresses (no allocation per member).
class AddressSet {
  public:
    explicit AddressSet(std::size_t n) {
        std::size_t cap = 16;
        while (cap < 2 * n) cap <<= 1;
        slots_.assign(cap, nullptr);
        mask_ = cap - 1;
    }
    // False when `p` was a member already.
    bool insert(PyObject *p) {
        for (std::size_t i = first_slot(p);; i = i + 1) {
            PyObject *&slot = slots_[i & mask_];
            if (slot == p) return false;
            if (!slot) {
                slot = p;
                return true;
            }
        }
    }

  private:
    static std::size_t first_slot(PyObject *p) {
        return (reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ULL >> 20;
    }

    std::vector<PyObject *> slots_;
    std::size_t mask_;
};

// ---- the export -------------------------------------------------------------------------

// The registry families in document order, with the family whose length each one's
// numbers continue after (-1: none).
constexpr const char *kFamilies[] = {"Freq",   "Phase", "Amp",      "FreqSpline",  "PhaseSpline",
                                     "AmpSpline", "Time", "Event", "Sequence", "PIDParameter"};
constexpr int kFamilyCount = 10;
constexpr int kContinues[kFamilyCount] = {-1, -1, -1, 0, 1, 2, -1, -1, 7, -1};

std::vector<py::object> families() {
    std::vector<py::object> out;
    out.reserve(kFamilyCount);
    for (const char *name : kFamilies) out.push_back(sequence_globals().get(interned(name)));
    return out;
}

// A value of an entry with every exportable object in it replaced by its reference form as
// it is now; containers are copied where something was replaced, and read from a copy taken
// first (a reference form may run script code that changes them).
py::object freeze_value(py::handle v, bool &changed) {
    PyObject *p = v.ptr();
    if (PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject *>(exportable_type().ptr()))) {
        changed = true;
        return to_json_member_of(v);
    }
    bool is_tuple = PyTuple_CheckExact(p), is_list = PyList_CheckExact(p);
    if (is_tuple || is_list) {
        RecursionGuard guard(" while fixing the references of a document");
        py::object snapshot = is_tuple ? borrow(p) : checked(PyList_AsTuple(p));
        Py_ssize_t n = PyTuple_GET_SIZE(snapshot.ptr());
        py::list items(n);
        bool any = false;
        for (Py_ssize_t i = 0; i < n; ++i) items[i] = freeze_value(PyTuple_GET_ITEM(snapshot.ptr(), i), any);
        if (!any) return borrow(p);
        changed = true;
        return is_tuple ? checked(PyList_AsTuple(items.ptr())) : py::object(items);
    }
    if (PyDict_CheckExact(p)) {
        RecursionGuard guard(" while fixing the references of a document");
        py::object pairs = checked(PyDict_Items(p));
        py::dict out;
        bool any = false;
        for (py::handle pair : pairs) {
            PyObject *kv = pair.ptr();
            if (PyDict_SetItem(out.ptr(), PyTuple_GET_ITEM(kv, 0), freeze_value(PyTuple_GET_ITEM(kv, 1), any).ptr()) < 0)
                throw py::error_already_set();
        }
        if (!any) return borrow(p);
        changed = true;
        return out;
    }
    return borrow(p);
}

// The document with its references fixed as they are now: before an export gives an object
// of an earlier document a new number, every remembered document is fixed so.
py::object frozen_document(py::handle doc) {
    py::dict out;
    py::object pairs = checked(PyDict_Items(doc.ptr()));
    for (py::handle pair : pairs) {
        py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0), value = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (!PyList_CheckExact(value.ptr())) {
            out[key] = value;
            continue;
        }
        bool unused = false;
        out[key] = freeze_value(value, unused);
    }
    return out;
}

// ---- the record of a cached document ------------------------------------------------------
//
// A sequence whose document an export made keeps a record of it in a slot no attribute names
// (export_record_of): the header, the readout whose lists it holds, its fixed form (None until
// made, see freeze_remembered), the document itself (to tell it from one a script set) and the
// change counts of the sequences it reaches. Only the sequence refers to it, so the collector
// frees a cycle through it as any other.
enum RecordItem : Py_ssize_t { kRecHeader, kRecReadout, kRecFrozen, kRecDoc, kRecReached, kRecItems };

// The record of `seq` when an export of `seq` made the document `cached` (null otherwise).
py::object record_for(py::handle seq, py::handle cached) {
    PyObject **slot = export_record_of(seq);
    if (!slot || !*slot || PyList_GET_ITEM(*slot, kRecDoc) != cached.ptr()) return py::object();
    return borrow(*slot);
}

// The sequences whose record has no fixed form yet: id(weak reference) -> weak reference. An
// entry goes when its document is fixed, or through the callback when the sequence goes.
PyObject *g_unfrozen = nullptr;
PyObject *g_unfrozen_gone = nullptr;

void list_unfrozen(py::handle seq) {
    py::object ref = checked(PyWeakref_NewRef(seq.ptr(), g_unfrozen_gone));
    py::object key = checked(PyLong_FromVoidPtr(ref.ptr()));
    if (PyDict_SetItem(g_unfrozen, key.ptr(), ref.ptr()) < 0) throw py::error_already_set();
}

// Fixes the references of every cached document that still holds live ones.
void freeze_remembered() {
    std::vector<std::pair<py::object, py::object>> listed;  // (key, weak reference)
    PyObject *key, *ref;
    Py_ssize_t pos = 0;
    while (PyDict_Next(g_unfrozen, &pos, &key, &ref)) listed.emplace_back(borrow(key), borrow(ref));
    for (auto &[key, ref] : listed) {
        PyObject *alive = nullptr;
        if (PyWeakref_GetRef(ref.ptr(), &alive) < 0) throw py::error_already_set();
        py::object seq = py::reinterpret_steal<py::object>(alive);
        PyObject **slot = seq ? export_record_of(seq) : nullptr;
        if (slot && *slot && PyList_GET_ITEM(*slot, kRecFrozen) == Py_None) {
            py::object record = borrow(*slot);
            py::object frozen = frozen_document(borrow(PyList_GET_ITEM(record.ptr(), kRecDoc)));
            if (PyList_SetItem(record.ptr(), kRecFrozen, frozen.release().ptr()) < 0) throw py::error_already_set();
        }
        if (PyDict_Pop(g_unfrozen, key.ptr(), nullptr) < 0) throw py::error_already_set();
    }
}

// What the writers write: `doc`, or its fixed form `base` with the header entry of `doc`.
py::object document_to_write(py::handle base, py::handle doc) {
    if (base.is_none()) return borrow(doc.ptr());
    py::object header_key = attr_of(sequence_globals().get(VSG_NAME("Header")), VSG_NAME("typename"));
    py::object out = checked(PyDict_Copy(base.ptr()));
    PyObject *entry = PyDict_GetItemWithError(doc.ptr(), header_key.ptr());
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    out[header_key] = entry ? borrow(entry) : py::none();
    return out;
}

bool non_negative_int(py::handle v) {
    int r = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Keeps in the record of `seq` that its cached document `doc` was made with `header`, and from
// a new export (a `readout` given) the rest of the record (see change_counts). Without a
// readout, `doc` is the same families under another header: the fixed form still holds.
void remember_export(py::handle seq, py::handle header, py::handle doc, py::handle readout, py::handle frozen,
                     py::handle reached) {
    PyObject **slot = export_record_of(seq);
    if (!slot) return;  // (no sequence: its document is served as one a script set)
    if (*slot && readout.is_none()) {
        py::object record = borrow(*slot);
        if (PyList_SetItem(record.ptr(), kRecHeader, header.inc_ref().ptr()) < 0 ||
            PyList_SetItem(record.ptr(), kRecDoc, doc.inc_ref().ptr()) < 0)
            throw py::error_already_set();
        return;
    }
    bool listed = *slot && PyList_GET_ITEM(*slot, kRecFrozen) == Py_None;
    py::list record(static_cast<py::size_t>(kRecItems));
    record[kRecHeader] = header;
    record[kRecReadout] = readout;
    record[kRecFrozen] = frozen;
    record[kRecDoc] = doc;
    record[kRecReached] = reached;
    if (!listed && frozen.is_none()) list_unfrozen(seq);
    // (The record replaced goes last: freeing it may run code.)
    py::object replaced = store_field(seq, *slot, record);
}

// The change count of a sequence (0 for an object without one).
unsigned long long changes_of(py::handle seq) {
    SequencePart *p = sequence_part(seq);
    return p ? p->changes : 0;
}

// The change counts of the sequences a document of `main` reaches: that of `main` (not held
// by its own record), then (sequence, count) for every other sequence among `objects`.
py::list change_counts(py::handle main, const std::vector<py::object> &objects) {
    py::list out;
    out.append(checked(PyLong_FromUnsignedLongLong(changes_of(main))));
    for (auto &obj : objects) {
        if (obj.ptr() == main.ptr()) continue;
        py::object count = checked(PyLong_FromUnsignedLongLong(changes_of(obj)));
        out.append(py::make_tuple(obj, count));
    }
    return out;
}

// Whether an export made `cached` and a sequence it reaches has changed since.
bool outdated(py::handle seq, py::handle cached) {
    py::object record = record_for(seq, cached);
    if (!record) return false;
    py::object reached = borrow(PyList_GET_ITEM(record.ptr(), kRecReached));
    if (!PyList_CheckExact(reached.ptr()) || PyList_GET_SIZE(reached.ptr()) == 0) return false;
    if (changes_of(seq) != PyLong_AsUnsignedLongLong(PyList_GET_ITEM(reached.ptr(), 0))) return true;
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(reached.ptr()); ++i) {
        PyObject *pair = PyList_GET_ITEM(reached.ptr(), i);
        unsigned long long then = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(pair, 1));
        if (changes_of(PyTuple_GET_ITEM(pair, 0)) != then) return true;
    }
    return false;
}

py::str name_text(py::handle seq) {
    PyObject *name = PyObject_GetAttr(seq.ptr(), VSG_NAME("_name").ptr());
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::str("?");
    }
    return py::str(py::reinterpret_steal<py::object>(name));
}

[[noreturn]] void refuse(const std::string &message) {
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    throw py::error_already_set();
}

// The system must be built and hold every channel that the sequence names.
void check_system(py::handle self) {
    py::object system = sequence_globals().get(VSG_NAME("system"));
    if (!truth(attr_of(system, VSG_NAME("_built"))))
        refuse("Cannot export sequence '" + name_text(self).cast<std::string>() +
               "': the system is not built (build it with System().build() before making and exporting events)");
    Py_ssize_t count = py::len(attr_of(system, VSG_NAME("_idx_to_ch")));
    py::object channels = call0(attr_of(self, VSG_NAME("_ch_mask")), VSG_NAME("to_idx_list"));
    py::list missing;
    for (py::handle ch : channels) {
        int r = PyObject_RichCompareBool(ch.ptr(), py::int_(count).ptr(), Py_GE);
        if (r < 0) throw py::error_already_set();
        if (r) missing.append(ch);
    }
    if (py::len(missing) > 0)
        refuse("Cannot export sequence '" + name_text(self).cast<std::string>() + "': it uses channels " +
               py::str(missing).cast<std::string>() + " that the built system does not hold (channels 0 to " +
               std::to_string(count - 1) + "); the system was cleared or rebuilt after its events were made");
}

// The children list of a sequence as the export marked it.
struct Children {
    py::object seq, list;
    Py_ssize_t size;
};

// Script code the export runs may have changed a children list directly: the document would
// then refer to what it does not hold.
void unchanged(const std::vector<Children> &walked) {
    for (const auto &c : walked) {
        PyObject *now = PyObject_GetAttr(c.seq.ptr(), VSG_NAME("_sequences").ptr());
        if (!now) throw py::error_already_set();
        bool same = now == c.list.ptr() && PySequence_Size(now) == c.size;
        Py_DECREF(now);
        if (!same)
            refuse("the children of sequence '" + name_text(c.seq).cast<std::string>() + "' changed during the export");
    }
}

using Commit = std::function<void(py::handle doc)>;

py::object cached_document(py::handle self, py::handle cached, py::handle header, const Commit &before_commit) {
    py::object record = record_for(self, cached);
    if (!record) {
        // A document that no export of this sequence made (a script set it): written as it is.
        if (before_commit) {
            check_document(cached);
            before_commit(cached);
        }
        return borrow(cached.ptr());
    }
    py::object doc = borrow(cached.ptr());
    py::object header_key = attr_of(sequence_globals().get(VSG_NAME("Header")), VSG_NAME("typename"));
    if (PyList_GET_ITEM(record.ptr(), kRecHeader) != header.ptr()) {
        py::object readout = borrow(PyList_GET_ITEM(record.ptr(), kRecReadout));
        doc = checked(PyDict_Copy(cached.ptr()));
        doc[header_key] = header_entry(header, readout);
    }
    if (before_commit) {
        py::object frozen = borrow(PyList_GET_ITEM(record.ptr(), kRecFrozen));
        py::object written = document_to_write(frozen, doc);
        check_document(written);
        before_commit(written);
    }
    if (doc.ptr() != cached.ptr()) {
        set_attr(self, VSG_NAME("_main_dict"), doc);
        remember_export(self, header, doc, py::none(), py::none(), py::none());
    }
    return doc;
}

// Whether the registry `instances` files `obj` itself under `idx` (a missing key is no).
bool files_at(py::handle instances, py::handle idx, py::handle obj) {
    if (PyDict_CheckExact(instances.ptr()) && PyLong_CheckExact(idx.ptr())) {
        // (An int key runs no code: the object found is compared by identity alone.)
        PyObject *held = PyDict_GetItemWithError(instances.ptr(), idx.ptr());
        if (!held && PyErr_Occurred()) throw py::error_already_set();
        return held == obj.ptr();
    }
    PyObject *held = PyObject_GetItem(instances.ptr(), idx.ptr());
    if (!held) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    bool is_held = held == obj.ptr();
    Py_XDECREF(held);
    return is_held;
}

// The numbers 0, 1, 2, ... as int objects, each made once and shared by the families.
class Numbers {
  public:
    const py::object &at(Py_ssize_t i) {
        while (static_cast<Py_ssize_t>(made_.size()) <= i)
            made_.push_back(checked(PyLong_FromSsize_t(static_cast<Py_ssize_t>(made_.size()))));
        return made_[static_cast<std::size_t>(i)];
    }

  private:
    std::vector<py::object> made_;
};

// An object that an exact registry dict files, with its C++ fields.
struct Filed {
    PyObject *key, *obj;  // held by the registry
    JSONexportable *x;
};

// The objects that `instances` files, in order, where it is an exact dict and every object
// keeps _idx (an int) and _marked (a bool) in the base's fields: reading and writing them runs
// no code. False otherwise (`out` is then not to be used).
bool filed_objects(py::handle instances, std::vector<Filed> &out) {
    out.clear();
    PyObject *d = instances.ptr();
    if (!PyDict_CheckExact(d)) return false;
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(d)));
    // (Nothing here runs other code: the registry keeps the objects.)
    PyObject *key, *obj;
    Py_ssize_t pos = 0;
    PyTypeObject *last = nullptr;
    bool base = false;
    while (PyDict_Next(d, &pos, &key, &obj)) {
        PyTypeObject *t = Py_TYPE(obj);
        if (t != last) {
            last = t;
            base = base_fields(t);
        }
        JSONexportable *x = base ? exportable_in(obj) : nullptr;
        if (!x || !x->idx || !PyLong_CheckExact(x->idx.ptr()) || !x->marked || !PyBool_Check(x->marked.ptr()))
            return false;
        out.push_back(Filed{key, obj, x});
    }
    return true;
}

// Files `obj`, held under `idx` until now, at the end of its family's registry `instances`
// with the next number of the objects' counter.
void file_anew(py::handle obj, py::object idx, py::handle instances, Undo &undo) {
    py::handle counter_owner = exportable_type();
    py::object next = checked(PyNumber_Add(
        attr_of(counter_owner, VSG_NAME("_global_instance_counter")).ptr(), py::int_(1).ptr()));
    set_attr(counter_owner, VSG_NAME("_global_instance_counter"), next);
    undo.indices.emplace_back(borrow(obj.ptr()), std::move(idx));
    write_idx(obj, next);
    if (PyObject_SetItem(instances.ptr(), next.ptr(), obj.ptr()) < 0) throw py::error_already_set();
}

// The package's own JSONexportable.clear (its __func__) and System.clear_readout, taken at
// import: the commit tells them from a script's.
PyObject *g_own_clear_fn = nullptr;
PyObject *g_own_clear_readout_fn = nullptr;

// Whether `bound` is the function `fn` bound to `self`.
bool own_method(py::handle bound, PyObject *fn, py::handle self) {
    return fn && PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == fn &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

// What an object of the document reads or writes on the readout, decided once per class:
// nothing, a fork's conditions, or the channels of one of the readout events.
enum class Reads { nothing, fork, pmt, discriminator, camera };

// An object of the document that names readout channels.
struct Reader {
    py::object obj;
    Reads reads;
};

// The classes whose instances name readout channels, imported when first needed.
struct ReaderClasses {
    py::object fork, pmt, discriminator, camera;

    Reads of(py::handle obj) {
        if (!fork) {
            fork = import("velmarin_sequence_generator.sequence.conditional").attr("ConditionalSequence");
            py::object events = import("velmarin_sequence_generator.event.readout");
            pmt = events.attr("PopPMTFIFO");
            discriminator = events.attr("Discriminator");
            camera = events.attr("PopCameraFIFO");
        }
        if (instance_of(obj, fork)) return Reads::fork;
        if (instance_of(obj, pmt)) return Reads::pmt;
        if (instance_of(obj, discriminator)) return Reads::discriminator;
        if (instance_of(obj, camera)) return Reads::camera;
        return Reads::nothing;
    }
};

// One kind of the readout's channels as the header lists them: position i names channel i.
struct DeclaredChannels {
    const char *kind;       // "shot", "readout", "vector"
    py::handle list_name;   // the readout's attribute that holds the names
    py::object names;       // a tuple of them, read when first needed

    const py::object &of(py::handle readout) {
        if (!names) names = checked(PySequence_Tuple(attr_of(readout, list_name).ptr()));
        return names;
    }
};

// Position `index` (an integer, not a bool) of the list `names`, or null when there is none.
PyObject *declared_at(py::handle names, py::handle index) {
    if (PyBool_Check(index.ptr()) || !PyIndex_Check(index.ptr())) return nullptr;
    Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), nullptr);  // (clamped: far outside either way)
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i < 0 || i >= PyTuple_GET_SIZE(names.ptr())) return nullptr;
    return PyTuple_GET_ITEM(names.ptr(), i);
}

// Whether `names` holds the name of `channel` at the channel's index.
bool resolves(py::handle names, py::handle channel) {
    PyObject *held = declared_at(names, attr_of(channel, VSG_NAME("_index")));
    if (!held) return false;
    int same = PyObject_RichCompareBool(held, attr_of(channel, VSG_NAME("_name")).ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

// A channel object in a message: its name and index.
std::string channel_text(py::handle channel) {
    return utf8_text(py::repr(attr_of(channel, VSG_NAME("_name")))) + " (index " +
           utf8_text(py::str(attr_of(channel, VSG_NAME("_index")))) + ")";
}

// Refuses the document: `what` names a channel that the readout does not declare.
[[noreturn]] void refuse_undeclared(const std::string &what, DeclaredChannels &declared, py::handle readout,
                                    const std::string &alternative = "") {
    std::string listed;
    const py::object &names = declared.of(readout);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i) {
        listed += (listed.empty() ? "" : ", ") + std::to_string(i) + " (" +
                  utf8_text(py::repr(PyTuple_GET_ITEM(names.ptr(), i))) + ")";
    }
    std::string kind = declared.kind;
    PyErr_SetString(PyExc_ValueError,
                    (what + ", which the system's readout does not declare (declared " + kind + " channels: " +
                     (listed.empty() ? std::string("none") : listed) +
                     "). The system replaces its readout after every export, so a channel declared before an earlier "
                     "export must be declared again, under the same name and at the same index, before this export: "
                     "declare it with System().readout.create_" + kind + "_channel(...)" + alternative + ".")
                        .c_str());
    throw py::error_already_set();
}

// Refuses a document naming a readout channel that `readout` (whose lists the header copies)
// does not declare under that index and name: the shot channels of FIFO pops, a pop's
// timestamp vector channel, a discriminator's readout channel, the readout channels of a
// fork's conditions (an integer there is a position in the list).
void check_readout_references(const std::vector<Reader> &readers, py::handle readout) {
    DeclaredChannels shots{"shot", VSG_NAME("_shot_channel_names"), {}};
    DeclaredChannels results{"readout", VSG_NAME("_readout_channel_names"), {}};
    DeclaredChannels vectors{"vector", VSG_NAME("_vector_channel_names"), {}};
    py::object readout_channel_cls;
    auto event_text = [](py::handle event) {
        return utf8_text(py::str(py::type::of(event).attr("__name__"))) + " " +
               utf8_text(py::repr(attr_of(event, VSG_NAME("_name"))));
    };
    auto require = [&](py::handle event, py::handle channel, DeclaredChannels &declared, const char *verb) {
        if (resolves(declared.of(readout), channel)) return;
        refuse_undeclared(event_text(event) + " " + verb + " " + declared.kind + " channel " + channel_text(channel),
                          declared, readout);
    };
    for (const Reader &r : readers) {
        py::handle obj = r.obj;
        switch (r.reads) {
            case Reads::nothing:
                break;
            case Reads::pmt: {
                require(obj, attr_of(obj, VSG_NAME("_shot_channel")), shots, "writes to");
                py::object vector = attr_of(obj, VSG_NAME("_timestamp_vector_channel"));
                if (!vector.is_none()) require(obj, vector, vectors, "writes its timestamps to");
                break;
            }
            case Reads::discriminator:
                require(obj, attr_of(obj, VSG_NAME("_readout_channel")), results, "reads");
                break;
            case Reads::camera: {
                py::object channels = checked(PySequence_Tuple(attr_of(obj, VSG_NAME("_shot_channels")).ptr()));
                for (py::handle channel : channels) require(obj, channel, shots, "writes to");
                break;
            }
            case Reads::fork: {
                std::string fork = "Fork " + utf8_text(py::repr(attr_of(obj, VSG_NAME("_name"))));
                py::object conditions = checked(PySequence_Tuple(attr_of(obj, VSG_NAME("_conditions")).ptr()));
                for (py::handle condition : conditions) {
                    PyObject *named = PyObject_GetItem(condition.ptr(), VSG_NAME("readout_channel").ptr());
                    if (!named) {
                        if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                            throw py::error_already_set();
                        PyErr_Clear();
                        PyErr_SetString(PyExc_ValueError,
                                        (fork + " has a condition that names no readout channel: " +
                                         value_text(condition) +
                                         " (a condition is a dictionary with the keys \"readout_channel\" and "
                                         "\"state\")")
                                            .c_str());
                        throw py::error_already_set();
                    }
                    py::object channel = py::reinterpret_steal<py::object>(named);
                    if (!readout_channel_cls)
                        readout_channel_cls = import("velmarin_sequence_generator.hardware.readout").attr("ReadoutChannel");
                    // The channel object (written as its index), or the index itself.
                    bool is_channel = instance_of(channel, readout_channel_cls);
                    const py::object &names = results.of(readout);
                    if (is_channel ? resolves(names, channel) : declared_at(names, channel) != nullptr) continue;
                    refuse_undeclared(fork + " has a condition on readout channel " +
                                          (is_channel ? channel_text(channel) : value_text(channel)),
                                      results, readout, ", or name a declared one");
                }
                break;
            }
        }
    }
}

// A decimal text of a number of nanoseconds, as a script would write it.
std::string ns_text(py::handle value) {
    py::object number = checked(PyNumber_Float(value.ptr()));
    double v = PyFloat_AsDouble(number.ptr());
    if (std::isfinite(v) && v == std::nearbyint(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    return utf8_text(py::repr(number));
}

// The sequence's name as the variable of a suggested line, where it is an identifier, else "seq".
std::string variable_for(py::handle name) {
    if (PyUnicode_Check(name.ptr()) && truth(call0(name, VSG_NAME("isidentifier")))) return utf8_text(name);
    return "seq";
}

// The main sequence's += refused (`e`) the forced wait on the digital I/O channel `ch`: raises
// ValueError saying why and what to do, caused by `e`. Returns for any other refusal.
void refuse_forced_wait(py::error_already_set &e, py::handle main, py::handle name, py::handle ch, py::handle edge) {
    py::object mask = attr_of(main, VSG_NAME("_ch_mask"));
    py::object with_dio = checked(PyNumber_Or(mask.ptr(), ch.ptr()));
    std::string quoted = utf8_text(py::repr(name));
    std::string channel = utf8_text(py::str(call0(ch, VSG_NAME("to_idx_list"))[py::int_(0)]));
    std::string suggested_mask = "ChannelMask(" + utf8_text(py::str(call0(with_dio, VSG_NAME("to_idx_list")))) + ")";
    std::string edge_ns = ns_text(edge);
    std::string lead = "The export adds a wait of " + edge_ns + " ns on the digital I/O channel " + channel +
                       " to a sequence that uses no digital I/O hardware, as the document needs one. ";
    bool locked = truth(attr_of(main, VSG_NAME("_lock_channel_mask"))) &&
                  !truth(checked(PyObject_CallMethodOneArg(mask.ptr(), VSG_NAME("contains").ptr(), ch.ptr())));
    if (locked) {
        // The fork rule's refusal, with what makes the export work after it.
        std::string message = utf8_text(py::str(e.value())) + "\n" + lead +
                              "A sequence that holds a fork takes no channel outside the fork: to export sequence " +
                              quoted + ", make it, its fork and the fork's paths with a digital I/O channel, e.g. with "
                              "the channel mask " + suggested_mask + ".";
        py::raise_from(e, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
    py::object system = sequence_globals().get(VSG_NAME("system"));
    py::object clock = attr_of(attr_of(main, VSG_NAME("_last_sync_time")), VSG_NAME("_time"));
    py::object entry = first_sync_entry(clock, system);
    if (!entry) return;
    py::object np = sequence_globals().get(VSG_NAME("np"));
    py::object missing = np.attr("max")(checked(PyNumber_Subtract(edge.ptr(), entry.ptr())));
    if (!truth(checked(PyObject_RichCompare(missing.ptr(), py::int_(0).ptr(), Py_GT)))) return;
    std::string since = ns_text(np.attr("min")(entry));
    std::string line = variable_for(name) + ".advance_time(Time(" + ns_text(missing) + ", Units.ns))";
    std::string message = lead + "That channel can join the sequence only after it has run the channel's minimum "
                          "edge time of " + edge_ns + " ns, and sequence " + quoted + " has run " + since +
                          " ns at its last synchronisation. To export it, let it run longer first, e.g. " + line +
                          ", or make it with a digital I/O channel, e.g. with the channel mask " + suggested_mask + ".";
    py::raise_from(e, PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

py::object build_document(py::handle self, py::handle given, const Commit &before_commit) {
    py::object cached = attr_of(self, VSG_NAME("_main_dict"));
    // Without a header given, the document keeps the header of the one before it (None where
    // no export made that one).
    py::object header = borrow(given.ptr());
    if (given.is_none() && !cached.is_none()) {
        py::object record = record_for(self, cached);
        header = record ? borrow(PyList_GET_ITEM(record.ptr(), kRecHeader)) : py::none();
    }
    // A document serves while what it was made from is unchanged.
    if (!cached.is_none() && !outdated(self, cached)) return cached_document(self, cached, header, before_commit);

    py::object logger = sequence_globals().get(VSG_NAME("logger"));
    py::object system = sequence_globals().get(VSG_NAME("system"));
    std::vector<py::object> types = families();
    Undo undo;
    undo.save_main(self);
    for (auto &cls : types) {
        undo.save_registry(attr_of(cls, VSG_NAME("_instances")));
        undo.save_registry(attr_of(cls, VSG_NAME("_instance_dict")));
    }
    PutBack finished;  // the main sequence put back once the export is done
    py::object result;
    try {
        py::object main = borrow(self.ptr());
        set_attr(main, VSG_NAME("_name"), py::str("main"));

        if (!truth(attr_of(main, VSG_NAME("_synced")))) {
            py::object record = checked(PyObject_CallMethodOneArg(main.ptr(), VSG_NAME("get_sync").ptr(),
                                                                  attr_of(main, VSG_NAME("_ch_mask")).ptr()));
            py::object result = call0(record, VSG_NAME("get_sync"));
            if (!truth(result[py::int_(0)]))
                VSG_LOG(logger, WARNING, "get_main_dict", py::str("Main Sequences is not synced!"));
        }

        // The document must name a digital I/O channel: without one, every DIO hardware gets a
        // wait of its minimum edge time, on the sequence itself until the document is made
        // (see restore_main).
        py::object dio = sequence_globals().get(VSG_NAME("DIOHardware"));
        bool uses_dio = false;
        py::object hws = checked(PyObject_CallMethodOneArg(system.ptr(), VSG_NAME("get_hw_from_ch_mask").ptr(),
                                                           attr_of(main, VSG_NAME("_ch_mask")).ptr()));
        for (py::handle hw : hws) {
            if (is_instance(hw, dio)) {
                uses_dio = true;
                break;
            }
        }
        if (!uses_dio) {
            VSG_LOG(logger, WARNING, "get_main_dict",
                    py::str("Warning: Main Sequences generated without DIOHardware, automatically adding wait."));
            undo.open_main();
            py::object all_dio = checked(PyObject_CallMethodOneArg(system.ptr(), VSG_NAME("get_hw_by_type").ptr(), dio.ptr()));
            for (py::handle hw : all_dio) {
                py::object ch = call0(hw, VSG_NAME("channel"));
                py::object ns = attr_of(sequence_globals().get(VSG_NAME("Units")), VSG_NAME("ns"));
                py::object edge = checked(PyObject_CallMethodOneArg(hw.ptr(), VSG_NAME("get_min_edge_time").ptr(), ns.ptr()));
                py::object time = sequence_globals().get(VSG_NAME("Time"))(edge, ns);
                py::object wait = sequence_globals().get(VSG_NAME("Wait"))(py::str("Force DIOHardware"), ch, time);
                try {
                    main = checked(PyNumber_InPlaceAdd(main.ptr(), wait.ptr()));
                } catch (py::error_already_set &e) {
                    if (e.matches(PyExc_ValueError)) refuse_forced_wait(e, main, undo.main_name(), ch, edge);
                    throw;
                }
            }
            call0(main, VSG_NAME("sync"));
            undo.close_main();
        }

        // From here on no sequence may change (the document would refer to what it does not hold).
        g_walking = true;
        call0(main, VSG_NAME("register"));

        // Marking the main sequence reaches everything its document refers to; the marks are
        // recorded, to find those objects and to take the marks back on failure.
        {
            // Room for about one mark per object filed now (each is in two registries).
            std::size_t filed_count = 0;
            for (const auto &r : undo.registries) {
                filed_count += PyDict_Check(r.reg.ptr()) ? static_cast<std::size_t>(PyDict_GET_SIZE(r.reg.ptr()))
                                                         : static_cast<std::size_t>(Undo::saved_size(r));
            }
            undo.marks.reserve(filed_count / 2 + filed_count / 8 + 64);
            MarkRecorder recorder(undo.marks);
            call0(main, VSG_NAME("mark"));
        }
        // What marking reached is filed and numbered from here on: no new object may be filed.
        set_export_stage(ExportStage::numbering);

        // Every object marking reached gets an entry: one that no registry holds (filed in an
        // earlier export, or the main sequence after an equal one) is filed again at the end.
        AddressSet seen(undo.marks.size());
        struct ClassFacts {
            PyTypeObject *type;
            bool is_sequence;
            py::object instances;  // the class's _instances
            bool base_fields;      // _idx and _marked are the base's fields
            Reads reads;           // what its instances name of the readout
        };
        std::vector<ClassFacts> classes;  // of the objects reached (a handful)
        std::vector<py::object> sequences;                          // the sequences reached
        std::vector<Children> walked;                               // and their children as marked
        std::vector<Reader> readers;                                // the forks and readout events reached
        ReaderClasses reader_classes;
        py::object sequence_cls = sequence_globals().get(VSG_NAME("Sequence"));
        bool frozen_others = false;
        for (std::size_t i = 0; i < undo.marks.size(); ++i) {
            const py::object &obj = undo.marks[i].first;  // the recorder has stopped: the list stays
            if (!seen.insert(obj.ptr())) continue;
            ClassFacts *facts = nullptr;
            for (ClassFacts &c : classes) {
                if (c.type == Py_TYPE(obj.ptr())) {
                    facts = &c;
                    break;
                }
            }
            if (!facts) {
                // Nothing here runs script code: a class's facts hold for the whole walk.
                classes.push_back(ClassFacts{Py_TYPE(obj.ptr()), instance_of(obj, sequence_cls), py::object(),
                                             base_fields(Py_TYPE(obj.ptr())), reader_classes.of(obj)});
                facts = &classes.back();
            }
            if (facts->reads != Reads::nothing) readers.push_back(Reader{obj, facts->reads});
            if (facts->is_sequence) {
                sequences.push_back(obj);
                py::object children = attr_of(obj, VSG_NAME("_sequences"));
                walked.push_back(Children{obj, children, static_cast<Py_ssize_t>(py::len(children))});
            }
            if (!facts->instances)
                facts->instances = attr_of(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())), VSG_NAME("_instances"));
            const py::object &instances = facts->instances;
            JSONexportable *x = facts->base_fields ? exportable_in(obj) : nullptr;
            py::object idx = x && x->idx ? x->idx : read_idx(obj);
            if (files_at(instances, idx, obj)) continue;
            if (!frozen_others && non_negative_int(idx)) {
                freeze_remembered();
                frozen_others = true;
            }
            file_anew(obj, idx, instances, undo);
        }


        // The main sequence is the last entry of its family, also after objects filed again.
        {
            py::object instances = attr_of(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())), VSG_NAME("_instances"));
            py::object last_key = checked(PyIter_Next(checked(PyObject_GetIter(
                checked(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyReversed_Type), instances.ptr())).ptr())).ptr()));
            py::object last = checked(PyObject_GetItem(instances.ptr(), last_key.ptr()));
            if (last.ptr() != self.ptr()) {
                py::object idx = attr_of(self, VSG_NAME("_idx"));
                if (files_at(instances, idx, self) && PyObject_DelItem(instances.ptr(), idx.ptr()) < 0) throw py::error_already_set();
                file_anew(self, idx, instances, undo);
            }
        }

        // Clean-up of what nothing marked, then the numbers of the survivors.
        long removed = 0;
        Numbers numbers;
        std::vector<Filed> filed;
        {
            // Room for the former numbers of every filed object at once.
            std::size_t total = undo.indices.size();
            for (auto &cls : types) {
                py::object instances = attr_of(cls, VSG_NAME("_instances"));
                if (PyDict_CheckExact(instances.ptr())) total += static_cast<std::size_t>(PyDict_GET_SIZE(instances.ptr()));
            }
            undo.indices.reserve(total);
        }
        for (auto &cls : types) {
            py::object instances = attr_of(cls, VSG_NAME("_instances"));
            py::object typename_ = attr_of(cls, VSG_NAME("typename"));
            std::vector<py::object> keys;
            bool direct = filed_objects(instances, filed);
            if (direct) {
                for (const Filed &f : filed) {
                    if (f.x->marked.ptr() == Py_False) keys.push_back(borrow(f.key));
                }
            } else {
                py::object items = call0(instances, VSG_NAME("items"));
                for (py::handle item : items) {
                    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                    JSONexportable *x = field_owner(kv[1]);
                    if (!truth(x && x->marked ? x->marked : attr_of(kv[1], VSG_NAME("_marked")))) keys.push_back(kv[0]);
                }
            }
            for (auto &key : keys) {
                ++removed;
                py::object obj = instances.attr("pop")(key);
                if (log_enabled(logger, DEBUG)) {
                    py::object name = attr_of(obj, VSG_NAME("_name"));
                    VSG_LOG(logger, DEBUG, "get_main_dict", py::str("cleaning up %s %s %s"), typename_, name, obj);
                }
            }
            if (!keys.empty()) direct = filed_objects(instances, filed);
            if (direct) {
                // Nothing here runs code of a script: the fields are written in place.
                undo.indices.reserve(undo.indices.size() + filed.size());
                Py_ssize_t pos = 0;
                for (const Filed &f : filed) {
                    py::object number = numbers.at(pos++);
                    undo.indices.emplace_back(borrow(f.obj), store_field(f.obj, f.x->idx, std::move(number)));
                }
                continue;
            }
            Py_ssize_t pos = 0;
            for (py::handle obj : call0(instances, VSG_NAME("values"))) {
                undo.indices.emplace_back(borrow(obj.ptr()), read_idx(obj));
                write_idx(obj, numbers.at(pos++));
            }
        }
        VSG_LOG(logger, INFO, "get_main_dict", py::str("Garbage collection complete, deleted %d instances"),
                py::int_(removed));
        py::object threshold = sequence_globals().get(VSG_NAME("garbage_collection_warning_threshold"));
        if (truth(checked(PyObject_RichCompare(py::int_(removed).ptr(), threshold.ptr(), Py_GT)))) {
            VSG_LOG(logger, INFO, "get_main_dict",
                    py::str("Found over %s unused instances,consider conditional creation of sequences to decrease "
                            "build time!"),
                    threshold);
        }

        // Spline parameters continue the numbers of their plain family, sequences those of events.
        for (int f = 0; f < kFamilyCount; ++f) {
            if (kContinues[f] < 0) continue;
            Py_ssize_t offset = py::len(attr_of(types[kContinues[f]], VSG_NAME("_instances")));
            Py_ssize_t pos = 0;
            py::object instances = attr_of(types[f], VSG_NAME("_instances"));
            if (filed_objects(instances, filed)) {
                for (const Filed &f : filed) store_field(f.obj, f.x->idx, numbers.at(offset + pos++));
                continue;
            }
            for (py::handle obj : call0(instances, VSG_NAME("values"))) {
                write_idx(obj, numbers.at(offset + pos++));
            }
        }

        // The readout events record their channels in the readout, which builds its lists.
        py::object readout = attr_of(system, VSG_NAME("readout"));
        undo.readout.save(readout);
        undo.system = system;

        py::dict doc;
        py::object header_key = attr_of(sequence_globals().get(VSG_NAME("Header")), VSG_NAME("typename"));
        doc[header_key] = py::none();
        make_entries(types, doc);
        call0(readout, VSG_NAME("build_name_index_lists"));
        // Before the readout's own checks: the header copies its lists.
        check_readout_references(readers, readout);
        call0(readout, VSG_NAME("check"));
        if (!header.is_none()) doc[header_key] = call0(header, VSG_NAME("to_json"));

        unchanged(walked);
        if (before_commit) {
            check_document(doc);
            before_commit(doc);
        }
        unchanged(walked);

        // The registries are emptied, the readout replaced, the document kept. Where every clear
        // is the package's own on plain dicts, emptying cannot fail and runs no script code: it
        // comes last, after the undo record stopped watching, so it never copies them.
        // Otherwise the classes' clears run first, in order, and the record copies what changes.
        set_export_stage(ExportStage::committing);  // (the families' and the readout's own clears may run)
        py::object clear_readout = attr_of(system, VSG_NAME("clear_readout"));
        std::vector<py::object> own_registries;
        for (auto &cls : types) {
            py::object clear = attr_of(cls, VSG_NAME("clear"));
            py::object instances = attr_of(cls, VSG_NAME("_instances"));
            py::object instance_dict = attr_of(cls, VSG_NAME("_instance_dict"));
            if (!own_method(clear, g_own_clear_fn, cls) || !own_method(clear_readout, g_own_clear_readout_fn, system) ||
                !PyDict_CheckExact(instances.ptr()) || !PyDict_CheckExact(instance_dict.ptr())) {
                own_registries.clear();
                break;
            }
            own_registries.push_back(std::move(instances));
            own_registries.push_back(std::move(instance_dict));
        }
        if (own_registries.empty()) {
            for (auto &cls : types) call0(cls, VSG_NAME("clear"));
        }
        checked(PyObject_CallNoArgs(clear_readout.ptr()));
        set_attr(self, VSG_NAME("_main_dict"), doc);
        undo.put_main_part();  // (the change count that the document is kept with)
        remember_export(self, header, doc, readout, py::none(), change_counts(self, sequences));
        if (!own_registries.empty()) {
            undo.stop_watching();
            for (const py::object &registry : own_registries) PyDict_Clear(registry.ptr());
        }
        // (Once no registry files the main sequence under the content it had for the export.)
        undo.restore_main(finished);
        undo.drop();
        result = std::move(doc);
    } catch (...) {
        PutBack::after([&](PutBack &steps) { undo.rollback(steps); });
    }
    // An interrupt that arrived while the main sequence was put back, once the export is done.
    finished.raise_interrupt();
    return result;
}

// The export of the main sequence `self`, whole or not at all, atomic for other threads. An
// export from script code that an export runs is refused: it would empty the registries under it.
py::object export_main(py::handle self, py::handle header, const Commit &before_commit) {
    SharedLockGuard lock;
    if (g_exporting)
        refuse("Cannot export sequence '" + name_text(self).cast<std::string>() +
               "' while another export is in progress (an export was started from code that an export runs)");
    struct Running {
        Running() {
            g_exporting = true;
            set_export_stage(ExportStage::running);
        }
        ~Running() {
            g_exporting = g_walking = false;
            set_export_stage(ExportStage::idle);
        }
    } running;
    check_system(self);
    return build_document(self, header, before_commit);
}

// ---- bindings ---------------------------------------------------------------------------

void keep(PyObject *&slot, py::handle value) {
    PyObject *old = std::exchange(slot, py::reinterpret_borrow<py::object>(value).release().ptr());
    Py_XDECREF(old);
}

}  // namespace

void note_sequence_change(py::handle seq) {
    if (g_walking)
        refuse("Sequence '" + name_text(seq).cast<std::string>() +
               "' cannot be changed while a sequence is being exported");
    if (SequencePart *p = sequence_part(seq)) ++p->changes;
}

void bind_convert_to_json_member(py::module_ m) {
    if (!g_unfrozen) {
        g_unfrozen = py::dict().release().ptr();
        // The callback of g_unfrozen's weak references.
        static PyMethodDef gone_def = {
            "unfrozen_gone",
            [](PyObject *, PyObject *ref) -> PyObject * {
                PyObject *key = PyLong_FromVoidPtr(ref);
                if (!key || PyDict_Pop(g_unfrozen, key, nullptr) < 0) {
                    Py_XDECREF(key);
                    return nullptr;
                }
                Py_DECREF(key);
                Py_RETURN_NONE;
            },
            METH_O, nullptr};
        g_unfrozen_gone = checked(PyCFunction_New(&gone_def, nullptr)).release().ptr();
    }
    keep(g_numpy, import("numpy"));
    keep(g_ndarray, import("numpy").attr("ndarray"));
    keep(g_orjson_dumps, import("orjson").attr("dumps"));
    remember_mask_member();
    if (!g_parameter_keys_fn) {
        // The module runs while the package is imported, before any script code.
        auto *parameter = reinterpret_cast<PyTypeObject *>(exportable_parameter_class().ptr());
        g_parameter_keys_fn = lookup_in_type(parameter, VSG_NAME("content_k").ptr()).release().ptr();
        g_parameter_values_fn = lookup_in_type(parameter, VSG_NAME("content_v").ptr()).release().ptr();
        py::object clear = lookup_in_type(reinterpret_cast<PyTypeObject *>(exportable_type().ptr()), VSG_NAME("clear").ptr());
        g_own_clear_fn = py::getattr(clear, "__func__").release().ptr();
        g_own_clear_readout_fn = lookup_in_type(Py_TYPE(m.attr("system").ptr()), VSG_NAME("clear_readout").ptr()).release().ptr();
    }
    py::object fn = def_function(m, "convert_to_json_member", [](py::handle o) { return convert(o); }, py::arg("o"));
    keep(g_convert, fn);
    if (!g_hook) {
        // Called by the serialisers for every value they do not write themselves: a plain
        // METH_O function, no binding layer between.
        static PyMethodDef hook_def = {
            "convert_to_json_member",
            [](PyObject *, PyObject *o) -> PyObject * {
                try {
                    return write_hook(o).release().ptr();
                } catch (...) {
                    return translate_exception();
                }
            },
            METH_O, nullptr};
        g_hook = checked(PyCFunction_New(&hook_def, nullptr)).release().ptr();
    }
}

void bind_export_methods(py::module_ m, py::handle cls) {
    def_method(
        cls, "get_main_dict", {{"header", "Header | None"}, {"return", "dict"}}, [](py::handle self, py::handle header) { return export_main(self, header, nullptr); },
        py::arg("header") = py::none());
    def_method(
        cls, "save_to_json_file", {{"fname", "str"}, {"header", "Header | None"}, {"return", "None"}},
        [](py::handle self, py::handle fname, py::handle header) {
            export_main(self, header, [&](py::handle doc) { replace_file(fname, json_bytes(doc, true)); });
        },
        py::arg("fname"), py::arg("header") = py::none());
    def_method(
        cls, "save_to_msgpack_file", {{"fname", "str"}, {"header", "Header"}, {"return", "None"}},
        [](py::handle self, py::handle fname, py::handle header) {
            export_main(self, header, [&](py::handle doc) { replace_file(fname, msgpack_bytes(doc)); });
        },
        py::arg("fname"), py::arg("header"));
    def_method(
        cls, "get_json_string", {{"header", "Header | None"}, {"indent", "bool"}, {"return", "str"}},
        [](py::handle self, py::handle header, py::handle indent) {
            py::object data;
            bool indented = truth(indent);
            export_main(self, header, [&](py::handle doc) { data = json_bytes(doc, indented); });
            return checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()),
                                                nullptr));
        },
        py::arg("header"), py::arg("indent") = false);
}

}  // namespace vsg
