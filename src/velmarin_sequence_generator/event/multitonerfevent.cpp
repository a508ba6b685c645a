// velmarin_sequence_generator.event.multitonerfevent: `MultiToneRFEvent`, an RF pulse of
// up to four simultaneous tones on one channel, each tone plain or spline-shaped.
#include "velmarin_sequence_generator/event/event.hpp"
#include "velmarin_sequence_generator/base/configuration.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

#include "support/values.hpp"
#include "velmarin_sequence_generator/hardware/hardware.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vsg {

namespace {

// The module's globals, attached in exec_event_multitonerfevent by enter_event_module; every
// g_globals.get below reads the names bound there by from_import and bind_module_state.
ModuleGlobals g_globals;

// Keeps its three tone lists in the slots after the base's four fields, each list with one entry
// per tone.
struct MultiToneRFEvent : Event {
    // These slot numbers must follow the field names' order given to define_event_class: "_amps",
    // "_freqs", "_phases".
    static constexpr int kAmps = kFirstKindField, kFreqs = kFirstKindField + 1, kPhases = kFirstKindField + 2;

    // The keys go Freq, Phase, Amp after the timed ones, which is not the slot order; content_v
    // must list the values in this same order.
    py::object content_k(py::handle self) override {
        return timed_keys(g_globals, {typename_of(g_globals, "Freq"), typename_of(g_globals, "Phase"),
                                      typename_of(g_globals, "Amp")});
    }
    // Each tone list becomes a tuple of indices, so the entry holds, for example, (f0._idx,
    // f1._idx) for two frequencies.
    py::object content_v(py::handle self) override {
        return timed_values(self, *this,
                            {indices(get(self, kFreqs)), indices(get(self, kPhases)), indices(get(self, kAmps))});
    }

