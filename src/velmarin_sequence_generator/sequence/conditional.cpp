// velmarin_sequence_generator.sequence.conditional: `ConditionalSequence`, a fork that
// branches on readout results into at most one path more than it has conditions.
//
// The paths end together in the document: `sync_paths` chooses one common end, pads
// every path to it with waits (through the path's own synchronisation) and records
// that end, which the fork reports as its time.
#include <string>
#include <utility>
#include <vector>

#include "support/interop.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"
#include "velmarin_sequence_generator/hardware/channel.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"
#include "velmarin_sequence_generator/sequence/sequence.hpp"

namespace vsg {

namespace {

PyObject *g_globals = nullptr;  // namespace of the module (leaked)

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
    if (PyObject_SetItem(durations.ptr(), other.ptr(), duration.ptr()) < 0) throw py::error_already_set();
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

void fork_sync_paths(py::handle self) {
    if (truth(self.attr("_synced"))) return;
    refuse_if_added(self, "sync_paths");
    py::object np = glob("np");
    py::object end = py::int_(0);
    const double edge = min_edge_time(glob("system"), self.attr("_ch_mask"));
    py::list paths(self.attr("_sequences"));
    std::vector<py::object> durations;
    for (py::handle path : paths) {
        durations.push_back(path.attr("get_time")().attr("_value"));
        end = np.attr("max")(durations.back(), py::arg("initial") = end);
    }
    if (truth(checked(PyObject_RichCompare(end.ptr(), py::int_(0).ptr(), Py_EQ)))) {
        self.attr("_synced") = true;
        return;
    }
    if (truth(checked(PyObject_RichCompare(end.ptr(), py::float_(edge).ptr(), Py_LT)))) end = py::float_(edge);
    // Every path is padded by 0 or by at least the minimum edge time: when one path
    // would be padded by less, the common end moves on by the minimum edge time.
    py::dict pads;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        pads[py::int_(i)] = checked(PyNumber_Subtract(end.ptr(), durations[i].ptr()));
    }
    if (edge_violated(pads, edge)) end = checked(PyNumber_Add(end.ptr(), py::float_(edge).ptr()));

    py::object Time = glob("Time");
    py::object ns = glob("Units").attr("ns");
    std::vector<std::size_t> before;
    for (py::handle path : paths) before.push_back(py::len(path.attr("_sequences")));
    for (py::handle path : paths) {
        // The padding is the fork's own step on a path given to it.
        LibraryChange padding(path);
        path.attr("sync")(py::arg("ch_mask") = py::none(), py::arg("to_time") = Time(end, ns));
    }
    // Paths that received waits are filed again under their new content, and the
    // durations are recorded afresh: the fork's time is the common end.
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (py::len(paths[i].attr("_sequences")) != before[i]) refile(paths[i]);
    }
    py::object end_value = Time(end, ns).attr("_value");
    py::dict old = self.attr("_last_sync_time");
    py::dict fresh;
    for (auto pair : old) {
        py::handle key = pair.first;
        bool synced_path = false;
        for (py::handle path : paths) synced_path = synced_path || path.ptr() == key.ptr();
        py::object value = synced_path ? key.attr("get_time")().attr("_value") : end_value;
        if (PyObject_SetItem(fresh.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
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

    def_method(
        cls, "__init__",
        {{"conditions", "list"}, {"name", "str | None"}, {"ch_mask", "ChannelMask"}, {"return", "None"}}, [](py::handle self, py::handle conditions, py::handle name, py::handle ch_mask) {
            fork_init(self, conditions, name, ch_mask);
        },
        py::arg("conditions"), py::arg("name") = py::none(), py::arg("ch_mask") = default_mask);
    def_method(
        cls, "__add__", {{"other", "Sequence"}, {"return", "ConditionalSequence"}}, [](py::handle self, py::handle other) { return fork_add(self, other); }, py::arg("other"));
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
    def_method(cls, "sync_paths", {{"return", "None"}}, [](py::handle self) { fork_sync_paths(self); });
    m.attr("ConditionalSequence") = cls;
}

}  // namespace vsg
