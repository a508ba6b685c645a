// What the export's files share: sequence_export.cpp, sequence_export_transaction.cpp,
// sequence_export_entries.cpp and sequence_export_writers.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "support/interop.hpp"
#include "support/values.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"
#include "velmarin_sequence_generator/sequence/sequence.hpp"

namespace vsg::exporting {

namespace py = pybind11;

// Process-wide handles, leaked on purpose so that nothing runs at interpreter exit.
extern PyObject *g_convert;   // the module function convert_to_json_member
extern PyObject *g_hook;      // the writers' default hook
extern PyObject *g_numpy;     // the numpy module, for the hook's fast path
extern PyObject *g_ndarray;   // numpy.ndarray
extern PyObject *g_orjson_dumps;  // orjson.dumps

// JSONexportableParameter's own content_k and content_v, taken at set-up.
extern PyObject *g_parameter_keys_fn;
extern PyObject *g_parameter_values_fn;

inline py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }

inline py::object call0(py::handle o, py::handle name) {
    return checked(PyObject_CallMethodNoArgs(o.ptr(), name.ptr()));
}
inline py::object attr_of(py::handle o, py::handle name) { return checked(PyObject_GetAttr(o.ptr(), name.ptr())); }
inline void set_attr(py::handle o, py::handle name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// ---- putting back after a failure ---------------------------------------------------------
//
// What puts things back after a failure runs every step, whichever fails. A step's Exception
// is dropped with the step; the first error that is no Exception (KeyboardInterrupt from a
// signal's handler) is raised once everything is put back, with the failure as its context.
class PutBack {
  public:
    template <typename F>
    void step(F &&f) noexcept {
        try {
            f();
        } catch (...) {
            translate_exception();
            py::object error = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
            if (!interrupt_ && error && !PyErr_GivenExceptionMatches(error.ptr(), PyExc_Exception))
                interrupt_ = std::move(error);
        }
    }

    // Raises the interrupt that arrived, if one did.
    void raise_interrupt() {
        if (!interrupt_) return;
        PyErr_SetRaisedException(interrupt_.release().ptr());
        throw py::error_already_set();
    }

    // For a catch block: raises the error being handled, or the interrupt that arrived while
    // `put_back(*this)` ran, with that error as its context.
    template <typename F>
    [[noreturn]] static void after(F &&put_back) {
        translate_exception();
        py::object failure = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
        PutBack steps;
        steps.step([&] { put_back(steps); });
        py::object raised = failure;
        if (steps.interrupt_) {
            raised = std::move(steps.interrupt_);
            PyObject *context = PyException_GetContext(raised.ptr());
            if (context) {
                Py_DECREF(context);
            } else if (failure) {
                PyException_SetContext(raised.ptr(), failure.release().ptr());
            }
        }
        PyErr_SetRaisedException(raised.release().ptr());
        throw py::error_already_set();
    }

  private:
    py::object interrupt_;
};

// exportable_of(obj) for an instance of a class derived from the exportable base, read directly.
JSONexportable *exportable_in(py::handle obj);

// ---- what an export changes, and how it is put back (sequence_export_transaction.cpp) -------

// A field as it was: the value, and the content of a list, a dict or a clock held there.
struct SavedField {
    py::object name;
    py::object value;     // null: the field was unset
    py::object content;   // copy of a list's or dict's items, or of a record's _time
    py::object channels;  // a record's _channels
};

// The fields of an object (its slots, its __dict__ and the names given), containers included.
struct SavedObject {
    py::object obj;
    std::vector<SavedField> fields;

    void save(py::handle o, std::initializer_list<const char *> extra = {});

    // One step of `steps` per field, but those in `keep`; with `only`, those fields alone.
    void restore(PutBack &steps, std::initializer_list<const char *> keep = {},
                 std::initializer_list<const char *> only = {});

    // Gives `list` the items of `items` again, replacing only the run between what the two
    // share at their start and end (the export changes a long list in a few places).
    static void put_back_items(py::handle list, py::handle items);

    py::object added_to;
};

// A registry as the export found it: a copy, or (while it only gained keys) the keys gained.
struct SavedRegistry {
    py::object reg;
    py::object copy;                // null: not copied
    std::vector<py::object> added;  // keys added since the start, while not copied
};

// Everything an export can change, and how to put it back.
struct Undo {
    SavedObject main, readout;
    py::object system;  // the system whose readout `readout` is (the commit replaces it)
    // A plain dict is copied when first changed other than by a new key (a dict watcher is
    // told before the change); new keys are noted, and taken out again to undo.
    std::vector<SavedRegistry> registries;
    std::vector<std::pair<py::object, py::object>> indices;     // (object, former _idx)
    std::vector<std::pair<py::object, py::object>> marks;       // (object, _marked before), in order
    bool copy_lost = false;  // a copy taken on a change could not be made

    // What no field of the main sequence shows: its changes, and whether it was added.
    JSONexportable *main_part = nullptr;
    SequencePart *main_sequence_part = nullptr;
    unsigned long long main_changes = 0;
    bool main_added = false;
    bool completed = false;  // the forced waits were added (see open_main)

    void save_main(py::handle seq);

    // The main sequence's name as the script gave it.
    py::object main_name() const;

    // The forced waits and their synchronisation are let through, also on a sequence that
    // was added elsewhere.
    void open_main() {
        completed = true;
        if (main_part) main_part->added = false;
    }
    void close_main() {
        if (main_part) main_part->added = main_added;
    }

    // The main sequence as the script left it, but its number and its mark.
    void restore_main(PutBack &steps);

    void put_main_part();

    Undo() = default;
    Undo(const Undo &) = delete;
    Undo &operator=(const Undo &) = delete;
    ~Undo() { stop_watching(); }

    void save_registry(py::handle d);

    // The number of entries a registry held when the export began.
    static Py_ssize_t saved_size(const SavedRegistry &r) {
        if (r.copy) return PyDict_GET_SIZE(r.copy.ptr());
        return PyDict_GET_SIZE(r.reg.ptr()) - static_cast<Py_ssize_t>(r.added.size());
    }

    // Keeps `content` (a new dict of what the registry holds now), without the keys it
    // gained, as the copy of what it held when the export began.
    static void take_copy(SavedRegistry &r, PyObject *content);

    // Told before a change of `d` (`key` the key it changes, if any).
    void before_change(PyDict_WatchEvent event, PyObject *d, PyObject *key);

    void stop_watching();

    static int watcher();

    // After a success: lets the records go.
    void drop();

    // Puts everything back, in the reverse order of the changes.
    void rollback(PutBack &steps);
};

// Records every write of a `_marked` field while it lives.
class MarkRecorder {
  public:
    explicit MarkRecorder(std::vector<std::pair<py::object, py::object>> &log) {
        previous_ = observe_marks(&MarkRecorder::record, &log);
    }
    ~MarkRecorder() { observe_marks(previous_, nullptr); }
    MarkRecorder(const MarkRecorder &) = delete;
    MarkRecorder &operator=(const MarkRecorder &) = delete;

  private:
    static void record(void *log, py::handle obj, const py::object &before) {
        static_cast<std::vector<std::pair<py::object, py::object>> *>(log)->emplace_back(
            py::reinterpret_borrow<py::object>(obj), before);
    }
    MarkObserver previous_;
};

// The header's entry, read while `readout` (whose lists the export built) is the system's.
py::object header_entry(py::handle header, py::handle readout);

// ---- the value conversion and the writers (sequence_export_writers.cpp) ------------------

// convert_to_json_member(o), the module function.
py::object convert(py::handle o);

// The writers' default hook.
py::object write_hook(py::handle o);

// Takes the mask class's own to_json_member while the module is set up.
void remember_mask_member();

// isinstance(o, cls), answered from the type where the metaclass keeps type's test.
bool instance_of(py::handle o, py::handle cls);

// Refuses `doc` (ValueError) where the writers would write a value of it differently.
void check_document(py::handle doc);

// The JSON text (orjson, indented or not) and the MessagePack bytes of `doc`.
py::object json_bytes(py::handle doc, bool indent);
py::object msgpack_bytes(py::handle doc);

// Replaces the file `fname` by one holding `data`, atomically: on failure it is left as it was.
void replace_file(py::handle fname, py::handle data);

// ---- the document's entries (sequence_export_entries.cpp) --------------------------------

// The entries of the families `types`, each family's list under its typename in `doc`.
void make_entries(const std::vector<py::object> &types, py::dict &doc);

}  // namespace vsg::exporting
