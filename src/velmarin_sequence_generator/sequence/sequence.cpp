// velmarin_sequence_generator.sequence.sequence: `ChannelTime` (a plain class whose instance
// __dict__ holds `_time` and `_channels`), `Sequence` (JSONexportable with `__slots__`) and
// `LinearSequence`. What a script may override on a sequence is called through Python; the
// sequence's own clock is worked on in C++.
//
// One rule throughout: the document holds the time the clock counts. Every move of the clock
// of a synchronous channel is matched by a wait on that channel, and a refused addition or
// synchronisation leaves the sequence as it was.
#include "velmarin_sequence_generator/sequence/sequence.hpp"

#include "velmarin_sequence_generator/base/configuration.hpp"
#include "velmarin_sequence_generator/sequence/sequence_internal.hpp"

namespace vsg {
namespace sequence_internal {

// The module's shared state: the class objects, numpy, the zero arrays and the module globals.
// exec_sequence_sequence and the define_ functions fill it, and the loop and fork modules reach it
// through the interface functions at the end of the file.
State st;

// The member descriptors that Sequence made for its fields, and where they keep them.
PyObject *g_seq_descr[kSeqFieldCount] = {};
// The byte offset of each Sequence field's slot inside an instance, filled by define_sequence.
// seq_slot reads and writes through these offsets, without going through attribute lookup.
Py_ssize_t g_seq_offset[kSeqFieldCount] = {};

// Where a sequence keeps the record of its cached document (see export_record_of).
constexpr const char *kExportRecord = "_export_record";
// Stays -1 until define_sequence finds the slot; export_record_of returns null while it is -1.
Py_ssize_t g_export_record_offset = -1;

// What Event itself defines when this module runs: the field descriptors a sequence reads,
// and get_time.
enum EventRead : int { kEvChMask, kEvTime, kEvPostTime, kEvGetTime, kEvReadCount };
// The names follow the order of EventRead. event_info compares the three fields by identity and
// checks get_time on its own, since a subclass may replace it.
constexpr const char *kEventReads[kEvReadCount] = {"_ch_mask", "_time", "_post_time", "get_time"};
// Owned references to Event's own entries, captured once in exec_sequence_sequence. An entry is
// null when Event does not define that name, and then finds() never matches it.
PyObject *g_event_own[kEvReadCount] = {};

// Takes a new reference, so the returned object keeps the borrowed pointer alive.
py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }

py::object np() { return borrow(st.np); }

// obj.<name>: a slot read directly where the class finds a member descriptor of `__slots__`
// (a data descriptor: nothing on the instance shadows it; decided per class and name).
py::object get(py::handle obj, const char *name) {
    PyObject *key = interned(name).ptr();
    PyTypeObject *t = Py_TYPE(obj.ptr());
    // Only classes with the generic attribute lookup take the direct path; a class with its own
    // __getattribute__ always goes through PyObject_GetAttr.
    if (t->tp_getattro == PyObject_GenericGetAttr) {
        static TypePlans<Py_ssize_t, 128, 1> plans;
        const Py_ssize_t offset = plans.get(t, {key}, [&] {
            // Caches, per class and name, the slot offset when the class resolves the name to a
            // member descriptor, or -1 otherwise, which sends the read through the generic path.
            return t->tp_getattro == PyObject_GenericGetAttr ? member_slot_offset(t, lookup_in_type(t, key).ptr()) : -1;
        });
        // An empty slot falls through to PyObject_GetAttr, which raises the usual AttributeError
        // for an unset slot.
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
// Decided once per exact class (support/type_plan.hpp), while neither it nor a base changes.

// The class finds `own` under `name` along its MRO.
bool finds(PyTypeObject *t, const char *name, PyObject *own) {
    // Compares by identity: a subclass that redefines the name, for instance as a property, no
    // longer finds Event's or Sequence's own descriptor, and the direct path is refused.
    return own && lookup_in_type(t, interned(name).ptr()).ptr() == own;
}

// Whether the fields of objects of class `t` are Sequence's own slots, read directly (and
// written where the class keeps the generic setattr, see SeqView).
bool seq_fields_direct(PyTypeObject *t) {
    static TypePlans<bool, 8> plans;
    return plans.get(t, [t] {
        // A class with a custom lookup, a class outside Sequence, or a class that shadows any one
        // field reads its fields through Python; only when every field resolves to Sequence's
        // descriptors are the slots read in place.
        if (t->tp_getattro != PyObject_GenericGetAttr) return false;
        if (!st.seq_cls || !PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(st.seq_cls))) return false;
        for (int f = 0; f < kSeqFieldCount; ++f) {
            if (!finds(t, kSequenceFields[f], g_seq_descr[f])) return false;
        }
        return true;
    });
}

// Returns a reference to the slot, so callers can read it or store into it.
PyObject *&seq_slot(PyObject *self, SeqField f) { return member_slot(self, g_seq_offset[f]); }

// Decides once per class whether an event's fields and get_time can be read from its C++ part. Any
// failing condition returns an EventInfo whose direct is false.
EventInfo event_info(PyTypeObject *t) {
    static TypePlans<EventInfo, 16> plans;
    return plans.get(t, [t] {
        EventInfo info;
        if (!st.event_cls || !PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(st.event_cls))) return info;
        if (t->tp_getattro != PyObject_GenericGetAttr) return info;
        // get_time is a plain function and thus a non-data descriptor, which an entry in an
        // instance __dict__ would shadow; classes whose instances have a __dict__ are therefore
        // left to Python lookup.
        if (t->tp_dictoffset != 0 || (t->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return info;
        // Only the three field descriptors are compared here; get_time is handled below, because
        // an override of it is allowed.
        for (int r = kEvChMask; r < kEvGetTime; ++r) {
            if (!finds(t, kEventReads[r], g_event_own[r])) return info;
        }
        py::object fn = lookup_in_type(t, interned("get_time").ptr());
        if (!fn) return info;
        // An overridden get_time is kept only when it is a method descriptor, which can be called
        // unbound with the event as its one argument; a staticmethod, a property or any other
        // object disables the direct path.
        if (fn.ptr() != g_event_own[kEvGetTime]) {
            if (!PyType_HasFeature(Py_TYPE(fn.ptr()), Py_TPFLAGS_METHOD_DESCRIPTOR)) return info;
            info.get_time = std::move(fn);
        }
        info.direct = true;
        const auto &bases = py::detail::all_type_info(t);
        // Records whether pybind11 lists exactly one registered type for this class, and that type
        // is the class itself.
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

// An event field read directly (AttributeError when unset).
py::object event_field(py::handle obj, const Event *e, int slot) {
    // A set C++ field is returned in place; an empty one goes through e->get, which raises
    // AttributeError.
    if (PyObject *v = e->f[slot].ptr()) return borrow(v);
    return e->get(obj, slot);
}

// obj.get_time() of a direct event.
py::object event_duration(py::handle obj, const Event *e, const EventInfo &info) {
    // Without an override, the event's own get_time is not called and its _time field is returned
    // directly.
    if (!info.get_time) return event_field(obj, e, kTime);
    // A package function with a C++ body and one argument is called through its functor, without
    // building Python call arguments; anything else is called as an ordinary Python callable.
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
    // The switch is read through the memo at each call, so a change to the configuration between
    // two constructions takes effect.
    static SwitchMemo memo;
    return configuration_switch(st.globals, VSG_NAME("check_post_time").ptr(), memo);
}

py::object item(py::handle mapping, py::handle key) { return checked(PyObject_GetItem(mapping.ptr(), key.ptr())); }
void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

bool np_all(py::handle x) { return truth(get(np(), "all")(x)); }
bool np_any(py::handle x) { return truth(get(np(), "any")(x)); }
bool scalar_shape(py::handle x) { return py::len(get(x, "shape")) == 0; }
py::ssize_t size_of(py::handle x) { return get(x, "size").cast<py::ssize_t>(); }
// PyNumber_Float accepts numpy scalars and 0-d arrays as well as Python numbers.
double as_double(py::handle x) { return checked(PyNumber_Float(x.ptr())).cast<double>(); }

py::object to_idx_list(py::handle mask) { return call(mask, "to_idx_list"); }
bool mask_empty(py::handle mask) { return truth(call(mask, "is_empty")); }
py::object mask_and(py::handle a, py::handle b) { return checked(PyNumber_And(a.ptr(), b.ptr())); }

// Channel-set tests made on the sets of exact ChannelMasks, without building new masks.
PyObject *g_mask_type = nullptr;  // ChannelMask, as the module imported it

// Only the exact ChannelMask class counts; an instance of a subclass is not a plain mask.
bool plain_mask(py::handle mask) { return Py_TYPE(mask.ptr()) == reinterpret_cast<PyTypeObject *>(g_mask_type); }

py::object mask_set(py::handle mask) { return channel_mask_channels(mask); }

bool set_has(py::handle set, py::handle ch) {
    // PySet_Contains gives -1 when the channel cannot be hashed; that error is raised.
    int r = PySet_Contains(set.ptr(), ch.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Every channel of `inner` is in `outer` (sets).
bool within(py::handle inner, py::handle outer) {
    // For two exact sets, set's own <= is the subset test. A set subclass may redefine comparison,
    // so its members are checked one by one below instead.
    if (PyAnySet_CheckExact(inner.ptr()) && PyAnySet_CheckExact(outer.ptr())) {
        // The set type's own subset test: the generic comparison of two exact sets asks it alone.
        PyObject *r = Py_TYPE(inner.ptr())->tp_richcompare(inner.ptr(), outer.ptr(), Py_LE);
        if (!r) throw py::error_already_set();
        const bool subset = r == Py_True;
        Py_DECREF(r);
        return subset;
    }
    // Each channel of inner is looked up in outer; the walk stops at the first one missing.
    return every(inner, [&](py::handle ch) { return set_has(outer, ch); });
}

// True when no channel of a is in b: for a == {3}, a is disjoint from b exactly when 3 is not in
// b, which is the subset test turned around.
bool disjoint(py::handle a, py::handle b) {
    // A set of one member shares nothing with a set it is no subset of.
    if (PyAnySet_CheckExact(a.ptr()) && PyAnySet_CheckExact(b.ptr()) && PySet_GET_SIZE(a.ptr()) == 1)
        return !within(a, b);
    // The general case looks each channel of a up in b and stops at the first one found.
    return every(a, [&](py::handle ch) { return !set_has(b, ch); });
}
py::object mask_or(py::handle a, py::handle b) { return checked(PyNumber_Or(a.ptr(), b.ptr())); }
py::object empty_mask() { return make_channel_mask(py::tuple()); }

py::object units_ns() { return get(st.globals.get(VSG_NAME("Units")), "ns"); }
py::object time_cls() { return st.globals.get(VSG_NAME("Time")); }
py::object system() { return st.globals.get(VSG_NAME("system")); }

py::object async_channels() { return get(system(), "_async_channels"); }

// Whether the module's global Time (read at each call) finds the package's own add_array.
bool own_add_array() {
    // The Time global is read at each call, since a script may rebind it. A non-class value gives
    // false, and the answer is cached per Time class.
    py::object time = time_cls();
    if (!PyType_Check(time.ptr())) return false;
    static TypePlans<bool, 4> plans;
    return plans.get(reinterpret_cast<PyTypeObject *>(time.ptr()), [&] { return finds_own_add_array(time); });
}

// ---- single values ------------------------------------------------------------------------
//
// Clock entries are nearly always single numpy values (0-d unsigned zeros, float64
// nanoseconds): their arithmetic is done in C++ with numpy's result; the rest is numpy's.

namespace sm = scalar_math;

// Reads a clock value as a double plus a flag for float64. Three forms are recognised: a float64
// scalar, a numpy number of one of the numpy kinds, and a 0-d uint64 array. Anything else gives
// nullopt, and its arithmetic is left to numpy.
std::optional<Value> value_of(py::handle h) {
    static const NumpyTypes &nt = numpy_types();
    // numpy's float64 derives from float: the float's accessor reads it.
    if (Py_TYPE(h.ptr()) == nt.type[static_cast<int>(sm::Kind::f64)] && nt.direct)
        return Value{PyFloat_AS_DOUBLE(h.ptr()), true};
    if (auto n = numpy_number(nt, h)) {
        // Python ints and floats are refused, so that numpy's rules for mixing them still decide
        // the result type.
        if (!sm::is_numpy(n->kind)) return std::nullopt;
        return Value{sm::as_double(*n), n->kind == sm::Kind::f64};
    }
    PyObject *o = h.ptr();
    if (Py_TYPE(o) == nt.ndarray) {
        const auto *a = py::detail::array_proxy(o);
        // Only a 0-d array whose dtype is uint64 is read; memcpy copies the 8 bytes without an
        // aligned load.
        if (a->nd == 0 && a->descr == nt.descr[static_cast<int>(sm::Kind::u64)]) {
            std::uint64_t u;
            std::memcpy(&u, a->data, sizeof u);
            return Value{static_cast<double>(u), false};
        }
    }
    return std::nullopt;
}

// Builds a numpy float64 scalar from the double, the type numpy gives when a float64 is added.
py::object f64(double d) { return numpy_scalar(numpy_types(), sm::f64(d)); }

// Time.add_array(a, b).
py::object add_array(py::handle a, py::handle b) {
    auto x = value_of(a), y = value_of(b);
    // The C++ sum is used only when at least one side is float64, since numpy's result is then
    // float64 too. For example uint64 0 + float64 16.0 gives float64 16.0. Two unsigned values go
    // to numpy, which keeps them unsigned.
    if (x && y && (x->f64 || y->f64) && own_add_array()) {
        double r = x->d + y->d;
        // numpy reports overflow and invalid results; leave those to it.
        if (std::isfinite(r) || !std::isfinite(x->d) || !std::isfinite(y->d)) return f64(r);
    }
    // Calls the add_array that the current Time global defines.
    return get(time_cls(), "add_array")(a, b);
}

py::str text(py::handle o) { return py::str(o); }

// Sets the Python error from the message and raises it, so callers need no return after it.
[[noreturn]] void raise(PyObject *kind, const py::str &message) {
    PyErr_SetObject(kind, message.ptr());
    throw py::error_already_set();
}

// ---- Sequence fields and helpers ------------------------------------------------------

bool is_sequence(py::handle obj) {
    // The fast type check handles real subclasses. PyObject_IsInstance then honours an
    // __instancecheck__ or a registered virtual subclass.
    if (PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(st.seq_cls))) return true;
    int r = PyObject_IsInstance(obj.ptr(), st.seq_cls);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_event(py::handle obj) {
    // Event is read from the module globals at each call, so a module without it, or a rebound
    // Event, is seen.
    PyObject *found = nullptr;  // (a namespace without Event: no event)
    if (PyDict_GetItemRef(st.globals.dict(), VSG_NAME("Event").ptr(), &found) < 0) throw py::error_already_set();
    if (!found) return false;
    // The class is held, because isinstance may run script code that rebinds Event in the module.
    py::object event = py::reinterpret_steal<py::object>(found);  // held: the test below may run code
    // The C type check applies only to an actual class; any other object is left to
    // PyObject_IsInstance.
    if (PyType_Check(found) && PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(found))) return true;
    int r = PyObject_IsInstance(obj.ptr(), found);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool flag(py::handle obj, const char *name) { return truth(get(obj, name)); }

// A child's duration is the _value of the Time its get_time returns, a number or a per-shot array.
py::object child_time(py::handle child) { return get(call(child, "get_time"), "_value"); }

// The children added since the last synchronisation, a slice (a child's duration may run
// code that changes the list).
py::list children_since_sync(py::handle self) {
    // The slice starts at _last_sync_idx and copies the tail into a new list, so code run while
    // measuring children cannot shorten the list being walked.
    py::object since = checked(PySlice_New(get(self, "_last_sync_idx").ptr(), nullptr, nullptr));
    return checked(PyObject_GetItem(get(self, "_sequences").ptr(), since.ptr()));
}

// ---- Sequence operations --------------------------------------------------------------

py::object seq_get_time(py::handle self) {
    // A sequence with unmatched channel times has no single duration, so the call is refused.
    if (!flag(self, "_synced")) raise(PyExc_RuntimeError, py::str("Can not get time for an unsynced sequence!"));
    py::object entry = first_sync_entry(clock_times_of(get(self, "_last_sync_time")), system());
    // A clock with only asynchronous channels yields no entry, and the time is then 0 ns.
    if (!entry) return time_cls()(py::arg("value") = 0, py::arg("unit") = units_ns());
    return time_cls()(py::arg("value") = entry, py::arg("unit") = units_ns());
}

// The name of the place is built only when the value is refused, e.g.
// "LoopSequence.get_post_time() argument 'ch_idx'". For __init__, method is null and only the
// class name is used.
void require_mask_argument(py::handle self, const char *method, const char *arg, py::handle value) {
    if (is_channel_mask(value)) return;
    std::string where = utf8_text(py::type::of(self).attr("__name__"));
    if (method) where += std::string(".") + method + "()";
    require_channel_mask(value, where + " argument '" + arg + "'");
}

void seq_init(py::handle self, py::handle name, py::handle ch_mask) {
    require_mask_argument(self, nullptr, "ch_mask", ch_mask);
    // JSONexportable's __init__ runs first. The fields are then set with put, so a subclass with
    // its own __setattr__ sees each of them.
    exportable_type().attr("__init__")(self, name);
    // The clock starts at zero on every channel of ch_mask.
    put(self, "_last_sync_time", make_clock(ch_mask, borrow(st.zero)));
    put(self, "_last_sync_idx", py::int_(0));
    // The class name is stored, so a subclass such as LoopSequence gives its own type in the
    // document.
    put(self, "_type", get(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())), "__name__"));
    put(self, "_ch_mask", ch_mask);
    put(self, "_n_sync", py::int_(0));
    put(self, "_synced", py::bool_(true));
    put(self, "_sequences", py::list());
    put(self, "_main_dict", py::none());
    put(self, "_lock_channel_mask", py::bool_(false));
    // The post- and pre-time records exist only when the switch is on at construction; otherwise
    // _post_time and _pre_time stay unset.
    if (check_post_time_on()) {
        put(self, "_post_time", make_clock(empty_mask(), borrow(st.zero)));
        put(self, "_pre_time", make_clock(empty_mask(), borrow(st.zero)));
    }
}

py::object seq_get_post_time(py::handle self, py::handle ch_idx) {
    require_mask_argument(self, "get_post_time", "ch_idx", ch_idx);
    // Only a mask of one channel is accepted; its single index is taken as the key into the
    // record.
    if (!truth(call(ch_idx, "is_single_channel")))
        raise(PyExc_ValueError, py::str("Channel Index can only be single channel!"));
    py::object ch = to_idx_list(ch_idx)[py::int_(0)];
    py::object record = get(self, "_post_time");
    py::dict times = clock_times_of(record);
    // A channel missing from the record, or a None from the clock, gives 0 ns.
    py::object t = times.contains(ch) ? clock_get_time(record, ch) : py::none();
    if (t.is_none()) return time_cls()(py::int_(0), units_ns());
    return t;
}

py::object seq_get_max_post_time(py::handle self) {
    py::object time = time_cls()(py::int_(0), units_ns());
    // Each item of the sequence's mask is passed to get_post_time, which accepts only a
    // single-channel mask. The largest of the results is kept, starting from 0 ns.
    for (py::handle mask : get(self, "_ch_mask")) {
        py::object owed = call(self, "get_post_time", mask);
        time = get(time_cls(), "maximum")(time, owed);
    }
    return time;
}

// The time shown for an added sequence in the post-time message: its first child's, or its
// record of the times it begins with.
py::object shown_start(py::handle other) {
    // An empty sequence is shown by its _pre_time record. Otherwise the first child is used: a
    // sequence by its duration, an event by its _time value.
    py::list children = get(other, "_sequences");
    if (children.empty()) return get(other, "_pre_time");
    py::handle first = children[0];
    if (is_sequence(first)) return child_time(first);
    return get(get(first, "_time"), "_value");
}

// The channels of a record of nanosecond times, ascending where they sort.
py::list record_channels(py::handle record) {
    py::list channels(clock_times_of(record).attr("keys")());
    // Channels that do not sort (e.g. mixed types) raise inside the sort; that error is cleared
    // and the dict's order is kept.
    if (PyList_Sort(channels.ptr()) < 0) PyErr_Clear();
    return channels;
}

// "16136.0 ns on channel 8": the entries of a record of nanosecond times, leaving out
// those that are zero in every shot where `nonzero`.
std::string record_text(py::handle record, bool nonzero) {
    py::dict times = clock_times_of(record);
    std::string out;
    for (py::handle ch : record_channels(record)) {
        py::object entry = times[ch];
        // With nonzero set, an entry equal to 0 in every shot is skipped; a per-shot entry [0, 5]
        // is shown.
        if (nonzero && !np_any(cmp(entry, py::int_(0), Py_NE))) continue;
        out += (out.empty() ? "" : ", ") + value_text(entry) + " ns on channel " + value_text(ch);
    }
    return out.empty() ? "nothing" : out;
}

// The time shown for the element in the post-time message: nanoseconds, or a record.
std::string shown_text(py::handle shown) {
    // A clock is shown channel by channel, without skipping zeros; any other value is shown as a
    // single nanosecond figure.
    if (PyObject_TypeCheck(shown.ptr(), reinterpret_cast<PyTypeObject *>(st.clock_cls))) return record_text(shown, false);
    return value_text(shown) + " ns";
}

// What lets the element follow: a Wait on every channel that owes a post time, or a sync.
std::string post_time_fix(py::handle self, py::handle record) {
    // The fix is written in terms of the sequence's name as a script variable, so the message can
    // be pasted back into the script.
    std::string var = utf8_text(script_name(get(self, "_name")));
    py::dict times = clock_times_of(record);
    std::string lines;
    int owing = 0;
    for (py::handle ch : record_channels(record)) {
        py::object entry = times[ch];
        // Channels that owe nothing in every shot are left out of the fix.
        if (!np_any(cmp(entry, py::int_(0), Py_NE))) continue;
        // The wait must cover the longest shot: a per-shot owed time of [10, 40] ns gives
        // Wait(..., Time(40.0, Units.ns)).
        py::object longest = py::float_(as_double(get(np(), "max")(entry)));
        lines += (lines.empty() ? "" : "; ") + var + " += Wait(\"wait\", ChannelMask([" + value_text(ch) +
                 "]), Time(" + value_text(longest) + ", Units.ns))";
        ++owing;
    }
    // The wording follows how many channels owe time: "each channel" for several, "the channel"
    // for one.
    return std::string(" Before it, let ") + (owing > 1 ? "each channel" : "the channel") +
           " wait at least as long as it owes (" + lines + "), or call " + var +
           ".sync(), which lets every channel wait as long as it owes.";
}

// Refuses an element that begins before the post time owed by the previous element has passed, and
// otherwise clears the owed time on the channels the element covers.
void seq_check_post_time(py::handle self, py::handle other) {
    py::object async = async_channels();
    py::object other_mask = get(other, "_ch_mask");
    // An element that uses only asynchronous channels owes and is owed nothing, so it is not
    // checked.
    if (py::len(sub(other_mask, async)) == 0) return;
    py::object record = get(self, "_post_time");
    // Only channels that the element uses, that the record holds, and that are not asynchronous
    // are compared.
    py::object compared = sub(mask_and(other_mask, clock_channels_of(record)), async);
    bool valid;
    py::object shown;
    if (is_event(other)) {
        // An event is checked against its own _time on the compared channels; a sequence is
        // checked against its _pre_time record.
        valid = clock_smaller_equal(record, get(other, "_time"), compared);
        if (!valid) shown = get(get(other, "_time"), "_value");
    } else {
        valid = clock_le(record, get(other, "_pre_time"));
        if (!valid) shown = shown_start(other);
    }
    // The check raises before anything is written, so a refused element leaves the record as it
    // was.
    if (!valid) {
        py::list children = get(self, "_sequences");
        py::object last_name = get(children[py::len(children) - 1], "_name");
        raise(PyExc_ValueError, py::str("Element ") + text(get(other, "_name")) +
                                    py::str(" can not be added, wait time " + shown_text(shown)) +
                                    py::str(" too short to comply with most recent element in this sequence ") +
                                    text(last_name) + py::str(" requiring " + record_text(record, true) + ".") +
                                    py::str(post_time_fix(self, record)));
    }
    // Once the element is accepted, the debt on the compared channels is paid: their entries
    // become 0.
    clock_set_time(record, get(np(), "array")(0), compared);
}

// Where the children since the last synchronisation begin in a list of `len`: `idx`
// (`_last_sync_idx`) read as a slice reads it. 0 when it is no index (the measure then
// raises); an interrupt raised by its __index__ reaches the script.
Py_ssize_t since_sync_start(py::handle idx, Py_ssize_t len) {
    // For an exact int, a slice reads the index this way: with len 5, index 3 gives 3, -2 gives 3,
    // 9 gives 5, and -9 gives 0. A value too large for long long gives len when positive and 0
    // when negative.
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
    // Other index-like values go through the slice machinery, which calls their __index__.
    py::object slice = checked(PySlice_New(idx.ptr(), nullptr, nullptr));
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) {
        // An ordinary error, such as a value with no __index__, gives 0 so that the measure can
        // raise later; KeyboardInterrupt and other non-Exception errors propagate.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return 0;
    }
    PySlice_AdjustIndices(len, &start, &stop, step);
    return start;
}

// The package's own mark body that a class's objects run (null: none), decided per class
// where instances have no __dict__ (`by_class`).
MarkBody class_mark_body(py::handle obj, bool &by_class) {
    PyTypeObject *t = Py_TYPE(obj.ptr());
    // Without a per-instance __dict__ and with the generic lookup, nothing on an instance can
    // shadow mark, so the answer can be cached per class.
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
    // Objects that can carry their own mark are checked one by one.
    if (!by_class) body = own_mark_of(child);
    if (body) return body(child);
    // No package body was found: mark is called as an ordinary Python method.
    call(child, "mark");
}

void seq_mark(py::handle self) {
    // A sequence that holds itself, at any depth, ends in RecursionError.
    RecursionGuard guard(" while marking a sequence");
    put(self, "_marked", py::bool_(true));
    // The children's marks may run script code: the walk holds each child and raises
    // RuntimeError if the list changes under it.
    const SeqView me(self);
    // SeqView reads _sequences through the direct slot where the class allows it.
    py::object children = me[kSeqSequences];
    if (!PyList_Check(children.ptr())) {
        // Any other iterable is walked from a copy taken first.
        py::object copy = checked(PySequence_Tuple(children.ptr()));
        // The tuple is taken before any child's mark runs, so the walk is not affected by changes
        // that code makes.
        for (py::handle child : copy) mark_child(child);
        return;
    }
    Py_ssize_t count = PyList_GET_SIZE(children.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Before each child, the length and the identity of the list are checked; a mark that
        // adds, removes or replaces children stops the walk.
        if (PyList_GET_SIZE(children.ptr()) != count || me[kSeqSequences].ptr() != children.ptr()) break;
        // A new reference is taken, so the child outlives its removal from the list while its mark
        // runs.
        py::object child = borrow(PyList_GET_ITEM(children.ptr(), i));
        mark_child(child);
    }
    // Checked once more after the last child, since the last mark may itself have changed the
    // list.
    if (PyList_GET_SIZE(children.ptr()) != count || me[kSeqSequences].ptr() != children.ptr()) {
        py::str name(get(self, "_name"));
        PyErr_Format(PyExc_RuntimeError, "the children of sequence '%U' changed during marking", name.ptr());
        throw py::error_already_set();
    }
}

void seq_set_name_to_variable_name(py::handle self) {
    // A sequence already added to another is refused before any lookup.
    refuse_if_added(self, "set_name_to_variable_name");
    try {
        // The caller of the method: in C++ the innermost Python frame is the method's caller.
        PyFrameObject *frame = PyEval_GetFrame();
        if (!frame) throw py::value_error("no frame");
        // PyFrame_GetBack returns a new reference, which is stolen here. A top-level call with no
        // caller frame falls into the refusal below.
        py::object caller = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetBack(frame)));
        if (!caller) throw py::value_error("no frame");
        // The caller's locals are walked in order, and the first name bound to this very object is
        // taken; two names for it give the first one.
        py::object items = get(caller, "f_locals").attr("items")();
        py::object found;
        for (py::handle pair : items) {
            py::object value = pair[py::int_(1)];
            if (is_sequence(value) && value.ptr() == self.ptr()) {
                found = pair[py::int_(0)];
                break;
            }
        }
        // No match throws an exception so that the refusal below is taken.
        if (!found) throw py::stop_iteration();
        put(self, "_name", found);
        return;
    } catch (...) {
        // The caught C++ exception becomes the current Python error, which the lines below take.
        translate_exception();
    }
    // The failure becomes the refusal's context; an interrupt reaches the script as it is.
    PyObject *cause = PyErr_GetRaisedException();
    // Any Exception is wrapped in the RuntimeError, with the original as its __context__.
    // KeyboardInterrupt and other non-Exception errors propagate as they are.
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
    require_mask_argument(self, "get_subsequence", "ch_idx", ch_idx);
    py::list found;
    py::list children = get(self, "_sequences");
    for (py::handle child : children) {
        // Each direct child whose mask contains ch_idx is kept, in order; grandchildren are not
        // searched.
        if (truth(call(get(child, "_ch_mask"), "contains", ch_idx)))
            found.append(child);
    }
    return found;
}

// A level of the recursion guard for each call of the clock's methods from Python (numpy
// calls them for an object array's entries, which may hold the clock again).
constexpr const char *kClockLevel = " while computing with a clock";

// Defines ChannelTime, the per-channel clock. Its methods go to C++ clock_ functions, most of them
// under a recursion guard, and the class is kept in st.clock_cls for the type tests in this file.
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
        cls, "get_time", {{"idx", "int"}, {"return", "Time | None"}}, [](py::handle self, py::handle idx) {
            // A channel number (a bool is none: see is_bool).
            if (is_bool(idx)) refuse_bool(idx, "ChannelTime.get_time() argument 'idx'", "an int");
            // A clock whose entries hold clocks again ends in RecursionError instead of a crash.
            RecursionGuard guard(kClockLevel);
            return clock_get_time(self, idx);
        }, py::arg("idx"));
    def_method(
        cls, "get_sync", {{"ch_mask", "ChannelMask | None"}, {"return", "tuple[bool, ChannelTime, Time]"}}, [](py::handle self, py::handle ch_mask) {
            RecursionGuard guard(kClockLevel);
            return clock_get_sync(self, ch_mask);
        },
        py::arg("ch_mask") = py::none());
    def_method(
        cls, "__add__", {{"other", "ChannelTime"}, {"return", "ChannelTime"}}, [](py::handle self, py::handle other) {
            RecursionGuard guard(kClockLevel);
            return clock_merge(self, other);
        }, py::arg("other"));
    def_method(cls, "__repr__", {{"return", "str"}}, [](py::handle self) {
        RecursionGuard guard(" while getting the repr of a clock");
        // The repr is the formatted _time dict.
        return checked(PyObject_Format(clock_times_of(self).ptr(), py::str("").ptr()));
    });
    def_method(
        cls, "smaller_equal",
        {{"time", "Time"}, {"ch_mask", "ChannelMask"}, {"return", "bool"}}, [](py::handle self, py::handle time, py::handle ch_mask) {
            RecursionGuard guard(kClockLevel);
            // Non-Time parameters are refused, naming this argument, before any comparison.
            require_parameter(time, "time", [] { return std::string("ChannelTime.smaller_equal() argument 'time'"); });
            return clock_smaller_equal(self, time, ch_mask);
        },
        py::arg("time"), py::arg("ch_mask"));
    def_method(
        cls, "__le__", {{"other", "ChannelTime"}, {"return", "bool"}}, [](py::handle self, py::handle other) {
            RecursionGuard guard(kClockLevel);
            return clock_le(self, other);
        }, py::arg("other"));
    def_method(
        cls, "is_zero", {{"ch_mask", "ChannelMask | None"}, {"return", "bool"}}, [](py::handle self, py::handle ch_mask) {
            RecursionGuard guard(kClockLevel);
            return clock_is_zero(self, ch_mask);
        },
        py::arg("ch_mask") = py::none());
    m.attr("ChannelTime") = cls;
}

void define_sequence(py::module_ m) {
    py::dict ns;
    // Sequence's __slots__ list exactly its fields, in kSequenceFields order, so the offsets below
    // follow that order.
    py::tuple slots(std::size(kSequenceFields));
    for (std::size_t i = 0; i < std::size(kSequenceFields); ++i) slots[i] = py::str(kSequenceFields[i]);
    // One slot more than the fields, for the record of a cached document (its descriptor goes below).
    ns["__slots__"] = checked(PySequence_Concat(slots.ptr(), py::make_tuple(kExportRecord).ptr()));
    // Class-level dicts shared by every Sequence and subclass; they are not slots.
    ns["_instances"] = py::dict();
    ns["_instance_dict"] = py::dict();
    ns["typename"] = "sequence";
    for (const char *name :
         {"__init__", "content_k", "content_v", "mark", "set_name_to_variable_name", "get_subsequence", "get_time",
          "get_main_dict", "save_to_json_file", "save_to_msgpack_file", "get_json_string", "get_post_time", "get_max_post_time", "_check_post_time", "__add__", "get_sync", "advance_time", "sync"})
        ns[name] = py::none();
    py::object cls = make_class(m, "Sequence", py::make_tuple(exportable_type()), ns);
    st.seq_cls = cls.inc_ref().ptr();
    // Each Sequence instance gets a C++ SequencePart; sequence_part accepts exactly that type.
    make_parts_for(cls, [] { return static_cast<void *>(static_cast<JSONexportable *>(new SequencePart())); });
    {
        py::dict own = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict);
        for (int f = 0; f < kSeqFieldCount; ++f) {
            // Each field's descriptor and slot offset are taken from the class dict. A field that
            // is not an object slot stops the import with logic_error.
            py::object descr = own[kSequenceFields[f]];
            Py_XSETREF(g_seq_descr[f], descr.inc_ref().ptr());
            g_seq_offset[f] = member_slot_offset(reinterpret_cast<PyTypeObject *>(cls.ptr()), descr.ptr());
            if (g_seq_offset[f] < 0) throw std::logic_error("Sequence's fields are no object slots");
        }
        // The record's slot is visited and cleared with the other fields; no attribute names
        // it (its descriptor goes, `__slots__` lists the fields), so no script, copy or pickle sees it.
        auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
        // The record's offset is saved before its descriptor is removed; afterwards only
        // export_record_of reaches the slot.
        g_export_record_offset = member_slot_offset(type, py::object(own[kExportRecord]).ptr());
        if (g_export_record_offset < 0) throw std::logic_error("Sequence's export record is no object slot");
        py::delattr(cls, kExportRecord);
        // __slots__ is set back to the field names alone, so the extra slot is not listed.
        cls.attr("__slots__") = slots;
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
    // Registers seq_mark as the package's own mark body, so mark_child runs it without a Python
    // call.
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
            // Each changing method takes the shared lock and notes the change on the sequence
            // before it changes anything.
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
    // The nb_add slot of both classes becomes seq_nb_add. A class without number methods keeps its
    // slot.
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
                  "from then on. What is no event, no sequence and no tuple (a number, text, None, a\n"
                  "parameter, a channel mask) raises TypeError; add a list's elements as a tuple."},
                 {"get_main_dict",
                  "Export the sequence as the main sequence and return the document, a dict.\n\n"
                  "``header`` (a Header or None) fills the header entry. The sequence is named\n"
                  "``main``; without a digital I/O channel, a wait of each digital I/O card's minimum\n"
                  "edge time is added and the sequence synchronised. The document is cached and served\n"
                  "again while the main sequence is unchanged.\n\n"
                  "Raises RuntimeError when the system is not built or does not hold a channel the\n"
                  "sequence uses (cleared or rebuilt since), or when another export is running;\n"
                  "ValueError when a readout event or a fork names a shot, readout or vector channel\n"
                  "that the system's readout does not declare under that index and name (the readout is\n"
                  "replaced after every export: declare the read-out again before each). A refused\n"
                  "export leaves everything as it was."},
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

}  // namespace sequence_internal

