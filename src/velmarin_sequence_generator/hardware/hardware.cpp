// velmarin_sequence_generator.hardware.hardware: the models of the control hardware.
//
// `Domain` names the kind of a hardware object; `Hardware` is the base of the six
// kinds (DDS, DIO, Quench, the two ADC kinds and Fastino). A kind declares its
// machine constants as class attributes; the base converts physical values into
// machine words and back through a bounded least-recently-used cache, and checks
// words and times against the kind's ranges and timing limits.
//
// Every value a script can see is what numpy gives, in the order the operations are
// written below (left to right). The classes are plain Python classes made with
// type(), so scripts can subclass them and every object has an attribute dictionary;
// methods that other methods use are looked up on the object at call time, so
// overrides take effect.
//
// Fast paths. The conversions and checks run for every event; they stay cheap without
// changing anything a script can observe:
// - Every method that another method uses is still looked up on the object; when the
//   lookup finds this file's own function bound to the object, its C++ body runs
//   directly instead of going through the call machinery (`Bound`).
// - Arithmetic and comparisons on single values of a few exact types (float64 and
//   int64 values, numpy word and step scalars, Python unit factors) are done in C++
//   (scalar_math.hpp) and their results made as the numpy scalars numpy would give;
//   anything else, and any operation that would raise a floating-point condition,
//   is left to numpy.
// - A new object's conversion cache is the hardware's own mapping
//   (conversion_cache.hpp), which holds the entries of these conversions compactly in
//   C++.
// - Where a class's lookups all find this file's own functions (decided once per
//   class: its plan) and the object's own dictionary hides none of them (read at each
//   call), a single number's conversion, and a check's conversion of a bound that the
//   cache holds, run in one pass that calls nothing a script defines (`Known`, the
//   fused passes). Anything else takes the steps one after the other, each looked up
//   as Python would.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "velmarin_sequence_generator/hardware/hardware.hpp"

#include "velmarin_sequence_generator/hardware/conversion_cache.hpp"
#include "support/interop.hpp"
#include "support/log_level.hpp"
#include "support/numpy_scalars.hpp"
#include "support/scalar_math.hpp"
#include "support/type_plan.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {
namespace {

namespace sm = scalar_math;

// The names whose lookup on a hardware class may find this file's own functions: bits of
// the class's plan (see Known).
enum ClassBit : std::uint32_t {
    kToAmp = 1u << 0, kToFreq = 1u << 1, kToPhase = 1u << 2, kToTime = 1u << 3,
    kFromAmp = 1u << 4, kFromFreq = 1u << 5, kFromPhase = 1u << 6, kFromTime = 1u << 7,
    kCacheKey = 1u << 8, kCached = 1u << 9, kStore = 1u << 10, kLog = 1u << 11,
    kCheckFreq = 1u << 12, kCheckAmp = 1u << 13, kCheckPhase = 1u << 14,
    kCheckTimeDirect = 1u << 15,  // check_time(edge=True) runs the base's check and nothing else
    kCacheAttrs = 1u << 16,       // no class defines _conversion_cache or _max_cache_size
    kPlainConstants = 1u << 17,   // no bound or step constant is a descriptor
};

// The class constants that the conversions and checks read, by index.
enum Constant : int {
    kFreqMax, kFreqMin, kAmpMax, kAmpMin, kFreqSteps, kAmpSteps, kPhaseSteps, kTimeResolution, kTimeMinEdge,
    kConstantCount
};
constexpr const char *kConstantNames[kConstantCount] = {
    "_freq_max",      "_freq_min",        "_amp_max",           "_amp_min",         "_freq_res_steps",
    "_amp_res_steps", "_phase_res_steps", "_time_resolution_ns", "_time_min_edge_ns"};

// The amplitude, frequency and phase conversions: one row of the conversion table.
struct WordKind {
    const char *cache_name;  // conversion name in the cache key
    const char *steps_attr;  // class constant: machine steps per base unit
    const char *back_name;   // the back-conversion method
    const char *label;       // quantity name in records and messages
    py::object word_type;
    sm::Kind word_kind;
    double lo, hi;      // inclusive range of the word type
    const char *range;  // the range as shown in the refusal message
    bool periodic;      // phase: taken modulo one turn instead of refused
    std::uint32_t to_bit, from_bit;
    Constant steps, max_bound, min_bound;  // the step constant and the bound pairs (phase: none)
    py::str name_obj, label_obj, steps_obj, back_name_obj;
    py::object to_fn, from_fn;  // this file's conversion and back-conversion functions
};

// What a key of a hardware object's own dictionary is to the conversions and checks.
enum class NameRole : std::uint8_t { other, method, constant, cache, max_size };

// The names the conversions and checks look up on a hardware object, by their hash: a
// key of the object's dictionary is placed in a probe or two, whatever str object it is.
class NameRoles {
  public:
    void add(PyObject *name, NameRole role) {
        Py_hash_t h = PyObject_Hash(name);
        if (h == -1) throw py::error_already_set();
        std::size_t i = home(h);
        while (slots_[i].name) i = (i + 1) & (kSize - 1);
        slots_[i] = Slot{name, h, role};
    }
    // `key`: an exact str (whose hash its str object keeps once computed).
    NameRole role_of(PyObject *key) const {
        Py_hash_t h = PyObject_Hash(key);
        if (h == -1) throw py::error_already_set();
        for (std::size_t i = home(h); slots_[i].name; i = (i + 1) & (kSize - 1)) {
            const Slot &s = slots_[i];
            if (s.hash == h && (s.name == key || PyUnicode_Compare(s.name, key) == 0)) return s.role;
        }
        return NameRole::other;
    }

  private:
    static constexpr std::size_t kSize = 64;  // at most half taken
    struct Slot {
        PyObject *name = nullptr;  // interned, kept for the life of the process
        Py_hash_t hash = 0;
        NameRole role = NameRole::other;
    };
    static std::size_t home(Py_hash_t h) { return static_cast<std::size_t>(h) & (kSize - 1); }
    Slot slots_[kSize];
};

// Objects the module's methods use on every call. Made once per module execution
// and deliberately never freed (the functions that use it live as long as the
// interpreter).
struct Ctx {
    py::dict g;  // the module's namespace: globals are looked up there at call time
    py::object np, np_round, np_any, np_all, np_mod, np_isfinite, np_floor;
    py::object uint16, int32, uint32, uint64;
    NumpyTypes nt;
    // numpy's boolean scalar type, whose np.any is its own truth value.
    PyTypeObject *bool_type = nullptr;
    PyTypeObject *float64_type = nullptr;
    PyTypeObject *ordered_dict_type = nullptr;
    PyTypeObject *unit_type = nullptr;  // the units module's Unit
    py::object float64_dtype, int64_dtype;
    py::object ordered_dict, super_, range;
    // OrderedDict.move_to_end and OrderedDict.__reversed__, as the class defines them.
    py::object od_move_to_end, od_reversed;
    py::tuple empty_tuple;
    py::str time_name, time_label;
    PyObject *conv_names[4] = {};  // the conversion names of amplitude, frequency, phase, time
    const WordKind *amp = nullptr, *freq = nullptr, *phase = nullptr;
    // This file's own methods of Hardware, as stored in the class.
    py::object own_cache_key, own_cached, own_store, own_log, own_from_time, own_check_time, own_to_time;
    py::object own_check_freq, own_check_amp, own_check_phase;
    // The names of the methods and constants (see Known).
    NameRoles roles;
    PyObject *cache_name = nullptr, *max_name = nullptr;  // "_conversion_cache", "_max_cache_size"
    // The other fields the constructors set, which the walk of an object's dictionary
    // passes by identity (interned, as setattr keeps its keys).
    PyObject *fields[5] = {};
    // The kinds that extend the base's check_time, with their own check_time.
    py::object dds_cls, own_dds_check_time, quench_cls, own_quench_check_time;
};

// The context of the module as last executed, for the C++ interface (hardware.hpp).
const Ctx *g_ctx = nullptr;

// ---------------------------------------------------------------------------------
// Small helpers over Python's object protocol.

// Interned attribute names (see interned()).
py::handle N(const char *name) { return interned(name); }

// The interned name `literal`, made once for its place in the code (for the names
// read on every event; N() serves the others).
#define NAME(literal) VSG_NAME(literal)

py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }

// Drops the pending error where it is an Exception (what a failed conversion of a number
// raises); anything else (KeyboardInterrupt, SystemExit) is raised on.
void drop_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
}

// `self.<name>` for a method that may be this file's own: `own` tells that calling it
// would run the C++ body; otherwise `method` is what the lookup found, to be called.
struct Bound {
    py::object method;
    bool own;
};

Bound bound(py::handle self, py::handle name, py::handle own) {
    if (finds_own(self, name, own)) return {py::object(), true};
    py::object m = checked(PyObject_GetAttr(self.ptr(), name.ptr()));
    PyObject *p = m.ptr();
    bool is_own = Py_IS_TYPE(p, &PyMethod_Type) && PyMethod_GET_FUNCTION(p) == own.ptr() &&
                  PyMethod_GET_SELF(p) == self.ptr();
    return {std::move(m), is_own};
}

