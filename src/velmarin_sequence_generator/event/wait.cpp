// velmarin_sequence_generator.event.wait: `Wait`, the event that lets a time pass on
// one channel. Sequences insert waits themselves to pad and synchronise channels.
#include "velmarin_sequence_generator/event/wait.hpp"

#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

namespace {
ModuleGlobals g_globals;
}  // namespace

py::object Wait::content_k(py::handle self) {
    return py::make_tuple(py::str("type"), typename_of(g_globals, "ChannelMask"), typename_of(g_globals, "Time"));
}

py::object Wait::content_v(py::handle self) {
    py::object type = get(self, kType);
    py::object mask = get(self, kChMask);
    return py::make_tuple(type, mask, exportable_idx(get(self, kTime)));
}

void construct_wait(py::handle self, Event *e, py::handle name, py::handle ch_idx, py::handle time,
                    py::handle wait_for_trigger) {
    // The document has no field for a trigger: a trigger wait would silently become a
    // timed wait on the hardware, so it is refused before anything is registered.
    if (truth(wait_for_trigger)) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "Waiting for a trigger is not supported: a wait can only let its time pass!");
        throw py::error_already_set();
    }
    require_channel_argument(self, "ch_idx", ch_idx);
    require_quantity(self, "time", time, "time");
    // A wait passes on every hardware that keeps time: all kinds but the ADC inputs,
    // which have no time resolution to wait in.
    py::object hardware = hardware_behind(g_globals, ch_idx);
    int single = require_hardware_kind(self, hardware, ch_idx, {"DIGITAL", "DDS", "QUENCH", "FASTINO"});
    construct_event(self, e, name, ch_idx, time, true, single);
    check_time_on(hardware, time);
    e->set(Wait::kWaitForTrigger, py::reinterpret_borrow<py::object>(wait_for_trigger));
}

namespace {

constexpr InitSpec kInit{"Wait.__init__",
                         {"name", "ch_idx", "time", "wait_for_trigger"},
                         3,
                         [](PyObject *self, PyObject **a) {
                             construct_wait(self, event_of(self), a[0], a[1], a[2], a[3] ? a[3] : Py_False);
                         }};

}  // namespace

void exec_event_wait(py::module_ m) {
    enter_event_module(m, g_globals);
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"ChannelMask"});
    from_import(m, "velmarin_sequence_generator.hardware.system", {"System"});
    from_import(m, "velmarin_sequence_generator.parameter.parameter", {"Time"});
    from_import(m, "velmarin_sequence_generator.event.event", {"Event"});
    bind_module_state(m, true);

    py::object cls = define_event_class<Wait>(m, "Wait", Wait::kWaitForTrigger, {"_wait_for_trigger"});
    def_method(
        cls, "__init__",
        {{"name", "str"}, {"ch_idx", "ChannelMask"}, {"time", "Time"}, {"wait_for_trigger", "bool"},
         {"return", "None"}},
        [](py::handle self, py::handle name, py::handle ch_idx, py::handle time, py::handle wait_for_trigger) {
            construct_wait(self, event_of(self), name, ch_idx, time, wait_for_trigger);
        },
        py::arg("name"), py::arg("ch_idx"), py::arg("time"), py::arg("wait_for_trigger") = false);
    install_init<kInit>(cls);
    def_content(cls);
    document(cls,
             "A pause on one channel: the channel does nothing for ``time``.\n\n"
             "``Wait(name, ch_idx, time, wait_for_trigger=False)``: ``ch_idx`` is a ChannelMask of one\n"
             "channel on digital, DDS, quench or Fastino hardware (ValueError for an ADC input);\n"
             "``time`` is a Time within the hardware's time range (ValueError outside it, TypeError\n"
             "for a parameter of another quantity). ``wait_for_trigger=True`` raises\n"
             "NotImplementedError: a wait only lets its time pass. ``sync()`` adds waits of its own,\n"
             "named ``sync<n>``.",
             {
                 {"content_v", "Return the values of the event's document entry, in the order of ``content_k``."},
                 {"content_k", "Return the keys of the event's document entry."},
             });
}

}  // namespace vsg
