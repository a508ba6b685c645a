// velmarin_sequence_generator.hardware.hardware: the range and timing checks (see hardware.cpp).
#include "velmarin_sequence_generator/hardware/hardware_internal.hpp"

namespace vsg::hardware_detail {

// check_freq / check_amp: words against the kind's bound pairs, each converted by the
// object's conversion (through its cache) on every check. `known`: see Known.
void check_bounds(const Ctx &c, py::handle self, py::handle value, py::handle unit, const WordKind &k,
                  const char *label, const char *min_attr, const char *max_attr, Known &known,
                  bool *own_code_only) {
    auto other_code = [&] {
        if (own_code_only) *own_code_only = false;
    };
    // self.<attr>: the class's pair where the instance __dict__ does not shadow it.
    auto pair_of = [&](Constant index, const char *attr) -> py::object {
        if (PyObject *pair = known.class_constant(index)) return borrow(pair);
        other_code();
        return self.attr(N(attr));
    };
    // self.to_<kind>(*pair) by its steps.
    auto converted = [&](py::handle pair) -> py::object {
        if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
            py::handle bound_value = PyTuple_GET_ITEM(pair.ptr(), 0), bound_unit = PyTuple_GET_ITEM(pair.ptr(), 1);
            Bound convert = bound(self, k.name_obj, k.to_fn);
            // The word is only compared: a hit need not be copied.
            if (convert.own) return to_machine(c, &k, self, bound_value, bound_unit, false);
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
            other_code();
            py::object word = converted(pair);
            // The steps may have run a script's code (a record's handlers): read all again.
            known = known_of(c, self);
            seen = UnitSeen{};
            x = number(c, value);
            if (auto r = fast_compare(c, value, word, op)) return *r;
            return truth(cmp(value, word, py_op));
        };
        if (beyond(k.max_bound, max_attr, sm::Cmp::gt, Py_GT)) fail(kBlanks25);
        if (beyond(k.min_bound, min_attr, sm::Cmp::lt, Py_LT)) fail(kBlanks25);
    } else {
        other_code();
        if (any(c, cmp(value, converted(self.attr(N(max_attr))), Py_GT)) ||
            any(c, cmp(value, converted(self.attr(N(min_attr))), Py_LT)))
            fail(kBlanks21);
    }
}

// `known`: see Known; null where the constants are looked up on the object.
void check_time(const Ctx &c, py::handle self, py::handle value, py::handle unit, py::handle edge,
                const Known *known, bool *own_code_only) {
    auto other_code = [&] {
        if (own_code_only) *own_code_only = false;
    };
    auto limit = [&](Constant index, py::handle name) -> py::object {
        if (known)
            if (PyObject *v = known->class_constant(index)) return borrow(v);
        other_code();
        return self.attr(name);
    };
    py::object resolution = limit(kTimeResolution, NAME("_time_resolution_ns"));
    auto resolution_error = [&](const std::string &blanks) {
        raise_value_error("Time " + formatted_text(self.attr(N("from_time"))(value, unit)) + " " + formatted_text(unit.attr(NAME("name"))) +
                          " can not be" + blanks + "smaller than the time resolution " +
                          formatted_text(div(resolution, unit.attr(NAME("value")))) + "!");
    };
    std::optional<sm::Num> x = number(c, value);
    // Only a numpy number is told single and compared without the interpreter.
    if (!x || !sm::is_numpy(x->kind)) other_code();
    auto below_limit = [&](py::handle limit) -> std::optional<bool> {
        if (x)
            if (auto y = number(c, limit)) return sm::cmp(*x, *y, sm::Cmp::lt);
        other_code();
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
        if (!PyBool_Check(edge.ptr())) {
            known = nullptr;
            other_code();
        }
        py::object min_edge = limit(kTimeMinEdge, NAME("_time_min_edge_ns"));
        x = number(c, value);
        std::optional<bool> below = below_limit(min_edge);
        if (below ? *below : any(c, cmp(value, min_edge, Py_LT)))
            raise_value_error("Time " + formatted_text(self.attr(N("from_time"))(value, unit)) + " " + formatted_text(unit.attr(NAME("name"))) +
                              " can not be" + kBlanks21 + "smaller than the minimum edge time " +
                              formatted_text(div(min_edge, unit.attr(NAME("value")))) + " " +
                              formatted_text(unit.attr(NAME("name"))) + "!");
    }
}