// The bound method itself, where it is passed on as an object.
py::object method_object(const Bound &b, py::handle self, py::handle own) {
    if (b.method) return b.method;
    return checked(PyMethod_New(own.ptr(), self.ptr()));
}

// ---------------------------------------------------------------------------------
// numpy scalars in C++.

std::optional<sm::Num> number(const Ctx &c, py::handle h) { return numpy_number(c.nt, h); }

py::object scalar_of(const Ctx &c, const sm::Num &n) { return numpy_scalar(c.nt, n); }

py::object f64_scalar(const Ctx &c, double d) { return scalar_of(c, sm::f64(d)); }

// A result of the arithmetic: a number computed in C++ and not yet made a numpy
// scalar, or the object numpy computed.
struct Val {
    std::optional<sm::Num> num;
    py::object obj;
};

py::object object_of(const Ctx &c, const Val &v) { return v.num ? scalar_of(c, *v.num) : v.obj; }

// a <op> b for two single numbers of the known types, computed in C++; nullopt where
// numpy's comparison decides.
std::optional<bool> fast_compare(const Ctx &c, py::handle a, py::handle b, sm::Cmp op) {
    if (auto x = number(c, a))
        if (auto y = number(c, b)) return sm::cmp(*x, *y, op);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------
// Known: what a plain hardware object's lookups find.
//
// A conversion or check looks several methods and constants up on the object (each may
// be a script's override). A class's plan says which of those names its lookup finds as
// this file's own functions, and holds the constants it defines (strong references; a
// plan serves while the class and its bases are unchanged, type_plan.hpp). The object's
// own dictionary, read at each call, may hide a method (then nothing is known of the
// object) or a constant, and holds the cache fields. What was read serves a fused pass
// only, which calls nothing a script defines from its start to its end; the steps look
// each name up again.

struct ClassPlan {
    std::uint32_t bits = 0;  // 0: nothing known (the class has an attribute lookup of its own)
    bool has_dict = false;   // its objects have an attribute dictionary
    py::object constants[kConstantCount];  // as the class's lookup finds them (null: none)
    long uses = 1;
};

// A class's plan as the plans' table and the calls in progress share it. Its count of
// uses is a plain one: every copy is made with the interpreter lock held.
class Plan {
  public:
    Plan() = default;
    explicit Plan(ClassPlan *p) : p_(p) {}
    Plan(const Plan &o) : p_(o.p_) {
        if (p_) ++p_->uses;
    }
    Plan(Plan &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Plan &operator=(Plan o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Plan() {
        if (p_ && --p_->uses == 0) delete p_;
    }
    const ClassPlan *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    ClassPlan *p_ = nullptr;
};

// The lookup of `name` in the classes after `cls` in the order of `t` (what super(cls,
// obj) finds for an object of type t); empty where cls is not in the order or none has it.
py::object lookup_after(PyTypeObject *t, py::handle cls, py::handle name) {
    py::tuple mro = py::reinterpret_borrow<py::tuple>(t->tp_mro);
    Py_ssize_t n = PyTuple_GET_SIZE(mro.ptr()), i = 0;
    while (i < n && PyTuple_GET_ITEM(mro.ptr(), i) != cls.ptr()) ++i;
    for (++i; i < n; ++i) {
        py::object dict = checked(PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.ptr(), i))));
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(dict.ptr(), name.ptr(), &found) < 0) throw py::error_already_set();
        if (found) return py::reinterpret_steal<py::object>(found);
    }
    return py::object();
}

Plan make_plan(const Ctx &c, PyTypeObject *t) {
    auto plan = std::make_unique<ClassPlan>();
    if (t->tp_getattro != PyObject_GenericGetAttr || !t->tp_mro) return Plan(plan.release());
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
    // A kind's check_time that calls the base's (found after the kind's class) and does
    // nothing else without its own keyword.
    py::handle check_time = N("check_time");
    if (finds("check_time", c.own_check_time) ||
        (finds("check_time", c.own_dds_check_time) &&
         lookup_after(t, c.dds_cls, check_time).ptr() == c.own_check_time.ptr()) ||
        (finds("check_time", c.own_quench_check_time) &&
         lookup_after(t, c.quench_cls, check_time).ptr() == c.own_check_time.ptr()))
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
    return Plan(plan.release());
}

// What the lookups on one hardware object find, read when a call starts.
struct Known {
    Plan plan;                         // null: nothing known
    bool constants_from_class = true;  // the object's own dictionary holds no constant
    py::object cache, max_size;        // _conversion_cache and _max_cache_size as it holds them

    std::uint32_t bits() const { return plan ? plan->bits : 0; }
    // The constant `i` where the class's lookup answers for the object; else null (the
    // object is asked).
    PyObject *class_constant(int i) const {
        if (!plan || !constants_from_class || !(plan->bits & kPlainConstants)) return nullptr;
        return plan->constants[i].ptr();
    }
};

Known known_of(const Ctx &c, py::handle self) {
    PyTypeObject *t = Py_TYPE(self.ptr());
    static TypePlans<Plan, 8> plans;
    Plan plan = plans.get(t, [&] { return make_plan(c, t); });
    Known k;
    if (!plan->bits) return k;
    if (plan->has_dict) {
        py::object dict = checked(PyObject_GenericGetDict(self.ptr(), nullptr));
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
            if (key == c.cache_name) {
                k.cache = borrow(value);
                continue;
            }
            if (key == c.max_name) {
                k.max_size = borrow(value);
                continue;
            }
            if (std::find(std::begin(c.fields), std::end(c.fields), key) != std::end(c.fields)) continue;
            // A key of another type may compare equal to a name: nothing is known then.
            if (!PyUnicode_CheckExact(key)) return Known{};
            switch (c.roles.role_of(key)) {
                case NameRole::method: return Known{};
                case NameRole::constant: k.constants_from_class = false; break;
                case NameRole::cache: k.cache = borrow(value); break;
                case NameRole::max_size: k.max_size = borrow(value); break;
                case NameRole::other: break;
            }
        }
    }
    k.plan = std::move(plan);
    return k;
}

// Whether reading `unit.name` and `unit.value` runs nothing a script defines: a unit of
// the units module's own class, which has neither as a class attribute.
bool plain_unit(const Ctx &c, py::handle unit) {
    PyTypeObject *t = Py_TYPE(unit.ptr());
    if (t != c.unit_type) return false;
    static TypePlans<bool, 2> plans;
    return plans.get(t, [&] {
        return t->tp_getattro == PyObject_GenericGetAttr && !lookup_in_type(t, NAME("name").ptr()) &&
               !lookup_in_type(t, NAME("value").ptr());
    });
}

