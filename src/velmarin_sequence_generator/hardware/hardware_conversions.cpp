// velmarin_sequence_generator.hardware.hardware: the conversions between physical values
// and machine words through the object's cache, and their fused passes (see hardware.cpp).
#include "velmarin_sequence_generator/hardware/hardware_internal.hpp"

namespace vsg::hardware_detail {

// `self`: an object of the class `t`.
Plan make_plan(const Ctx &c, PyTypeObject *t, py::handle self) {
    auto plan = std::make_shared<ClassPlan>();
    if (t->tp_getattro != PyObject_GenericGetAttr || !t->tp_mro) return plan;
    auto finds = [&](const char *name, py::handle own) { return lookup_in_type(t, N(name).ptr()).ptr() == own.ptr(); };
    std::uint32_t bits = 0;
    for (const WordKind *k : {c.amp, c.freq, c.phase}) {
        if (finds(k->cache_name, k->to_fn)) bits |= k->to_bit;
        if (finds(k->back_name, k->from_fn)) bits |= k->from_bit;
    }
    if (finds("to_time", c.own_to_time)) bits |= kToTime;
    if (finds("from_time", c.own_from_time)) bits |= kFromTime;
    if (finds("_get_cache_key", c.own_cache_key)) bits |= kCacheKey;
    if (finds("_get_cached_conversion", c.own_cached)) bits |= kCached;
    if (finds("_cache_conversion", c.own_store)) bits |= kStore;
    if (finds("log_conversion", c.own_log)) bits |= kLog;
    if (finds("check_freq", c.own_check_freq)) bits |= kCheckFreq;
    if (finds("check_amp", c.own_check_amp)) bits |= kCheckAmp;
    if (finds("check_phase", c.own_check_phase)) bits |= kCheckPhase;
    // A kind's check_time that, without its own keyword, only calls the base's.
    py::handle check_time = N("check_time");
    if (finds("check_time", c.own_check_time) ||
        (finds("check_time", c.own_dds_check_time) && super_finds(c.dds_cls, self, check_time, c.own_check_time)) ||
        (finds("check_time", c.own_quench_check_time) &&
         super_finds(c.quench_cls, self, check_time, c.own_check_time)))
        bits |= kCheckTimeDirect;
    if (!lookup_in_type(t, c.cache_name) && !lookup_in_type(t, c.max_name)) bits |= kCacheAttrs;
    bool plain_constants = true;
    for (int i = 0; i < kConstantCount; ++i) {
        plan->constants[i] = lookup_in_type(t, N(kConstantNames[i]).ptr());
        PyObject *found = plan->constants[i].ptr();
        plain_constants = plain_constants && (!found || !Py_TYPE(found)->tp_descr_get);
    }
    if (plain_constants) bits |= kPlainConstants;
    plan->bits = bits;
    plan->has_dict = (t->tp_flags & Py_TPFLAGS_MANAGED_DICT) || t->tp_dictoffset != 0;
    return plan;
}


Known known_of(const Ctx &c, py::handle self) {
    PyTypeObject *t = Py_TYPE(self.ptr());
    static TypePlans<Plan, 8> plans;
    Plan plan = plans.get(t, [&] { return make_plan(c, t, self); });
    Known k;
    if (!plan->bits) return k;
    if (plan->has_dict) {
        Shadowing own = shadowing(self, c.roles, c.fields, std::size(c.fields));
        if (own.has(NameRole::method)) return Known{};
        k.constants_from_class = !own.has(NameRole::constant);
        k.cache = borrow(own.values[NameRole::cache]);
        k.max_size = borrow(own.values[NameRole::max_size]);
    }
    k.plan = std::move(plan);
    return k;
}

// Whether reading `unit.name` and `unit.value` runs no script code: a unit of the units
// module's own class, which defines neither (the instance __dict__ answers).
bool plain_unit(const Ctx &c, py::handle unit) {
    PyTypeObject *t = Py_TYPE(unit.ptr());
    if (t != c.unit_type) return false;
    static TypePlans<bool, 2> plans;
    return plans.get(t, [&] {
        return t->tp_getattro == PyObject_GenericGetAttr && !lookup_in_type(t, NAME("name").ptr()) &&
               !lookup_in_type(t, NAME("value").ptr());
    });
}

// unit.name and unit.value of a plain unit, from its __dict__; false where either is
// missing (the steps then meet the AttributeError).
bool unit_fields(py::handle unit, py::object &name, py::object &value) {
    static NameSet *const fields = [] {  // never freed, as the names
        auto *set = new NameSet;
        set->add(NAME("name").ptr(), 0);
        set->add(NAME("value").ptr(), 1);
        return set;
    }();
    Shadowing own = shadowing(unit, *fields);
    name = borrow(own.values[0]);
    value = borrow(own.values[1]);
    // A key that is not a str may equal a name missing so far: the dict is asked.
    if ((!name || !value) && own.roles == ~0u) {
        py::object dict = existing_dict(unit);
        PyObject *found = nullptr;
        for (auto [field, key] : {std::pair{&name, NAME("name")}, std::pair{&value, NAME("value")}}) {
            if (*field) continue;
            if (PyDict_GetItemRef(dict.ptr(), key.ptr(), &found) < 0) throw py::error_already_set();
            *field = py::reinterpret_steal<py::object>(found);
        }
    }
    return name && value;
}

// ---------------------------------------------------------------------------------
// Values, shapes and copies.

// `shape == ()`.
bool is_empty_shape(const Ctx &c, py::handle shape) {
    if (PyTuple_CheckExact(shape.ptr())) return PyTuple_GET_SIZE(shape.ptr()) == 0;
    return truth(cmp(shape, c.empty_tuple, Py_EQ));
}

// The index of `value`'s type among numpy's scalar types (numpy_scalars.hpp), or -1.
int scalar_index(const Ctx &c, py::handle value) {
    for (int k = 0; k < NumpyTypes::kCount; ++k)
        if (Py_TYPE(value.ptr()) == c.nt.type[k]) return k;
    return -1;
}

// `value.shape == ()`; a plain ndarray and the numpy scalars answer without the lookup.
bool is_single(const Ctx &c, py::handle value) {
    if (Py_TYPE(value.ptr()) == c.nt.ndarray) return array_ndim(c.nt, value.ptr()) == 0;
    return scalar_index(c, value) >= 0 || is_empty_shape(c, value.attr(NAME("shape")));
}

// np.any(cond); a numpy boolean scalar (what comparing single values gives) answers itself.
bool any(const Ctx &c, py::handle cond) {
    if (Py_TYPE(cond.ptr()) == c.bool_type || PyBool_Check(cond.ptr())) return truth(cond);
    return truth(c.np_any(cond));
}

// value.copy(); a numpy scalar is immutable: a new one of the same type and value serves.
py::object copy_of(const Ctx &c, py::handle value) {
    int k = scalar_index(c, value);
    if (k < 0) return value.attr(N("copy"))();
    alignas(8) unsigned char buf[8];
    read_scalar(c.nt, k, value.ptr(), buf);
    return checked(make_scalar(c.nt, k, buf));
}


// ---------------------------------------------------------------------------------
// Conversion cache.

// Whether a single value computes its words as its double does: a narrower or wider
// floating type (float16, float32, longdouble) keeps its own precision in the products.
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

// (conversion name, value component, unit name, unit factor). A single value that computes
// as its double is keyed by that number (3 and 3.0 share an entry); an array, or a single
// value of another floating type, by its shape, element type and raw bytes, so that no other
// value's result is found. This file's own key is kept as its parts, its tuple made only
// where a mapping needs it (the compact cache does not).
struct Key {
    bool own = false;     // made by this file's key function: the parts below
    bool scalar = false;  // the component is `component` (else `component_obj`)
    double component = 0.0;
    py::object func_name, component_obj, unit_name, unit_value;
    py::object obj;  // the key object: a script's key function's answer, or the parts' tuple

