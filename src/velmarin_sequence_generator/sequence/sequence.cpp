// velmarin_sequence_generator.sequence.sequence: the per-channel clock `ChannelTime`,
// `Sequence` and `LinearSequence`.
//
// ChannelTime is a plain class (instance dict with `_time` and `_channels`) whose
// methods are C++ functions. Sequence derives from JSONexportable with a fixed list of
// fields (`__slots__`); LinearSequence adds an instance dict. Everything a script may
// override on a sequence (`+`, `sync`, `get_time`, `mark`, the post-time check, the
// content) is called through Python; the clock of the sequence itself is worked on in
// C++.
//
// The sequence keeps one rule throughout: the document holds the time the clock counts.
// Every move of the clock of a synchronous channel is matched by a wait on that channel,
// and a refused addition or synchronisation leaves the sequence as it was.
#include "velmarin_sequence_generator/sequence/sequence.hpp"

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
#include "support/watch.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"
#include "velmarin_sequence_generator/event/event.hpp"
#include "velmarin_sequence_generator/hardware/channel.hpp"
#include "velmarin_sequence_generator/hardware/system.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"
#include "velmarin_sequence_generator/parameter/parameter.hpp"
#include "velmarin_sequence_generator/sequence/sequence_export.hpp"

namespace vsg {

namespace {

// Process-wide handles, deliberately leaked so that nothing runs at interpreter exit.
struct State {
    PyObject *globals = nullptr;   // namespace of the module
    PyObject *np = nullptr;        // numpy
    PyObject *zero = nullptr;      // np.array(0): the clock's default time, only read
    PyObject *zero_u64 = nullptr;  // np.array(0, dtype=np.uint64), only copied
    PyObject *clock_cls = nullptr; // ChannelTime
    PyObject *seq_cls = nullptr;   // Sequence
    PyObject *linear_cls = nullptr;  // LinearSequence
    PyObject *event_cls = nullptr;   // Event, as the module imported it
    PyObject *loop_cls = nullptr;    // LoopSequence, once its module has run
};
State st;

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
constexpr const char *kSequenceFields[kSeqFieldCount] = {
    "_ch_mask", "_last_sync_idx", "_last_sync_time", "_lock_channel_mask", "_main_dict", "_n_sync",
    "_post_time", "_pre_time", "_sequences", "_synced", "_type"};

// The member descriptors that Sequence made for its fields, and where they keep them.
PyObject *g_seq_descr[kSeqFieldCount] = {};
Py_ssize_t g_seq_offset[kSeqFieldCount] = {};

// What Event defines itself, as the class stood when this module ran: the field
// descriptors read by a sequence and the base's get_time.
enum EventRead : int { kEvChMask, kEvTime, kEvPostTime, kEvGetTime, kEvReadCount };
constexpr const char *kEventReads[kEvReadCount] = {"_ch_mask", "_time", "_post_time", "get_time"};
PyObject *g_event_own[kEvReadCount] = {};

py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }

// The module global `name`, looked up at the call as the interpreter looks up a global
// name (the module's namespace, then the builtins).
py::object read_global(const char *name) {
    PyObject *v = nullptr;
    if (PyDict_GetItemRef(st.globals, interned(name).ptr(), &v) < 0) throw py::error_already_set();
    if (v) return py::reinterpret_steal<py::object>(v);
    return module_global(borrow(st.globals), name);
}
py::object glob(const char *name) { return read_global(name); }

// The globals that every addition and synchronisation reads, held as strong references
// while no watched dictionary changed (support/watch.hpp): the module's namespace is
// watched, so a global that a script rebinds is read again at the next call.
enum GlobalId : int { kGSystem, kGConfiguration, kGEvent, kGTime, kGUnits, kGlobalIds };
constexpr const char *kGlobalNames[kGlobalIds] = {"system", "configuration", "Event", "Time", "Units"};
struct HeldGlobals {
    py::object value[kGlobalIds];
    std::uint64_t generation = 0;  // the watch generation they were read in; 0: none held
};
HeldGlobals *g_held = nullptr;  // leaked with the process
bool g_globals_watched = false;

py::object glob(GlobalId id) {
    if (!g_globals_watched) return read_global(kGlobalNames[id]);
    if (g_held->generation != watch_generation()) {
        // What was read before a change is released here, at a use: releasing may run
        // code (a finaliser), which finds the table empty.
        HeldGlobals stale = std::exchange(*g_held, HeldGlobals{});
        g_held->generation = watch_generation();
    }
    py::object &v = g_held->value[id];
    if (!v) v = read_global(kGlobalNames[id]);
    return v;
}

void watch_globals() {
    if (!g_held) g_held = new HeldGlobals();
    new_watch_generation();  // what a module run before held goes at the next use
    g_globals_watched = watch_dict(st.globals);
}
py::object np() { return borrow(st.np); }

// obj.<name>. Where the class finds a member descriptor of `__slots__` under the name (a
// data descriptor, which nothing on the instance shadows), the generic attribute access
// reads exactly the slot: decided once per class and name, the slot is read directly. An
// unset field and anything else take the attribute access.
py::object get(py::handle obj, const char *name) {
    PyObject *key = interned(name).ptr();
    PyTypeObject *t = Py_TYPE(obj.ptr());
    if (t->tp_getattro == PyObject_GenericGetAttr) {
        static TypePlans<Py_ssize_t, 128, 1> plans;
        const Py_ssize_t offset = plans.get(t, {key}, [&] {
            return t->tp_getattro == PyObject_GenericGetAttr ? member_slot_offset(t, lookup_in_type(t, key).ptr()) : -1;
        });
        if (offset >= 0)
            if (PyObject *v = member_slot(obj.ptr(), offset)) return borrow(v);
    }
    return checked(PyObject_GetAttr(obj.ptr(), key));
}
void put(py::handle obj, const char *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), interned(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}
py::object call(py::handle obj, const char *method) {
    return checked(PyObject_CallMethodNoArgs(obj.ptr(), interned(method).ptr()));
}
py::object call(py::handle obj, const char *method, py::handle arg) {
    return checked(PyObject_CallMethodOneArg(obj.ptr(), interned(method).ptr(), arg.ptr()));
}

// ---- direct reads on the package's own classes ----------------------------------------
//
// Whether the objects of a class may be read directly is decided once per exact class
// (support/type_plan.hpp): the plan serves while neither the class nor a base changes, so
// an assignment to the class (a method or field replaced) is seen at the next call.

// The class finds `own` under `name` (looked up along its method resolution order).
bool finds(PyTypeObject *t, const char *name, PyObject *own) {
    return own && lookup_in_type(t, interned(name).ptr()).ptr() == own;
}

// The fields of objects of class `t` are Sequence's own slots: the generic attribute
// access reads exactly the slot, so the slot may be read directly (and written where the
// class's assignment is the generic one, see SeqView).
bool seq_fields_direct(PyTypeObject *t) {
    static TypePlans<bool, 8> plans;
    return plans.get(t, [t] {
        if (t->tp_getattro != PyObject_GenericGetAttr) return false;
        if (!st.seq_cls || !PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(st.seq_cls))) return false;
        for (int f = 0; f < kSeqFieldCount; ++f) {
            if (!finds(t, kSequenceFields[f], g_seq_descr[f])) return false;
        }
        return true;
    });
}

PyObject *&seq_slot(PyObject *self, SeqField f) { return member_slot(self, g_seq_offset[f]); }

