// velmarin_sequence_generator.event.ddspidstatechange: `DDSPIDStateChange`, a wait that
// also tells the DDS regulator of its channel to change state.
#include "velmarin_sequence_generator/event/wait.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

#include "support/values.hpp"

namespace vsg {

namespace {

// Defines a Wait kind that carries one more field, the PID state for the DDS regulator of its
// channel, and exports that state as a fourth entry after the type, channel mask and time. The
// module body imports the classes the event names and builds the class with that one extra slot.
// Its __init__ checks the state, builds the wait, and then stores the state. content_k and
// content_v read ChannelMask and Time through the module's globals, so the module body must have
// run before either is called.
ModuleGlobals g_globals;

struct DDSPIDStateChange : Wait {
    // The state takes the first slot after Wait's own fields; define_event_class below binds its
    // descriptor, _dds_pid_state_change, to this slot.
    static constexpr int kState = Wait::kFirstOwnField;

    py::object content_k(py::handle self) override {
        // The keys pair with content_v position by position; here the channel mask comes before
        // the time, unlike in the base Event's entry.
        return py::make_tuple(py::str("type"), typename_of(g_globals, "ChannelMask"), typename_of(g_globals, "Time"),
                              py::str("dds_pid_state_change"));
    }
    py::object content_v(py::handle self) override {
        py::object type = get(self, kType);
        py::object mask = get(self, kChMask);
        // The time goes into the entry as what exportable_idx gives for it, the same form
        // timed_values uses for timed events.
        py::object time = exportable_idx(get(self, kTime));
        return py::make_tuple(type, mask, time, get(self, kState));
    }
};

// The state is a member of DDSHardware.PIDStateChangeType, or the 2-bit code of one
// (0 to 3), which the document holds as a number either way.
void require_state(py::handle self, py::handle state) {
    py::object kinds = attr(g_globals.get("DDSHardware"), VSG_NAME("PIDStateChangeType"));
    // PyObject_IsInstance gives -1 with a Python error set, otherwise 0 or 1; the -1 is rethrown,
    // not taken as "not a member".
    int member = PyObject_IsInstance(state.ptr(), kinds.ptr());
    if (member < 0) throw py::error_already_set();
    // Anything that is not a member must be an unsigned 2-bit word, so 3 passes and 4 does not;
    // the message is labelled with the class name and "state".
    if (!member) require_unsigned_word(state, 2, [&] { return kind_name(self) + " state"; });
}

}  // namespace

void exec_event_ddspidstatechange(py::module_ m) {
    enter_event_module(m, g_globals);
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"ChannelMask"});
    from_import(m, "velmarin_sequence_generator.hardware.hardware", {"DDSHardware"});
    from_import(m, "velmarin_sequence_generator.hardware.system", {"System"});
    from_import(m, "velmarin_sequence_generator.parameter.parameter", {"Time"});
    from_import(m, "velmarin_sequence_generator.event.wait", {"Wait"});
    // Passing true also gives the module its own System instance as `system`, beside the logger.
    bind_module_state(m, true);

    py::object cls = define_event_class<DDSPIDStateChange, Wait>(m, "DDSPIDStateChange", DDSPIDStateChange::kState,
                                                                 {"_dds_pid_state_change"});
    def_method(
        cls, "__init__",
        {{"name", "str"}, {"ch_idx", "ChannelMask"}, {"time", "Time"}, {"state", "DDSHardware.PIDStateChangeType"},
         {"wait_for_trigger", "bool"}, {"return", "None"}},
        [](py::handle self, py::handle name, py::handle ch_idx, py::handle time, py::handle state,
           py::handle wait_for_trigger) {
            Event *e = event_of(self);
            // The state is checked before construct_wait runs, so a refused state raises before
            // any Wait field is set.
            require_state(self, state);
            construct_wait(self, e, name, ch_idx, time, wait_for_trigger);
            // The state is stored as passed: an enum member stays a member and a number stays a
            // number, and content_v exports whichever it is.
            e->set(DDSPIDStateChange::kState, py::reinterpret_borrow<py::object>(state));
        },
        py::arg("name"), py::arg("ch_idx"), py::arg("time"), py::arg("state"), py::arg("wait_for_trigger") = false);
    def_content(cls);
    document(cls,
             "A wait that also changes the state of a DDS channel's PID regulator.\n\n"
             "``DDSPIDStateChange(name, ch_idx, time, state, wait_for_trigger=False)``: the arguments\n"
             "of Wait, and ``state``, a ``DDSHardware.PIDStateChangeType`` member (NONE, ACTIVATE,\n"
             "RESET, OVERRIDE) or its value as a whole number 0 to 3 (TypeError or ValueError\n"
             "otherwise). The channel's hardware is tested as for Wait.",
             {
                 {"content_v", "Return the values of the event's document entry, in the order of ``content_k``."},
                 {"content_k", "Return the keys of the event's document entry."},
             });
}

}  // namespace vsg
