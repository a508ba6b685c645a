// velmarin_sequence_generator.sequence.loop: `LoopSequence`, a body the hardware runs a given
// number of times; times inside may vary per iteration along their last axis.
#include "support/interop.hpp"
#include "support/values.hpp"
#include "velmarin_sequence_generator/hardware/channel.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"
#include "velmarin_sequence_generator/sequence/sequence.hpp"

namespace vsg {

namespace {

// Holds the module's globals once exec_sequence_loop has bound them. loop_get_time looks up Units,
// Time, system and np here at each call, so a name rebound in the module is seen by the next call.
ModuleGlobals g_globals;  // the module's namespace

// A loop count is a whole number (a Python or numpy integer) and not negative.
void check_iterations(py::handle iterations) {
    // numbers.Integral accepts Python ints and the numpy integer types that register with it.
    // Floats such as 3.0 fail the test below even when their value is whole.
    py::object integral = import("numbers").attr("Integral");
    // PyObject_IsInstance gives -1 when the check itself raised; that error is passed on as it
    // stands.
    int whole = PyObject_IsInstance(iterations.ptr(), integral.ptr());
    if (whole < 0) throw py::error_already_set();
    // bool derives from int and so passes the Integral test; it is refused on its own, so
    // LoopSequence(True) raises TypeError.
    if (!whole || PyBool_Check(iterations.ptr())) {
        throw py::type_error("Loop iterations must be a whole number, not " + value_text(iterations));
    }
    // Compared with a Python 0 through rich comparison, so numpy integers compare too. A count of
    // 0 passes and gives a loop whose total time is 0.
    py::object zero = py::int_(0);
    int negative = PyObject_RichCompareBool(iterations.ptr(), zero.ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    if (negative) {
        throw py::value_error("Loop iterations must not be negative, not " + value_text(iterations));
    }
}

// Works out the loop's total time from the entry that first_sync_entry picks out of the clock at
// the last synchronisation, then multiplies it or sums it according to the entry's shape.
py::object loop_get_time(py::handle self) {
    if (!truth(self.attr("_synced"))) {
        PyErr_SetString(PyExc_RuntimeError, "Can not get time for an unsynced sequence!");
        throw py::error_already_set();
    }
    py::object ns = g_globals.get(VSG_NAME("Units")).attr("ns");
    py::object Time = g_globals.get(VSG_NAME("Time"));
    py::object entry = first_sync_entry(self.attr("_last_sync_time").attr("_time"), g_globals.get(VSG_NAME("system")));
    // A loop without any synchronous channel has run for no time.
    if (!entry) return Time(py::arg("value") = 0, py::arg("unit") = ns);
    py::object iterations = self.attr("_iterations");
    py::tuple shape = entry.attr("shape");
    // A 0-d entry is one body time for all iterations: a body of 200 ns looped 5 times gives
    // Time(1000, ns).
    if (shape.empty()) {
        return Time(py::arg("value") = checked(PyNumber_Multiply(entry.ptr(), iterations.ptr())), py::arg("unit") = ns);
    }
    // The last axis holds one entry per iteration, or one entry for all of them.
    py::object last = shape[shape.size() - 1];
    // Per iteration when the last axis is exactly the loop count; an entry of shape (3, 5) in a
    // loop of 5 sums over its 5 entries.
    const bool per_iteration = truth(checked(PyObject_RichCompare(last.ptr(), iterations.ptr(), Py_EQ)));
    // Length 1 holds one time for every iteration and is read only when the per-iteration test
    // failed. With a count of 1, a last axis of 1 counts as per iteration, and the sum below gives
    // the same result either way.
    const bool repeated = !per_iteration && index_value(last, "the shape of a loop's time") == 1;
    if (!per_iteration && !repeated) {
        PyErr_SetObject(PyExc_RuntimeError,
                        py::str("Looped time does not match loop iterations! Loop {!r} has the count {}, and the "
                                "time of its body has {} entries along its last axis (shape {}).")
                            .format(self.attr("_name"), iterations, last, shape)
                            .ptr());
        throw py::error_already_set();
    }
    // Summing over the last axis keeps the other axes: shape (3, 5) gives a per-shot total of
    // shape (3,).
    py::object total = g_globals.get(VSG_NAME("np")).attr("sum")(entry, py::arg("axis") = -1);
    // A repeated entry of shape (3, 1) sums to shape (3,) and is then scaled by the count: with a
    // count of 4, [10, 20, 30] becomes [40, 80, 120].
    if (repeated) total = checked(PyNumber_Multiply(total.ptr(), iterations.ptr()));
    return Time(py::arg("value") = total, py::arg("unit") = ns);
}

}  // namespace

// Builds LoopSequence as a subclass of Sequence that adds one slot, registers it with the sequence
// module, and exports it under the module's name.
void exec_sequence_loop(py::module_ m) {
    // Binds the names that loop_get_time reads through g_globals. This runs before the class is
    // made, so those names are present before any method can be called.
    bind_sequence_kind_globals(m, g_globals);

    py::handle base = sequence_class();
    py::dict ns;
    // Only _iterations is added; every other field comes from Sequence's slots.
    ns["__slots__"] = py::make_tuple("_iterations");
    py::dict annotations;
    annotations["_iterations"] = py::type::of(py::int_());
    ns["__annotations__"] = annotations;
    // Each name here is reserved as None in the class namespace and replaced by the def_method
    // call of the same name below.
    for (const char *name : {"__init__", "content_v", "content_k", "get_time", "__add__"}) ns[name] = py::none();
    py::object cls = make_class(m, "LoopSequence", py::make_tuple(base), ns);
    // Records the class in the sequence module's state (st.loop_cls), so that code there can tell
    // loops apart.
    set_loop_class(cls);
    // Made once, when the module runs; every call that omits ch_mask shares this one mask object.
    py::object default_mask = make_channel_mask(py::tuple());

    def_method(
        cls, "__init__",
        {{"iterations", "int"}, {"name", "str | None"}, {"ch_mask", "ChannelMask"}, {"return", "None"}}, [](py::handle self, py::handle iterations, py::handle name, py::handle ch_mask) {
            // The count is checked before the base __init__ runs, so a refused count sets none of
            // the sequence's fields.
            check_iterations(iterations);
            // Calls Sequence.__init__ explicitly, which sets the clock, the children list and the
            // other fields. _iterations is set after it.
            sequence_class().attr("__init__")(self, py::arg("name") = name, py::arg("ch_mask") = ch_mask);
            self.attr("_iterations") = iterations;
        },
        py::arg("iterations"), py::arg("name") = py::none(), py::arg("ch_mask") = default_mask);
    // The values follow content_k's order (type, mask, iterations, sequences); the children are
    // copied into a tuple.
    def_method(cls, "content_v", [](py::handle self) {
        return py::make_tuple(self.attr("_type"), self.attr("_ch_mask"), self.attr("_iterations"),
                              checked(PySequence_Tuple(self.attr("_sequences").ptr())));
    });
    def_method(cls, "content_k", {{"return", "tuple[str, str, str, str]"}}, [](py::handle) {
        return py::make_tuple("type", channel_mask_class().attr("typename"), "iterations", "sequences");
    });
    def_method(cls, "get_time", {{"return", "Time"}}, [](py::handle self) { return loop_get_time(self); });
    // Delegates to Sequence.__add__; it is defined here so that its annotation names LoopSequence
    // as the result.
    def_method(
        cls, "__add__", {{"other", "Event | Sequence | tuple"}, {"return", "LoopSequence"}}, [](py::handle self, py::handle other) { return sequence_class().attr("__add__")(self, other); },
        py::arg("other"));
    document(cls,
             "A sequence whose body the hardware runs ``iterations`` times.\n\n"
             "``LoopSequence(iterations, name=None, ch_mask=ChannelMask())``: ``iterations`` is a\n"
             "whole number (TypeError otherwise, ValueError when negative). Fill the body with\n"
             "``loop += x`` and ``loop.sync()`` as for a Sequence; the document lists the body once,\n"
             "with the count. Values inside the body may be arrays with one entry per iteration along\n"
             "their last axis, or one entry for all of them; ``loop += x`` refuses (RuntimeError) an\n"
             "element whose values have another number of entries there.",
             {
                 {"content_v", "Return the loop's content values: type, channel mask, iterations, children."},
                 {"content_k", "Return the keys of the loop's document entry."},
                 {"get_time",
                  "Return the time of the whole repetition as a Time in ns: the body's time times\n"
                  "``iterations``, or the sum over the last axis of a per-iteration body time.\n\n"
                  "A last axis of length 1 holds one entry for every iteration.\n\n"
                  "Raises RuntimeError when the loop is not synchronised or when the per-iteration axis\n"
                  "is neither ``iterations`` nor 1 long."},
                 {"__add__", "``loop += x``: add an event, a sequence or a tuple of them to the body."},
             });
    // The module attribute is set only after every method and docstring is in place.
    m.attr("LoopSequence") = cls;
}

}  // namespace vsg
