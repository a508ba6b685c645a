// velmarin_sequence_generator.hardware.readout: the readout layout.
//
// `Readout` holds the plot windows and the five kinds of readout channels a script declares,
// the channel indices the exported readout events use and the lists the header exports.
// Its checks log whether the used channels fit the layout; they never raise. All classes
// are plain Python classes; module globals are read at the time of use.
#include <string>
#include <utility>

#include "support/interop.hpp"
#include "support/module_globals.hpp"
#include "support/values.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {
namespace {

// Returns Python's `a == b` as an object rather than a bool. Callers take its truth with truth(),
// so a type whose `==` returns something else decides through that object's own truth value.
py::object eq(py::handle a, py::handle b) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }

// Python's `format(o)` with an empty spec, which for most objects is the same text as `str(o)`. It
// puts numbers, enum members and sets into the log and refusal messages.
py::str text(py::handle o) { return py::str(checked(PyObject_Format(o.ptr(), nullptr))); }

// Joins the pieces with repeated PyUnicode_Concat, starting from an empty string. Every piece must
// already be a str, or the concatenation raises TypeError through checked(). With no pieces the
// result is "".
py::str concat(std::initializer_list<py::handle> parts) {
    py::str out("");
    for (py::handle p : parts) out = py::str(checked(PyUnicode_Concat(out.ptr(), p.ptr())));
    return out;
}

// error_if_false(cond, msg) of the utils module: one error line when cond is false.
void error_if_false(ModuleGlobals *g, bool cond, py::handle msg) {
    // Looks error_if_false up in the module's globals on each call, so a replaced module attribute
    // takes effect. The C++ condition is handed over as a Python bool.
    g->get("error_if_false")(py::bool_(cond), msg);
}

// Python's len(); an object without a length raises TypeError.
py::ssize_t size(py::handle o) { return py::len(o); }

// A PMT channel's index is its bit in the 64-bit timestamp channel mask (1 << index):
// a whole number from 0 to 63 (a bool is none), refused otherwise where it is given.
constexpr int kPmtIndexBits = 6;

