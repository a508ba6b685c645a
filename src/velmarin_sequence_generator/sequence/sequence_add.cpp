// velmarin_sequence_generator.sequence.sequence, the addition: the per-shot shapes of what
// is added, `seq + x` and `seq += x`, with their automatic waits and the post-time check.
#include "velmarin_sequence_generator/sequence/sequence_internal.hpp"

namespace vsg {
namespace sequence_internal {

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

// The notes of `seq`, made on first use; null for an object that holds no sequence part.
ShotNotes *notes_of(py::handle seq) {
    SequencePart *part = sequence_part(seq);
    if (!part) return nullptr;
    if (!part->notes) part->notes = new ShotNotes();
    return part->notes;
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
    const Py_ssize_t since = index_value(get(self, "_last_sync_idx"), "Sequence._last_sync_idx");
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
                s = duration_shape(parameter_value(event_duration(child, ev, info)), post_field(child, ev));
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
    n.since = index_value(get(self, "_last_sync_idx"), "Sequence._last_sync_idx");
    n.read = PyList_GET_SIZE(n.list);
}

// The notes stay with the run when `count` automatic waits are put before it.
void shift_runs(py::handle self, Py_ssize_t count) {
    SequencePart *part = sequence_part(self);
    if (!part || !part->notes) return;
    ShotNotes &n = *part->notes;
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
    const Py_ssize_t n = index_value(count, "LoopSequence._iterations");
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
py::str script_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr()) || !truth(name.attr("isidentifier")()) ||
        truth(import("keyword").attr("iskeyword")(name)))
        return py::str("seq");
    return py::reinterpret_borrow<py::str>(name);
}

