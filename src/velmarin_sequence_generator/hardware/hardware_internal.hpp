// What the parts of velmarin_sequence_generator.hardware.hardware (hardware*.cpp) share.
#pragma once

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
#include "support/module_globals.hpp"
#include "support/numpy_scalars.hpp"
#include "support/recursion.hpp"
#include "support/scalar_math.hpp"
#include "support/shadowing.hpp"
#include "support/type_plan.hpp"
#include "support/values.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg::hardware_detail {

namespace sm = scalar_math;

// The names whose lookup on a hardware class may find the module's own functions: bits of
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
    py::object to_fn, from_fn;  // the module's conversion and back-conversion functions
};

// The roles of the names in Ctx::roles (support/shadowing.hpp); the cache fields' values
// come with the answer.
namespace NameRole {
enum : int { cache, max_size, method, constant };
}

// Objects the module's methods use on every call. Made once per module execution and
// never freed (the functions that use it live as long as the interpreter).
struct Ctx {
    mutable ModuleGlobals globals;  // the module's namespace, read through its memo
    py::object np_round, np_any, np_all, np_mod, np_isfinite, np_floor;
    py::object uint16, int32, uint32, uint64;
    NumpyTypes nt;
    PyTypeObject *bool_type = nullptr;  // np.bool_, whose np.any is its own truth value
    PyTypeObject *float64_type = nullptr;
    PyTypeObject *unit_type = nullptr;  // the units module's Unit
    py::object float64_dtype, int64_dtype;
    py::object super_, range;
    py::tuple empty_tuple;
    py::str time_name, time_label;
    PyObject *conv_names[4] = {};  // the conversion names of amplitude, frequency, phase, time
    const WordKind *amp = nullptr, *freq = nullptr, *phase = nullptr;
    // This file's own methods of Hardware, as stored in the class.
    py::object own_cache_key, own_cached, own_store, own_log, own_from_time, own_check_time, own_to_time;
    py::object own_check_freq, own_check_amp, own_check_phase;
    // The names of the methods and constants (see Known).
    NameSet roles;
    PyObject *cache_name = nullptr, *max_name = nullptr;  // "_conversion_cache", "_max_cache_size"
    // The other fields the constructors set, which the scan of an __dict__ passes by
    // identity (interned, as setattr keeps its keys).
    PyObject *fields[5] = {};
    // The kinds that extend the base's check_time, with their own check_time.
    py::object dds_cls, own_dds_check_time, quench_cls, own_quench_check_time;
};

// The context of the module as last executed, for the C++ interface (hardware.hpp).
extern const Ctx *g_ctx;

// ---------------------------------------------------------------------------------
// Small helpers over Python's object protocol.

inline py::handle N(const char *name) { return interned(name); }

// The interned name `literal`, made once for its place in the code (for the names read on
// every event; N() serves the others).
#define NAME(literal) VSG_NAME(literal)

inline py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }

// Drops the pending error where it is an Exception (what a failed conversion of a number
// raises); anything else (KeyboardInterrupt, SystemExit) is raised on.
inline void drop_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
}

// `self.<name>` for a method that may be the module's own: `own` where calling it would run
// the C++ body (`method` then may be null), else `method` is what the lookup found.
struct Bound {
    py::object method;
    bool own;
};

inline Bound bound(py::handle self, py::handle name, py::handle own) {
    if (finds_own(self, name, own)) return {py::object(), true};
    py::object m = checked(PyObject_GetAttr(self.ptr(), name.ptr()));
    PyObject *p = m.ptr();
    bool is_own = Py_IS_TYPE(p, &PyMethod_Type) && PyMethod_GET_FUNCTION(p) == own.ptr() &&
                  PyMethod_GET_SELF(p) == self.ptr();
    return {std::move(m), is_own};
}

// The bound method itself, where it is passed on as an object.
inline py::object method_object(const Bound &b, py::handle self, py::handle own) {
    if (b.method) return b.method;
    return checked(PyMethod_New(own.ptr(), self.ptr()));
}

inline std::optional<sm::Num> number(const Ctx &c, py::handle h) { return numpy_number(c.nt, h); }

inline py::object scalar_of(const Ctx &c, const sm::Num &n) { return numpy_scalar(c.nt, n); }

inline py::object f64_scalar(const Ctx &c, double d) { return scalar_of(c, sm::f64(d)); }

// A result: a number computed in C++ (not yet a numpy scalar), or the object numpy computed.
struct Val {
    std::optional<sm::Num> num;
    py::object obj;
};

inline py::object object_of(const Ctx &c, const Val &v) { return v.num ? scalar_of(c, *v.num) : v.obj; }