    py::handle object() {
        if (obj) return obj;
        py::object comp = scalar ? checked(PyFloat_FromDouble(component)) : component_obj;
        obj = py::make_tuple(func_name, comp, unit_name, unit_value);
        return obj;
    }
};

Key key_parts(const Ctx &c, py::handle func_name, py::handle value, py::handle unit) {
    Key k;
    k.own = true;
    k.func_name = py::reinterpret_borrow<py::object>(func_name);
    std::optional<sm::Num> n = number(c, value);
    if (n && sm::is_numpy(n->kind)) {
        // A float64 or integer single value: float(value) without the lookups.
        k.scalar = true;
        k.component = sm::as_double(*n);
    } else {
        py::object shape = value.attr(NAME("shape"));
        if (is_empty_shape(c, shape) && computes_as_double(c, value)) {
            k.component_obj = checked(PyNumber_Float(value.ptr()));
        } else {
            py::object dtype_str = value.attr(N("dtype")).attr(N("str"));
            py::object bytes = value.attr(N("tobytes"))();
            k.component_obj = py::make_tuple(shape, dtype_str, bytes);
        }
    }
    k.unit_name = unit.attr(NAME("name"));
    k.unit_value = unit.attr(NAME("value"));
    return k;
}

py::object get_cache_key(const Ctx &c, py::handle func_name, py::handle value, py::handle unit) {
    Key k = key_parts(c, func_name, value, unit);
    return py::reinterpret_borrow<py::object>(k.object());
}

// self._get_cache_key(func_name, value, unit), kept as its parts where it is this file's own.
Key cache_key(const Ctx &c, py::handle self, py::handle func_name, py::handle value, py::handle unit) {
    Bound m = bound(self, NAME("_get_cache_key"), c.own_cache_key);
    if (m.own) return key_parts(c, func_name, value, unit);
    Key key;
    key.obj = m.method(func_name, value, unit);
    return key;
}

// The conversion name's index into the compact cache's names, or -1.
int conversion_index(const Ctx &c, py::handle func_name) {
    for (int i = 0; i < 4; ++i)
        if (func_name.ptr() == c.conv_names[i]) return i;
    return -1;
}

// The key in the compact cache's form, where it has one: this file's key of a single
// number under one of the four names, with a unit that fits (conversion_cache::unit_fits).
std::optional<conversion_cache::Key> compact_key(const Ctx &c, const Key &key) {
    if (!key.own || !key.scalar) return std::nullopt;
    int conv = conversion_index(c, key.func_name);
    if (conv < 0 || !conversion_cache::unit_fits(key.unit_name.ptr(), key.unit_value.ptr())) return std::nullopt;
    return conversion_cache::Key{conv, key.component, key.unit_name.ptr(), key.unit_value.ptr()};
}

// A result the compact cache can hold: a numpy scalar of one of the known types.
std::optional<conversion_cache::Word> compact_word(const Ctx &c, py::handle result) {
    int k = scalar_index(c, result);
    if (k < 0) return std::nullopt;
    conversion_cache::Word w{k, 0};
    read_scalar(c.nt, k, result.ptr(), reinterpret_cast<unsigned char *>(&w.bits));
    return w;
}

py::object word_object(const Ctx &c, const conversion_cache::Word &w) {
    return checked(make_scalar(c.nt, w.kind, reinterpret_cast<const unsigned char *>(&w.bits)));
}

// `copy`: whether the caller may keep the answer (and so gets a copy of its own); a caller
// that only compares it takes the stored word itself where copying would be invisible.
py::object get_cached_conversion(const Ctx &c, py::handle self, py::handle func_name, py::handle value,
                                 py::handle unit, bool copy) {
    Key key = cache_key(c, self, func_name, value, unit);
    py::object cache = self.attr(NAME("_conversion_cache"));
    if (conversion_cache::is_cache(cache.ptr()) && conversion_cache::compact(cache.ptr()))
        if (auto ck = compact_key(c, key)) {
            std::optional<conversion_cache::Word> w = conversion_cache::find(cache.ptr(), *ck);
            return w ? word_object(c, *w) : py::none();
        }
    int present = PySequence_Contains(cache.ptr(), key.object().ptr());
    if (present < 0) throw py::error_already_set();
    if (!present) return py::none();
    py::object stored = cache.attr(NAME("pop"))(key.object());
    cache[key.object()] = stored;
    // Numpy's scalars and plain arrays copy without calling anything a script defines.
    if (!copy && (Py_TYPE(stored.ptr()) == c.nt.ndarray || scalar_index(c, stored) >= 0)) return stored;
    return copy_of(c, stored);
}

py::object cached_conversion(const Ctx &c, py::handle self, py::handle func_name, py::handle value, py::handle unit,
                             bool copy) {
    Bound m = bound(self, NAME("_get_cached_conversion"), c.own_cached);
    if (m.own) return get_cached_conversion(c, self, func_name, value, unit, copy);
    return m.method(func_name, value, unit);
}

py::object cache_conversion(const Ctx &c, py::handle self, py::handle func_name, py::handle value, py::handle unit,
                            py::handle result) {
    py::object cache = self.attr(NAME("_conversion_cache"));
    py::object max_size = self.attr(NAME("_max_cache_size"));
    bool compact = conversion_cache::is_cache(cache.ptr()) && conversion_cache::compact(cache.ptr());
    Py_ssize_t size = compact ? conversion_cache::size(cache.ptr()) : PyObject_Size(cache.ptr());
    if (size < 0) throw py::error_already_set();
    bool below;
    if (PyLong_CheckExact(max_size.ptr())) {
        int overflow = 0;
        long long max = PyLong_AsLongLongAndOverflow(max_size.ptr(), &overflow);
        below = overflow > 0 || (overflow == 0 && size < max);
    } else {
        below = truth(cmp(py::int_(size), max_size, Py_LT));
        // The comparison ran a script's number type: the cache is looked at anew.
        compact = conversion_cache::is_cache(cache.ptr()) && conversion_cache::compact(cache.ptr());
    }
    if (!below) {
        // Full: drop the least recently stored or hit entry first.
        if (compact) {
            conversion_cache::drop_oldest(cache.ptr());
        } else {
            py::handle target = conversion_cache::is_cache(cache.ptr()) ? conversion_cache::as_dict(cache.ptr()) : cache.ptr();
            py::iterator it = py::iter(target);
            if (it != py::iterator::sentinel()) {
                py::object oldest = py::reinterpret_borrow<py::object>(*it);
                if (PyObject_DelItem(target.ptr(), oldest.ptr()) < 0) throw py::error_already_set();
            }
        }
    }
    Key key = cache_key(c, self, func_name, value, unit);
    if (conversion_cache::is_cache(cache.ptr()) && conversion_cache::compact(cache.ptr()))
        if (auto ck = compact_key(c, key))
            if (auto w = compact_word(c, result)) {
                conversion_cache::store(cache.ptr(), *ck, *w);
                return py::reinterpret_borrow<py::object>(result);
            }
    if (PyObject_SetItem(cache.ptr(), key.object().ptr(), copy_of(c, result).ptr()) < 0) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(result);
}

py::object store_conversion(const Ctx &c, py::handle self, py::handle func_name, py::handle value, py::handle unit,
                            py::handle result) {
    Bound m = bound(self, NAME("_cache_conversion"), c.own_store);
    if (m.own) return cache_conversion(c, self, func_name, value, unit, result);
    return m.method(func_name, value, unit, result);
}

// ---------------------------------------------------------------------------------
// Conversions between physical values and machine words.

// value / unit.value / self.<steps_attr>: the back-conversion of words.
Val from_word(const Ctx &c, const WordKind &k, py::handle self, py::handle value, py::handle unit) {
    py::object unit_value = unit.attr(NAME("value"));
    std::optional<sm::Num> in_base;
    if (auto x = number(c, value))
        if (auto u = number(c, unit_value)) in_base = sm::div(*x, *u);
    py::object in_base_obj;
    if (!in_base) in_base_obj = div(value, unit_value);
    py::object steps = self.attr(k.steps_obj);
    if (in_base) {
        if (auto s = number(c, steps))
            if (auto r = sm::div(*in_base, *s)) return Val{r, {}};
        in_base_obj = scalar_of(c, *in_base);
    }
    return Val{std::nullopt, div(in_base_obj, steps)};
}

// value / unit.value: the back-conversion of times.
Val from_time(const Ctx &c, py::handle value, py::handle unit) {
    py::object unit_value = unit.attr(NAME("value"));
    if (auto x = number(c, value))
        if (auto u = number(c, unit_value))
            if (auto r = sm::div(*x, *u)) return Val{r, {}};
    return Val{std::nullopt, div(value, unit_value)};
}

// `back(converted, unit)`; this file's own back-conversions run directly.
Val call_back(const Ctx &c, py::handle back, py::handle converted, py::handle unit) {
    PyObject *p = back.ptr();
    if (Py_IS_TYPE(p, &PyMethod_Type)) {
        PyObject *fn = PyMethod_GET_FUNCTION(p);
        py::handle owner = PyMethod_GET_SELF(p);
        for (const WordKind *k : {c.amp, c.freq, c.phase})
            if (fn == k->from_fn.ptr()) return from_word(c, *k, owner, converted, unit);
        if (fn == c.own_from_time.ptr()) return from_time(c, converted, unit);
    }
    return Val{std::nullopt, back(converted, unit)};
}

// np.any(back != value), the test for an inexact conversion.
bool differs(const Ctx &c, const Val &back, py::handle value) {
    if (back.num)
        if (auto x = number(c, value))
            if (auto r = sm::cmp(*back.num, *x, sm::Cmp::ne)) return *r;
    return any(c, cmp(object_of(c, back), value, Py_NE));
}

// The module global `logger`, looked up at the time of use.
py::object hardware_logger(const Ctx &c) { return c.globals.get(NAME("logger")); }

// Whether `func` is one of this file's own back-conversions (a call no script can see).
bool is_own_back(const Ctx &c, py::handle func) {
    PyObject *p = func.ptr();
    if (!Py_IS_TYPE(p, &PyMethod_Type)) return false;
    PyObject *fn = PyMethod_GET_FUNCTION(p);
    return fn == c.amp->from_fn.ptr() || fn == c.freq->from_fn.ptr() || fn == c.phase->from_fn.ptr() ||
           fn == c.own_from_time.ptr();
}

void log_conversion(const Ctx &c, py::handle self, py::handle name, py::handle value, py::handle converted_value,
                    py::handle unit, py::handle func) {
    // No record is made for a logger that drops it, unless making it calls a script's code.
    if (is_own_back(c, func) && !log_enabled(hardware_logger(c), DEBUG)) return;
    const char *fmt = is_single(c, value) ? "%s %s %s rounded to %s %s!" : "%s \n%s\n %s rounded to \n%s\n %s!";
    py::object unit_name = unit.attr(NAME("name"));
    py::object back = object_of(c, call_back(c, func, converted_value, unit));
    py::object unit_name_again = unit.attr(NAME("name"));
    VSG_LOG(hardware_logger(c), DEBUG, "log_conversion", py::str(fmt), name, value, unit_name, back,
            unit_name_again);
}

// The record of an inexact conversion, through the object's `log_conversion`.
void log_inexact(const Ctx &c, py::handle self, py::handle label, py::handle value, py::handle converted,
                 py::handle unit, py::handle back) {
    Bound m = bound(self, NAME("log_conversion"), c.own_log);
    if (m.own)
        log_conversion(c, self, label, value, converted, unit, back);
    else
        m.method(label, value, converted, unit, back);
}

// Whether the module's `logger`, asked by logging's own isEnabledFor, drops a debug record;
// false where no such logger answers (the record's steps then meet it).
bool logger_drops_record(const Ctx &c) {
    py::object logger;
    try {
        logger = hardware_logger(c);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_NameError)) throw;
        return false;
    }
    return logging_answer(logger, DEBUG) == 0;
}