    // The tuple of the `_idx` of every element.
    static py::object indices(py::handle params) {
        // Built as a list and then made a tuple, because the element count is only known once the
        // iteration ends.
        py::list idx;
        for (py::handle p : params) idx.append(exportable_idx(p));
        return checked(PyList_AsTuple(idx.ptr()));
    }
};

using MTE = MultiToneRFEvent;

// The event's own copy of a tone list, completed to `n` tones with parameters of 0
// (`zero_unit` of Units): a shorter list never drops the surplus tones of the others.
py::list own_tones(py::handle params, Py_ssize_t n, const char *cls_name, const char *zero_unit) {
    // The copy leaves the caller's list unchanged. For example, with freqs [f1, f2, f3] and amps
    // [a1], n is 3 and the amps become [a1, Amp(0, percent), Amp(0, percent)]. Those padded tones
    // are silent, so the hardware loop skips their frequency and phase tests.
    py::list tones = checked(PySequence_List(params.ptr()));
    if (PyList_GET_SIZE(tones.ptr()) < n) {
        py::object cls = g_globals.get(cls_name);
        py::object unit = attr(g_globals.get("Units"), interned(zero_unit));
        while (PyList_GET_SIZE(tones.ptr()) < n) tones.append(cls(0, unit));
    }
    return tones;
}

// Runs the checks in order: argument kinds, then shape alignment, then hardware kind, then the
// base constructor, then the tone count, the post time and the hardware ranges. Only after all of
// these pass are the fields stored.
void construct(py::handle self, py::handle name, py::handle ch_idx, py::handle freqs, py::handle phases,
               py::handle amps, py::handle time) {
    // Interned once per process, then reused by every construction.
    static PyObject *value = interned("_value").ptr();
    static PyObject *unit = interned("_unit").ptr();
    static PyObject *shaping_time = interned("_shaping_time").ptr();
    Event *e = event_of(self);
    // The tones' kinds and the kind of hardware are tested before the time is registered.
    require_channel_argument(self, "ch_idx", ch_idx);
    require_quantities(self, "freqs", freqs, "freq");
    require_quantities(self, "phases", phases, "phase");
    require_quantities(self, "amps", amps, "amp");
    require_quantity(self, "time", time, "time");
    {
        // Each tone is labelled by its list and position, such as "freqs[1]", so an alignment
        // error can name it.
        std::vector<std::pair<std::string, py::handle>> values;
        // The tone lists as given (what is no sequence is left to the length test).
        std::vector<py::object> held;
        // `held` keeps each tuple alive, since `values` only borrows the tones inside it.
        for (auto [arg, tones] : {std::pair{"freqs", freqs}, std::pair{"phases", phases}, std::pair{"amps", amps}}) {
            if (!PySequence_Check(tones.ptr())) continue;
            held.push_back(checked(PySequence_Tuple(tones.ptr())));
            Py_ssize_t i = 0;
            for (py::handle tone : held.back())
                values.emplace_back(std::string(arg) + "[" + std::to_string(i++) + "]", tone);
        }
        // The time is added last, so every tone shape is also checked against the time's shape.
        values.emplace_back("time", time);
        require_aligned_values(self, name, values);
    }
    // Tones are played by the hardware that has frequency and amplitude ranges: the DDS
    // and the Quench cards.
    py::object hardware = hardware_behind(g_globals, ch_idx);
    // The single-channel answer is passed on so that construct_event does not ask the mask again.
    int single = require_hardware_kind(self, hardware, ch_idx, {"DDS", "QUENCH"});
    // `true` is passed because require_quantity already refused a time of another quantity.
    construct_event(self, e, name, ch_idx, time, true, single);

    // The tone count is the longest of the three lists; the shorter ones are padded to it below.
    Py_ssize_t n = std::max({length(freqs), length(phases), length(amps)});
    py::object limit = attr(g_globals.get("QuenchHardware"), interned("_tones_per_channel"));
    py::object count = py::int_(n);
    // The limit comes from QuenchHardware._tones_per_channel and applies to DDS hardware as well.
    if (truth(checked(PyObject_RichCompare(count.ptr(), limit.ptr(), Py_GT)))) {
        throw py::value_error("Too many parameters for QuenchEvent, provided " + utf8_text(count) +
                              "parameters, but only " + utf8_text(limit) + " can be accepted!");
    }

    static SwitchMemo post_time_memo;
    // When the switch is on, this replaces the post time set by construct_event. The new value is
    // the largest shaping time among the splines, or 0 ns when no tone is a spline.
    if (configuration_switch(g_globals, VSG_NAME("check_post_time").ptr(), post_time_memo)) {
        py::object time_cls = g_globals.get("Time");
        py::object maximum = attr(time_cls, interned("maximum"));
        py::object post_time = time_cls(0, attr(g_globals.get("Units"), interned("ns")));
        for (auto [params, spline] : {std::pair{freqs, "FreqSpline"}, std::pair{phases, "PhaseSpline"},
                                      std::pair{amps, "AmpSpline"}}) {
            for (py::handle p : params) {
                if (is_instance(p, g_globals.get(spline))) post_time = maximum(post_time, attr(p, shaping_time));
            }
        }
        e->set(kPostTime, std::move(post_time));
    }

    py::list own_freqs = own_tones(freqs, n, "Freq", "Hz");
    py::list own_phases = own_tones(phases, n, "Phase", "degree");
    py::list own_amps = own_tones(amps, n, "Amp", "percent");

    py::object freq_cls = g_globals.get("Freq"), phase_cls = g_globals.get("Phase"), amp_cls = g_globals.get("Amp");
    // Each hardware behind the mask checks the time at the edge, and then every padded tone.
    for (py::handle hw : hardware) {
        hardware_check_time_edge(hw, attr(time, value), attr(time, unit));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle freq = PyList_GET_ITEM(own_freqs.ptr(), i);
            py::handle phase = PyList_GET_ITEM(own_phases.ptr(), i);
            py::handle amp = PyList_GET_ITEM(own_amps.ptr(), i);
            // Only a plain Amp is range-checked. A spline amplitude never counts as silent, so its
            // tone's frequency and phase are still tested.
            if (is_instance(amp, amp_cls)) {
                hardware_check(hw, interned("check_amp"), attr(amp, value), attr(amp, unit));
                // A silent tone keeps its frequency and phase out of the range tests.
                py::object active = checked(PyObject_RichCompare(attr(amp, value).ptr(), py::int_(0).ptr(), Py_GT));
                // A tone with an amplitude value of 0 or less skips the frequency and phase tests.
                if (!truth(active)) continue;
            }
            // A spline frequency or phase is never range-checked here.
            if (is_instance(freq, freq_cls))
                hardware_check(hw, interned("check_freq"), attr(freq, value), attr(freq, unit));
            if (is_instance(phase, phase_cls))
                hardware_check(hw, interned("check_phase"), attr(phase, value), attr(phase, unit));
        }
    }

    // The lists are stored first and then filled in place, so each field holds these same list
    // objects.
    py::list stored_freqs, stored_phases, stored_amps;
    e->set(MTE::kFreqs, stored_freqs);
    e->set(MTE::kPhases, stored_phases);
    e->set(MTE::kAmps, stored_amps);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // What is stored for each tone is register_of of that tone, taken from the padded copies;
        // so each list has exactly n entries.
        stored_freqs.append(register_of(PyList_GET_ITEM(own_freqs.ptr(), i)));
        stored_phases.append(register_of(PyList_GET_ITEM(own_phases.ptr(), i)));
        stored_amps.append(register_of(PyList_GET_ITEM(own_amps.ptr(), i)));
    }
}