// unit.name and unit.value of a plain unit, from its own dictionary; false where it
// holds either not (the steps then meet the AttributeError). A unit's dictionary holds
// these two keys as setattr interned them: one walk finds both.
bool unit_fields(py::handle unit, py::object &name, py::object &value) {
    py::object dict = checked(PyObject_GenericGetDict(unit.ptr(), nullptr));
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while ((!name || !value) && PyDict_Next(dict.ptr(), &pos, &key, &item)) {
        if (key == NAME("name").ptr()) name = borrow(item);
        else if (key == NAME("value").ptr()) value = borrow(item);
    }
    // Keys made some other way are looked up.
    PyObject *found = nullptr;
    if (!name) {
        if (PyDict_GetItemRef(dict.ptr(), NAME("name").ptr(), &found) < 0) throw py::error_already_set();
        name = py::reinterpret_steal<py::object>(found);
    }
    if (!value) {
        if (PyDict_GetItemRef(dict.ptr(), NAME("value").ptr(), &found) < 0) throw py::error_already_set();
        value = py::reinterpret_steal<py::object>(found);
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

// `value.shape == ()`: a single value (0-d array or numpy scalar) rather than an
// array. A plain ndarray and the numpy scalars answer without the lookup.
bool is_single(const Ctx &c, py::handle value) {
    PyTypeObject *t = Py_TYPE(value.ptr());
    if (t == c.nt.ndarray) return array_ndim(c.nt, value.ptr()) == 0;
    for (PyTypeObject *st : c.nt.type)
        if (t == st) return true;
    return is_empty_shape(c, value.attr(NAME("shape")));
}

// np.any(cond); a numpy boolean scalar (what comparing single values gives) is its
// own answer.
bool any(const Ctx &c, py::handle cond) {
    if (Py_TYPE(cond.ptr()) == c.bool_type || PyBool_Check(cond.ptr())) return truth(cond);
    return truth(c.np_any(cond));
}

// value.copy(). A numpy scalar is immutable, so a new scalar of the same type and
// value (what copy() or calling its type gives) serves.
py::object copy_of(const Ctx &c, py::handle value) {
    for (int k = 0; k < NumpyTypes::kCount; ++k) {
        if (Py_TYPE(value.ptr()) != c.nt.type[k]) continue;
        alignas(8) unsigned char buf[8];
        read_scalar(c.nt, k, value.ptr(), buf);
        return checked(make_scalar(c.nt, k, buf));
    }
    return value.attr(N("copy"))();
}

// Whether copying `value` has no effect a script could see: numpy's scalars and
// plain arrays copy without calling anything a script defines.
bool copy_is_invisible(const Ctx &c, py::handle value) {
    PyTypeObject *t = Py_TYPE(value.ptr());
    if (t == c.nt.ndarray) return true;
    for (PyTypeObject *st : c.nt.type)
        if (t == st) return true;
    return false;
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
//
// A key made by this file's key function is kept as its parts, and its tuple made only
// where a mapping needs it (the compact cache does not).
struct Key {
    bool valid = false;
    bool own = false;     // made by this file's key function: the parts below
    bool plain = false;   // made without running anything a script defines (may be reused)
    bool scalar = false;  // the component is `component` (else `component_obj`)
    double component = 0.0;
    py::object func_name, component_obj, unit_name, unit_value;
    py::object obj;  // the key object: a script's key function's answer, or the parts' tuple
    std::uint32_t tag = 0;  // the compact cache's hash tag of the parts, once known
    bool tag_known = false;

    py::handle object() {
        if (obj) return obj;
        py::object comp = scalar ? checked(PyFloat_FromDouble(component)) : component_obj;
        obj = py::make_tuple(func_name, comp, unit_name, unit_value);
        return obj;
    }
};

Key key_parts(const Ctx &c, py::handle func_name, py::handle value, py::handle unit) {
    Key k;
    k.valid = k.own = true;
    k.func_name = py::reinterpret_borrow<py::object>(func_name);
    std::optional<sm::Num> n = number(c, value);
    if (n && sm::is_numpy(n->kind)) {
        // A numpy number and a unit of the units module's own class: making the key ran
        // nothing a script defines, and doing it again would give an equal key.
        k.plain = plain_unit(c, unit);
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

// `memo`: a conversion keys its value twice (the lookup, then the store). Where the
// first key came from this file's own key function over a plain value (see
// key_parts), it is kept in `memo` and serves the second time.
Key cache_key(const Ctx &c, py::handle self, py::handle func_name, py::handle value, py::handle unit,
              Key *memo = nullptr) {
    if (memo && memo->valid) return *memo;
    Bound m = bound(self, NAME("_get_cache_key"), c.own_cache_key);
    if (m.own) {
        Key key = key_parts(c, func_name, value, unit);
        if (memo && key.plain) *memo = key;
        return key;
    }
    Key key;
    key.valid = true;
    key.obj = m.method(func_name, value, unit);
    return key;
}

// The conversion name's index into the compact cache's names, or -1.
int conversion_index(const Ctx &c, py::handle func_name) {
    for (int i = 0; i < 4; ++i)
        if (func_name.ptr() == c.conv_names[i]) return i;
    return -1;
}

// The key in the compact cache's form, where it has it: made by this file's key
// function from a single number, under one of the four conversion names, with a str
// unit name and a float or small int unit factor.
std::optional<conversion_cache::Key> compact_key(const Ctx &c, const Key &key) {
    if (!key.own || !key.scalar) return std::nullopt;
    int conv = conversion_index(c, key.func_name);
    if (conv < 0 || !conversion_cache::unit_fits(key.unit_name.ptr(), key.unit_value.ptr())) return std::nullopt;
    return conversion_cache::Key{conv, key.component, key.unit_name.ptr(), key.unit_value.ptr(), key.tag, key.tag_known};
}

// A result the compact cache can hold: a numpy scalar of one of the known types.
std::optional<conversion_cache::Word> compact_word(const Ctx &c, py::handle result) {
    for (int k = 0; k < NumpyTypes::kCount; ++k) {
        if (Py_TYPE(result.ptr()) != c.nt.type[k]) continue;
        conversion_cache::Word w{k, 0};
        read_scalar(c.nt, k, result.ptr(), reinterpret_cast<unsigned char *>(&w.bits));
        return w;
    }
    return std::nullopt;
}

py::object word_object(const Ctx &c, const conversion_cache::Word &w) {
    return checked(make_scalar(c.nt, w.kind, reinterpret_cast<const unsigned char *>(&w.bits)));
}

// A cache whose own operations run nothing a script defines: an OrderedDict, or the
// hardware's own cache.
bool own_mapping(const Ctx &c, py::handle cache) {
    return Py_TYPE(cache.ptr()) == c.ordered_dict_type || conversion_cache::is_cache(cache.ptr());
}

// A cache that is an OrderedDict itself, whose `pop` no attribute of its own hides:
// its entries can be moved with the mapping's C functions, which are what its
// methods run.
bool plain_ordered_dict(const Ctx &c, py::handle cache) {
    if (Py_TYPE(cache.ptr()) != c.ordered_dict_type) return false;
    py::object dict = checked(PyObject_GenericGetDict(cache.ptr(), nullptr));
    int has = PyDict_Contains(dict.ptr(), NAME("pop").ptr());
    if (has < 0) throw py::error_already_set();
    return has == 0;
}

// Whether two equal keys are the same value in every respect a script can see apart
// from their identity: equal tuples of equal strings, ints and bytes and of floats of
// the same bits (so 0.0 and -0.0 differ, as do an int and a float of one number).
bool same_key(PyObject *a, PyObject *b) {
    if (a == b) return true;
    PyTypeObject *t = Py_TYPE(a);
    if (t != Py_TYPE(b)) return false;
    if (t == &PyFloat_Type) {
        double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (t == &PyTuple_Type) {
        Py_ssize_t n = PyTuple_GET_SIZE(a);
        if (PyTuple_GET_SIZE(b) != n) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!same_key(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i))) return false;
        return true;
    }
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBytes_Type) {
        int r = PyObject_RichCompareBool(a, b, Py_EQ);  // no side effects for these types
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return false;
}

// The most recent key of a plain OrderedDict (next(reversed(cache))), or an empty
// object when it is empty.
py::object last_key_of(const Ctx &c, py::handle cache) {
    py::object it = checked(PyObject_CallOneArg(c.od_reversed.ptr(), cache.ptr()));
    PyObject *k = PyIter_Next(it.ptr());
    if (!k && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(k);
}

// Makes the entry of `key` (holding `stored`) the most recent one of a plain
// OrderedDict, leaving it as removing it and inserting it again under `key` would:
// the entry is moved to the end, which keeps the key object stored first; where that
// key is not the same value as `key` (an equal number of another type or sign, an
// equal unit factor of another type) the entry is then re-inserted under `key`.
void refresh_entry(const Ctx &c, py::handle cache, py::handle key, py::handle stored) {
    PyObject *args[] = {cache.ptr(), key.ptr()};
    checked(PyObject_Vectorcall(c.od_move_to_end.ptr(), args, 2, nullptr));
    py::object last = last_key_of(c, cache);
    if (last && same_key(last.ptr(), key.ptr())) return;
    if (PyODict_DelItem(cache.ptr(), key.ptr()) < 0) throw py::error_already_set();
    if (PyODict_SetItem(cache.ptr(), key.ptr(), stored.ptr()) < 0) throw py::error_already_set();
}

// Where a cache's entries are moved with the mapping's C functions: the cache itself
// when it is a plain OrderedDict, the OrderedDict of the hardware's own cache (made
// from its compact entries first); else null (the mapping's methods are called).
py::handle dict_of(const Ctx &c, py::handle cache) {
    if (conversion_cache::is_cache(cache.ptr())) return conversion_cache::as_dict(cache.ptr());
    if (plain_ordered_dict(c, cache)) return cache;
    return py::handle();
}

// `copy`: whether the caller may keep the answer (and so gets a copy of its own); a
// caller that only compares it takes the stored word itself where copying it is
// invisible (numpy scalars and plain arrays).
py::object get_cached_conversion(const Ctx &c, py::handle self, py::handle func_name, py::handle value,
                                 py::handle unit, bool copy = true, Key *memo = nullptr) {
    Key key = cache_key(c, self, func_name, value, unit, memo);
    py::object cache = self.attr(NAME("_conversion_cache"));
    // A cache of a script's own mapping type may run anything: its key is made again.
    if (memo && !own_mapping(c, cache)) memo->valid = false;
    if (conversion_cache::is_cache(cache.ptr()) && conversion_cache::compact(cache.ptr()))
        if (auto ck = compact_key(c, key)) {
            std::optional<conversion_cache::Word> w = conversion_cache::find(cache.ptr(), *ck);
            if (memo && memo->valid) {
                memo->tag = ck->tag;
                memo->tag_known = ck->tag_known;
            }
            return w ? word_object(c, *w) : py::none();
        }
    py::object stored;
    if (py::handle dict = dict_of(c, cache)) {
        PyObject *found = PyDict_GetItemWithError(dict.ptr(), key.object().ptr());
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        stored = py::reinterpret_borrow<py::object>(found);
        refresh_entry(c, dict, key.object(), stored);
    } else {
        int present = PySequence_Contains(cache.ptr(), key.object().ptr());
        if (present < 0) throw py::error_already_set();
        if (!present) return py::none();
        stored = cache.attr(NAME("pop"))(key.object());
        cache[key.object()] = stored;
    }
    if (!copy && copy_is_invisible(c, stored)) return stored;
    return copy_of(c, stored);
}

py::object cached_conversion(const Ctx &c, py::handle self, py::handle func_name, py::handle value, py::handle unit,
                             bool copy = true, Key *memo = nullptr) {
    Bound m = bound(self, NAME("_get_cached_conversion"), c.own_cached);
    if (m.own) return get_cached_conversion(c, self, func_name, value, unit, copy, memo);
    return m.method(func_name, value, unit);
}

py::object cache_conversion(const Ctx &c, py::handle self, py::handle func_name, py::handle value, py::handle unit,
                            py::handle result, Key *memo = nullptr) {
    py::object cache = self.attr(NAME("_conversion_cache"));
    if (!own_mapping(c, cache)) memo = nullptr;  // see get_cached_conversion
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
    Key key = cache_key(c, self, func_name, value, unit, memo);
    if (conversion_cache::is_cache(cache.ptr())) {
        if (conversion_cache::compact(cache.ptr()))
            if (auto ck = compact_key(c, key))
                if (auto w = compact_word(c, result)) {
                    conversion_cache::store(cache.ptr(), *ck, *w);
                    return py::reinterpret_borrow<py::object>(result);
                }
        py::handle dict = conversion_cache::as_dict(cache.ptr());
        if (PyObject_SetItem(dict.ptr(), key.object().ptr(), copy_of(c, result).ptr()) < 0)
            throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(result);
    }
    if (PyObject_SetItem(cache.ptr(), key.object().ptr(), copy_of(c, result).ptr()) < 0) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(result);
}

py::object store_conversion(const Ctx &c, py::handle self, py::handle func_name, py::handle value, py::handle unit,
                            py::handle result, Key *memo = nullptr) {
    Bound m = bound(self, NAME("_cache_conversion"), c.own_store);
    if (m.own) return cache_conversion(c, self, func_name, value, unit, result, memo);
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

// `back(converted, unit)` for a back-conversion given as a bound method: this file's
// own back-conversions run directly.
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
py::object hardware_logger(const Ctx &c) {
    PyObject *v = PyDict_GetItemWithError(c.g.ptr(), NAME("logger").ptr());
    if (v) return borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return module_global(c.g, "logger");
}

// Whether `func` is one of this file's own back-conversions bound to an object: calling
// it has no effect a script could see.
bool is_own_back(const Ctx &c, py::handle func) {
    PyObject *p = func.ptr();
    if (!Py_IS_TYPE(p, &PyMethod_Type)) return false;
    PyObject *fn = PyMethod_GET_FUNCTION(p);
    return fn == c.amp->from_fn.ptr() || fn == c.freq->from_fn.ptr() || fn == c.phase->from_fn.ptr() ||
           fn == c.own_from_time.ptr();
}

void log_conversion(const Ctx &c, py::handle self, py::handle name, py::handle value, py::handle converted_value,
                    py::handle unit, py::handle func) {
    // Nothing of the record is made when the logger would drop it, unless making it
    // calls a script's back-conversion.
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

// Whether logging's own isEnabledFor of the module's `logger` drops a debug record
// (support/log_level.hpp); false where no such logger answers (the record's own steps
// then meet it).
bool logger_drops_record(const Ctx &c) {
    PyObject *logger = PyDict_GetItemWithError(c.g.ptr(), NAME("logger").ptr());
    if (!logger) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    return logging_answer(borrow(logger), DEBUG) == 0;
}

// Whether the record of an inexact conversion would be made by this file's own
// log_conversion and dropped by the logger: then the record is not made. A single
// number's back-conversion and comparison run in C++ first (cheaper than asking the
// logger, and an exact conversion needs no answer); for anything else the logger is
// asked first, and neither the back-conversion (this file's own, so invisible) nor the
// comparison runs when it drops the record.
bool record_dropped(const Ctx &c, py::handle self) {
    return finds_own(self, NAME("log_conversion"), c.own_log) && logger_drops_record(c);
}

// Whether a rounded number of machine steps fits the word (for phase: is finite).
bool word_fits(const WordKind &k, double d) { return k.periodic ? std::isfinite(d) : (d >= k.lo && d <= k.hi); }

// " It holds 0.0 us to 1.4757395258967641e+17 us.": the physical values of the machine
// word's limits `lo` and `hi` (in the quantity's base unit) in the caller's unit, which a
// refusal adds after its text. Empty where the unit's factor computes no such values.
// The values are computed as doubles (nothing numpy warns about); a unit whose factor is
// no finite number other than zero shows none.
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

// Message texts of the refusal; the value is shown as given, in the caller's unit, and
// the word's limits in that unit where the step constant `steps` is known.
[[noreturn]] void refuse_word_of(const WordKind &k, py::handle value, py::handle unit, py::handle steps = {}) {
    if (k.periodic)
        raise_value_error(std::string(k.label) + " " + formatted_text(value) + " " + formatted_text(unit.attr(NAME("name"))) +
                          " is not a finite value!");
    std::string limits;
    if (steps)
        if (auto per_unit = positive_constant(steps)) limits = physical_limits(k.lo / *per_unit, k.hi / *per_unit, unit);
    raise_value_error(std::string(k.label) + " " + formatted_text(value) + " " + formatted_text(unit.attr(NAME("name"))) +
                      " does not fit the machine word (" + k.range + " steps)!" + limits);
}

// Refuses a value whose rounded word does not fit the word type (or, for phase, is
// not finite). `rounded` is np.round of the value in machine steps.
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

// value * unit.value computed in C++ as numpy would, when both are plain numbers the
// fast path knows (nullopt otherwise: numpy computes it).
std::optional<sm::Num> scaled_number(const Ctx &c, py::handle value, py::handle unit_value) {
    std::optional<sm::Num> scaled;
    if (auto x = number(c, value))
        if (auto u = number(c, unit_value)) scaled = sm::mul(*x, *u);
    return scaled;
}

// The unit factor and step constant a conversion computed with in C++, kept for its
// exactness test (which divides by the same two numbers, read then from the same
// plain attributes).
struct Factors {
    std::optional<sm::Num> unit_value, steps;
};

// value * unit.value * self.<steps>, rounded half to even, cast to the word type.
py::object compute_word(const Ctx &c, const WordKind &k, py::handle self, py::handle value, py::handle unit,
                        Factors *factors = nullptr) {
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
    if (factors && Py_TYPE(unit.ptr()) == c.unit_type) {
        factors->unit_value = number(c, unit_value);
        factors->steps = s;
    }
    return scalar_of(c, word);
}

// `copy`: see get_cached_conversion.
py::object to_word(const Ctx &c, const WordKind &k, py::handle self, py::handle value, py::handle unit,
                   bool copy = true) {
    Key key;  // see cache_key
    py::object cached = cached_conversion(c, self, k.name_obj, value, unit, copy, &key);
    if (!cached.is_none()) {
        // The lookup returned a copy of its own; a scalar already of the word type is
        // what astype would give.
        if (Py_TYPE(cached.ptr()) == reinterpret_cast<PyTypeObject *>(k.word_type.ptr())) return cached;
        return cached.attr(N("astype"))(k.word_type);
    }

    Factors factors;
    py::object v = compute_word(c, k, self, value, unit, &factors);
    Bound back = bound(self, k.back_name_obj, k.from_fn);
    bool single = back.own && number(c, value).has_value();
    if (back.own && !single && record_dropped(c, self))
        return store_conversion(c, self, k.name_obj, value, unit, v, &key);
    Val back_value;
    if (back.own && factors.unit_value && factors.steps)
        // from_word over the factors the conversion used
        if (auto x = number(c, v))
            if (auto in_base = sm::div(*x, *factors.unit_value)) back_value.num = sm::div(*in_base, *factors.steps);
    if (!back_value.num) back_value = back.own ? from_word(c, k, self, v, unit) : Val{std::nullopt, back.method(v, unit)};
    if (differs(c, back_value, value) && !(single && record_dropped(c, self))) {
        key.valid = false;  // a record runs the handlers, which may change anything
        log_inexact(c, self, k.label_obj, value, v, unit, method_object(back, self, k.from_fn));
    }
    return store_conversion(c, self, k.name_obj, value, unit, v, &key);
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
py::object compute_time(const Ctx &c, py::handle self, py::handle value, py::handle unit,
                        Factors *factors = nullptr) {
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
    if (auto ns = sm::mul(ticks, *r)) {
        if (factors && Py_TYPE(unit.ptr()) == c.unit_type) factors->unit_value = number(c, unit_value);
        return f64_scalar(c, ns->d);
    }
    return mul(scalar_of(c, ticks), resolution);
}

py::object to_time(const Ctx &c, py::handle self, py::handle value, py::handle unit) {
    Key key;  // see cache_key
    py::object cached = cached_conversion(c, self, c.time_name, value, unit, true, &key);
    if (!cached.is_none()) return cached;

    Factors factors;
    py::object v = compute_time(c, self, value, unit, &factors);
    Bound back = bound(self, NAME("from_time"), c.own_from_time);
    bool single = back.own && number(c, value).has_value();  // see to_word
    if (back.own && !single && record_dropped(c, self))
        return store_conversion(c, self, c.time_name, value, unit, v, &key);
    Val back_value;
    if (back.own && factors.unit_value)  // from_time over the factor the conversion used
        if (auto x = number(c, v)) back_value.num = sm::div(*x, *factors.unit_value);
    if (!back_value.num) back_value = back.own ? from_time(c, v, unit) : Val{std::nullopt, back.method(v, unit)};
    if (differs(c, back_value, value) && !(single && record_dropped(c, self))) {
        key.valid = false;  // a record runs the handlers, which may change anything
        log_inexact(c, self, c.time_label, value, v, unit, method_object(back, self, c.own_from_time));
    }
    return store_conversion(c, self, c.time_name, value, unit, v, &key);
}

// ---------------------------------------------------------------------------------
// The fused passes of a plain object.
//
// Where every step of a conversion is this file's own (Known), the value a single numpy
// number, the unit plain and the object's cache the hardware's own in its compact form
// with an int bound, the steps' work is done here in one pass: the key as its double and
// the unit's objects, one look-up, the arithmetic, the exactness test and one store, with
// nothing made that the steps would only drop. It reads the same fields as the steps (no
// Python code runs in between). Where the pass meets anything else (numpy to compute, a
// refusal, a record to make), it stops before anything a script could see has happened,
// and the steps run from the start: the look-up misses again, as nothing has changed.

// The plan bits a fused conversion needs besides the conversion's own pair.
constexpr std::uint32_t kFusedBits = kCacheKey | kCached | kStore | kLog | kCacheAttrs | kPlainConstants;

// A key of the compact cache for a single number under the conversion `conv`, with the
// unit's objects (held by the caller) and its factor as a number, where the unit fits a
// compact key (a str name, a factor that is a float other than NaN or an int within
// 2**53) and computes in C++.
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

// The start of the pass, where the conversion under `conv` takes it.
// `x`: the value's number (a numpy kind).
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

// The word of a conversion and the value it stands for (from_word over the same
// factors), or none where the steps must compute them.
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

// The time in ns of a conversion (a float64 word) and the value it stands for, or none
// where the steps must compute them.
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

// The step constant `constant` as the object's lookup finds it, without running anything
// (plain constants: no descriptor is met); nullopt where it is not a number computed in
// C++ or not found.
std::optional<sm::Num> plain_constant(const Ctx &c, py::handle self, const Known &known, Constant constant) {
    if (PyObject *v = known.class_constant(constant)) return number(c, v);
    PyObject *v = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), N(kConstantNames[constant]).ptr(), &v) < 0) throw py::error_already_set();
    if (!v) return std::nullopt;
    py::object held = py::reinterpret_steal<py::object>(v);
    return number(c, held);
}

// A fused conversion of the number `x` in `unit`: the word the cache holds for its key,
// or the word `compute(constant)` gives from the step constant `constant` (stored then);
// null where the steps must run. `word_type`: the type a word found is cast to (null:
// time, which keeps what it finds).
template <class Compute>
py::object fused_convert(const Ctx &c, py::handle self, const Known &known, int conv, std::uint32_t own_bits,
                         Constant constant, py::handle word_type, const sm::Num &x, py::handle unit,
                         Compute &&compute) {
    std::optional<FusedStart> start = fused_start(c, known, conv, own_bits, x, unit);
    if (!start) return py::object();
    FusedStart &s = *start;
    PyObject *cache = s.cache.ptr();
    // The index slot of the key starts loading; where the class answers the step
    // constant, the word and its scalar are made meanwhile (dropped on a hit: nothing
    // sees them).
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
        // The record's own steps run where the logger would keep it.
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
    // After the logger's code the key is looked for again (another conversion may have
    // stored it meanwhile).
    if (*inexact)
        conversion_cache::store(cache, s.key, word);
    else
        conversion_cache::store_missing(cache, s.key, word);
    return result;
}

py::object fused_to_word(const Ctx &c, const WordKind &k, py::handle self, const Known &known, const sm::Num &x,
                         py::handle unit) {
    return fused_convert(c, self, known, conversion_index(c, k.name_obj), k.to_bit | k.from_bit, k.steps, k.word_type,
                         x, unit, [&](const FusedStart &s, const sm::Num &steps) { return fused_word(k, s, steps); });
}

py::object fused_to_time(const Ctx &c, py::handle self, const Known &known, const sm::Num &x, py::handle unit) {
    return fused_convert(c, self, known, conversion_index(c, c.time_name), kToTime | kFromTime, kTimeResolution,
                         py::handle(), x, unit, [](const FusedStart &s, const sm::Num &r) { return fused_time(s, r); });
}

// A unit's fields as a check last read them: the two bounds of a check share their unit,
// and nothing runs between their look-ups.
struct UnitSeen {
    py::object unit, name, value;
};

// The word of a check's bound `pair` (value, unit) where converting it runs this file's
// own steps and the object's compact cache holds it: the number of the word found, the
// entry then the most recent one (as the steps' look-up leaves it). Nothing else is
// made: the word is only compared. nullopt where the steps convert it (nothing changed).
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
    // A word of another type is cast by the steps (the look-up again finds the entry
    // where this one left it).
    if (!hit || hit->kind != static_cast<int>(k.word_kind)) return std::nullopt;
    return word_number(*hit);
}

// ---------------------------------------------------------------------------------
// Value and timing checks.

// check_freq / check_amp: words against the kind's bound pairs, each converted into its
// word by the same object's conversion (so through its cache) on every check. `known`:
// what the object's lookups found when the call started (see Known).
void check_bounds(const Ctx &c, py::handle self, py::handle value, py::handle unit, const WordKind &k,
                  const char *label, const char *min_attr, const char *max_attr, Known known) {
    // self.<attr>: the class's pair where the object's lookup finds it.
    auto pair_of = [&](Constant index, const char *attr) -> py::object {
        if (PyObject *pair = known.class_constant(index)) return borrow(pair);
        return self.attr(N(attr));
    };
    // self.to_<kind>(*pair) by its steps.
    auto converted = [&](py::handle pair) -> py::object {
        if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
            py::handle bound_value = PyTuple_GET_ITEM(pair.ptr(), 0), bound_unit = PyTuple_GET_ITEM(pair.ptr(), 1);
            Bound convert = bound(self, k.name_obj, k.to_fn);
            // The word is only compared: a hit need not be copied.
            if (convert.own) return to_word(c, k, self, bound_value, bound_unit, false);
            return convert.method(bound_value, bound_unit);
        }
        return self.attr(N(k.cache_name))(*pair);
    };
    auto fail = [&](const std::string &blanks) {
        py::object lower = self.attr(N(min_attr));
        py::object upper = self.attr(N(max_attr));
        std::string msg = std::string(label) + formatted_text(self.attr(N(k.back_name))(value, unit)) + " " +
                          formatted_text(unit.attr(NAME("name"))) + " is out of" + blanks + "range (" + formatted_text(lower[py::int_(0)]) +
                          " " + formatted_text(lower[py::int_(1)].attr(NAME("name"))) + ", " + formatted_text(upper[py::int_(0)]) + " " +
                          formatted_text(upper[py::int_(1)].attr(NAME("name"))) + ")";
        raise_value_error(msg);
    };
    std::optional<sm::Num> x = number(c, value);
    if ((x && sm::is_numpy(x->kind)) || is_single(c, value)) {
        UnitSeen seen;
        auto beyond = [&](Constant index, const char *attr, sm::Cmp op, int py_op) {
            py::object pair = pair_of(index, attr);
            if (x && sm::is_numpy(x->kind))
                if (std::optional<sm::Num> word = cached_bound_word(c, k, known, pair, seen))
                    if (std::optional<bool> r = sm::cmp(*x, *word, op)) return *r;
            py::object word = converted(pair);
            // The steps may have run a script's code (a record's handlers): what was read
            // before is read again.
            known = known_of(c, self);
            seen = UnitSeen{};
            x = number(c, value);
            if (auto r = fast_compare(c, value, word, op)) return *r;
            return truth(cmp(value, word, py_op));
        };
        if (beyond(k.max_bound, max_attr, sm::Cmp::gt, Py_GT)) fail(kBlanks25);
        if (beyond(k.min_bound, min_attr, sm::Cmp::lt, Py_LT)) fail(kBlanks25);
    } else {
        if (any(c, cmp(value, converted(self.attr(N(max_attr))), Py_GT)) ||
            any(c, cmp(value, converted(self.attr(N(min_attr))), Py_LT)))
            fail(kBlanks21);
    }
}

// `known`: what the object's lookups found when the call started (see Known); null where
// the constants are looked up on the object.
void check_time(const Ctx &c, py::handle self, py::handle value, py::handle unit, py::handle edge,
                const Known *known = nullptr) {
    auto limit = [&](Constant index, py::handle name) -> py::object {
        if (known)
            if (PyObject *v = known->class_constant(index)) return borrow(v);
        return self.attr(name);
    };
    py::object resolution = limit(kTimeResolution, NAME("_time_resolution_ns"));
    auto resolution_error = [&](const std::string &blanks) {
        raise_value_error("Time " + formatted_text(self.attr(N("from_time"))(value, unit)) + " " + formatted_text(unit.attr(NAME("name"))) +
                          " can not be" + blanks + "smaller than the time resolution " +
                          formatted_text(div(resolution, unit.attr(NAME("value")))) + "!");
    };
    std::optional<sm::Num> x = number(c, value);
    auto below_limit = [&](py::handle limit) -> std::optional<bool> {
        if (x)
            if (auto y = number(c, limit)) return sm::cmp(*x, *y, sm::Cmp::lt);
        return std::nullopt;
    };
    // A numpy number is a single value (a 0-d array or a scalar) without asking.
    if ((x && sm::is_numpy(x->kind)) || is_single(c, value)) {
        std::optional<bool> below = below_limit(resolution);
        if (below ? *below : truth(cmp(value, resolution, Py_LT))) resolution_error(kBlanks25);
    } else {
        if (any(c, cmp(value, resolution, Py_LT))) resolution_error(kBlanks21);
    }
    if (edge.ptr() == Py_True || (edge.ptr() != Py_False && truth(edge))) {
        // The flag's truth may have run a script's code: the object is asked again.
        if (!PyBool_Check(edge.ptr())) known = nullptr;
        py::object min_edge = limit(kTimeMinEdge, NAME("_time_min_edge_ns"));
        x = number(c, value);
        std::optional<bool> below = below_limit(min_edge);
        if (below ? *below : any(c, cmp(value, min_edge, Py_LT)))
            raise_value_error("Time " + formatted_text(self.attr(N("from_time"))(value, unit)) + " " + formatted_text(unit.attr(NAME("name"))) +
                              " can not be" + kBlanks21 + "smaller than the minimum edge time " +
                              formatted_text(div(min_edge, unit.attr(NAME("value")))) + "!");
    }
}

// `super(cls, self).check_time(value, unit, **kwargs)` of the kinds that extend the
// base check; the base's own check runs directly, with `edge` from the keywords (the
// others it ignores).
void base_check_time(const Ctx &c, py::handle cls, py::handle self, py::handle value, py::handle unit,
                     const py::kwargs &kwargs) {
    if (super_finds(cls, self, NAME("check_time"), c.own_check_time)) {
        PyObject *edge = PyDict_GetItemWithError(kwargs.ptr(), NAME("edge").ptr());
        if (!edge && PyErr_Occurred()) throw py::error_already_set();
        check_time(c, self, value, unit, edge ? py::handle(edge) : py::handle(Py_False));
        return;
    }
    c.super_(cls, self).attr(N("check_time"))(value, unit, **kwargs);
}

// kwargs.get(name, False), for the keywords dictionary of a call.
py::object keyword(const py::kwargs &kwargs, py::handle name) {
    PyObject *v = PyDict_GetItemWithError(kwargs.ptr(), name.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v ? v : Py_False);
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

// The refusal (KeyError) of a slot and channel that the table does not hold: the
// channel as asked for (`slot` None: asked without a slot, then `key` is the slot and
// channel it was counted to) and the slots the hardware has, with their channels.
[[noreturn]] void refuse_missing_channel(py::object self, py::handle channel, py::handle slot, py::handle key,
                                         py::handle per_slot) {
    py::list slots;
    for (py::handle k : py::iter(self.attr(N("_channel_dict")))) {
        py::object s = PyTuple_Check(k.ptr()) && PyTuple_GET_SIZE(k.ptr()) == 2
                           ? py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(k.ptr(), 0))
                           : py::reinterpret_borrow<py::object>(k);
        if (!slots.contains(s)) slots.append(s);
    }
    py::str has;
    if (slots.empty()) {
        has = py::str("it has no slots");
    } else {
        py::list shown, numbers;
        for (py::handle s : slots) {
            shown.append(py::str(s));
            py::object first = mul(s, per_slot);
            numbers.append(py::str("{} to {}").format(first, sub(add(first, per_slot), py::int_(1))));
        }
        has = py::str("it has {} {} with channels 0 to {} each (channel(c, slot=s)), which are channels {} "
                      "without a slot (channel(n))")
                  .format(py::len(slots) == 1 ? "slot" : "slots", py::str(", ").attr("join")(shown),
                          sub(per_slot, py::int_(1)), py::str(", ").attr("join")(numbers));
    }
    py::str asked = slot.is_none() ? py::str("channel {!r} (slot {}, channel {})")
                                         .format(channel, key[py::int_(0)], key[py::int_(1)])
                                   : py::str("channel {!r} in slot {!r}").format(channel, slot);
    py::str message =
        py::str("{} has no {}: {}!").format(py::type::of(self).attr("__name__"), asked, has);
    PyErr_SetObject(PyExc_KeyError, message.ptr());
    throw py::error_already_set();
}

// table_lookup for the slot channel lookup: a key the table does not hold is refused
// with refuse_missing_channel.
py::object slot_table_lookup(py::object self, py::object slot, py::object index, py::handle channel,
                             py::handle given_slot, py::handle per_slot) {
    py::object table = self.attr(N("_channel_dict"));
    py::tuple key = py::make_tuple(slot, index);
    if (PyObject *found = PyObject_GetItem(table.ptr(), key.ptr())) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    refuse_missing_channel(self, channel, given_slot, key, per_slot);
}

// A channel number and a slot are whole numbers (ints, numpy's integers): 0.0, 1.5 or
// "1" is refused (TypeError) rather than looked up or counted with.
void require_whole_number(py::handle self, const char *arg, py::handle value) {
    if (PyIndex_Check(value.ptr())) return;
    py::str message = py::str("{}.channel() argument '{}' must be an int, not the {} {!r}!")
                          .format(py::type::of(self).attr("__name__"), arg, Py_TYPE(value.ptr())->tp_name, value);
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    throw py::error_already_set();
}

// The slot channel lookup. `dds_form`: the DDS form turns the computed slot into an
// int and names the channel in its message; the Quench and ADC forms keep np.floor's
// float and do not.
py::object slot_channel(const Ctx &c, py::object self, py::object channel, py::object slot, bool dds_form) {
    require_built(self);
    require_whole_number(self, "channel", channel);
    if (!slot.is_none()) require_whole_number(self, "slot", slot);
    py::object per_slot = self.attr(N("_channels_per_slot"));
    if (!slot.is_none()) {
        if (truth(cmp(channel, per_slot, Py_GE))) {
            if (dds_form)
                raise_value_error("Requested ChannelMask for channel " + formatted_text(channel) + " outside the given slot!");
            raise_value_error("Requested ChannelMask for channels outside the given slot!");
        }
        return slot_table_lookup(self, slot, channel, channel, slot, per_slot);
    }
    py::object computed = c.np_floor(div(channel, per_slot));
    if (dds_form) computed = checked(PyNumber_Long(computed.ptr()));
    return slot_table_lookup(self, computed, mod(channel, per_slot), channel, py::none(), per_slot);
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

// The key of the first table entry whose mask equals `channel` (Python's list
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

const Ctx &ctx() {
    if (!g_ctx) import("velmarin_sequence_generator.hardware.hardware");
    return *g_ctx;
}

const WordKind &word_kind(const Ctx &c, Quantity q) {
    switch (q) {
        case Quantity::amp: return *c.amp;
        case Quantity::freq: return *c.freq;
        case Quantity::phase: return *c.phase;
        default: throw std::logic_error("time has no machine word");
    }
}

// The fused conversion of the number `x` (see fused_convert); null where the steps run.
py::object fused_to_machine(const Ctx &c, Quantity q, py::handle hw, const Known &known, const sm::Num &x,
                            py::handle unit) {
    if (q == Quantity::time) return fused_to_time(c, hw, known, x, unit);
    return fused_to_word(c, word_kind(c, q), hw, known, x, unit);
}

}  // namespace

// ---------------------------------------------------------------------------------
// C++ interface (hardware.hpp).

py::object hardware_to_machine_number(Quantity q, py::handle hw, const sm::Num &x, py::handle unit) {
    if (!sm::is_numpy(x.kind)) return py::object();
    const Ctx &c = ctx();
    return fused_to_machine(c, q, hw, known_of(c, hw), x, unit);
}

py::object hardware_to_machine(Quantity q, py::handle hw, py::handle value, py::handle unit) {
    const Ctx &c = ctx();
    if (std::optional<sm::Num> x = number(c, value); x && sm::is_numpy(x->kind))
        if (py::object fused = fused_to_machine(c, q, hw, known_of(c, hw), *x, unit)) return fused;
    if (q == Quantity::time) {
        Bound m = bound(hw, NAME("to_time"), c.own_to_time);
        if (m.own) return to_time(c, hw, value, unit);
        return m.method(py::arg("value") = value, py::arg("unit") = unit);
    }
    const WordKind &k = word_kind(c, q);
    Bound m = bound(hw, k.name_obj, k.to_fn);
    if (m.own) return to_word(c, k, hw, value, unit);
    return m.method(value, py::arg("unit") = unit);
}

py::object hardware_from_machine(Quantity q, py::handle hw, py::handle value, py::handle unit) {
    const Ctx &c = ctx();
    if (q == Quantity::time) {
        Bound m = bound(hw, NAME("from_time"), c.own_from_time);
        if (m.own) return object_of(c, from_time(c, value, unit));
        return m.method(value, unit);
    }
    const WordKind &k = word_kind(c, q);
    Bound m = bound(hw, k.back_name_obj, k.from_fn);
    if (m.own) return object_of(c, from_word(c, k, hw, value, unit));
    return m.method(value, unit);
}

void hardware_check(py::handle hw, py::handle method, py::handle value, py::handle unit) {
    const Ctx &c = ctx();
    // The phase check tests nothing.
    if (method.ptr() == NAME("check_phase").ptr()) {
        if (finds_own(hw, method, c.own_check_phase)) return;
    } else if (method.ptr() == NAME("check_freq").ptr() || method.ptr() == NAME("check_amp").ptr()) {
        bool freq = method.ptr() == NAME("check_freq").ptr();
        Known known = known_of(c, hw);
        if ((known.bits() & (freq ? kCheckFreq : kCheckAmp)) ||
            finds_own(hw, method, freq ? c.own_check_freq : c.own_check_amp)) {
            if (freq)
                check_bounds(c, hw, value, unit, *c.freq, "Frequency ", "_freq_min", "_freq_max", std::move(known));
            else
                check_bounds(c, hw, value, unit, *c.amp, "Amplitude ", "_amp_min", "_amp_max", std::move(known));
            return;
        }
    }
    PyObject *args[] = {hw.ptr(), value.ptr(), unit.ptr()};
    checked(PyObject_VectorcallMethod(method.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void hardware_check_time_edge(py::handle hw, py::handle value, py::handle unit) {
    const Ctx &c = ctx();
    py::handle name = NAME("check_time");
    // The base's check, or a kind's extension whose own keyword is not given and whose
    // call of the base's check finds it.
    Known known = known_of(c, hw);
    bool direct = (known.bits() & kCheckTimeDirect) || finds_own(hw, name, c.own_check_time) ||
                  (finds_own(hw, name, c.own_dds_check_time) && super_finds(c.dds_cls, hw, name, c.own_check_time)) ||
                  (finds_own(hw, name, c.own_quench_check_time) &&
                   super_finds(c.quench_cls, hw, name, c.own_check_time));
    if (direct) {
        check_time(c, hw, value, unit, py::handle(Py_True), &known);
        return;
    }
    static PyObject *kwnames = [] {
        PyObject *t = PyTuple_Pack(1, interned("edge").ptr());
        if (!t) throw py::error_already_set();
        return t;
    }();
    PyObject *args[] = {hw.ptr(), value.ptr(), unit.ptr(), Py_True};
    checked(PyObject_VectorcallMethod(name.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

WordRange word_range(Quantity q) {
    const WordKind &k = word_kind(ctx(), q);
    return WordRange{k.lo, k.hi};
}

void refuse_word(Quantity q, py::handle value, py::handle unit, py::handle hw) {
    const WordKind &k = word_kind(ctx(), q);
    py::object steps = py::getattr(hw, k.steps_obj, py::none());
    refuse_word_of(k, value, unit, steps.is_none() ? py::handle() : py::handle(steps));
}

py::str units_taken(py::handle group, const char *quantity) {
    py::list shown;
    for (py::handle member : group) shown.append(py::repr(member));
    py::str listed;
    py::ssize_t n = py::len(shown);
    if (n <= 1) {
        listed = n ? py::str(shown[0]) : py::str("no unit");
    } else {
        py::list head(shown[py::slice(0, n - 1, 1)]);
        listed = py::str(", ").attr("join")(head) + py::str(" or ") + py::str(shown[n - 1]);
    }
    const char *article = std::strchr("aeiou", quantity[0]) ? " An " : " A ";
    return py::str(std::string(article) + quantity + " takes ") + listed + py::str(".");
}

void refuse_unit_text(py::handle group, const char *quantity, const char *first_words, py::handle unit) {
    if (!PyUnicode_Check(unit.ptr())) return;
    // The member whose symbol or name in Units the text is; failing that, one it is
    // with other capitals ("mhz").
    py::str text = py::reinterpret_borrow<py::str>(unit);
    py::object named;
    for (bool folded : {false, true}) {
        auto form = [folded](py::handle t) { return folded ? py::str(t.attr("casefold")()) : py::str(t); };
        for (py::handle member : group) {
            py::object symbol = py::getattr(member, "name", py::none());
            bool same_symbol = PyUnicode_Check(symbol.ptr()) && truth(cmp(form(symbol), form(text), Py_EQ));
            if (same_symbol || truth(cmp(form(py::repr(member)), form(py::str("Units.") + text), Py_EQ))) {
                named = py::reinterpret_borrow<py::object>(member);
                break;
            }
        }
        if (named) break;
    }
    py::str message = py::str(first_words) + py::repr(unit) + py::str("! A unit is given as a Unit, not as text");
    if (named) message = message + py::str(": use ") + py::repr(named) + py::str(" instead of ") + py::repr(unit);
    message = message + py::str(".") + units_taken(group, quantity);
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    throw py::error_already_set();
}

void exec_hardware_hardware(py::module_ m) {
    Ctx &c = *new Ctx();  // see Ctx
    g_ctx = &c;
    c.g = m.attr(N("__dict__"));
    c.cache_name = N("_conversion_cache").ptr();
    c.max_name = N("_max_cache_size").ptr();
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
    // numpy's scalar types and dtypes (what np.array gives for floats and ints, and
    // what the word casts give), shared with the other modules.
    c.nt = numpy_types();
    c.unit_type = reinterpret_cast<PyTypeObject *>(m.attr(N("Unit")).ptr());
    c.bool_type = reinterpret_cast<PyTypeObject *>(numpy.attr(N("bool")).ptr());
    c.float64_type = reinterpret_cast<PyTypeObject *>(numpy.attr(N("float64")).ptr());
    c.float64_dtype = numpy.attr(N("dtype"))(numpy.attr(N("float64")));
    c.int64_dtype = numpy.attr(N("dtype"))(numpy.attr(N("int64")));
    py::module_ builtins = import("builtins");
    c.ordered_dict = import("collections").attr(N("OrderedDict"));
    c.ordered_dict_type = reinterpret_cast<PyTypeObject *>(c.ordered_dict.ptr());
    c.od_move_to_end = c.ordered_dict.attr(N("move_to_end"));
    c.od_reversed = c.ordered_dict.attr(N("__reversed__"));
    // Interned: the very objects, shared by every execution of the module, by which the
    // hardware's own cache knows the conversions.
    c.time_name = py::reinterpret_borrow<py::str>(N("to_time"));
    c.time_label = py::str("Time");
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

        def_method(cls, "__init__", [](py::object self) {
            self.attr(NAME("_conversion_cache")) = conversion_cache::make();
            self.attr(NAME("_max_cache_size")) = 100000;
        });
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
        def_method(cls, "channel",
                   [cp](py::object self, py::kwargs kwargs) { return module_global(cp->g, "ChannelMask")(); });
        c.own_log = def_method(
            cls, "log_conversion",
            [cp](py::object self, py::object name, py::object value, py::object converted_value, py::object unit,
                 py::object func) { log_conversion(*cp, self, name, value, converted_value, unit, func); },
            py::arg("name"), py::arg("value"), py::arg("converted_value"), py::arg("unit"), py::arg("func"));

        // Word kinds of the amplitude, frequency and phase conversions.
        // Never freed, like Ctx: the methods below keep pointers to them.
        auto *amp = new WordKind{"to_amp", "_amp_res_steps", "from_amp", "Amplitude", c.uint16, sm::Kind::u16,
                                 0.0, 65535.0, "0 to 65535", false, kToAmp, kFromAmp, kAmpSteps, kAmpMax, kAmpMin, {}, {}, {}, {}, {}, {}};
        auto *freq = new WordKind{"to_freq", "_freq_res_steps", "from_freq", "Frequency", c.int32, sm::Kind::i32,
                                  -2147483648.0, 2147483647.0, "-2147483648 to 2147483647", false, kToFreq, kFromFreq,
                                  kFreqSteps, kFreqMax, kFreqMin, {}, {}, {}, {}, {}, {}};
        auto *phase = new WordKind{"to_phase", "_phase_res_steps", "from_phase", "Phase", c.uint16, sm::Kind::u16,
                                   0.0, 65535.0, "0 to 65535", true, kToPhase, kFromPhase, kPhaseSteps,
                                   kConstantCount, kConstantCount, {}, {}, {}, {}, {}, {}};
        c.amp = amp;
        c.freq = freq;
        c.phase = phase;
        for (WordKind *k : {amp, freq, phase}) {
            k->name_obj = py::reinterpret_borrow<py::str>(N(k->cache_name));
            k->label_obj = py::str(k->label);
            k->steps_obj = py::reinterpret_borrow<py::str>(N(k->steps_attr));
            k->back_name_obj = py::reinterpret_borrow<py::str>(N(k->back_name));
            const WordKind *kc = k;
            k->to_fn = def_method(
                cls, k->cache_name,
                [cp, kc](py::object self, py::object value, py::object unit) {
                    return to_word(*cp, *kc, self, value, unit);
                },
                py::arg("value"), py::arg("unit"));
        }
        c.own_to_time = def_method(
            cls, "to_time",
            [cp](py::object self, py::object value, py::object unit) { return to_time(*cp, self, value, unit); },
            py::arg("value"), py::arg("unit"));
        c.conv_names[0] = amp->name_obj.ptr();
        c.conv_names[1] = freq->name_obj.ptr();
        c.conv_names[2] = phase->name_obj.ptr();
        c.conv_names[3] = c.time_name.ptr();
        conversion_cache::init(py::make_tuple(amp->name_obj, freq->name_obj, phase->name_obj, c.time_name));
        for (const char *name : {"to_amp", "to_freq", "to_phase", "to_time", "from_amp", "from_freq", "from_phase",
                                 "from_time", "_get_cache_key", "_get_cached_conversion", "_cache_conversion",
                                 "log_conversion", "check_freq", "check_amp", "check_phase", "check_time"})
            c.roles.add(N(name).ptr(), NameRole::method);
        for (const char *name : kConstantNames) c.roles.add(N(name).ptr(), NameRole::constant);
        c.roles.add(c.cache_name, NameRole::cache);
        c.roles.add(c.max_name, NameRole::max_size);
        for (WordKind *k : {amp, freq, phase}) {
            const WordKind *kc = k;
            k->from_fn = def_method(
                cls, k->back_name,
                [cp, kc](py::object self, py::object value, py::object unit) {
                    return object_of(*cp, from_word(*cp, *kc, self, value, unit));
                },
                py::arg("value"), py::arg("unit"));
        }
        c.own_from_time = def_method(
            cls, "from_time",
            [cp](py::object self, py::object value, py::object unit) {
                return object_of(*cp, from_time(*cp, value, unit));
            },
            py::arg("value"), py::arg("unit"));
        c.own_check_freq = def_method(
            cls, "check_freq",
            [cp](py::object self, py::object value, py::object unit) {
                check_bounds(*cp, self, value, unit, *cp->freq, "Frequency ", "_freq_min", "_freq_max",
                             known_of(*cp, self));
            },
            py::arg("value"), py::arg("unit"));
        c.own_check_amp = def_method(
            cls, "check_amp",
            [cp](py::object self, py::object value, py::object unit) {
                check_bounds(*cp, self, value, unit, *cp->amp, "Amplitude ", "_amp_min", "_amp_max",
                             known_of(*cp, self));
            },
            py::arg("value"), py::arg("unit"));
        c.own_check_phase = def_method(
            cls, "check_phase", [](py::object self, py::object degree, py::object unit) {}, py::arg("degree"),
            py::arg("unit"));
        c.own_check_time = def_method(
            cls, "check_time",
            [cp](py::object self, py::object value, py::object unit, py::object edge, py::kwargs kwargs) {
                check_time(*cp, self, value, unit, edge);
            },
            py::arg("value"), py::arg("unit"), py::arg("edge") = false);
        def_method(
            cls, "get_min_edge_time",
            [](py::object self, py::object unit) {
                return checked(PyNumber_Float(div(self.attr(NAME("_time_min_edge_ns")), unit.attr(NAME("value"))).ptr()));
            },
            py::arg("unit"));
        def_method(
            cls, "get_time_resolution",
            [](py::object self, py::object unit) {
                return checked(PyNumber_Float(div(self.attr(NAME("_time_resolution_ns")), unit.attr(NAME("value"))).ptr()));
            },
            py::arg("unit"));
        def_method(cls, "__repr__", [](py::object self) {
            py::str name(py::type::of(self).attr(N("__name__")));
            return py::str(name + py::str(": ") + py::str(self.attr(N("_channels"))));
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
        py::object ns_value = Units.attr(N("ns")).attr(NAME("value"));
        ns.set("slope_time_max", mul(mul(py::int_(262143), resolution), ns_value));
        ns.set("slope_time_min", mul(mul(py::int_(6), resolution), ns_value));
        ns.set("slope_time_delay", mul(py::int_(400), ns_value));
        ns.methods({"get_slope_time", "check_time"});
        ns.set("PIDStateChangeType",
               make_enum(m, "PIDStateChangeType", {{"NONE", 0}, {"ACTIVATE", 1}, {"RESET", 2}, {"OVERRIDE", 3}},
                         "DDSHardware.PIDStateChangeType"));
        ns.set("reference_voltage_max", mul(py::float_(300.0), Units.attr(N("mV")).attr(NAME("value"))));
        ns.methods({"to_refv", "get_slot"});
        py::object cls = make_class(m, "DDSHardware", hw_bases, ns.ns);
        m.attr(N("DDSHardware")) = cls;
        py::handle cls_h = cls;  // the class outlives its methods' captures

        def_slot_table(cp, cls, true);
        c.dds_cls = cls;
        def_classmethod(
            cls, "get_slope_time",
            [cp](py::object cls, py::object slope, py::object unit) -> py::object {
                py::object slope_time = cls.attr(N("SlopeTime"));
                py::object us = module_global(cp->g, "Units").attr(N("us")).attr(NAME("value"));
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
        c.own_dds_check_time = def_method(
            cls, "check_time",
            [cp, cls_h](py::object self, py::object value, py::object unit, py::kwargs kwargs) {
                base_check_time(*cp, cls_h, self, value, unit, kwargs);
                if (!truth(keyword(kwargs, NAME("slope_time")))) return;
                py::object max = self.attr(N("slope_time_max"));
                py::object min = self.attr(N("slope_time_min"));
                if (any(*cp, cmp(value, max, Py_GT)) || any(*cp, cmp(value, min, Py_LT))) {
                    py::object unit_value = unit.attr(NAME("value"));
                    py::tuple limits = py::make_tuple(div(min, unit_value), div(max, unit_value));
                    raise_value_error("SlopeTime " + formatted_text(div(value, unit_value)) + " is out of range" + kBlanks21 +
                                      formatted_text(limits) + "!");
                }
            },
            py::arg("value"), py::arg("unit"));
        def_method(
            cls, "to_refv",
            [cp](py::object self, py::object value, py::object unit, py::object pid_ch,
                 py::object adc_ch) -> py::object {
                py::object voltage_units = module_global(cp->g, "UnitType").attr(N("voltage"));
                refuse_unit_text(voltage_units, "voltage", "Unknown voltage unit ", unit);
                int contained = PySequence_Contains(voltage_units.ptr(), unit.ptr());
                if (contained < 0) throw py::error_already_set();
                if (!contained) {
                    py::str message = py::str("Unknown voltage unit " + formatted_text(unit) + "!") +
                                      units_taken(voltage_units, "voltage");
                    PyErr_SetObject(PyExc_ValueError, message.ptr());
                    throw py::error_already_set();
                }
                py::object millivolts = mul(value, unit.attr(NAME("value")));
                py::object max = self.attr(N("reference_voltage_max"));
                if (truth(cmp(millivolts, max, Py_GT)) || truth(cmp(value, py::int_(0), Py_LT)))
                    raise_value_error("Voltage " + formatted_text(value) + " " + formatted_text(unit.attr(NAME("name"))) +
                                      " outside of ADC voltage range 0 - " + formatted_text(max) + " " +
                                      formatted_text(module_global(cp->g, "Units").attr(N("mV")).attr(NAME("name"))) + "!");
                py::object code = cp->np_round(div(mul(value, unit.attr(NAME("value"))), self.attr(N("_voltage_resolution_mV"))));
                // A code outside the 14-bit field (NaN included) is refused, not cut.
                if (!(truth(cmp(code, py::int_(0), Py_GE)) && truth(cmp(code, py::int_(16383), Py_LE))))
                    raise_value_error("Voltage " + formatted_text(value) + " " + formatted_text(unit.attr(NAME("name"))) +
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
        c.quench_cls = cls;
        c.own_quench_check_time = def_method(
            cls, "check_time",
            [cp, cls_h](py::object self, py::object value, py::object unit, py::kwargs kwargs) {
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

    // --- Annotations of the methods, as their source texts ---------------------------
    const char *f64 = "np.ndarray[Any, np.dtype[np.float64]]";
    const char *u64 = "np.ndarray[Any, np.dtype[np.uint64]]";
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
    const char *slot_channel_doc =
        "Return the channel mask of channel ``channel`` of slot ``slot``; without a slot, the\n"
        "channel counts across the slots in order (its slot is ``channel`` divided by the channels\n"
        "per slot).\n\n"
        "Raises AttributeError before the system is built, TypeError when ``channel`` or ``slot``\n"
        "is not an int, ValueError when ``channel`` lies outside the given slot, KeyError (naming\n"
        "the slots and channels there are) for a slot or channel this hardware does not have.";
    const char *get_slot_doc =
        "Return the slot of the channel whose mask equals ``channel``.\n\n"
        "Raises ValueError (\"... is not in list\") when no channel of this hardware has that mask.";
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
                  "Raises ValueError for a unit that is not a voltage and for a voltage below 0 or above\n"
                  "300 mV."},
                 {"get_slot", get_slot_doc},
             });
    {
        py::object dds = m.attr(N("DDSHardware"));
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
    document(m.attr(N("DIOHardware")),
             "The digital outputs, addressed as one channel: time on an 8 ns grid with a minimum edge\n"
             "time of 80 ns.\n\n``DIOHardware()`` takes no arguments.",
             {
                 {"channel",
                  "Return the channel mask of the digital outputs.\n\n"
                  "Raises AttributeError before the system is built."},
             });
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