// The fields of one sequence, read and written in their slots where its class allows it,
// else through the generic attribute access (which also raises for an unset field).
// The class's assignment is looked at on every view: the package may give its classes
// the settling form of the generic assignment (which first puts the object back under
// the collector's watch) without the class's version changing.
class SeqView {
public:
    explicit SeqView(py::handle self) : self_(self.ptr()), direct_(seq_fields_direct(Py_TYPE(self.ptr()))) {
        const setattrofunc assign = Py_TYPE(self_)->tp_setattro;
        settling_ = assign == settling_assignment();
        writes_ = direct_ && (settling_ || assign == PyObject_GenericSetAttr);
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
            if (settling_ && !PyObject_GC_IsTracked(self_)) retrack_object(self_);
            Py_XSETREF(seq_slot(self_, f), Py_NewRef(value.ptr()));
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
    bool settling_ = false;  // the class assigns in the settling form
    bool writes_ = false;    // fields may be written in their slots
};

// What a sequence may read of the objects of an event class directly: their fields from
// the C++ part (the class finds Event's own field descriptors and gives its objects no
// attributes of their own), and their duration from the field `_time` (the class finds
// Event's own get_time) or by calling the function the class finds, as a method call
// would.
struct EventInfo {
    bool direct = false;
    bool own_class = false;  // one of the package's own C++ classes itself
    py::object get_time;     // empty: the base's own, which gives `_time`
};

EventInfo event_info(PyTypeObject *t) {
    static TypePlans<EventInfo, 16> plans;
    return plans.get(t, [t] {
        EventInfo info;
        if (!st.event_cls || !PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(st.event_cls))) return info;
        if (t->tp_getattro != PyObject_GenericGetAttr) return info;
        if (t->tp_dictoffset != 0 || (t->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return info;
        for (int r = kEvChMask; r < kEvGetTime; ++r) {
            if (!finds(t, kEventReads[r], g_event_own[r])) return info;
        }
        py::object fn = lookup_in_type(t, interned("get_time").ptr());
        if (!fn) return info;
        if (fn.ptr() != g_event_own[kEvGetTime]) {
            if (!PyType_HasFeature(Py_TYPE(fn.ptr()), Py_TPFLAGS_METHOD_DESCRIPTOR)) return info;
            info.get_time = std::move(fn);
        }
        info.direct = true;
        const auto &bases = py::detail::all_type_info(t);
        info.own_class = bases.size() == 1 && bases.front()->type == t;
        return info;
    });
}

// The C++ part of `obj` when it is an event whose class allows direct reads; null else.
Event *direct_event(py::handle obj, EventInfo *info) {
    *info = event_info(Py_TYPE(obj.ptr()));
    if (!info->direct) return nullptr;
    return static_cast<Event *>(exportable_for_gc(obj.ptr()));
}

// An event field read directly (AttributeError when it is unset, as the generic access).
py::object event_field(py::handle obj, const Event *e, int slot) {
    if (PyObject *v = e->f[slot].ptr()) return borrow(v);
    return e->get(obj, slot);
}

// obj.get_time() of a direct event.
py::object event_duration(py::handle obj, const Event *e, const EventInfo &info) {
    if (!info.get_time) return event_field(obj, e, kTime);
    // The package's own function objects run their body as their call would.
    if (const DirectCall *direct = direct_call_of(info.get_time.ptr(), 1)) {
        PyObject *args[] = {obj.ptr()};
        return checked(direct->call(direct->functor, args));
    }
    return checked(PyObject_CallOneArg(info.get_time.ptr(), obj.ptr()));
}

// The fields of a ChannelTime, which live in its instance dictionary.
py::object clock_times_of(py::handle clock) { return checked(PyObject_GetAttr(clock.ptr(), VSG_NAME("_time").ptr())); }
py::object clock_channels_of(py::handle clock) {
    return checked(PyObject_GetAttr(clock.ptr(), VSG_NAME("_channels").ptr()));
}

// configuration.check_post_time, read at each use.
bool check_post_time_on() {
    py::object v = checked(PyObject_GetAttr(glob(kGConfiguration).ptr(), VSG_NAME("check_post_time").ptr()));
    if (v.ptr() == Py_True) return true;
    if (v.ptr() == Py_False) return false;
    return truth(v);
}

py::object item(py::handle mapping, py::handle key) { return checked(PyObject_GetItem(mapping.ptr(), key.ptr())); }
void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}


bool np_all(py::handle x) { return truth(np().attr("all")(x)); }
bool np_any(py::handle x) { return truth(np().attr("any")(x)); }
bool scalar_shape(py::handle x) { return py::len(get(x, "shape")) == 0; }
py::ssize_t size_of(py::handle x) { return get(x, "size").cast<py::ssize_t>(); }
double as_double(py::handle x) { return checked(PyNumber_Float(x.ptr())).cast<double>(); }

py::object to_idx_list(py::handle mask) { return call(mask, "to_idx_list"); }
bool mask_empty(py::handle mask) { return truth(call(mask, "is_empty")); }
py::object mask_and(py::handle a, py::handle b) { return checked(PyNumber_And(a.ptr(), b.ptr())); }

// Channel-set tests on masks that are exactly ChannelMask, made on their sets without
// building new masks; other masks answer through their methods.
PyObject *g_mask_type = nullptr;  // ChannelMask, as the module imported it (a strong reference)

bool plain_mask(py::handle mask) { return Py_TYPE(mask.ptr()) == reinterpret_cast<PyTypeObject *>(g_mask_type); }

py::object mask_set(py::handle mask) { return channel_mask_channels(mask); }

bool set_has(py::handle set, py::handle ch) {
    int r = PySet_Contains(set.ptr(), ch.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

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

// Every channel of `inner` is in `outer` (sets).
bool within(py::handle inner, py::handle outer) {
    if (PyAnySet_CheckExact(inner.ptr()) && PyAnySet_CheckExact(outer.ptr())) {
        int r = PyObject_RichCompareBool(inner.ptr(), outer.ptr(), Py_LE);  // the set's own subset test
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    return every(inner, [&](py::handle ch) { return set_has(outer, ch); });
}

bool disjoint(py::handle a, py::handle b) {
    // A set of one member shares nothing with a set it is no subset of.
    if (PyAnySet_CheckExact(a.ptr()) && PyAnySet_CheckExact(b.ptr()) && PySet_GET_SIZE(a.ptr()) == 1)
        return !within(a, b);
    return every(a, [&](py::handle ch) { return !set_has(b, ch); });
}
py::object mask_or(py::handle a, py::handle b) { return checked(PyNumber_Or(a.ptr(), b.ptr())); }
py::object mask_sub(py::handle a, py::handle b) { return sub(a, b); }
py::object empty_mask() { return make_channel_mask(py::tuple()); }

py::object units_ns() { return glob(kGUnits).attr("ns"); }
py::object time_cls() { return glob(kGTime); }
py::object system() { return glob(kGSystem); }

// time._value
py::object time_value(py::handle time) { return parameter_value(time); }

py::object async_channels() { return get(system(), "_async_channels"); }

py::object add_array_py(py::handle a, py::handle b) { return time_cls().attr("add_array")(a, b); }

// Whether the module's global Time finds the package's own add_array. The global is read
// at each call; what the class finds is decided once per class (a plan), so a rebound
// global or a replaced method is seen at the next call.
bool own_add_array() {
    py::object time = time_cls();
    if (!PyType_Check(time.ptr())) return false;
    static TypePlans<bool, 4> plans;
    return plans.get(reinterpret_cast<PyTypeObject *>(time.ptr()), [&] { return finds_own_add_array(time); });
}

// ---- single-value fast paths ------------------------------------------------------------
//
// Clock entries are nearly always single numpy values: 0-d unsigned zeros from the
// constructor and float64 nanoseconds from times. For those the arithmetic is done in
// C++ with numpy's result (a float64 scalar as soon as one side is float64); anything
// else is left to numpy.

namespace sm = scalar_math;

struct Value {
    double d;
    bool f64;  // float64 (scalar or 0-d array); otherwise a numpy integer
};

std::optional<Value> value_of(py::handle h) {
    static const NumpyTypes &nt = numpy_types();
    // numpy's float64 derives from float and keeps its value where a float does, so the
    // float's own accessor reads it.
    if (Py_TYPE(h.ptr()) == nt.type[static_cast<int>(sm::Kind::f64)] && nt.direct)
        return Value{PyFloat_AS_DOUBLE(h.ptr()), true};
    if (auto n = numpy_number(nt, h)) {
        if (!sm::is_numpy(n->kind)) return std::nullopt;
        return Value{sm::as_double(*n), n->kind == sm::Kind::f64};
    }
    PyObject *o = h.ptr();
    if (Py_TYPE(o) == nt.ndarray) {
        const auto *a = py::detail::array_proxy(o);
        if (a->nd == 0 && a->descr == nt.descr[static_cast<int>(sm::Kind::u64)]) {
            std::uint64_t u;
            std::memcpy(&u, a->data, sizeof u);
            return Value{static_cast<double>(u), false};
        }
    }
    return std::nullopt;
}

py::object f64(double d) { return numpy_scalar(numpy_types(), sm::f64(d)); }

// Time.add_array(a, b).
py::object add_array(py::handle a, py::handle b) {
    auto x = value_of(a), y = value_of(b);
    if (x && y && (x->f64 || y->f64) && own_add_array()) {
        double r = x->d + y->d;
        // numpy reports overflow and invalid results; leave those to it.
        if (std::isfinite(r) || !std::isfinite(x->d) || !std::isfinite(y->d)) return f64(r);
    }
    return add_array_py(a, b);
}

py::str text(py::handle o) { return py::str(o); }

[[noreturn]] void raise(PyObject *kind, const py::str &message) {
    PyErr_SetObject(kind, message.ptr());
    throw py::error_already_set();
}

// ---- ChannelTime ------------------------------------------------------------------

// A new, empty ChannelTime (its fields set by clock_init).
py::object clock_alloc() {
    py::tuple no_args;
    return checked(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject *>(st.clock_cls), no_args.ptr(), nullptr));
}

void clock_init(py::handle self, py::handle ch_mask, py::handle time) {
    py::dict times;
    put(self, "_time", times);
    put(self, "_channels", ch_mask);
    // The default zero casts to the unsigned zero that is kept made.
    py::object cast = time.ptr() == st.zero ? borrow(st.zero_u64) : get(time, "astype")(np().attr("uint64"));
    for (py::handle ch : to_idx_list(ch_mask)) times[ch] = call(cast, "copy");
}

py::object make_clock(py::handle ch_mask, py::handle time) {
    py::object clock = clock_alloc();
    clock_init(clock, ch_mask, time);
    return clock;
}

void clock_set_time(py::handle self, py::handle time, py::handle ch_mask) {
    put(self, "_channels", mask_or(clock_channels_of(self), ch_mask));
    py::object times = clock_times_of(self);
    for (py::handle ch : to_idx_list(ch_mask)) set_item(times, ch, time);
}

void clock_add_time(py::handle self, py::handle time, py::handle ch_mask) {
    py::object times = clock_times_of(self);
    for (py::handle ch : to_idx_list(ch_mask)) set_item(times, ch, add_array(item(times, ch), time));
}

py::object clock_get_time(py::handle self, py::handle idx) {
    py::object entry = item(clock_times_of(self), idx);
    if (auto v = value_of(entry)) {
        if (v->d == 0.0) return py::none();
    } else if (scalar_shape(entry)) {
        if (truth(cmp(entry, py::int_(0), Py_EQ))) return py::none();
    } else if (truth(get(cmp(entry, py::int_(0), Py_EQ), "all")())) {
        return py::none();
    }
    return time_cls()(entry, units_ns());
}

py::object clock_merge(py::handle self, py::handle other) {
    py::dict times = clock_times_of(self);
    py::list items(clock_times_of(other).attr("items")());
    for (py::handle pair : items) {
        py::object ch = pair[py::int_(0)], value = pair[py::int_(1)];
        if (times.contains(ch)) {
            times[ch] = add_array(times[ch], value);
        } else {
            times[ch] = value;
        }
    }
    return borrow(self.ptr());
}

bool clock_smaller_equal(py::handle self, py::handle time, py::handle ch_mask) {
    py::object times = clock_times_of(self);
    py::object value = get(time, "_value");
    bool result = true;
    for (py::handle ch : to_idx_list(ch_mask)) {
        if (result) result = np_all(cmp(item(times, ch), value, Py_LE));
    }
    return result;
}

bool clock_le(py::handle self, py::handle other) {
    py::dict mine = clock_times_of(self);
    py::dict theirs = clock_times_of(other);
    bool result = true;
    for (auto pair : theirs) {
        if (!mine.contains(pair.first)) continue;
        if (result) result = np_any(cmp(mine[pair.first], pair.second, Py_LE));
    }
    return result;
}

bool clock_is_zero(py::handle self, py::handle ch_mask) {
    py::object mask = !ch_mask.is_none() ? borrow(ch_mask.ptr()) : clock_channels_of(self);
    py::object set = plain_mask(mask) ? mask_set(mask) : py::object();
    if (set && !PyAnySet_CheckExact(set.ptr())) set = py::object();
    // A plain mask without channels asks nothing of the record's times.
    if (set && PySet_GET_SIZE(set.ptr()) == 0) return true;
    py::object times = clock_times_of(self);
    bool result = true;
    // A plain mask's channels in ascending order, as its to_idx_list gives them.
    py::object channels;
    if (set) {
        channels = checked(PySequence_List(set.ptr()));
        if (PyList_Sort(channels.ptr()) < 0) throw py::error_already_set();
    } else {
        channels = to_idx_list(mask);
    }
    for (py::handle ch : channels) {
        if (!result) continue;
        py::object entry = item(times, ch);
        auto v = value_of(entry);
        result = v ? v->d == 0.0 : np_all(cmp(entry, py::int_(0), Py_EQ));
    }
    return result;
}

// One wait's part of the edge test (see edge_violated); `collapse` reports the 0-d
// form of a wait that is the same in every shot.
bool wait_too_short(py::handle wait, double edge, py::object *collapse) {
    if (auto v = value_of(wait)) return v->d > 0.0 && v->d < edge;
    py::object edge_obj = py::float_(edge);
    if (!scalar_shape(wait) && size_of(wait) > 1) {
        py::object first = get(wait, "flat")[py::int_(0)];
        if (np_all(cmp(wait, first, Py_EQ))) {
            if (collapse) {
                *collapse = np().attr("array")(first);
                return false;
            }
            return truth(cmp(first, py::int_(0), Py_GT)) && truth(cmp(first, edge_obj, Py_LT));
        }
        return np_any(cmp(wait, edge_obj, Py_LT));
    }
    return np_any(cmp(wait, py::int_(0), Py_GT)) && np_any(cmp(wait, edge_obj, Py_LT));
}

// A clock over `mask` holding `times` as they are.
py::object clock_of(py::handle mask, py::dict times) {
    py::object clock = clock_alloc();
    put(clock, "_time", times);
    put(clock, "_channels", mask);
    return clock;
}

// get_sync of single values, all finite: the latest time is a 0-d float64 array and
// every wait a float64 scalar, as numpy gives them.
py::object single_value_sync(py::handle mask, py::handle channels, const std::vector<Value> &values,
                             bool with_time) {
    double latest = values.front().d;
    for (const Value &v : values) latest = std::max(latest, v.d);
    const double edge = min_edge_time(system(), mask);
    std::vector<double> waits;
    double sync_diff = 0.0, min_diff = latest;
    bool violation = false;
    for (const Value &v : values) {
        double d = latest - v.d;
        if (d > 0.0 && d < edge) violation = true;
        min_diff = std::min(min_diff, d);
        sync_diff = std::max(d, sync_diff);
        waits.push_back(d);
    }
    py::dict diffs;
    std::size_t i = 0;
    for (py::handle ch : channels) {
        double d = waits[i++];
        if (violation) d += edge - min_diff;
        diffs[ch] = f64(d);
    }
    if (!with_time) return py::make_tuple(py::bool_(sync_diff == 0.0), clock_of(mask, diffs), py::none());
    py::object max_lt = np().attr("array")(latest);
    return py::make_tuple(py::bool_(sync_diff == 0.0), clock_of(mask, diffs),
                          time_cls()(max_lt, py::arg("unit") = units_ns()));
}

// ChannelTime.get_sync: (synced, waits, latest time). Callers that do not read the
// latest time may leave it out (None in its place) where that saves making it.
py::object clock_get_sync(py::handle self, py::handle ch_mask, bool with_time = true) {
    py::object mask = ch_mask.is_none() ? clock_channels_of(self) : borrow(ch_mask.ptr());
    py::object channels = to_idx_list(mask);
    py::object times = clock_times_of(self);
    py::object npm = np();
    {
        std::vector<Value> values;
        bool single = py::len(channels) > 0;
        for (py::handle ch : channels) {
            auto v = value_of(item(times, ch));
            if (!v || !std::isfinite(v->d)) {
                single = false;
                break;
            }
            values.push_back(*v);
        }
        if (single) return single_value_sync(mask, channels, values, with_time);
    }

    std::vector<double> scalars;
    py::list arrays;
    std::vector<py::tuple> shapes;
    for (py::handle ch : channels) {
        py::object t = item(times, ch);
        if (scalar_shape(t)) {
            scalars.push_back(as_double(t));
        } else {
            arrays.append(t);
            shapes.push_back(get(t, "shape"));
        }
    }
    const bool have_scalar = !scalars.empty();
    const double max_scalar = have_scalar ? *std::max_element(scalars.begin(), scalars.end()) : 0.0;
    py::object max_lt;
    if (arrays.empty()) {
        max_lt = have_scalar ? npm.attr("array")(max_scalar) : npm.attr("array")(0);
    } else {
        std::size_t max_ndim = 0;
        for (const auto &s : shapes) max_ndim = std::max(max_ndim, s.size());
        std::vector<py::ssize_t> target(max_ndim, 1);
        for (const auto &s : shapes) {
            std::size_t n = s.size();
            for (std::size_t i = 0; i < n; ++i) {
                target[max_ndim - n + i] = std::max(target[max_ndim - n + i], s[i].cast<py::ssize_t>());
            }
        }
        py::tuple target_shape(max_ndim);
        for (std::size_t i = 0; i < max_ndim; ++i) target_shape[i] = py::int_(target[i]);
        py::list stack;
        if (have_scalar) stack.append(npm.attr("full")(target_shape, max_scalar));
        for (py::handle a : arrays) stack.append(npm.attr("broadcast_to")(a, target_shape));
        max_lt = npm.attr("max")(npm.attr("stack")(stack, py::arg("axis") = 0), py::arg("axis") = 0);
        if (size_of(max_lt) > 1) {
            py::object first = get(max_lt, "flat")[py::int_(0)];
            if (np_all(cmp(max_lt, first, Py_EQ))) max_lt = npm.attr("array")(first);
        }
    }

    const double edge = min_edge_time(system(), mask);
    py::object diff = make_clock(mask, borrow(st.zero));
    py::dict diffs = clock_times_of(diff);
    double sync_diff = 0.0;
    double min_diff = as_double(npm.attr("max")(max_lt));
    bool violation = false;
    for (py::handle ch : channels) {
        py::object tdiff = sub(max_lt, item(times, ch));
        py::object collapsed;
        if (wait_too_short(tdiff, edge, &collapsed)) violation = true;
        if (collapsed) tdiff = collapsed;
        min_diff = std::min(min_diff, as_double(npm.attr("min")(tdiff)));
        diffs[ch] = tdiff;
        sync_diff = std::max(as_double(npm.attr("max")(tdiff)), sync_diff);
    }
    if (violation) {
        // A new array for each wait: integer waits become floating point rather than
        // refusing the fractional raise.
        py::object correction = py::float_(edge - min_diff);
        for (py::handle ch : channels) diffs[ch] = add(diffs[ch], correction);
    }
    return py::make_tuple(py::bool_(sync_diff == 0.0), diff, time_cls()(max_lt, py::arg("unit") = units_ns()));
}

// ---- Sequence fields and helpers ------------------------------------------------------

bool is_sequence(py::handle obj) {
    // An instance of a subclass is one (isinstance would say so too); anything else asks isinstance.
    if (PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(st.seq_cls))) return true;
    int r = PyObject_IsInstance(obj.ptr(), st.seq_cls);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_event(py::handle obj) {
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(st.globals, interned("Event").ptr(), &found) < 0) throw py::error_already_set();
    if (!found) return false;
    py::object event = py::reinterpret_steal<py::object>(found);  // held: the test below may run code
    if (PyType_Check(found) && PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(found))) return true;
    int r = PyObject_IsInstance(obj.ptr(), found);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool flag(py::handle obj, const char *name) { return truth(get(obj, name)); }


py::object child_time(py::handle child) { return get(call(child, "get_time"), "_value"); }

// The children added since the last synchronisation as they stand now, read as a slice
// of the child list (a child's duration may run code that changes the list).
py::list children_since_sync(py::handle self) {
    py::object since = checked(PySlice_New(get(self, "_last_sync_idx").ptr(), nullptr, nullptr));
    return checked(PyObject_GetItem(get(self, "_sequences").ptr(), since.ptr()));
}

// A channel number of a mask as a C++ integer; a number that does not fit is refused
// with a message that names it.
long channel_number(py::handle ch) {
    int overflow = 0;
    long c = PyLong_AsLongAndOverflow(ch.ptr(), &overflow);
    if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) raise(PyExc_OverflowError, py::str("Channel number {} is out of range.").format(ch));
    return c;
}

// Up to this many measured channels, an element on one channel is looked for among them
// rather than walked (see measure).
constexpr std::size_t kFewChannels = 16;

// The time each of `mask`'s channels has run since the last synchronisation: the
// durations of the children added since then, each added to every channel it shares
// with the mask. Walks only those children.
py::object measure(py::handle self, py::handle mask) {
    // Per channel of the mask, in ascending order: the sum so far, as a double while
    // every term is a single float64 value, else as the object numpy gave.
    struct Entry {
        py::object key;  // the channel as the mask gave it
        long ch;
        bool touched = false;
        double d = 0.0;
        py::object obj;  // set once the sum is left to numpy
    };
    py::object channels = to_idx_list(mask);
    std::vector<Entry> entries;
    for (py::handle ch : channels) entries.push_back(Entry{borrow(ch.ptr()), channel_number(ch), false, 0.0, py::object()});
    auto zero = [] { return call(st.zero_u64, "copy"); };
    auto object_of = [&](Entry &e) { return e.obj ? e.obj : e.touched ? f64(e.d) : zero(); };

    py::object measured = mask_set(mask);
    // Whether the entries are exactly the members of the measured set.
    bool entries_are_set = PyAnySet_CheckExact(measured.ptr()) &&
                           PySet_GET_SIZE(measured.ptr()) == static_cast<Py_ssize_t>(entries.size());
    for (py::handle ch : channels) {
        if (!entries_are_set) break;
        entries_are_set = PyLong_CheckExact(ch.ptr()) && set_has(measured, ch);
    }
    py::list children = children_since_sync(self);
    const py::ssize_t n = PyList_GET_SIZE(children.ptr());
    std::size_t last_found = 0;  // the entry of the last element on one channel
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object child = borrow(PyList_GET_ITEM(children.ptr(), i));
        EventInfo info;
        const Event *ev = direct_event(child, &info);
        py::object child_set = mask_set(ev ? event_field(child, ev, kChMask) : get(child, "_ch_mask"));
        py::object t;
        std::optional<Value> v;
        auto visit = [&](py::handle ch) {
            // A channel that is a small int is looked up among the entries when they are
            // exactly the members of the measured set; anything else asks the set.
            int shared = -1;
            long c = 0;
            if (entries_are_set && PyLong_CheckExact(ch.ptr()) &&
                PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(ch.ptr()))) {
                c = static_cast<long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(ch.ptr())));
                shared = 0;
                for (const Entry &e : entries) {
                    if (e.ch == c) {
                        shared = 1;
                        break;
                    }
                }
                if (!shared) return;
            }
            if (shared < 0) {
                shared = PySet_Contains(measured.ptr(), ch.ptr());
                if (shared < 0) throw py::error_already_set();
                if (!shared) return;
                c = channel_number(ch);
            }
            if (!t) {
                t = ev ? time_value(event_duration(child, ev, info)) : child_time(child);
                v = value_of(t);
                if (v && (!v->f64 || !std::isfinite(v->d))) v.reset();
            }
            for (Entry &e : entries) {
                if (e.ch != c) continue;
                if (!e.obj && v && std::isfinite(e.d + v->d) && own_add_array()) {
                    e.d = (e.touched ? e.d : 0.0) + v->d;
                    e.touched = true;
                } else {
                    e.obj = add_array(object_of(e), t);
                }
            }
        };
        if (entries_are_set && entries.size() <= kFewChannels && PyAnySet_CheckExact(child_set.ptr()) &&
            PySet_GET_SIZE(child_set.ptr()) == 1) {
            // The one channel of an element on one channel, found by asking its set for each
            // of the few measured channels, from the one found last on (a channel outside
            // them is passed over, as the walk would); a duration that changed the set
            // meanwhile ends the walk as the set's iterator would end it.
            for (std::size_t k = 0; k < entries.size(); ++k) {
                const std::size_t at = (last_found + k) % entries.size();
                if (!set_has(child_set, entries[at].key)) continue;
                last_found = at;
                visit(entries[at].key);
                break;
            }
            if (PySet_GET_SIZE(child_set.ptr()) != 1)
                raise(PyExc_RuntimeError, py::str("Set changed size during iteration"));
        } else {
            // A duration that changes the set while it is walked ends the walk (RuntimeError
            // from the set's iterator).
            for (py::handle ch : child_set) visit(ch);
        }
    }
    py::dict times;
    for (Entry &e : entries) times[py::int_(e.ch)] = object_of(e);
    return clock_of(mask, times);
}

