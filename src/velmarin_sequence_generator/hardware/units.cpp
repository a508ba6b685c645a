// velmarin_sequence_generator.hardware.units: physical units, the unit groups per
// quantity and the machine step counts of the hardware words.
//
// `Unit`, `Units` and `UnitType` are plain Python classes (made with type()), so units
// carry an ordinary instance dictionary and the namespaces hold the very unit objects.
#include "support/interop.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

namespace {

py::object rich_eq(py::handle a, py::handle b) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
}

py::object make_unit_class(py::module_ m) {
    py::dict annotations;
    annotations["name"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    annotations["value"] = m.attr("Any");
    // __module__ first, as in a class body; the methods take the places held for them.
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__annotations__"] = annotations;
    for (const char *name : {"__init__", "__eq__", "__hash__"}) ns[name] = py::none();
    py::object cls = make_class(m, "Unit", py::make_tuple(), ns);

    def_method(
        cls, "__init__",
        [](py::object self, py::object name, py::object value) {
            self.attr("name") = name;
            self.attr("value") = value;
        },
        py::arg("name"), py::arg("value"));

    // Symbols first; the factors only when the symbols agree. The result is that of
    // the last comparison made, and `other` is read by attribute, untested.
    def_method(
        cls, "__eq__",
        [](py::object self, py::object other) -> py::object {
            py::object same_name = rich_eq(self.attr("name"), other.attr("name"));
            if (!truth(same_name)) return same_name;
            return rich_eq(self.attr("value"), other.attr("value"));
        },
        py::arg("other"));

    def_method(cls, "__hash__", [](py::object self) {
        return py::hash(py::make_tuple(self.attr("name"), self.attr("value")));
    });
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
    for (const Def &d : defs) {
        units_annotations[d.attr] = Unit;
        units_ns[d.attr] = Unit(py::str(d.symbol), d.value);
    }
    py::object Units = make_class(m, "Units", py::make_tuple(), units_ns);
    m.attr("Units") = Units;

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
