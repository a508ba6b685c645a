// velmarin_sequence_generator.sequence.conditional: `ConditionalSequence`, a fork that branches
// on readout results into at most one path more than it has conditions. `sync_paths` pads every
// path to one common end (per shot), which the fork reports as its time.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/interop.hpp"
#include "support/shared_lock.hpp"
#include "support/values.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"
#include "velmarin_sequence_generator/hardware/channel.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"
#include "velmarin_sequence_generator/sequence/sequence.hpp"
#include "velmarin_sequence_generator/sequence/sequence_export.hpp"

namespace vsg {

namespace {

ModuleGlobals g_globals;  // the module's namespace
PyObject *g_fork_cls = nullptr; // ConditionalSequence (leaked)

[[noreturn]] void raise(PyObject *kind, const py::str &message) {
    PyErr_SetObject(kind, message.ptr());
    throw py::error_already_set();
}

bool contains(py::handle container, const char *key) {
    int r = PySequence_Contains(container.ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The text of a value in a message: its repr and, for anything but None, its type.
std::string shown(py::handle value) {
    std::string text = value_text(value);
    if (value.is_none()) return text;
    return text + " (" + Py_TYPE(value.ptr())->tp_name + ")";
}

// Readout channel indices and states reach the hardware as unsigned 32-bit words.
constexpr int kConditionBits = 32;
constexpr const char *kConditionRange = "an integer from 0 to 4294967295";

// The fork's own copy of its conditions, each a new dictionary, checked.
py::list own_conditions(py::handle self, py::handle conditions) {
    const std::string fork = utf8_text(py::str(self.attr("_name")));
    PyObject *iter = PyObject_GetIter(conditions.ptr());
    if (!iter) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error("The conditions of fork " + fork + " must be a list of dictionaries with the keys "
                             "'readout_channel' and 'state', not " + shown(conditions) + "!");
    }
    py::object it = py::reinterpret_steal<py::object>(iter);
    py::object mapping = import("collections.abc").attr("Mapping");
    py::object readout_channel = import("velmarin_sequence_generator.hardware.readout").attr("ReadoutChannel");
    py::list own;
    Py_ssize_t i = 0;
    for (py::handle condition : it) {
        const std::string which = "Fork condition " + std::to_string(i) + " of " + fork;
        const std::string needs = "each condition is a dictionary with the keys 'readout_channel' and 'state'";
        if (!is_instance(condition, mapping)) throw py::type_error(which + " is " + shown(condition) + ", but " + needs + "!");
        py::str prefix = py::str("Fork condition of ") + py::str(self.attr("_name"));
        py::str detail(": condition " + std::to_string(i) + " is " + value_text(condition) + ", and " + needs);
        if (!contains(condition, "readout_channel"))
            raise(PyExc_KeyError, prefix + py::str(" is missing 'readout_channel'") + detail);
        if (!contains(condition, "state")) raise(PyExc_KeyError, prefix + py::str(" is missing 'state'") + detail);

        // TypeError for what is no integer, ValueError for one out of range.
        auto require_word = [&](py::handle value, const char *key, const char *what) {
            WordFit fit = index_fit(value, kConditionBits);
            if (fit == WordFit::fits) return;
            std::string text =
                which + ": '" + key + "' is " + shown(value) + ", but " + what + ", " + kConditionRange + "!";
            if (fit == WordFit::not_integer) throw py::type_error(text);
            throw py::value_error(text);
        };
        py::object channel = condition[py::str("readout_channel")];
        if (!is_instance(channel, readout_channel))
            require_word(channel, "readout_channel", "a readout channel is a ReadoutChannel or its index");
        require_word(condition[py::str("state")], "state", "a state is what the readout yields");
        own.append(checked(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), condition.ptr())));
        ++i;
    }
    return own;
}

void fork_init(py::handle self, py::handle conditions, py::handle name, py::handle ch_mask) {
    sequence_class().attr("__init__")(self, py::arg("name") = name, py::arg("ch_mask") = ch_mask);
    self.attr("_conditions") = own_conditions(self, conditions);
    self.attr("_last_sync_time") = py::dict();
    self.attr("_lock_channel_mask") = true;
}

// a - b of two durations, under the shape rule of Time.add_array.
py::object minus(py::handle a, py::handle b) {
    return g_globals.get(VSG_NAME("Time")).attr("add_array")(a, checked(PyNumber_Negative(b.ptr())));
}

// The later of two durations in every shot: a + max(b - a, 0), shapes combined as Time.add_array does.
py::object later(py::handle a, py::handle b) {
    py::object gain = g_globals.get(VSG_NAME("np")).attr("maximum")(minus(b, a), py::int_(0));
    return g_globals.get(VSG_NAME("Time")).attr("add_array")(a, gain);
}

// What a message says of an object: its kind and, for the package's objects, its name.
std::string described(py::handle obj) {
    if (obj.is_none() || !is_instance(obj, exportable_type())) return shown(obj);
    return std::string(Py_TYPE(obj.ptr())->tp_name) + " " + utf8_text(checked(PyObject_Repr(obj.attr("_name").ptr())));
}

py::object fork_add(py::handle self, py::handle other) {
    refuse_if_added(self, "+=");
    py::str fork = py::str(self.attr("_name"));
    if (!is_instance(other, sequence_class())) {
        throw py::type_error("A path of fork " + utf8_text(fork) +
                             " is a synchronised Sequence, LinearSequence or LoopSequence, not " + described(other) +
                             "!");
    }
    if (is_instance(other, g_fork_cls)) {
        throw py::type_error("A fork can not be a path of another fork: " + described(other) + " given to fork " +
                             utf8_text(fork) + ". Add it to a Sequence over its channels and give that sequence as "
                             "the path.");
    }
    if (!truth(other.attr("_synced"))) raise(PyExc_RuntimeError, py::str("Can not add an unsynced path to a fork!"));
    py::list paths = self.attr("_sequences");
    py::ssize_t count = py::len(paths) + 1;
    const py::ssize_t conditions = static_cast<py::ssize_t>(py::len(self.attr("_conditions")));
    if (count > conditions + 1) {
        raise(PyExc_IndexError,
              py::str("Adding ") + py::str(py::int_(count)) + py::str("th path to fork ") + fork +
                  py::str(": a fork with {} condition{} takes at most {} paths, one per condition and one for when "
                          "no condition is met").format(conditions, conditions == 1 ? "" : "s", conditions + 1));
    }
    py::object duration = other.attr("get_time")().attr("_value");
    py::object durations = self.attr("_last_sync_time");
    // The paths end together in every shot: their per-shot times must combine.
    py::object others;
    for (py::handle d : durations.attr("values")()) others = others ? later(others, d) : py::reinterpret_borrow<py::object>(d);
    if (others) {
        try {
            later(others, duration);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            throw py::value_error("Path " + utf8_text(checked(PyObject_Repr(other.attr("_name").ptr()))) +
                                  " can not be added to fork " + utf8_text(fork) + ": its time has the per-shot shape " +
                                  utf8_text(py::str(g_globals.get(VSG_NAME("np")).attr("shape")(duration))) +
                                  " and the fork's other paths have the shape " +
                                  utf8_text(py::str(g_globals.get(VSG_NAME("np")).attr("shape")(others))) +
                                  ", which do not broadcast together.");
        }
    }
    py::object registered = other.attr("register")();
    paths.append(registered);
    // Keyed by the path the fork holds (the object filed for it), which sync_paths looks for.
    if (PyObject_SetItem(durations.ptr(), registered.ptr(), duration.ptr()) < 0) throw py::error_already_set();
    self.attr("_ch_mask") = checked(PyNumber_Or(self.attr("_ch_mask").ptr(), other.attr("_ch_mask").ptr()));
    self.attr("_synced") = false;
    mark_added(other);
    mark_added(registered);
    return py::reinterpret_borrow<py::object>(self);
}

// The fork lasts as long as its longest path, shot by shot.
py::object fork_get_time(py::handle self) {
    if (!truth(self.attr("_synced"))) raise(PyExc_RuntimeError, py::str("Can not get time for an unsynced sequence!"));
    py::object longest;
    for (py::handle d : self.attr("_last_sync_time").attr("values")()) {
        longest = longest ? later(longest, d) : py::reinterpret_borrow<py::object>(d);
    }
    if (!longest) {
        raise(PyExc_ValueError, py::str("Fork ") + py::str(self.attr("_name")) +
                                    py::str(" has no path and so no time: add its paths with fork += path, then "
                                            "call sync_paths()."));
    }
    return g_globals.get(VSG_NAME("Time"))(py::arg("value") = longest, py::arg("unit") = g_globals.get(VSG_NAME("Units")).attr("ns"));
}

// A padding that is the same in every shot is one value.
py::object one_value_if_equal(py::handle pad) {
    py::object np = g_globals.get(VSG_NAME("np"));
    if (py::len(pad.attr("shape")) > 0 && truth(np.attr("all")(checked(
            PyObject_RichCompare(pad.ptr(), pad.attr("flat")[py::int_(0)].ptr(), Py_EQ))))) {
        return np.attr("array")(pad.attr("flat")[py::int_(0)]);
    }
    return py::reinterpret_borrow<py::object>(pad);
}

bool all_zero(py::handle value) {
    return truth(g_globals.get(VSG_NAME("np")).attr("all")(checked(PyObject_RichCompare(value.ptr(), py::int_(0).ptr(), Py_EQ))));
}

// One path as sync_paths sees it: the path the script gave, how long it lasts, the fork's
// synchronous channels it holds and those it lacks.
struct PathPlan {
    py::object path, duration;
    py::object held, missing;  // ChannelMask
    double held_edge = 0.0, missing_edge = 0.0;
    bool has_held = false, has_missing = false;
};

// The padded form of a path: a new sequence over the path's channels and those of the fork
// it lacks, holding the path and then a wait on each synchronous channel of the fork: `pad`
// on a channel the path holds (none when 0), `end` on one it lacks. The path itself is never
// changed: others may hold it (registration files equal paths as one), and a loop would
// repeat a wait put into its body.
py::object padded_path(const PathPlan &plan, py::handle pad, py::handle end, py::handle fork_channels) {
    py::object ns = g_globals.get(VSG_NAME("Units")).attr("ns");
    py::object Time = g_globals.get(VSG_NAME("Time"));
    py::object mask = checked(PyNumber_Or(plan.path.attr("_ch_mask").ptr(), plan.missing.ptr()));
    py::object wrapper = sequence_class()(py::arg("name") = plan.path.attr("_name"), py::arg("ch_mask") = mask);
    checked(PyNumber_InPlaceAdd(wrapper.ptr(), plan.path.ptr()));
    py::object wait_cls = import("velmarin_sequence_generator.event.wait").attr("Wait");
    py::object name = py::str("sync_paths");
    const bool pad_held = !all_zero(pad);
    py::object held_time = Time(one_value_if_equal(pad), ns);
    py::object missing_time = Time(one_value_if_equal(end), ns);
    py::object missing_set = plan.missing.attr("_channels");
    for (py::handle ch : fork_channels.attr("to_idx_list")()) {
        int lacks = PySet_Contains(missing_set.ptr(), ch.ptr());
        if (lacks < 0) throw py::error_already_set();
        if (!lacks && !pad_held) continue;
        py::object wait = wait_cls(name, single_channel_mask(ch), lacks ? missing_time : held_time);
        checked(PyNumber_InPlaceAdd(wrapper.ptr(), wait.ptr()));
    }
    wrapper.attr("sync")();
    return wrapper;
}

void fork_sync_paths(py::handle self) {
    if (truth(self.attr("_synced"))) return;
    refuse_if_added(self, "sync_paths");
    py::object np = g_globals.get(VSG_NAME("np"));
    py::object Time = g_globals.get(VSG_NAME("Time"));
    py::object ns = g_globals.get(VSG_NAME("Units")).attr("ns");
    py::object system = g_globals.get(VSG_NAME("system"));
    const double edge = min_edge_time(system, self.attr("_ch_mask"));
    py::list listed = self.attr("_sequences");
    py::list entries = checked(PySequence_List(listed.ptr()));  // the paths as they stand now
    // An entry that is no path given is the padded form an earlier sync_paths made (its first
    // child is the path).
    py::object given = self.attr("_last_sync_time");
    std::vector<PathPlan> plans;
    py::object end = py::int_(0);
    for (py::handle entry : entries) {
        int is_given = PySequence_Contains(given.ptr(), entry.ptr());
        if (is_given < 0) throw py::error_already_set();
        PathPlan plan;
        plan.path = is_given ? py::reinterpret_borrow<py::object>(entry)
                             : py::object(py::list(entry.attr("_sequences"))[py::int_(0)]);
        plan.duration = plan.path.attr("get_time")().attr("_value");
        end = later(end, plan.duration);
        plans.push_back(std::move(plan));
    }
    if (all_zero(end)) {
        self.attr("_synced") = true;
        return;
    }
    // The common end lasts at least the minimum edge time of the fork's hardware, in every shot.
    end = Time(np.attr("maximum")(end, py::float_(edge)), ns).attr("_value");

    // Every path lasts until the common end on every synchronous channel of the fork, waiting
    // the whole time on those it does not hold.
    py::object async = system.attr("_async_channels");
    py::object fork_channels = checked(PyNumber_Subtract(self.attr("_ch_mask").ptr(), async.ptr()));
    for (PathPlan &plan : plans) {
        py::object mask = plan.path.attr("_ch_mask");
        plan.held = checked(PyNumber_And(mask.ptr(), fork_channels.ptr()));
        plan.missing = checked(PyNumber_Subtract(fork_channels.ptr(), mask.ptr()));
        plan.has_held = py::len(plan.held) > 0;
        plan.has_missing = py::len(plan.missing) > 0;
        plan.held_edge = min_edge_time(system, plan.held);
        plan.missing_edge = min_edge_time(system, plan.missing);
        if (plan.has_missing && truth(plan.path.attr("_lock_channel_mask"))) {
            // A sequence that holds a fork takes no channel beyond it, so no padding.
            throw py::value_error("Path " + utf8_text(checked(PyObject_Repr(plan.path.attr("_name").ptr()))) +
                                  " of fork " + utf8_text(py::str(self.attr("_name"))) +
                                  " holds a fork and so can not be padded on the channels " +
                                  utf8_text(py::str(plan.missing.attr("to_idx_list")())) +
                                  " of the fork that it lacks: build it over all channels of the fork.");
        }
    }
    // A padding is 0 or lasts at least its channels' minimum edge time: otherwise the common
    // end moves on by that time, until every padding passes.
    for (;;) {
        double move = 0.0;
        auto too_short = [](py::handle wait, double min_edge) {
            py::dict waits;
            waits[py::int_(0)] = wait;
            return edge_violated(waits, min_edge);
        };
        for (const PathPlan &plan : plans) {
            if (plan.has_held && too_short(minus(end, plan.duration), plan.held_edge))
                move = std::max(move, plan.held_edge);
            if (plan.has_missing && too_short(end, plan.missing_edge)) move = std::max(move, plan.missing_edge);
        }
        if (move == 0.0) break;
        end = Time(checked(PyNumber_Add(end.ptr(), py::float_(move).ptr())), ns).attr("_value");
    }

    // The padded forms, built before the fork changes.
    std::vector<py::object> padded;
    for (const PathPlan &plan : plans) {
        py::object pad = minus(end, plan.duration);
        if (!plan.has_missing && (!plan.has_held || all_zero(pad))) {
            padded.push_back(plan.path);
            continue;
        }
        padded.push_back(padded_path(plan, pad, end, fork_channels));
    }
    // Every path now lasts until the common end; the fork records that end for each path.
    py::object end_value = Time(end, ns).attr("_value");
    py::dict fresh;
    for (auto pair : py::dict(given)) {
        py::handle key = pair.first;
        py::object value = end_value;
        for (std::size_t i = 0; i < padded.size(); ++i) {
            if (plans[i].path.ptr() == key.ptr()) {
                value = padded[i].attr("get_time")().attr("_value");
                break;
            }
        }
        if (PyObject_SetItem(fresh.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    std::vector<py::object> filed;
    for (std::size_t i = 0; i < padded.size(); ++i) {
        filed.push_back(padded[i].ptr() == plans[i].path.ptr() ? padded[i] : padded[i].attr("register")());
    }

    // Commit: the padded forms take their paths' places in the fork.
    bool changed = !listed.is(self.attr("_sequences")) || py::len(listed) != py::len(entries);
    for (std::size_t i = 0; !changed && i < filed.size(); ++i) changed = listed[i].ptr() != entries[i].ptr();
    if (changed) {
        raise(PyExc_RuntimeError, py::str("The paths of fork ") + py::str(self.attr("_name")) +
                                      py::str(" changed while they were synchronised"));
    }
    for (std::size_t i = 0; i < filed.size(); ++i) {
        mark_added(filed[i]);  // a padded form is as final as the path it stands for
        listed[i] = filed[i];
    }
    self.attr("_last_sync_time") = fresh;
    self.attr("_synced") = true;
}

}  // namespace

void exec_sequence_conditional(py::module_ m) {
    bind_sequence_kind_globals(m, g_globals);

    py::dict ns;
    ns["__slots__"] = py::make_tuple("_conditions", "paths");
    for (const char *name :
         {"__init__", "__add__", "content_k", "content_v", "get_time", "sync", "advance_time", "sync_paths"})
        ns[name] = py::none();
    py::object cls = make_class(m, "ConditionalSequence", py::make_tuple(sequence_class()), ns);
    py::object default_mask = make_channel_mask(py::tuple());
    Py_XDECREF(std::exchange(g_fork_cls, cls.inc_ref().ptr()));

    def_method(
        cls, "__init__",
        {{"conditions", "list"}, {"name", "str | None"}, {"ch_mask", "ChannelMask"}, {"return", "None"}}, [](py::handle self, py::handle conditions, py::handle name, py::handle ch_mask) {
            fork_init(self, conditions, name, ch_mask);
        },
        py::arg("conditions"), py::arg("name") = py::none(), py::arg("ch_mask") = default_mask);
    def_method(
        cls, "__add__", {{"other", "Sequence"}, {"return", "ConditionalSequence"}}, [](py::handle self, py::handle other) {
            SharedLockGuard lock;
            note_sequence_change(self);
            return fork_add(self, other);
        }, py::arg("other"));
    def_method(cls, "content_k", {{"return", "tuple[str, str, str, str]"}}, [](py::handle) {
        return py::make_tuple("type", channel_mask_class().attr("typename"), "conditions", "sequences");
    });
    def_method(cls, "content_v", [](py::handle self) {
        return py::make_tuple(self.attr("_type"), self.attr("_ch_mask"), self.attr("_conditions"),
                              checked(PySequence_Tuple(self.attr("_sequences").ptr())));
    });
    def_method(cls, "get_time", {{"return", "Time"}}, [](py::handle self) { return fork_get_time(self); });
    def_method(
        cls, "sync",
        {{"ch_mask", "ChannelMask | None"}, {"to_time", "float"}, {"return", "None"}}, [](py::handle, py::handle, py::handle) -> py::object {
            raise(PyExc_NotImplementedError, py::str("Sync can not be called for forks. Do you mean sync_paths instead?"));
        },
        py::arg("ch_mask") = py::none(), py::arg("to_time") = 0);
    def_method(
        cls, "advance_time",
        {{"time", "Time"}, {"ch_mask", "ChannelMask | None"}, {"return", "None"}}, [](py::handle, py::handle, py::handle) -> py::object {
            raise(PyExc_NotImplementedError,
                  py::str("advance_time can not be called for forks: a fork lasts as long as its paths. Lengthen "
                          "the paths before sync_paths(), or call advance_time on the sequence that holds the fork."));
        },
        py::arg("time"), py::arg("ch_mask") = py::none());
    def_method(cls, "sync_paths", {{"return", "None"}}, [](py::handle self) {
        SharedLockGuard lock;
        note_sequence_change(self);
        fork_sync_paths(self);
    });
    document(cls,
             "A fork: alternative paths chosen by the hardware from readout results.\n\n"
             "``ConditionalSequence(conditions, name=None, ch_mask=ChannelMask())``: ``conditions`` is\n"
             "a list of dictionaries, each with the keys \"readout_channel\" (a ReadoutChannel or its\n"
             "index) and \"state\" (the value the readout yields), both integers from 0 to 4294967295\n"
             "(KeyError when one is missing, TypeError or ValueError for another value). The fork keeps\n"
             "a copy: changing the list later changes nothing. Add synchronised paths with\n"
             "``fork += path``, at most one more than there are conditions: path i belongs to condition\n"
             "i, the path after the last condition runs when none is met. Then call ``sync_paths()`` and\n"
             "add the fork to a sequence over exactly the fork's channels; that sequence then takes no\n"
             "other channels.",
             {
                 {"content_k", "Return the keys of the fork's document entry."},
                 {"content_v", "Return the fork's content values: type, channel mask, conditions, paths."},
                 {"get_time",
                  "Return the fork's time as a Time in ns: the common end of its paths, shot by shot,\n"
                  "later than the longest path where sync_paths() had to move it past the minimum edge time.\n\n"
                  "Raises RuntimeError when the paths are not synchronised with sync_paths()."},
                 {"sync", "Not available on a fork: raises NotImplementedError; use sync_paths()."},
                 {"advance_time",
                  "Not available on a fork: raises NotImplementedError; lengthen the paths, or advance\n"
                  "the sequence that holds the fork."},
                 {"sync_paths",
                  "Bring all paths to one common end, shot by shot, on every channel of the fork: each\n"
                  "shorter path is padded with waits, also on the fork's channels it does not hold (in a\n"
                  "copy of the fork's own; the path added is not changed), and the end moves on where a\n"
                  "padding would be shorter than the minimum edge time of the hardware. Paths added after\n"
                  "an earlier sync_paths() are padded anew from the paths given. A fork that is part of a\n"
                  "sequence is in step already, and the call changes nothing."},
                 {"__add__",
                  "``fork += path``: add a synchronised path (a Sequence, LinearSequence or LoopSequence;\n"
                  "not a fork).\n\n"
                  "Raises TypeError for anything else, RuntimeError for an unsynchronised path, ValueError\n"
                  "for a path whose per-shot time does not broadcast with the other paths', IndexError for\n"
                  "one path too many."},
             });
    m.attr("ConditionalSequence") = cls;
}

}  // namespace vsg