py::object clock_entry_time(py::handle self) {
    py::object entry = first_sync_entry(clock_times_of(get(self, "_last_sync_time")), system());
    if (!entry) return time_cls()(py::int_(0), units_ns());
    return time_cls()(py::arg("value") = entry, py::arg("unit") = units_ns());
}

// ---- Sequence operations --------------------------------------------------------------

py::object seq_get_time(py::handle self) {
    if (!flag(self, "_synced")) raise(PyExc_RuntimeError, py::str("Can not get time for an unsynced sequence!"));
    py::object entry = first_sync_entry(clock_times_of(get(self, "_last_sync_time")), system());
    if (!entry) return time_cls()(py::arg("value") = 0, py::arg("unit") = units_ns());
    return time_cls()(py::arg("value") = entry, py::arg("unit") = units_ns());
}

void seq_init(py::handle self, py::handle name, py::handle ch_mask) {
    exportable_type().attr("__init__")(self, name);
    put(self, "_last_sync_time", make_clock(ch_mask, borrow(st.zero)));
    put(self, "_last_sync_idx", py::int_(0));
    put(self, "_type", get(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())), "__name__"));
    put(self, "_ch_mask", ch_mask);
    put(self, "_n_sync", py::int_(0));
    put(self, "_synced", py::bool_(true));
    put(self, "_sequences", py::list());
    put(self, "_main_dict", py::none());
    put(self, "_lock_channel_mask", py::bool_(false));
    if (check_post_time_on()) {
        put(self, "_post_time", make_clock(empty_mask(), borrow(st.zero)));
        put(self, "_pre_time", make_clock(empty_mask(), borrow(st.zero)));
    }
}

py::object seq_get_post_time(py::handle self, py::handle ch_idx) {
    if (!truth(call(ch_idx, "is_single_channel")))
        raise(PyExc_ValueError, py::str("Channel Index can only be single channel!"));
    py::object ch = to_idx_list(ch_idx)[py::int_(0)];
    py::object record = get(self, "_post_time");
    py::dict times = clock_times_of(record);
    py::object t = times.contains(ch) ? clock_get_time(record, ch) : py::none();
    if (t.is_none()) return time_cls()(py::int_(0), units_ns());
    return t;
}

py::object seq_get_max_post_time(py::handle self) {
    py::object time = time_cls()(py::int_(0), units_ns());
    for (py::handle mask : get(self, "_ch_mask")) {
        py::object owed = call(self, "get_post_time", mask);
        time = time_cls().attr("maximum")(time, owed);
    }
    return time;
}

// The time shown for an added sequence in the post-time message: its first child's.
py::object shown_start(py::handle other) {
    py::list children = get(other, "_sequences");
    if (children.empty()) return py::repr(get(other, "_pre_time"));
    py::handle first = children[0];
    if (is_sequence(first)) return child_time(first);
    return get(get(first, "_time"), "_value");
}

void seq_check_post_time(py::handle self, py::handle other) {
    py::object async = async_channels();
    py::object other_mask = get(other, "_ch_mask");
    if (py::len(mask_sub(other_mask, async)) == 0) return;
    py::object record = get(self, "_post_time");
    py::object compared = mask_sub(mask_and(other_mask, clock_channels_of(record)), async);
    bool valid;
    py::object shown;
    if (is_event(other)) {
        valid = clock_smaller_equal(record, get(other, "_time"), compared);
        if (!valid) shown = get(get(other, "_time"), "_value");
    } else {
        valid = clock_le(record, get(other, "_pre_time"));
        if (!valid) shown = shown_start(other);
    }
    if (!valid) {
        py::list children = get(self, "_sequences");
        py::object last_name = get(children[py::len(children) - 1], "_name");
        raise(PyExc_ValueError, py::str("Element ") + text(get(other, "_name")) +
                                    py::str(" can not be added, wait time ") + text(shown) +
                                    py::str(" too short to comply with most recent element in this sequence ") +
                                    text(last_name) + py::str(" requiring ") + py::repr(record) + py::str("."));
    }
    clock_set_time(record, np().attr("array")(0), compared);
}

// Snapshot of a per-channel record (its dict of times, which the record keeps for its
// life, and its channels), to put it back when an operation is refused after it changed
// the record. `channels` is null when the record has none set.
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

// Where the children since the last synchronisation begin in a child list of `len`
// children: `idx` (the sequence's `_last_sync_idx`) read as the slice of those children
// reads it. 0 when it is no index (the measurement that reads it then raises); an error
// that is no Exception (an interrupt raised by its __index__) reaches the script.
Py_ssize_t since_sync_start(py::handle idx, Py_ssize_t len) {
    if (!idx) return 0;
    if (PyLong_CheckExact(idx.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow > 0) return len;
        if (overflow < 0) return 0;
        if (v < 0) v += len;
        return static_cast<Py_ssize_t>(std::clamp<long long>(v, 0, len));
    }
    py::object slice = checked(PySlice_New(idx.ptr(), nullptr, nullptr));
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return 0;
    }
    PySlice_AdjustIndices(len, &start, &stop, step);
    return start;
}

// Snapshot of everything a synchronisation may change on a sequence: its fields, the
// children since its last synchronisation and the contents of its per-channel records.
// A refused synchronisation puts it all back, so that it changes nothing. The children
// before the last synchronisation are not kept: a synchronisation measures and appends
// only after them, so the record costs what the synchronisation can change, not the
// length of the sequence (a script's override that changes those children meanwhile
// makes a change of the script's own, which stays).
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
        for (auto &[name, value] : fields_) {
            if (value && children_ && std::strcmp(name, "_sequences") == 0) {
                if (PyList_SetSlice(value.ptr(), children_start_, PY_SSIZE_T_MAX, children_.ptr()) < 0)
                    throw py::error_already_set();
            }
        }
        for (RecordSnapshot &r : records_) r.restore();
    }

private:
    static constexpr const char *kFields[] = {"_ch_mask",  "_last_sync_idx", "_last_sync_time", "_lock_channel_mask",
                                              "_n_sync",   "_post_time",     "_pre_time",       "_sequences",
                                              "_synced"};
    py::object seq_;
    std::vector<std::pair<const char *, py::object>> fields_;
    py::object children_;          // the children from children_start_ on
    Py_ssize_t children_start_ = 0;
    std::vector<RecordSnapshot> records_;
};

// Runs `undo` while the exception of a failed change is being handled (call it in a catch
// block, then rethrow). An error that `undo` raises does not hide the first: it is raised with
// the first as its context, or, where the first is no Exception (an interrupt), the first
// stays the error raised (translate_exception chains them so).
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
        // A Python error is held by the exception object (not pending) while the
        // sequence is put back, so it reaches the script unchanged.
        undo_after_error([&] { before.restore(); });
        throw;
    }
}

// ---- Per-shot shapes ------------------------------------------------------------------
//
// One rule for per-shot values, checked where a value is given (an event when it is
// made, an element when it is added), so that nothing accepted fails later in a
// synchronisation, a duration or the export. A value is one number, or an array whose
// last axis runs over the iterations of the innermost enclosing loop (its other axes over
// the loops and shots around it):
// - the values of one event broadcast together (the event constructors check that);
// - on one channel, times add up as Time.add_array adds them (numpy's broadcast, else the
//   value of fewer axes along the other's leading axes), both as the synchronisation
//   measures them (the run since the last synchronisation, then added to the clock) and
//   one after another as the document lists them (the clock, then each time in turn);
// - across channels the runs broadcast together, as the synchronisation compares them,
//   and their common shape adds to every channel's clock and total;
// - a loop's body holds only elements whose values have the loop's count or 1 entries
//   along their last axis.
// A sequence keeps notes of the shapes it has taken (per channel its run since the last
// synchronisation and its total, the runs' common shape, the shape of all it holds), so
// that each addition reads only the children added since it last looked.

