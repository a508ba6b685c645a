// Freq, Phase, Amp and Time of velmarin_sequence_generator.parameter.parameter: the
// families of exportable parameters, made by converting a value into machine units
// through the system's conversion hardware, and their C slots.
#include "velmarin_sequence_generator/parameter/parameter_internal.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "support/recursion.hpp"
#include "support/shapes.hpp"
#include "support/type_plan.hpp"
#include "support/values.hpp"
#include "velmarin_sequence_generator/hardware/system.hpp"

namespace vsg {
namespace parameter_internal {

// ---------------------------------------------------------------------------------
// The system's conversion hardware: System().get_parameter_conversion_hardware().

// The offset of the `_parameter_conv_hw` slot where class `t` finds the system module's own
// get_parameter_conversion_hardware() (generic tp_getattro, no __dict__), else -1.
Py_ssize_t conversion_slot(PyTypeObject *t) {
    static TypePlans<Py_ssize_t, 4> plans;
    return plans.get(t, [&]() -> Py_ssize_t {
        PyObject *own = own_parameter_conversion_function().ptr();
        if (!own || t->tp_getattro != PyObject_GenericGetAttr || t->tp_dictoffset != 0 ||
            (t->tp_flags & Py_TPFLAGS_MANAGED_DICT) ||
            lookup_in_type(t, NAME("get_parameter_conversion_hardware").ptr()).ptr() != own)
            return -1;
        return member_slot_offset(t, lookup_in_type(t, NAME("_parameter_conv_hw").ptr()).ptr());
    });
}

// System().get_parameter_conversion_hardware(); where the module's own access and method
// run, the system's field is read without a call.
py::object conversion_hardware() {
    bool own_access = own_globals() || st.globals.is(NAME("System"), st.system_access);
    if (PyObject *system = own_access ? made_system() : nullptr) {
        // The field read as the method reads it; unset, the method raises.
        Py_ssize_t offset = conversion_slot(Py_TYPE(system));
        if (PyObject *hw = offset >= 0 ? member_slot(system, offset) : nullptr) return borrow(hw);
    }
    py::object system = own_access ? the_system() : checked(PyObject_CallNoArgs(st.globals.get(NAME("System")).ptr()));
    Py_ssize_t offset = conversion_slot(Py_TYPE(system.ptr()));
    if (PyObject *hw = offset >= 0 ? member_slot(system.ptr(), offset) : nullptr) return borrow(hw);
    return system_parameter_conversion_hardware(system);
}

// ---------------------------------------------------------------------------------
// Freq, Phase, Amp and Time

// UnitType.<units of f> where `owner` is a plain class whose MRO holds a tuple (kept by
// the plan); else empty, and the attribute is read.
py::object known_unit_group(const Family &f, py::handle owner) {
    if (!Py_IS_TYPE(owner.ptr(), &PyType_Type)) return py::object();
    auto *t = reinterpret_cast<PyTypeObject *>(owner.ptr());
    static TypePlans<py::object, 4, 1> plans;
    return plans.get(t, {f.units_name.ptr()}, [&] {
        py::object group = lookup_in_type(t, f.units_name.ptr());
        return PyTuple_CheckExact(group.ptr()) ? group : py::object();
    });
}

// UnitType.<units of f>.
py::object unit_group(const Family &f) {
    py::object owner = own_globals() ? borrow(st.unit_groups) : st.globals.get(NAME("UnitType"));
    if (py::object group = known_unit_group(f, owner)) return group;
    return get_attr(owner, f.units_name);
}

// Whether Unit keeps the units module's own __eq__ (once per state of Unit).
bool own_unit_equality() {
    static TypePlans<bool, 2> plans;
    return plans.get(st.unit_type,
                     [] { return lookup_in_type(st.unit_type, NAME("__eq__").ptr()).ptr() == st.unit_eq; });
}

// A unit that is one of the group's own objects is in it: with the units module's own
// __eq__ (no side effects) no comparison is needed.
bool unit_is_group_member(py::handle group, py::handle unit) {
    if (PyTuple_CheckExact(group.ptr()) && Py_TYPE(unit.ptr()) == st.unit_type && own_unit_equality()) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(group.ptr()); ++i)
            if (PyTuple_GET_ITEM(group.ptr(), i) == unit.ptr()) return true;
    }
    return false;
}

