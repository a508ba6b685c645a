// What the files of velmarin_sequence_generator.parameter.parameter share: parameter.cpp
// (the module, Parameter, JSONexportableParameter, the C++ interface), _families (Freq,
// Phase, Amp, Time and their C slots) and _numbers (single numpy values in C++).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "support/interop.hpp"
#include "support/member_slots.hpp"
#include "support/module_globals.hpp"
#include "support/numpy_scalars.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"
#include "velmarin_sequence_generator/hardware/hardware.hpp"
#include "velmarin_sequence_generator/parameter/parameter.hpp"

namespace vsg {
namespace parameter_internal {

namespace sm = scalar_math;

#define NAME(literal) VSG_NAME(literal)

// One family of exportable parameters.
struct Family {
    const char *name;       // class name
    const char *typename_;  // family key
    const char *units;      // the UnitType member of its units
    const char *unknown;    // first words of the message for a unit of another quantity
    Quantity quantity;
    bool bounded;  // arithmetic refuses words outside the word type (phase wraps by the turn)
    PyTypeObject *type = nullptr;
    py::handle units_name{};  // `units`, interned
};

extern Family g_freq, g_phase, g_amp, g_time;
extern Family *const kFamilies[4];

// What the module's methods use on every call; made when the module runs (the last run
// wins), never freed.
struct State {
    ModuleGlobals globals;  // the module's namespace
    PyObject *system_access = nullptr;  // the System access function the module imported
    PyObject *unit_groups = nullptr;    // the UnitType the module imported
    std::uint64_t own_globals_at = 0;   // (ModuleGlobals::holds)
    PyTypeObject *unit_type = nullptr;   // Unit, and its equality as the units module made it
    PyObject *unit_eq = nullptr;
    PyTypeObject *parameter = nullptr, *jep = nullptr;
    Py_ssize_t unit_offset = 0, value_offset = 0;  // the slots of JSONexportableParameter
    // This module's own functions, as stored in the classes.
    PyObject *own_parameter_init = nullptr, *own_jep_init = nullptr, *own_add_array = nullptr,
             *exportable_init = nullptr;
    const NumpyTypes *numpy = nullptr;  // numpy's scalar types (numpy_scalars.hpp)
    PyObject *minus_one = nullptr;      // the int -1
    PyObject *np_array = nullptr, *np_asarray = nullptr, *np_any = nullptr, *np_all = nullptr,
             *np_maximum = nullptr, *np_array_equal = nullptr, *np_ndim = nullptr, *np_shape = nullptr,
             *np_reshape = nullptr, *np_number = nullptr, *float64 = nullptr;
};
extern State st;

// Decided once per class of the module: the kind its `typename` gives where the class
// answers for its objects; whether super().__init__ finds JSONexportableParameter's own;
// whether Parameter and the exportable base (bases: their changes reach the plan) hold
// their own initialisers.
struct OwnClassPlan {
    bool kind_known = false;
    const QuantityKind *kind = nullptr;
    bool own_super_init = false;
    bool own_base_inits = false;
};
OwnClassPlan own_class_plan(PyTypeObject *t);

// Whether the globals System, UnitType, Parameter and JSONexportable are still the module's
// own (once per state of the namespace).
bool own_globals();

using BinaryOp = PyObject *(*)(PyObject *, PyObject *);

// A unit whose fields hold parameters of that unit makes each conversion make another
// parameter, all in C: each step leaving its fast case is a recursion guard level
// (RecursionError, not a stack overflow).
inline constexpr const char *kMaking = " while making a parameter";


// --- parameter.cpp: fields, lookups and the operations of JSONexportableParameter.
inline const NumpyTypes &nt() { return st.numpy ? *st.numpy : numpy_types(); }
inline py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }
py::object get_attr(py::handle o, py::handle name);
py::object rich(py::handle a, py::handle b, int op);
py::object apply(BinaryOp op, py::handle a, py::handle b);
bool class_finds(py::handle cls, py::handle name, PyObject *own);
// The family whose class is exactly `t`, or null.
inline const Family *family_of(PyTypeObject *t) {
    for (const Family *f : kFamilies)
        if (t == f->type) return f;
    return nullptr;
}

inline bool is_own_exportable(py::handle obj) { return Py_TYPE(obj.ptr()) == st.jep || family_of(Py_TYPE(obj.ptr())); }

py::object value_of(py::handle obj);
py::object unit_of(py::handle obj);
void set_value(py::handle obj, py::handle v);
// JSONexportableParameter.__init__; `plan`, where given, is own_class_plan() of the object's class.
void jep_init(py::handle self, py::handle value, py::handle unit, py::handle name,
              const OwnClassPlan *plan = nullptr);
py::object jep_hash(py::handle self);
py::object jep_eq(py::handle self, py::handle other);
py::object jep_compare(py::handle self, py::handle other, int op, py::handle dunder);
py::object jep_add_sub(py::handle self, py::handle other, BinaryOp op, const char *msg, bool reflected);
py::object multiply(py::handle self, py::handle k, bool reflected);
py::object divide(py::handle self, py::handle other, bool reflected);
py::object reflected_add(py::handle self, py::handle other);
py::object reflected_sub(py::handle self, py::handle other);
void refuse_plain_operand(py::handle self, py::handle other, const char *op);
const char *comparison_text(int op);
inline constexpr const char *kAddMsg = "Can only add parameters of the same type!";
inline constexpr const char *kSubMsg = "Can only subtract parameters of the same type!";

// --- parameter_families.cpp
py::object conversion_hardware();
bool is_time_object(py::handle obj);
py::object time_add_sub(py::handle self, py::handle other, bool subtract, bool reflected);
// Defines Freq, Phase, Amp and Time in `m` and installs their C slots.
void define_families(py::module_ m, py::handle jep);

// --- parameter_numbers.cpp
std::optional<sm::Num> array_number(py::handle value);
py::object new_array(py::handle value);
bool is_single(py::handle value);
std::optional<sm::Num> numpy_single(py::handle v);
py::object any(py::handle cond);
bool single_value_hash(py::handle v, Py_hash_t *out);
py::object add_array(py::handle t1, py::handle t2);

}  // namespace parameter_internal
}  // namespace vsg
