// velmarin_sequence_generator.hardware.units: physical units, the unit groups per
// quantity and the machine step counts of the hardware words.
//
// `Unit`, `Units` and `UnitType` are plain Python classes (made with type()), so units
// carry an ordinary instance dictionary and the namespaces hold the very unit objects.
#include <vector>

#include "support/interop.hpp"
#include "support/shadowing.hpp"
#include "support/recursion.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

namespace {

// Interned attribute names, made once (leaked with the process).
PyObject *name_attr = nullptr, *value_attr = nullptr;

// The ready-made units with their attribute names in Units, for their text form (owned,
// never released: made once per run of the module).
struct NamedUnit {
    const char *attr;
    PyObject *unit;
};
std::vector<NamedUnit> *g_named_units = nullptr;

// "Units.MHz" for a unit of Units, "Unit('x', 2.0)" for any other: text a script can
// paste back.
py::str unit_repr(py::handle self) {
    if (g_named_units) {
        for (const NamedUnit &u : *g_named_units)
            if (u.unit == self.ptr()) return py::str("Units.") + py::str(u.attr);
    }
    // The fields' texts: a unit held in a field of a unit comes back here.
    RecursionGuard guard(" while getting the repr of a unit");
    py::object name = checked(PyObject_GetAttr(self.ptr(), name_attr));
    py::object value = checked(PyObject_GetAttr(self.ptr(), value_attr));
    return py::str("Unit({!r}, {!r})").format(name, value);
}

// self.<attr> == other.<attr>, the attribute of self read first. A new reference, or
// null with the error set.
PyObject *attr_eq(PyObject *self, PyObject *other, PyObject *attr) {
    PyObject *a = PyObject_GetAttr(self, attr);
    if (!a) return nullptr;
    PyObject *b = PyObject_GetAttr(other, attr);
    if (!b) {
        Py_DECREF(a);
        return nullptr;
    }
    // A unit that holds itself (or another unit holding it) compares recursively: the
    // walks' recursion guard stops that, as the recursion limit stops __eq__ written in Python.
    PyObject *result = nullptr;
    if (int *levels = enter_recursion(" while comparing units")) {
        result = PyObject_RichCompare(a, b, Py_EQ);
        leave_recursion(levels);
    }
    Py_DECREF(a);
    Py_DECREF(b);
    return result;
}

// Unit equality: the symbols first; the factors only when the symbols agree. The
// result is that of the last comparison made, and `other` is read by attribute,
// untested.
PyObject *unit_eq(PyObject *self, PyObject *other) {
    PyObject *same_name = attr_eq(self, other, name_attr);
    if (!same_name) return nullptr;
    int is_true = PyObject_IsTrue(same_name);
    if (is_true <= 0) {
        if (is_true < 0) Py_CLEAR(same_name);
        return same_name;
    }
    Py_DECREF(same_name);
    return attr_eq(self, other, value_attr);
}

// The hash of the pair (name, value); -1 with the error set.
Py_hash_t unit_hash(PyObject *self) {
    PyObject *name = PyObject_GetAttr(self, name_attr);
    if (!name) return -1;
    PyObject *value = PyObject_GetAttr(self, value_attr);
    if (!value) {
        Py_DECREF(name);
        return -1;
    }
    PyObject *pair = PyTuple_Pack(2, name, value);
    Py_DECREF(name);
    Py_DECREF(value);
    if (!pair) return -1;
    // As for equality: a unit that holds itself raises RecursionError instead of recursing
    // without end.
    int *levels = enter_recursion(" while hashing a unit");
    if (!levels) {
        Py_DECREF(pair);
        return -1;
    }
    Py_hash_t h = PyObject_Hash(pair);
    leave_recursion(levels);
    Py_DECREF(pair);
    return h;
}

// The class's comparison slot: == as __eq__ above; != its negation, as Python derives
// it from __eq__; no ordering.
PyObject *unit_richcompare(PyObject *self, PyObject *other, int op) {
    if (op == Py_EQ) return unit_eq(self, other);
    if (op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    PyObject *eq = unit_eq(self, other);
    if (!eq || eq == Py_NotImplemented) return eq;
    int is_true = PyObject_IsTrue(eq);
    Py_DECREF(eq);
    if (is_true < 0) return nullptr;
    return Py_NewRef(is_true ? Py_False : Py_True);
}

py::object make_unit_class(py::module_ m) {
    if (!name_attr) {
        name_attr = PyUnicode_InternFromString("name");
        value_attr = PyUnicode_InternFromString("value");
        if (!name_attr || !value_attr) throw py::error_already_set();
    }
    py::dict annotations;
    annotations["name"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    annotations["value"] = m.attr("Any");
    // __module__ first, as in a class body; the methods take the places held for them.
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__annotations__"] = annotations;
    for (const char *name : {"__init__", "__eq__", "__hash__", "__repr__"}) ns[name] = py::none();
    py::object cls = make_class(m, "Unit", py::make_tuple(), ns);

    def_method(
        cls, "__init__",
        [](py::object self, py::object name, py::object value) {
            self.attr("name") = name;
            self.attr("value") = value;
            keep_watched_dict(self);
        },
        py::arg("name"), py::arg("value"));

    def_method(
        cls, "__eq__", [](py::object self, py::object other) { return checked(unit_eq(self.ptr(), other.ptr())); },
        py::arg("other"));
    def_method(cls, "__hash__", [](py::object self) {
        Py_hash_t h = unit_hash(self.ptr());
        if (h == -1) throw py::error_already_set();
        return py::int_(h);
    });
    def_method(cls, "__repr__", [](py::object self) { return unit_repr(self); });
    annotate_methods(cls, {
        {"__init__", {{"name", "str"}, {"value", "Any"}, {"return", "None"}}},
        {"__eq__", {{"other", "object"}, {"return", "bool"}}},
        {"__hash__", {{"return", "int"}}},
        {"__repr__", {{"return", "str"}}},
    });

    // Units are hashed and compared as keys on every lookup: the class's own slots run the
    // same C functions directly. A subclass's own __eq__ or __hash__ (or a later assignment
    // to the class) is dispatched to by Python, as for any class.
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    type->tp_hash = unit_hash;
    type->tp_richcompare = unit_richcompare;
    PyType_Modified(type);
    return cls;
}

}  // namespace

void exec_hardware_units(py::module_ m) {
    from_import(m, "typing", {"Any"});
    py::module_ np = import("numpy");
    m.attr("np") = np;

    // Machine steps per physical unit of each hardware word.
    py::dict machine_units;
    machine_units["1Ghz"] = np.attr("uint64")(py::int_(4294967296LL));
    machine_units["2pi"] = np.attr("uint32")(py::int_(65536));
    machine_units["100%"] = np.attr("uint32")(py::int_(16383));
    machine_units["1ns"] = py::float_(0.125);
    machine_units["1mV"] = py::int_(25);
    m.attr("machine_units") = machine_units;

    py::object Unit = make_unit_class(m);
    m.attr("Unit") = Unit;

    // Each unit's value turns a number in that unit into the base unit of its
    // quantity: ns, GHz, one full turn, full scale and mV.
    const double pi = np.attr("pi").cast<double>();
    struct Def {
        const char *attr;
        const char *symbol;
        py::object value;
    };
    const Def defs[] = {
        {"ns", "ns", py::int_(1)},
        {"us", "us", py::float_(1e3)},
        {"ms", "ms", py::float_(1e6)},
        {"s", "s", py::float_(1e9)},
        {"GHz", "GHz", py::int_(1)},
        {"MHz", "MHz", py::float_(1e-3)},
        {"kHz", "kHz", py::float_(1e-6)},
        {"Hz", "Hz", py::float_(1e-9)},
        {"percent", "%", py::float_(1e-2)},
        {"rad", "rad", py::float_(1.0 / (2.0 * pi))},
        {"degree", "\u00b0", py::float_(1.0 / 360.0)},
        {"mV", "mV", py::int_(1)},
        {"V", "V", py::float_(1e3)},
        {"none", "", py::none()},
    };
    py::dict units_annotations;
    py::dict units_ns;
    units_ns["__module__"] = m.attr("__name__");
    units_ns["__annotations__"] = units_annotations;
    auto *named = new std::vector<NamedUnit>();
    for (const Def &d : defs) {
        units_annotations[d.attr] = Unit;
        py::object unit = Unit(py::str(d.symbol), d.value);
        hold_for_life(unit);
        named->push_back({d.attr, py::object(unit).release().ptr()});
        units_ns[d.attr] = unit;
    }
    py::object Units = make_class(m, "Units", py::make_tuple(), units_ns);
    g_named_units = named;  // the units of the module run last are the ones scripts find
    m.attr("Units") = Units;
    document(Unit,
             "A unit of a physical quantity: ``name`` is its symbol and ``value`` the factor that turns a\n"
             "number in this unit into the quantity's base unit (ns, GHz, one full turn, full scale, mV).\n\n"
             "``Unit(name, value)``. Units compare equal when name and value are equal; they are\n"
             "hashable. Use the ready-made units of ``Units``, which show as ``Units.MHz`` and so on.");
    document(Units,
             "The units the library knows, as class attributes: time ``ns``, ``us``, ``ms``, ``s``;\n"
             "frequency ``GHz``, ``MHz``, ``kHz``, ``Hz``; phase ``rad``, ``degree``; amplitude\n"
             "``percent``; voltage ``mV``, ``V``; and ``none`` (no unit). ``UnitType`` groups them by\n"
             "quantity.");

    // The units each quantity accepts, holding the very objects of Units.
    py::object tuple_of_units = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyTuple_Type))
        [py::make_tuple(Unit, py::ellipsis())];
    struct Group {
        const char *attr;
        std::initializer_list<const char *> members;
    };
    const Group groups[] = {
        {"frequency", {"GHz", "MHz", "kHz", "Hz"}},
        {"phase", {"degree", "rad"}},
        {"amplitude", {"percent"}},
        {"time", {"ns", "us", "ms", "s"}},
        {"voltage", {"V", "mV"}},
    };
    py::dict type_annotations;
    py::dict type_ns;
    type_ns["__module__"] = m.attr("__name__");
    type_ns["__annotations__"] = type_annotations;
    for (const Group &g : groups) {
        py::tuple members(g.members.size());
        std::size_t i = 0;
        for (const char *name : g.members) members[i++] = Units.attr(name);
        type_annotations[g.attr] = tuple_of_units;
        type_ns[g.attr] = members;
    }
    m.attr("UnitType") = make_class(m, "UnitType", py::make_tuple(), type_ns);
}

}  // namespace vsg