// What one channel has taken since the last synchronisation, where a time of several
// shots is among it: the shape of the run and of the channel's total (its clock entry at
// the last synchronisation, then each time in turn).
struct ChannelShapes {
    long ch;
    Shape run, total;
};

struct ShotNotes {
    // Since the last synchronisation: the notes cover `_sequences[since:read]` of `list`
    // (the list compared by identity only).
    PyObject *list = nullptr;
    Py_ssize_t since = -1, read = 0;
    std::vector<ChannelShapes> channels;
    Shape across;  // the runs broadcast together
    // All the sequence holds, for a loop that takes it: `_sequences[:content_read]` of
    // `content_list`; two shapes that do not add up leave `clash` set beside `content`.
    PyObject *content_list = nullptr;
    Py_ssize_t content_read = 0;
    Shape content;
    std::optional<Shape> clash;
};

// The notes by number (number - 1 is the place; null: free), leaked with the process.
std::vector<ShotNotes *> &notes_table() {
    static auto *table = new std::vector<ShotNotes *>();
    return *table;
}
std::vector<std::uint32_t> &free_notes() {
    static auto *free = new std::vector<std::uint32_t>();
    return *free;
}

void release_notes(std::uint32_t number) {
    auto &table = notes_table();
    if (number == 0 || number > table.size()) return;
    delete table[number - 1];
    table[number - 1] = nullptr;
    free_notes().push_back(number);
}

// The notes of `seq`, made on first use; null for an object without a C++ part.
ShotNotes *notes_of(py::handle seq) {
    JSONexportable *part = exportable_of(seq);
    if (!part) return nullptr;
    auto &table = notes_table();
    if (part->shot_notes) return table[part->shot_notes - 1];
    std::uint32_t number;
    if (!free_notes().empty()) {
        number = free_notes().back();
        free_notes().pop_back();
    } else {
        table.push_back(nullptr);
        number = static_cast<std::uint32_t>(table.size());
    }
    table[number - 1] = new ShotNotes();
    part->shot_notes = number;
    return table[number - 1];
}

template <class Channels>
auto *channel_of(Channels &channels, long ch) {
    for (auto &c : channels)
        if (c.ch == ch) return &c;
    return static_cast<decltype(&channels.front())>(nullptr);
}

bool is_loop(py::handle obj) {
    PyTypeObject *t = Py_TYPE(obj.ptr());
    if (t == reinterpret_cast<PyTypeObject *>(st.seq_cls)) return false;  // a plain sequence, the common case
    return st.loop_cls && PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(st.loop_cls));
}

// The shape by which an element advances its channels: its duration's, and for an
// event the post time it leaves owed, which the next synchronisation adds to every
// channel.
Shape duration_shape(py::handle time, py::handle post) {
    Shape s = time ? shape_of_value(time) : Shape{};
    if (post && !post.is_none()) {
        PyObject *value = nullptr;
        if (PyObject_GetOptionalAttr(post.ptr(), interned("_value").ptr(), &value) < 0) throw py::error_already_set();
        py::object held = py::reinterpret_steal<py::object>(value);
        if (held && has_axes(held)) {
            if (auto joined = broadcast_shape(s, shape_of_value(held))) s = std::move(*joined);
        }
    }
    return s;
}

