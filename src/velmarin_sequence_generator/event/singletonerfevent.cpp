// velmarin_sequence_generator.event.singletonerfevent: `SingleToneRFEvent`, one RF
// channel set to one tone (frequency, phase, amplitude) at a given time, with the
// optional slope time and regulator reference word of DDS channels.
#include "velmarin_sequence_generator/event/event.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

#include <optional>

#include "support/numpy_scalars.hpp"
#include "support/values.hpp"
#include "velmarin_sequence_generator/hardware/channel.hpp"
#include "velmarin_sequence_generator/hardware/hardware.hpp"
#include "velmarin_sequence_generator/parameter/parameter.hpp"

namespace vsg {

namespace {

// Per-module state read through g_globals.get: numpy, Domain, DDSHardware, Units, UnitType, Time
// and the parameter type names.
ModuleGlobals g_globals;

struct SingleToneRFEvent : Event {
    // Slots go alphabetically by field name, matching the list given to define_event_class, while
    // content_k orders its keys differently; with_values maps between the two orders.
    static constexpr int kAmp = kFirstKindField, kFlags = kFirstKindField + 1, kFreq = kFirstKindField + 2,
                         kPhase = kFirstKindField + 3, kPidRef = kFirstKindField + 4,
                         kSlopeEndDelay = kFirstKindField + 5, kSlopeStartDelay = kFirstKindField + 6,
                         kSlopeTime = kFirstKindField + 7;

