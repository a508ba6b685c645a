// velmarin_sequence_generator.hardware.hardware: the models of the control hardware.
//
// `Domain` names the kind of a hardware object; `Hardware` is the base of the six
// kinds (DDS, DIO, Quench, the two ADC kinds and Fastino). A kind declares its
// machine constants as class attributes; the base converts physical values into
// machine words and back through a bounded least-recently-used cache, and checks
// words and times against the kind's ranges and timing limits.
//
// Every value a script can see is computed by numpy, called through pybind11, in the
// order the operations are written below (left to right). The classes are plain
// Python classes made with type(), so scripts can subclass them and every object has
// an attribute dictionary; methods that other methods use are looked up on the
// object at call time, so overrides take effect.
#include <cmath>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "support/interop.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {
namespace {

// Objects the module's methods use on every call. Made once per module execution
// and deliberately never freed (the functions that use it live as long as the
// interpreter).
struct Ctx {
    py::dict g;  // the module's namespace: globals are looked up there at call time
    py::object np, np_round, np_any, np_all, np_mod, np_isfinite, np_floor;
    py::object uint16, int32, uint32, uint64;
    // Immutable numpy scalar types whose copies are made by calling the type, and
    // numpy's boolean scalar type, whose np.any is its own truth value.
    std::vector<PyTypeObject *> scalar_types;
    PyTypeObject *bool_type = nullptr;
    PyTypeObject *float64_type = nullptr;
    py::object float64_dtype, int64_dtype;
    py::object ordered_dict, super_, range;
    py::tuple empty_tuple;
};

// ---------------------------------------------------------------------------------
// Small helpers over the host's object protocol.

// An interned attribute name for a C string of this file (literals and other
// strings that live as long as the module), made once: attribute lookups by an
// interned name skip building a new str on every call. Interned names live as long
// as the interpreter; the table is never freed.
py::handle N(const char *name) {
    static auto *names = new std::unordered_map<const char *, PyObject *>();
    auto it = names->find(name);
    if (it != names->end()) return it->second;
    PyObject *interned = PyUnicode_InternFromString(name);
    if (!interned) throw py::error_already_set();
    names->emplace(name, interned);
    return interned;
}

py::object checked(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object mul(py::handle a, py::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object mod(py::handle a, py::handle b) { return checked(PyNumber_Remainder(a.ptr(), b.ptr())); }
py::object cmp(py::handle a, py::handle b, int op) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

bool truth(py::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// The text of a value as format(value, '') gives it (its str for numbers and arrays).
std::string text(py::handle o) {
    py::object s = checked(PyObject_Format(o.ptr(), nullptr));
    return s.cast<std::string>();
}

[[noreturn]] void raise_value_error(const std::string &msg) { throw py::value_error(msg); }

// `shape == ()`.
bool is_empty_shape(const Ctx &c, py::handle shape) {
    if (PyTuple_CheckExact(shape.ptr())) return PyTuple_GET_SIZE(shape.ptr()) == 0;
    return truth(cmp(shape, c.empty_tuple, Py_EQ));
}

// `value.shape == ()`: a single value (0-d array or numpy scalar) rather than an array.
bool is_single(const Ctx &c, py::handle value) { return is_empty_shape(c, value.attr(N("shape"))); }

// np.any(cond); a numpy boolean scalar (what comparing single values gives) is its
// own answer.
bool any(const Ctx &c, py::handle cond) {
    if (Py_TYPE(cond.ptr()) == c.bool_type || PyBool_Check(cond.ptr())) return truth(cond);
    return truth(c.np_any(cond));
}

// value.copy(). A numpy scalar is immutable, so a new scalar of the same type and
// value (what copy() gives, made without a detour through a 0-d array) serves.
py::object copy_of(const Ctx &c, py::handle value) {
    for (PyTypeObject *t : c.scalar_types)
        if (Py_TYPE(value.ptr()) == t) return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(t))(value);
    return value.attr(N("copy"))();
}

const std::string kBlanks25(25, ' ');
const std::string kBlanks21(21, ' ');

const char *const kNotBuilt = "This hardware must be part of a built system before you can request channels!";

// ---------------------------------------------------------------------------------
// Conversion cache.

// Whether a single value computes its words as its double does: integers, booleans
// and float64 values are multiplied as doubles, while a narrower or wider floating
// type (float16, float32, longdouble) keeps its own precision in the products.
bool computes_as_double(const Ctx &c, py::handle value) {
    if (Py_TYPE(value.ptr()) == c.float64_type) return true;
    PyObject *dtype = nullptr;
    if (PyObject_GetOptionalAttr(value.ptr(), N("dtype").ptr(), &dtype) < 0) throw py::error_already_set();
    if (!dtype) return true;
    py::object d = py::reinterpret_steal<py::object>(dtype);
    // What np.array gives for a float or an int, answered without further lookups.
    if (d.ptr() == c.float64_dtype.ptr() || d.ptr() == c.int64_dtype.ptr()) return true;
    if (!truth(cmp(d.attr(N("kind")), N("f"), Py_EQ))) return true;
    return truth(cmp(d.attr(N("itemsize")), py::int_(8), Py_EQ));
}

// (conversion name, value component, unit name, unit factor). A single value that
// computes as its double is keyed by that number, so 3 and 3.0 share an entry. An
// array, and a single value of another floating type, is keyed by its shape,
// element type and raw bytes, so a reshaped copy, a reinterpretation of the same
// bytes or the same number in another precision never finds another value's result.
py::object get_cache_key(const Ctx &c, py::object self, py::object func_name, py::object value, py::object unit) {
    py::object component;
    py::object shape = value.attr(N("shape"));
    if (is_empty_shape(c, shape) && computes_as_double(c, value)) {
        component = checked(PyNumber_Float(value.ptr()));
    } else {
        py::object dtype_str = value.attr(N("dtype")).attr(N("str"));
        py::object bytes = value.attr(N("tobytes"))();
        component = py::make_tuple(shape, dtype_str, bytes);
    }
    return py::make_tuple(func_name, component, unit.attr(N("name")), unit.attr(N("value")));
}

py::object get_cached_conversion(const Ctx &c, py::object self, py::object func_name, py::object value,
                                 py::object unit) {
    py::object key = self.attr(N("_get_cache_key"))(func_name, value, unit);
    py::object cache = self.attr(N("_conversion_cache"));
    int present = PySequence_Contains(cache.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (!present) return py::none();
    // Re-inserting the entry makes it the most recent one.
    py::object stored = cache.attr(N("pop"))(key);
    cache[key] = stored;
    return copy_of(c, stored);
}

py::object cache_conversion(const Ctx &c, py::object self, py::object func_name, py::object value, py::object unit,
                            py::object result) {
    py::object cache = self.attr(N("_conversion_cache"));
    py::object max_size = self.attr(N("_max_cache_size"));
    py::object size = py::int_(py::len(cache));
    if (!truth(cmp(size, max_size, Py_LT))) {
        // Full: drop the least recently stored or hit entry first.
        py::iterator it = py::iter(cache);
        if (it != py::iterator::sentinel()) {
            py::object oldest = py::reinterpret_borrow<py::object>(*it);
            if (PyObject_DelItem(cache.ptr(), oldest.ptr()) < 0) throw py::error_already_set();
        }
    }
    py::object key = self.attr(N("_get_cache_key"))(func_name, value, unit);
    cache[key] = copy_of(c, result);
    return result;
}

// ---------------------------------------------------------------------------------
// Conversions between physical values and machine words.

// One row of the amplitude/frequency/phase conversion table.
struct WordKind {
    const char *cache_name;  // conversion name in the cache key
    const char *steps_attr;  // class constant: machine steps per base unit
    const char *back_name;   // the back-conversion method
    const char *label;       // quantity name in records and messages
    py::object word_type;
    double lo, hi;         // inclusive range of the word type
    const char *range;     // the range as shown in the refusal message
    bool periodic;         // phase: taken modulo one turn instead of refused
};

// Refuses a value whose rounded word does not fit the word type (or, for phase, is
// not finite). `rounded` is np.round of the value in machine steps.
void refuse_unfit(const Ctx &c, const WordKind &k, py::handle rounded, py::handle value, py::handle unit) {
    bool fits;
    if (PyFloat_Check(rounded.ptr())) {
        double d = PyFloat_AS_DOUBLE(rounded.ptr());
        fits = k.periodic ? std::isfinite(d) : (d >= k.lo && d <= k.hi);
    } else if (k.periodic) {
        fits = truth(c.np_all(c.np_isfinite(rounded)));
    } else {
        py::object in_range = cmp(rounded, py::float_(k.lo), Py_GE) & cmp(rounded, py::float_(k.hi), Py_LE);
        fits = truth(c.np_all(in_range));
    }
    if (fits) return;
    // Message texts of the refusal; the value is shown as given, in the caller's unit.
    if (k.periodic)
        raise_value_error(std::string(k.label) + " " + text(value) + " " + text(unit.attr(N("name"))) +
                          " is not a finite value!");
    raise_value_error(std::string(k.label) + " " + text(value) + " " + text(unit.attr(N("name"))) +
                      " does not fit the machine word (" + k.range + " steps)!");
}

py::object to_word(const Ctx &c, const WordKind &k, py::object self, py::object value, py::object unit) {
    py::str name(k.cache_name);
    py::object cached = self.attr(N("_get_cached_conversion"))(name, value, unit);
    if (!cached.is_none()) {
        // The lookup returned a copy of its own; a scalar already of the word type is
        // what astype would give.
        if (Py_TYPE(cached.ptr()) == reinterpret_cast<PyTypeObject *>(k.word_type.ptr())) return cached;
        return cached.attr(N("astype"))(k.word_type);
    }

    py::object scaled = mul(value, unit.attr(N("value")));
    py::object steps = self.attr(N(k.steps_attr));
    py::object rounded = c.np_round(mul(scaled, steps));
    refuse_unfit(c, k, rounded, value, unit);
    if (k.periodic) rounded = c.np_mod(rounded, steps);
    py::object v = rounded.attr(N("astype"))(k.word_type);

    py::object back = self.attr(N(k.back_name));
    if (any(c, cmp(back(v, unit), value, Py_NE)))
        self.attr(N("log_conversion"))(py::str(k.label), value, v, unit, back);
    return self.attr(N("_cache_conversion"))(name, value, unit, v);
}

// Largest tick count plus one: 2**64, exactly representable as a double.
constexpr double kTicksEnd = 18446744073709551616.0;

py::object to_time(const Ctx &c, py::object self, py::object value, py::object unit) {
    py::str name("to_time");
    py::object cached = self.attr(N("_get_cached_conversion"))(name, value, unit);
    if (!cached.is_none()) return cached;

    py::object scaled = mul(value, unit.attr(N("value")));
    py::object resolution = self.attr(N("_time_resolution_ns"));
    py::object rounded = c.np_round(div(scaled, resolution));
    bool fits;
    if (PyFloat_Check(rounded.ptr())) {
        double d = PyFloat_AS_DOUBLE(rounded.ptr());
        fits = d >= 0.0 && d < kTicksEnd;
    } else {
        py::object in_range = cmp(rounded, py::float_(0.0), Py_GE) & cmp(rounded, py::float_(kTicksEnd), Py_LT);
        fits = truth(c.np_all(in_range));
    }
    if (!fits)
        raise_value_error("Time " + text(value) + " " + text(unit.attr(N("name"))) +
                          " does not fit the machine word (0 to 18446744073709551615 ticks)!");
    py::object ticks = rounded.attr(N("astype"))(c.uint64);
    py::object v = mul(ticks, resolution);

    py::object back = self.attr(N("from_time"));
    if (any(c, cmp(back(v, unit), value, Py_NE))) self.attr(N("log_conversion"))(py::str("Time"), value, v, unit, back);
    return self.attr(N("_cache_conversion"))(name, value, unit, v);
}

void log_conversion(const Ctx &c, py::object self, py::object name, py::object value, py::object converted_value,
                    py::object unit, py::object func) {
    const char *fmt = is_single(c, value) ? "%s %s %s rounded to %s %s!" : "%s \n%s\n %s rounded to \n%s\n %s!";
    py::object unit_name = unit.attr(N("name"));
    py::object back = func(converted_value, unit);
    py::object unit_name_again = unit.attr(N("name"));
    VSG_LOG(module_global(c.g, "logger"), DEBUG, "log_conversion", py::str(fmt), name, value, unit_name, back,
            unit_name_again);
}

// ---------------------------------------------------------------------------------
// Value and timing checks.

// check_freq / check_amp: words against the kind's bound pairs, converted into words
// by the same object's conversion (so through its cache).
void check_bounds(const Ctx &c, py::object self, py::object value, py::object unit, const char *label,
                  const char *convert, const char *back, const char *min_attr, const char *max_attr) {
    auto bound_word = [&](const char *attr) {
        py::object pair = self.attr(N(attr));
        return self.attr(N(convert))(*pair);
    };
    auto fail = [&](const std::string &blanks) {
        py::object lower = self.attr(N(min_attr));
        py::object upper = self.attr(N(max_attr));
        std::string msg = std::string(label) + text(self.attr(N(back))(value, unit)) + " " +
                          text(unit.attr(N("name"))) + " is out of" + blanks + "range (" + text(lower[py::int_(0)]) +
                          " " + text(lower[py::int_(1)].attr(N("name"))) + ", " + text(upper[py::int_(0)]) + " " +
                          text(upper[py::int_(1)].attr(N("name"))) + ")";
        raise_value_error(msg);
    };
    if (is_single(c, value)) {
        if (truth(cmp(value, bound_word(max_attr), Py_GT))) fail(kBlanks25);
        if (truth(cmp(value, bound_word(min_attr), Py_LT))) fail(kBlanks25);
    } else {
        if (any(c, cmp(value, bound_word(max_attr), Py_GT)) || any(c, cmp(value, bound_word(min_attr), Py_LT)))
            fail(kBlanks21);
    }
}

void check_time(const Ctx &c, py::object self, py::object value, py::object unit, py::object edge) {
    py::object resolution = self.attr(N("_time_resolution_ns"));
    auto resolution_error = [&](const std::string &blanks) {
        raise_value_error("Time " + text(self.attr(N("from_time"))(value, unit)) + " " + text(unit.attr(N("name"))) +
                          " can not be" + blanks + "smaller than the time resolution " +
                          text(div(resolution, unit.attr(N("value")))) + "!");
    };
    if (is_single(c, value)) {
        if (truth(cmp(value, resolution, Py_LT))) resolution_error(kBlanks25);
    } else {
        if (any(c, cmp(value, resolution, Py_LT))) resolution_error(kBlanks21);
    }
    if (truth(edge)) {
        py::object min_edge = self.attr(N("_time_min_edge_ns"));
        if (any(c, cmp(value, min_edge, Py_LT)))
            raise_value_error("Time " + text(self.attr(N("from_time"))(value, unit)) + " " + text(unit.attr(N("name"))) +
                              " can not be" + kBlanks21 + "smaller than the minimum edge time " +
                              text(div(min_edge, unit.attr(N("value")))) + "!");
    }
}

// ---------------------------------------------------------------------------------
// Channel tables.

// The per-slot constructor of the slotted kinds: keys (slot, i) for every slot in the
// given order and i below the kind's channels per slot.
void init_slots(const Ctx &c, py::object cls, py::object self, py::object slots) {
    c.super_(cls, self).attr(N("__init__"))();
    py::dict channel_dict, hardware_channel_dict;
    self.attr(N("_channel_dict")) = channel_dict;
    self.attr(N("_hardware_channel_dict")) = hardware_channel_dict;
    self.attr(N("_channels")) = module_global(c.g, "ChannelMask")();
    for (py::handle slot : slots) {
        py::object per_slot = self.attr(N("_channels_per_slot"));
        for (py::handle i : c.range(per_slot)) {
            py::tuple key = py::make_tuple(slot, i);
            channel_dict[key] = module_global(c.g, "ChannelMask")();
            hardware_channel_dict[key] = add(mul(slot, per_slot), i);
        }
    }
}

// The single channel key (0, 0) of DIO and Fastino hardware.
void init_single_channel(const Ctx &c, py::object self) {
    py::dict channel_dict, hardware_channel_dict;
    self.attr(N("_channel_dict")) = channel_dict;
    self.attr(N("_hardware_channel_dict")) = hardware_channel_dict;
    self.attr(N("_channels")) = module_global(c.g, "ChannelMask")();
    py::tuple key = py::make_tuple(0, 0);
    channel_dict[key] = module_global(c.g, "ChannelMask")();
    hardware_channel_dict[key] = module_global(c.g, "DEFAULT_CHANNEL");
}

void require_built(py::object self) {
    if (self.attr(N("_id")).is_none()) throw py::attribute_error(kNotBuilt);
}

py::object table_lookup(py::object self, py::object slot, py::object index) {
    py::object table = self.attr(N("_channel_dict"));
    py::tuple key = py::make_tuple(slot, index);
    return checked(PyObject_GetItem(table.ptr(), key.ptr()));
}

// The slot channel lookup. `dds_form`: the DDS form turns the computed slot into an
// int and names the channel in its message; the Quench and ADC forms keep np.floor's
// float and do not.
py::object slot_channel(const Ctx &c, py::object self, py::object channel, py::object slot, bool dds_form) {
    require_built(self);
    py::object per_slot = self.attr(N("_channels_per_slot"));
    if (!slot.is_none()) {
        if (truth(cmp(channel, per_slot, Py_GE))) {
            if (dds_form)
                raise_value_error("Requested ChannelMask for channel " + text(channel) + " outside the given slot!");
            raise_value_error("Requested ChannelMask for channels outside the given slot!");
        }
        return table_lookup(self, slot, channel);
    }
    py::object computed = c.np_floor(div(channel, per_slot));
    if (dds_form) computed = checked(PyNumber_Long(computed.ptr()));
    return table_lookup(self, computed, mod(channel, per_slot));
}

// The per-slot constructor and the slot channel lookup of a slotted kind. The DDS
// form names the channel in its message and turns the computed slot into an int.
void def_slot_table(const Ctx *cp, py::object cls, bool dds_form) {
    py::handle cls_h = cls;  // the class outlives its methods' captures
    def_method(
        cls, "__init__",
        [cp, cls_h](py::object self, py::object slots) {
            init_slots(*cp, py::reinterpret_borrow<py::object>(cls_h), self, slots);
        },
        py::arg("slots"));
    def_method(
        cls, "channel",
        [cp, dds_form](py::object self, py::object channel, py::object slot) {
            return slot_channel(*cp, self, channel, slot, dds_form);
        },
        py::arg("channel"), py::arg("slot") = py::none());
}

// The key of the first table entry whose mask equals `channel` (the host's list
// search, so its ValueError "... is not in list" when none does).
py::object key_of_mask(py::object self, py::object channel) {
    py::object table = self.attr(N("_channel_dict"));
    py::list keys(table.attr(N("keys"))());
    py::list masks(table.attr(N("values"))());
    py::object position = masks.attr(N("index"))(channel);
    return keys[position];
}

// ---------------------------------------------------------------------------------
// Class assembly.

// A class namespace with every name in definition order. Methods are bound after
// the class exists (they need it as their scope); assigning to a name already in the
// class dictionary keeps its position.
struct Namespace {
    py::dict ns;
    Namespace() {
        ns["__module__"] = py::none();
        ns["__qualname__"] = py::none();
    }
    Namespace &set(const char *name, py::handle value) {
        ns[name] = value;
        return *this;
    }
    Namespace &methods(std::initializer_list<const char *> names) {
        for (const char *n : names) ns[n] = py::none();
        return *this;
    }
};

}  // namespace

void exec_hardware_hardware(py::module_ m) {
    Ctx &c = *new Ctx();  // see Ctx
    c.g = m.attr(N("__dict__"));

    py::module_ numpy = import("numpy");
    m.attr(N("np")) = numpy;
    from_import(m, "velmarin_sequence_generator.hardware.units", {"Unit", "Units", "UnitType", "machine_units"});
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"DEFAULT_CHANNEL", "ChannelMask"});
    from_import(m, "enum", {"Enum"});
    from_import(m, "typing", {"Any"});
    py::module_ logging = import("logging");
    m.attr(N("logging")) = logging;
    m.attr(N("logger")) = logging.attr(N("getLogger"))(m.attr(N("__name__")));

    c.np = numpy;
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
    for (const char *t : {"float64", "int32", "uint16", "uint32", "uint64", "int64"})
        c.scalar_types.push_back(reinterpret_cast<PyTypeObject *>(numpy.attr(t).ptr()));
    c.bool_type = reinterpret_cast<PyTypeObject *>(numpy.attr(N("bool")).ptr());
    c.float64_type = reinterpret_cast<PyTypeObject *>(numpy.attr(N("float64")).ptr());
    c.float64_dtype = numpy.attr(N("dtype"))(numpy.attr(N("float64")));
    c.int64_dtype = numpy.attr(N("dtype"))(numpy.attr(N("int64")));
    py::module_ builtins = import("builtins");
    c.ordered_dict = import("collections").attr(N("OrderedDict"));
    c.super_ = builtins.attr(N("super"));
    c.range = builtins.attr(N("range"));
    c.empty_tuple = py::tuple();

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
    m.attr(N("Domain")) = Domain;

    // --- Hardware ---------------------------------------------------------------
    {
        py::object Any = m.attr(N("Any"));
        py::object np_uint = numpy.attr(N("uint"));
        py::object float64_array =
            numpy.attr(N("ndarray"))[py::make_tuple(Any, numpy.attr(N("dtype"))[numpy.attr(N("float64"))])];
        py::object range_pair = builtins.attr(N("tuple"))[py::make_tuple(float64_array, m.attr(N("Unit")))];
        py::dict annotations;
        annotations["_freq_res_steps"] = np_uint;
        annotations["_phase_res_steps"] = np_uint;
        annotations["_amp_res_steps"] = np_uint;
        annotations["_time_resolution_ns"] = np_uint;
        annotations["_freq_max"] = range_pair;
        annotations["_freq_min"] = range_pair;
        annotations["_amp_max"] = range_pair;
        annotations["_amp_min"] = range_pair;
        annotations["_time_min_edge_ns"] = np_uint;
        annotations["_channel_dict"] = builtins.attr(N("dict"))[py::make_tuple(Any, m.attr(N("ChannelMask")))];
        annotations["_hardware_channel_dict"] = builtins.attr(N("dict"))[py::make_tuple(Any, Any)];
        annotations["_channels"] = m.attr(N("ChannelMask"));
        annotations["_id"] = builtins.attr(N("int"));
        annotations["domain"] = Domain;
        Namespace ns;
        ns.set("__annotations__", annotations).set("_id", py::none());
        ns.methods({"__init__", "_get_cache_key", "_cache_conversion", "_get_cached_conversion", "channel",
                    "log_conversion", "to_amp", "to_freq", "to_phase", "to_time", "from_amp", "from_freq",
                    "from_phase", "from_time", "check_freq", "check_amp", "check_phase", "check_time",
                    "get_min_edge_time", "get_time_resolution", "__repr__", "get_num_channels"});
        py::object cls = make_class(m, "Hardware", py::make_tuple(), ns.ns);
        m.attr(N("Hardware")) = cls;

        def_method(cls, "__init__", [cp](py::object self) {
            self.attr(N("_conversion_cache")) = cp->ordered_dict();
            self.attr(N("_max_cache_size")) = 100000;
        });
        def_method(
            cls, "_get_cache_key",
            [cp](py::object self, py::object func_name, py::object value, py::object unit) {
                return get_cache_key(*cp, self, func_name, value, unit);
            },
            py::arg("func_name"), py::arg("value"), py::arg("unit"));
        def_method(
            cls, "_cache_conversion",
            [cp](py::object self, py::object func_name, py::object value, py::object unit, py::object result) {
                return cache_conversion(*cp, self, func_name, value, unit, result);
            },
            py::arg("func_name"), py::arg("value"), py::arg("unit"), py::arg("result"));
        def_method(
            cls, "_get_cached_conversion",
            [cp](py::object self, py::object func_name, py::object value, py::object unit) {
                return get_cached_conversion(*cp, self, func_name, value, unit);
            },
            py::arg("func_name"), py::arg("value"), py::arg("unit"));
        def_method(cls, "channel",
                   [cp](py::object self, py::kwargs kwargs) { return module_global(cp->g, "ChannelMask")(); });
        def_method(
            cls, "log_conversion",
            [cp](py::object self, py::object name, py::object value, py::object converted_value, py::object unit,
                 py::object func) { log_conversion(*cp, self, name, value, converted_value, unit, func); },
            py::arg("name"), py::arg("value"), py::arg("converted_value"), py::arg("unit"), py::arg("func"));

        // Word kinds of the amplitude, frequency and phase conversions.
        // Never freed, like Ctx: the methods below keep pointers to them.
        const WordKind *amp = new WordKind{"to_amp", "_amp_res_steps", "from_amp", "Amplitude", c.uint16, 0.0, 65535.0,
                           "0 to 65535", false};
        const WordKind *freq = new WordKind{"to_freq",  "_freq_res_steps", "from_freq", "Frequency",
                            c.int32,    -2147483648.0,     2147483647.0, "-2147483648 to 2147483647",
                            false};
        const WordKind *phase = new WordKind{"to_phase", "_phase_res_steps", "from_phase", "Phase", c.uint16, 0.0, 65535.0,
                             "0 to 65535", true};
        for (const WordKind *k : {amp, freq, phase}) {
            def_method(
                cls, k->cache_name,
                [cp, k](py::object self, py::object value, py::object unit) {
                    return to_word(*cp, *k, self, value, unit);
                },
                py::arg("value"), py::arg("unit"));
        }
        def_method(
            cls, "to_time",
            [cp](py::object self, py::object value, py::object unit) { return to_time(*cp, self, value, unit); },
            py::arg("value"), py::arg("unit"));
        for (const char *name : {"from_amp", "from_freq", "from_phase"}) {
            std::string steps = std::string("_") + (name + 5) + "_res_steps";
            def_method(
                cls, name,
                [steps](py::object self, py::object value, py::object unit) {
                    py::object in_base = div(value, unit.attr(N("value")));
                    return div(in_base, self.attr(N(steps.c_str())));
                },
                py::arg("value"), py::arg("unit"));
        }
        def_method(
            cls, "from_time",
            [](py::object self, py::object value, py::object unit) { return div(value, unit.attr(N("value"))); },
            py::arg("value"), py::arg("unit"));
        def_method(
            cls, "check_freq",
            [cp](py::object self, py::object value, py::object unit) {
                check_bounds(*cp, self, value, unit, "Frequency ", "to_freq", "from_freq", "_freq_min", "_freq_max");
            },
            py::arg("value"), py::arg("unit"));
        def_method(
            cls, "check_amp",
            [cp](py::object self, py::object value, py::object unit) {
                check_bounds(*cp, self, value, unit, "Amplitude ", "to_amp", "from_amp", "_amp_min", "_amp_max");
            },
            py::arg("value"), py::arg("unit"));
        def_method(
            cls, "check_phase", [](py::object self, py::object degree, py::object unit) {}, py::arg("degree"),
            py::arg("unit"));
        def_method(
            cls, "check_time",
            [cp](py::object self, py::object value, py::object unit, py::object edge, py::kwargs kwargs) {
                check_time(*cp, self, value, unit, edge);
            },
            py::arg("value"), py::arg("unit"), py::arg("edge") = false);
        def_method(
            cls, "get_min_edge_time",
            [](py::object self, py::object unit) {
                return checked(PyNumber_Float(div(self.attr(N("_time_min_edge_ns")), unit.attr(N("value"))).ptr()));
            },
            py::arg("unit"));
        def_method(
            cls, "get_time_resolution",
            [](py::object self, py::object unit) {
                return checked(PyNumber_Float(div(self.attr(N("_time_resolution_ns")), unit.attr(N("value"))).ptr()));
            },
            py::arg("unit"));
        def_method(cls, "__repr__", [](py::object self) {
            std::string name = py::str(py::type::of(self).attr(N("__name__")));
            return py::str(name + ": " + std::string(py::str(self.attr(N("_channels")))));
        });
        def_method(cls, "get_num_channels", [](py::object self) { return py::int_(py::len(self.attr(N("_channel_dict")))); });
    }
    py::object Hardware = m.attr(N("Hardware"));
    py::tuple hw_bases = py::make_tuple(Hardware);

    auto range_pair = [&](double v, const char *unit_name) {
        return py::make_tuple(np_array(v), Units.attr(unit_name));
    };

    // --- DDSHardware --------------------------------------------------------------
    {
        Namespace ns;
        ns.set("domain", Domain.attr(N("DDS")));
        ns.set("_freq_res_steps", machine_units["1Ghz"]);
        ns.set("_phase_res_steps", machine_units["2pi"]);
        ns.set("_amp_res_steps", machine_units["100%"]);
        py::object resolution = div(py::int_(1), machine_units["1ns"]);
        ns.set("_time_resolution_ns", resolution);
        ns.set("_voltage_resolution_mV", div(py::int_(1), machine_units["1mV"]));
        ns.set("_freq_max", range_pair(400.0, "MHz"));
        ns.set("_freq_min", range_pair(10.0, "MHz"));
        ns.set("_amp_max", range_pair(100.0, "percent"));
        ns.set("_amp_min", range_pair(0.0, "percent"));
        ns.set("_time_min_edge_ns", mul(py::int_(162), resolution));
        ns.set("_channels_per_slot", py::int_(4));
        ns.set("_tones_per_channel", py::int_(1));
        ns.methods({"__init__", "channel"});
        ns.set("SlopeTime", make_enum(m, "SlopeTime", {{"SLOWEST", 0}, {"SLOW", 1}, {"MEDIUM", 2}, {"FAST", 3}},
                                      "DDSHardware.SlopeTime"));
        py::object ns_value = Units.attr(N("ns")).attr(N("value"));
        ns.set("slope_time_max", mul(mul(py::int_(262143), resolution), ns_value));
        ns.set("slope_time_min", mul(mul(py::int_(6), resolution), ns_value));
        ns.set("slope_time_delay", mul(py::int_(400), ns_value));
        ns.methods({"get_slope_time", "check_time"});
        ns.set("PIDStateChangeType",
               make_enum(m, "PIDStateChangeType", {{"NONE", 0}, {"ACTIVATE", 1}, {"RESET", 2}, {"OVERRIDE", 3}},
                         "DDSHardware.PIDStateChangeType"));
        ns.set("reference_voltage_max", mul(py::float_(300.0), Units.attr(N("mV")).attr(N("value"))));
        ns.methods({"to_refv", "get_slot"});
        py::object cls = make_class(m, "DDSHardware", hw_bases, ns.ns);
        m.attr(N("DDSHardware")) = cls;
        py::handle cls_h = cls;  // the class outlives its methods' captures

        def_slot_table(cp, cls, true);
        def_classmethod(
            cls, "get_slope_time",
            [cp](py::object cls, py::object slope, py::object unit) -> py::object {
                py::object slope_time = cls.attr(N("SlopeTime"));
                py::object us = module_global(cp->g, "Units").attr(N("us")).attr(N("value"));
                if (truth(cmp(slope, slope_time.attr(N("SLOWEST")), Py_EQ)))
                    return div(cls.attr(N("slope_time_max")), unit.attr(N("value")));
                if (truth(cmp(slope, slope_time.attr(N("SLOW")), Py_EQ)))
                    return div(mul(py::float_(3.0), us), unit.attr(N("value")));
                if (truth(cmp(slope, slope_time.attr(N("MEDIUM")), Py_EQ)))
                    return div(mul(py::float_(1.2), us), unit.attr(N("value")));
                if (truth(cmp(slope, slope_time.attr(N("FAST")), Py_EQ)))
                    return div(cls.attr(N("slope_time_min")), unit.attr(N("value")));
                return py::none();
            },
            py::arg("cls"), py::arg("slope"), py::arg("unit"));
        def_method(
            cls, "check_time",
            [cp, cls_h](py::object self, py::object value, py::object unit, py::kwargs kwargs) {
                cp->super_(cls_h, self).attr(N("check_time"))(value, unit, **kwargs);
                if (!truth(kwargs.attr(N("get"))("slope_time", false))) return;
                py::object max = self.attr(N("slope_time_max"));
                py::object min = self.attr(N("slope_time_min"));
                if (any(*cp, cmp(value, max, Py_GT)) || any(*cp, cmp(value, min, Py_LT))) {
                    py::object unit_value = unit.attr(N("value"));
                    py::tuple limits = py::make_tuple(div(min, unit_value), div(max, unit_value));
                    raise_value_error("SlopeTime " + text(div(value, unit_value)) + " is out of range" + kBlanks21 +
                                      text(limits) + "!");
                }
            },
            py::arg("value"), py::arg("unit"));
        def_method(
            cls, "to_refv",
            [cp](py::object self, py::object value, py::object unit, py::object pid_ch,
                 py::object adc_ch) -> py::object {
                py::object voltage_units = module_global(cp->g, "UnitType").attr(N("voltage"));
                int contained = PySequence_Contains(voltage_units.ptr(), unit.ptr());
                if (contained < 0) throw py::error_already_set();
                if (!contained) raise_value_error("Unknown voltage unit " + text(unit) + "!");
                py::object millivolts = mul(value, unit.attr(N("value")));
                py::object max = self.attr(N("reference_voltage_max"));
                if (truth(cmp(millivolts, max, Py_GT)) || truth(cmp(value, py::int_(0), Py_LT)))
                    raise_value_error("Voltage " + text(value) + " " + text(unit.attr(N("name"))) +
                                      " outside of ADC voltage range 0 - " + text(max) + " " +
                                      text(module_global(cp->g, "Units").attr(N("mV")).attr(N("name"))) + "!");
                py::object code = cp->np_round(div(mul(value, unit.attr(N("value"))), self.attr(N("_voltage_resolution_mV"))));
                // A code outside the 14-bit field (NaN included) is refused, not cut.
                if (!(truth(cmp(code, py::int_(0), Py_GE)) && truth(cmp(code, py::int_(16383), Py_LE))))
                    raise_value_error("Voltage " + text(value) + " " + text(unit.attr(N("name"))) +
                                      " does not fit the machine word (0 to 16383 steps)!");
                py::object pid_bits = checked(PyNumber_Lshift(
                    checked(PyNumber_And(pid_ch.ptr(), py::int_(7).ptr())).ptr(), py::int_(15).ptr()));
                py::object adc_bits = checked(PyNumber_Lshift(cp->uint32(adc_ch).ptr(), py::int_(14).ptr()));
                py::object code_bits = checked(PyNumber_And(cp->uint32(code).ptr(), py::int_(16383).ptr()));
                py::object word = checked(PyNumber_Or(pid_bits.ptr(), adc_bits.ptr()));
                return checked(PyNumber_Or(word.ptr(), code_bits.ptr()));
            },
            py::arg("value"), py::arg("unit"), py::arg("pid_ch") = 0, py::arg("adc_ch") = 0);
        def_method(
            cls, "get_slot",
            [](py::object self, py::object channel) -> py::object { return key_of_mask(self, channel)[py::int_(0)]; },
            py::arg("channel"));
    }

    // --- DIOHardware --------------------------------------------------------------
    {
        Namespace ns;
        ns.set("domain", Domain.attr(N("DIGITAL")));
        py::object resolution = div(py::int_(1), machine_units["1ns"]);
        ns.set("_time_resolution_ns", resolution);
        ns.set("_time_min_edge_ns", mul(py::int_(10), resolution));
        ns.set("_n_cam_ions_max", py::int_(10));
        ns.methods({"__init__", "channel"});
        py::object cls = make_class(m, "DIOHardware", hw_bases, ns.ns);
        m.attr(N("DIOHardware")) = cls;
        py::handle cls_h = cls;
        def_method(cls, "__init__", [cp, cls_h](py::object self) {
            cp->super_(cls_h, self).attr(N("__init__"))();
            init_single_channel(*cp, self);
        });
        def_method(cls, "channel", [](py::object self) {
            require_built(self);
            return table_lookup(self, py::int_(0), py::int_(0));
        });
    }

    // --- QuenchHardware -----------------------------------------------------------
    {
        py::object np_uint = numpy.attr(N("uint"));
        Namespace ns;
        ns.set("domain", Domain.attr(N("QUENCH")));
        ns.set("_freq_res_steps", machine_units["1Ghz"]);
        ns.set("_phase_res_steps", machine_units["2pi"]);
        ns.set("_amp_res_steps", machine_units["100%"]);
        py::object resolution = div(div(py::int_(1), machine_units["1ns"]), py::int_(2));
        ns.set("_time_resolution_ns", resolution);
        ns.set("_freq_max", range_pair(400.0, "MHz"));
        ns.set("_freq_min", range_pair(0.06, "MHz"));
        ns.set("_amp_max", range_pair(100.0, "percent"));
        ns.set("_amp_min", range_pair(0.0, "percent"));
        ns.set("_time_min_edge_ns", np_uint(mul(py::int_(34), resolution)));
        ns.set("_time_min_shaping_ns", np_uint(mul(py::int_(34), resolution)));
        ns.set("_time_min_shaping_interval_ns", np_uint(mul(py::int_(10), resolution)));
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
        def_method(
            cls, "check_time",
            [cp, cls_h](py::object self, py::object value, py::object unit, py::kwargs kwargs) {
                cp->super_(cls_h, self).attr(N("check_time"))(value, unit, **kwargs);
                if (!truth(kwargs.attr(N("get"))("shaping", false))) return;
                py::object min_shaping = self.attr(N("_time_min_shaping_ns"));
                if (any(*cp, cmp(value, min_shaping, Py_LT)))
                    raise_value_error("Shaping time " + text(value) +
                                      " can not be smaller than the minimum shaping time " +
                                      text(div(min_shaping, unit.attr(N("value")))) + " " + text(unit.attr(N("name"))) +
                                      "!");
            },
            py::arg("value"), py::arg("unit"));
    }

    // --- DDSADCHardware and QuenchADCHardware ---------------------------------------
    for (auto [name, domain, per_slot] : {std::tuple{"DDSADCHardware", "DDS_ADC", 2},
                                          std::tuple{"QuenchADCHardware", "QUENCH_ADC", 8}}) {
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
            def_method(
                cls, "get_ADC_index",
                [](py::object self, py::object channel) -> py::object {
                    return key_of_mask(self, channel)[py::int_(1)];
                },
                py::arg("channel"));
            def_method(
                cls, "get_slot",
                [](py::object self, py::object channel) -> py::object {
                    return key_of_mask(self, channel)[py::int_(0)];
                },
                py::arg("channel"));
        }
    }

    // --- FastinoHardware ------------------------------------------------------------
    {
        Namespace ns;
        ns.set("domain", Domain.attr(N("FASTINO")));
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
                self.attr(N("_n_cards")) = n_cards;
                init_single_channel(*cp, self);
            },
            py::arg("n_cards"));
        def_method(cls, "channel", [](py::object self) {
            require_built(self);
            return table_lookup(self, py::int_(0), py::int_(0));
        });
        def_method(cls, "get_num_channels",
                   [](py::object self) { return mul(self.attr(N("_n_cards")), self.attr(N("_channels_per_slot"))); });
    }
}

}  // namespace vsg