// The post time field of an event (null when unset).
py::object post_field(py::handle event, const Event *ev) {
    if (ev) return ev->f[kPostTime] ? borrow(ev->f[kPostTime].ptr()) : py::object();
    PyObject *value = nullptr;
    if (PyObject_GetOptionalAttr(event.ptr(), interned("_post_time").ptr(), &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// The synchronous channels of a mask, as numbers.
std::vector<long> sync_channels(py::handle mask, py::handle async) {
    std::vector<long> out;
    py::object async_set = mask_set(async);
    for (py::handle ch : mask_set(mask)) {
        if (!set_has(async_set, ch)) out.push_back(channel_number(ch));
    }
    return out;
}

// The shape of a clock entry (empty for a missing one, or a clock that is no dict).
Shape clock_shape(py::handle clock_times, long ch) {
    if (!PyDict_Check(clock_times.ptr())) return {};
    PyObject *entry = PyDict_GetItemWithError(clock_times.ptr(), py::int_(ch).ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return {};
    }
    return shape_of_value(entry);
}

// Brings the notes of the run since the last synchronisation up to the children the
// sequence holds now: a synchronisation, or waits put before the run, start them anew;
// children added since they were last read are read once.
void read_runs(py::handle self, ShotNotes &n, py::handle clock_times, py::handle async) {
    py::list children = get(self, "_sequences");
    const Py_ssize_t since = get(self, "_last_sync_idx").cast<Py_ssize_t>();
    const Py_ssize_t len = PyList_GET_SIZE(children.ptr());
    if (n.list != children.ptr() || n.since != since || n.read > len || n.read < since) {
        n.list = children.ptr();
        n.since = since;
        n.read = std::max<Py_ssize_t>(since, 0);
        n.channels.clear();
        n.across.clear();
    }
    bool changed = false;
    for (Py_ssize_t i = n.read; i < len; ++i) {
        py::object child = borrow(PyList_GET_ITEM(children.ptr(), i));
        EventInfo info;
        const Event *ev = direct_event(child, &info);
        Shape s;
        try {
            if (ev) {
                s = duration_shape(time_value(event_duration(child, ev, info)), post_field(child, ev));
            } else if (is_event(child)) {
                s = duration_shape(child_time(child), post_field(child, nullptr));
            } else {
                s = duration_shape(child_time(child), py::handle());
            }
        } catch (py::error_already_set &e) {
            // A duration that can not be read now is the synchronisation's to report.
            if (!e.matches(PyExc_Exception)) throw;
            continue;
        }
        if (s.empty()) continue;
        for (long ch : sync_channels(ev ? event_field(child, ev, kChMask) : get(child, "_ch_mask"), async)) {
            ChannelShapes *c = channel_of(n.channels, ch);
            if (!c) {
                n.channels.push_back(ChannelShapes{ch, {}, clock_shape(clock_times, ch)});
                c = &n.channels.back();
            }
            if (auto sum = sum_shape(c->run, s)) c->run = std::move(*sum);
            if (auto sum = sum_shape(c->total, s)) c->total = std::move(*sum);
            changed = true;
        }
    }
    n.read = len;
    if (changed) {
        // A run may have been read anew along its leading axes: the common shape is taken
        // from the runs as they stand.
        n.across.clear();
        for (const ChannelShapes &c : n.channels)
            if (auto joined = broadcast_shape(n.across, c.run)) n.across = std::move(*joined);
    }
}

// What an accepted addition changes in the notes: the operand's channels and the common
// shape.
struct ShotUpdate {
    ShotNotes *notes = nullptr;
    std::vector<ChannelShapes> channels;
    Shape across;
};

[[noreturn]] void refuse_shapes(py::handle self, py::handle other, const Shape &theirs, const Shape &held,
                                const py::str &detail) {
    py::str message = py::str("Element {!r} can not be added to sequence {!r}: its time has the per-shot shape {} "
                              "and the times of the sequence have the shape {}, which do not broadcast together.")
                          .format(get(other, "_name"), get(self, "_name"), shape_text(theirs), shape_text(held));
    raise(PyExc_ValueError, py::len(detail) ? message + py::str(" ") + detail : message);
}

// The rule on the times of an addition (see above), before anything changes: `s` is the
// shape by which the operand advances its synchronous channels `channels`, of which
// `joining` start at the clock entry `start` (null: at none). Returns what the addition
// changes in the notes, or nothing when no per-shot value is involved.
ShotUpdate check_shot_times(py::handle self, py::handle other, const Shape &s, const std::vector<long> &channels,
                            py::handle joining, py::handle start, py::handle clock_times, py::handle async) {
    ShotUpdate u;
    const bool starts_with_axes = start && has_axes(start);
    if (s.empty() && !starts_with_axes) return u;
    ShotNotes scratch;
    u.notes = notes_of(self);
    ShotNotes &n = u.notes ? *u.notes : scratch;
    read_runs(self, n, clock_times, async);
    std::vector<long> joined = joining ? sync_channels(joining, async) : std::vector<long>{};
    const Shape start_shape = starts_with_axes ? shape_of_value(start) : Shape{};
    auto clock_of_channel = [&](long ch) {
        if (std::find(joined.begin(), joined.end(), ch) != joined.end()) return start_shape;
        return clock_shape(clock_times, ch);
    };
    auto ran_for = [](long ch, const Shape &shape) {
        return py::str("Channel {} has run for times of the shape {} since the last synchronisation.")
            .format(ch, shape_text(shape));
    };
    auto holds = [](long ch, const Shape &shape) {
        return py::str("Channel {} holds times of the shape {} in all.").format(ch, shape_text(shape));
    };
    auto stood_at = [](long ch, const Shape &shape) {
        return py::str("Channel {} stood at a time of the shape {} at the last synchronisation.")
            .format(ch, shape_text(shape));
    };
    // On each of the operand's channels: its run, and its total in the document's order.
    for (long ch : channels) {
        const ChannelShapes *c = channel_of(n.channels, ch);
        const Shape clock = clock_of_channel(ch);
        const Shape run = c ? c->run : Shape{};
        const Shape total = c ? c->total : clock;
        std::optional<Shape> run_after = sum_shape(run, s);
        if (!run_after) refuse_shapes(self, other, s, run, ran_for(ch, run));
        std::optional<Shape> total_after = sum_shape(total, s);
        if (!total_after) refuse_shapes(self, other, s, total, total == clock ? stood_at(ch, clock) : holds(ch, total));
        if (!sum_shape(clock, *run_after)) refuse_shapes(self, other, s, clock, stood_at(ch, clock));
        u.channels.push_back(ChannelShapes{ch, std::move(*run_after), std::move(*total_after)});
    }
    // Across channels: the runs as they would stand, broadcast together.
    std::vector<const ChannelShapes *> all;
    for (const ChannelShapes &c : u.channels) all.push_back(&c);
    for (const ChannelShapes &c : n.channels)
        if (!channel_of(u.channels, c.ch)) all.push_back(&c);
    std::optional<Shape> across = Shape{};
    for (const ChannelShapes *c : all) {
        if (across) across = broadcast_shape(*across, c->run);
    }
    if (!across) {
        for (const ChannelShapes &c : u.channels) {
            for (const ChannelShapes *o : all) {
                if (o->ch != c.ch && !broadcast_shape(o->run, c.run)) refuse_shapes(self, other, s, o->run, ran_for(o->ch, o->run));
            }
        }
        refuse_shapes(self, other, s, n.across, py::str(""));
    }
    u.across = std::move(*across);
    // The waits of the next synchronisation take the common shape on every channel (or
    // one value, where they are the same in every shot): it adds to each channel's clock,
    // and the channels' totals and it broadcast together, so that the channels end
    // together in shapes that compare as the synchronisation compares them.
    Shape ends = u.across;
    long ends_ch = -1;
    auto takes_common = [&](long ch, const Shape &clock, const Shape &total) {
        if (!sum_shape(clock, u.across)) refuse_shapes(self, other, s, clock, stood_at(ch, clock));
        std::optional<Shape> joined_end = broadcast_shape(ends, total);
        if (!joined_end) {
            py::str with = ends_ch < 0 ? py::str("the times since the last synchronisation")
                                       : py::str("channel {}").format(ends_ch);
            refuse_shapes(self, other, s, total,
                          holds(ch, total) + py::str(" It would not end together with {} (shape {}).")
                                                 .format(with, shape_text(ends)));
        }
        if (*joined_end != ends) ends_ch = ch;
        ends = std::move(*joined_end);
    };
    for (const ChannelShapes &c : u.channels) takes_common(c.ch, clock_of_channel(c.ch), c.total);
    for (const ChannelShapes &c : n.channels)
        if (!channel_of(u.channels, c.ch)) takes_common(c.ch, clock_of_channel(c.ch), c.total);
    py::object async_set = mask_set(async);
    py::dict entries = PyDict_Check(clock_times.ptr()) ? py::reinterpret_borrow<py::dict>(clock_times) : py::dict();
    for (auto pair : entries) {
        if (set_has(async_set, pair.first)) continue;
        const long ch = channel_number(pair.first);
        if (channel_of(u.channels, ch) || channel_of(n.channels, ch)) continue;
        const Shape clock = clock_of_channel(ch);
        takes_common(ch, clock, clock);
    }
    for (long ch : joined) {
        if (!channel_of(u.channels, ch)) takes_common(ch, start_shape, start_shape);
    }
    return u;
}

// Takes an accepted addition's changes into the notes, which then cover the children the
// sequence holds now.
void commit_shot_times(py::handle self, ShotUpdate &u) {
    if (!u.notes) return;
    ShotNotes &n = *u.notes;
    for (ChannelShapes &c : u.channels) {
        if (ChannelShapes *mine = channel_of(n.channels, c.ch)) {
            *mine = std::move(c);
        } else {
            n.channels.push_back(std::move(c));
        }
    }
    n.across = std::move(u.across);
    n.list = get(self, "_sequences").ptr();
    n.since = get(self, "_last_sync_idx").cast<Py_ssize_t>();
    n.read = PyList_GET_SIZE(n.list);
}

// The notes stay with the run when `count` automatic waits are put before it.
void shift_runs(py::handle self, Py_ssize_t count) {
    JSONexportable *part = exportable_of(self);
    if (!part || !part->shot_notes) return;
    ShotNotes &n = *notes_table()[part->shot_notes - 1];
    if (n.list != get(self, "_sequences").ptr()) return;
    n.since += count;
    n.read += count;
}

// A sequence operand's post and pre times are added into the sequence's records channel by
// channel: shapes that would not add up are refused before anything changes.
// Channels in `joining` hold `start` in the sequence's record by then (the automatic wait
// that begins them).
void check_record_sum(py::handle self, py::handle other, py::handle mine, py::handle theirs, const char *what,
                      const std::vector<long> &joining = {}, py::handle start = py::handle()) {
    py::object a = clock_times_of(mine), b = clock_times_of(theirs);
    if (!PyDict_Check(a.ptr()) || !PyDict_Check(b.ptr())) return;
    Py_ssize_t pos = 0;
    PyObject *ch = nullptr, *value = nullptr;
    while (PyDict_Next(b.ptr(), &pos, &ch, &value)) {
        PyObject *held = nullptr;
        if (start && PyLong_Check(ch) &&
            std::find(joining.begin(), joining.end(), channel_number(borrow(ch))) != joining.end()) {
            held = start.ptr();
        } else {
            held = PyDict_GetItemWithError(a.ptr(), ch);
        }
        if (!held) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (!has_axes(value) && !has_axes(held)) continue;
        const Shape x = shape_of_value(value), y = shape_of_value(held);
        if (sum_shape(y, x)) continue;
        raise(PyExc_ValueError, py::str("Element {!r} can not be added to sequence {!r}: its {} time on channel {} has "
                                        "the per-shot shape {} and the sequence's {} time there the shape {}, which "
                                        "do not add up.")
                                    .format(get(other, "_name"), get(self, "_name"), what, borrow(ch), shape_text(x),
                                            what, shape_text(y)));
    }
}

struct HeldShape {
    Shape shape;
    std::optional<Shape> clash;  // set beside `shape` when two of the values do not add up
};

HeldShape content_shape(py::handle seq);

// The shape of an element's values as seen by a loop that holds it: an event's values
// broadcast together, all a sequence holds, and for a loop what its body holds with the
// loop's own iterations taken off.
HeldShape element_shape(py::handle element) {
    if (is_event(element)) {
        std::optional<Shape> s = event_shot_shape(element);
        return s ? HeldShape{std::move(*s), std::nullopt} : HeldShape{{}, Shape{}};
    }
    if (!is_sequence(element)) return {};
    HeldShape held = content_shape(element);
    if (is_loop(element) && !held.clash && !held.shape.empty()) held.shape.pop_back();
    return held;
}

// All a sequence holds, its children's shapes added up as a channel adds times; read as
// far as the children go and noted, so that each child is read once.
HeldShape content_shape(py::handle seq) {
    RecursionGuard guard(" while reading the shapes of a sequence");
    py::list children = get(seq, "_sequences");
    const Py_ssize_t len = PyList_GET_SIZE(children.ptr());
    // A few children are read again at each use rather than noted (loops made by the
    // thousand each hold a short body); a longer list is noted, so it is read once.
    constexpr Py_ssize_t kNotedFrom = 16;
    ShotNotes scratch;
    ShotNotes *notes = len >= kNotedFrom ? notes_of(seq) : nullptr;
    ShotNotes &n = notes ? *notes : scratch;
    if (n.content_list != children.ptr() || n.content_read > len) {
        n.content_list = children.ptr();
        n.content_read = 0;
        n.content.clear();
        n.clash.reset();
    }
    for (Py_ssize_t i = n.content_read; i < len && !n.clash; ++i) {
        HeldShape child = element_shape(borrow(PyList_GET_ITEM(children.ptr(), i)));
        if (child.clash) {
            n.content = std::move(child.shape);
            n.clash = std::move(child.clash);
        } else if (auto sum = sum_shape(n.content, child.shape)) {
            n.content = std::move(*sum);
        } else {
            n.clash = std::move(child.shape);
        }
        n.content_read = i + 1;
    }
    if (n.clash) n.content_read = len;
    return HeldShape{n.content, n.clash};
}

// A loop's body holds only elements whose values have the loop's count or 1 entries
// along their last axis (the loop's iterations).
void check_loop_element(py::handle self, py::handle other) {
    if (!is_loop(self)) return;
    HeldShape held = element_shape(other);
    if (!held.clash && held.shape.empty()) return;
    py::object count = get(self, "_iterations");
    const Py_ssize_t n = checked(PyNumber_Index(count.ptr())).cast<Py_ssize_t>();
    if (held.clash) {
        raise(PyExc_RuntimeError,
              py::str("Looped time does not match loop iterations! Element {!r} can not be added to loop {!r}: it "
                      "holds per-shot values of the shapes {} and {}, which do not add up, so they can not run over "
                      "the loop's count of {} iterations.")
                  .format(get(other, "_name"), get(self, "_name"), shape_text(held.shape), shape_text(*held.clash),
                          n));
    }
    const Py_ssize_t last = held.shape.back();
    if (last == n || last == 1) return;
    raise(PyExc_RuntimeError,
          py::str("Looped time does not match loop iterations! Element {!r} can not be added to loop {!r}: its "
                  "values have {} entries along their last axis (shape {}), but the loop's count is {}: a value in a "
                  "loop's body has one entry per iteration, or one entry for all of them.")
              .format(get(other, "_name"), get(self, "_name"), last, shape_text(held.shape), n));
}

py::object seq_add(py::handle self, py::handle other);

// The lines that the refusal for the minimum edge time suggests, Python a script can
// run as it stands: a wait of `missing` (a Time in ns, one value) on one channel of the
// sequence, then sync() to bring the others along, so that the sequence's time reaches
// the minimum edge time of the new channels. The wait goes on the synchronous channel
// whose hardware takes waits with the shortest minimum edge time, and lasts at least
// that long. The sequence is named by `name` where that is a Python name, else `seq`.
py::str edge_wait_lines(py::handle self, py::str name, py::handle async, py::handle missing) {
    py::str var = name;
    if (!truth(name.attr("isidentifier")()) ||
        truth(import("keyword").attr("iskeyword")(name)))
        var = py::str("seq");
    double wait = as_double(get(missing, "_value"));
    py::object chosen;
    double chosen_edge = 0.0;
    for (py::handle ch : call(mask_sub(get(self, "_ch_mask"), async), "to_idx_list")) {
        py::object mask = single_channel_mask(ch);
        bool takes_waits = true;
        for (py::handle hw : system().attr("get_hw_from_ch_mask")(mask)) {
            py::object domain = py::getattr(py::getattr(hw, "domain", py::none()), "name", py::none());
            takes_waits = takes_waits && PyUnicode_Check(domain.ptr()) &&
                          py::make_tuple("DIGITAL", "DDS", "QUENCH", "FASTINO").contains(domain);
        }
        if (!takes_waits) continue;
        double edge = min_edge_time(system(), mask);
        if (!chosen || edge < chosen_edge) {
            chosen = py::reinterpret_borrow<py::object>(ch);
            chosen_edge = edge;
        }
    }
    py::str channel = chosen ? py::str(chosen) : py::str("...");
    py::str length = py::repr(py::float_(wait > chosen_edge ? wait : chosen_edge));
    return var + py::str(" += Wait(\"wait\", ChannelMask([") + channel + py::str("]), Time(") + length +
           py::str(", Units.ns))\n") + var + py::str(".sync()");
}

py::object seq_add_one(py::handle self, py::handle other) {
    const SeqView me(self);
    EventInfo info;
    const Event *ev = direct_event(other, &info);
    // An object of a class that allows direct reads is an event while the module's
    // global Event is still the class those reads were checked against.
    const bool event = ev && glob(kGEvent).ptr() == st.event_cls ? true : is_event(other);
    // An instance of one of the package's own event classes is no sequence.
    const bool sequence = event && (ev ? info.own_class : direct_exportable(other) != nullptr) ? false : is_sequence(other);
    if (sequence && mask_empty(get(other, "_ch_mask")) && py::len(get(other, "_sequences")) == 0) {
        return borrow(self.ptr());
    }
    py::object self_mask = me[kSeqChMask];
    py::object other_mask = ev ? event_field(other, ev, kChMask) : get(other, "_ch_mask");
    const bool plain = plain_mask(self_mask) && plain_mask(other_mask);
    py::object self_set = plain ? mask_set(self_mask) : py::object();
    py::object other_set = plain ? mask_set(other_mask) : py::object();
    const bool contains = plain ? within(other_set, self_set) : truth(call(self_mask, "contains", other_mask));
    if (me.flag(kSeqLock) && !contains) {
        raise(PyExc_ValueError, py::str("Sequence ") + text(get(self, "_name")) +
                                    py::str(" contains a fork. All channels added to this sequence must be within "
                                            "the fork."));
    }
    if (plain ? PySet_GET_SIZE(other_set.ptr()) == 0 : mask_empty(other_mask)) {
        raise(PyExc_ValueError, text(get(other, "_name")) +
                                    py::str(" has an empty channel mask. Events andnon-empty sequences with empty "
                                            "channel masks are not supported."));
    }
    bool add_wait = false;
    bool joins_running = false;  // a sequence joining channels that have not run since the last sync
    bool subset_synced = true;
    bool lock = false;
    py::object async = async_channels();
    if (event) {
        if (plain ? PySet_GET_SIZE(other_set.ptr()) != 1 : !truth(call(other_mask, "is_single_channel")))
            raise(PyExc_ValueError, py::str("Events must target only one channel"));
        add_wait = !contains;
    } else {
        if (!flag(other, "_synced")) {
            py::str message = py::str("Channels in sequence ") + text(get(other, "_name")) +
                              py::str(" need to be synced before adding it to another sequence!");
            // A fork brings its paths to one end with sync_paths(), which the script may not know.
            int fork = PyObject_HasAttrWithError(reinterpret_cast<PyObject *>(Py_TYPE(other.ptr())),
                                                 interned("sync_paths").ptr());
            if (fork < 0) throw py::error_already_set();
            if (fork) message = message + py::str(" It is a fork: call its sync_paths() once all its paths are added.");
            raise(PyExc_RuntimeError, message);
        }
        if (me.flag(kSeqSynced)) {
            add_wait = !contains;
        } else if (mask_empty(mask_and(self_mask, other_mask))) {
            add_wait = true;
        } else {
            py::object record = measure(self, mask_sub(other_mask, async));
            subset_synced = truth(clock_get_sync(record, py::none(), false)[py::int_(0)]);
            joins_running = true;
        }
        if (flag(other, "_lock_channel_mask")) {
            lock = true;
            if (!truth(cmp(other_mask, self_mask, Py_EQ)))
                raise(PyExc_ValueError,
                      py::str("ConditionalSequences must be global and address all channels in the sequence!"));
        }
    }
    if (!subset_synced) {
        raise(PyExc_RuntimeError, py::str("Channels in sequence ") + text(get(self, "_name")) +
                                      py::str(" need to be synced before adding sequence ") +
                                      text(get(other, "_name")) + py::str("!"));
    }
    // The operand's duration, read once: for the shape test and the pre time.
    py::object async_set = plain ? mask_set(async) : py::object();
    const bool timed = plain ? !within(other_set, async_set) : !mask_empty(mask_sub(other_mask, async));
    py::object other_time;
    if (timed) {
        try {
            other_time = ev ? time_value(event_duration(other, ev, info)) : child_time(other);
        } catch (py::error_already_set &e) {
            // A duration that can not be read now is the synchronisation's to report; an
            // exception that is no Exception (an interrupt) reaches the script now.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    check_loop_element(self, other);

    // Automatic waits for the channels the operand brings in, decided before anything
    // changes.
    py::object clock = me[kSeqLastSyncTime];
    py::object clock_times;  // read where a channel may join
    py::object wait_time, reduced;
    py::object edge_message;
    if (add_wait || joins_running) {
        clock_times = clock_times_of(clock);
        py::object entry = first_sync_entry(clock_times, system());
        // The operand starts at the time of the last synchronisation on the channels it
        // shares; a channel it brings in waits that long first (nothing to wait at 0).
        if (entry && joins_running && !np_any(cmp(entry, py::int_(0), Py_NE))) entry = py::object();
        if (entry) {
            wait_time = time_cls()(entry, py::arg("unit") = units_ns());
            reduced = mask_sub(mask_sub(other_mask, self_mask), async);
            const double edge = min_edge_time(system(), reduced);
            py::object edge_time = time_cls()(py::float_(edge), units_ns());
            if (truth(cmp(wait_time, edge_time, Py_LT))) {
                py::str self_name = text(get(self, "_name"));
                // The wait that brings every shot up to the minimum edge time: with
                // per-shot times, the one value that the shortest shot needs (shots
                // that are long enough already need nothing, never a negative wait).
                py::object missing = sub(edge_time, wait_time);
                if (!scalar_shape(get(missing, "_value")))
                    missing = time_cls()(np().attr("max")(get(missing, "_value")), units_ns());
                edge_message = text(get(other, "_name")) +
                               py::str(" can not be added to the sequence without adding waits to all channels \n"
                                       "of the sequence to comply with the minimum edge time.\nIf this is intended, "
                                       "use\n") +
                               edge_wait_lines(self, self_name, async, missing) + py::str("\nto get this behaviour.");
            }
        }
    }

    // What the commit reads of the operand, read before it changes anything.
    const bool check_post_time = check_post_time_on();
    py::object other_post, other_pre, event_time;
    if (check_post_time) {
        if (event) {
            other_post = ev ? event_field(other, ev, kPostTime) : get(other, "_post_time");
        } else {
            other_post = get(other, "_post_time");
            other_pre = get(other, "_pre_time");
        }
    }

    // The per-shot shapes of the operand's times against the sequence's (see above).
    ShotUpdate shots;
    {
        py::object post = event ? (check_post_time ? other_post : post_field(other, ev)) : py::object();
        py::object post_value;
        if (post && !post.is_none()) {
            PyObject *value = nullptr;
            if (PyObject_GetOptionalAttr(post.ptr(), interned("_value").ptr(), &value) < 0)
                throw py::error_already_set();
            post_value = py::reinterpret_steal<py::object>(value);
        }
        py::object start = wait_time ? get(wait_time, "_value") : py::object();
        if ((other_time && has_axes(other_time)) || (post_value && has_axes(post_value)) ||
            (start && has_axes(start))) {
            if (!clock_times) clock_times = clock_times_of(clock);
            shots = check_shot_times(self, other, duration_shape(other_time, post), sync_channels(other_mask, async),
                                     wait_time ? py::handle(reduced) : py::handle(), start, clock_times, async);
        }
        if (check_post_time && !event) {
            check_record_sum(self, other, me[kSeqPostTime], other_post, "post");
            if (!add_wait) {
                check_record_sum(self, other, me[kSeqPreTime], other_pre, "pre",
                                 wait_time ? sync_channels(reduced, async) : std::vector<long>{}, start);
            }
        }
    }

    std::unique_ptr<RecordSnapshot> snapshot;
    if (check_post_time) {
        py::object record = me[kSeqPostTime];
        if (!clock_is_zero(record, py::none())) {
            snapshot = std::make_unique<RecordSnapshot>(record);
            call(self, "_check_post_time", other);
        }
    }
    std::vector<std::pair<py::object, py::object>> waits;  // (channel, registered wait)
    py::object registered;
    bool leading = false;
    try {
        if (edge_message) raise(PyExc_ValueError, py::str(edge_message));
        if (wait_time) {
            py::object k = me[kSeqLastSyncIdx];
            py::ssize_t pos = k.cast<py::ssize_t>();
            for (py::handle ch : to_idx_list(reduced)) {
                py::str name = py::str("add_time") + py::str(py::int_(pos++));
                py::object wait = glob("Wait")(name, single_channel_mask(ch), wait_time);
                waits.emplace_back(borrow(ch.ptr()), register_of(wait));
            }
        }
        if (check_post_time && event) {
            // Whether the event will be the first element on its channel once the
            // automatic waits (which begin their channels) are in.
            py::object pre_set = mask_set(clock_channels_of(me[kSeqPreTime]));
            py::object event_set = mask_set(other_mask);
            // Its channel not yet begun, and not asynchronous (as found above where the set
            // read then is the set read now).
            leading = disjoint(event_set, pre_set) &&
                      (plain && event_set.ptr() == other_set.ptr() ? timed : !within(event_set, mask_set(async)));
            if (leading && wait_time) leading = disjoint(event_set, mask_set(reduced));
            if (leading) event_time = other_time ? other_time : ev ? time_value(event_duration(other, ev, info)) : child_time(other);
        }
        registered = register_of(other);
    } catch (...) {
        if (snapshot) undo_after_error([&] { snapshot->restore(); });
        throw;
    }

    // Commit.
    if (check_post_time) {
        py::object record = me[kSeqPostTime];
        if (event) {
            if (!other_post.is_none()) clock_set_time(record, get(other_post, "_value"), other_mask);
        } else {
            me.set(kSeqPostTime, add(record, other_post));
        }
    }
    py::list children = me[kSeqSequences];
    if (wait_time) {
        py::object value = get(wait_time, "_value");
        for (auto &[ch, wait] : waits) {
            set_item(clock_times, ch, value);
            py::ssize_t k = me[kSeqLastSyncIdx].cast<py::ssize_t>();
            if (PyList_Insert(children.ptr(), k, wait.ptr()) < 0) throw py::error_already_set();
            me.set(kSeqLastSyncIdx, py::int_(k + 1));
        }
        shift_runs(self, static_cast<Py_ssize_t>(waits.size()));
        if (check_post_time_on()) {
            py::object pre = me[kSeqPreTime];
            for (py::handle ch : to_idx_list(mask_sub(reduced, clock_channels_of(pre))))
                clock_set_time(pre, value, single_channel_mask(ch));
        }
    }
    if (check_post_time) {
        py::object pre = me[kSeqPreTime];
        if (event) {
            if (leading) clock_set_time(pre, event_time, other_mask);
        } else if (!add_wait) {
            me.set(kSeqPreTime, add(pre, other_pre));
            // A channel that joined with an automatic wait begins with that wait.
            if (wait_time) {
                for (auto &[ch, wait] : waits) set_item(clock_times_of(pre), ch, get(wait_time, "_value"));
            }
        }
    }
    if (!contains) me.set(kSeqChMask, mask_or(self_mask, other_mask));
    if (lock) me.set(kSeqLock, py::bool_(true));
    me.set(kSeqSynced, py::bool_(false));
    children.append(registered);
    if (shots.notes) commit_shot_times(self, shots);
    // The operand, and the object filed in its place, are final from now on.
    if (ev) {
        const_cast<Event *>(ev)->added = true;
    } else {
        mark_added(other);
    }
    if (registered.ptr() != other.ptr()) mark_added(registered);
    for (auto &[ch, wait] : waits) mark_added(wait);
    return borrow(self.ptr());
}

// The usual wrong operands of `+=`, numbers, text and lists, are refused (TypeError)
// saying what a sequence takes; any other object is read as an event or a sequence.
void refuse_plain_operand(py::handle self, py::handle other) {
    if (direct_exportable(other) || PyTuple_Check(other.ptr()) ||
        PyObject_TypeCheck(other.ptr(), reinterpret_cast<PyTypeObject *>(exportable_type().ptr())))
        return;
    const bool list = PyList_Check(other.ptr());
    if (!list && !is_plain_value(other)) return;
    std::string message = utf8_text(py::type::of(self).attr("__name__")) + " " + utf8_text(py::repr(get(self, "_name"))) +
                          ": += takes an event, a sequence, or a tuple of them, not ";
    if (list)
        message += "a list (of " + std::to_string(py::len(other)) +
                   " elements); write += tuple(elements) to add the elements in turn!";
    else
        message += given_value(other) + "!";
    throw py::type_error(message);
}

py::object seq_add(py::handle self, py::handle other) {
    refuse_plain_operand(self, other);
    // A sequence whose C++ part says it was never added has nothing to refuse.
    const JSONexportable *part =
        PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject *>(st.seq_cls)) ? exportable_for_gc(self.ptr())
                                                                                     : nullptr;
    if (!part || part->added) refuse_if_added(self, "+=");
    if (PyTuple_Check(other.ptr())) {
        // Tuples nested deeper than the recursion limit end in RecursionError.
        RecursionGuard guard(" while adding a tuple to a sequence");
        for (py::handle element : other) checked(PyNumber_InPlaceAdd(self.ptr(), element.ptr()));
        return borrow(self.ptr());
    }
    return seq_add_one(self, other);
}

py::object seq_get_sync(py::handle self, py::handle ch_mask) {
    if (flag(self, "_synced")) return make_clock(empty_mask(), borrow(st.zero));
    py::object mask = ch_mask.is_none() ? get(self, "_ch_mask") : borrow(ch_mask.ptr());
    return measure(self, mask_sub(mask, async_channels()));
}

// The channels of `requested` (a mask given to sync) that are not in it, among
// `channels`, whose differences in `diffs` are not zero: (channel, wait) pairs.
std::vector<std::pair<py::object, py::object>> waits_outside(py::handle requested, py::handle channels,
                                                             py::dict diffs) {
    std::vector<std::pair<py::object, py::object>> outside;
    for (py::handle ch : channels) {
        if (!diffs.contains(ch)) continue;
        if (truth(call(requested, "contains", single_channel_mask(ch)))) continue;
        py::object value = diffs[ch];
        auto v = value_of(value);
        if (v ? v->d == 0.0 : !np_any(cmp(value, py::int_(0), Py_NE))) continue;
        outside.emplace_back(borrow(ch.ptr()), value);
    }
    return outside;
}

// A synchronisation always measures every channel of the sequence, so that every child
// since the last synchronisation is counted on each of its channels. A mask given to it
// names the channels that may receive waits: when another channel of the sequence
// would need one, the synchronisation is refused and the sequence stays as it was.
void seq_sync_body(py::handle self, py::handle requested, py::handle to_time, bool was_synced) {
    py::object mask = get(self, "_ch_mask");
    py::object async = async_channels();
    py::object no_async = mask_sub(mask, async);
    if (!requested.is_none()) {
        // A synchronous channel of the mask that the sequence does not hold has nothing
        // to wait for; asking for it is a mistake in the script.
        py::object foreign = mask_sub(mask_sub(requested, mask), async);
        if (!mask_empty(foreign)) {
            raise(PyExc_ValueError, py::str("Sync of sequence {!r}: the mask names channels {} that the sequence does "
                                            "not hold.")
                                        .format(get(self, "_name"), to_idx_list(foreign)));
        }
    }
    py::object measured = was_synced ? make_clock(empty_mask(), borrow(st.zero)) : measure(self, no_async);
    py::tuple result = clock_get_sync(measured, mask_and(mask, clock_channels_of(measured)), !to_time.is_none());
    const bool in_step = truth(result[0]);
    py::object diff = result[1];
    py::object max_time = result[2];

    // Padding beyond the longest channel: a target time and the post time owed.
    bool padded = false;
    if (!to_time.is_none()) {
        py::object current = clock_entry_time(self);
        py::object total = add(current, max_time);
        if (truth(cmp(total, to_time, Py_GT))) {
            raise(PyExc_ValueError, py::str("Sync failed: Provided sync time ") + text(to_time) +
                                        py::str(" is shorterthan the sequence time ") + text(total));
        }
        py::object extra = sub(to_time, total);
        clock_merge(diff, make_clock(no_async, get(extra, "_value")));
        padded = true;
    }
    if (check_post_time_on()) {
        py::object record = get(self, "_post_time");
        py::object owed = mask_and(mask, mask_sub(clock_channels_of(record), async));
        if (py::len(owed) > 0) {
            py::object max_post = clock_get_sync(record, owed)[py::int_(2)];
            clock_merge(diff, make_clock(no_async, get(max_post, "_value")));
            padded = true;
        }
    }
    py::dict diffs = clock_times_of(diff);
    // A wait that is positive but shorter than the minimum edge time (from a padding, or
    // a difference that is the same in every shot and so was not tested) moves every
    // wait of the call on by that time, as the differences themselves are raised.
    if (padded || !in_step) {
        const double edge = min_edge_time(system(), no_async);
        if (edge_violated(diffs, edge)) raise_waits(diffs, edge);
    }
    if (!requested.is_none()) {
        auto outside = waits_outside(requested, to_idx_list(no_async), diffs);
        if (!outside.empty()) {
            py::str needed("");
            for (std::size_t i = 0; i < outside.size(); ++i) {
                needed = py::str("{}{}a wait of {} ns on channel {}")
                             .format(needed, py::str(i ? ", " : ""), outside[i].second, outside[i].first);
            }
            raise(PyExc_RuntimeError,
                  py::str("Sync of sequence {!r} on channels {} would leave its other channels out of step: it "
                          "needs {}. Include them in the mask or call sync() without a mask.")
                      .format(get(self, "_name"), call(requested, "to_idx_list"), needed));
        }
    }

    // The waits that stand for the clock's move, built before anything changes.
    std::vector<py::object> waits;
    if (!in_step || padded) {
        py::str name = py::str("sync") + py::str(get(self, "_n_sync"));
        for (py::handle ch : to_idx_list(no_async)) {
            if (!diffs.contains(ch)) continue;
            py::object t = clock_get_time(diff, ch);
            if (t.is_none()) continue;
            py::object value = get(t, "_value");
            auto v = value_of(value);
            if (v ? v->d == 0.0 : !np_all(cmp(value, py::int_(0), Py_NE))) continue;
            waits.push_back(glob("Wait")(name, single_channel_mask(ch), t));
        }
    }

    py::list children = get(self, "_sequences");
    put(self, "_last_sync_idx", py::int_(py::len(children)));
    py::object clock = get(self, "_last_sync_time");
    py::object merged = clock_merge(measured, diff);
    if (Py_TYPE(clock.ptr()) == reinterpret_cast<PyTypeObject *>(st.clock_cls)) {
        put(self, "_last_sync_time", clock_merge(clock, merged));
    } else {
        put(self, "_last_sync_time", add(clock, merged));
    }
    if (in_step && waits.empty()) {
        put(self, "_synced", py::bool_(true));
        return;
    }
    for (py::object &wait : waits) checked(PyNumber_InPlaceAdd(self.ptr(), wait.ptr()));
    put(self, "_last_sync_idx", py::int_(py::len(children)));
    put(self, "_n_sync", add(get(self, "_n_sync"), py::int_(1)));
    put(self, "_synced", py::bool_(true));
}

// A time argument of a sequence method must be a time parameter: a plain number or a
// parameter of another quantity is refused naming the method and the argument.
void require_time_argument(py::handle self, const char *method, const char *arg, py::handle value) {
    require_parameter(value, "time", [&] {
        return utf8_text(py::type::of(self).attr("__name__")) + "." + method + "() argument '" + arg + "'";
    });
}

void seq_sync(py::handle self, py::handle ch_mask, py::handle to_time) {
    if (!to_time.is_none()) require_time_argument(self, "sync", "to_time", to_time);
    const bool was_synced = flag(self, "_synced");
    if (was_synced && to_time.is_none()) return;
    refuse_if_added(self, "sync");
    all_or_nothing(self, [&] { seq_sync_body(self, ch_mask, to_time, was_synced); });
}

void seq_advance_time(py::handle self, py::handle time, py::handle ch_mask) {
    require_time_argument(self, "advance_time", "time", time);
    refuse_if_added(self, "advance_time");
    py::object mask = ch_mask.is_none() ? get(self, "_ch_mask") : borrow(ch_mask.ptr());
    py::object since = call(self, "get_sync", mask);
    py::object max_time = clock_get_sync(since, mask_and(mask, clock_channels_of(since)))[py::int_(2)];
    py::object target = add(add(max_time, time), clock_entry_time(self));
    checked(PyObject_CallMethodObjArgs(self.ptr(), interned("sync").ptr(), mask.ptr(), target.ptr(), nullptr));
}

// The package's own mark body that the objects of a class run (null: none, or the instance
// decides), kept while the class is unchanged: for instances that hold no attributes of
// their own the class alone decides what own_mark_of finds.
MarkBody class_mark_body(py::handle obj, bool &by_class) {
    PyTypeObject *t = Py_TYPE(obj.ptr());
    by_class = t->tp_getattro == PyObject_GenericGetAttr && t->tp_dictoffset == 0 &&
               !(t->tp_flags & Py_TPFLAGS_MANAGED_DICT);
    if (!by_class) return nullptr;
    static TypePlans<MarkBody, 8> plans;
    return plans.get(t, [obj] { return own_mark_of(obj); });
}

// child.mark(): the package's own body runs directly where the child's lookup finds it.
void mark_child(py::handle child) {
    bool by_class = false;
    MarkBody body = class_mark_body(child, by_class);
    if (!by_class) body = own_mark_of(child);
    if (body) return body(child);
    call(child, "mark");
}

// Whether `self` holds `list` as its children now.
bool holds_children(py::handle self, PyObject *list) { return SeqView(self)[kSeqSequences].ptr() == list; }

void seq_mark(py::handle self) {
    // A sequence that holds itself, at any depth, ends in RecursionError.
    RecursionGuard guard(" while marking a sequence");
    put(self, "_marked", py::bool_(true));
    // The children's marks may run script code: like the list's own iterator, the walk
    // holds each child it visits and stops with RuntimeError if the list changes under it.
    py::object children = get(self, "_sequences");
    if (!PyList_Check(children.ptr())) {
        // Any other iterable is walked from a copy taken first.
        py::object copy = checked(PySequence_Tuple(children.ptr()));
        for (py::handle child : copy) mark_child(child);
        return;
    }
    Py_ssize_t count = PyList_GET_SIZE(children.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyList_GET_SIZE(children.ptr()) != count || !holds_children(self, children.ptr())) break;
        py::object child = borrow(PyList_GET_ITEM(children.ptr(), i));
        mark_child(child);
    }
    if (PyList_GET_SIZE(children.ptr()) != count || !holds_children(self, children.ptr())) {
        py::str name(get(self, "_name"));
        PyErr_Format(PyExc_RuntimeError, "the children of sequence '%U' changed during marking", name.ptr());
        throw py::error_already_set();
    }
}

void seq_set_name_to_variable_name(py::handle self) {
    refuse_if_added(self, "set_name_to_variable_name");
    try {
        // The frame of the code that called the method that called this one: in C++
        // the innermost Python frame is already that method's caller.
        PyFrameObject *frame = PyEval_GetFrame();
        if (!frame) throw py::value_error("no frame");
        py::object caller = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetBack(frame)));
        if (!caller) throw py::value_error("no frame");
        py::object items = get(caller, "f_locals").attr("items")();
        py::object found;
        for (py::handle pair : items) {
            py::object value = pair[py::int_(1)];
            if (is_sequence(value) && value.ptr() == self.ptr()) {
                found = pair[py::int_(0)];
                break;
            }
        }
        if (!found) throw py::stop_iteration();
        put(self, "_name", found);
        return;
    } catch (...) {
        translate_exception();
    }
    // The failure becomes the context of the refusal; an exception that is no Exception (an
    // interrupt) reaches the script as it is.
    PyObject *cause = PyErr_GetRaisedException();
    if (PyErr_GivenExceptionMatches(cause, PyExc_Exception)) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Could not automatically obtain a name for the sequence. Please set a name in the constructor.");
        PyObject *error = PyErr_GetRaisedException();
        PyException_SetContext(error, cause);
        cause = error;
    }
    PyErr_SetRaisedException(cause);
    throw py::error_already_set();
}