    py::object content_k(py::handle self) override {
        return timed_keys(g_globals,
                          {VSG_NAME("flags"), typename_of(g_globals, "Freq"), typename_of(g_globals, "Phase"),
                           typename_of(g_globals, "Amp"), VSG_NAME("pid_ref"), VSG_NAME("slope_time"),
                           VSG_NAME("slope_start_delay"), VSG_NAME("slope_end_delay")});
    }
    // Reads the values in their order and hands the kind's own ones to `use`.
    template <class Use>
    auto with_values(py::handle self, Use &&use) {
        // A field that is set is read straight from f; get is called only to raise for one left
        // unset, and these reads follow the key order, so the first missing field in that order is
        // the one reported.
        if (!f[kFlags]) get(self, kFlags);  // raises for the unset field
        // The three parameters pass through exportable_idx, so content and hash see them in the
        // same form.
        py::object freq = exportable_idx(get(self, kFreq)), phase = exportable_idx(get(self, kPhase)), amp = exportable_idx(get(self, kAmp));
        for (int slot : {kPidRef, kSlopeTime, kSlopeStartDelay, kSlopeEndDelay})
            if (!f[slot]) get(self, slot);
        // The handles borrow from f and from the locals above, which outlive the call to use.
        return use({f[kFlags], freq, phase, amp, f[kPidRef], f[kSlopeTime], f[kSlopeStartDelay], f[kSlopeEndDelay]});
    }
    py::object content_v(py::handle self) override {
        // timed_values puts the base timed fields before these eight, in the order of content_k.
        return with_values(self, [&](std::initializer_list<py::handle> more) { return timed_values(self, *this, more); });
    }
    // Built from the same with_values as content_v, so the hash covers exactly the values the
    // entry would hold.
    bool content_v_hash(py::handle self, Py_hash_t *out) override {
        *out = with_values(
            self, [&](std::initializer_list<py::handle> more) { return timed_values_hash(self, *this, more); });
        return true;
    }
};

using STE = SingleToneRFEvent;

// Its message becomes the AttributeError the script sees; it never returns.
[[noreturn]] void raise_attribute_error(const char *msg) {
    PyErr_SetString(PyExc_AttributeError, msg);
    throw py::error_already_set();
}

// np.any(value > 0)
bool any_positive(py::handle value) {
    // A single number of the types the hardware computes with: the comparison gives a
    // bool or numpy bool of the same truth as the comparison of the number itself.
    if (std::optional<scalar_math::Num> n = numpy_number(numpy_types(), value)) {
        // A numpy_number is compared in its own representation: float kinds through d, u64 through
        // u, and every other kind through its signed member i.
        switch (n->kind) {
            case scalar_math::Kind::f64:
            case scalar_math::Kind::py_float: return n->d > 0.0;
            case scalar_math::Kind::u64: return n->u > 0;
            default: return n->i > 0;
        }
    }
    // Anything else is compared with 0 by Python; a bool or numpy bool is read directly, and an
    // array of booleans, for example from [0, 0.3], is reduced with np.any, giving true.
    py::object positive = checked(PyObject_RichCompare(value.ptr(), py::int_(0).ptr(), Py_GT));
    if (PyBool_Check(positive.ptr())) return positive.ptr() == Py_True;
    if (Py_IS_TYPE(positive.ptr(), numpy_types().bool_type)) return truth(positive);
    return truth(g_globals.get("np").attr("any")(positive));
}

// hw.domain != Domain.<member>
bool domain_differs(py::handle hw, const char *member) {
    static PyObject *domain = interned("domain").ptr();
    py::object expected = attr(g_globals.get("Domain"), interned(member));
    // Uses the domain's own != comparison rather than identity.
    return truth(checked(PyObject_RichCompare(attr(hw, domain).ptr(), expected.ptr(), Py_NE)));
}

// Only the first hardware object behind a mask is returned; callers judge a mask by it alone.
py::object first_hardware(py::handle mask) {
    py::object hardware = hardware_behind(g_globals, mask);
    return checked(PyObject_GetItem(hardware.ptr(), py::int_(0).ptr()));
}

// The flags travel to the card as one unsigned 32-bit word.
constexpr int kFlagsBits = 32;

void construct(py::handle self, py::handle name, py::handle ch_idx, py::handle freq, py::handle phase,
               py::handle amp, py::handle time, py::handle flags) {
    static PyObject *check_amp = interned("check_amp").ptr();
    static PyObject *check_freq = interned("check_freq").ptr();
    static PyObject *check_phase = interned("check_phase").ptr();
    Event *e = event_of(self);
    // Nothing is registered for a refused event: the arguments' kinds, the flags word
    // and the kind of hardware come first.
    require_channel_argument(self, "ch_idx", ch_idx);
    // Each parameter must be of its quantity; a Phase passed as freq, for example, raises
    // TypeError.
    require_quantity(self, "freq", freq, "freq");
    require_quantity(self, "phase", phase, "phase");
    require_quantity(self, "amp", amp, "amp");
    require_quantity(self, "time", time, "time");
    // The package's own parameters are read without running code (and are no splines): the
    // checks on one hardware object then share what its lookups find.
    const bool own = own_parameter_value(time) && own_parameter_value(amp) && own_parameter_value(freq) &&
                     own_parameter_value(phase);
    // require_plain_tone runs only when at least one argument is not the package's own parameter.
    if (!own) {
        require_plain_tone(self, "freq", freq);
        require_plain_tone(self, "phase", phase);
        require_plain_tone(self, "amp", amp);
    }
    // All four values must describe the same shots, and this is checked before the flags.
    require_aligned_values(self, name, {{"freq", freq}, {"phase", phase}, {"amp", amp}, {"time", time}});
    // plain_word is the quick test, and require_unsigned_word runs only when it fails, building
    // its label such as "SingleToneRFEvent flags" only if it refuses.
    if (!plain_word(flags, kFlagsBits))
        require_unsigned_word(flags, kFlagsBits, [&] { return kind_name(self) + " flags"; });
    // A tone is played by the hardware that has frequency and amplitude ranges: the DDS
    // and the Quench cards (not the digital I/O, the ADCs or the Fastino outputs).
    py::object hardware = hardware_behind(g_globals, ch_idx);
    // Raises for any hardware other than DDS or QUENCH; its result is passed to construct_event as
    // the last argument.
    int single = require_hardware_kind(self, hardware, ch_idx, {"DDS", "QUENCH"});
    // construct_event stores name, mask and time; the kind's own fields are set after it.
    construct_event(self, e, name, ch_idx, time, true, single);
    // The optional fields start as None: get_time and mark test kSlopeTime against None, and
    // content writes None for an unset slope or PID reference.
    for (int slot : {STE::kPidRef, STE::kSlopeTime, STE::kSlopeStartDelay, STE::kSlopeEndDelay})
        e->set(slot, py::none());
    e->set(STE::kFlags, py::reinterpret_borrow<py::object>(flags));
    // The raw amplitude value, reused by any_positive and by every general check below.
    py::object amp_value = parameter_value(amp);
    // An amplitude of 0 keeps the RF off: its frequency and phase are not range-tested.
    bool amp_is_active = any_positive(amp_value);
    // General path: each hardware object checks the time edge and the amplitude, and frequency and
    // phase only for an active amplitude, each with its own unit.
    auto checks = [&](py::handle hw) {
        hardware_check_time_edge(hw, parameter_value(time), parameter_unit(time));
        hardware_check(hw, check_amp, amp_value, parameter_unit(amp));
        if (amp_is_active) {
            hardware_check(hw, check_freq, parameter_value(freq), parameter_unit(freq));
            hardware_check(hw, check_phase, parameter_value(phase), parameter_unit(phase));
        }
    };
    // For the package's own parameters, hardware_checks receives the time and the list of checks
    // together, so one hardware object's lookups are shared.
    auto own_checks = [&](py::handle hw) {
        if (amp_is_active)
            hardware_checks(hw, time, {{check_amp, amp}, {check_freq, freq}, {check_phase, phase}}, parameter_value,
                            parameter_unit);
        else
            hardware_checks(hw, time, {{check_amp, amp}}, parameter_value, parameter_unit);
    };
    // Only an exact list can take the own path; any other iterable is walked with the general
    // checks.
    if (PyList_CheckExact(hardware.ptr())) {
        // Indexed, as iterating the list would: a check that changes the list is seen.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hardware.ptr()); ++i) {
            py::object hw = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(hardware.ptr(), i));
            if (own)
                own_checks(hw);
            else
                checks(hw);
        }
    } else {
        for (py::handle hw : hardware) checks(hw);
    }
    // register_of runs only after every hardware check has passed, so a refused tone registers
    // none of its parameters.
    e->set(STE::kAmp, register_of(amp));
    e->set(STE::kFreq, register_of(freq));
    e->set(STE::kPhase, register_of(phase));
}