void require_family_unit(const Family &f, py::handle unit) {
    py::object group = unit_group(f);
    if (unit_is_group_member(group, unit)) return;
    RecursionGuard guard(kMaking);
    refuse_unit_text(group, f.units, f.unknown, unit);
    int contained = PySequence_Contains(group.ptr(), unit.ptr());
    if (contained < 0) throw py::error_already_set();
    if (!contained) {
        // Time shows str(unit), the tone families format(unit, ''); then the units taken.
        std::string shown = f.quantity == Quantity::time ? utf8_text(unit) : formatted_text(unit);
        py::str message = py::str(std::string(f.unknown) + shown + "!") + units_taken(group, f.units);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
}

// super(<family class>, self).__init__(value, unit=unit, name=name) (Time) or
// (value, unit, name) (the others): JSONexportableParameter's initialiser.
void super_init(const Family &f, py::handle self, py::handle value, py::handle unit, py::handle name) {
    py::handle cls = reinterpret_cast<PyObject *>(f.type);
    // For the family class itself super() starts at JSONexportableParameter: the plan answers.
    if (Py_TYPE(self.ptr()) == f.type) {
        OwnClassPlan plan = own_class_plan(f.type);
        if (plan.own_super_init) return jep_init(self, value, unit, name, &plan);
    } else if (super_finds(cls, self, NAME("__init__"), st.own_jep_init)) {
        return jep_init(self, value, unit, name);
    }
    RecursionGuard guard(kMaking);
    py::object builtins_super = borrow(reinterpret_cast<PyObject *>(&PySuper_Type));
    py::object init = builtins_super(cls, self).attr(NAME("__init__"));
    if (f.quantity == Quantity::time)
        init(value, py::arg("unit") = unit, py::arg("name") = name);
    else
        init(value, unit, name);
}

// An array without entries describes no shot, and every later sum or comparison with it
// would lose the other operand's entries.
void refuse_empty(const Family &f, py::handle array) {
    if (!has_axes(array)) return;
    Shape shape = shape_of_value(array);
    if (std::find(shape.begin(), shape.end(), 0) == shape.end()) return;
    PyErr_SetObject(PyExc_ValueError,
                    py::str("{} value {} holds no entries (shape {}): a per-shot value needs at least one.")
                        .format(f.name, value_text(array), shape_text(shape))
                        .ptr());
    throw py::error_already_set();
}

// Freq/Phase/Amp/Time.__init__: the unit checked, the value converted, then
// JSONexportableParameter's initialiser; only a step leaving its fast case is a guard level.
void family_init(const Family &f, py::handle self, py::handle value, py::handle unit, py::handle name) {
    require_family_unit(f, unit);
    py::object hw = conversion_hardware();
    // The conversion of np.array(value), without the array where the value is a number.
    py::object converted;
    if (std::optional<sm::Num> x = array_number(value)) converted = hardware_to_machine_number(f.quantity, hw, *x, unit);
    if (!converted) {
        RecursionGuard guard(kMaking);
        py::object array = new_array(value);
        refuse_empty(f, array);
        converted = hardware_to_machine(f.quantity, hw, array, unit);
    }
    super_init(f, self, converted, unit, name);
}

py::object family_value(const Family &f, py::handle self, py::handle unit) {
    py::object u = unit.is_none() ? unit_of(self) : borrow(unit.ptr());
    py::object hw = conversion_hardware();
    return hardware_from_machine(f.quantity, hw, value_of(self), u);
}

void set_family_namespace(py::dict &ns, const Family &f) {
    py::dict annotations;
    annotations["_instances"] = "dict[int, Any]";
    annotations["_instance_dict"] = "ClassVar[dict]";
    ns["__annotations__"] = annotations;
    ns["_instances"] = py::dict();
    ns["_instance_dict"] = py::dict();
    ns["typename"] = f.typename_;
}

py::object define_tone_family(py::module_ m, py::handle jep, Family &f) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__slots__"] = py::list();
    set_family_namespace(ns, f);
    for (const char *name : {"__init__", "value"}) ns[name] = py::none();
    py::object cls = make_class(m, f.name, py::make_tuple(jep), ns);
    f.type = reinterpret_cast<PyTypeObject *>(cls.inc_ref().ptr());
    const Family *fp = &f;
    def_method(
        cls, "__init__", {{"value", "float | list[float] | np.ndarray"}, {"unit", "Unit"}, {"return", "None"}},
        [fp](py::handle self, py::handle value, py::handle unit, py::handle name) {
            family_init(*fp, self, value, unit, name);
        },
        py::arg("value"), py::arg("unit"), py::arg("name") = "");
    def_method(
        cls, "value", {{"unit", "Unit | None"}, {"return", "np.ndarray"}},
        [fp](py::handle self, py::handle unit) { return family_value(*fp, self, unit); },
        py::arg("unit") = py::none());
    return cls;
}