// Whether the record of an inexact conversion would be made by this file's own
// log_conversion and dropped by the logger: then it is not made.
bool record_dropped(const Ctx &c, py::handle self) {
    return finds_own(self, NAME("log_conversion"), c.own_log) && logger_drops_record(c);
}

// Whether a rounded number of machine steps fits the word (for phase: is finite).
bool word_fits(const WordKind &k, double d) { return k.periodic ? std::isfinite(d) : (d >= k.lo && d <= k.hi); }

// " It holds 0.0 us to 1.4757395258967641e+17 us.": the word's limits `lo` and `hi` (in the
// base unit) in the caller's unit, as doubles (nothing numpy warns about), for a refusal to
// add; empty where the unit's factor is no finite number other than zero.
std::string physical_limits(double lo, double hi, py::handle unit) {
    py::object name = unit.attr(NAME("name"));
    py::object unit_value = unit.attr(NAME("value"));
    double factor = PyFloat_AsDouble(unit_value.ptr());
    if (factor == -1.0 && PyErr_Occurred()) {
        drop_exception();
        return "";
    }
    if (!std::isfinite(factor) || factor == 0.0) return "";
    return " It holds " + formatted_text(py::float_(lo / factor)) + " " + formatted_text(name) + " to " +
           formatted_text(py::float_(hi / factor)) + " " + formatted_text(name) + ".";
}