// Marking goes tone by tone: tone 0's frequency, phase and amplitude, then tone 1's, and so on.
void mark(py::handle self) {
    Event *e = event_of(self);
    mark_event(self, e);
    py::object freqs = e->get(self, MTE::kFreqs), phases = e->get(self, MTE::kPhases),
               amps = e->get(self, MTE::kAmps);
    Py_ssize_t n = std::max({length(freqs), length(phases), length(amps)});
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ at(i);
        for (py::handle params : {freqs, phases, amps}) {
            // The length guard lets marking work when the stored lists differ in length, for
            // example after a script replaces a field.
            if (i < length(params)) mark_of(params[at]);
        }
    }
}

// All six parameters are required and positional in this order; a[i] follows `names`.
constexpr InitSpec kInit{"MultiToneRFEvent.__init__",
                         {"name", "ch_idx", "freqs", "phases", "amps", "time"},
                         6,
                         [](PyObject *self, PyObject **a) { construct(self, a[0], a[1], a[2], a[3], a[4], a[5]); }};

}  // namespace

// Globals must be attached first, since the imports and the module state are read through
// g_globals during construction.
void exec_event_multitonerfevent(py::module_ m) {
    enter_event_module(m, g_globals);
    from_import(m, "velmarin_sequence_generator.base.configuration", {"Configuration"});
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"ChannelMask"});
    from_import(m, "velmarin_sequence_generator.hardware.hardware", {"QuenchHardware"});
    from_import(m, "velmarin_sequence_generator.hardware.system", {"System"});
    from_import(m, "velmarin_sequence_generator.hardware.units", {"Units"});
    from_import(m, "velmarin_sequence_generator.parameter.parameter", {"Amp", "Freq", "Phase", "Time"});
    from_import(m, "velmarin_sequence_generator.parameter.spline_parameter",
                {"AmpSpline", "FreqSpline", "PhaseSpline"});
    from_import(m, "velmarin_sequence_generator.event.event", {"Event"});
    bind_module_state(m, true);
    // A Configuration instance bound as `configuration`.
    m.attr("configuration") = m.attr("Configuration")();

    // On a second run of the module, this reuses the class already made.
    py::object cls =
        define_event_class<MultiToneRFEvent>(m, "MultiToneRFEvent", kFirstKindField, {"_amps", "_freqs", "_phases"});
    def_method(cls, "__init__",
               {{"name", "str"}, {"ch_idx", "ChannelMask"}, {"freqs", "list[Freq | FreqSpline]"},
                {"phases", "list[Phase | PhaseSpline]"}, {"amps", "list[Amp | AmpSpline]"}, {"time", "Time"},
                {"return", "None"}},
               construct, py::arg("name"), py::arg("ch_idx"), py::arg("freqs"), py::arg("phases"),
               py::arg("amps"), py::arg("time"));
    // This comes after def_method for "__init__", because giving the class another `__init__`
    // resets its initialiser slot.
    install_init<kInit>(cls);
    def_content(cls);
    add_own_mark(def_method(cls, "mark", {{"return", "None"}}, mark), mark);
    // The docstring's limit of four tones and its zero units match own_tones's arguments; the
    // limit itself is read from QuenchHardware.
    document(cls,
             "One RF channel playing up to four tones at once for ``time``.\n\n"
             "``MultiToneRFEvent(name, ch_idx, freqs, phases, amps, time)``: ``ch_idx`` is a\n"
             "ChannelMask of one channel on DDS or quench hardware (ValueError for any other kind);\n"
             "``freqs``, ``phases`` and ``amps`` are lists with one entry per tone, each a Freq, Phase\n"
             "or Amp parameter or its spline (FreqSpline, PhaseSpline, AmpSpline); a shorter list is\n"
             "completed with zeros (0 Hz, 0 degree, 0 percent). ``time`` is a Time. A parameter of\n"
             "another quantity raises TypeError; more than four tones, or a value outside the\n"
             "hardware's range, ValueError (a silent tone's frequency and phase are not tested). A\n"
             "spline's shaping time becomes the event's post time.",
             {
                 {"content_v", "Return the values of the event's document entry, in the order of ``content_k``."},
                 {"content_k", "Return the keys of the event's document entry."},
                 {"mark", "Mark the event and the parameters it references for the next export."},
             });
}

}  // namespace vsg