py::list seq_get_subsequence(py::handle self, py::handle ch_idx) {
    py::list found;
    py::list children = get(self, "_sequences");
    for (py::handle child : children) {
        if (truth(call(get(child, "_ch_mask"), "contains", ch_idx)))
            found.append(child);
    }
    return found;
}

// `seq + x` and `seq += x` on Sequence and LinearSequence, whose `__add__` runs this very
// body: the number slot runs it without looking the method up and binding the call. CPython
// puts its generic slot back as soon as a class of these, or a base, gets another `__add__`
// or `__radd__`, and subclasses have the generic one from the start, so they go through
// their own lookup. With the sequence as right operand there is nothing to reflect.
PyObject *seq_nb_add(PyObject *self, PyObject *other) {
    PyNumberMethods *nm = Py_TYPE(self)->tp_as_number;
    if (!nm || nm->nb_add != seq_nb_add) Py_RETURN_NOTIMPLEMENTED;
    try {
        SharedLockGuard lock;
        note_sequence_change(self);
        return seq_add(self, other).release().ptr();
    } catch (...) {
        return translate_exception();
    }
}

void define_clock(py::module_ m) {
    py::dict ns;
    for (const char *name : {"__init__", "set_time", "add_time", "get_time", "get_sync", "__add__", "__repr__",
                             "smaller_equal", "__le__", "is_zero"})
        ns[name] = py::none();
    py::object cls = make_class(m, "ChannelTime", py::make_tuple(), ns);
    st.clock_cls = cls.inc_ref().ptr();
    def_method(
        cls, "__init__", {{"ch_mask", "ChannelMask"}, {"time", "np.ndarray"}, {"return", "None"}}, [](py::handle self, py::handle ch_mask, py::handle time) { clock_init(self, ch_mask, time); },
        py::arg("ch_mask"), py::arg("time") = borrow(st.zero));
    def_method(
        cls, "set_time", {{"time", "np.ndarray"}, {"ch_mask", "ChannelMask"}, {"return", "None"}}, [](py::handle self, py::handle time, py::handle ch_mask) { clock_set_time(self, time, ch_mask); },
        py::arg("time"), py::arg("ch_mask"));
    def_method(
        cls, "add_time", {{"time", "np.ndarray"}, {"ch_mask", "ChannelMask"}, {"return", "None"}}, [](py::handle self, py::handle time, py::handle ch_mask) { clock_add_time(self, time, ch_mask); },
        py::arg("time"), py::arg("ch_mask"));
    def_method(
        cls, "get_time", {{"idx", "int"}, {"return", "Time | None"}}, [](py::handle self, py::handle idx) { return clock_get_time(self, idx); }, py::arg("idx"));
    def_method(
        cls, "get_sync", {{"ch_mask", "ChannelMask | None"}, {"return", "tuple[bool, ChannelTime, Time]"}}, [](py::handle self, py::handle ch_mask) { return clock_get_sync(self, ch_mask); },
        py::arg("ch_mask") = py::none());
    def_method(
        cls, "__add__", {{"other", "ChannelTime"}, {"return", "ChannelTime"}}, [](py::handle self, py::handle other) { return clock_merge(self, other); }, py::arg("other"));
    def_method(cls, "__repr__", {{"return", "str"}}, [](py::handle self) {
        return checked(PyObject_Format(clock_times_of(self).ptr(), py::str("").ptr()));
    });
    def_method(
        cls, "smaller_equal",
        {{"time", "Time"}, {"ch_mask", "ChannelMask"}, {"return", "bool"}}, [](py::handle self, py::handle time, py::handle ch_mask) { return clock_smaller_equal(self, time, ch_mask); },
        py::arg("time"), py::arg("ch_mask"));
    def_method(
        cls, "__le__", {{"other", "ChannelTime"}, {"return", "bool"}}, [](py::handle self, py::handle other) { return clock_le(self, other); }, py::arg("other"));
    def_method(
        cls, "is_zero", {{"ch_mask", "ChannelMask | None"}, {"return", "bool"}}, [](py::handle self, py::handle ch_mask) { return clock_is_zero(self, ch_mask); },
        py::arg("ch_mask") = py::none());
    m.attr("ChannelTime") = cls;
}