// The step constant as a double, or nullopt for one that is no finite number above zero.
std::optional<double> positive_constant(py::handle steps) {
    double d = PyFloat_AsDouble(steps.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        drop_exception();
        return std::nullopt;
    }
    if (!std::isfinite(d) || d <= 0.0) return std::nullopt;
    return d;
}

// The refusal: the value as given, in the caller's unit, and the word's limits in that unit
// where the step constant `steps` is known.
[[noreturn]] void refuse_word_of(const WordKind &k, py::handle value, py::handle unit, py::handle steps) {
    if (k.periodic)
        raise_value_error(std::string(k.label) + " " + formatted_text(value) + " " + formatted_text(unit.attr(NAME("name"))) +
                          " is not a finite value!");
    std::string limits;
    if (steps)
        if (auto per_unit = positive_constant(steps)) limits = physical_limits(k.lo / *per_unit, k.hi / *per_unit, unit);
    raise_value_error(std::string(k.label) + " " + formatted_text(value) + " " + formatted_text(unit.attr(NAME("name"))) +
                      " does not fit the machine word (" + k.range + " steps)!" + limits);
}

// Refuses a value whose rounded word (`rounded`: np.round of the value in machine steps)
// does not fit the word type (for phase: is not finite).
void refuse_unfit(const Ctx &c, const WordKind &k, py::handle rounded, py::handle value, py::handle unit,
                  py::handle steps) {
    bool fits;
    if (PyFloat_Check(rounded.ptr())) {
        fits = word_fits(k, PyFloat_AS_DOUBLE(rounded.ptr()));
    } else if (k.periodic) {
        fits = truth(c.np_all(c.np_isfinite(rounded)));
    } else {
        py::object in_range = cmp(rounded, py::float_(k.lo), Py_GE) & cmp(rounded, py::float_(k.hi), Py_LE);
        fits = truth(c.np_all(in_range));
    }
    if (fits) return;
    refuse_word_of(k, value, unit, steps);
}

