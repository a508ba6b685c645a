// What the three files of velmarin_sequence_generator.sequence.sequence share: sequence.cpp,
// sequence_clock.cpp (ChannelTime, the measure, `sync`) and sequence_add.cpp (`+=`).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/interop.hpp"
#include "support/member_slots.hpp"
#include "support/numpy_scalars.hpp"
#include "support/recursion.hpp"
#include "support/shapes.hpp"
#include "support/shared_lock.hpp"
#include "support/type_plan.hpp"
#include "support/values.hpp"
#include "support/watch.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"
#include "velmarin_sequence_generator/event/event.hpp"
#include "velmarin_sequence_generator/hardware/channel.hpp"
#include "velmarin_sequence_generator/hardware/system.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"
#include "velmarin_sequence_generator/parameter/parameter.hpp"
#include "velmarin_sequence_generator/sequence/sequence_export.hpp"
#include "velmarin_sequence_generator/sequence/sequence.hpp"

namespace vsg {
namespace sequence_internal {

// Process-wide handles, deliberately leaked so that nothing runs at interpreter exit.
struct State {
    ModuleGlobals globals;         // the module's namespace
    PyObject *np = nullptr;        // numpy
    PyObject *zero = nullptr;      // np.array(0): the clock's default time, only read
    PyObject *zero_u64 = nullptr;  // np.array(0, dtype=np.uint64), only copied
    PyObject *clock_cls = nullptr; // ChannelTime
    PyObject *seq_cls = nullptr;   // Sequence
    PyObject *linear_cls = nullptr;  // LinearSequence
    PyObject *event_cls = nullptr;   // Event, as the module imported it
    std::uint64_t own_event_at = 0;  // (ModuleGlobals::holds)
    PyObject *loop_cls = nullptr;    // LoopSequence, once its module has run
};
extern State st;

// The fields of a sequence, in the order of its `__slots__`.
enum SeqField : int {
    kSeqChMask,
    kSeqLastSyncIdx,
    kSeqLastSyncTime,
    kSeqLock,
    kSeqMainDict,
    kSeqNSync,
    kSeqPostTime,
    kSeqPreTime,
    kSeqSequences,
    kSeqSynced,
    kSeqType,
    kSeqFieldCount
};

inline constexpr const char *kSequenceFields[kSeqFieldCount] = {
    "_ch_mask", "_last_sync_idx", "_last_sync_time", "_lock_channel_mask", "_main_dict", "_n_sync",
    "_post_time", "_pre_time", "_sequences", "_synced", "_type"};

// What a sequence may read directly of an event class's objects: their fields (the class
// finds Event's descriptors and has no instance __dict__), and their duration from `_time`
// (Event's own get_time) or by calling the function the class finds.
struct EventInfo {
    bool direct = false;
    bool own_class = false;  // one of the package's own C++ classes itself
    py::object get_time;     // empty: the base's own, which gives `_time`
};

struct Value {
    double d;
    bool f64;  // float64 (scalar or 0-d array); otherwise a numpy integer
};

// ---- shared helpers, by the file that defines them --------------------------------------

// sequence.cpp: attribute access, direct reads of sequences and events.
py::object borrow(PyObject *o);
py::object np();
py::object get(py::handle obj, const char *name);
void put(py::handle obj, const char *name, py::handle value);
py::object call(py::handle obj, const char *method);
py::object call(py::handle obj, const char *method, py::handle arg);
bool finds(PyTypeObject *t, const char *name, PyObject *own);
bool seq_fields_direct(PyTypeObject *t);
PyObject *&seq_slot(PyObject *self, SeqField f);
Event *direct_event(py::handle obj, EventInfo *info);
py::object event_field(py::handle obj, const Event *e, int slot);
py::object event_duration(py::handle obj, const Event *e, const EventInfo &info);

// sequence.cpp: the fields of a ChannelTime, the configuration, numpy and channel masks.
py::object clock_times_of(py::handle clock);
py::object clock_channels_of(py::handle clock);
bool check_post_time_on();
py::object item(py::handle mapping, py::handle key);
void set_item(py::handle mapping, py::handle key, py::handle value);
bool np_all(py::handle x);
bool np_any(py::handle x);
bool scalar_shape(py::handle x);
py::ssize_t size_of(py::handle x);
double as_double(py::handle x);
py::object to_idx_list(py::handle mask);
bool mask_empty(py::handle mask);
py::object mask_and(py::handle a, py::handle b);
bool plain_mask(py::handle mask);
py::object mask_set(py::handle mask);
bool set_has(py::handle set, py::handle ch);
bool within(py::handle inner, py::handle outer);
bool disjoint(py::handle a, py::handle b);
py::object mask_or(py::handle a, py::handle b);
py::object empty_mask();
py::object units_ns();
py::object time_cls();
py::object system();
py::object async_channels();
bool own_add_array();

// sequence.cpp: single values and messages.
std::optional<Value> value_of(py::handle h);
py::object f64(double d);
py::object add_array(py::handle a, py::handle b);
py::str text(py::handle o);
[[noreturn]] void raise(PyObject *kind, const py::str &message);

// sequence_clock.cpp: the methods of ChannelTime.
void clock_init(py::handle self, py::handle ch_mask, py::handle time);
py::object make_clock(py::handle ch_mask, py::handle time);
void clock_set_time(py::handle self, py::handle time, py::handle ch_mask);
void clock_add_time(py::handle self, py::handle time, py::handle ch_mask);
py::object clock_get_time(py::handle self, py::handle idx);
py::object clock_merge(py::handle self, py::handle other);
bool clock_smaller_equal(py::handle self, py::handle time, py::handle ch_mask);
bool clock_le(py::handle self, py::handle other);
bool clock_is_zero(py::handle self, py::handle ch_mask);
bool wait_too_short(py::handle wait, double edge, py::object *collapse);
py::object clock_get_sync(py::handle self, py::handle ch_mask, bool with_time = true);

// sequence.cpp: what an operand is, and the children since the last synchronisation.
bool is_sequence(py::handle obj);
bool is_event(py::handle obj);
bool flag(py::handle obj, const char *name);
py::object child_time(py::handle child);
py::list children_since_sync(py::handle self);

// sequence_clock.cpp: the measure of the channels.
long channel_number(py::handle ch);
py::object measure(py::handle self, py::handle mask);

// sequence.cpp: the snapshots below.
Py_ssize_t since_sync_start(py::handle idx, Py_ssize_t len);

// sequence_add.cpp: `name` as a variable of a suggested line (else `seq`).
py::str script_name(py::handle name);

// sequence.cpp: TypeError for an argument of `method` (null: the constructor) that is no mask.
void require_mask_argument(py::handle self, const char *method, const char *arg, py::handle value);

// sequence_add.cpp: the addition.
py::object seq_add(py::handle self, py::handle other);

// sequence_clock.cpp: synchronisation.
py::object seq_get_sync(py::handle self, py::handle ch_mask);
void seq_sync(py::handle self, py::handle ch_mask, py::handle to_time);
void seq_advance_time(py::handle self, py::handle time, py::handle ch_mask);

// sequence_add.cpp: the number slot of Sequence and LinearSequence.
PyObject *seq_nb_add(PyObject *self, PyObject *other);

// The fields of one sequence, read and written in their slots where its class allows it,
// else by attribute access (which raises for an unset field).
class SeqView {
public:
    explicit SeqView(py::handle self) : self_(self.ptr()), direct_(seq_fields_direct(Py_TYPE(self.ptr()))) {
        writes_ = direct_ && Py_TYPE(self_)->tp_setattro == PyObject_GenericSetAttr;
    }
    bool direct() const { return direct_; }
    py::object operator[](SeqField f) const {
        if (direct_) {
            if (PyObject *v = seq_slot(self_, f)) return borrow(v);
        }
        return get(self_, kSequenceFields[f]);
    }
    void set(SeqField f, py::handle value) const {
        if (writes_) {
            store_field(self_, seq_slot(self_, f), value);
            return;
        }
        put(self_, kSequenceFields[f], value);
    }
    bool flag(SeqField f) const {
        if (direct_) {
            PyObject *v = seq_slot(self_, f);
            if (v == Py_True) return true;
            if (v == Py_False) return false;
        }
        return truth((*this)[f]);
    }

private:
    PyObject *self_;
    bool direct_;
    bool writes_ = false;  // fields may be written in their slots
};

// Calls `fn` on every member of the iterable `items` until it returns false; false then.
template <typename Fn>
bool every(py::handle items, Fn &&fn) {
    py::object it = checked(PyObject_GetIter(items.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        py::object member = py::reinterpret_steal<py::object>(item);
        if (!fn(member)) return false;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

// Snapshot of a per-channel record (its dict of times, kept for its life, and its channels,
// null where unset), to put back after a refused operation.
struct RecordSnapshot {
    py::object record, times, saved, channels;
    RecordSnapshot(py::handle r, py::object t, py::object ch)
        : record(borrow(r.ptr())), times(std::move(t)), saved(checked(PyDict_Copy(times.ptr()))),
          channels(std::move(ch)) {}
    explicit RecordSnapshot(py::handle r) : RecordSnapshot(r, clock_times_of(r), clock_channels_of(r)) {}
    void restore() {
        PyDict_Clear(times.ptr());
        if (PyDict_Update(times.ptr(), saved.ptr()) < 0) throw py::error_already_set();
        if (channels) put(record, "_channels", channels);
    }
};

// Snapshot of everything a synchronisation may change on a sequence, put back on refusal:
// its fields, the children since its last synchronisation (it appends only after them, so
// the cost is not the sequence's length) and its per-channel records.
class SequenceSnapshot {
public:
    explicit SequenceSnapshot(py::handle seq) : seq_(borrow(seq.ptr())) {
        py::object last_sync_idx;
        for (const char *name : kFields) {
            PyObject *value = nullptr;
            if (PyObject_GetOptionalAttr(seq.ptr(), interned(name).ptr(), &value) < 0) throw py::error_already_set();
            fields_.emplace_back(name, py::reinterpret_steal<py::object>(value));
            if (std::strcmp(name, "_last_sync_idx") == 0) last_sync_idx = fields_.back().second;
        }
        for (auto &[name, value] : fields_) {
            if (!value) continue;
            if (std::strcmp(name, "_sequences") == 0 && PyList_Check(value.ptr())) {
                children_list_ = value;
                children_start_ = since_sync_start(last_sync_idx, PyList_GET_SIZE(value.ptr()));
                children_ = checked(PyList_GetSlice(value.ptr(), children_start_, PY_SSIZE_T_MAX));
            } else if (std::strcmp(name, "_last_sync_time") == 0 || std::strcmp(name, "_post_time") == 0 ||
                       std::strcmp(name, "_pre_time") == 0) {
                PyObject *times = nullptr, *channels = nullptr;
                if (PyObject_GetOptionalAttr(value.ptr(), interned("_time").ptr(), &times) < 0)
                    throw py::error_already_set();
                py::object t = py::reinterpret_steal<py::object>(times);
                if (!t || !PyDict_Check(t.ptr())) continue;
                if (PyObject_GetOptionalAttr(value.ptr(), interned("_channels").ptr(), &channels) < 0)
                    throw py::error_already_set();
                records_.emplace_back(value, t, py::reinterpret_steal<py::object>(channels));
            }
        }
    }

    void restore() {
        for (auto &[name, value] : fields_) {
            if (value) put(seq_, name, value);
        }
        if (children_ && PyList_SetSlice(children_list_.ptr(), children_start_, PY_SSIZE_T_MAX, children_.ptr()) < 0)
            throw py::error_already_set();
        for (RecordSnapshot &r : records_) r.restore();
    }

private:
    static constexpr const char *kFields[] = {"_ch_mask",  "_last_sync_idx", "_last_sync_time", "_lock_channel_mask",
                                              "_n_sync",   "_post_time",     "_pre_time",       "_sequences",
                                              "_synced"};
    py::object seq_;
    std::vector<std::pair<const char *, py::object>> fields_;
    py::object children_list_, children_;  // the list of children, and its items from children_start_ on
    Py_ssize_t children_start_ = 0;
    std::vector<RecordSnapshot> records_;
};

// Runs `undo` in a catch block of a failed change (rethrow after). An error of `undo` is
// raised with the first as its context, or, where the first is an interrupt, the first stays
// (translate_exception chains them so).
template <typename Undo>
void undo_after_error(Undo &&undo) {
    const std::exception_ptr failure = std::current_exception();
    try {
        undo();
    } catch (...) {
        const std::exception_ptr undo_failure = std::current_exception();
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            translate_exception();
        }
        try {
            std::rethrow_exception(undo_failure);
        } catch (...) {
            translate_exception();
        }
        throw py::error_already_set();
    }
}

// Runs `body`; when it raises, the sequence is put back as it was before and the
// exception goes on.
template <typename Body>
void all_or_nothing(py::handle self, Body &&body) {
    SequenceSnapshot before(self);
    try {
        body();
    } catch (...) {
        // The Python error is held by the exception object (not pending) meanwhile.
        undo_after_error([&] { before.restore(); });
        throw;
    }
}

}  // namespace sequence_internal
}  // namespace vsg
