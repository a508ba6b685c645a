// Plain values that the document passes on: the test that an integer fits the unsigned
// word the hardware reads, the refusal of a bool given as an index, and the test and the
// message form of text.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vsg {

namespace py = pybind11;

// Whether `value` is an integer (Python bools and numpy integers are integers; a float,
// NaN or inf among them is not) that an unsigned word of `bits` bits (at most 64) holds.
enum class WordFit { fits, not_integer, out_of_range };
WordFit word_fit(py::handle value, int bits);

// Whether `value` is a truth value, the interpreter's bool or numpy's. The interpreter
// counts True as the int 1, but given as an index, a slot or a channel number a bool is a
// mistake, which the document would hold as true or false where the hardware reads a
// number: the places that take those refuse it.
bool is_bool(py::handle value);

// word_fit for an index, a slot or a channel number: a bool is no integer there.
WordFit index_fit(py::handle value, int bits);

// The refusal (TypeError) of a bool given as `what`, an argument or a member named with its
// owner: "<what> must be <expected>, not the bool True!".
[[noreturn]] void refuse_bool(py::handle value, const std::string &what, const char *expected);

// The refusal of a value that does not fit: TypeError for one that is no integer,
// ValueError for an integer outside 0 .. 2**bits - 1. `what` names the field.
[[noreturn]] void refuse_word(py::handle value, WordFit fit, const std::string &what, int bits);

// Refuses a value that no unsigned word of `bits` bits holds (see refuse_word); `what()`
// gives the field's name for the message and is called only for a refusal. The value
// itself is left as it is, so what the caller stores is what it was given.
template <typename What>
void require_unsigned_word(py::handle value, int bits, What &&what) {
    WordFit fit = word_fit(value, bits);
    if (fit != WordFit::fits) refuse_word(value, fit, what(), bits);
}

// Whether `value` is a str that UTF-8 can not hold (one with a lone surrogate), which no
// document writer can write, and the refusal (ValueError) of such a text, which `what`
// names.
bool holds_lone_surrogate(py::handle value);
[[noreturn]] void refuse_text(py::handle value, const std::string &what);

// Whether `value` is a plain value: a number (Python's or numpy's, bools included), a
// numpy array or text. Scripts pass these by mistake where an object of the package is
// expected (a parameter, a channel mask, an operand); other objects are left to the
// duck-typed paths.
bool is_plain_value(py::handle value);

// "the float 5e-06": the value's type and repr, for messages.
std::string given_value(py::handle value);

}  // namespace vsg