// The word from `rounded` (np.round of the value in machine steps): refused when it
// does not fit, taken modulo one turn for phase, cast to the word type.
py::object word_of_rounded(const Ctx &c, const WordKind &k, py::object rounded, py::handle steps, py::handle value,
                           py::handle unit) {
    refuse_unfit(c, k, rounded, value, unit, steps);
    if (k.periodic) rounded = c.np_mod(rounded, steps);
    return rounded.attr(N("astype"))(k.word_type);
}

// value * unit.value in C++ as numpy computes it; nullopt where numpy must.
std::optional<sm::Num> scaled_number(const Ctx &c, py::handle value, py::handle unit_value) {
    std::optional<sm::Num> scaled;
    if (auto x = number(c, value))
        if (auto u = number(c, unit_value)) scaled = sm::mul(*x, *u);
    return scaled;
}

// value * unit.value * self.<steps>, rounded half to even, cast to the word type.
py::object compute_word(const Ctx &c, const WordKind &k, py::handle self, py::handle value, py::handle unit) {
    py::object unit_value = unit.attr(NAME("value"));
    std::optional<sm::Num> scaled = scaled_number(c, value, unit_value);
    if (!scaled) {
        py::object scaled_obj = mul(value, unit_value);
        py::object steps = self.attr(k.steps_obj);
        return word_of_rounded(c, k, c.np_round(mul(scaled_obj, steps)), steps, value, unit);
    }
    py::object steps = self.attr(k.steps_obj);
    std::optional<sm::Num> s = number(c, steps);
    std::optional<sm::Num> product;
    if (s) product = sm::mul(*scaled, *s);
    if (!product || product->kind != sm::Kind::f64)
        return word_of_rounded(c, k, c.np_round(mul(scalar_of(c, *scaled), steps)), steps, value, unit);

    double rounded = sm::round_half_even(product->d);
    if (!word_fits(k, rounded)) refuse_unfit(c, k, f64_scalar(c, rounded), value, unit, steps);
    if (k.periodic) {
        // np.mod by the step constant (as a double); a turn of more than 65536 steps
        // would not fit the word after the cast, which numpy then decides.
        double turn = sm::as_double(*s);
        if (!(turn > 0.0 && turn <= 65536.0))
            return word_of_rounded(c, k, f64_scalar(c, rounded), steps, value, unit);
        rounded = sm::py_mod(rounded, turn);
    }
    // In range: the cast is exact (the remainder of a turn truncates, as astype does).
    sm::Num word{k.word_kind};
    word.i = static_cast<std::int64_t>(rounded);
    return scalar_of(c, word);
}

// Largest tick count plus one: 2**64, exactly representable as a double.
constexpr double kTicksEnd = 18446744073709551616.0;

[[noreturn]] void refuse_time(py::handle value, py::handle unit, py::handle resolution) {
    std::string limits;
    if (auto quantum = positive_constant(resolution)) limits = physical_limits(0.0, 18446744073709551615.0 * *quantum, unit);
    raise_value_error("Time " + formatted_text(value) + " " + formatted_text(unit.attr(NAME("name"))) +
                      " does not fit the machine word (0 to 18446744073709551615 ticks)!" + limits);
}

// np.round(scaled / resolution) as uint64 ticks, times the resolution.
py::object ticks_times_resolution(const Ctx &c, py::handle scaled, py::handle resolution, py::handle value,
                                  py::handle unit) {
    py::object rounded = c.np_round(div(scaled, resolution));
    bool fits;
    if (PyFloat_Check(rounded.ptr())) {
        double d = PyFloat_AS_DOUBLE(rounded.ptr());
        fits = d >= 0.0 && d < kTicksEnd;
    } else {
        py::object in_range = cmp(rounded, py::float_(0.0), Py_GE) & cmp(rounded, py::float_(kTicksEnd), Py_LT);
        fits = truth(c.np_all(in_range));
    }
    if (!fits) refuse_time(value, unit, resolution);
    py::object ticks = rounded.attr(N("astype"))(c.uint64);
    return mul(ticks, resolution);
}

// value * unit.value / self._time_resolution_ns, rounded half to even to whole ticks,
// times the resolution: nanoseconds on the time grid.
py::object compute_time(const Ctx &c, py::handle self, py::handle value, py::handle unit) {
    py::object unit_value = unit.attr(NAME("value"));
    std::optional<sm::Num> scaled = scaled_number(c, value, unit_value);
    py::object resolution = self.attr(NAME("_time_resolution_ns"));
    if (!scaled) {
        py::object scaled_obj = mul(value, unit_value);
        return ticks_times_resolution(c, scaled_obj, resolution, value, unit);
    }
    // A floating resolution keeps the result float64 (an integer one would not).
    std::optional<sm::Num> r = number(c, resolution);
    std::optional<sm::Num> quotient;
    if (r && sm::is_floating(r->kind)) quotient = sm::div(*scaled, *r);
    if (!quotient) return ticks_times_resolution(c, scalar_of(c, *scaled), resolution, value, unit);

    double rounded = sm::round_half_even(quotient->d);
    if (!(rounded >= 0.0 && rounded < kTicksEnd)) refuse_time(value, unit, resolution);
    sm::Num ticks{sm::Kind::u64};
    ticks.u = static_cast<std::uint64_t>(rounded);
    if (auto ns = sm::mul(ticks, *r)) return f64_scalar(c, ns->d);
    return mul(scalar_of(c, ticks), resolution);
}

