// C++ access to velmarin_sequence_generator.parameter.parameter for events, sequences and
// splines. Each function behaves as its Python expression: lookups still happen, and the
// C++ body runs directly only where they find the module's own function. The module is
// imported on first use.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "support/values.hpp"

namespace vsg {

namespace py = pybind11;

// A family key (`typename`) of a parameter or spline and its quantity ("freq" ... "time").
struct QuantityKind {
    const char *typename_;
    const char *quantity;
};

// The quantity kind of `obj` by its `typename`; null for no such family.
const QuantityKind *quantity_kind(py::handle obj);

// Message parts: "frequency"; "a time parameter"; "Time(5, Units.us)"; "a frequency
// parameter (Freq)" for `value` of kind `given`.
const char *quantity_words(std::string_view quantity);
std::string a_parameter_of(std::string_view quantity);
const char *parameter_example(std::string_view quantity);
std::string given_kind(const QuantityKind &given, py::handle value);

// TypeError for a plain value (with an example) or a parameter of another quantity given
// for a parameter of `quantity`; `where` names the argument ("DIOEvent argument 'time'").
[[noreturn]] void refuse_plain_value(py::handle value, std::string_view quantity, const std::string &where);
[[noreturn]] void refuse_other_quantity(py::handle value, const QuantityKind &given, std::string_view quantity,
                                        const std::string &where);

// Both tests; `where()` is called only for a refusal. Objects of no quantity family pass
// where they have `_value` (duck typing), others are refused as plain values.
template <typename Where>
void require_parameter(py::handle value, std::string_view quantity, Where &&where);

// The class JSONexportableParameter.
py::handle exportable_parameter_class();

// obj._value and obj._unit (slot reads for the package's own classes).
py::object parameter_value(py::handle obj);
// obj._value's slot (borrowed) for the module's own classes; null otherwise or unset.
PyObject *own_parameter_value(py::handle obj);
py::object parameter_unit(py::handle obj);

// Whether `cls.add_array` finds this module's own Time.add_array (looked up on the class).
bool finds_own_add_array(py::handle cls);

// The interned name "_value".
py::handle value_name();

template <typename Where>
void require_parameter(py::handle value, std::string_view quantity, Where &&where) {
    const QuantityKind *given = quantity_kind(value);
    if (given) {
        if (given->quantity != quantity) refuse_other_quantity(value, *given, quantity, where());
    } else if (is_plain_value(value) || !has_attribute(value, value_name())) {
        refuse_plain_value(value, quantity, where());
    }
}

}  // namespace vsg
