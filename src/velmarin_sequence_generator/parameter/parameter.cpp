// velmarin_sequence_generator.parameter.parameter: values with units.
//
// `Parameter` is a plain class (made with type(), with a __dict__) whose operators need
// equal units. `JSONexportableParameter(Parameter, JSONexportable)`, `__slots__ = ('_unit',
// '_value')`, works on machine values: hash and equality by value, arithmetic within one
// family. `Freq`, `Phase`, `Amp` and `Time` convert into machine units when made and are the
// registry families of those names. Lookups through the object, a module global or super()
// still happen; the C++ body runs directly where they find the module's own function.
#include "velmarin_sequence_generator/parameter/parameter.hpp"
#include "velmarin_sequence_generator/parameter/parameter_internal.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/interop.hpp"
#include "support/recursion.hpp"
#include "support/values.hpp"
#include "support/type_plan.hpp"
#include "support/module_globals.hpp"
#include "support/numpy_scalars.hpp"
#include "support/shapes.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"
#include "velmarin_sequence_generator/hardware/hardware.hpp"
#include "velmarin_sequence_generator/hardware/system.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

namespace {

// Spline typenames map to their base quantity, so "amp_spline_parameter" counts as "amp" wherever
// messages or checks use the quantity.
const QuantityKind kQuantityKinds[] = {
    {"freq", "freq"},   {"phase", "phase"}, {"amp", "amp"}, {"time", "time"}, {"freq_spline_parameter", "freq"},
    {"phase_spline_parameter", "phase"},    {"amp_spline_parameter", "amp"},
};

}  // namespace

// The quantity kind that a `typename` (a str) names, or null.
const QuantityKind *kind_named(PyObject *kind) {
    // `kind` must already be a str, and both callers check this first. The result points into the
    // static table, so it stays valid for the process. A str not in the table gives null.
    for (const QuantityKind &q : kQuantityKinds) {
        if (PyUnicode_CompareWithASCIIString(kind, q.typename_) == 0) return &q;
    }
    return nullptr;
}

// Any quantity other than freq, amp and phase falls to "time", including one that names no known
// quantity.
const char *quantity_words(std::string_view quantity) {
    if (quantity == "freq") return "frequency";
    if (quantity == "amp") return "amplitude";
    return quantity == "phase" ? "phase" : "time";
}

// The article follows the first letter, so "amp" gives "an amplitude parameter" and "freq" gives
// "a frequency parameter".
std::string a_parameter_of(std::string_view quantity) {
    const char *words = quantity_words(quantity);
    return std::string(words[0] == 'a' ? "an " : "a ") + words + " parameter";
}

// This is the example shown in the TypeError text. As with quantity_words, an unknown quantity
// falls to the Time example.
const char *parameter_example(std::string_view quantity) {
    if (quantity == "freq") return "Freq(110, Units.MHz)";
    if (quantity == "amp") return "Amp(40, Units.percent)";
    return quantity == "phase" ? "Phase(0, Units.degree)" : "Time(5, Units.us)";
}

// A value of class Phase whose kind says "phase" gives "a phase parameter (Phase)".
std::string given_kind(const QuantityKind &given, py::handle value) {
    return a_parameter_of(given.quantity) + " (" + utf8_text(py::type::of(value).attr("__name__")) + ")";
}

// Builds "<where> expects a time parameter such as Time(5, Units.us), not …!" and always throws.
void refuse_plain_value(py::handle value, std::string_view quantity, const std::string &where) {
    throw py::type_error(where + " expects " + a_parameter_of(quantity) + " such as " + parameter_example(quantity) +
                         ", not " + given_value(value) + "!");
}

// Unlike refuse_plain_value, this gives no example, because the caller already passed a parameter
// and only its quantity is wrong.
void refuse_other_quantity(py::handle value, const QuantityKind &given, std::string_view quantity,
                           const std::string &where) {
    throw py::type_error(where + " expects " + a_parameter_of(quantity) + ", not " + given_kind(given, value) + "!");
}

py::handle value_name() { return VSG_NAME("_value"); }

// The quantity kind by the object's `typename` as Python's attribute lookup finds it.
const QuantityKind *kind_by_lookup(py::handle obj) {
    // PyObject_GetOptionalAttr returns 0 with a null result when the attribute is missing, so only
    // a real error raises here.
    PyObject *kind = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), VSG_NAME("typename").ptr(), &kind) < 0) throw py::error_already_set();
    // Stealing into `k` releases the reference on every return path below.
    py::object k = py::reinterpret_steal<py::object>(kind);
    // A missing typename and a non-str typename both give null, so the object counts as no
    // parameter.
    if (!kind || !PyUnicode_Check(kind)) return nullptr;
    return kind_named(kind);
}

