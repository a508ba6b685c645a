// C++ access to velmarin_sequence_generator.parameter.parameter for the modules that
// work with times and tone parameters on every event (events, sequences, splines).
//
// Every function behaves as the Python expression written beside it; where the
// expression would look a method or a module global up, the lookup still happens, and
// only when it finds this module's own function does the C++ body run directly. The
// module is imported on first use when it has not run yet.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "support/values.hpp"

namespace vsg {

namespace py = pybind11;

// The family key (`typename`) of a tone or time parameter or of a spline, and the
// quantity it stands for ("freq", "phase", "amp" or "time").
struct QuantityKind {
    const char *typename_;
    const char *quantity;
};

// The quantity kind of `obj` by its `typename`; null for an object of no such family.
// A time combines only with times, and each slot of an event takes one quantity.
const QuantityKind *quantity_kind(py::handle obj);

// How a quantity ("freq", "phase", "amp", "time") is named in messages: "frequency" ...
const char *quantity_words(std::string_view quantity);

// "a time parameter": the words of `quantity` with their article.
std::string a_parameter_of(std::string_view quantity);

// A parameter of `quantity` as a script writes one: "Time(5, Units.us)".
const char *parameter_example(std::string_view quantity);

// "a frequency parameter (Freq)": the quantity of `value` (of kind `given`) with its
// article, and its class.
std::string given_kind(const QuantityKind &given, py::handle value);

// The refusals (TypeError) of a value given where a parameter of `quantity` is
// expected, `where` naming the argument ("DIOEvent argument 'time'"): a plain value (a
// number, numpy's numbers and arrays, text; support/values.hpp) with an example of the
// parameter expected, and a parameter of another quantity (`given`, its kind).
[[noreturn]] void refuse_plain_value(py::handle value, std::string_view quantity, const std::string &where);
[[noreturn]] void refuse_other_quantity(py::handle value, const QuantityKind &given, std::string_view quantity,
                                        const std::string &where);

// Both tests for an argument that must be a parameter of `quantity`; `where()` is called
// only for a refusal. Objects of no quantity family pass where they hold a value of their
// own (`_value`, duck typing: the paths that read them decide); others (None, lists, a
// channel mask) are refused as plain values are.
template <typename Where>
void require_parameter(py::handle value, std::string_view quantity, Where &&where);

// The class JSONexportableParameter.
py::handle exportable_parameter_class();

// obj._value and obj._unit (direct slot reads for the package's own parameter classes).
py::object parameter_value(py::handle obj);
// obj._value read in its slot for an object of one of the module's own classes (borrowed:
// the object holds it); null for any other object or an unset slot (parameter_value then).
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