// A new registered Time of the fixed slope delay.
py::object slope_delay() {
    // The delay is DDSHardware.slope_time_delay, taken in nanoseconds.
    py::object delay = attr(g_globals.get("DDSHardware"), interned("slope_time_delay"));
    py::object ns = attr(g_globals.get("Units"), interned("ns"));
    // Each call builds and registers a new Time.
    return register_of(g_globals.get("Time")(delay, ns));
}

py::object set_slope_time(py::handle self, py::handle slope_time) {
    static PyObject *value = interned("_value").ptr();
    static PyObject *unit = interned("_unit").ptr();
    static PyObject *check_time = interned("check_time").ptr();
    // The keyword-names tuple is built once and kept for every later call.
    static PyObject *kwnames = [] {
        PyObject *t = PyTuple_Pack(1, interned("slope_time").ptr());
        if (!t) throw py::error_already_set();
        return t;
    }();
    Event *e = event_of(self);
    // Refused once the event is in a sequence, before any argument is looked at.
    refuse_if_added(self, "set_slope_time");
    require_quantity(self, "slope_time", slope_time, "time");
    // The slope time becomes part of the pulse: it describes the same shots as its values.
    require_aligned_values(self, e->name ? py::handle(e->name) : py::handle(Py_None),
                           {{"freq", e->f[STE::kFreq]},
                            {"phase", e->f[STE::kPhase]},
                            {"amp", e->f[STE::kAmp]},
                            {"time", e->f[kTime]},
                            {"slope_time", slope_time}});
    // Each hardware object behind the channel checks the value with slope_time=True and must then
    // be DDS; the first failure raises, and no field has been changed by then.
    py::object hardware = hardware_behind(g_globals, e->get(self, kChMask));
    for (py::handle hw : hardware) {
        py::object v = attr(slope_time, value), u = attr(slope_time, unit);
        PyObject *args[] = {hw.ptr(), v.ptr(), u.ptr(), Py_True};
        // nargsf counts hw and the two positional values; kwnames names the trailing Py_True, so
        // this calls hw.check_time(v, u, slope_time=True).
        checked(PyObject_VectorcallMethod(check_time, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
        if (domain_differs(hw, "DDS")) raise_attribute_error("Slope time can only be used on DDS Hardware!");
    }
    // The start delay, the slope time and the end delay are registered in this order, the two
    // delays as two separate Time objects.
    py::object start = slope_delay();
    py::object registered = register_of(slope_time);
    py::object end = slope_delay();
    e->set(STE::kSlopeStartDelay, std::move(start));
    e->set(STE::kSlopeTime, std::move(registered));
    e->set(STE::kSlopeEndDelay, std::move(end));
    // Returning self lets calls chain, as in SingleToneRFEvent(...).set_slope_time(t).
    return py::reinterpret_borrow<py::object>(self);
}

py::object set_pid_reference(py::handle self, py::handle pid_ch, py::handle adc_ch, py::handle ref_v,
                             py::handle unit) {
    Event *e = event_of(self);
    refuse_if_added(self, "set_pid_reference");
    py::object voltage = attr(g_globals.get("UnitType"), interned("voltage"));
    // The unit is checked in two stages, refuse_unit_text first and then membership in
    // UnitType.voltage, where -1 from PySequence_Contains is an error to raise.
    refuse_unit_text(voltage, "voltage", "Unknown voltage unit ", unit);
    int known = PySequence_Contains(voltage.ptr(), unit.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) {
        // Built as Python text: a unit's text form need not be encodable as UTF-8.
        py::str message = py::str("Unknown voltage unit ") + py::str(unit) + py::str("!") + units_taken(voltage, "voltage");
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
    // The arguments' kinds: the regulator's number, the ADC input's channel, a voltage as a
    // number in `unit`.
    require_int(pid_ch, [&] { return kind_name(self) + ".set_pid_reference() argument 'pid_ch'"; });
    // A ChannelMask passes at once; anything else goes through require_channel_mask.
    if (!is_channel_mask(adc_ch))
        require_channel_mask(adc_ch, kind_name(self) + ".set_pid_reference() argument 'adc_ch'", true);
    // Any object with a _unit attribute, such as a parameter, is refused: ref_v is a bare number
    // read in unit.
    if (has_attribute(ref_v, interned("_unit")))
        refuse_argument(kind_name(self) + ".set_pid_reference() argument 'ref_v'",
                        "a voltage as a number in the unit given, such as set_pid_reference(1, adc, 100, Units.mV)",
                        ref_v);
    py::object mask = e->get(self, kChMask);
    // Only the first hardware behind each mask is judged: the channel must be on DDS and the input
    // on DDS_ADC hardware.
    py::object dds_hw = first_hardware(mask);
    if (domain_differs(dds_hw, "DDS")) raise_attribute_error("PID can only be used on DDS Hardware!");
    py::object adc_hw = first_hardware(adc_ch);
    if (domain_differs(adc_hw, "DDS_ADC")) raise_attribute_error("PID can only be used on DDS Hardware!");
    py::object dds_slot = dds_hw.attr(interned("get_slot"))(mask);
    py::object adc_slot = adc_hw.attr(interned("get_slot"))(adc_ch);
    // The two slots are compared with !=, and a difference raises AttributeError.
    if (truth(checked(PyObject_RichCompare(dds_slot.ptr(), adc_slot.ptr(), Py_NE))))
        raise_attribute_error("ADC Channel and DDS Channel must be on the same card!");
    // The ADC's index, not its mask, is passed to to_refv as adc_ch, and the result is stored as
    // pid_ref.
    py::object adc_index = adc_hw.attr(interned("get_ADC_index"))(adc_ch);
    e->set(STE::kPidRef, dds_hw.attr(interned("to_refv"))(ref_v, unit, py::arg("pid_ch") = pid_ch,
                                                             py::arg("adc_ch") = adc_index));
    return py::reinterpret_borrow<py::object>(self);
}

py::object get_time(py::handle self) {
    Event *e = event_of(self);
    py::object time = e->get(self, kTime);
    py::object slope = e->get(self, STE::kSlopeTime);
    // Without a slope the stored time is returned as it is; otherwise time t and slope s give t +
    // delay + s + delay, added with the Time objects' own +.
    if (slope.is_none()) return time;
    py::object total = checked(PyNumber_Add(time.ptr(), e->get(self, STE::kSlopeStartDelay).ptr()));
    total = checked(PyNumber_Add(total.ptr(), slope.ptr()));
    return checked(PyNumber_Add(total.ptr(), e->get(self, STE::kSlopeEndDelay).ptr()));
}

// The slope fields are marked only when a slope was set, since they are None otherwise; pid_ref is
// not marked.
void mark(py::handle self) {
    Event *e = event_of(self);
    mark_event(self, e);
    mark_of(e->get(self, STE::kFreq));
    mark_of(e->get(self, STE::kPhase));
    mark_of(e->get(self, STE::kAmp));
    if (!e->get(self, STE::kSlopeTime).is_none()) {
        mark_of(e->get(self, STE::kSlopeTime));
        mark_of(e->get(self, STE::kSlopeStartDelay));
        mark_of(e->get(self, STE::kSlopeEndDelay));
    }
}

// Of the seven names, flags may be left out: a[6] is then null and the cached int 0 is used, the
// same default as py::arg("flags") = 0.
constexpr InitSpec kInit{"SingleToneRFEvent.__init__",
                         {"name", "ch_idx", "freq", "phase", "amp", "time", "flags"},
                         6,
                         [](PyObject *self, PyObject **a) {
                             // Created on first use and kept for every later call.
                             static PyObject *const zero = PyLong_FromLong(0);
                             construct(self, a[0], a[1], a[2], a[3], a[4], a[5], a[6] ? a[6] : zero);
                         }};

}  // namespace

void exec_event_singletonerfevent(py::module_ m) {
    enter_event_module(m, g_globals);
    // numpy is bound on the module for the np.any call in any_positive.
    m.attr("np") = import("numpy");
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"ChannelMask"});
    from_import(m, "velmarin_sequence_generator.hardware.hardware", {"DDSHardware", "Domain"});
    from_import(m, "velmarin_sequence_generator.hardware.system", {"System"});
    from_import(m, "velmarin_sequence_generator.hardware.units", {"Unit", "UnitType", "Units"});
    from_import(m, "velmarin_sequence_generator.parameter.parameter", {"Amp", "Freq", "Phase", "Time"});
    from_import(m, "velmarin_sequence_generator.event.event", {"Event"});
    bind_module_state(m, true);

    // Field names in slot order, kAmp through kSlopeTime.
    py::object cls = define_event_class<SingleToneRFEvent>(
        m, "SingleToneRFEvent", kFirstKindField,
        {"_amp", "_flags", "_freq", "_phase", "_pid_ref", "_slope_end_delay", "_slope_start_delay", "_slope_time"});
    def_method(cls, "__init__",
               {{"name", "str"}, {"ch_idx", "ChannelMask"}, {"freq", "Freq"}, {"phase", "Phase"}, {"amp", "Amp"},
                {"time", "Time"}, {"flags", "int"}, {"return", "None"}},
               construct, py::arg("name"), py::arg("ch_idx"), py::arg("freq"), py::arg("phase"),
               py::arg("amp"), py::arg("time"), py::arg("flags") = 0);
    // install_init runs after def_method, with kInit's names and construct.
    install_init<kInit>(cls);
    def_content(cls);
    add_own_mark(def_method(cls, "mark", {{"return", "None"}}, mark), mark);
    def_method(cls, "set_slope_time", {{"slope_time", "Time"}, {"return", "SingleToneRFEvent"}}, set_slope_time,
               py::arg("slope_time"));
    def_method(cls, "get_time", {{"return", "Time"}}, get_time);
    def_method(cls, "set_pid_reference",
               {{"pid_ch", "int"}, {"adc_ch", "ChannelMask"}, {"ref_v", "float"}, {"unit", "Unit"},
                {"return", "SingleToneRFEvent"}},
               set_pid_reference, py::arg("pid_ch"), py::arg("adc_ch"), py::arg("ref_v"),
               py::arg("unit"));
    document(cls,
             "One RF channel playing one tone for ``time``.\n\n"
             "``SingleToneRFEvent(name, ch_idx, freq, phase, amp, time, flags=0)``: ``ch_idx`` is a\n"
             "ChannelMask of one channel on DDS or quench hardware (ValueError for any other kind);\n"
             "``freq``, ``phase``, ``amp`` and ``time`` are Freq, Phase, Amp and Time parameters,\n"
             "single values or per-shot arrays (TypeError for a parameter of another quantity).\n"
             "Each is tested against the hardware's range (ValueError outside it); an amplitude of 0\n"
             "keeps the RF off, and its frequency and phase are then not range-tested. ``flags`` is\n"
             "an unsigned 32-bit word (TypeError when not a whole number, ValueError when it does not\n"
             "fit). Once the event is added to a sequence its setters raise RuntimeError.",
             {
                 {"content_v", "Return the values of the event's document entry, in the order of ``content_k``."},
                 {"content_k", "Return the keys of the event's document entry."},
                 {"mark", "Mark the event and the parameters it references for the next export."},
                 {"set_slope_time",
                  "Ramp the amplitude in and out over ``slope_time`` (a Time) and return the event.\n\n"
                  "The event's duration grows by the slope time and the fixed slope delays before and\n"
                  "after it. Raises TypeError for a parameter of another quantity, ValueError for a time\n"
                  "outside the hardware's range, AttributeError on hardware other than DDS, and\n"
                  "RuntimeError once the event was added to a sequence."},
                 {"get_time",
                  "Return the event's duration as a Time: ``time``, plus the slope time and its delays\n"
                  "when a slope is set."},
                 {"set_pid_reference",
                  "Set the reference of the channel's PID regulator and return the event.\n\n"
                  "``pid_ch`` is the regulator's number, ``adc_ch`` the ChannelMask of the ADC input it\n"
                  "reads (on the same DDS card), ``ref_v`` the reference voltage in ``unit`` (a voltage\n"
                  "unit of Units). Raises ValueError for a unit that is no voltage unit, AttributeError\n"
                  "when the channel is not DDS, the input is not a DDS ADC or the two are on different\n"
                  "cards, and RuntimeError once the event was added to a sequence."},
             });
}

}  // namespace vsg