py::str edge_wait_lines(py::handle self, py::str name, py::handle async, py::handle missing) {
    py::str var = script_name(name);
    double wait = as_double(get(missing, "_value"));
    py::object chosen;
    double chosen_edge = 0.0;
    for (py::handle ch : call(sub(get(self, "_ch_mask"), async), "to_idx_list")) {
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

// The refusal of a fork (or a sequence holding one) whose channels differ from the
// sequence's: the sequence's name, both sets of channels and the fix.
[[noreturn]] void refuse_fork_channels(py::handle self, py::handle other, py::handle self_mask,
                                       py::handle other_mask) {
    py::object mine = to_idx_list(self_mask), theirs = to_idx_list(other_mask);
    std::string name = value_text(get(self, "_name"));
    auto channels = [](py::handle list) {
        return py::len(list) ? "the channels " + value_text(list) : std::string("no channels");
    };
    std::string message = "ConditionalSequences must be global and address all channels in the sequence! Sequence " +
                          name + " addresses " + channels(mine) + ", the fork " + value_text(get(other, "_name")) +
                          " " + channels(theirs) + ": a sequence that takes a fork addresses exactly the fork's "
                          "channels. ";
    if (truth(call(other_mask, "contains", self_mask)))
        message += "Make the sequence with the fork's channels, " +
                   utf8_text(py::type::of(self).attr("__name__")) + "(" + name + ", ChannelMask(" +
                   value_text(theirs) + ")), the ch_mask the fork was made with.";
    else
        message += "Make the fork (and its paths) with all the sequence's channels, ChannelMask(" +
                   value_text(to_idx_list(mask_or(self_mask, other_mask))) + ").";
    raise(PyExc_ValueError, py::str(message));
}

py::object seq_add_one(py::handle self, py::handle other) {
    const SeqView me(self);
    EventInfo info;
    const Event *ev = direct_event(other, &info);
    // An object of a class that allows direct reads is an event while the module's
    // global Event is still the class those reads were checked against.
    const bool event = ev && (st.globals.unchanged(st.own_event_at) ||
                              st.globals.holds({{VSG_NAME("Event"), st.event_cls}}, st.own_event_at) ||
                              st.globals.is(VSG_NAME("Event"), st.event_cls))
                           ? true
                           : is_event(other);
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
            py::object record = measure(self, sub(other_mask, async));
            subset_synced = truth(clock_get_sync(record, py::none(), false)[py::int_(0)]);
            joins_running = true;
        }
        if (flag(other, "_lock_channel_mask")) {
            lock = true;
            if (!truth(cmp(other_mask, self_mask, Py_EQ))) refuse_fork_channels(self, other, self_mask, other_mask);
        }
    }
    if (!subset_synced) {
        raise(PyExc_RuntimeError, py::str("Channels in sequence ") + text(get(self, "_name")) +
                                      py::str(" need to be synced before adding sequence ") +
                                      text(get(other, "_name")) + py::str("!"));
    }
    // The operand's duration, read once: for the shape test and the pre time.
    py::object async_set = plain ? mask_set(async) : py::object();
    const bool timed = plain ? !within(other_set, async_set) : !mask_empty(sub(other_mask, async));
    py::object other_time;
    if (timed) {
        try {
            other_time = ev ? parameter_value(event_duration(other, ev, info)) : child_time(other);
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
            reduced = sub(sub(other_mask, self_mask), async);
            const double edge = min_edge_time(system(), reduced);
            py::object edge_time = time_cls()(py::float_(edge), units_ns());
            if (truth(cmp(wait_time, edge_time, Py_LT))) {
                py::str self_name = text(get(self, "_name"));
                // The wait that brings every shot up to the minimum edge time: with
                // per-shot times, the one value that the shortest shot needs (shots
                // that are long enough already need nothing, never a negative wait).
                py::object missing = sub(edge_time, wait_time);
                if (!scalar_shape(get(missing, "_value")))
                    missing = time_cls()(get(np(), "max")(get(missing, "_value")), units_ns());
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
            py::ssize_t pos = index_value(me[kSeqLastSyncIdx], "Sequence._last_sync_idx");
            for (py::handle ch : to_idx_list(reduced)) {
                py::str name = py::str("add_time") + py::str(py::int_(pos++));
                py::object wait = st.globals.get(VSG_NAME("Wait"))(name, single_channel_mask(ch), wait_time);
                waits.emplace_back(borrow(ch.ptr()), register_of(wait));
            }
        }
        if (check_post_time && event) {
            // Whether the event will be the first element on its channel once the
            // automatic waits (which begin their channels) are in.
            py::object pre_set = mask_set(clock_channels_of(me[kSeqPreTime]));
            py::object event_set = plain ? other_set : mask_set(other_mask);
            // Its channel not yet begun, and not asynchronous (as found above where the set
            // read then is the set read now).
            leading = disjoint(event_set, pre_set) &&
                      (plain && event_set.ptr() == other_set.ptr() ? timed : !within(event_set, mask_set(async)));
            if (leading && wait_time) leading = disjoint(event_set, mask_set(reduced));
            if (leading) event_time = other_time ? other_time : ev ? parameter_value(event_duration(other, ev, info)) : child_time(other);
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
            py::ssize_t k = index_value(me[kSeqLastSyncIdx], "Sequence._last_sync_idx");
            if (PyList_Insert(children.ptr(), k, wait.ptr()) < 0) throw py::error_already_set();
            me.set(kSeqLastSyncIdx, py::int_(k + 1));
        }
        shift_runs(self, static_cast<Py_ssize_t>(waits.size()));
        if (check_post_time) {
            py::object pre = me[kSeqPreTime];
            for (py::handle ch : to_idx_list(sub(reduced, clock_channels_of(pre))))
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

// What is no event, no sequence and no tuple of them is refused (TypeError) saying what a
// sequence takes: numbers, text, lists, None and objects without the channel mask that
// every element has (a parameter, a set of channels). An object that has one is read as
// an event or a sequence.
void refuse_plain_operand(py::handle self, py::handle other) {
    if (direct_exportable(other) || PyTuple_Check(other.ptr())) return;
    const bool list = PyList_Check(other.ptr());
    if (!list && !is_plain_value(other) && has_attribute(other, VSG_NAME("_ch_mask"))) return;
    std::string message = utf8_text(py::type::of(self).attr("__name__")) + " " + value_text(get(self, "_name")) +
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

}  // namespace sequence_internal

SequencePart::~SequencePart() { delete notes; }

}  // namespace vsg