using namespace sequence_internal;

// ---- interface for the loop and fork modules ---------------------------------------------

py::handle sequence_class() { return st.seq_cls; }

// The globals that bind_sequence_kind_globals attaches for this module; the loop and fork modules
// have their own.
ModuleGlobals &sequence_globals() { return st.globals; }

SequencePart *sequence_part(py::handle seq) {
    JSONexportable *p = exportable_of(seq);
    // Only an exact SequencePart counts; a derived part type, or an object without a part, gives
    // null.
    return p && typeid(*p) == typeid(SequencePart) ? static_cast<SequencePart *>(p) : nullptr;
}

PyObject **export_record_of(py::handle seq) {
    // Null before define_sequence has run, or for an object that is no Sequence.
    if (!st.seq_cls || g_export_record_offset < 0 ||
        !PyObject_TypeCheck(seq.ptr(), reinterpret_cast<PyTypeObject *>(st.seq_cls)))
        return nullptr;
    // A pointer into the instance's hidden slot; whatever the caller stores there is kept by the
    // instance.
    return &member_slot(seq.ptr(), g_export_record_offset);
}

// Keeps its own reference to the loop class in the state.
void set_loop_class(py::handle cls) { st.loop_cls = cls.inc_ref().ptr(); }

// Picks the time that stands for a clock, skipping asynchronous channels. If every synchronous
// entry is a single value, or their shapes do not broadcast together, the first entry is returned.
// Otherwise the entry whose shape equals the broadcast shape of all entries is returned.
py::object first_sync_entry(py::handle clock_times, py::handle system) {
    py::object async = get(get(system, "_async_channels"), "_channels");
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    py::object first;
    // A time the same in every shot may be kept per shot on one channel and as one value on
    // another: the entry of the shape of them all stands for the sequence, so that its time
    // does not depend on which channel the clock holds first.
    Shape common;
    bool per_shot = false, aligned = true;
    while (PyDict_Next(clock_times.ptr(), &pos, &key, &value)) {
        int in_async = PySet_Contains(async.ptr(), key);
        if (in_async < 0) throw py::error_already_set();
        if (in_async) continue;
        if (!first) first = borrow(value);
        // Only entries with axes widen the common shape; once two shapes fail to broadcast, no
        // more are joined.
        if (!has_axes(value) || !aligned) continue;
        per_shot = true;
        std::optional<Shape> joined = broadcast_shape(common, shape_of_value(value));
        if (joined) {
            common = std::move(*joined);
        } else {
            aligned = false;
        }
    }
    // Example: channel 1 holds 100 and channel 2 holds [100, 100, 100]. The common shape is (3,),
    // which the first entry lacks, so the search below returns channel 2's entry.
    if (!per_shot || !aligned || shape_of_value(first) == common) return first;
    pos = 0;
    while (PyDict_Next(clock_times.ptr(), &pos, &key, &value)) {
        if (has_axes(value) && shape_of_value(value) == common && !PySet_Contains(async.ptr(), key)) return borrow(value);
    }
    py::tuple shape(common.size());
    for (std::size_t i = 0; i < common.size(); ++i) shape[i] = py::int_(common[i]);
    // When no entry has the common shape, e.g. shapes (3, 1) and (1, 4) giving (3, 4), the first
    // entry is broadcast to it.
    return get(np(), "broadcast_to")(first, shape);
}