namespace parameter_internal {

// The last flag marks Freq and Amp as bounded. Only bounded families have their arithmetic results
// checked against the word range in refuse_unfit_result.
Family g_freq{"Freq", "freq", "frequency", "Unknown frequency unit ", Quantity::freq, true};
Family g_phase{"Phase", "phase", "phase", "Unknown phase unit ", Quantity::phase, false};
Family g_amp{"Amp", "amp", "amplitude", "Unknown amplitude unit ", Quantity::amp, true};
Family g_time{"Time", "time", "time", "Unknown time unit ", Quantity::time, false};
// bounded_family scans in this order, and the first bounded family whose type matches wins.
Family *const kFamilies[4] = {&g_freq, &g_phase, &g_amp, &g_time};

// This state is shared by every function here. The module body fills it: slot offsets, cached
// numpy callables, and the module's own functions, used to detect replaced methods. Entry points
// from other C++ code call ensure_loaded first, or test g_time.type, before relying on it.
State st;

py::object get_attr(py::handle o, py::handle name) { return checked(PyObject_GetAttr(o.ptr(), name.ptr())); }

// A failing setattr, such as one on a read-only attribute, surfaces as the Python exception that
// was raised.
void set_attr(py::handle o, py::handle name, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// A comparison through the interpreter: a recursion guard level, since an object array
// holding the very parameter compared compares its value again.
py::object rich(py::handle a, py::handle b, int op) {
    RecursionGuard guard(" while comparing parameter values");
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// Whether the MRO lookup of `name` on `cls` finds `own` (once per class, name, function).
bool class_finds(py::handle cls, py::handle name, PyObject *own) {
    // A global rebound to a non-class, or an `own` that was never recorded, answers false, so
    // callers take the ordinary Python call. The answer for each (name, own) pair is cached per
    // type by TypePlans.
    if (!PyType_Check(cls.ptr()) || !own) return false;
    auto *t = reinterpret_cast<PyTypeObject *>(cls.ptr());
    static TypePlans<bool, 16, 2> plans;
    return plans.get(t, {name.ptr(), own}, [&] { return lookup_in_type(t, name.ptr()).ptr() == own; });
}

// ---------------------------------------------------------------------------------
// Fields: slots for objects of exactly the module's classes, attributes for others.

py::object read_slot(py::handle obj, Py_ssize_t offset, py::handle name) {
    // Objects of exactly the module's classes read the slot at its byte offset, skipping
    // descriptor lookup. An empty slot falls through to the ordinary attribute lookup.
    if (is_own_exportable(obj)) {
        if (PyObject *v = member_slot(obj.ptr(), offset)) return borrow(v);
    }
    // Other objects, such as subclasses, go through getattr, so their properties or __getattr__
    // still take effect.
    return get_attr(obj, name);
}

void write_slot(py::handle obj, Py_ssize_t offset, py::handle name, py::handle value) {
    if (is_own_exportable(obj)) {
        // Own objects store into the slot directly. Others use setattr, so __setattr__ overrides
        // and descriptors apply.
        store_field(obj, member_slot(obj.ptr(), offset), value);
        return;
    }
    set_attr(obj, name, value);
}

// These rely on st.value_offset and st.unit_offset, which slot_offset computes in the module body
// before any family object is made.
py::object value_of(py::handle obj) { return read_slot(obj, st.value_offset, NAME("_value")); }
py::object unit_of(py::handle obj) { return read_slot(obj, st.unit_offset, NAME("_unit")); }
void set_value(py::handle obj, py::handle v) { write_slot(obj, st.value_offset, NAME("_value"), v); }

// a <op> b through the interpreter, a recursion guard level as at rich().
py::object apply(BinaryOp op, py::handle a, py::handle b) {
    // `op` is one of the PyNumber_* functions. The guard is needed because an object array of
    // parameters calls back into these operators for each element.
    RecursionGuard guard(" while computing with parameter values");
    return checked(op(a.ptr(), b.ptr()));
}

// ---------------------------------------------------------------------------------
// Parameter

constexpr const char *kCompareUnits = "Can only compare parameters with the same units!";

// The order _name, _value, _unit is kept. Parameter objects have a __dict__, so these are ordinary
// attributes.
void parameter_init(py::handle self, py::handle value, py::handle unit, py::handle name) {
    set_attr(self, NAME("_name"), name);
    set_attr(self, NAME("_value"), value);
    set_attr(self, NAME("_unit"), unit);
}

// self._unit == other._unit, self's unit read first; refused with `msg`.
void require_same_unit(py::handle self, py::handle other, const char *msg) {
    // Reading self's unit first means a missing _unit on self is reported before one on `other`.
    // For example, Parameter(1, Units.MHz) + Parameter(2, Units.kHz) raises "Can only add
    // parameters with the same units!".
    py::object mine = get_attr(self, NAME("_unit"));
    py::object theirs = get_attr(other, NAME("_unit"));
    if (!truth(rich(mine, theirs, Py_EQ))) throw py::value_error(msg);
}

// self.__class__(result, self._unit)
py::object remake(py::handle self, py::handle result) {
    // The class is read from `__class__`, so a subclass gets its own type back. The name takes the
    // constructor's default.
    py::object cls = get_attr(self, NAME("__class__"));
    py::object unit = get_attr(self, NAME("_unit"));
    return cls(result, unit);
}

// The arithmetic of plain parameters; `reflected` gives other <op> self.
py::object parameter_arith(py::handle self, py::handle other, BinaryOp op, const char *msg, bool reflected) {
    // `reflected` swaps only the operand order of the values. The result still takes self's class
    // and unit: for __rsub__, a is other._value and b is self._value, giving other - self.
    require_same_unit(self, other, msg);
    py::object a = get_attr(reflected ? other : self, NAME("_value"));
    py::object b = get_attr(reflected ? self : other, NAME("_value"));
    return remake(self, apply(op, a, b));
}

// The comparisons of plain parameters: bool(a <op> b) of the values.
py::object parameter_compare(py::handle self, py::handle other, int op) {
    // Whatever the values' comparison returns, it is reduced to one Python bool.
    require_same_unit(self, other, kCompareUnits);
    py::object a = get_attr(self, NAME("_value"));
    py::object b = get_attr(other, NAME("_value"));
    return py::bool_(truth(rich(a, b, op)));
}

py::object parameter_repr(py::handle self) {
    // The value's text holds the texts of the parameters an object array holds.
    RecursionGuard guard(" while getting the repr of a parameter");
    // The value is read through self.value(unit) by method lookup, so a subclass's value(), which
    // may convert machine words, decides the shown number. For example, a value of 110 with a unit
    // named "MHz" reads "110 MHz".
    py::object unit = get_attr(self, NAME("_unit"));
    py::object value = checked(PyObject_CallMethodOneArg(self.ptr(), NAME("value").ptr(), unit.ptr()));
    std::string value_text = formatted_text(value);
    py::object symbol = get_attr(get_attr(self, NAME("_unit")), NAME("name"));
    return py::str(value_text + " " + formatted_text(symbol));
}

// The six comparisons in the order of the class bodies.
struct Cmp {
    const char *name;
    int op;
};
// The order is the class bodies' order, which fixes the order of these methods in the class dict.
constexpr Cmp kCmp[] = {{"__lt__", Py_LT}, {"__le__", Py_LE}, {"__eq__", Py_EQ},
                        {"__ne__", Py_NE}, {"__ge__", Py_GE}, {"__gt__", Py_GT}};

py::object define_parameter(py::module_ m) {
    // Each method name is entered first as None. This fixes the key order of the class dict, and
    // def_method's later assignments keep each key's place. Because __eq__ is in the namespace and
    // __hash__ is not, type creation sets __hash__ to None, which makes Parameter unhashable.
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    for (const char *name : {"__init__", "__str__", "value", "__repr__", "__add__", "__sub__", "__mul__",
                             "__truediv__", "__radd__", "__rsub__", "__rmul__", "__rtruediv__", "__lt__", "__le__",
                             "__eq__", "__ne__", "__ge__", "__gt__", "__bool__"})
        ns[name] = py::none();
    // The empty bases tuple makes object the only base.
    py::object cls = make_class(m, "Parameter", py::make_tuple(), ns);

    py::object init = def_method(
        cls, "__init__",
        {{"value", "ParameterValueType | list[ParameterValueType] | np.ndarray"},
         {"unit", "Unit"},
         {"name", "str"},
         {"return", "None"}},
        [](py::handle self, py::handle value, py::handle unit, py::handle name) {
            parameter_init(self, value, unit, name);
        },
        py::arg("value"), py::arg("unit"), py::arg("name") = "");
    // The function object is kept for the life of the process. class_finds and own_class_plan
    // compare lookups against it to see whether Parameter.__init__ has been replaced.
    st.own_parameter_init = init.release().ptr();
    // str() is str(self.__repr__()) by method lookup, so a subclass's repr also shows in str().
    def_method(cls, "__str__", {{"return", "str"}}, [](py::handle self) {
        return checked(PyObject_Str(checked(PyObject_CallMethodNoArgs(self.ptr(), NAME("__repr__").ptr())).ptr()));
    });
    // `unit` is accepted but ignored, and the stored value comes back as given.
    def_method(
        cls, "value", {{"unit", "Unit | None"}},
        [](py::handle self, py::handle unit) { return get_attr(self, NAME("_value")); }, py::arg("unit") = py::none());
    def_method(cls, "__repr__", {{"return", "str"}}, [](py::handle self) { return parameter_repr(self); });

    struct Arith {
        const char *name, *rname, *msg;
        BinaryOp op;
    };
    // The table is static, so the pointers captured below stay valid after define_parameter
    // returns.
    static const Arith kArith[] = {
        {"__add__", "__radd__", "Can only add parameters with the same units!", PyNumber_Add},
        {"__sub__", "__rsub__", "Can only subtract parameters with the same units!", PyNumber_Subtract},
        {"__mul__", "__rmul__", "Can only multiply parameters with the same units!", PyNumber_Multiply},
        {"__truediv__", "__rtruediv__", "Can only divide parameters with the same units!", PyNumber_TrueDivide},
    };
    // The forward operators first, then the reflected ones, as in the class body.
    for (bool reflected : {false, true}) {
        // The forward methods are defined before the reflected ones, so each key is assigned in
        // the order its placeholder set.
        for (const Arith &a : kArith) {
            const Arith *ap = &a;
            def_method(
                cls, reflected ? a.rname : a.name,
                [ap, reflected](py::handle self, py::handle other) {
                    return parameter_arith(self, other, ap->op, ap->msg, reflected);
                },
                py::arg("other"));
        }
    }
    // The operator code is copied into each lambda, so each comparison keeps its own op.
    for (const Cmp &c : kCmp) {
        int op = c.op;
        def_method(
            cls, c.name, {{"return", "bool"}},
            [op](py::handle self, py::handle other) { return parameter_compare(self, other, op); }, py::arg("other"));
    }
    // A value of 0 is false and any nonzero single value is true, following the value's own `!=
    // 0`.
    def_method(cls, "__bool__", {{"return", "bool"}}, [](py::handle self) {
        py::object value = get_attr(self, NAME("_value"));
        return py::bool_(truth(rich(value, py::int_(0), Py_NE)));
    });
    return cls;
}

// ---------------------------------------------------------------------------------
// JSONexportableParameter

OwnClassPlan own_class_plan(PyTypeObject *t) {
    // The plan is computed once per type. A typename found on the class can be trusted only when
    // attribute lookup is the generic one without inline values; even then an object's own
    // __dict__ can shadow it, which quantity_kind checks per object. A typename that is not
    // exactly a str leaves kind_known false, so every object is looked up.
    static TypePlans<OwnClassPlan, 8> plans;
    return plans.get(t, [&] {
        OwnClassPlan plan;
        // The class's `typename` answers under PyObject_GenericGetAttr without inline
        // values (a __dict__, once made, is checked per object).
        if (t->tp_getattro == PyObject_GenericGetAttr && !(t->tp_flags & Py_TPFLAGS_INLINE_VALUES)) {
            py::object kind = lookup_in_type(t, NAME("typename").ptr());
            if (kind && PyUnicode_CheckExact(kind.ptr())) {
                plan.kind_known = true;
                plan.kind = kind_named(kind.ptr());
            }
        }
        // For an object of a family class itself the lookup after the class starts at
        // JSONexportableParameter (a base: its changes reach the plan).
        plan.own_super_init = lookup_in_type(st.jep, NAME("__init__").ptr()).ptr() == st.own_jep_init;
        auto *exportable = reinterpret_cast<PyTypeObject *>(exportable_type().ptr());
        // Both base initialisers must still be the module's own for jep_init to set the fields
        // directly.
        plan.own_base_inits = lookup_in_type(st.parameter, NAME("__init__").ptr()).ptr() == st.own_parameter_init &&
                              lookup_in_type(exportable, NAME("__init__").ptr()).ptr() == st.exportable_init;
        return plan;
    });
}

// Parameter.__init__(self, value, unit, name), the class read as a module global.
void call_parameter_init(py::handle self, py::handle value, py::handle unit, py::handle name) {
    // "Parameter" is read from the module's globals, as a Python call `Parameter.__init__(...)`
    // would. While it still finds the module's function, the C++ body runs directly; otherwise the
    // __init__ found there is called.
    py::object cls = st.globals.get(NAME("Parameter"));
    if (class_finds(cls, NAME("__init__"), st.own_parameter_init)) return parameter_init(self, value, unit, name);
    get_attr(cls, NAME("__init__"))(self, value, unit, name);
}

// JSONexportable.__init__(self, name), the class read as a module global.
void call_exportable_init(py::handle self, py::handle name) {
    // There is no direct path here: whatever __init__ the global JSONexportable finds is always
    // called through Python.
    get_attr(st.globals.get(NAME("JSONexportable")), NAME("__init__"))(self, name);
}

bool own_globals() {
    // The fast path applies while the globals dict is unchanged since the recorded point.
    // Otherwise each of the four names must still hold the object recorded when the module was
    // loaded.
    return st.globals.unchanged(st.own_globals_at) ||
           st.globals.holds({{NAME("System"), st.system_access},
                             {NAME("UnitType"), st.unit_groups},
                             {NAME("Parameter"), reinterpret_cast<PyObject *>(st.parameter)},
                             {NAME("JSONexportable"), exportable_type().ptr()}},
                            st.own_globals_at);
}

// Whether the globals Parameter and JSONexportable find their own __init__; `plan` (of
// the object's class) answers while the globals are the module's own.
bool own_base_initialisers(const OwnClassPlan &plan) {
    // While the globals are the module's own, the per-class plan answers without any lookup.
    // Otherwise the current globals are checked again.
    if (own_globals()) return plan.own_base_inits;
    return class_finds(st.globals.get(NAME("Parameter")), NAME("__init__"), st.own_parameter_init) &&
           class_finds(st.globals.get(NAME("JSONexportable")), NAME("__init__"), st.exportable_init);
}

// Both base initialisers for an object of the module's classes (C++ part `p`): the fields
// set directly, in their order. jep_init has just tracked the object, so store_field's
// test would only ask again (~140 instructions per parameter for the unit alone).
void own_jep_init(py::handle self, JSONexportable *p, py::handle value, py::handle unit, py::handle name) {
    // Rebinding is skipped when the field already holds `v`, which saves a reference-count round
    // trip for the shared None, False and -1 objects.
    auto set = [](py::object &field, PyObject *v) {
        if (field.ptr() != v) field = py::reinterpret_borrow<py::object>(v);
    };
    set(p->name, name.ptr());
    // Py_XSETREF takes the new reference and then releases any value already in the slot, so
    // initialising an object twice neither leaks nor fails on an empty slot.
    Py_XSETREF(member_slot(self.ptr(), st.value_offset), Py_NewRef(value.ptr()));
    Py_XSETREF(member_slot(self.ptr(), st.unit_offset), Py_NewRef(unit.ptr()));
    set(p->idx, st.minus_one);
    set(p->marked, Py_False);
    set(p->hash_cache, Py_None);
    set(p->content_cache, Py_None);
}

void jep_init(py::handle self, py::handle value, py::handle unit, py::handle name, const OwnClassPlan *plan) {
    track_object(self);  // (an object initialised again may be untracked: see untrack_when_atomic)
    // The direct path needs an object of the module's own classes whose base initialisers are
    // unreplaced. A caller may pass `plan` to skip the per-type lookup.
    if (is_own_exportable(self) && own_base_initialisers(plan ? *plan : own_class_plan(Py_TYPE(self.ptr())))) {
        // An object of the module's own classes holds its C++ part in the simple layout.
        JSONexportable *p = exportable_for_gc(self.ptr());
        // If neither lookup finds the C++ part, the generic path below runs instead.
        if (!p) p = exportable_of(self);
        if (p) {
            own_jep_init(self, p, value, unit, name);
            return;
        }
    }
    // The generic path runs Parameter.__init__ and then JSONexportable.__init__, as the class body
    // would, inside one recursion level.
    RecursionGuard guard(kMaking);
    call_parameter_init(self, value, unit, name);
    call_exportable_init(self, name);
}

py::object jep_hash(py::handle self) {
    py::object value = value_of(self);
    // A single value with a direct hash returns at once.
    if (Py_hash_t h; single_value_hash(value, &h)) return py::int_(h);
    if (!is_single(value)) {
        // Arrays hash by their raw bytes, so equal arrays of one dtype hash alike.
        py::object bytes = checked(PyObject_CallMethodNoArgs(value.ptr(), NAME("tobytes").ptr()));
        return py::int_(py::hash(bytes));
    }
    py::object f;
    // Any other single value is converted to a Python float before hashing, so a numpy integer 5
    // and a float 5.0 hash alike, consistent with jep_eq.
    if (auto n = numpy_single(value))
        f = checked(PyFloat_FromDouble(sm::as_double(*n)));
    else
        f = checked(PyNumber_Float(value.ptr()));
    return py::int_(py::hash(f));
}

py::object jep_eq(py::handle self, py::handle other) {
    // A plain number or string as `other` raises TypeError before any value is read.
    refuse_plain_operand(self, other, "==");
    py::object mine = value_of(self);
    py::object theirs = value_of(other);
    auto a = numpy_single(mine), b = numpy_single(theirs);
    if (a && b) {
        // Two numpy scalars compare in C++ and give a numpy bool, as numpy's == would. An empty
        // answer from sm::cmp falls back to the interpreter.
        if (auto ne = sm::cmp(*a, *b, sm::Cmp::ne)) return numpy_bool(nt(), !*ne);
        return rich(mine, theirs, Py_EQ);
    }
    py::object my_shape = get_attr(mine, NAME("shape"));
    py::object their_shape = get_attr(theirs, NAME("shape"));
    // Different shapes are unequal at once, returning a Python False, so arrays of different sizes
    // never reach element-wise comparison.
    if (truth(rich(my_shape, their_shape, Py_NE))) return py::bool_(false);
    if (is_single(mine) && is_single(theirs)) return rich(mine, theirs, Py_EQ);
    RecursionGuard guard(" while comparing parameter values");
    // np.array_equal reduces same-shaped arrays to one bool. This is what lets equal parameters
    // hash and compare as one registry entry.
    return checked(PyObject_CallFunctionObjArgs(st.np_array_equal, mine.ptr(), theirs.ptr(), nullptr));
}

// The family of a bounded word (Freq, Amp and their subclasses), or null.
const Family *bounded_family(py::handle self) {
    // isinstance makes subclasses count as well. A family whose type is not made yet is skipped.
    for (const Family *f : kFamilies) {
        if (!f->bounded || !f->type) continue;
        int r = PyObject_IsInstance(self.ptr(), reinterpret_cast<PyObject *>(f->type));
        if (r < 0) throw py::error_already_set();
        if (r) return f;
    }
    return nullptr;
}

// a <op> b in float64, exact for words and numbers float64 holds.
py::object exact(BinaryOp op, py::handle a, py::handle b) {
    // np.asarray(v, float64) holds every integer up to 2**53 exactly, so sums and products of
    // int32 or uint16 words are exact, or very nearly so for large products.
    auto as_f64 = [](py::handle v) {
        return checked(PyObject_CallFunctionObjArgs(st.np_asarray, v.ptr(), st.float64, nullptr));
    };
    return apply(op, as_f64(a), as_f64(b));
}

// Words never wrap: a result outside a bounded family's word type is refused with the
// conversions' message, in the unit of `self`.
void refuse_unfit_result(py::handle self, BinaryOp op, py::handle a, py::handle b) {
    // Only Freq, Amp and their subclasses are checked, and any other family returns at once.
    const Family *f = bounded_family(self);
    if (!f) return;
    WordRange range = word_range(f->quantity);
    auto x = numpy_number(nt(), a), y = numpy_number(nt(), b);
    if (x && y) {
        double u = sm::as_double(*x), v = sm::as_double(*y);
        // Only add, subtract and multiply reach here, and any op other than add or subtract is
        // treated as multiply. Two Freq words of 300 MHz are about 1.29e9 each; their sum, about
        // 2.58e9, lies above int32's 2147483647, so it is refused.
        double r = op == PyNumber_Add ? u + v : op == PyNumber_Subtract ? u - v : u * v;
        if (r >= range.lo && r <= range.hi) return;
    }
    // Arrays, or numbers out of range on the quick test, are computed again exactly. Every element
    // must satisfy lo <= r <= hi.
    py::object result = exact(op, a, b);
    py::object in_range = apply(PyNumber_And, rich(result, py::float_(range.lo), Py_GE),
                                rich(result, py::float_(range.hi), Py_LE));
    if (truth(checked(PyObject_CallOneArg(st.np_all, in_range.ptr())))) return;
    py::object unit = unit_of(self);
    py::object hw = conversion_hardware();
    // The out-of-range result is shown converted back into self's unit, so the message speaks in
    // the units the caller used.
    py::object shown = hardware_from_machine(f->quantity, hw, result, unit);
    refuse_word(f->quantity, shown, unit, hw);
}

// self.__class__(np.array(0), self._unit): the zero of the left operand's family.
py::object zero_like(py::handle self) {
    // The constructor runs on zero, which always converts. The real result, already in machine
    // units, is then stored with set_value, bypassing a second conversion.
    py::object cls = get_attr(self, NAME("__class__"));
    py::object zero = new_array(py::int_(0));
    py::object unit = unit_of(self);
    return cls(zero, unit);
}

void require_same_family(py::handle self, py::handle other, const char *msg) {
    // Families are compared by typename, not class, so two classes with equal typenames combine.
    py::object mine = get_attr(self, NAME("typename"));
    py::object theirs = get_attr(other, NAME("typename"));
    if (!truth(rich(mine, theirs, Py_EQ))) throw py::value_error(msg);
}

// A number or text as the other operand (`Time(1, Units.us) + 5.0`, `freq / 2`) is refused
// (TypeError) naming the operator `op` as written, before it is read as a parameter.
void refuse_plain_operand(py::handle self, py::handle other, const char *op) {
    // Own exportables, any JSONexportableParameter and non-plain values pass through. A self with
    // no known quantity also refuses nothing here. For example, Time(1, Units.us) + 5.0 raises
    // "The other operand of + with … (Time) expects a time parameter such as Time(5, Units.us),
    // not …!".
    if (is_own_exportable(other) || PyObject_TypeCheck(other.ptr(), st.jep) || !is_plain_value(other)) return;
    const QuantityKind *kind = quantity_kind(self);
    if (!kind) return;
    refuse_plain_value(other, kind->quantity,
                       std::string("The other operand of ") + op + " with " + utf8_text(py::repr(self)) + " (" +
                           utf8_text(py::type::of(self).attr("__name__")) + ")");
}

// The operator of a comparison as written.
const char *comparison_text(int op) {
    // This indexes by the op code itself: Py_LT to Py_GE are 0 to 5, in exactly this order.
    static const char *const kText[] = {"<", "<=", "==", "!=", ">", ">="};
    return kText[op];
}

// The sum or difference within one family; `reflected` gives other <op> self.
py::object jep_add_sub(py::handle self, py::handle other, BinaryOp op, const char *msg, bool reflected) {
    // The steps run in this order: plain operand refused, family checked, zero made, range
    // checked, and only then the result computed and stored. A refused result therefore creates no
    // value.
    refuse_plain_operand(self, other, op == PyNumber_Subtract ? "-" : "+");
    require_same_family(self, other, msg);
    py::object o = zero_like(self);
    py::object a = reflected ? value_of(other) : value_of(self);
    py::object b = reflected ? value_of(self) : value_of(other);
    refuse_unfit_result(self, op, a, b);
    set_value(o, apply(op, a, b));
    return o;
}

// bool counts as a number, since bool is a subclass of int.
bool is_number(py::handle other) {
    PyObject *o = other.ptr();
    if (PyFloat_Check(o) || PyLong_Check(o)) return true;
    int r = PyObject_IsInstance(o, st.np_number);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

constexpr const char *kNotANumber = "Multiplication of paramters with non-number types is not supported!";

// self * k (or k * self) by a number.
py::object multiply(py::handle self, py::handle k, bool reflected) {
    // Anything but a Python or numpy number raises ValueError with kNotANumber.
    if (!is_number(k)) throw py::value_error(kNotANumber);
    py::object o = zero_like(self);
    py::object v = value_of(self);
    refuse_unfit_result(self, PyNumber_Multiply, v, k);
    // The operands keep the order as written, k * v for __rmul__.
    set_value(o, reflected ? apply(PyNumber_Multiply, k, v) : apply(PyNumber_Multiply, v, k));
    return o;
}

py::object divide(py::handle self, py::handle other, bool reflected) {
    refuse_plain_operand(self, other, "/");
    require_same_family(self, other, "Can only divide parameters of the same type!");
    py::object a = reflected ? value_of(other) : value_of(self);
    py::object b = reflected ? value_of(self) : value_of(other);
    // The ratio of two machine values, for example 10000 / 2000 = 5.0, is passed as a new value in
    // self's unit: self.__class__(5.0, self._unit).
    py::object ratio = apply(PyNumber_TrueDivide, a, b);
    return remake(self, ratio);
}

// self._value.__lt__(other._value) and the other comparisons, unreduced.
py::object jep_compare(py::handle self, py::handle other, int op, py::handle dunder) {
    refuse_plain_operand(self, other, comparison_text(op));
    py::object mine = value_of(self);
    py::object theirs = value_of(other);
    // Values of one numpy type compare in C++; across types numpy may answer NotImplemented.
    auto a = numpy_single(mine), b = numpy_single(theirs);
    // Only values of one numpy kind compare in C++. `<=` is computed as not `>` and `>=` as not
    // `<`, both from sm::cmp. An empty answer falls back to the interpreter.
    if (a && b && a->kind == b->kind) {
        std::optional<bool> r;
        switch (op) {
            case Py_LT: r = sm::cmp(*a, *b, sm::Cmp::lt); break;
            case Py_GT: r = sm::cmp(*a, *b, sm::Cmp::gt); break;
            case Py_NE: r = sm::cmp(*a, *b, sm::Cmp::ne); break;
            case Py_LE: if ((r = sm::cmp(*a, *b, sm::Cmp::gt))) r = !*r; break;
            default: if ((r = sm::cmp(*a, *b, sm::Cmp::lt))) r = !*r; break;  // Py_GE
        }
        if (r) return numpy_bool(nt(), *r);
    }
    RecursionGuard guard(" while comparing parameter values");
    // Calling the value's dunder directly, rather than a rich comparison, returns a NotImplemented
    // unchanged, so Python can try the reflected comparison.
    return checked(PyObject_CallMethodOneArg(mine.ptr(), dunder.ptr(), theirs.ptr()));
}

// other + self and other - self by the forward rule of self's class, operands exchanged.
py::object reflected_add(py::handle self, py::handle other) {
    // Time objects use time_add_sub with the operands exchanged. Every other family uses the
    // common rule.
    if (is_time_object(self)) return time_add_sub(self, other, false, true);
    return jep_add_sub(self, other, PyNumber_Add, kAddMsg, true);
}

py::object reflected_sub(py::handle self, py::handle other) {
    if (is_time_object(self)) return time_add_sub(self, other, true, true);
    return jep_add_sub(self, other, PyNumber_Subtract, kSubMsg, true);
}

py::object define_jep(py::module_ m, py::handle parameter) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    // These slots hold the machine value and unit. Parameter gives objects a __dict__ as well,
    // which has_own_attributes inspects.
    ns["__slots__"] = py::make_tuple("_unit", "_value");
    // As in define_parameter, the placeholders fix the method order. Here __hash__ is defined
    // explicitly, so the __eq__ below does not make the class unhashable.
    for (const char *name : {"__init__", "__hash__", "__str__", "content_v", "content_k", "__add__", "__sub__",
                             "__mul__", "__truediv__", "__radd__", "__rsub__", "__rmul__", "__rtruediv__", "__lt__",
                             "__le__", "__eq__", "__ne__", "__ge__", "__gt__"})
        ns[name] = py::none();
    py::object cls = make_class(m, "JSONexportableParameter", py::make_tuple(parameter, exportable_type()), ns);

    py::object init = def_method(
        cls, "__init__", {{"value", "np.ndarray"}, {"unit", "Unit"}, {"name", "str"}, {"return", "None"}},
        [](py::handle self, py::handle value, py::handle unit, py::handle name) { jep_init(self, value, unit, name); },
        py::arg("value"), py::arg("unit"), py::arg("name") = "");
    // This function is kept like own_parameter_init and compared by own_class_plan's
    // own_super_init.
    st.own_jep_init = init.release().ptr();
    def_method(cls, "__hash__", {{"return", "int"}}, [](py::handle self) { return jep_hash(self); });
    def_method(cls, "__str__", {{"return", "str"}},
               [](py::handle self) { return checked(PyObject_CallMethodNoArgs(self.ptr(), NAME("__repr__").ptr())); });
    // content_v and content_k pair one to one: the key "value" with the machine value.
    def_method(cls, "content_v", {{"return", "tuple"}}, [](py::handle self) { return py::make_tuple(value_of(self)); });
    def_method(cls, "content_k", {{"return", "tuple"}}, [](py::handle) { return py::make_tuple("value"); });

    using Operator = py::object (*)(py::handle self, py::handle other);
    // The lambdas capture nothing, so they convert to plain function pointers in a static table.
    static const std::pair<const char *, Operator> kOperators[] = {
        {"__add__", [](py::handle s, py::handle o) { return jep_add_sub(s, o, PyNumber_Add, kAddMsg, false); }},
        {"__sub__", [](py::handle s, py::handle o) { return jep_add_sub(s, o, PyNumber_Subtract, kSubMsg, false); }},
        {"__mul__", [](py::handle s, py::handle o) { return multiply(s, o, false); }},
        {"__truediv__", [](py::handle s, py::handle o) { return divide(s, o, false); }},
        {"__radd__", reflected_add},
        {"__rsub__", reflected_sub},
        {"__rmul__", [](py::handle s, py::handle o) { return multiply(s, o, true); }},
        {"__rtruediv__", [](py::handle s, py::handle o) { return divide(s, o, true); }},
    };
    for (auto [name, fn] : kOperators) {
        Operator f = fn;
        def_method(cls, name, [f](py::handle self, py::handle other) { return f(self, other); }, py::arg("other"));
    }
    for (const Cmp &c : kCmp) {
        int op = c.op;
        // __eq__ goes to jep_eq, which reduces arrays to one bool. The other five compare element
        // by element through the interned dunder name, used as the fallback call.
        py::handle dunder = interned(c.name);
        if (op == Py_EQ)
            def_method(cls, c.name, [](py::handle self, py::handle o) { return jep_eq(self, o); }, py::arg("other"));
        else
            def_method(
                cls, c.name, [op, dunder](py::handle self, py::handle o) { return jep_compare(self, o, op, dunder); },
                py::arg("other"));
    }
    return cls;
}

// Byte offset of a slot that `__slots__` made in a class made with type().
Py_ssize_t slot_offset(py::handle cls, const char *name) {
    auto *t = reinterpret_cast<PyTypeObject *>(cls.ptr());
    // The member descriptor that `__slots__` created gives the byte offset. A name that is not a
    // slot gives a negative offset, and the TypeError is raised then, when the module loads.
    Py_ssize_t offset = member_slot_offset(t, lookup_in_type(t, interned(name).ptr()).ptr());
    if (offset < 0) throw py::type_error(std::string("no slot ") + name);
    return offset;
}

void ensure_loaded() {
    // A Time type that is still unset means the module body has not run. Importing it through the
    // package's loader fills `st` first.
    if (!g_time.type) import("velmarin_sequence_generator.parameter.parameter");
}

}  // namespace parameter_internal

// ---------------------------------------------------------------------------------
// C++ interface (parameter.hpp).

using namespace parameter_internal;

const QuantityKind *quantity_kind(py::handle obj) {
    // A family object answers by its class unless its __dict__ is not empty.
    if (const Family *f = family_of(Py_TYPE(obj.ptr()))) {
        OwnClassPlan plan = own_class_plan(f->type);
        if (plan.kind_known && !has_own_attributes(obj)) return plan.kind;
    }
    return kind_by_lookup(obj);
}

// This returns a borrowed handle; `st` holds the reference.
py::handle exportable_parameter_class() {
    ensure_loaded();
    return reinterpret_cast<PyObject *>(st.jep);
}

py::object parameter_value(py::handle obj) {
    ensure_loaded();
    return value_of(obj);
}

// Unlike its neighbours, this imports nothing. It returns a borrowed slot pointer, or null when
// the module is not loaded, the object is not an own exportable, or the slot is empty.
PyObject *own_parameter_value(py::handle obj) {
    if (!g_time.type || !is_own_exportable(obj)) return nullptr;
    return member_slot(obj.ptr(), st.value_offset);
}

py::object parameter_unit(py::handle obj) {
    ensure_loaded();
    return unit_of(obj);
}

bool finds_own_add_array(py::handle cls) {
    ensure_loaded();
    // This compares against the module's own add_array recorded in `st`, so a replaced add_array
    // reads false.
    return class_finds(cls, NAME("add_array"), st.own_add_array);
}

// ---------------------------------------------------------------------------------
// Module body.

void exec_parameter_parameter(py::module_ m) {
    // The globals are attached before any name is bound, so the change tracking behind own_globals
    // covers every assignment below.
    st.globals.attach(m);

    m.attr("logging") = import("logging");
    py::module_ np = import("numpy");
    m.attr("np") = np;
    from_import(m, "enum", {"Enum"});
    from_import(m, "typing", {"Any", "ClassVar"});
    from_import(m, "velmarin_sequence_generator.base.jsonexportable", {"JSONexportable"});
    from_import(m, "velmarin_sequence_generator.hardware.system", {"System"});
    from_import(m, "velmarin_sequence_generator.hardware.units", {"Unit", "Units", "UnitType"});
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    st.system_access = py::object(m.attr("System")).release().ptr();  // kept for the life of the process
    st.unit_groups = py::object(m.attr("UnitType")).release().ptr();  // kept for the life of the process
    st.unit_type = reinterpret_cast<PyTypeObject *>(py::object(m.attr("Unit")).release().ptr());
    // The unit's __eq__ is looked up only on the first load and is kept afterwards.
    if (!st.unit_eq) st.unit_eq = lookup_in_type(st.unit_type, NAME("__eq__").ptr()).release().ptr();

    // float | bool | int | str, joined with Enum.
    auto type_of = [](PyTypeObject *t) { return borrow(reinterpret_cast<PyObject *>(t)); };
    // This builds float | bool | int | str | Enum at run time, the value the annotation alias has
    // in Python.
    py::object scalars = apply(PyNumber_Or, type_of(&PyFloat_Type), type_of(&PyBool_Type));
    scalars = apply(PyNumber_Or, scalars, type_of(&PyLong_Type));
    scalars = apply(PyNumber_Or, scalars, type_of(&PyUnicode_Type));
    m.attr("ParameterValueType") = apply(PyNumber_Or, scalars, m.attr("Enum"));

    const std::pair<const char *, PyObject **> numpy_functions[] = {
        {"array", &st.np_array},     {"asarray", &st.np_asarray}, {"any", &st.np_any},
        {"all", &st.np_all},         {"maximum", &st.np_maximum}, {"array_equal", &st.np_array_equal},
        {"ndim", &st.np_ndim},       {"shape", &st.np_shape},     {"reshape", &st.np_reshape},
        {"number", &st.np_number},   {"float64", &st.float64}};
    // Each numpy callable is stored as an owned reference, so later calls skip attribute lookup on
    // numpy.
    for (auto [name, field] : numpy_functions)
        *field = py::object(np.attr(name)).release().ptr();  // kept for the life of the process
    st.numpy = &numpy_types();
    // The shared -1 is created once and is the initial index that own_jep_init stores.
    if (!st.minus_one) st.minus_one = PyLong_FromLong(-1);  // kept for the life of the process
    // JSONexportable's own __init__ is recorded so that own_class_plan and own_base_initialisers
    // can tell whether it has been replaced.
    st.exportable_init =
        lookup_in_type(reinterpret_cast<PyTypeObject *>(exportable_type().ptr()), NAME("__init__").ptr()).release().ptr();

    // Parameter must exist before JSONexportableParameter, which uses it as a base. Both types
    // keep an extra reference in `st`.
    py::object parameter = define_parameter(m);
    m.attr("Parameter") = parameter;
    st.parameter = reinterpret_cast<PyTypeObject *>(parameter.inc_ref().ptr());
    py::object jep = define_jep(m, parameter);
    m.attr("JSONexportableParameter") = jep;
    st.jep = reinterpret_cast<PyTypeObject *>(jep.inc_ref().ptr());
    // The unit names are interned before define_families, which makes the family classes.
    for (Family *f : kFamilies) f->units_name = interned(f->units);
    // The slot offsets are read from JSONexportableParameter before any family object exists,
    // since every value and unit access depends on them.
    st.unit_offset = slot_offset(jep, "_unit");
    st.value_offset = slot_offset(jep, "_value");
    define_families(m, jep);

    // --- Docstrings ---------------------------------------------------------------------
    document(parameter,
             "A value with a unit and a name; it converts nothing and checks no range.\n\n"
             "``Parameter(value, unit, name=\"\")``: ``value`` a number, a list or an array, ``unit`` a\n"
             "Unit. ``+``, ``-``, ``*``, ``/`` and the comparisons combine two parameters of equal units\n"
             "(the result takes the left operand's class and unit, name ``''``) and raise ValueError\n"
             "for different units. Not hashable.",
             {
                 {"value", "Return the value as it was given; ``unit`` is ignored."},
             });
    document(jep,
             "Base of the parameters written into the sequence document (Freq, Phase, Amp, Time): the\n"
             "value is held in machine units, and each class is its own family of the document.\n\n"
             "``+``, ``-`` and ``/`` combine two parameters of one family, whatever their units (ValueError\n"
             "for another family); ``*`` multiplies by a number (ValueError for anything else). Equal\n"
             "machine values (same shape, equal elements) are equal and hash alike, so registering an\n"
             "equal parameter again gives the one registered first. The ordering comparisons and ``!=``\n"
             "compare element by element.",
             {
                 {"content_v", "Return the document content's values: ``(machine value,)``."},
                 {"content_k", "Return the document content's keys: ``(\"value\",)``."},
             });
    // This text is shared by the value() method of all four families.
    const char *word_value_doc =
        "Return the value that the machine words stand for, in ``unit`` (default: the unit the\n"
        "parameter was made in), as a numpy float64 scalar or array.";
    document(m.attr("Freq"),
             "A frequency (one value or an array) held as frequency words (int32, 2**32 steps per GHz).\n\n"
             "``Freq(value, unit, name=\"\")``: ``unit`` is ``Units.GHz``, ``MHz``, ``kHz`` or ``Hz``; the value\n"
             "is rounded half to even to whole steps. Raises ValueError for a unit of another quantity\n"
             "(\"Unknown frequency unit ...\") and for a word beyond int32 (500 MHz and more in size).\n"
             "The range of a channel is checked when an event uses the frequency.",
             {{"value", word_value_doc}});
    document(m.attr("Phase"),
             "A phase (one value or an array) held as phase words (uint16, 65536 steps per turn).\n\n"
             "``Phase(value, unit, name=\"\")``: ``unit`` is ``Units.degree`` or ``rad``; the value is rounded\n"
             "half to even to whole steps and taken modulo one turn. Raises ValueError for a unit of\n"
             "another quantity (\"Unknown phase unit ...\") and for a value that is not finite.",
             {{"value", word_value_doc}});
    document(m.attr("Amp"),
             "An amplitude (one value or an array) held as amplitude words (uint16, 16383 steps per\n"
             "100 %).\n\n"
             "``Amp(value, unit, name=\"\")``: ``unit`` is ``Units.percent``; the value is rounded half to\n"
             "even to whole steps. Raises ValueError for a unit of another quantity (\"Unknown amplitude\n"
             "unit ...\") and for a word outside 0 to 65535. The range of a channel (0 to 100 %) is\n"
             "checked when an event uses the amplitude.",
             {{"value", word_value_doc}});
    // Time alone also documents add_array and maximum, the helpers that finds_own_add_array checks
    // for.
    document(m.attr("Time"),
             "A duration (one value or an array) held in nanoseconds on the 8 ns time grid.\n\n"
             "``Time(value, unit, name=\"\")``: ``unit`` is ``Units.ns``, ``us``, ``ms`` or ``s``; the value is\n"
             "rounded half to even to whole 8 ns ticks. Raises ValueError for a unit of another\n"
             "quantity (\"Unknown time unit ...\") and for a time that rounds below zero. Times add\n"
             "and subtract (ValueError with a parameter of another quantity), multiply by a number,\n"
             "and compare: ``<``, ``<=``, ``>``, ``>=`` hold when they hold for any element.",
             {
                 {"add_array",
                  "Return ``t1 + t2`` of two arrays of nanoseconds; where the shapes do not broadcast, the\n"
                  "array with fewer dimensions gets trailing axes of length 1 first."},
                 {"maximum", "Return a Time in ns that holds the element-wise maximum of ``t1`` and ``t2``."},
                 {"value", word_value_doc},
             });
}

}  // namespace vsg
