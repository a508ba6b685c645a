// velmarin_sequence_generator.hardware.hardware: the models of the control hardware.
//
// `Domain` names the kind of a hardware object; `Hardware` is the base of the six kinds.
// A kind declares its machine constants as class attributes; the base converts values to
// machine words and back through a bounded LRU cache, and checks words and times against
// the kind's limits. The classes are plain Python classes made with type(); a method that
// another method uses is looked up on the object at call time, so overrides take effect,
// and every value a script sees is what numpy gives, in the order written below.
//
// Fast paths, none of them visible to a script: a lookup that finds this module's own
// function runs its C++ body directly (`Bound`); single values of a few exact types are
// computed in C++ (scalar_math.hpp); a new object's cache keeps its entries compactly
// (conversion_cache.hpp); and where the class's plan and the instance __dict__ show that
// every step is this module's own (`Known`), a single number's conversion runs in one
// fused pass. Conversions, checks and channel tables: hardware_conversions.cpp,
// hardware_checks.cpp, hardware_channels.cpp.
#include "velmarin_sequence_generator/hardware/hardware_internal.hpp"

#include "support/values.hpp"

namespace vsg {

namespace hardware_detail {
// Set below by exec_hardware_hardware. It is null until then, and each run of that function points
// it at a newly allocated Ctx.
const Ctx *g_ctx = nullptr;
}  // namespace hardware_detail

using namespace hardware_detail;

// The module is built in a fixed order: the context and its interned names, the imports, the numpy
// handles, Domain, then Hardware and its six kinds. Those are followed by their method annotations
// and docstrings. Each kind is made after Hardware because Hardware is its base.
void exec_hardware_hardware(py::module_ m) {
    // The context is never freed. Every method below captures `cp`, a raw pointer to it, so it has
    // to outlive the classes that hold those methods.
    Ctx &c = *new Ctx();  // see Ctx
    g_ctx = &c;
    // Binds the globals table to the module, so names such as ChannelMask and Units are looked up
    // there when a method runs, not fixed now.
    c.globals.attach(m);
    // Raw pointers to interned names, with no reference held here. N's result is kept for the life
    // of the interpreter, as noted further down.
    c.cache_name = N("_conversion_cache").ptr();
    c.max_name = N("_max_cache_size").ptr();
    // c.fields[i] is the i-th name of the list below, so the list must not outgrow the fields
    // array.
    int field = 0;
    for (const char *name : {"_channel_dict", "_hardware_channel_dict", "_channels", "_id", "_n_cards"})
        c.fields[field++] = N(name).ptr();

    py::module_ numpy = import("numpy");
    m.attr(N("np")) = numpy;
    from_import(m, "velmarin_sequence_generator.hardware.units", {"Unit", "Units", "UnitType", "machine_units"});
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"DEFAULT_CHANNEL", "ChannelMask"});
    from_import(m, "enum", {"Enum"});
    from_import(m, "typing", {"Any"});
    py::module_ logging = import("logging");
    m.attr(N("logging")) = logging;
    m.attr(N("logger")) = logging.attr(N("getLogger"))(m.attr(N("__name__")));

    // numpy's functions and scalar types are fetched once, here. Rebinding numpy.round or the like
    // after this module has run does not reach these methods.
    c.np_round = numpy.attr(N("round"));
    c.np_any = numpy.attr(N("any"));
    c.np_all = numpy.attr(N("all"));
    c.np_mod = numpy.attr(N("mod"));
    c.np_isfinite = numpy.attr(N("isfinite"));
    c.np_floor = numpy.attr(N("floor"));
    c.uint16 = numpy.attr(N("uint16"));
    c.int32 = numpy.attr(N("int32"));
    c.uint32 = numpy.attr(N("uint32"));
    c.uint64 = numpy.attr(N("uint64"));
    // numpy's scalar types and dtypes, shared with the other modules.
    c.nt = numpy_types();
    // Type objects kept as raw pointers, read from the Unit class and from numpy. The two dtype
    // objects below are made once, not on each call.
    c.unit_type = reinterpret_cast<PyTypeObject *>(m.attr(N("Unit")).ptr());
    c.bool_type = reinterpret_cast<PyTypeObject *>(numpy.attr(N("bool")).ptr());
    c.float64_type = reinterpret_cast<PyTypeObject *>(numpy.attr(N("float64")).ptr());
    c.float64_dtype = numpy.attr(N("dtype"))(numpy.attr(N("float64")));
    c.int64_dtype = numpy.attr(N("dtype"))(numpy.attr(N("int64")));
    py::module_ builtins = import("builtins");
    // Interned: the very objects by which the hardware's own cache knows the conversions.
    c.time_name = py::reinterpret_borrow<py::str>(N("to_time"));
    c.time_label = py::str("Time");
    c.super_ = builtins.attr(N("super"));
    c.range = builtins.attr(N("range"));
    c.empty_tuple = py::tuple();

    // Captured by value in every method lambda; it stays valid because Ctx is never freed.
    Ctx *cp = &c;
    py::object Units = m.attr(N("Units"));
    py::object machine_units = m.attr(N("machine_units"));
    py::object np_array = numpy.attr(N("array"));

    // --- Domain -----------------------------------------------------------------
    py::object Domain = make_enum(m, "Domain",
                                  {{"READOUT", 0},
                                   {"DIGITAL", 1},
                                   {"DDS", 2},
                                   {"QUENCH", 3},
                                   {"QUBIT", 4},
                                   {"DDS_ADC", 5},
                                   {"QUENCH_ADC", 6},
                                   {"FASTINO", 7}});
    // Each hardware class below sets its class attribute `domain` to one member of this enum.
    m.attr(N("Domain")) = Domain;

    // --- Hardware ---------------------------------------------------------------
    {
        // Hardware's class annotations are real typing objects: numpy.uint, ndarray[Any,
        // dtype[float64]] and tuple[that array, Unit]. They are built now from the imported
        // modules, whereas the method annotations further down are plain source texts.
        py::object Any = m.attr(N("Any"));
        py::object np_uint = numpy.attr(N("uint"));
        py::object float64_array =
            numpy.attr(N("ndarray"))[py::make_tuple(Any, numpy.attr(N("dtype"))[numpy.attr(N("float64"))])];
        py::object range_pair = builtins.attr(N("tuple"))[py::make_tuple(float64_array, m.attr(N("Unit")))];
        py::dict annotations;
        for (const char *name : {"_freq_res_steps", "_phase_res_steps", "_amp_res_steps", "_time_resolution_ns"})
            annotations[name] = np_uint;
        for (const char *name : {"_freq_max", "_freq_min", "_amp_max", "_amp_min"}) annotations[name] = range_pair;
        annotations["_time_min_edge_ns"] = np_uint;
        annotations["_channel_dict"] = builtins.attr(N("dict"))[py::make_tuple(Any, m.attr(N("ChannelMask")))];
        annotations["_hardware_channel_dict"] = builtins.attr(N("dict"))[py::make_tuple(Any, Any)];
        annotations["_channels"] = m.attr(N("ChannelMask"));
        annotations["_id"] = builtins.attr(N("int"));
        annotations["domain"] = Domain;
        Namespace ns;
        // A class-level _id of None, so a hardware object that no device has numbered reads None.
        // number_hardware in device.cpp gives each object its list position as _id.
        ns.set("__annotations__", annotations).set("_id", py::none());
        // The list fixes the order of the class's methods, as make_kind does in device.cpp. The
        // def_method calls below then give each listed name its body.
        ns.methods({"__init__", "_get_cache_key", "_cache_conversion", "_get_cached_conversion", "channel",
                    "log_conversion", "to_amp", "to_freq", "to_phase", "to_time", "from_amp", "from_freq",
                    "from_phase", "from_time", "check_freq", "check_amp", "check_phase", "check_time",
                    "get_min_edge_time", "get_time_resolution", "__repr__", "get_num_channels"});
        py::object cls = make_class(m, "Hardware", py::make_tuple(), ns.ns);
        m.attr(N("Hardware")) = cls;

        // Every object gets its own empty compact cache and a limit of 100000 entries. Subclass
        // __init__s reach this through super(): DIOHardware's does, FastinoHardware's does not.
        def_method(cls, "__init__", [](py::object self) {
            self.attr(NAME("_conversion_cache")) = conversion_cache::make();
            self.attr(NAME("_max_cache_size")) = 100000;
            keep_watched_dict(self);
        });
        // The function objects def_method returns are stored in the context. This lets a method
        // lookup that lands on this module's own function be recognised and its C++ body run
        // directly. An override on a subclass or instance makes the lookup find something else, so
        // the Python path is taken.
        c.own_cache_key = def_method(
            cls, "_get_cache_key",
            [cp](py::object self, py::object func_name, py::object value, py::object unit) {
                return get_cache_key(*cp, func_name, value, unit);
            },
            py::arg("func_name"), py::arg("value"), py::arg("unit"));
        c.own_store = def_method(
            cls, "_cache_conversion",
            [cp](py::object self, py::object func_name, py::object value, py::object unit, py::object result) {
                return cache_conversion(*cp, self, func_name, value, unit, result);
            },
            py::arg("func_name"), py::arg("value"), py::arg("unit"), py::arg("result"));
        c.own_cached = def_method(
            cls, "_get_cached_conversion",
            [cp](py::object self, py::object func_name, py::object value, py::object unit) {
                return get_cached_conversion(*cp, self, func_name, value, unit);
            },
            py::arg("func_name"), py::arg("value"), py::arg("unit"));
        // The base answers an empty ChannelMask whatever keywords it is given. ChannelMask is read
        // from the module globals at each call, and the six kinds replace this method.
        def_method(cls, "channel",
                   [cp](py::object self, py::kwargs kwargs) { return cp->globals.get("ChannelMask")(); });
        // Kept like the cache methods, so that the conversion path can tell whether log_conversion
        // has been overridden.
        c.own_log = def_method(
            cls, "log_conversion",
            [cp](py::object self, py::object name, py::object value, py::object converted_value, py::object unit,
                 py::object func) { log_conversion(*cp, self, name, value, converted_value, unit, func); },
            py::arg("name"), py::arg("value"), py::arg("converted_value"), py::arg("unit"), py::arg("func"));

        // The rows of the amplitude, frequency and phase conversions (never freed, like Ctx).
        auto *amp = new WordKind{"to_amp", "_amp_res_steps", "from_amp", "Amplitude", c.uint16, sm::Kind::u16,
                                 0.0, 65535.0, "0 to 65535", false, kToAmp, kFromAmp, kAmpSteps, kAmpMax, kAmpMin, {}, {}, {}, {}, {}, {}};
        // Each row holds the name of its to-method, its steps attribute, its from-method and its
        // message label. It also holds the numpy type and scalar kind of the word, and the word's
        // range as numbers and as message text. For example, frequency words run from -2147483648
        // to 2147483647 as int32.
        auto *freq = new WordKind{"to_freq", "_freq_res_steps", "from_freq", "Frequency", c.int32, sm::Kind::i32,
                                  -2147483648.0, 2147483647.0, "-2147483648 to 2147483647", false, kToFreq, kFromFreq,
                                  kFreqSteps, kFreqMax, kFreqMin, {}, {}, {}, {}, {}, {}};
        // The phase row differs from the other two: its flag is true, and kConstantCount stands in
        // both range-constant places. Phase has no _phase_min or _phase_max, and check_phase below
        // accepts every word.
        auto *phase = new WordKind{"to_phase", "_phase_res_steps", "from_phase", "Phase", c.uint16, sm::Kind::u16,
                                   0.0, 65535.0, "0 to 65535", true, kToPhase, kFromPhase, kPhaseSteps,
                                   kConstantCount, kConstantCount, {}, {}, {}, {}, {}, {}};
        // check_freq and check_amp read these rows through cp.
        c.amp = amp;
        c.freq = freq;
        c.phase = phase;
        // Each row gets its names as interned str objects, then its to-method. kc points at a row
        // that is never freed, so the lambda may keep it.
        for (WordKind *k : {amp, freq, phase}) {
            k->name_obj = py::reinterpret_borrow<py::str>(N(k->cache_name));
            k->label_obj = py::str(k->label);
            k->steps_obj = py::reinterpret_borrow<py::str>(N(k->steps_attr));
            k->back_name_obj = py::reinterpret_borrow<py::str>(N(k->back_name));
            const WordKind *kc = k;
            k->to_fn = def_method(
                cls, k->cache_name,
                [cp, kc](py::object self, py::object value, py::object unit) {
                    return to_machine(*cp, kc, self, value, unit);
                },
                py::arg("value"), py::arg("unit"));
        }
        // Time has no word row: to_machine is called with a null kind, and that is its time path.
        c.own_to_time = def_method(
            cls, "to_time",
            [cp](py::object self, py::object value, py::object unit) { return to_machine(*cp, nullptr, self, value, unit); },
            py::arg("value"), py::arg("unit"));
        // The four conversion names in the order amp, freq, phase, time. This is the same order as
        // the tuple given to conversion_cache::init, and these are the very objects the cache keys
        // by (see time_name above).
        c.conv_names[0] = amp->name_obj.ptr();
        c.conv_names[1] = freq->name_obj.ptr();
        c.conv_names[2] = phase->name_obj.ptr();
        c.conv_names[3] = c.time_name.ptr();
        conversion_cache::init(py::make_tuple(amp->name_obj, freq->name_obj, phase->name_obj, c.time_name));
        // Sorts the attribute names that a conversion's steps depend on into methods, constants,
        // the cache and its size limit. The Known check of the header judges a class and an
        // instance __dict__ by these roles.
        for (const char *name : {"to_amp", "to_freq", "to_phase", "to_time", "from_amp", "from_freq", "from_phase",
                                 "from_time", "_get_cache_key", "_get_cached_conversion", "_cache_conversion",
                                 "log_conversion", "check_freq", "check_amp", "check_phase", "check_time"})
            c.roles.add(N(name).ptr(), NameRole::method);
        for (const char *name : kConstantNames) c.roles.add(N(name).ptr(), NameRole::constant);
        c.roles.add(c.cache_name, NameRole::cache);
        c.roles.add(c.max_name, NameRole::max_size);
        for (WordKind *k : {amp, freq, phase}) {
            const WordKind *kc = k;
            // The from-methods go from word to physical value. from_word computes the value in
            // C++, and object_of turns the result into the Python object a script receives.
            k->from_fn = def_method(
                cls, k->back_name,
                [cp, kc](py::object self, py::object value, py::object unit) {
                    return object_of(*cp, from_word(*cp, *kc, self, value, unit));
                },
                py::arg("value"), py::arg("unit"));
        }
        // from_time never reads the object: a time in ns depends only on `unit`, not on the
        // hardware's constants.
        c.own_from_time = def_method(
            cls, "from_time",
            [cp](py::object self, py::object value, py::object unit) {
                return object_of(*cp, from_time(*cp, value, unit));
            },
            py::arg("value"), py::arg("unit"));
        // Known is worked out at each call, so an instance attribute set after construction is
        // taken into account. Words are compared with the kind's _freq_min/_freq_max pairs (a 0-d
        // array and a Unit). Those pairs are set on DDSHardware and QuenchHardware, not on
        // Hardware itself.
        c.own_check_freq = def_method(
            cls, "check_freq",
            [cp](py::object self, py::object value, py::object unit) {
                Known known = known_of(*cp, self);
                check_bounds(*cp, self, value, unit, *cp->freq, "Frequency ", "_freq_min", "_freq_max", known);
            },
            py::arg("value"), py::arg("unit"));
        c.own_check_amp = def_method(
            cls, "check_amp",
            [cp](py::object self, py::object value, py::object unit) {
                Known known = known_of(*cp, self);
                check_bounds(*cp, self, value, unit, *cp->amp, "Amplitude ", "_amp_min", "_amp_max", known);
            },
            py::arg("value"), py::arg("unit"));
        // Every phase word is accepted. The parameter is named degree, so a keyword call must pass
        // degree=, not value=.
        c.own_check_phase = def_method(
            cls, "check_phase", [](py::object self, py::object degree, py::object unit) {}, py::arg("degree"),
            py::arg("unit"));
        // edge defaults to False. Further keywords, such as DDSHardware's slope_time and
        // QuenchHardware's shaping, are taken and ignored here, so a caller may pass them to any
        // kind.
        c.own_check_time = def_method(
            cls, "check_time",
            [cp](py::object self, py::object value, py::object unit, py::object edge, py::kwargs kwargs) {
                check_time(*cp, self, value, unit, edge);
            },
            py::arg("value"), py::arg("unit"), py::arg("edge") = false);
        // Each method reads its constant in ns from the object (so the class's value unless
        // shadowed), divides it by unit.value and forces a Python float. On DDSHardware, for
        // example, the edge constant is the 1296 ns of its docstring before the division.
        for (auto [method, constant] : {std::pair{"get_min_edge_time", "_time_min_edge_ns"},
                                        std::pair{"get_time_resolution", "_time_resolution_ns"}}) {
            py::handle name = N(constant);  // kept for the life of the interpreter
            def_method(
                cls, method,
                [name](py::object self, py::object unit) {
                    return checked(PyNumber_Float(div(self.attr(name), unit.attr(NAME("value"))).ptr()));
                },
                py::arg("unit"));
        }
        // The text is the class name, ": " and the str of _channels.
        def_method(cls, "__repr__", [](py::object self) {
            // The text of the channels, which may hold the hardware again.
            RecursionGuard guard(" while getting the repr of hardware");
            py::str name(py::type::of(self).attr(N("__name__")));
            return py::str(name + py::str(": ") + py::str(self.attr(N("_channels"))));
        });
        // The count is the number of entries in _channel_dict. FastinoHardware replaces this with
        // cards × channels per card.
        def_method(cls, "get_num_channels", [](py::object self) { return py::int_(py::len(self.attr(N("_channel_dict")))); });
    }
    // Every kind below has Hardware as its only base.
    py::object Hardware = m.attr(N("Hardware"));
    py::tuple hw_bases = py::make_tuple(Hardware);

    // A range limit is a pair of a 0-d numpy array and a Unit, matching the tuple annotation
    // above. For example, range_pair(400.0, "MHz") is (array(400.0), Units.MHz).
    auto range_pair = [&](double v, const char *unit_name) {
        return py::make_tuple(np_array(v), Units.attr(unit_name));
    };

    // --- DDSHardware --------------------------------------------------------------
    {
        // The docstrings at the end restate these constants as written numbers. A change here has
        // to be repeated there by hand.
        Namespace ns;
        ns.set("domain", Domain.attr(N("DDS")));
        ns.set("_freq_res_steps", machine_units["1Ghz"]);
        ns.set("_phase_res_steps", machine_units["2pi"]);
        ns.set("_amp_res_steps", machine_units["100%"]);
        // One tick in ns, the reciprocal of machine_units["1ns"]. This is the 8 ns grid of the
        // docstring, and the edge and slope limits below are whole multiples of it.
        py::object resolution = div(py::int_(1), machine_units["1ns"]);
        ns.set("_time_resolution_ns", resolution);
        ns.set("_voltage_resolution_mV", div(py::int_(1), machine_units["1mV"]));
        ns.set("_freq_max", range_pair(400.0, "MHz"));
        ns.set("_freq_min", range_pair(10.0, "MHz"));
        ns.set("_amp_max", range_pair(100.0, "percent"));
        ns.set("_amp_min", range_pair(0.0, "percent"));
        // 162 ticks: 162 × 8 = 1296 ns between edges.
        ns.set("_time_min_edge_ns", mul(py::int_(162), resolution));
        // Channels per card slot. device.cpp's checked_slots reads this to bound slot numbers,
        // since a channel is numbered slot × 4 + index there.
        ns.set("_channels_per_slot", py::int_(4));
        ns.set("_tones_per_channel", py::int_(1));
        ns.methods({"__init__", "channel"});
        // A nested enum, given the qualified name "DDSHardware.SlopeTime".
        ns.set("SlopeTime", make_enum(m, "SlopeTime", {{"SLOWEST", 0}, {"SLOW", 1}, {"MEDIUM", 2}, {"FAST", 3}},
                                      "DDSHardware.SlopeTime"));
        py::object ns_value = Units.attr(N("ns")).attr(NAME("value"));
        // Slope limits in the units' base. The longest is 262143 ticks × 8 ns = 2097144 ns
        // (2097.144 us); the shortest is 6 × 8 = 48 ns, each times Units.ns.value. get_slope_time
        // divides them by the unit asked for.
        ns.set("slope_time_max", mul(mul(py::int_(262143), resolution), ns_value));
        ns.set("slope_time_min", mul(mul(py::int_(6), resolution), ns_value));
        // A fixed 400 ns, not a multiple of the tick constant.
        ns.set("slope_time_delay", mul(py::int_(400), ns_value));
        ns.methods({"get_slope_time", "check_time"});
        ns.set("PIDStateChangeType",
               make_enum(m, "PIDStateChangeType", {{"NONE", 0}, {"ACTIVATE", 1}, {"RESET", 2}, {"OVERRIDE", 3}},
                         "DDSHardware.PIDStateChangeType"));
        // 300 mV in the units' base. to_refv compares value × unit.value with it.
        ns.set("reference_voltage_max", mul(py::float_(300.0), Units.attr(N("mV")).attr(NAME("value"))));
        ns.methods({"to_refv", "get_slot"});
        py::object cls = make_class(m, "DDSHardware", hw_bases, ns.ns);
        m.attr(N("DDSHardware")) = cls;
        py::handle cls_h = cls;  // the class outlives its methods' captures

        // DDSHardware is the one kind called with true here. __init__ and channel are listed in
        // ns.methods but get no def_method body in this block.
        def_slot_table(cp, cls, true);
        c.dds_cls = cls;
        // A classmethod, so cls is the class even when called on an object, and a subclass's
        // slope_time_max/min take effect. For example, SLOW with Units.us gives 3.0 × us.value /
        // us.value = 3.0. FAST with Units.ns gives 6 × 8 × ns.value / ns.value = 48.
        def_classmethod(
            cls, "get_slope_time",
            [cp](py::object cls, py::object slope, py::object unit) -> py::object {
                py::object slope_time = cls.attr(N("SlopeTime"));
                // None for anything that is not a member, without comparing it (a parameter
                // compared with a member would refuse the member as no parameter).
                if (!is_instance(slope, slope_time)) return py::none();
                py::object us = cp->globals.get("Units").attr(N("us")).attr(NAME("value"));
                // The four members are compared in turn. A member that matches none of them falls
                // through to the None at the end.
                if (truth(cmp(slope, slope_time.attr(N("SLOWEST")), Py_EQ)))
                    return div(cls.attr(N("slope_time_max")), unit.attr(NAME("value")));
                if (truth(cmp(slope, slope_time.attr(N("SLOW")), Py_EQ)))
                    return div(mul(py::float_(3.0), us), unit.attr(NAME("value")));
                if (truth(cmp(slope, slope_time.attr(N("MEDIUM")), Py_EQ)))
                    return div(mul(py::float_(1.2), us), unit.attr(NAME("value")));
                if (truth(cmp(slope, slope_time.attr(N("FAST")), Py_EQ)))
                    return div(cls.attr(N("slope_time_min")), unit.attr(NAME("value")));
                return py::none();
            },
            py::arg("cls"), py::arg("slope"), py::arg("unit"));
        // The base time check runs first, through base_check_time with this class, so edge= works
        // as in Hardware. The slope range is checked only when slope_time is given and true.
        c.own_dds_check_time = def_method(
            cls, "check_time",
            [cp, cls_h](py::object self, py::object value, py::object unit, py::kwargs kwargs) {
                base_check_time(*cp, cls_h, self, value, unit, kwargs);
                if (!truth(keyword(kwargs, NAME("slope_time")))) return;
                py::object max = self.attr(N("slope_time_max"));
                py::object min = self.attr(N("slope_time_min"));
                // any() reduces an array of comparisons, so one time out of range refuses the
                // whole call. The message shows the value and both limits divided by unit.value.
                if (any(*cp, cmp(value, max, Py_GT)) || any(*cp, cmp(value, min, Py_LT))) {
                    py::object unit_value = unit.attr(NAME("value"));
                    py::tuple limits = py::make_tuple(div(min, unit_value), div(max, unit_value));
                    raise_value_error("SlopeTime " + formatted_text(div(value, unit_value)) + " is out of range" + kBlanks21 +
                                      formatted_text(limits) + "!");
                }
            },
            py::arg("value"), py::arg("unit"));
        // Checks run in order: a value carrying _unit, then channels that are no int, then a unit
        // that is no voltage unit, then the range, then the fit of the word. Each check raises
        // before any bit of the word is formed.
        def_method(
            cls, "to_refv",
            [cp](py::object self, py::object value, py::object unit, py::object pid_ch,
                 py::object adc_ch) -> py::object {
                // A voltage is a number in `unit`; a parameter carries a unit of its own.
                if (has_attribute(value, NAME("_unit")))
                    refuse_argument("DDSHardware.to_refv() argument 'value'",
                                    "a voltage as a number in the unit given, such as to_refv(100, Units.mV)", value);
                require_int(pid_ch, [] { return std::string("DDSHardware.to_refv() argument 'pid_ch'"); });
                require_int(adc_ch, [] { return std::string("DDSHardware.to_refv() argument 'adc_ch'"); });
                // The voltage units are read from UnitType.voltage at call time. refuse_unit_text
                // sees the unit first, then the membership test runs; a result of -1 means the
                // test itself raised.
                py::object voltage_units = cp->globals.get("UnitType").attr(N("voltage"));
                refuse_unit_text(voltage_units, "voltage", "Unknown voltage unit ", unit);
                int contained = PySequence_Contains(voltage_units.ptr(), unit.ptr());
                if (contained < 0) throw py::error_already_set();
                if (!contained) {
                    py::str message = py::str("Unknown voltage unit " + formatted_text(unit) + "!") +
                                      units_taken(voltage_units, "voltage");
                    PyErr_SetObject(PyExc_ValueError, message.ptr());
                    throw py::error_already_set();
                }
                // The upper bound is checked in the units' base, value × unit.value against 300
                // mV. A negative voltage is refused on the number itself.
                py::object millivolts = mul(value, unit.attr(NAME("value")));
                py::object max = self.attr(N("reference_voltage_max"));
                if (truth(cmp(millivolts, max, Py_GT)) || truth(cmp(value, py::int_(0), Py_LT)))
                    raise_value_error("Voltage " + formatted_text(value) + " " + formatted_text(unit.attr(NAME("name"))) +
                                      " outside of ADC voltage range 0 - " + formatted_text(max) + " " +
                                      formatted_text(cp->globals.get("Units").attr(N("mV")).attr(NAME("name"))) + "!");
                // The code counts steps of 1/25 mV (the reciprocal of machine_units["1mV"]),
                // rounded half to even by numpy. For example, 100 mV gives 100 / 0.04 = 2500.
                py::object code = cp->np_round(div(mul(value, unit.attr(NAME("value"))), self.attr(N("_voltage_resolution_mV"))));
                // A code outside the 14-bit field (NaN included) is refused, not cut.
                if (!(truth(cmp(code, py::int_(0), Py_GE)) && truth(cmp(code, py::int_(16383), Py_LE))))
                    raise_value_error("Voltage " + formatted_text(value) + " " + formatted_text(unit.attr(NAME("name"))) +
                                      " does not fit the machine word (0 to 16383 steps)!");
                // The code fills bits 0-13, adc_ch is shifted to bit 14, and the low 3 bits of
                // pid_ch go in from bit 15. For example, pid_ch 2, adc_ch 1 and code 2500 give
                // 65536 | 16384 | 2500 = 84420; a pid_ch of 9 counts as 1.
                py::object pid_bits = checked(PyNumber_Lshift(
                    checked(PyNumber_And(pid_ch.ptr(), py::int_(7).ptr())).ptr(), py::int_(15).ptr()));
                py::object adc_bits = checked(PyNumber_Lshift(cp->uint32(adc_ch).ptr(), py::int_(14).ptr()));
                py::object code_bits = checked(PyNumber_And(cp->uint32(code).ptr(), py::int_(16383).ptr()));
                py::object word = checked(PyNumber_Or(pid_bits.ptr(), adc_bits.ptr()));
                return checked(PyNumber_Or(word.ptr(), code_bits.ptr()));
            },
            py::arg("value"), py::arg("unit"), py::arg("pid_ch") = 0, py::arg("adc_ch") = 0);
        // Part 0 of a channel's key is its slot, and DDSADCHardware uses part 1 for the position
        // within the card. get_slot finds the channel whose mask equals the one given.
        def_mask_key_part(cls, "get_slot", 0);
    }

    // --- DIOHardware --------------------------------------------------------------
    {
        // All digital outputs form one channel, on the same 8 ns tick as DDS.
        Namespace ns;
        ns.set("domain", Domain.attr(N("DIGITAL")));
        py::object resolution = div(py::int_(1), machine_units["1ns"]);
        ns.set("_time_resolution_ns", resolution);
        // 10 ticks: 10 × 8 = 80 ns between edges.
        ns.set("_time_min_edge_ns", mul(py::int_(10), resolution));
        ns.set("_n_cam_ions_max", py::int_(10));
        ns.methods({"__init__", "channel"});
        py::object cls = make_class(m, "DIOHardware", hw_bases, ns.ns);
        m.attr(N("DIOHardware")) = cls;
        py::handle cls_h = cls;
        // Hardware.__init__ runs first, through super() on this class, so the object has its
        // conversion cache before its single channel is set up.
        def_method(cls, "__init__", [cp, cls_h](py::object self) {
            cp->super_(cls_h, self).attr(N("__init__"))();
            init_single_channel(*cp, self);
        });
        def_single_channel(cls);
    }

    // --- QuenchHardware -----------------------------------------------------------
    {
        py::object np_uint = numpy.attr(N("uint"));
        Namespace ns;
        ns.set("domain", Domain.attr(N("QUENCH")));
        ns.set("_freq_res_steps", machine_units["1Ghz"]);
        ns.set("_phase_res_steps", machine_units["2pi"]);
        ns.set("_amp_res_steps", machine_units["100%"]);
        // Half the DDS tick: 8 / 2 = 4 ns.
        py::object resolution = div(div(py::int_(1), machine_units["1ns"]), py::int_(2));
        ns.set("_time_resolution_ns", resolution);
        ns.set("_freq_max", range_pair(400.0, "MHz"));
        ns.set("_freq_min", range_pair(0.06, "MHz"));
        ns.set("_amp_max", range_pair(100.0, "percent"));
        ns.set("_amp_min", range_pair(0.0, "percent"));
        // These limits are wrapped in numpy.uint: 34 × 4 = 136 ns for edges and for shaping, and
        // 10 × 4 = 40 ns for the shaping interval.
        ns.set("_time_min_edge_ns", np_uint(mul(py::int_(34), resolution)));
        ns.set("_time_min_shaping_ns", np_uint(mul(py::int_(34), resolution)));
        ns.set("_time_min_shaping_interval_ns", np_uint(mul(py::int_(10), resolution)));
        // 8 channels per slot with up to 4 tones each. checked_slots in device.cpp reads the
        // per-slot count when it bounds the slots given to add_quench_cards.
        ns.set("_channels_per_slot", py::int_(8));
        ns.set("_tones_per_channel", py::int_(4));
        ns.set("_freq_interpolator_max_order", py::int_(2));
        ns.set("_phase_interpolator_max_order", py::int_(1));
        ns.set("_amp_interpolator_max_order", py::int_(3));
        ns.methods({"__init__", "channel", "check_time"});
        py::object cls = make_class(m, "QuenchHardware", hw_bases, ns.ns);
        m.attr(N("QuenchHardware")) = cls;
        py::handle cls_h = cls;
        def_slot_table(cp, cls, false);
        c.quench_cls = cls;
        c.own_quench_check_time = def_method(
            cls, "check_time",
            [cp, cls_h](py::object self, py::object value, py::object unit, py::kwargs kwargs) {
                // As for DDS, the base check runs first, and the shaping minimum is checked only
                // when shaping is true. Any time in an array below 136 ns refuses the call, and
                // the minimum is shown divided by unit.value.
                base_check_time(*cp, cls_h, self, value, unit, kwargs);
                if (!truth(keyword(kwargs, NAME("shaping")))) return;
                py::object min_shaping = self.attr(N("_time_min_shaping_ns"));
                if (any(*cp, cmp(value, min_shaping, Py_LT)))
                    raise_value_error("Shaping time " + formatted_text(value) +
                                      " can not be smaller than the minimum shaping time " +
                                      formatted_text(div(min_shaping, unit.attr(NAME("value")))) + " " + formatted_text(unit.attr(NAME("name"))) +
                                      "!");
            },
            py::arg("value"), py::arg("unit"));
    }

    // --- DDSADCHardware and QuenchADCHardware ---------------------------------------
    for (auto [name, domain, per_slot] : {std::tuple{"DDSADCHardware", "DDS_ADC", 2},
                                          std::tuple{"QuenchADCHardware", "QUENCH_ADC", 8}}) {
        // One loop makes both kinds; they differ in name, domain and channels per slot (2 or 8).
        // Only DDSADCHardware gets get_ADC_index and get_slot.
        bool dds_adc = std::string(name) == "DDSADCHardware";
        Namespace ns;
        ns.set("domain", Domain.attr(domain));
        ns.set("_channels_per_slot", py::int_(per_slot));
        ns.methods({"__init__", "channel"});
        if (dds_adc) ns.methods({"get_ADC_index", "get_slot"});
        py::object cls = make_class(m, name, hw_bases, ns.ns);
        m.attr(name) = cls;
        def_slot_table(cp, cls, false);
        if (dds_adc) {
            // get_ADC_index answers part 1 of the matching channel's key, its position 0 or 1
            // within the card.
            def_mask_key_part(cls, "get_ADC_index", 1);
            def_mask_key_part(cls, "get_slot", 0);
        }
    }

    // --- FastinoHardware ------------------------------------------------------------
    {
        Namespace ns;
        ns.set("domain", Domain.attr(N("FASTINO")));
        // A plain 392 ns, not derived from machine_units. It is both the tick and the minimum edge
        // time.
        ns.set("_time_resolution_ns", py::int_(392));
        ns.set("_time_min_edge_ns", py::int_(392));
        ns.set("_voltage_max", range_pair(10.0, "V"));
        ns.set("_voltage_min", range_pair(-10.0, "V"));
        ns.set("_channels_per_slot", py::int_(32));
        ns.methods({"__init__", "channel", "get_num_channels"});
        py::object cls = make_class(m, "FastinoHardware", hw_bases, ns.ns);
        m.attr(N("FastinoHardware")) = cls;
        // The card set is addressed as one channel; it keeps no conversion cache.
        def_method(
            cls, "__init__",
            [cp](py::object self, py::object n_cards) {
                // n_cards is stored before the channel is set up; get_num_channels reads it at
                // each call.
                self.attr(N("_n_cards")) = n_cards;
                init_single_channel(*cp, self);
            },
            py::arg("n_cards"));
        def_single_channel(cls);
        // For example, 3 cards give 3 × 32 = 96 channels. Unlike the base method, the count does
        // not come from _channel_dict.
        def_method(cls, "get_num_channels",
                   [](py::object self) { return mul(self.attr(N("_n_cards")), self.attr(N("_channels_per_slot"))); });
    }

    // --- Annotations of the methods, as their source texts ---------------------------
    const char *f64 = "np.ndarray[Any, np.dtype[np.float64]]";
    const char *u64 = "np.ndarray[Any, np.dtype[np.uint64]]";
    // The annotations are written-out texts, not taken from the methods, so they do not follow a
    // change of parameters on their own.
    annotate_methods(Hardware, {
        {"__init__", {{"return", "None"}}},
        {"_get_cache_key", {{"func_name", "str"}, {"value", "np.ndarray"}, {"unit", "Unit"}, {"return", "tuple"}}},
        {"_cache_conversion",
         {{"func_name", "str"}, {"value", "np.ndarray"}, {"unit", "Unit"}, {"result", "np.ndarray"},
          {"return", "np.ndarray"}}},
        {"_get_cached_conversion",
         {{"func_name", "str"}, {"value", "np.ndarray"}, {"unit", "Unit"}, {"return", "np.ndarray | None"}}},
        {"channel", {{"kwargs", "Any"}, {"return", "ChannelMask"}}},
        {"log_conversion",
         {{"name", "str"}, {"value", "np.ndarray"}, {"converted_value", "int"}, {"unit", "Unit"}, {"return", "None"}}},
        {"to_amp", {{"value", f64}, {"unit", "Unit"}, {"return", "np.ndarray[Any, np.dtype[np.uint16]]"}}},
        {"to_freq", {{"value", f64}, {"unit", "Unit"}, {"return", "np.ndarray[Any, np.dtype[np.int32]]"}}},
        {"to_phase", {{"value", f64}, {"unit", "Unit"}, {"return", "np.ndarray[Any, np.dtype[np.uint16]]"}}},
        {"to_time", {{"value", f64}, {"unit", "Unit"}, {"return", u64}}},
        {"from_amp", {{"value", f64}, {"unit", "Unit"}, {"return", f64}}},
        {"from_freq", {{"value", f64}, {"unit", "Unit"}, {"return", f64}}},
        {"from_phase", {{"value", f64}, {"unit", "Unit"}, {"return", f64}}},
        {"from_time", {{"value", "np.ndarray"}, {"unit", "Unit"}, {"return", f64}}},
        {"check_freq", {{"value", f64}, {"unit", "Unit"}, {"return", "None"}}},
        {"check_amp", {{"value", f64}, {"unit", "Unit"}, {"return", "None"}}},
        {"check_phase", {{"degree", f64}, {"unit", "Unit"}, {"return", "None"}}},
        {"check_time", {{"value", u64}, {"unit", "Unit"}, {"edge", "bool"}, {"kwargs", "Any"}, {"return", "None"}}},
        {"get_min_edge_time", {{"unit", "Unit"}, {"return", "float"}}},
        {"get_time_resolution", {{"unit", "Unit"}, {"return", "float"}}},
        {"__repr__", {{"return", "str"}}},
        {"get_num_channels", {{"return", "int"}}},
    });
    annotate_methods(m.attr(N("DDSHardware")), {
        {"__init__", {{"slots", "list"}, {"return", "None"}}},
        {"channel", {{"channel", "int"}, {"slot", "int | None"}, {"return", "ChannelMask"}}},
        {"get_slope_time", {{"slope", "SlopeTime"}, {"unit", "Unit"}, {"return", "float"}}},
        {"check_time", {{"value", u64}, {"unit", "Unit"}, {"kwargs", "Any"}, {"return", "None"}}},
        {"to_refv", {{"value", "float"}, {"unit", "Unit"}, {"pid_ch", "int"}, {"adc_ch", "int"}}},
        {"get_slot", {{"channel", "ChannelMask"}, {"return", "int"}}},
    });
    annotate_methods(m.attr(N("DIOHardware")), {
        {"__init__", {{"return", "None"}}},
        {"channel", {{"return", "ChannelMask"}}},
    });
    annotate_methods(m.attr(N("QuenchHardware")), {
        {"__init__", {{"slots", "list"}, {"return", "None"}}},
        {"channel", {{"channel", "int"}, {"slot", "int | None"}, {"return", "ChannelMask"}}},
        {"check_time", {{"value", "np.ndarray"}, {"unit", "Unit"}, {"return", "None"}}},
    });
    annotate_methods(m.attr(N("DDSADCHardware")), {
        {"__init__", {{"slots", "list"}, {"return", "None"}}},
        {"channel", {{"channel", "int"}, {"slot", "int | None"}, {"return", "ChannelMask"}}},
        {"get_ADC_index", {{"channel", "ChannelMask"}, {"return", "int"}}},
        {"get_slot", {{"channel", "ChannelMask"}, {"return", "int"}}},
    });
    annotate_methods(m.attr(N("QuenchADCHardware")), {
        {"__init__", {{"slots", "list"}, {"return", "None"}}},
        {"channel", {{"channel", "int"}, {"slot", "int | None"}, {"return", "ChannelMask"}}},
    });
    annotate_methods(m.attr(N("FastinoHardware")), {
        {"__init__", {{"n_cards", "int"}, {"return", "None"}}},
        {"channel", {{"return", "ChannelMask"}}},
    });

    // --- Docstrings ----------------------------------------------------------------------
    document(Domain,
             "The kind of hardware a channel belongs to: READOUT (0), DIGITAL (1), DDS (2), QUENCH (3),\n"
             "QUBIT (4), DDS_ADC (5), QUENCH_ADC (6) and FASTINO (7). Each hardware class names its own\n"
             "in ``domain``.");
    // The Hardware docstring states the conversions' rounding (half to even), their DEBUG logging
    // of a changed value and their caching per value and unit.
    document(Hardware,
             "Base of the hardware models: the machine words of one kind of hardware and its channel\n"
             "table.\n\n"
             "``to_freq``, ``to_phase``, ``to_amp`` and ``to_time`` turn physical values (a number or an\n"
             "array, in the given ``Unit``) into machine words, rounding half to even; a rounding that\n"
             "changes the value is logged at DEBUG. Conversions are cached per value and unit. The\n"
             "``check_*`` methods compare words with the hardware's limits. Devices make the hardware\n"
             "objects; the system's build numbers their channels.",
             {
                 {"channel", "Return the channel mask of this hardware (an empty ChannelMask here)."},
                 {"log_conversion",
                  "Log at DEBUG that ``value`` (in ``unit``) was rounded: ``func(converted_value, unit)``\n"
                  "gives the value the word stands for; ``name`` names the quantity."},
                 {"to_amp",
                  "Return the amplitude word of ``value`` in ``unit`` (16383 steps per 100 %) as uint16.\n\n"
                  "Raises ValueError when the rounded word does not fit 0 to 65535."},
                 {"to_freq",
                  "Return the frequency word of ``value`` in ``unit`` (2**32 steps per GHz) as int32.\n\n"
                  "Raises ValueError when the rounded word does not fit -2147483648 to 2147483647."},
                 {"to_phase",
                  "Return the phase word of ``value`` in ``unit`` (65536 steps per turn, taken modulo one\n"
                  "turn) as uint16.\n\nRaises ValueError for a value that is not finite."},
                 {"to_time",
                  "Return ``value`` in ``unit`` as nanoseconds on the hardware's time grid: rounded to\n"
                  "whole ticks of the time resolution, times the resolution.\n\n"
                  "Raises ValueError for a negative tick count or one beyond 64 bits."},
                 {"from_amp", "Return the amplitude that the word ``value`` stands for, in ``unit``."},
                 {"from_freq", "Return the frequency that the word ``value`` stands for, in ``unit``."},
                 {"from_phase", "Return the phase that the word ``value`` stands for, in ``unit``."},
                 {"from_time", "Return the time ``value`` (in ns) in ``unit``."},
                 {"check_freq",
                  "Raise ValueError when a frequency word in ``value`` lies outside the hardware's\n"
                  "frequency range; the message shows the value in ``unit``."},
                 {"check_amp",
                  "Raise ValueError when an amplitude word in ``value`` lies outside the hardware's\n"
                  "amplitude range; the message shows the value in ``unit``."},
                 {"check_phase", "Accept any phase word (every phase is in range)."},
                 {"check_time",
                  "Raise ValueError when a time in ``value`` (ns) is shorter than the time resolution or,\n"
                  "with ``edge=True``, than the minimum edge time; the message shows it in ``unit``.\n"
                  "Further keywords are accepted and ignored here."},
                 {"get_min_edge_time", "Return the shortest time between two edges of a channel, in ``unit``."},
                 {"get_time_resolution", "Return the time resolution (one tick), in ``unit``."},
                 {"get_num_channels", "Return the number of channels of this hardware."},
             });
    // Text shared by the channel methods of the three slot kinds. For example, DDSHardware's
    // channel 6 given without a slot lies in slot 1, since 6 divided by 4 is 1.
    const char *slot_channel_doc =
        "Return the channel mask of channel ``channel`` of slot ``slot``; without a slot, the\n"
        "channel counts across the slots in order (its slot is ``channel`` divided by the channels\n"
        "per slot).\n\n"
        "Raises AttributeError before the system is built, TypeError when ``channel`` or ``slot``\n"
        "is not an int (or is a bool), ValueError when ``channel`` lies outside the given slot, KeyError (naming\n"
        "the slots and channels there are) for a slot or channel this hardware does not have.";
    const char *get_slot_doc =
        "Return the slot of the channel whose mask equals ``channel``.\n\n"
        "Raises ValueError (\"... is not in list\") when no channel of this hardware has that mask.";
    // These numbers are written out: 8 ns is the tick, 162 ticks = 1296 ns, and 10 to 400 MHz
    // comes from the range pairs. They must be kept in step with the constants by hand.
    document(m.attr(N("DDSHardware")),
             "DDS cards: one RF tone per channel, 4 channels per slot.\n\n"
             "``DDSHardware(slots)``: one set of channels for each slot number in ``slots``. Words:\n"
             "frequency 2**32 steps per GHz (10 to 400 MHz), phase 65536 steps per turn, amplitude\n"
             "16383 steps per 100 % (0 to 100 %), time on an 8 ns grid with a minimum edge time of\n"
             "1296 ns. ``SlopeTime`` names the amplitude slope presets and ``PIDStateChangeType`` the\n"
             "changes of a channel's intensity regulation.",
             {
                 {"channel", slot_channel_doc},
                 {"get_slope_time",
                  "Return the duration of the slope preset ``slope`` (a SlopeTime) in ``unit``: SLOWEST\n"
                  "2097.144 us, SLOW 3 us, MEDIUM 1.2 us, FAST 48 ns; None for anything else."},
                 {"check_time",
                  "As Hardware.check_time (keyword ``edge``); with ``slope_time=True`` also raises\n"
                  "ValueError for a time outside the slope range (48 ns to 2097.144 us)."},
                 {"to_refv",
                  "Return the regulation reference word (uint32) for the voltage ``value`` in ``unit`` (V or\n"
                  "mV): the voltage in steps of 1/25 mV (rounded half to even) in bits 0-13, ``adc_ch`` at\n"
                  "bit 14 and ``pid_ch`` (3 bits, default 0) from bit 15.\n\n"
                  "Raises TypeError for a channel that is a bool, ValueError for a unit that is not a\n"
                  "voltage and for a voltage below 0 or above 300 mV."},
                 {"get_slot", get_slot_doc},
             });
    {
        py::object dds = m.attr(N("DDSHardware"));
        // SLOW and MEDIUM are the 3 us and 1.2 us literals of get_slope_time. SLOWEST and FAST
        // come from slope_time_max and slope_time_min.
        document(dds.attr("SlopeTime"),
                 "The slope presets of a DDS amplitude ramp: SLOWEST (0) 2097.144 us, the longest slope\n"
                 "the hardware plays; SLOW (1) 3 us; MEDIUM (2) 1.2 us; FAST (3) 48 ns, the shortest.\n\n"
                 "``DDSHardware.get_slope_time(preset, unit)`` gives a preset's duration in ``unit``, for\n"
                 "``SingleToneRFEvent.set_slope_time``, which takes a Time:\n"
                 "``pulse.set_slope_time(Time(DDSHardware.get_slope_time(DDSHardware.SlopeTime.SLOW,\n"
                 "Units.us), Units.us))``.");
        document(dds.attr("PIDStateChangeType"),
                 "The changes of state of a DDS channel's intensity regulator (its PID loop) that a\n"
                 "DDSPIDStateChange event orders: NONE (0), ACTIVATE (1), RESET (2) and OVERRIDE (3). The\n"
                 "document holds the member's value. The regulator's reference and ADC channel are set on\n"
                 "the channel's pulse with ``SingleToneRFEvent.set_pid_reference``.");
    }
    document(m.attr(N("DDSADCHardware")),
             "ADC inputs of the DDS cards that feed the intensity regulation: 2 channels per slot.\n\n"
             "``DDSADCHardware(slots)``: one pair of channels for each slot number in ``slots``.",
             {
                 {"channel", slot_channel_doc},
                 {"get_ADC_index",
                  "Return the position (0 or 1) within its card of the channel whose mask equals\n"
                  "``channel``.\n\n"
                  "Raises ValueError (\"... is not in list\") when no channel of this hardware has that mask."},
                 {"get_slot", get_slot_doc},
             });
    // The 80 ns here is 10 DIO ticks of 8 ns.
    document(m.attr(N("DIOHardware")),
             "The digital outputs, addressed as one channel: time on an 8 ns grid with a minimum edge\n"
             "time of 80 ns.\n\n``DIOHardware()`` takes no arguments.",
             {
                 {"channel",
                  "Return the channel mask of the digital outputs.\n\n"
                  "Raises AttributeError before the system is built."},
             });
    // Here 4 ns is half the DDS tick, 136 ns is 34 ticks and 40 ns is 10 ticks.
    document(m.attr(N("QuenchHardware")),
             "Quench cards: up to 4 tones per channel, 8 channels per slot, with frequency, phase and\n"
             "amplitude splines.\n\n"
             "``QuenchHardware(slots)``: one set of channels for each slot number in ``slots``. Words:\n"
             "frequency 2**32 steps per GHz (0.06 to 400 MHz), phase 65536 steps per turn, amplitude\n"
             "16383 steps per 100 % (0 to 100 %), time on a 4 ns grid with a minimum edge and shaping\n"
             "time of 136 ns and a minimum shaping interval of 40 ns.",
             {
                 {"channel", slot_channel_doc},
                 {"check_time",
                  "As Hardware.check_time (keyword ``edge``); with ``shaping=True`` also raises ValueError\n"
                  "for a time shorter than the minimum shaping time."},
             });
    document(m.attr(N("QuenchADCHardware")),
             "ADC inputs of the Quench cards: 8 channels per slot.\n\n"
             "``QuenchADCHardware(slots)``: one set of channels for each slot number in ``slots``.",
             {
                 {"channel", slot_channel_doc},
             });
    // The 32 channels per card here is _channels_per_slot, and the 392 ns grid is
    // _time_resolution_ns.
    document(m.attr(N("FastinoHardware")),
             "A set of analog output cards (32 channels each, -10 V to 10 V), addressed as one channel:\n"
             "time on a 392 ns grid.\n\n``FastinoHardware(n_cards)``: ``n_cards`` is the number of cards.",
             {
                 {"channel",
                  "Return the channel mask of the card set.\n\n"
                  "Raises AttributeError before the system is built."},
                 {"get_num_channels", "Return the number of analog outputs: 32 per card."},
             });
}

}  // namespace vsg