// --- Time --------------------------------------------------------------------------

bool is_time_object(py::handle obj) {
    int r = PyObject_IsInstance(obj.ptr(), reinterpret_cast<PyObject *>(g_time.type));
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Time.add_array as the module global Time gives it.
py::object call_add_array(py::handle t1, py::handle t2) {
    py::object cls = st.globals.get(NAME("Time"));
    if (class_finds(cls, NAME("add_array"), st.own_add_array)) return add_array(t1, t2);
    return get_attr(cls, NAME("add_array"))(t1, t2);
}

// A time combines only with times: other quantities are refused, naming both kinds.
void refuse_non_time(py::handle self, py::handle other, bool subtract, bool reflected) {
    const QuantityKind *kind = quantity_kind(other);
    if (!kind || std::string_view(kind->quantity) == g_time.typename_) return;
    std::string theirs = kind->typename_, mine = g_time.typename_;
    if (reflected) std::swap(theirs, mine);
    if (subtract) throw py::value_error("Can not subtract " + theirs + " from " + mine + "!");
    throw py::value_error("Can not add " + theirs + " to " + mine + "!");
}

// Time(value, unit) through the module global Time.
py::object new_time(py::handle value, py::handle unit) { return st.globals.get(NAME("Time"))(value, unit); }

// t1 + t2 and t1 - t2 of times (other + self, other - self when reflected).
py::object time_add_sub(py::handle self, py::handle other, bool subtract, bool reflected) {
    refuse_plain_operand(self, other, subtract ? "-" : "+");
    refuse_non_time(self, other, subtract, reflected);
    py::object mine = value_of(self);
    py::object theirs = value_of(other);
    py::object val;
    if (!reflected)
        val = call_add_array(mine, subtract ? checked(PyNumber_Negative(theirs.ptr())) : theirs);
    else
        val = call_add_array(theirs, subtract ? checked(PyNumber_Negative(mine.ptr())) : mine);
    py::object t = new_time(py::int_(0), unit_of(self));
    set_value(t, val);
    return t;
}

// np.any(self._value <op> other._value), the own value on the left.
py::object time_compare(py::handle self, py::handle other, int op) {
    refuse_plain_operand(self, other, comparison_text(op));
    py::object mine = value_of(self);
    py::object theirs = value_of(other);
    auto a = numpy_single(mine), b = numpy_single(theirs);
    if (a && b && a->kind == sm::Kind::f64 && b->kind == sm::Kind::f64) {
        double x = a->d, y = b->d;
        bool r = op == Py_LT ? x < y : op == Py_LE ? x <= y : op == Py_GT ? x > y : x >= y;
        return numpy_bool(nt(), r);
    }
    return any(rich(mine, theirs, op));
}

py::object maximum(py::handle t1, py::handle t2) {
    for (auto [arg, t] : {std::pair{"t1", t1}, std::pair{"t2", t2}}) {
        if (is_plain_value(t)) refuse_plain_value(t, "time", std::string("Time.maximum() argument '") + arg + "'");
    }
    py::object a = value_of(t1);
    py::object b = value_of(t2);
    py::object m;
    auto x = numpy_single(a), y = numpy_single(b);
    if (x && y && x->kind == sm::Kind::f64 && y->kind == sm::Kind::f64 && !std::isnan(x->d) && !std::isnan(y->d))
        m = numpy_scalar(nt(), sm::f64(x->d >= y->d ? x->d : y->d));
    else
        m = checked(PyObject_CallFunctionObjArgs(st.np_maximum, a.ptr(), b.ptr(), nullptr));
    py::object ns = get_attr(st.globals.get(NAME("Units")), NAME("ns"));
    return new_time(m, ns);
}

py::object define_time(py::module_ m, py::handle jep) {
    Family &f = g_time;
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__slots__"] = py::tuple();
    set_family_namespace(ns, f);
    for (const char *name : {"__init__", "add_array", "maximum", "__add__", "__sub__", "__mul__", "__lt__", "__le__",
                             "__gt__", "__ge__", "value"})
        ns[name] = py::none();
    py::object cls = make_class(m, f.name, py::make_tuple(jep), ns);
    f.type = reinterpret_cast<PyTypeObject *>(cls.inc_ref().ptr());
    const Family *fp = &f;
    def_method(
        cls, "__init__",
        {{"value", "float | list[float] | np.ndarray"}, {"unit", "Unit"}, {"name", "str"}, {"return", "None"}},
        [fp](py::handle self, py::handle value, py::handle unit, py::handle name) {
            family_init(*fp, self, value, unit, name);
        },
        py::arg("value"), py::arg("unit"), py::arg("name") = "");
    py::object add = def_classmethod(
        cls, "add_array", {{"t1", "np.ndarray"}, {"t2", "np.ndarray"}, {"return", "np.ndarray"}},
        [](py::handle, py::handle t1, py::handle t2) { return add_array(t1, t2); }, py::arg("cls"), py::arg("t1"),
        py::arg("t2"));
    st.own_add_array = add.release().ptr();
    def_classmethod(
        cls, "maximum", {{"t1", "Time"}, {"t2", "Time"}, {"return", "Time"}},
        [](py::handle, py::handle t1, py::handle t2) { return maximum(t1, t2); }, py::arg("cls"), py::arg("t1"),
        py::arg("t2"));
    def_method(
        cls, "__add__", {{"return", "Time"}},
        [](py::handle self, py::handle other) { return time_add_sub(self, other, false, false); }, py::arg("other"));
    def_method(
        cls, "__sub__", {{"return", "Time"}},
        [](py::handle self, py::handle other, py::handle) { return time_add_sub(self, other, true, false); },
        py::arg("other"), py::arg("ignore_channel_index") = false);
    def_method(
        cls, "__mul__", {{"return", "Time"}},
        [](py::handle self, py::handle other) { return multiply(self, other, false); }, py::arg("other"));
    for (auto [name, op] : {std::pair{"__lt__", Py_LT}, std::pair{"__le__", Py_LE}, std::pair{"__gt__", Py_GT},
                            std::pair{"__ge__", Py_GE}}) {
        int o = op;
        def_method(
            cls, name, {{"return", "numpy.bool[builtins.bool]"}},
            [o](py::handle self, py::handle other) { return time_compare(self, other, o); }, py::arg("other"));
    }
    def_method(
        cls, "value", {{"unit", "Unit | None"}, {"return", "np.ndarray"}},
        [fp](py::handle self, py::handle unit) { return family_value(*fp, self, unit); },
        py::arg("unit") = py::none());
    return cls;
}

// ---------------------------------------------------------------------------------
// C slots of the four families, running the methods' bodies without a lookup and binding
// for every event. CPython resets a slot when the class or a base gets another method of
// that name, and a script's subclass starts generic, so every override is honoured.

template <int F>
int family_tp_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *r = guarded([&] {
        static const char *const kQualnames[] = {"Freq.__init__", "Phase.__init__", "Amp.__init__",
                                                 "Time.__init__"};
        PyObject *out[3];
        bind_args(kQualnames[F], {"value", "unit", "name"}, {NAME("").ptr()}, args, kwargs, out);
        family_init(*kFamilies[F], self, out[0], out[1], out[2]);
        return py::none();
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// The same initialiser taking the call's positional arguments in place.
template <int F>
int family_vector_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2 && nargs != 3) return init_with_tuple(family_tp_init<F>, self, args, nargs);
    PyObject *r = guarded([&] {
        family_init(*kFamilies[F], self, args[0], args[1], nargs == 3 ? args[2] : NAME("").ptr());
        return py::none();
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

Py_hash_t family_tp_hash(PyObject *self) {
    if (is_own_exportable(self)) {
        Py_hash_t h;
        if (PyObject *v = member_slot(self, st.value_offset); v && single_value_hash(v, &h)) return h;
    }
    PyObject *r = guarded([&] { return jep_hash(self); });
    if (!r) return -1;
    Py_hash_t h = PyLong_AsSsize_t(r);  // a hash value, so it fits
    Py_DECREF(r);
    return h == -1 ? -2 : h;
}

PyObject *family_tp_richcompare(PyObject *self, PyObject *other, int op) {
    return guarded([&] {
        if (op == Py_EQ) return jep_eq(self, other);
        if (op != Py_NE && is_time_object(self)) return time_compare(self, other, op);
        static const py::handle kNames[] = {interned("__lt__"), interned("__le__"), interned("__eq__"),
                                            interned("__ne__"), interned("__gt__"), interned("__ge__")};
        return jep_compare(self, other, op, kNames[op]);
    });
}

// Whether a's class runs these slots (a.__add__(b)); else b.__radd__(a) runs.
template <binaryfunc PyNumberMethods::*Slot, binaryfunc Own>
bool forward(PyObject *a) {
    PyNumberMethods *nb = Py_TYPE(a)->tp_as_number;
    return nb && nb->*Slot == Own;
}

PyObject *family_nb_add(PyObject *a, PyObject *b);
PyObject *family_nb_subtract(PyObject *a, PyObject *b);
PyObject *family_nb_multiply(PyObject *a, PyObject *b);
PyObject *family_nb_true_divide(PyObject *a, PyObject *b);

PyObject *family_nb_add(PyObject *a, PyObject *b) {
    return guarded([&] {
        if (!forward<&PyNumberMethods::nb_add, family_nb_add>(a)) return reflected_add(b, a);
        if (is_time_object(a)) return time_add_sub(a, b, false, false);
        return jep_add_sub(a, b, PyNumber_Add, kAddMsg, false);
    });
}

PyObject *family_nb_subtract(PyObject *a, PyObject *b) {
    return guarded([&] {
        if (!forward<&PyNumberMethods::nb_subtract, family_nb_subtract>(a)) return reflected_sub(b, a);
        if (is_time_object(a)) return time_add_sub(a, b, true, false);
        return jep_add_sub(a, b, PyNumber_Subtract, kSubMsg, false);
    });
}

PyObject *family_nb_multiply(PyObject *a, PyObject *b) {
    return guarded([&] {
        bool fwd = forward<&PyNumberMethods::nb_multiply, family_nb_multiply>(a);
        return fwd ? multiply(a, b, false) : multiply(b, a, true);
    });
}

PyObject *family_nb_true_divide(PyObject *a, PyObject *b) {
    return guarded([&] {
        bool fwd = forward<&PyNumberMethods::nb_true_divide, family_nb_true_divide>(a);
        return fwd ? divide(a, b, false) : divide(b, a, true);
    });
}

// Installs the slots on a family class the module has just made.
template <int F>
void install_slots(py::handle cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    type->tp_init = family_tp_init<F>;
    type->tp_hash = family_tp_hash;
    type->tp_richcompare = family_tp_richcompare;
    PyNumberMethods *nb = type->tp_as_number;
    nb->nb_add = family_nb_add;
    nb->nb_subtract = family_nb_subtract;
    nb->nb_multiply = family_nb_multiply;
    nb->nb_true_divide = family_nb_true_divide;
    PyType_Modified(type);
    install_vector_init(cls, family_tp_init<F>, family_vector_init<F>);
}

void define_families(py::module_ m, py::handle jep) {
    for (Family *f : {&g_freq, &g_phase, &g_amp}) m.attr(f->name) = define_tone_family(m, jep, *f);
    m.attr("Time") = define_time(m, jep);
    install_slots<0>(m.attr("Freq"));
    install_slots<1>(m.attr("Phase"));
    install_slots<2>(m.attr("Amp"));
    install_slots<3>(m.attr("Time"));
    for (const char *name : {"Freq", "Phase", "Amp", "Time"}) untrack_when_atomic(m.attr(name));
}

}  // namespace parameter_internal
}  // namespace vsg
