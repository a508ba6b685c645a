// velmarin_sequence_generator.event.waveform: `WaveformEvent`, a reference to a
// waveform on one channel at a given time. It runs no hardware check.
#include "velmarin_sequence_generator/event/event.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

#include <string>

#include "support/numpy_scalars.hpp"
#include "support/values.hpp"

namespace vsg {

namespace {

// The module's globals, filled by enter_event_module when the module runs; content_k hands them to
// timed_keys.
ModuleGlobals g_globals;

// The event's own fields follow the base event's fields and start at kFirstKindField; their index
// order is not the order of the document entry's keys.
struct WaveformEvent : Event {
    // The indices run reverse, slowdown, waveform id; define_event_class receives the slot names
    // in this same order.
    static constexpr int kReverse = kFirstKindField, kSlowdown = kFirstKindField + 1,
                         kWaveformId = kFirstKindField + 2;

    // The entry's keys are the timed keys, then waveform_id, reverse and slowdown, and content_v
    // must give its values in exactly this order.
    py::object content_k(py::handle self) override {
        return timed_keys(g_globals, {VSG_NAME("waveform_id"), VSG_NAME("reverse"), VSG_NAME("slowdown")});
    }
    // The stored fields are read by index in the order of content_k: id, reverse, slowdown.
    py::object content_v(py::handle self) override {
        return timed_values(self, *this, {get(self, kWaveformId), get(self, kReverse), get(self, kSlowdown)});
    }
};

// The waveform's number and its slow-down are unsigned 32-bit words of the card; the
// direction is a flag. An identifier given as text must be text every writer can hold.
constexpr int kWordBits = 32;

// The direction flag as the document writes it, true or false: a bool, a numpy bool or
// the integer 0 or 1 (numpy's too) becomes Python's bool; any other integer is refused
// with ValueError, anything else with TypeError.
py::object reverse_flag(py::handle self, py::handle reverse) {
    // A Python bool is returned as the very object given.
    PyObject *r = reverse.ptr();
    if (PyBool_Check(r)) return py::reinterpret_borrow<py::object>(r);
    // A numpy bool is matched by its exact type and turned into Python's bool through its truth.
    if (Py_IS_TYPE(r, numpy_types().bool_type)) return py::bool_(truth(reverse));
    // Any other integer-like object goes through __index__ and is compared with 0 and 1:
    // numpy.int64(1) gives True, while 2 reaches the ValueError below.
    if (PyIndex_Check(r)) {
        py::object number = checked(PyNumber_Index(r));
        for (int flag : {0, 1})
            if (truth(checked(PyObject_RichCompare(number.ptr(), py::int_(flag).ptr(), Py_EQ))))
                return py::bool_(flag == 1);
        throw py::value_error(kind_name(self) + " reverse must be True or False (or 0 or 1), not " +
                              value_text(reverse) + "!");
    }
    // An object without __index__, such as a float or a string, is refused with TypeError.
    throw py::type_error(kind_name(self) + " reverse must be a bool, not " + Py_TYPE(r)->tp_name + " (" +
                         value_text(reverse) + ")!");
}

// Checks the three waveform values and returns the direction as a bool; the identifier and the
// slowdown are stored as they were given.
py::object require_waveform_values(py::handle self, py::handle waveform_id, py::handle reverse,
                                   py::handle slowdown) {
    // A text identifier has no range limit, and only text holding a lone surrogate is refused; any
    // other identifier must be an unsigned 32-bit word.
    if (PyUnicode_Check(waveform_id.ptr())) {
        if (holds_lone_surrogate(waveform_id)) refuse_text(waveform_id, kind_name(self) + " waveform_id");
    } else {
        // The argument's name is passed as a lambda, so the text is built only when
        // require_unsigned_word calls it.
        require_unsigned_word(waveform_id, kWordBits, [&] { return kind_name(self) + " waveform_id"; });
    }
    // The flag is checked before the slowdown, so when both are wrong the bad reverse is reported
    // first.
    py::object flag = reverse_flag(self, reverse);
    require_unsigned_word(slowdown, kWordBits, [&] { return kind_name(self) + " slowdown"; });
    return flag;
}

}  // namespace

// Sets up the module's globals, imports the names the annotations use, then defines, fills and
// documents WaveformEvent.
void exec_event_waveform(py::module_ m) {
    enter_event_module(m, g_globals);
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"ChannelMask"});
    from_import(m, "velmarin_sequence_generator.parameter.parameter", {"Time"});
    from_import(m, "velmarin_sequence_generator.event.event", {"Event"});
    bind_module_state(m, false);

    // The slot names line up with kReverse, kSlowdown and kWaveformId, in that order.
    py::object cls = define_event_class<WaveformEvent>(m, "WaveformEvent", kFirstKindField,
                                                       {"_reverse", "_slowdown", "_waveform_id"});
    def_method(
        cls, "__init__",
        {{"name", "str"}, {"ch_mask", "ChannelMask"}, {"time", "Time"}, {"waveform_id", "str | int"},
         {"reverse", "bool"}, {"slowdown", "int"}, {"return", "None"}},
        [](py::handle self, py::handle name, py::handle ch_mask, py::handle time, py::handle waveform_id,
           py::handle reverse, py::handle slowdown) {
            // Every argument is checked before construct_event runs, so a bad value raises before
            // the base event is built.
            Event *e = event_of(self);
            require_channel_argument(self, "ch_mask", ch_mask);
            require_quantity(self, "time", time, "time");
            py::object flag = require_waveform_values(self, waveform_id, reverse, slowdown);
            construct_event(self, e, name, ch_mask, time);
            // Reverse is stored as the normalised bool, so the document writes true or false even
            // when 0 or 1 was given.
            e->store({{WaveformEvent::kWaveformId, waveform_id},
                      {WaveformEvent::kReverse, flag},
                      {WaveformEvent::kSlowdown, slowdown}});
        },
        py::arg("name"), py::arg("ch_mask"), py::arg("time"), py::arg("waveform_id"), py::arg("reverse"),
        py::arg("slowdown"));
    def_content(cls);
    document(cls,
             "Play a stored waveform on one channel for ``time``.\n\n"
             "``WaveformEvent(name, ch_mask, time, waveform_id, reverse, slowdown)``: ``ch_mask`` is a\n"
             "ChannelMask of one channel; ``time`` is a Time (TypeError for a parameter of another\n"
             "quantity); ``waveform_id`` names the waveform, as text or as an unsigned 32-bit word;\n"
             "``reverse`` (a bool, a numpy bool or 0 or 1; kept as a bool) plays it backwards;\n"
             "``slowdown`` is an unsigned 32-bit word that\n"
             "stretches it. A value that is not of its kind raises TypeError, a word that does not\n"
             "fit 32 bits ValueError.",
             {
                 {"content_v", "Return the values of the event's document entry, in the order of ``content_k``."},
                 {"content_k", "Return the keys of the event's document entry."},
             });
}

}  // namespace vsg