void define_sequence(py::module_ m) {
    py::dict ns;
    py::tuple slots(std::size(kSequenceFields));
    for (std::size_t i = 0; i < std::size(kSequenceFields); ++i) slots[i] = py::str(kSequenceFields[i]);
    ns["__slots__"] = slots;
    ns["_instances"] = py::dict();
    ns["_instance_dict"] = py::dict();
    ns["typename"] = "sequence";
    for (const char *name :
         {"__init__", "content_k", "content_v", "mark", "set_name_to_variable_name", "get_subsequence", "get_time",
          "get_main_dict", "save_to_json_file", "save_to_msgpack_file", "get_json_string", "get_post_time", "get_max_post_time", "_check_post_time", "__add__", "get_sync", "advance_time", "sync"})
        ns[name] = py::none();
    py::object cls = make_class(m, "Sequence", py::make_tuple(exportable_type()), ns);
    st.seq_cls = cls.inc_ref().ptr();
    set_shot_notes_release(release_notes);
    {
        py::dict own = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict);
        for (int f = 0; f < kSeqFieldCount; ++f) {
            py::object descr = own[kSequenceFields[f]];
            Py_XSETREF(g_seq_descr[f], descr.inc_ref().ptr());
            g_seq_offset[f] = member_slot_offset(reinterpret_cast<PyTypeObject *>(cls.ptr()), descr.ptr());
            if (g_seq_offset[f] < 0) throw std::logic_error("Sequence's fields are no object slots");
        }
    }
    py::object default_mask = empty_mask();

    def_method(
        cls, "__init__", {{"name", "str | None"}, {"ch_mask", "ChannelMask"}, {"return", "None"}}, [](py::handle self, py::handle name, py::handle ch_mask) { seq_init(self, name, ch_mask); },
        py::arg("name") = py::none(), py::arg("ch_mask") = default_mask);
    def_method(cls, "content_k", {{"return", "tuple[str, str, str]"}}, [](py::handle) {
        return py::make_tuple("type", channel_mask_class().attr("typename"), "sequences");
    });
    def_method(cls, "content_v", [](py::handle self) {
        return py::make_tuple(get(self, "_type"), get(self, "_ch_mask"),
                              checked(PySequence_Tuple(get(self, "_sequences").ptr())));
    });
    add_own_mark(def_method(cls, "mark", {{"return", "None"}}, seq_mark), seq_mark);
    def_method(cls, "set_name_to_variable_name", {{"return", "None"}}, [](py::handle self) { seq_set_name_to_variable_name(self); });
    def_method(
        cls, "get_subsequence", {{"ch_idx", "ChannelMask"}, {"return", "list[Any]"}}, [](py::handle self, py::handle ch_idx) { return seq_get_subsequence(self, ch_idx); },
        py::arg("ch_idx"));
    def_method(cls, "get_time", {{"return", "Time"}}, [](py::handle self) { return seq_get_time(self); });
    bind_export_methods(m, cls);
    def_method(
        cls, "get_post_time", {{"ch_idx", "ChannelMask"}, {"return", "Time"}}, [](py::handle self, py::handle ch_idx) { return seq_get_post_time(self, ch_idx); },
        py::arg("ch_idx"));
    def_method(cls, "get_max_post_time", {{"return", "Time"}}, [](py::handle self) { return seq_get_max_post_time(self); });
    def_method(
        cls, "_check_post_time", {{"other", "Event | Sequence"}, {"return", "None"}}, [](py::handle self, py::handle other) { seq_check_post_time(self, other); },
        py::arg("other"));
    def_method(
        cls, "__add__", {{"other", "Event | Sequence | tuple"}, {"return", "Sequence"}}, [](py::handle self, py::handle other) {
            SharedLockGuard lock;
            note_sequence_change(self);
            return seq_add(self, other);
        }, py::arg("other"));
    def_method(
        cls, "get_sync", {{"ch_mask", "ChannelMask | None"}, {"return", "ChannelTime"}}, [](py::handle self, py::handle ch_mask) { return seq_get_sync(self, ch_mask); },
        py::arg("ch_mask") = py::none());
    def_method(
        cls, "advance_time",
        {{"time", "Time"}, {"ch_mask", "ChannelMask | None"}, {"return", "None"}}, [](py::handle self, py::handle time, py::handle ch_mask) {
            SharedLockGuard lock;
            note_sequence_change(self);
            seq_advance_time(self, time, ch_mask);
        },
        py::arg("time"), py::arg("ch_mask") = py::none());
    def_method(
        cls, "sync", {{"ch_mask", "ChannelMask | None"}, {"to_time", "Time | None"}, {"return", "None"}}, [](py::handle self, py::handle ch_mask, py::handle to_time) {
            SharedLockGuard lock;
            note_sequence_change(self);
            seq_sync(self, ch_mask, to_time);
        },
        py::arg("ch_mask") = py::none(), py::arg("to_time") = py::none());
    m.attr("Sequence") = cls;

    py::dict linear_ns;
    linear_ns["__init__"] = py::none();
    linear_ns["__add__"] = py::none();
    py::object linear = make_class(m, "LinearSequence", py::make_tuple(cls), linear_ns);
    st.linear_cls = linear.inc_ref().ptr();
    py::object linear_default = empty_mask();
    def_method(
        linear, "__init__", {{"name", "str | None"}, {"ch_mask", "ChannelMask"}, {"return", "None"}}, [](py::handle self, py::handle name, py::handle ch_mask) { seq_init(self, name, ch_mask); },
        py::arg("name") = py::none(), py::arg("ch_mask") = linear_default);
    def_method(
        linear, "__add__", {{"other", "Event | Sequence | tuple"}, {"return", "LinearSequence"}}, [](py::handle self, py::handle other) {
            SharedLockGuard lock;
            note_sequence_change(self);
            return seq_add(self, other);
        }, py::arg("other"));
    m.attr("LinearSequence") = linear;
    for (PyObject *kind : {cls.ptr(), linear.ptr()}) {
        auto *type = reinterpret_cast<PyTypeObject *>(kind);
        if (PyNumberMethods *nm = type->tp_as_number) {
            nm->nb_add = seq_nb_add;
            PyType_Modified(type);  // the class is ready: what the interpreter noted of it goes
        }
    }
    document(cls,
             "An ordered list of events and sequences over a set of channels, each channel with a\n"
             "clock of its own.\n\n"
             "``Sequence(name=None, ch_mask=ChannelMask())``: ``name`` labels it in the document and in\n"
             "messages; ``ch_mask`` is the channels it starts with (it grows with what is added).\n"
             "Build it with ``seq += x`` (an event, a synchronised sequence, or a tuple of them) and\n"
             "``seq.sync()``, which lines all channels up with waits; export the outermost sequence\n"
             "with ``get_main_dict``, ``get_json_string``, ``save_to_json_file`` or\n"
             "``save_to_msgpack_file``. An element added to a sequence is final: its setters,\n"
             "``+=``, ``advance_time`` and ``sync`` with a ``to_time`` raise RuntimeError (it is in\n"
             "step already, and a plain ``sync`` changes nothing).",
             {
                 {"content_v", "Return the sequence's content values: type, channel mask, children."},
                 {"content_k", "Return the keys of the sequence's document entry."},
                 {"mark", "Mark the sequence and everything it holds for the next export."},
                 {"set_name_to_variable_name",
                  "Name the sequence after the variable of the calling code that holds it.\n\n"
                  "Raises RuntimeError when no such variable is found, or once the sequence was added\n"
                  "to another."},
                 {"get_subsequence",
                  "Return the list of the children whose channel mask contains ``ch_idx`` (a\n"
                  "ChannelMask)."},
                 {"get_time",
                  "Return the sequence's duration as a Time in ns (a per-shot array when the times\n"
                  "are per-shot).\n\n"
                  "Raises RuntimeError when the sequence is not synchronised."},
                 {"get_post_time",
                  "Return the time the sequence still owes channel ``ch_idx`` (a ChannelMask of one\n"
                  "channel) after its end, as a Time; 0 ns when it owes none.\n\n"
                  "Raises ValueError when ``ch_idx`` holds more than one channel."},
                 {"get_max_post_time", "Return the longest time owed by any channel of the sequence, as a Time."},
                 {"get_sync",
                  "Return the time each channel has run since the last synchronisation, as a\n"
                  "per-channel clock, for the channels of ``ch_mask`` (default: all of the sequence's),\n"
                  "asynchronous channels left out. A synchronised sequence gives an empty clock."},
                 {"advance_time",
                  "Synchronise the channels of ``ch_mask`` (default: all) and move them on by ``time``\n"
                  "(a Time) past the longest of them, with waits.\n\n"
                  "Raises TypeError when ``time`` is a number or a parameter of another quantity, else\n"
                  "as ``sync`` does, and RuntimeError once the sequence was added to another."},
                 {"sync",
                  "Line the channels up: every channel that ran shorter than the longest gets a wait\n"
                  "(named ``sync<n>``) so that all end together.\n\n"
                  "Every channel of the sequence is measured. ``ch_mask`` (default: all channels) names\n"
                  "the channels that may receive waits: RuntimeError when another channel would need one,\n"
                  "ValueError when it names channels the sequence does not hold. ``to_time`` (a Time;\n"
                  "TypeError for a number or a parameter of another quantity)\n"
                  "pads the sequence to that total time (ValueError when the sequence is already\n"
                  "longer). A wait shorter than the hardware's minimum edge time moves the waits on by\n"
                  "that time. Times owed after the last elements (post times) are waited out. A refused\n"
                  "synchronisation leaves the sequence as it was. Once the sequence was added to another\n"
                  "it is in step: a call without ``to_time`` changes nothing, one with it raises\n"
                  "RuntimeError."},
                 {"__add__",
                  "``seq += x``: add an event, a synchronised sequence or a tuple of them, after what the\n"
                  "sequence holds on their channels.\n\n"
                  "Channels that join the sequence first wait for the time since the last\n"
                  "synchronisation. Raises ValueError for an event of more than one channel, an empty\n"
                  "channel mask, per-shot times that the next ``sync()`` could not measure (times of one\n"
                  "channel that do not add up, or channels whose times do not broadcast together), or an\n"
                  "element that starts before the post time of the previous one has passed;\n"
                  "RuntimeError when the added sequence is not synchronised or the channels it shares\n"
                  "are out of step, when a loop is given an element whose values have neither the loop's\n"
                  "count nor 1 entries along their last axis, or when the sequence itself was added to\n"
                  "another. A refused addition leaves the sequence as it was; the added element is final\n"
                  "from then on. A number, text or a list raises TypeError (add a list's elements as a tuple)."},
                 {"get_main_dict",
                  "Export the sequence as the main sequence and return the document, a dict.\n\n"
                  "``header`` (a Header or None) fills the header entry. The sequence is named\n"
                  "``main``; without a digital I/O channel, a wait of each digital I/O card's minimum\n"
                  "edge time is added and the sequence synchronised. The document is cached and served\n"
                  "again while the main sequence is unchanged.\n\n"
                  "Raises RuntimeError when the system is not built or does not hold a channel the\n"
                  "sequence uses (cleared or rebuilt since), or when another export is running; a\n"
                  "refused export leaves everything as it was."},
                 {"get_json_string",
                  "Export the sequence as ``get_main_dict`` does, with ``header`` (a Header or None), and\n"
                  "return the document as JSON text, indented when ``indent`` is true (default False).\n\n"
                  "Raises RuntimeError when the system is not built or does not hold a channel the\n"
                  "sequence uses (cleared or rebuilt since), or when another export is running; a\n"
                  "refused export leaves everything as it was."},
                 {"save_to_json_file",
                  "Export the sequence as ``get_main_dict`` does and write the document as indented\n"
                  "JSON to ``fname``. The file is replaced atomically: a failed write leaves any\n"
                  "earlier file as it was.\n\n"
                  "Raises RuntimeError when the system is not built or does not hold a channel the\n"
                  "sequence uses (cleared or rebuilt since), or when another export is running; a\n"
                  "refused export leaves everything as it was. OSError when the file cannot be written."},
                 {"save_to_msgpack_file",
                  "Export the sequence as ``get_main_dict`` does and write the document as MessagePack\n"
                  "to ``fname``, with ``header`` (a Header or None). The file is replaced atomically: a\n"
                  "failed write leaves any earlier file as it was.\n\n"
                  "Raises RuntimeError when the system is not built or does not hold a channel the\n"
                  "sequence uses (cleared or rebuilt since), or when another export is running; a\n"
                  "refused export leaves everything as it was. OSError when the file cannot be written."},
             });
    document(linear,
             "A Sequence whose elements follow one another; it adds nothing to Sequence but its name\n"
             "in the document.\n\n"
             "``LinearSequence(name=None, ch_mask=ChannelMask())``, used as a Sequence.",
             {
                 {"__add__", "``seq += x``: add an event, a synchronised sequence or a tuple of them, as for a Sequence."},
             });
}