// `super(cls, self).check_time(value, unit, **kwargs)` of the kinds that extend the base
// check; the base's own runs directly, with `edge` from the keywords (it ignores the others).
void base_check_time(const Ctx &c, py::handle cls, py::handle self, py::handle value, py::handle unit,
                     const py::kwargs &kwargs) {
    if (super_finds(cls, self, NAME("check_time"), c.own_check_time)) {
        check_time(c, self, value, unit, keyword(kwargs, NAME("edge")));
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


}  // namespace vsg::hardware_detail

// ---------------------------------------------------------------------------------
// C++ interface (hardware.hpp).

namespace vsg {

using namespace hardware_detail;

namespace {

// hardware_check with `known` (read here where empty): true where the check ran only this
// module's own code on numbers, so that `known` holds for the next one. A check the plan
// does not know as the module's own is called as Python calls it.
bool check_with(const Ctx &c, py::handle hw, py::handle method, py::handle value, py::handle unit,
                std::optional<Known> &known) {
    if (!known) known = known_of(c, hw);
    std::uint32_t bits = known->bits();
    // The phase check tests nothing.
    if (method.ptr() == NAME("check_phase").ptr() && (bits & kCheckPhase)) return true;
    bool freq = method.ptr() == NAME("check_freq").ptr();
    if ((freq && (bits & kCheckFreq)) || (method.ptr() == NAME("check_amp").ptr() && (bits & kCheckAmp))) {
        bool own_code_only = true;
        if (freq)
            check_bounds(c, hw, value, unit, *c.freq, "Frequency ", "_freq_min", "_freq_max", *known, &own_code_only);
        else
            check_bounds(c, hw, value, unit, *c.amp, "Amplitude ", "_amp_min", "_amp_max", *known, &own_code_only);
        return own_code_only;
    }
    PyObject *args[] = {hw.ptr(), value.ptr(), unit.ptr()};
    checked(PyObject_VectorcallMethod(method.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return false;
}

// hardware_check_time_edge with `known` as above: the base's check, or a kind's extension
// whose own keyword is not given and whose call of the base's check finds it (the plan's
// kCheckTimeDirect), runs directly.
bool check_time_edge_with(const Ctx &c, py::handle hw, py::handle value, py::handle unit,
                          std::optional<Known> &known) {
    if (!known) known = known_of(c, hw);
    if (known->bits() & kCheckTimeDirect) {
        bool own_code_only = true;
        check_time(c, hw, value, unit, py::handle(Py_True), &*known, &own_code_only);
        return own_code_only;
    }
    static PyObject *kwnames = [] {
        PyObject *t = PyTuple_Pack(1, interned("edge").ptr());
        if (!t) throw py::error_already_set();
        return t;
    }();
    PyObject *args[] = {hw.ptr(), value.ptr(), unit.ptr(), Py_True};
    checked(PyObject_VectorcallMethod(NAME("check_time").ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    return false;
}

}  // namespace

void hardware_checks(py::handle hw, py::handle time, std::initializer_list<ValueCheck> checks,
                     py::object (*value_of)(py::handle), py::object (*unit_of)(py::handle)) {
    const Ctx &c = ctx();
    std::optional<Known> known;
    if (!check_time_edge_with(c, hw, value_of(time), unit_of(time), known)) known.reset();
    for (const ValueCheck &check : checks) {
        py::object value = value_of(check.param);
        if (!check_with(c, hw, check.method, value, unit_of(check.param), known)) known.reset();
    }
}

void hardware_check(py::handle hw, py::handle method, py::handle value, py::handle unit) {
    std::optional<Known> known;
    check_with(ctx(), hw, method, value, unit, known);
}

void hardware_check_time_edge(py::handle hw, py::handle value, py::handle unit) {
    std::optional<Known> known;
    check_time_edge_with(ctx(), hw, value, unit, known);
}

WordRange word_range(Quantity q) {
    const WordKind &k = *word_kind(ctx(), q);
    return WordRange{k.lo, k.hi};
}

void refuse_word(Quantity q, py::handle value, py::handle unit, py::handle hw) {
    const WordKind &k = *word_kind(ctx(), q);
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

}  // namespace vsg