// a <op> b for two numbers of the known types, in C++; nullopt where numpy decides.
inline std::optional<bool> fast_compare(const Ctx &c, py::handle a, py::handle b, sm::Cmp op) {
    if (auto x = number(c, a))
        if (auto y = number(c, b)) return sm::cmp(*x, *y, op);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------
// Known: what a plain hardware object's lookups find.
//
// A class's plan says which of the methods the conversions and checks use the type's MRO
// lookup finds as the module's own, and holds the constants found there (type_plan.hpp).
// The instance __dict__, scanned once per call, may shadow a method (then nothing is
// known) or a constant, and holds the cache fields. What was read serves only a fused
// pass, which calls nothing a script defines; the steps look each name up again.

struct ClassPlan {
    std::uint32_t bits = 0;  // 0: nothing known (tp_getattro is not PyObject_GenericGetAttr)
    bool has_dict = false;   // its objects have an instance __dict__
    py::object constants[kConstantCount];  // as the type's MRO lookup finds them (null: none)
};

// Shared by the plans' table and the calls in progress (a changed class drops it from the
// table only).
using Plan = std::shared_ptr<const ClassPlan>;

// What the lookups on one hardware object find, read when a call starts.
struct Known {
    Plan plan;                         // null: nothing known
    bool constants_from_class = true;  // the instance __dict__ shadows no constant
    py::object cache, max_size;        // _conversion_cache and _max_cache_size as it holds them

    std::uint32_t bits() const { return plan ? plan->bits : 0; }
    // The constant `i` where the class's lookup answers for the object; else null.
    PyObject *class_constant(int i) const {
        if (!plan || !constants_from_class || !(plan->bits & kPlainConstants)) return nullptr;
        return plan->constants[i].ptr();
    }
};

// A unit's fields as a check last read them (a check's two bounds share their unit).
struct UnitSeen {
    py::object unit, name, value;
};

// Indents of the multi-line refusal texts.
inline const std::string kBlanks25(25, ' ');
inline const std::string kBlanks21(21, ' ');

// The conversions and their cache (hardware_conversions.cpp).
Known known_of(const Ctx &c, py::handle self);
bool is_single(const Ctx &c, py::handle value);
bool any(const Ctx &c, py::handle cond);
py::object get_cache_key(const Ctx &c, py::handle func_name, py::handle value, py::handle unit);
py::object get_cached_conversion(const Ctx &c, py::handle self, py::handle func_name, py::handle value,
                                 py::handle unit, bool copy = true);
py::object cache_conversion(const Ctx &c, py::handle self, py::handle func_name, py::handle value, py::handle unit,
                            py::handle result);
Val from_word(const Ctx &c, const WordKind &k, py::handle self, py::handle value, py::handle unit);
Val from_time(const Ctx &c, py::handle value, py::handle unit);
void log_conversion(const Ctx &c, py::handle self, py::handle name, py::handle value, py::handle converted_value,
                    py::handle unit, py::handle func);
[[noreturn]] void refuse_word_of(const WordKind &k, py::handle value, py::handle unit, py::handle steps = {});
py::object to_machine(const Ctx &c, const WordKind *k, py::handle self, py::handle value, py::handle unit,
                      bool copy = true);
std::optional<sm::Num> cached_bound_word(const Ctx &c, const WordKind &k, const Known &known, py::handle pair,
                                         UnitSeen &seen);
const Ctx &ctx();
// The row of a quantity's machine word; null for time.
const WordKind *word_kind(const Ctx &c, Quantity q);

// The range and timing checks (hardware_checks.cpp). `own_code_only` (where given) is set
// to false when the check may have run code other than this module's own.
void check_bounds(const Ctx &c, py::handle self, py::handle value, py::handle unit, const WordKind &k,
                  const char *label, const char *min_attr, const char *max_attr, Known &known,
                  bool *own_code_only = nullptr);
void check_time(const Ctx &c, py::handle self, py::handle value, py::handle unit, py::handle edge,
                const Known *known = nullptr, bool *own_code_only = nullptr);
void base_check_time(const Ctx &c, py::handle cls, py::handle self, py::handle value, py::handle unit,
                     const py::kwargs &kwargs);
py::object keyword(const py::kwargs &kwargs, py::handle name);

// The channel tables (hardware_channels.cpp).
void init_single_channel(const Ctx &c, py::object self);
void def_single_channel(py::object cls);  // DIO and Fastino: the one channel (0, 0)
void def_slot_table(const Ctx *cp, py::object cls, bool dds_form);
// A method `name(channel)` giving part `part` (0: slot) of the key of the channel's mask.
void def_mask_key_part(py::object cls, const char *name, int part);

}  // namespace vsg::hardware_detail