double min_edge_time(py::handle system, py::handle ch_mask) {
    py::object pair = system_timing_constraints(system, ch_mask, units_ns());
    // The first member of the timing-constraint pair, read as a number of nanoseconds.
    return as_double(pair[py::int_(0)]);
}

bool edge_violated(py::handle diffs, double edge) {
    for (auto pair : py::reinterpret_borrow<py::dict>(diffs)) {
        // True as soon as any channel's wait is shorter than the edge time; an empty dict gives
        // false.
        if (wait_too_short(pair.second, edge, nullptr)) return true;
    }
    return false;
}

// Adds the edge time to every wait: {1: 2 ns, 2: 0 ns} with edge 4 becomes {1: 6, 2: 4}.
void raise_waits(py::handle diffs, double edge) {
    py::dict d = py::reinterpret_borrow<py::dict>(diffs);
    py::object e = py::float_(edge);
    // The items are copied into a list first, because the loop writes back into the same dict.
    for (auto pair : py::list(d.attr("items")())) {
        py::object key = pair[py::int_(0)];
        d[key] = add(pair[py::int_(1)], e);
    }
}

// Binds the names a sequence kind's module reads (numpy, ChannelMask, Units, Time, Sequence,
// system), then attaches the globals that its code looks up.
void bind_sequence_kind_globals(py::module_ m, ModuleGlobals &globals) {
    m.attr("logging") = import("logging");
    m.attr("np") = import("numpy");
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"ChannelMask"});
    from_import(m, "velmarin_sequence_generator.hardware.system", {"System"});
    from_import(m, "velmarin_sequence_generator.hardware.units", {"Units"});
    from_import(m, "velmarin_sequence_generator.parameter.parameter", {"Time"});
    from_import(m, "velmarin_sequence_generator.sequence.sequence", {"Sequence"});
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("system") = the_system();
    globals.attach(m);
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
    py::module_ header = import("velmarin_sequence_generator.base.header");
    // Header is bound only when the header module defines it.
    if (py::hasattr(header, "Header")) m.attr("Header") = header.attr("Header");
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

    st.globals.attach(m);
    // Swaps in the current ChannelMask class and releases the previous one, so running the module
    // again holds a single reference.
    Py_XDECREF(std::exchange(g_mask_type, channel_mask_class().inc_ref().ptr()));
    // Event's own entries are captured only at the first run; later runs keep the first capture.
    if (!st.event_cls) {
        // The module runs while the package is imported, before any script code.
        py::object event = m.attr("Event");
        st.event_cls = event.inc_ref().ptr();
        py::dict own = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject *>(event.ptr())->tp_dict);
        for (int r = 0; r < kEvReadCount; ++r) {
            PyObject *v = PyDict_GetItemWithError(own.ptr(), interned(kEventReads[r]).ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            // Names that Event does not define stay null, which turns the direct event path off
            // for them.
            g_event_own[r] = Py_XNewRef(v);
        }
    }
    // numpy and the two zero arrays are made once: st.zero with numpy's default integer type,
    // st.zero_u64 as uint64.
    if (!st.np) {
        st.np = import("numpy").release().ptr();
        st.zero = get(np(), "array")(0).release().ptr();
        st.zero_u64 = get(np(), "array")(0, py::arg("dtype") = get(np(), "uint64")).release().ptr();
    }
    // The clock class is defined before Sequence, after st.zero is made, since ChannelTime's
    // default time is st.zero.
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