// self.to_<kind>(value, unit) by its steps (time: `k` null), each looked up on the object
// as Python would. `copy`: see get_cached_conversion.
py::object to_machine(const Ctx &c, const WordKind *k, py::handle self, py::handle value, py::handle unit,
                      bool copy) {
    py::handle name = k ? py::handle(k->name_obj) : py::handle(c.time_name);
    py::object cached = cached_conversion(c, self, name, value, unit, copy);
    if (!cached.is_none()) {
        // A copy of its own: a time, or a scalar of the word type, is what astype gives.
        if (!k || Py_TYPE(cached.ptr()) == reinterpret_cast<PyTypeObject *>(k->word_type.ptr())) return cached;
        return cached.attr(N("astype"))(k->word_type);
    }

    py::object v = k ? compute_word(c, *k, self, value, unit) : compute_time(c, self, value, unit);
    py::handle own_back = k ? py::handle(k->from_fn) : py::handle(c.own_from_time);
    Bound back = bound(self, k ? py::handle(k->back_name_obj) : NAME("from_time"), own_back);
    // An array's back-conversion and comparison are skipped where the record they are for
    // would be dropped; a single number's cost less than asking the logger (an exact
    // conversion needs no answer).
    bool single = back.own && number(c, value).has_value();
    if (back.own && !single && record_dropped(c, self)) return store_conversion(c, self, name, value, unit, v);
    Val back_value = !back.own ? Val{std::nullopt, back.method(v, unit)}
                     : k       ? from_word(c, *k, self, v, unit)
                               : from_time(c, v, unit);
    if (differs(c, back_value, value) && !(single && record_dropped(c, self)))
        log_inexact(c, self, k ? py::handle(k->label_obj) : py::handle(c.time_label), value, v, unit,
                    method_object(back, self, own_back));
    return store_conversion(c, self, name, value, unit, v);
}

// ---------------------------------------------------------------------------------
// The fused passes of a plain object.
//
// Where every step is this file's own (Known), the value a single numpy number, the unit
// plain and the cache compact with an int bound, one pass does the steps' work: one
// look-up, the arithmetic, the exactness test, one store, reading the fields the steps
// read. Where it meets anything else (numpy to compute, a refusal, a record to make) it
// stops before anything a script could see has happened, and the steps run from the start.

// The plan bits a fused conversion needs besides the conversion's own pair.
constexpr std::uint32_t kFusedBits = kCacheKey | kCached | kStore | kLog | kCacheAttrs | kPlainConstants;

// A compact key of a single number under the conversion `conv` and the unit's factor as a
// number, where the unit fits (conversion_cache::unit_fits); the caller holds the objects.
struct FusedKey {
    conversion_cache::Key key;
    sm::Num unit_value;
};

std::optional<FusedKey> fused_key(int conv, double component, PyObject *unit_name, PyObject *unit_value) {
    if (!PyUnicode_CheckExact(unit_name)) return std::nullopt;
    sm::Num u{sm::Kind::py_float};
    if (PyFloat_CheckExact(unit_value)) {
        u.d = PyFloat_AS_DOUBLE(unit_value);
        if (std::isnan(u.d)) return std::nullopt;
    } else if (PyLong_CheckExact(unit_value)) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(unit_value, &overflow);
        if (overflow || i > sm::kExactIntLimit || i < -sm::kExactIntLimit) return std::nullopt;
        u = sm::Num{sm::Kind::py_int, 0.0, i};
    } else {
        return std::nullopt;
    }
    conversion_cache::Key key{conv, component, unit_name, unit_value};
    key.unit_double = sm::as_double(u);
    key.unit_double_known = true;
    return FusedKey{key, u};
}

// The number a word of the compact cache holds.
sm::Num word_number(const conversion_cache::Word &w) {
    alignas(8) unsigned char bytes[8];
    std::memcpy(bytes, &w.bits, sizeof bytes);
    sm::Num n{static_cast<sm::Kind>(w.kind)};
    switch (n.kind) {
        case sm::Kind::f64: std::memcpy(&n.d, bytes, sizeof n.d); break;
        case sm::Kind::i64: std::memcpy(&n.i, bytes, sizeof n.i); break;
        case sm::Kind::i32: { std::int32_t v; std::memcpy(&v, bytes, sizeof v); n.i = v; break; }
        case sm::Kind::u16: { std::uint16_t v; std::memcpy(&v, bytes, sizeof v); n.i = v; break; }
        case sm::Kind::u32: { std::uint32_t v; std::memcpy(&v, bytes, sizeof v); n.i = v; break; }
        default: std::memcpy(&n.u, bytes, sizeof n.u); break;
    }
    return n;
}

// The fields of a conversion's pass: the cache and its bound, the key, the value's number.
struct FusedStart {
    py::object cache;
    long long max_size;
    bool unbounded;  // a bound beyond any size
    py::object unit_name, unit_value;  // held for the key
    conversion_cache::Key key;
    sm::Num x, unit_factor;
};