// Returns at once when index_fit says the value fits in 6 bits. Otherwise it raises TypeError for
// a verdict of not_integer and ValueError for any other verdict. For example, index 64 needs a
// seventh bit and gets ValueError. The check runs before any field of the channel is set.
void require_pmt_index(py::handle self, py::handle name, py::handle index) {
    WordFit fit = index_fit(index, kPmtIndexBits);
    if (fit == WordFit::fits) return;
    // The message names the object's own type, so a subclass of PMTChannel shows its own name,
    // followed by the channel name as repr and the refused index.
    py::str where =
        py::str("{} {!r} index {}").format(py::type::of(self).attr("__name__"), name, value_text(index));
    py::str message = where + py::str(fit == WordFit::not_integer ? " is no whole number" : " is out of range") +
                      py::str(": the index of a PMT channel is its bit in the 64-bit timestamp channel mask, an "
                              "int from 0 to 63!");
    // Sets the Python exception and then rethrows it as error_already_set, so the caller sees
    // exactly TypeError or ValueError rather than a pybind11-mapped type.
    PyErr_SetObject(fit == WordFit::not_integer ? PyExc_TypeError : PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

// Refuses a bool given as the index `arg` of the plot window or channel `self` named `name`
// (see is_bool): the header lists the index where the hardware reads a number.
void require_no_bool_index(py::handle self, py::handle name, const char *arg, py::handle index) {
    // Returns for anything that is not a bool. A bool goes to refuse_bool, with a label made of
    // the class name, the repr of the channel or window name and the argument name, and "an int"
    // as what was expected.
    if (!is_bool(index)) return;
    refuse_bool(index, utf8_text(py::str("{} {!r} {}").format(py::type::of(self).attr("__name__"), name, arg)), "an int");
}

// The members of a set sorted ascending, as a numpy array.
py::object sorted_array(ModuleGlobals *g, py::handle members) {
    // Turns the set into a list, then a numpy array, then sorts it. The message then shows the
    // members ascending whatever the set's iteration order; for example {3, 0, 1} shows as [0 1
    // 3].
    py::object np = g->get("np");
    return np.attr("sort")(np.attr("array")(checked(PySequence_List(members.ptr()))));
}

// ---------------------------------------------------------------------------------
// The channels of the three kinds that belong to a plot window.

struct WindowKind {
    const char *dict;          // the record's dictionary of this kind
    const char *cls;           // the channel class
    const char *window_type;   // member of PlotWindowType the kind accepts besides NONE
    const char *refusal;       // message piece of a window of another type
    const char *kind_word;     // the kind as it starts a sentence
    // Chooses between the two constructor forms in create_window_channel: with the postprocessing
    // method (ReadoutChannel) or without it.
    bool has_method;           // the readout kind takes a postprocessing method
};

// One row per window-bound kind. Each row holds the record dictionary the channel goes into, the
// class built for it, and the window type it accepts besides NONE.
const WindowKind kReadoutKind{"readout_channels", "ReadoutChannel", "READOUT",
                              "Cannot add a readout channel to a plot window of type ", "Readout channel", true};
const WindowKind kShotKind{"shot_channels", "ShotChannel", "HISTOGRAM",
                           "Cannot add a shot channel to a plot window of type ", "Shot channel", false};
const WindowKind kVectorKind{"vector_channels", "VectorChannel", "VECTOR",
                             "Cannot add a vector channel to a plot window of type ", "Vector channel", false};

// Creates the channel in four steps. It first checks the window's type, then refuses a repeated
// name, then numbers the channel by the kind's current count, and finally stores it in the kind's
// dictionary. The class and PlotWindowType are read from the module globals at call time.
py::object create_window_channel(ModuleGlobals *g, const WindowKind &k, py::object self, py::object name,
                                 py::object plot, py::object method) {
    py::object types = g->get("PlotWindowType");
    py::tuple accepted = py::make_tuple(types.attr(k.window_type), types.attr("NONE"));
    // The tuple test compares by identity and then by `==`, so a type object equal to READOUT or
    // NONE is accepted too. A failing comparison returns -1 and is rethrown.
    int ok = PySequence_Contains(accepted.ptr(), plot.attr("type").ptr());
    if (ok < 0) throw py::error_already_set();
    if (!ok) {
        py::str msg = concat({py::str(k.refusal), text(plot.attr("type"))});
        // Raises the base Exception class itself, so a caller catching ValueError or TypeError
        // does not catch a window of the wrong type. The message ends with the format() text of
        // the refused type.
        PyErr_SetObject(PyExc_Exception, msg.ptr());
        throw py::error_already_set();
    }
    py::object channels = self.attr(k.dict);
    // A name declared again would leave the record's channels without the index the
    // earlier channel (and every event holding it) has.
    int taken = PySequence_Contains(channels.ptr(), name.ptr());
    if (taken < 0) throw py::error_already_set();
    if (taken)
        throw py::value_error(std::string(k.kind_word) + " with name " + std::string(py::repr(name)) +
                              " already exists");
    // The new index is the number of channels of this kind before the insertion. This function
    // refuses repeated names and only ever adds, so on its own it numbers each kind 0, 1, 2… in
    // order of creation; the third readout channel gets index 2.
    py::int_ index(size(channels));
    // ReadoutChannel takes (name, plot, method, index); ShotChannel and VectorChannel take (name,
    // plot, index). The method argument is ignored for the latter two.
    py::object channel = k.has_method ? g->get(k.cls)(name, plot, method, index) : g->get(k.cls)(name, plot, index);
    channels[name] = channel;
    return channel;
}

// ---------------------------------------------------------------------------------
// Export lists and checks.

// One shot of the range test: the largest used index must lie below the count of
// declared channels. Skipped for an empty set.
void check_range(ModuleGlobals *g, py::handle used, py::handle names, const char *prefix, const char *middle) {
    // An empty set returns early. np.max of an empty list raises ValueError, and no index used
    // means nothing can lie out of range.
    if (size(used) == 0) return;
    py::object largest = g->get("np").attr("max")(checked(PySequence_List(used.ptr())));
    py::int_ declared(size(names));
    // Compares the largest used index with the count of declared names. For example, used indices
    // {0, 2} with two declared shot channel names give 2 < 2, which is false, so the error line
    // reads "Using shot channel 2 … 2". With three names the check passes.
    bool ok = truth(checked(PyObject_RichCompare(largest.ptr(), declared.ptr(), Py_LT)));
    error_if_false(g, ok, concat({py::str(prefix), text(largest), py::str(middle), text(declared)}));
}

// One sparseness test. A set without a non-negative member, for which the helper raises
// IndexError, counts as sparse: the checks report and never stop an export.
void check_sparse(ModuleGlobals *g, py::handle members, py::handle msg_head, bool as_array) {
    bool not_sparse;
    try {
        not_sparse = truth(g->get("is_not_sparse")(members));
    } catch (py::error_already_set &e) {
        // Only IndexError is turned into "sparse"; any other exception from is_not_sparse
        // propagates and stops the caller.
        if (!e.matches(PyExc_IndexError)) throw;
        not_sparse = false;
    }
    // Sets of channel indices are shown sorted as a numpy array. The plot window index sets are
    // shown as Python set text.
    py::str shown = as_array ? text(sorted_array(g, members)) : text(members);
    error_if_false(g, not_sparse, concat({msg_head, shown}));
}

// Sends the record through the module's logger, read at call time, with the given level and
// function name. __FILE__ and __LINE__ are those of this line, so every record from this file
// carries the same location. `args` fill the message's % fields.
void log_on(ModuleGlobals *g, int level, const char *func, py::handle msg, py::tuple args = py::tuple()) {
    ::vsg::log(g->get("logger"), level, func, __FILE__, __LINE__, msg, std::move(args));
}

// Eleven % fields: a count alone for PMT, camera and timestamp-vector channels, and a
// used/declared pair for the others. The tuple built in `check` supplies the values in this order.
const char *const kSummary =
    "\nReadout using\n"
    "%3d    PMT channels\n"
    "%3d    Camera channels\n"
    "%3d/%2d Shot Channels\n"
    "%3d/%2d Readout Channels\n"
    "%3d/%2d Result Channels\n"
    "%3d    Timestamp Vector Channels\n"
    "%3d/%2d Vector Channels\n";

// Twenty-one spaces that continue a log message on an indented line.
const std::string kBlanks21(21, ' ');

// A list of the window entries of one window type, for to_dict.
py::list window_entries(py::object self, py::handle window_type, py::handle channels) {
    // Walks every window of the record but keeps only those whose type is the very object
    // `window_type`; the test is identity, not equality. For each kept window it scans all
    // channels of the kind, so the work grows as windows × channels.
    py::list entries;
    for (py::handle item : py::iter(self.attr("plot_windows").attr("items")())) {
        py::object key = item[py::int_(0)], window = item[py::int_(1)];
        if (window.attr("type").ptr() != window_type.ptr()) continue;
        py::list names;
        // A channel belongs to the window its own window compares equal to (for the
        // record's windows, which define no equality, the very window object).
        for (py::handle ch : py::iter(channels.attr("items")()))
            if (truth(eq(ch[py::int_(1)].attr("_plot_window"), window))) names.append(ch[py::int_(0)]);
        // Each entry carries the window's key in plot_windows, its number among windows of its
        // type, and the type's `.value` string ("readout", "histogram" or "vector"), so the result
        // holds plain values.
        py::dict entry;
        entry["name"] = key;
        entry["index"] = window.attr("_type_based_index");
        entry["type"] = window.attr("type").attr("value");
        entry["channel_names"] = names;
        entries.append(entry);
    }
    return entries;
}

}  // namespace

// Runs when the module executes. It imports the names the methods use into the module, attaches a
// globals memo, then builds the enums, the channel classes and Readout. The methods read names
// such as PlotWindow or error_if_false through the memo on each call, so reassigning a module
// attribute later changes what they use.
void exec_hardware_readout(py::module_ m) {
    py::module_ logging = import("logging");
    m.attr("logging") = logging;
    m.attr("np") = import("numpy");
    from_import(m, "enum", {"Enum"});
    from_import(m, "typing", {"Any"});
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"ChannelMask"});
    from_import(m, "velmarin_sequence_generator.hardware.hardware", {"DIOHardware"});
    from_import(m, "velmarin_sequence_generator.utils.utils", {"error_if_false", "is_not_sparse"});
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));
    // Made after the imports so it sees them. It is shared by every method defined below and is
    // never deleted, since those methods may run for as long as the classes exist.
    auto *g = new ModuleGlobals();  // read by the classes of this run (leaked with them)
    g->attach(m);
    // Captured by the channel initialisers. They call super(cls, self).__init__ explicitly,
    // because zero-argument super() is unavailable to a C++ body.
    py::object super_ = import("builtins").attr("super");

    // --- Plot windows -------------------------------------------------------------
    {
        // Member names map to lower-case values; to_dict exports the `.value` strings.
        py::list items;
        for (auto [member, value] : {std::pair{"NONE", "none"}, std::pair{"HISTOGRAM", "histogram"},
                                     std::pair{"READOUT", "readout"}, std::pair{"VECTOR", "vector"}})
            items.append(py::make_tuple(member, value));
        m.attr("PlotWindowType") = make_enum(m, "PlotWindowType", items);
    }
    {
        Namespace ns;
        ns.methods({"__init__"});
        py::object cls = make_class(m, "PlotWindow", py::make_tuple(), ns.ns);
        m.attr("PlotWindow") = cls;
        def_method(
            cls, "__init__",
            [](py::object self, py::object name, py::object window_type, py::object type_based_index) {
                // The bool check runs before any field is set, so a refused window gets none of
                // _name, type or _type_based_index.
                require_no_bool_index(self, name, "type_based_index", type_based_index);
                self.attr("_name") = name;
                self.attr("type") = window_type;
                self.attr("_type_based_index") = type_based_index;
            },
            py::arg("name"), py::arg("window_type"), py::arg("type_based_index"));
    }

    // --- Channels -----------------------------------------------------------------
    m.attr("ReadoutPostprocessingMethod") = make_enum(
        m, "ReadoutPostprocessingMethod", {{"NONE", 0}, {"AVERAGE", 1}, {"SUM", 2}, {"VECTOR", 3}, {"CUSTOM", 4}});
    {
        // Declares the field types of DataChannel as class annotations (str and int) for
        // introspection. Nothing in this file reads them.
        py::dict annotations;
        annotations["_name"] = import("builtins").attr("str");
        annotations["_index"] = import("builtins").attr("int");
        Namespace ns;
        ns.set("__annotations__", annotations);
        ns.methods({"__init__", "to_json"});
        py::object cls = make_class(m, "DataChannel", py::make_tuple(), ns.ns);
        m.attr("DataChannel") = cls;
        def_method(
            cls, "__init__",
            [](py::object self, py::object name, py::object index) {
                require_no_bool_index(self, name, "index", index);
                self.attr("_name") = name;
                self.attr("_index") = index;
            },
            py::arg("name"), py::arg("index"));
        // The JSON form of a channel is its index alone; the name is not included.
        def_method(cls, "to_json", [](py::object self) { return self.attr("_index"); });
    }
    // Every channel kind below is built with DataChannel as its only base, so each shares its
    // __init__ and to_json.
    py::tuple channel_bases = py::make_tuple(m.attr("DataChannel"));
    // A channel kind: the base initialiser with (name, index), then the kind's fields.
    auto channel_kind = [&](const char *name, std::initializer_list<const char *> extra_methods) {
        Namespace ns;
        ns.methods({"__init__"});
        ns.methods(extra_methods);
        py::object cls = make_class(m, name, channel_bases, ns.ns);
        m.attr(name) = cls;
        return cls;
    };
    {
        // A PMT channel adds the timestamp flag and get_mask. Its index is range-checked here,
        // unlike those of the other kinds.
        py::object cls = channel_kind("PMTChannel", {"get_mask"});
        py::handle cls_h = cls;  // the class outlives its methods' captures
        def_method(
            cls, "__init__",
            [super_, cls_h](py::object self, py::object name, py::object index, py::object timestamp) {
                // The PMT index is checked before the base initialiser runs, so a refused index
                // leaves the object without _name or _index.
                require_pmt_index(self, name, index);
                // `super(PMTChannel, self)` continues the MRO after PMTChannel, so a subclass of
                // PMTChannel still reaches DataChannel.__init__ with (name, index).
                super_(cls_h, self).attr("__init__")(name, index);
                self.attr("_timestamp") = timestamp;
            },
            py::arg("name"), py::arg("index"), py::arg("timestamp"));
        def_method(cls, "get_mask", [](py::object self) {
            // Computes `1 << _index` with Python integers, reading _index at call time. Index 5
            // gives 32, and index 63 gives the top bit of the 64-bit mask.
            return checked(PyNumber_Lshift(py::int_(1).ptr(), self.attr("_index").ptr()));
        });
    }
    {
        // CameraChannel adds only n_ions_max. Its index passes only the base's bool check.
        py::object cls = channel_kind("CameraChannel", {});
        py::handle cls_h = cls;
        def_method(
            cls, "__init__",
            [super_, cls_h](py::object self, py::object name, py::object index, py::object n_ions_max) {
                super_(cls_h, self).attr("__init__")(name, index);
                self.attr("_n_ions_max") = n_ions_max;
            },
            py::arg("name"), py::arg("index"), py::arg("n_ions_max"));
    }
    // The kinds shown in a plot window: the base initialiser, then the window.
    auto window_kind = [&](const char *name) {
        // ShotChannel and VectorChannel share this form: the base initialiser, then the window
        // stored as _plot_window.
        py::object cls = channel_kind(name, {});
        py::handle cls_h = cls;
        def_method(
            cls, "__init__",
            [super_, cls_h](py::object self, py::object name, py::object plot, py::object index) {
                super_(cls_h, self).attr("__init__")(name, index);
                self.attr("_plot_window") = plot;
            },
            py::arg("name"), py::arg("plot"), py::arg("index"));
    };
    window_kind("ShotChannel");
    {
        // ReadoutChannel also stores the postprocessing method, which build_name_index_lists later
        // collects in declaration order.
        py::object cls = channel_kind("ReadoutChannel", {});
        py::handle cls_h = cls;
        def_method(
            cls, "__init__",
            [super_, cls_h](py::object self, py::object name, py::object plot, py::object postprocessing_method,
                            py::object index) {
                super_(cls_h, self).attr("__init__")(name, index);
                self.attr("_plot_window") = plot;
                self.attr("_postprocessing_method") = postprocessing_method;
            },
            py::arg("name"), py::arg("plot"), py::arg("postprocessing_method"), py::arg("index"));
    }
    window_kind("VectorChannel");

    // --- Readout ------------------------------------------------------------------
    Namespace ns;
    // All method names of Readout are declared before the class is made; each gets its body from a
    // def_method call below.
    ns.methods({"__init__", "create_plot_window", "create_readout_channel", "create_shot_channel",
                "create_vector_channel", "create_pmt_channel", "create_camera_channel", "channel",
                "process_result_channels", "check_ionizer_plotting", "check_plot_indices", "check_sparse_channels",
                "check_channel_ranges", "check_sparse_plotwindows", "log_unused_warnings", "build_name_index_lists",
                "check", "to_dict"});
    py::object Readout = make_class(m, "Readout", py::make_tuple(), ns.ns);
    m.attr("Readout") = Readout;

    // Gives each instance its own dictionaries, lists and sets, so two Readout objects never share
    // state.
    def_method(Readout, "__init__", [g](py::object self) {
        for (const char *name : {"shot_channels", "readout_channels", "vector_channels", "plot_windows",
                                 "pmt_channels", "camera_channels"})
            self.attr(name) = py::dict();
        for (const char *name : {"_shot_channel_names", "_readout_channel_names", "_readout_postprocessing_method",
                                 "_vector_channel_names", "_shot_channel_plot_index", "_readout_channel_plot_index",
                                 "_vector_channel_plot_index"})
            self.attr(name) = py::list();
        // Starts at 0; build_name_index_lists recomputes it from the PMT channels.
        self.attr("_timestamp_channel_mask") = py::int_(0);
        // Despite their names these hold sets of used indices, and the checks compare their sizes
        // and members. They start empty, and no method in this file adds to them.
        for (const char *name : {"_num_used_pmt_channels", "_num_used_camera_channels", "_num_used_shot_channels",
                                 "_num_used_readout_channels", "_num_used_result_channels", "_num_used_vect_channels"})
            self.attr(name) = py::set();
        self.attr("_result_channel_names") = py::list();
        self.attr("_result_channel_plot_index") = py::list();
        // The readout's channel mask, a ChannelMask built with no arguments and returned unchanged
        // by channel().
        self.attr("_ch_mask") = g->get("ChannelMask")();
        // The default window is stored under the key "None" with type NONE and index 0. It accepts
        // channels of every kind, because each kind also accepts NONE.
        self.attr("plot_windows")[py::str("None")] =
            g->get("PlotWindow")(py::arg("name") = "None", py::arg("window_type") = g->get("PlotWindowType").attr("NONE"),
                                    py::arg("type_based_index") = 0);
    });
    // Refuses a name already present, then numbers the window by how many existing windows have an
    // equal type. Starting from the default window, the first READOUT window gets 0 and the second
    // 1, the first HISTOGRAM window gets 0, and a further NONE window gets 1.
    def_method(
        Readout, "create_plot_window",
        [g](py::object self, py::object name, py::object plot_window_type) {
            py::object windows = self.attr("plot_windows");
            int taken = PySequence_Contains(windows.ptr(), name.ptr());
            if (taken < 0) throw py::error_already_set();
            if (taken) {
                PyErr_SetObject(PyExc_RuntimeError,
                                concat({py::str("Plot window with name "), py::repr(name), py::str(" already exists")})
                                    .ptr());
                throw py::error_already_set();
            }
            py::ssize_t count = 0;
            for (py::handle window : py::iter(windows.attr("values")()))
                if (truth(eq(window.attr("type"), plot_window_type))) ++count;
            py::object window = g->get("PlotWindow")(py::arg("name") = name, py::arg("window_type") = plot_window_type,
                                                        py::arg("type_based_index") = count);
            windows[name] = window;
            return window;
        },
        py::arg("name"), py::arg("plot_window_type") = m.attr("PlotWindowType").attr("READOUT"));
    def_method(
        Readout, "create_readout_channel",
        [g](py::object self, py::object name, py::object plot, py::object postprocessing_method) {
            // All three window-bound kinds go through create_window_channel. The shot and vector
            // creators pass None as the method, which their constructors do not take.
            return create_window_channel(g, kReadoutKind, self, name, plot, postprocessing_method);
        },
        py::arg("name"), py::arg("plot"), py::arg("postprocessing_method"));
    def_method(
        Readout, "create_shot_channel",
        [g](py::object self, py::object name, py::object plot) {
            return create_window_channel(g, kShotKind, self, name, plot, py::none());
        },
        py::arg("name"), py::arg("plot"));
    def_method(
        Readout, "create_vector_channel",
        [g](py::object self, py::object name, py::object plot) {
            return create_window_channel(g, kVectorKind, self, name, plot, py::none());
        },
        py::arg("name"), py::arg("plot"));
    def_method(
        Readout, "create_pmt_channel",
        [g](py::object self, py::object name, py::object index, py::object timestamp) {
            // There is no duplicate test. A repeated name replaces the stored channel and keeps
            // the dictionary position of the first entry. The channel is built before it is
            // stored, so a refused index leaves pmt_channels unchanged.
            py::object channel = g->get("PMTChannel")(name, index, timestamp);
            self.attr("pmt_channels")[name] = channel;
            return channel;
        },
        py::arg("name"), py::arg("index"), py::arg("timestamp") = false);
    def_method(
        Readout, "create_camera_channel",
        [g](py::object self, py::object name) {
            // Every camera channel gets index 0. n_ions_max is read from the DIOHardware class
            // attribute at each call.
            py::object channel =
                g->get("CameraChannel")(name, 0, g->get("DIOHardware").attr("_n_cam_ions_max"));
            self.attr("camera_channels")[name] = channel;
            return channel;
        },
        py::arg("name"));
    def_method(Readout, "channel", [](py::object self) { return self.attr("_ch_mask"); });

    // The names and plot indices of the readout channels that yield a result, and the
    // positions of the result and of the vector channels among the readout channels.
    def_method(Readout, "process_result_channels", [g](py::object self) {
        // The new lists are assigned to the attributes first and then appended to. They are the
        // same objects, so the attributes hold the finished lists when the loop ends.
        py::list names, plot_index;
        self.attr("_result_channel_names") = names;
        self.attr("_result_channel_plot_index") = plot_index;
        py::set results, vectors;
        py::object methods = g->get("ReadoutPostprocessingMethod");
        py::object average = methods.attr("AVERAGE"), sum = methods.attr("SUM"), vector = methods.attr("VECTOR");
        py::object method_list = self.attr("_readout_postprocessing_method");
        // Indexes the readout name and plot index lists at each position of the method list, so
        // both must be at least as long, or IndexError results. build_name_index_lists fills all
        // three from the same channels. For methods [AVERAGE, VECTOR, NONE, SUM], results are {0,
        // 3}, vectors are {1}, and the result lists take entries 0 and 3.
        py::ssize_t n = size(method_list);
        for (py::ssize_t i = 0; i < n; ++i) {
            py::object method = method_list[py::int_(i)];
            if (truth(eq(method, average)) || truth(eq(method, sum))) {
                names.append(self.attr("_readout_channel_names")[py::int_(i)]);
                plot_index.append(self.attr("_readout_channel_plot_index")[py::int_(i)]);
                results.add(py::int_(i));
            } else if (truth(eq(method, vector))) {
                vectors.add(py::int_(i));
            }
        }
        return py::make_tuple(results, vectors);
    });
    def_method(Readout, "check_ionizer_plotting", [](py::object self) {});
    // Each kind's name list and plot index list must be equally long. A mismatch logs one error
    // line and the remaining kinds are still checked.
    def_method(Readout, "check_plot_indices", [g](py::object self) {
        const char *kinds[][3] = {
            {"_shot_channel_names", "_shot_channel_plot_index",
             "Number of shot channels does not match the number of plot indices defined."},
            {"_readout_channel_names", "_readout_channel_plot_index",
             "Number of readout channels does not match the number of plot indices defined."},
            {"_vector_channel_names", "_vector_channel_plot_index",
             "Number of vector channels does not match the number of plot indices defined."},
        };
        for (const auto &k : kinds)
            error_if_false(g, size(self.attr(k[0])) == size(self.attr(k[1])), py::str(k[2]));
    });
    // Checks the used readout and vector channel indices; a sparse set is shown sorted as an array
    // in its message.
    def_method(Readout, "check_sparse_channels", [g](py::object self) {
        check_sparse(g, self.attr("_num_used_readout_channels"), py::str("Used readout channels can not be sparse. "),
                     true);
        check_sparse(g, self.attr("_num_used_vect_channels"), py::str("Used vector channels can not be sparse. "),
                     true);
    });
    // The shot message builds its middle piece with the 21-space indent, while the result and
    // vector messages use a plain middle piece. All three go through check_range with the declared
    // name lists as the bound.
    def_method(Readout, "check_channel_ranges", [g](py::object self) {
        std::string middle = kBlanks21 + "outside of maximum defined range of ";
        check_range(g, self.attr("_num_used_shot_channels"), self.attr("_shot_channel_names"), "Using shot channel ",
                    middle.c_str());
        check_range(g, self.attr("_num_used_result_channels"), self.attr("_result_channel_names"),
                    "Using result channel ", " outside of maximum defined range of ");
        check_range(g, self.attr("_num_used_vect_channels"), self.attr("_vector_channel_names"),
                    "Using vector channel ", " outside of maximum defined range of ");
    });
    // Turning the plot index lists into sets makes a window shared by several channels count once.
    // For example, [0, 0, 2] becomes {0, 2}, which the sparseness test then sees.
    def_method(Readout, "check_sparse_plotwindows", [g](py::object self) {
        check_sparse(g, py::set(self.attr("_readout_channel_plot_index")),
                     py::str("Readout channel plot windows can not be sparse. "), false);
        check_sparse(g, py::set(self.attr("_vector_channel_plot_index")),
                     py::str("Vector channel plot windows can not be sparse. "), false);
    });
    // Only logs warnings. The vector test expects one readout VECTOR position for each declared
    // vector name not counted among the used vector channels. For example, three vector names and
    // one used vector index call for two positions.
    def_method(
        Readout, "log_unused_warnings",
        [g](py::object self, py::object converted_vect_channels) {
            if (size(self.attr("_num_used_shot_channels")) != size(self.attr("_shot_channel_names")))
                log_on(g, WARNING, "log_unused_warnings",
                       py::str("Used and specified shot channels do not match. Check PopPMTFIFO events and "
                               "shot_channel_names!"));
            if (size(self.attr("_num_used_readout_channels")) != size(self.attr("_readout_channel_names")))
                log_on(g, WARNING, "log_unused_warnings",
                       py::str("Used and specified readout channels do not match." + kBlanks21 +
                               "Check Discriminator events and readout_channel_names!"));
            if (size(converted_vect_channels) !=
                size(self.attr("_vector_channel_names")) - size(self.attr("_num_used_vect_channels")))
                log_on(g, WARNING, "log_unused_warnings", py::str("Used and specified vector channels do not match."));
        },
        py::arg("converted_vect_channels"));
    // Replaces all seven lists with fresh ones and fills them from the channel dictionaries in
    // insertion order. A channel's plot index is its window's _type_based_index. Only readout
    // channels contribute to the postprocessing method list.
    def_method(Readout, "build_name_index_lists", [](py::object self) {
        py::list shot_names, shot_index, vector_names, vector_index, readout_names, readout_index, methods;
        self.attr("_shot_channel_names") = shot_names;
        self.attr("_shot_channel_plot_index") = shot_index;
        self.attr("_vector_channel_names") = vector_names;
        self.attr("_vector_channel_plot_index") = vector_index;
        self.attr("_readout_channel_names") = readout_names;
        self.attr("_readout_channel_plot_index") = readout_index;
        self.attr("_readout_postprocessing_method") = methods;
        auto fill = [&](const char *dict, py::list &names, py::list &index, py::list *method_list) {
            for (py::handle ch : py::iter(self.attr(dict).attr("values")())) {
                names.append(ch.attr("_name"));
                index.append(ch.attr("_plot_window").attr("_type_based_index"));
                if (method_list) method_list->append(ch.attr("_postprocessing_method"));
            }
        };
        fill("shot_channels", shot_names, shot_index, nullptr);
        fill("vector_channels", vector_names, vector_index, nullptr);
        fill("readout_channels", readout_names, readout_index, &methods);
        // Reset before the loop, so a PMT channel replaced or removed since the last call leaves
        // no stale bit. For example, PMT indices 0 and 3 give 1 | 8 = 9.
        self.attr("_timestamp_channel_mask") = py::int_(0);
        for (py::handle ch : py::iter(self.attr("pmt_channels").attr("values")())) {
            // Reads the attribute anew on each pass and ORs in the channel's get_mask() result;
            // Python integers keep bit 63 without overflow.
            py::object mask = self.attr("_timestamp_channel_mask");
            self.attr("_timestamp_channel_mask") = checked(PyNumber_Or(mask.ptr(), ch.attr("get_mask")().ptr()));
        }
    });
    // Runs the checks in a fixed order, calling each through the instance, so a subclass override
    // takes part. It logs errors, then the INFO summary, and finally the unused-channel warnings.
    def_method(Readout, "check", [g](py::object self) {
        error_if_false(g, size(self.attr("_readout_channel_names")) == size(self.attr("_readout_postprocessing_method")),
                       py::str("Number of readout channels does not match the number of postprocessing methods."));
        self.attr("check_plot_indices")();
        self.attr("check_sparse_channels")();
        self.attr("check_channel_ranges")();
        py::object pair = self.attr("process_result_channels")();
        // Accepts any iterable result, like Python tuple unpacking, and raises the same ValueError
        // texts when it does not yield exactly two items.
        py::tuple unpacked = checked(PySequence_Tuple(pair.ptr()));
        if (unpacked.size() < 2)
            throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(unpacked.size()) +
                                  ")");
        if (unpacked.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
        py::object results = unpacked[0], vectors = unpacked[1];
        self.attr("check_ionizer_plotting")();
        py::int_ n_vectors(size(vectors));
        // Each used vector channel index is compared with the number of VECTOR readout positions,
        // and an index greater than that count logs an error. With vectors {1, 4} (count 2), a
        // used index 3 is reported.
        for (py::handle ch : py::iter(self.attr("_num_used_vect_channels"))) {
            bool ok = truth(checked(PyObject_RichCompare(ch.ptr(), n_vectors.ptr(), Py_LE)));
            error_if_false(g, ok,
                           concat({py::str("Vector channel "), text(ch), py::str(" is used for timestamps and results!")}));
        }
        self.attr("check_sparse_plotwindows")();
        // The summary's last value is the declared vector names minus the used vector channel
        // count, the same difference log_unused_warnings compares.
        py::ssize_t used_vect = size(self.attr("_num_used_vect_channels"));
        // The eleven values match kSummary's fields in order, for example "  2/ 3 Readout
        // Channels" for two used readout indices and three declared names.
        log_on(g, INFO, "check", py::str(kSummary),
               py::make_tuple(size(self.attr("_num_used_pmt_channels")), size(self.attr("_num_used_camera_channels")),
                              size(self.attr("_num_used_shot_channels")), size(self.attr("_shot_channel_names")),
                              size(self.attr("_num_used_readout_channels")), size(self.attr("_readout_channel_names")),
                              size(results), size(self.attr("_result_channel_names")), used_vect, size(vectors),
                              size(self.attr("_vector_channel_names")) - used_vect));
        // Hands over the VECTOR positions that process_result_channels returned just above.
        self.attr("log_unused_warnings")(vectors);
    });
    // The name lists are the dictionary keys in declaration order. The window lists cover only
    // READOUT, HISTOGRAM and VECTOR windows, so the default NONE window and any channel assigned
    // to it appear in no window entry.
    def_method(Readout, "to_dict", [g](py::object self) {
        py::object types = g->get("PlotWindowType");
        py::dict out;
        out["readout_channel_names"] = py::list(self.attr("readout_channels"));
        out["shot_channel_names"] = py::list(self.attr("shot_channels"));
        out["vector_channel_names"] = py::list(self.attr("vector_channels"));
        // A channel is listed under a window only when its own _plot_window compares equal to that
        // window. A readout channel shown in a NONE window therefore appears in
        // readout_channel_names but under no readout window.
        out["readout_channel_windows"] = window_entries(self, types.attr("READOUT"), self.attr("readout_channels"));
        out["shot_channel_windows"] = window_entries(self, types.attr("HISTOGRAM"), self.attr("shot_channels"));
        out["vector_channel_windows"] = window_entries(self, types.attr("VECTOR"), self.attr("vector_channels"));
        return out;
    });

    // --- Docstrings ------------------------------------------------------------------
    document(m.attr("PlotWindowType"),
             "Kind of a plot window: HISTOGRAM shows shot channels, READOUT readout channels,\n"
             "VECTOR vector channels; NONE accepts any of the three.");
    // Calling the constructor directly accepts any type_based_index except a bool. Only
    // create_plot_window assigns the numbering the docstring describes.
    document(m.attr("PlotWindow"),
             "A plot window of the readout layout.\n\n"
             "``PlotWindow(name, window_type, type_based_index)``: ``type_based_index`` is the window's\n"
             "number among the windows of its type, which the document lists for each channel.\n"
             "Make windows with Readout.create_plot_window(), which numbers them.");
    document(m.attr("ReadoutPostprocessingMethod"),
             "What is done with a readout channel's counts: AVERAGE and SUM give a result channel,\n"
             "VECTOR a vector; NONE and CUSTOM give neither (CUSTOM is left to the analysis).");
    document(m.attr("DataChannel"),
             "A readout data channel: a name and an index. ``DataChannel(name, index)``.",
             {{"to_json", "Return the channel's index, the form in which the document refers to it."}});
    document(m.attr("PMTChannel"),
             "A photomultiplier channel: ``PMTChannel(name, index, timestamp)``. Make it with\n"
             "Readout.create_pmt_channel().",
             {{"get_mask", "Return the channel's bit in the timestamp channel mask: ``1 << index``."}});
    document(m.attr("CameraChannel"),
             "A camera channel: ``CameraChannel(name, index, n_ions_max)``. Make it with\n"
             "Readout.create_camera_channel().");
    document(m.attr("ShotChannel"),
             "A per-shot channel shown in a HISTOGRAM (or NONE) plot window:\n"
             "``ShotChannel(name, plot, index)``. Make it with Readout.create_shot_channel().");
    document(m.attr("ReadoutChannel"),
             "A readout channel shown in a READOUT (or NONE) plot window:\n"
             "``ReadoutChannel(name, plot, postprocessing_method, index)``. Make it with\n"
             "Readout.create_readout_channel().");
    document(m.attr("VectorChannel"),
             "A vector channel shown in a VECTOR (or NONE) plot window:\n"
             "``VectorChannel(name, plot, index)``. Make it with Readout.create_vector_channel().");
    document(Readout,
             "The readout layout: plot windows, the PMT, camera, shot, readout and vector channels,\n"
             "and the name and index lists the document's header carries.\n\n"
             "The system holds one as ``System().readout``; declare windows and channels on it before\n"
             "exporting. A new layout holds one plot window, \"None\", of type NONE. After every\n"
             "export the system replaces it by a fresh one that keeps only the PMT channels: declare\n"
             "the plot windows and the shot, readout and vector channels again, under the same names,\n"
             "before the next export (it refuses a document that names a channel the layout does not\n"
             "declare).",
             {
                 {"create_plot_window",
                  "Create a plot window named ``name`` of type ``plot_window_type`` (default READOUT),\n"
                  "numbered among the windows of that type, and return it.\n\n"
                  "Raises RuntimeError when a window of that name exists."},
                 {"create_readout_channel",
                  "Create a readout channel shown in ``plot`` with ``postprocessing_method`` and return it;\n"
                  "it gets the next readout channel index.\n\n"
                  "Raises Exception when ``plot`` is neither a READOUT nor a NONE window, ValueError when a\n"
                  "readout channel of that name exists."},
                 {"create_shot_channel",
                  "Create a shot channel shown in ``plot`` and return it; it gets the next shot channel\n"
                  "index.\n\n"
                  "Raises Exception when ``plot`` is neither a HISTOGRAM nor a NONE window, ValueError when\n"
                  "a shot channel of that name exists."},
                 {"create_vector_channel",
                  "Create a vector channel shown in ``plot`` and return it; it gets the next vector\n"
                  "channel index.\n\n"
                  "Raises Exception when ``plot`` is neither a VECTOR nor a NONE window, ValueError when a\n"
                  "vector channel of that name exists."},
                 {"create_pmt_channel",
                  "Create the PMT channel ``name`` with the hardware index ``index`` and return it\n"
                  "(``timestamp``, default False, is stored). A name given again replaces the channel.\n"
                  "The index is the channel's bit in the 64-bit timestamp channel mask: an int from 0 to\n"
                  "63 (TypeError for no int or a bool, ValueError outside)."},
                 {"create_camera_channel",
                  "Create the camera channel ``name`` (index 0) and return it. A name given again\n"
                  "replaces the channel."},
                 {"channel", "Return the readout's channel mask (channel 0 once the system is built)."},
                 {"process_result_channels",
                  "Rebuild the result channel lists from the readout channels with AVERAGE or SUM and\n"
                  "return ``(result_positions, vector_positions)``: the positions of those channels and of\n"
                  "the VECTOR channels among the readout channels."},
                 {"check_ionizer_plotting", "Check the ionizer plots (nothing to check)."},
                 {"check_plot_indices",
                  "Log an error for each channel kind whose name and plot index lists differ in length."},
                 {"check_sparse_channels",
                  "Log an error when the readout or vector channel indices the events use leave gaps."},
                 {"check_channel_ranges",
                  "Log an error when the events use a shot, result or vector channel index beyond the\n"
                  "declared channels."},
                 {"check_sparse_plotwindows",
                  "Log an error when the readout or vector channels' plot window indices leave gaps."},
                 {"log_unused_warnings",
                  "Log a warning for each channel kind whose used and declared channels differ;\n"
                  "``converted_vect_channels`` is the set of vector positions of the readout channels."},
                 {"build_name_index_lists",
                  "Rebuild the name, plot index and postprocessing lists of the shot, vector and readout\n"
                  "channels (in declaration order) and the PMT timestamp channel mask."},
                 {"check",
                  "Check the layout against the channels the exported events use and log the summary.\n"
                  "Reports through the log (errors, warnings, one INFO summary); raises nothing of its own."},
                 {"to_dict",
                  "Return the layout as a dictionary: the channel names of each kind and, per window\n"
                  "type, each window's name, index, type and channel names."},
             });

    // --- Annotations of the methods, as their source texts -------------------------
    annotate_methods(m.attr("PlotWindow"), {
        {"__init__", {{"name", "str"}, {"window_type", "PlotWindowType"}, {"type_based_index", "int"},
                      {"return", "None"}}},
    });
    // The annotations are given as source text, so names such as PlotWindow and
    // ReadoutPostprocessingMethod appear as strings, not as the classes.
    annotate_methods(m.attr("DataChannel"), {
        {"__init__", {{"name", "str"}, {"index", "int"}}},
        {"to_json", {{"return", "int"}}},
    });
    annotate_methods(m.attr("PMTChannel"), {
        {"__init__", {{"name", "str"}, {"index", "int"}, {"timestamp", "bool"}}},
        {"get_mask", {{"return", "int"}}},
    });
    annotate_methods(m.attr("CameraChannel"), {
        {"__init__", {{"name", "str"}, {"index", "int"}, {"n_ions_max", "int"}}},
    });
    annotate_methods(m.attr("ShotChannel"), {
        {"__init__", {{"name", "str"}, {"plot", "PlotWindow"}, {"index", "int"}}},
    });
    annotate_methods(m.attr("ReadoutChannel"), {
        {"__init__",
         {{"name", "str"}, {"plot", "PlotWindow"}, {"postprocessing_method", "ReadoutPostprocessingMethod"},
          {"index", "int"}}},
    });
    annotate_methods(m.attr("VectorChannel"), {
        {"__init__", {{"name", "str"}, {"plot", "PlotWindow"}, {"index", "int"}}},
    });
    // The return texts follow what the bodies return. process_result_channels returns a tuple of
    // two sets of positions, and to_dict returns a dictionary with str keys.
    annotate_methods(Readout, {
        {"__init__", {{"return", "None"}}},
        {"create_plot_window", {{"name", "str"}, {"plot_window_type", "PlotWindowType"}, {"return", "PlotWindow"}}},
        {"create_readout_channel",
         {{"name", "str"}, {"plot", "PlotWindow"}, {"postprocessing_method", "ReadoutPostprocessingMethod"},
          {"return", "ReadoutChannel"}}},
        {"create_shot_channel", {{"name", "str"}, {"plot", "PlotWindow"}, {"return", "ShotChannel"}}},
        {"create_vector_channel", {{"name", "str"}, {"plot", "PlotWindow"}, {"return", "VectorChannel"}}},
        {"create_pmt_channel", {{"name", "str"}, {"index", "int"}, {"timestamp", "bool"}, {"return", "PMTChannel"}}},
        {"create_camera_channel", {{"name", "str"}, {"return", "CameraChannel"}}},
        {"channel", {{"return", "ChannelMask"}}},
        {"process_result_channels", {{"return", "tuple[set[int], set[int]]"}}},
        {"check_ionizer_plotting", {{"return", "None"}}},
        {"check_plot_indices", {{"return", "None"}}},
        {"check_sparse_channels", {{"return", "None"}}},
        {"check_channel_ranges", {{"return", "None"}}},
        {"check_sparse_plotwindows", {{"return", "None"}}},
        {"log_unused_warnings", {{"converted_vect_channels", "set[int]"}, {"return", "None"}}},
        {"build_name_index_lists", {{"return", "None"}}},
        {"check", {{"return", "None"}}},
        {"to_dict", {{"return", "dict[str, Any]"}}},
    });
}

}  // namespace vsg
