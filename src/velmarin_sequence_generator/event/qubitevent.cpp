// velmarin_sequence_generator.event.qubitevent: `QubitEvent`, a frequency, a phase and
// a flags word on one channel. The kind is declared with its entry, but creating one
// is not implemented. The package does not load this module; scripts import it.
#include "velmarin_sequence_generator/event/event.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

namespace {

// Per-module state that enter_event_module fills; content_k reads the Freq and Phase type names
// through it, so the keys follow what this module imported.
ModuleGlobals g_globals;

struct QubitEvent : Event {
    // The kind's slots follow the base event's fields, in the same order as the names "_flags",
    // "_freq", "_phase" bound in exec_event_qubitevent.
    static constexpr int kFlags = kFirstKindField, kFreq = kFirstKindField + 1, kPhase = kFirstKindField + 2;

    py::object content_k(py::handle self) override {
        return timed_keys(g_globals,
                          {VSG_NAME("flags"), typename_of(g_globals, "Freq"), typename_of(g_globals, "Phase")});
    }
    py::object content_v(py::handle self) override {
        // Flags are written as stored, while Freq and Phase pass through exportable_idx, in the
        // same order as the keys of content_k.
        return timed_values(self, *this, {get(self, kFlags), exportable_idx(get(self, kFreq)), exportable_idx(get(self, kPhase))});
    }
};

}  // namespace

void exec_event_qubitevent(py::module_ m) {
    enter_event_module(m, g_globals);
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"ChannelMask"});
    from_import(m, "velmarin_sequence_generator.hardware.system", {"System"});
    from_import(m, "velmarin_sequence_generator.parameter.parameter", {"Freq", "Phase", "Time"});
    from_import(m, "velmarin_sequence_generator.event.event", {"Event"});
    bind_module_state(m, true);

    py::object cls = define_event_class<QubitEvent>(m, "QubitEvent", kFirstKindField, {"_flags", "_freq", "_phase"});
    def_method(
        cls, "__init__",
        {{"name", "str"}, {"ch_idx", "ChannelMask"}, {"freq", "Freq"}, {"phase", "Phase"}, {"time", "Time"},
         {"flags", "int"}, {"return", "None"}},
        [](py::handle self, py::handle name, py::handle ch_idx, py::handle freq, py::handle phase, py::handle time,
           py::handle flags) {
            PyErr_SetNone(PyExc_NotImplementedError);
            throw py::error_already_set();
        },
        py::arg("name"), py::arg("ch_idx"), py::arg("freq"), py::arg("phase"), py::arg("time"),
        py::arg("flags") = 0);
    def_content(cls);
    // The same body serves as the Python "mark" method and as the kind's own mark hook: it marks
    // the event's shared fields, then the two parameters it references.
    MarkBody body = [](py::handle self) {
        Event *e = event_of(self);
        mark_event(self, e);
        mark_of(e->get(self, QubitEvent::kFreq));
        mark_of(e->get(self, QubitEvent::kPhase));
    };
    add_own_mark(def_method(cls, "mark", {{"return", "None"}}, body), body);
}

}  // namespace vsg
