// velmarin_sequence_generator.sequence.conditional: `ConditionalSequence`, a fork that
// branches on readout results into at most one path more than it has conditions.
//
// The paths end together in the document: `sync_paths` chooses one common end, pads
// every shorter path to it with waits in a sequence of the fork's own that holds the path
// (the path itself is never changed) and records that end, which the fork reports as its
// time.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/interop.hpp"
#include "support/shared_lock.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"
#include "velmarin_sequence_generator/hardware/channel.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"
#include "velmarin_sequence_generator/sequence/sequence.hpp"
#include "velmarin_sequence_generator/sequence/sequence_export.hpp"

namespace vsg {

namespace {

PyObject *g_globals = nullptr;  // namespace of the module (leaked)
PyObject *g_fork_cls = nullptr; // ConditionalSequence (leaked)

py::object glob(const char *name) { return module_global(py::handle(g_globals), name); }

[[noreturn]] void raise(PyObject *kind, const py::str &message) {
    PyErr_SetObject(kind, message.ptr());
    throw py::error_already_set();
}

bool contains(py::handle container, const char *key) {
    int r = PySequence_Contains(container.ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void fork_init(py::handle self, py::handle conditions, py::handle name, py::handle ch_mask) {
    sequence_class().attr("__init__")(self, py::arg("name") = name, py::arg("ch_mask") = ch_mask);
    for (py::handle condition : conditions) {
        py::str prefix = py::str("Fork condition of ") + py::str(self.attr("_name"));
        if (!contains(condition, "readout_channel")) raise(PyExc_KeyError, prefix + py::str(" is missing "));
        if (!contains(condition, "state")) raise(PyExc_KeyError, prefix + py::str(" is missing 'state'"));
    }
    self.attr("_conditions") = conditions;
    self.attr("_last_sync_time") = py::dict();
    self.attr("_lock_channel_mask") = true;
}

py::object fork_add(py::handle self, py::handle other) {
    refuse_if_added(self, "+=");
    if (!truth(other.attr("_synced"))) raise(PyExc_RuntimeError, py::str("Can not add an unsynced path to a fork!"));
    py::list paths = self.attr("_sequences");
    py::ssize_t count = py::len(paths) + 1;
    if (count > static_cast<py::ssize_t>(py::len(self.attr("_conditions"))) + 1) {
        raise(PyExc_IndexError, py::str("Adding ") + py::str(py::int_(count)) + py::str("th path to fork ") +
                                    py::str(self.attr("_name")));
    }
    py::object duration = other.attr("get_time")().attr("_value");
    py::object registered = other.attr("register")();
    paths.append(registered);
    py::object durations = self.attr("_last_sync_time");
    // Keyed by the path the fork holds (the object filed for it), which sync_paths looks for.
    if (PyObject_SetItem(durations.ptr(), registered.ptr(), duration.ptr()) < 0) throw py::error_already_set();
    self.attr("_ch_mask") = checked(PyNumber_Or(self.attr("_ch_mask").ptr(), other.attr("_ch_mask").ptr()));
    self.attr("_synced") = false;
    mark_added(other);
    mark_added(registered);
    return py::reinterpret_borrow<py::object>(self);
}

py::object fork_get_time(py::handle self) {
    if (!truth(self.attr("_synced"))) raise(PyExc_RuntimeError, py::str("Can not get time for an unsynced sequence!"));
    py::object longest = py::module_::import("builtins").attr("max")(self.attr("_last_sync_time").attr("values")());
    return glob("Time")(py::arg("value") = longest, py::arg("unit") = glob("Units").attr("ns"));
}

// The padded form of a path: a new sequence of the fork's own, over the path's channels,
// that holds the path and then, on each of `channels`, a wait of `pad`. The path itself
// is never changed: the script, another fork or another sequence may hold it (registration
// files equal paths as one object), and a loop would repeat a wait put into its body.
py::object padded_path(py::handle path, py::handle pad, py::handle channels) {
    py::object wrapper = sequence_class()(py::arg("name") = path.attr("_name"), py::arg("ch_mask") = path.attr("_ch_mask"));
    checked(PyNumber_InPlaceAdd(wrapper.ptr(), path.ptr()));
    py::object wait_cls = import("velmarin_sequence_generator.event.wait").attr("Wait");
    py::object name = py::str("sync_paths");
    for (py::handle ch : channels) {
        py::object wait = wait_cls(name, single_channel_mask(ch), pad);
        checked(PyNumber_InPlaceAdd(wrapper.ptr(), wait.ptr()));
    }
    wrapper.attr("sync")();
    return wrapper;
}

bool all_zero(py::handle value) {
    return truth(glob("np").attr("all")(checked(PyObject_RichCompare(value.ptr(), py::int_(0).ptr(), Py_EQ))));
}

void fork_sync_paths(py::handle self) {
    if (truth(self.attr("_synced"))) return;
    refuse_if_added(self, "sync_paths");
    py::object np = glob("np");
    py::object Time = glob("Time");
    py::object ns = glob("Units").attr("ns");
    py::object system = glob("system");
    py::object end = py::int_(0);
    const double edge = min_edge_time(system, self.attr("_ch_mask"));
    py::list listed = self.attr("_sequences");
    py::list paths = checked(PySequence_List(listed.ptr()));  // the paths as they stand now
    std::vector<py::object> durations;
    for (py::handle path : paths) {
        durations.push_back(path.attr("get_time")().attr("_value"));
        end = np.attr("max")(durations.back(), py::arg("initial") = end);
    }
    if (all_zero(end)) {
        self.attr("_synced") = true;
        return;
    }
    if (truth(checked(PyObject_RichCompare(end.ptr(), py::float_(edge).ptr(), Py_LT)))) end = py::float_(edge);
    end = Time(end, ns).attr("_value");
    // A fork among the paths refuses to be synchronised, before anything changes.
    for (py::handle path : paths) {
        int fork = PyObject_IsInstance(path.ptr(), g_fork_cls);
        if (fork < 0) throw py::error_already_set();
        if (fork) path.attr("sync")(py::arg("ch_mask") = py::none(), py::arg("to_time") = Time(end, ns));
    }

    // Each path is padded on its synchronous channels, so each padding is a wait on those
    // channels and must be 0 or last at least their minimum edge time, as the path's own
    // synchronisation would require. When one would be shorter, the common end moves on by
    // that path's minimum edge time, and again until every padding passes.
    py::object async = system.attr("_async_channels");
    std::vector<py::object> channels;
    std::vector<double> edges;
    for (py::handle path : paths) {
        py::object own = checked(PyNumber_Subtract(path.attr("_ch_mask").ptr(), async.ptr()));
        channels.push_back(own.attr("to_idx_list")());
        edges.push_back(min_edge_time(system, own));
    }
    for (;;) {
        double move = 0.0;
        for (std::size_t i = 0; i < durations.size(); ++i) {
            if (py::len(channels[i]) == 0) continue;
            py::dict pad;
            pad[py::int_(0)] = checked(PyNumber_Subtract(end.ptr(), durations[i].ptr()));
            if (edge_violated(pad, edges[i])) move = std::max(move, edges[i]);
        }
        if (move == 0.0) break;
        end = Time(checked(PyNumber_Add(end.ptr(), py::float_(move).ptr())), ns).attr("_value");
    }

    // The padded forms, built before the fork changes. A path that needs no padding, or has
    // no synchronous channel to hold one, stays as it is.
    std::vector<py::object> padded;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        py::object pad = checked(PyNumber_Subtract(end.ptr(), durations[i].ptr()));
        if (py::len(channels[i]) == 0 || all_zero(pad)) {
            padded.push_back(py::reinterpret_borrow<py::object>(paths[i]));
            continue;
        }
        // A padding that is the same in every shot is one value.
        if (py::len(pad.attr("shape")) > 0 && truth(np.attr("all")(checked(
                PyObject_RichCompare(pad.ptr(), pad.attr("flat")[py::int_(0)].ptr(), Py_EQ))))) {
            pad = np.attr("array")(pad.attr("flat")[py::int_(0)]);
        }
        padded.push_back(padded_path(paths[i], Time(pad, ns), channels[i]));
    }
    // Every path now lasts until the common end; the fork records that end for each path.
    py::object end_value = Time(end, ns).attr("_value");
    py::dict old = self.attr("_last_sync_time");
    py::dict fresh;
    for (auto pair : old) {
        py::handle key = pair.first;
        py::object value = end_value;
        for (std::size_t i = 0; i < padded.size(); ++i) {
            if (paths[i].ptr() == key.ptr()) {
                value = padded[i].attr("get_time")().attr("_value");
                break;
            }
        }
        if (PyObject_SetItem(fresh.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    std::vector<py::object> filed;
    for (std::size_t i = 0; i < padded.size(); ++i) {
        filed.push_back(padded[i].ptr() == paths[i].ptr() ? padded[i] : padded[i].attr("register")());
    }

    // Commit: the padded forms take their paths' places in the fork.
    if (!listed.is(self.attr("_sequences")) || py::len(listed) != py::len(paths)) {
        raise(PyExc_RuntimeError, py::str("The paths of fork ") + py::str(self.attr("_name")) +
                                      py::str(" changed while they were synchronised"));
    }
    for (std::size_t i = 0; i < filed.size(); ++i) {
        if (listed[i].ptr() != paths[i].ptr()) {
            raise(PyExc_RuntimeError, py::str("The paths of fork ") + py::str(self.attr("_name")) +
                                          py::str(" changed while they were synchronised"));
        }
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
    for (const char *name : {"__init__", "__add__", "content_k", "content_v", "get_time", "sync", "sync_paths"})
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
    def_method(cls, "sync_paths", {{"return", "None"}}, [](py::handle self) {
        SharedLockGuard lock;
        note_sequence_change(self);
        fork_sync_paths(self);
    });
    document(cls,
             "A fork: alternative paths chosen by the hardware from readout results.\n\n"
             "``ConditionalSequence(conditions, name=None, ch_mask=ChannelMask())``: ``conditions`` is\n"
             "a list of dictionaries, each with the keys \"readout_channel\" (a readout channel index)\n"
             "and \"state\" (KeyError when one is missing). Add synchronised paths with ``fork += path``,\n"
             "at most one more than there are conditions: path i belongs to condition i, the path after\n"
             "the last condition runs when none is met. Then call ``sync_paths()`` and add the fork to\n"
             "a sequence over exactly the fork's channels; that sequence then takes no other channels.",
             {
                 {"content_k", "Return the keys of the fork's document entry."},
                 {"content_v", "Return the fork's content values: type, channel mask, conditions, paths."},
                 {"get_time",
                  "Return the fork's time as a Time in ns: that of its longest path.\n\n"
                  "Raises RuntimeError when the paths are not synchronised with sync_paths()."},
                 {"sync", "Not available on a fork: raises NotImplementedError; use sync_paths()."},
                 {"sync_paths",
                  "Bring all paths to one common end: each shorter path is padded with waits (in a copy\n"
                  "of the fork's own; the path added is not changed), and the end moves on where a\n"
                  "padding would be shorter than the minimum edge time of the hardware.\n\n"
                  "Raises RuntimeError when the fork is already part of a sequence."},
                 {"__add__",
                  "``fork += path``: add a synchronised path.\n\n"
                  "Raises RuntimeError for an unsynchronised path, IndexError for one path too many."},
             });
    m.attr("ConditionalSequence") = cls;
}

}  // namespace vsg