// The start of the pass, where the conversion under `conv` of `x` (a numpy kind) takes it.
std::optional<FusedStart> fused_start(const Ctx &c, const Known &known, int conv, std::uint32_t own_bits,
                                      const sm::Num &x, py::handle unit) {
    std::uint32_t needed = kFusedBits | own_bits;
    if ((known.bits() & needed) != needed || !known.cache || !known.max_size) return std::nullopt;
    PyObject *cache = known.cache.ptr(), *max_size = known.max_size.ptr();
    if (!PyLong_CheckExact(max_size) || !conversion_cache::is_cache(cache) || !conversion_cache::compact(cache) ||
        !plain_unit(c, unit))
        return std::nullopt;
    py::object unit_name, unit_value;
    if (!unit_fields(unit, unit_name, unit_value)) return std::nullopt;
    std::optional<FusedKey> key = fused_key(conv, sm::as_double(x), unit_name.ptr(), unit_value.ptr());
    if (!key) return std::nullopt;
    int overflow = 0;
    long long max = PyLong_AsLongLongAndOverflow(max_size, &overflow);
    if (overflow < 0) return std::nullopt;
    return FusedStart{known.cache, max, overflow > 0, std::move(unit_name), std::move(unit_value), key->key, x,
                      key->unit_value};
}

// The word of a conversion and the value it stands for, or none where the steps must
// compute them.
struct FusedWord {
    sm::Num word, back;
};

std::optional<FusedWord> fused_word(const WordKind &k, const FusedStart &s, const sm::Num &st) {
    std::optional<sm::Num> scaled = sm::mul(s.x, s.unit_factor);
    if (!scaled) return std::nullopt;
    std::optional<sm::Num> product = sm::mul(*scaled, st);
    if (!product || product->kind != sm::Kind::f64) return std::nullopt;
    double rounded = sm::round_half_even(product->d);
    if (!word_fits(k, rounded)) return std::nullopt;
    if (k.periodic) {
        double turn = sm::as_double(st);
        if (!(turn > 0.0 && turn <= 65536.0)) return std::nullopt;
        rounded = sm::py_mod(rounded, turn);
    }
    sm::Num word{k.word_kind};
    word.i = static_cast<std::int64_t>(rounded);
    std::optional<sm::Num> in_base = sm::div(word, s.unit_factor);
    std::optional<sm::Num> back = in_base ? sm::div(*in_base, st) : std::nullopt;
    if (!back) return std::nullopt;
    return FusedWord{word, *back};
}

// The same for a time in ns (a float64 word).
std::optional<FusedWord> fused_time(const FusedStart &s, const sm::Num &r) {
    std::optional<sm::Num> scaled = sm::mul(s.x, s.unit_factor);
    if (!scaled || !sm::is_floating(r.kind)) return std::nullopt;
    std::optional<sm::Num> quotient = sm::div(*scaled, r);
    if (!quotient) return std::nullopt;
    double rounded = sm::round_half_even(quotient->d);
    if (!(rounded >= 0.0 && rounded < kTicksEnd)) return std::nullopt;
    sm::Num ticks{sm::Kind::u64};
    ticks.u = static_cast<std::uint64_t>(rounded);
    std::optional<sm::Num> ns = sm::mul(ticks, r);
    if (!ns) return std::nullopt;
    std::optional<sm::Num> back = sm::div(sm::f64(ns->d), s.unit_factor);
    if (!back) return std::nullopt;
    return FusedWord{sm::f64(ns->d), *back};
}

// The step constant as the object's lookup finds it (plain constants: no descriptor runs);
// nullopt where it is missing or no number computed in C++.
std::optional<sm::Num> plain_constant(const Ctx &c, py::handle self, const Known &known, Constant constant) {
    if (PyObject *v = known.class_constant(constant)) return number(c, v);
    PyObject *v = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), N(kConstantNames[constant]).ptr(), &v) < 0) throw py::error_already_set();
    if (!v) return std::nullopt;
    py::object held = py::reinterpret_steal<py::object>(v);
    return number(c, held);
}

// A fused conversion of the number `x` in `unit`: the word the cache holds, or the one
// `compute` gives from the step constant (then stored); null where the steps must run.
// `word_type`: the type a word found is cast to (null: time, kept as found).
template <class Compute>
py::object fused_convert(const Ctx &c, py::handle self, const Known &known, int conv, std::uint32_t own_bits,
                         Constant constant, py::handle word_type, const sm::Num &x, py::handle unit,
                         Compute &&compute) {
    std::optional<FusedStart> start = fused_start(c, known, conv, own_bits, x, unit);
    if (!start) return py::object();
    FusedStart &s = *start;
    PyObject *cache = s.cache.ptr();
    // While the key's index slot loads, the word is made where the class answers the
    // step constant (dropped on a hit: nothing sees it).
    conversion_cache::prefetch(cache, s.key);
    PyObject *class_value = known.class_constant(constant);
    std::optional<FusedWord> w;
    if (class_value)
        if (std::optional<sm::Num> n = number(c, class_value)) w = compute(s, *n);
    py::object result = w ? scalar_of(c, w->word) : py::object();
    if (std::optional<conversion_cache::Word> hit = conversion_cache::find(cache, s.key)) {
        py::object cached = word_object(c, *hit);
        if (!word_type || Py_TYPE(cached.ptr()) == reinterpret_cast<PyTypeObject *>(word_type.ptr())) return cached;
        return cached.attr(N("astype"))(word_type);
    }
    std::uint64_t added = conversion_cache::insertions(cache);
    if (!class_value) {
        // The value is scaled before the constant is read, as the steps read them.
        if (!sm::mul(s.x, s.unit_factor)) return py::object();
        std::optional<sm::Num> constant_number = plain_constant(c, self, known, constant);
        if (!constant_number) return py::object();
        w = compute(s, *constant_number);
    }
    if (!w) return py::object();
    std::optional<bool> inexact = sm::cmp(w->back, s.x, sm::Cmp::ne);
    if (!inexact) return py::object();
    if (*inexact) {
        // The steps make the record where the logger would keep it. Asked each time, never
        // kept: the level is read at the time of use.
        if (!logger_drops_record(c)) return py::object();
        // Asking ran logging's code: the cache's form is looked at again.
        if (!conversion_cache::compact(cache)) return py::object();
    }
    if (!result) result = scalar_of(c, w->word);
    // The word as the cache keeps a numpy scalar: its type index and its bytes.
    conversion_cache::Word word{static_cast<int>(w->word.kind), 0};
    switch (w->word.kind) {
        case sm::Kind::f64: std::memcpy(&word.bits, &w->word.d, sizeof w->word.d); break;
        case sm::Kind::i32: word.bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(w->word.i)); break;
        case sm::Kind::u16: word.bits = static_cast<std::uint16_t>(w->word.i); break;
        default: throw std::logic_error("a word of another type");
    }
    if (!s.unbounded && !(static_cast<long long>(conversion_cache::size(cache)) < s.max_size))
        conversion_cache::drop_oldest(cache);
    // The logger's code may have run a conversion that stored the key: then it is looked for.
    if (conversion_cache::insertions(cache) == added)
        conversion_cache::store_missing(cache, s.key, word);
    else
        conversion_cache::store(cache, s.key, word);
    return result;
}