// `from module import names`, for the names the module already defines.
void import_present(py::module_ m, const char *module, std::initializer_list<const char *> names) {
    py::module_ mod = import(module);
    for (const char *name : names) {
        if (py::hasattr(mod, name)) py::setattr(m, name, mod.attr(name));
    }
}

}  // namespace

// ---- interface for the loop and fork modules ---------------------------------------------

py::handle sequence_class() { return st.seq_cls; }

void set_loop_class(py::handle cls) { st.loop_cls = cls.inc_ref().ptr(); }

py::object first_sync_entry(py::handle clock_times, py::handle system) {
    py::object async = get(get(system, "_async_channels"), "_channels");
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    py::object first;
    // The synchronous channels end at one time, but a time that is the same in every shot
    // may be kept per shot on one channel and as one value on another: the entry of the
    // shape of them all stands for the sequence, so that its time does not depend on which
    // channel the clock holds first (that is, on how the sequence was built).
    Shape common;
    bool per_shot = false, aligned = true;
    while (PyDict_Next(clock_times.ptr(), &pos, &key, &value)) {
        int in_async = PySet_Contains(async.ptr(), key);
        if (in_async < 0) throw py::error_already_set();
        if (in_async) continue;
        if (!first) first = borrow(value);
        if (!has_axes(value) || !aligned) continue;
        per_shot = true;
        std::optional<Shape> joined = broadcast_shape(common, shape_of_value(value));
        if (joined) {
            common = std::move(*joined);
        } else {
            aligned = false;
        }
    }
    if (!per_shot || !aligned || shape_of_value(first) == common) return first;
    pos = 0;
    while (PyDict_Next(clock_times.ptr(), &pos, &key, &value)) {
        if (has_axes(value) && shape_of_value(value) == common && !PySet_Contains(async.ptr(), key)) return borrow(value);
    }
    py::tuple shape(common.size());
    for (std::size_t i = 0; i < common.size(); ++i) shape[i] = py::int_(common[i]);
    return np().attr("broadcast_to")(first, shape);
}

double min_edge_time(py::handle system, py::handle ch_mask) {
    py::object pair = system_timing_constraints(system, ch_mask, units_ns());
    return as_double(pair[py::int_(0)]);
}

bool edge_violated(py::handle diffs, double edge) {
    for (auto pair : py::reinterpret_borrow<py::dict>(diffs)) {
        if (wait_too_short(pair.second, edge, nullptr)) return true;
    }
    return false;
}

void raise_waits(py::handle diffs, double edge) {
    py::dict d = py::reinterpret_borrow<py::dict>(diffs);
    py::object e = py::float_(edge);
    for (auto pair : py::list(d.attr("items")())) {
        py::object key = pair[py::int_(0)];
        d[key] = add(pair[py::int_(1)], e);
    }
}

void bind_sequence_kind_globals(py::module_ m, PyObject *&globals) {
    m.attr("logging") = import("logging");
    m.attr("np") = import("numpy");
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"ChannelMask"});
    from_import(m, "velmarin_sequence_generator.hardware.system", {"System"});
    from_import(m, "velmarin_sequence_generator.hardware.units", {"Units"});
    from_import(m, "velmarin_sequence_generator.parameter.parameter", {"Time"});
    from_import(m, "velmarin_sequence_generator.sequence.sequence", {"Sequence"});
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("system") = the_system();
    PyObject *old = std::exchange(globals, py::object(m.attr("__dict__")).release().ptr());
    Py_XDECREF(old);
}

void exec_sequence_sequence(py::module_ m) {
    m.attr("inspect") = import("inspect");
    m.attr("logging") = import("logging");
    from_import(m, "enum", {"Enum"});
    from_import(m, "typing", {"Any", "ClassVar"});
    m.attr("msgpack") = import("msgpack");
    m.attr("np") = import("numpy");
    m.attr("orjson") = import("orjson");
    from_import(m, "velmarin_sequence_generator.base.configuration", {"Configuration"});
    import_present(m, "velmarin_sequence_generator.base.header", {"Header"});
    from_import(m, "velmarin_sequence_generator.base.jsonexportable",
                {"JSONexportable", "garbage_collection_warning_threshold"});
    from_import(m, "velmarin_sequence_generator.event.event", {"Event"});
    from_import(m, "velmarin_sequence_generator.event.wait", {"Wait"});
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"ChannelMask"});
    from_import(m, "velmarin_sequence_generator.hardware.hardware", {"DIOHardware"});
    from_import(m, "velmarin_sequence_generator.hardware.readout", {"DataChannel"});
    from_import(m, "velmarin_sequence_generator.hardware.system", {"System"});
    from_import(m, "velmarin_sequence_generator.hardware.units", {"Units"});
    from_import(m, "velmarin_sequence_generator.parameter.parameter", {"Amp", "Freq", "Phase", "Time"});
    from_import(m, "velmarin_sequence_generator.parameter.pid_parameter", {"PIDParameter"});
    from_import(m, "velmarin_sequence_generator.parameter.spline_parameter", {"AmpSpline", "FreqSpline", "PhaseSpline"});

    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("system") = the_system();
    m.attr("configuration") = m.attr("Configuration")();
    m.attr("_IS_COMPILED") = true;

    PyObject *old = std::exchange(st.globals, py::object(m.attr("__dict__")).release().ptr());
    Py_XDECREF(old);
    watch_globals();
    Py_XDECREF(std::exchange(g_mask_type, channel_mask_class().inc_ref().ptr()));
    if (!st.event_cls) {
        // The module runs while the package is imported, before any script code.
        py::object event = m.attr("Event");
        st.event_cls = event.inc_ref().ptr();
        py::dict own = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject *>(event.ptr())->tp_dict);
        for (int r = 0; r < kEvReadCount; ++r) {
            PyObject *v = PyDict_GetItemWithError(own.ptr(), interned(kEventReads[r]).ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            g_event_own[r] = Py_XNewRef(v);
        }
    }
    if (!st.np) {
        st.np = import("numpy").release().ptr();
        st.zero = np().attr("array")(0).release().ptr();
        st.zero_u64 = np().attr("array")(0, py::arg("dtype") = np().attr("uint64")).release().ptr();
    }
    define_clock(m);
    bind_convert_to_json_member(m);
    define_sequence(m);
    set_doc(m.attr("convert_to_json_member"),
            "Return the document form of a value: an exportable object's reference, a numpy array\n"
            "as a flat list, an enumeration member's value, a numpy number as a Python number, a\n"
            "ChannelMask's or data channel's entry.\n\n"
            "Raises TypeError for any other type.");
}

}  // namespace vsg
