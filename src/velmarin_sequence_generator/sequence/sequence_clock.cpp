// velmarin_sequence_generator.sequence.sequence, the clock: ChannelTime's methods, the measure
// of the channels since the last synchronisation, `sync` and `advance_time`.
#include "velmarin_sequence_generator/sequence/sequence_internal.hpp"

namespace vsg {
namespace sequence_internal {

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
    py::object cast = time.ptr() == st.zero ? borrow(st.zero_u64) : get(time, "astype")(get(np(), "uint64"));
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
    py::object theirs = clock_times_of(other);
    // Their items as they stand now (a sum may run code that changes them).
    py::list items = PyDict_CheckExact(theirs.ptr()) ? py::list(checked(PyDict_Items(theirs.ptr())))
                                                      : py::list(get(theirs, "items")());
    for (py::handle pair : items) {
        py::object ch = pair[py::int_(0)], value = pair[py::int_(1)];
        PyObject *held = nullptr;
        if (PyDict_GetItemRef(times.ptr(), ch.ptr(), &held) < 0) throw py::error_already_set();
        py::object entry = held ? add_array(py::reinterpret_steal<py::object>(held), value) : value;
        if (PyDict_SetItem(times.ptr(), ch.ptr(), entry.ptr()) < 0) throw py::error_already_set();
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

// The edge test of one wait: positive but shorter than `edge`, or varying between shots with
// an element below it. `collapse` reports the 0-d form of a wait the same in every shot.
bool wait_too_short(py::handle wait, double edge, py::object *collapse) {
    if (auto v = value_of(wait)) return v->d > 0.0 && v->d < edge;
    py::object edge_obj = py::float_(edge);
    if (!scalar_shape(wait) && size_of(wait) > 1) {
        py::object first = get(wait, "flat")[py::int_(0)];
        if (np_all(cmp(wait, first, Py_EQ))) {
            if (collapse) {
                *collapse = get(np(), "array")(first);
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

// get_sync of single finite values: the latest time a 0-d float64 array and every wait a
// float64 scalar, as numpy gives them.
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
    py::object max_lt = get(np(), "array")(latest);
    return py::make_tuple(py::bool_(sync_diff == 0.0), clock_of(mask, diffs),
                          time_cls()(max_lt, py::arg("unit") = units_ns()));
}

// ChannelTime.get_sync: (synced, waits, latest time); without `with_time`, None may stand
// for the latest time.
py::object clock_get_sync(py::handle self, py::handle ch_mask, bool with_time) {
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
        max_lt = have_scalar ? get(npm, "array")(max_scalar) : get(npm, "array")(0);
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
        if (have_scalar) stack.append(get(npm, "full")(target_shape, max_scalar));
        for (py::handle a : arrays) stack.append(get(npm, "broadcast_to")(a, target_shape));
        max_lt = get(npm, "max")(get(npm, "stack")(stack, py::arg("axis") = 0), py::arg("axis") = 0);
        if (size_of(max_lt) > 1) {
            py::object first = get(max_lt, "flat")[py::int_(0)];
            if (np_all(cmp(max_lt, first, Py_EQ))) max_lt = get(npm, "array")(first);
        }
    }

    const double edge = min_edge_time(system(), mask);
    py::object diff = make_clock(mask, borrow(st.zero));
    py::dict diffs = clock_times_of(diff);
    double sync_diff = 0.0;
    double min_diff = as_double(get(npm, "max")(max_lt));
    bool violation = false;
    for (py::handle ch : channels) {
        py::object tdiff = sub(max_lt, item(times, ch));
        py::object collapsed;
        if (wait_too_short(tdiff, edge, &collapsed)) violation = true;
        if (collapsed) tdiff = collapsed;
        min_diff = std::min(min_diff, as_double(get(npm, "min")(tdiff)));
        diffs[ch] = tdiff;
        sync_diff = std::max(as_double(get(npm, "max")(tdiff)), sync_diff);
    }
    if (violation) {
        // A new array for each wait: integer waits become floating point.
        py::object correction = py::float_(edge - min_diff);
        for (py::handle ch : channels) diffs[ch] = add(diffs[ch], correction);
    }
    return py::make_tuple(py::bool_(sync_diff == 0.0), diff, time_cls()(max_lt, py::arg("unit") = units_ns()));
}

// A channel number as a C++ integer (OverflowError naming it where it does not fit).
long channel_number(py::handle ch) {
    int overflow = 0;
    long c = PyLong_AsLongAndOverflow(ch.ptr(), &overflow);
    if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) raise(PyExc_OverflowError, py::str("Channel number {} is out of range.").format(ch));
    return c;
}

// The time each of `mask`'s channels has run since the last synchronisation: the durations
// of the children added since, each added to every channel it shares with the mask.
// Up to this many measured channels, an element on one channel is looked for among them
// rather than walked: cheaper than an iterator over its set.
constexpr std::size_t kFewChannels = 16;

py::object measure(py::handle self, py::handle mask) {
    // Per channel of the mask, ascending: the sum so far, a double while every term is a
    // single float64 value, else numpy's object.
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
            // A compact int is looked up among the entries where they are exactly the
            // measured set's members; anything else asks the set.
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
                t = ev ? parameter_value(event_duration(child, ev, info)) : child_time(child);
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
            // Its set asked for each measured channel, from the one found last on; a duration
            // that changed the set ends the walk as the set's iterator would.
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

py::object seq_get_sync(py::handle self, py::handle ch_mask) {
    if (!ch_mask.is_none()) require_mask_argument(self, "get_sync", "ch_mask", ch_mask);
    if (flag(self, "_synced")) return make_clock(empty_mask(), borrow(st.zero));
    py::object mask = ch_mask.is_none() ? get(self, "_ch_mask") : borrow(ch_mask.ptr());
    return measure(self, sub(mask, async_channels()));
}

// (channel, wait) for each of `channels` outside `requested` whose wait in `diffs` is not zero.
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

// A synchronisation measures every channel of the sequence; a mask given names the channels
// that may receive waits: it is refused where another channel would need one.
void seq_sync_body(py::handle self, py::handle requested, py::handle to_time, bool was_synced) {
    py::object mask = get(self, "_ch_mask");
    py::object async = async_channels();
    py::object no_async = sub(mask, async);
    if (!requested.is_none()) {
        // A synchronous channel the sequence does not hold has nothing to wait for.
        py::object foreign = sub(sub(requested, mask), async);
        if (!mask_empty(foreign)) {
            raise(PyExc_ValueError, py::str("Sync of sequence {!r}: the mask names channels {} that the sequence does "
                                            "not hold.")
                                        .format(get(self, "_name"), value_text(to_idx_list(foreign))));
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
        py::object owed = mask_and(mask, sub(clock_channels_of(record), async));
        if (py::len(owed) > 0) {
            py::object max_post = clock_get_sync(record, owed)[py::int_(2)];
            clock_merge(diff, make_clock(no_async, get(max_post, "_value")));
            padded = true;
        }
    }
    py::dict diffs = clock_times_of(diff);
    // A wait shorter than the minimum edge time (from a padding, or a difference the same in
    // every shot, so not tested) moves every wait on by that time.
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
                             .format(needed, py::str(i ? ", " : ""), value_text(outside[i].second),
                                     value_text(outside[i].first));
            }
            raise(PyExc_RuntimeError,
                  py::str("Sync of sequence {!r} on channels {} would leave its other channels out of step: it "
                          "needs {}. Include them in the mask or call sync() without a mask.")
                      .format(get(self, "_name"), value_text(call(requested, "to_idx_list")), needed));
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
            waits.push_back(st.globals.get(VSG_NAME("Wait"))(name, single_channel_mask(ch), t));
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

// TypeError for a time argument of a sequence method that is no time parameter.
void require_time_argument(py::handle self, const char *method, const char *arg, py::handle value) {
    require_parameter(value, "time", [&] {
        return utf8_text(py::type::of(self).attr("__name__")) + "." + method + "() argument '" + arg + "'";
    });
}

void seq_sync(py::handle self, py::handle ch_mask, py::handle to_time) {
    if (!ch_mask.is_none()) require_mask_argument(self, "sync", "ch_mask", ch_mask);
    if (!to_time.is_none()) require_time_argument(self, "sync", "to_time", to_time);
    const bool was_synced = flag(self, "_synced");
    if (was_synced && to_time.is_none()) return;
    refuse_if_added(self, "sync");
    all_or_nothing(self, [&] { seq_sync_body(self, ch_mask, to_time, was_synced); });
}

void seq_advance_time(py::handle self, py::handle time, py::handle ch_mask) {
    require_time_argument(self, "advance_time", "time", time);
    if (!ch_mask.is_none()) require_mask_argument(self, "advance_time", "ch_mask", ch_mask);
    refuse_if_added(self, "advance_time");
    py::object mask = ch_mask.is_none() ? get(self, "_ch_mask") : borrow(ch_mask.ptr());
    py::object since = call(self, "get_sync", mask);
    py::object max_time = clock_get_sync(since, mask_and(mask, clock_channels_of(since)))[py::int_(2)];
    py::object target = add(add(max_time, time), clock_entry_time(self));
    checked(PyObject_CallMethodObjArgs(self.ptr(), interned("sync").ptr(), mask.ptr(), target.ptr(), nullptr));
}

}  // namespace sequence_internal
}  // namespace vsg