// fused_convert of the number `x` for the row `k` (time: null).
py::object fused_to_machine(const Ctx &c, const WordKind *k, py::handle self, const Known &known, const sm::Num &x,
                            py::handle unit) {
    if (!k)
        return fused_convert(c, self, known, conversion_index(c, c.time_name), kToTime | kFromTime, kTimeResolution,
                             py::handle(), x, unit, [](const FusedStart &s, const sm::Num &r) { return fused_time(s, r); });
    return fused_convert(c, self, known, conversion_index(c, k->name_obj), k->to_bit | k->from_bit, k->steps,
                         k->word_type, x, unit,
                         [&](const FusedStart &s, const sm::Num &steps) { return fused_word(*k, s, steps); });
}


// The word of a check's bound `pair` (value, unit), where converting it runs this file's
// own steps and the compact cache holds it (the entry then the most recent, as the steps
// leave it); only compared, so nothing is made. nullopt where the steps convert it.
std::optional<sm::Num> cached_bound_word(const Ctx &c, const WordKind &k, const Known &known, py::handle pair,
                                         UnitSeen &seen) {
    std::uint32_t needed = k.to_bit | kCached | kCacheKey | kCacheAttrs;
    if ((known.bits() & needed) != needed || !known.cache || !conversion_cache::is_cache(known.cache.ptr()) ||
        !conversion_cache::compact(known.cache.ptr()) || !PyTuple_CheckExact(pair.ptr()) ||
        PyTuple_GET_SIZE(pair.ptr()) != 2)
        return std::nullopt;
    std::optional<sm::Num> x = number(c, PyTuple_GET_ITEM(pair.ptr(), 0));
    py::handle unit = PyTuple_GET_ITEM(pair.ptr(), 1);
    if (!x || !sm::is_numpy(x->kind)) return std::nullopt;
    if (unit.ptr() != seen.unit.ptr()) {
        seen = UnitSeen{};
        if (!plain_unit(c, unit) || !unit_fields(unit, seen.name, seen.value)) return std::nullopt;
        seen.unit = borrow(unit.ptr());
    }
    std::optional<FusedKey> key = fused_key(conversion_index(c, k.name_obj), sm::as_double(*x), seen.name.ptr(),
                                            seen.value.ptr());
    if (!key) return std::nullopt;
    std::optional<conversion_cache::Word> hit = conversion_cache::find(known.cache.ptr(), key->key);
    // A word of another type is cast by the steps (which find the entry where this left it).
    if (!hit || hit->kind != static_cast<int>(k.word_kind)) return std::nullopt;
    return word_number(*hit);
}


const Ctx &ctx() {
    if (!g_ctx) import("velmarin_sequence_generator.hardware.hardware");
    return *g_ctx;
}

const WordKind *word_kind(const Ctx &c, Quantity q) {
    return q == Quantity::amp ? c.amp : q == Quantity::freq ? c.freq : q == Quantity::phase ? c.phase : nullptr;
}

}  // namespace vsg::hardware_detail

// ---------------------------------------------------------------------------------
// C++ interface (hardware.hpp).

namespace vsg {

using namespace hardware_detail;

py::object hardware_to_machine_number(Quantity q, py::handle hw, const sm::Num &x, py::handle unit) {
    if (!sm::is_numpy(x.kind)) return py::object();
    const Ctx &c = ctx();
    return fused_to_machine(c, word_kind(c, q), hw, known_of(c, hw), x, unit);
}

py::object hardware_to_machine(Quantity q, py::handle hw, py::handle value, py::handle unit) {
    const Ctx &c = ctx();
    if (std::optional<sm::Num> x = number(c, value))
        if (py::object fused = hardware_to_machine_number(q, hw, *x, unit)) return fused;
    const WordKind *k = word_kind(c, q);
    Bound m = k ? bound(hw, k->name_obj, k->to_fn) : bound(hw, NAME("to_time"), c.own_to_time);
    if (m.own) return to_machine(c, k, hw, value, unit);
    if (!k) return m.method(py::arg("value") = value, py::arg("unit") = unit);  // to_time's both by keyword
    return m.method(value, py::arg("unit") = unit);
}

py::object hardware_from_machine(Quantity q, py::handle hw, py::handle value, py::handle unit) {
    const Ctx &c = ctx();
    const WordKind *k = word_kind(c, q);
    Bound m = k ? bound(hw, k->back_name_obj, k->from_fn) : bound(hw, NAME("from_time"), c.own_from_time);
    if (!m.own) return m.method(value, unit);
    return object_of(c, k ? from_word(c, *k, hw, value, unit) : from_time(c, value, unit));
}

}  // namespace vsg
