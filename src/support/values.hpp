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
// numpy array, text or a list. Scripts pass these by mistake where an object of the
// package is expected (a parameter, a channel mask, an operand); other objects are left to
// the duck-typed paths.
bool is_plain_value(py::handle value);

// The form of a value inside a message: its repr, except that numpy's numbers and arrays
// show as the numbers they hold (their str: 5e-06, [1 2], True) rather than as their
// repr (np.float64(5e-06)), also as members of lists, tuples, dicts and sets, which are
// written out as the interpreter writes them. Deep or long containers show as their repr.
std::string value_text(py::handle value);

// "the float 5e-06": a value given, for messages: None is "None"; plain values, tuples, dicts
// and sets show with their class and their value_text; another object shows as its class
// ("a ChannelMask").
std::string given_value(py::handle value);

// "an Event", "a Sequence": a class name with its article (a class name read out, not
// spelt: "a Unit").
std::string with_article(const std::string &name);

// The refusal (TypeError) of an argument that is not what a call takes: "<where>
// expects <expected>, not <given_value>!", `where` naming the argument ("Sequence
// argument 'ch_mask'").
[[noreturn]] void refuse_argument(const std::string &where, const std::string &expected, py::handle value);

// Whether `obj` has the attribute `name` (an interned str) as attribute access finds it;
// an error other than AttributeError raised while looking raises.
bool has_attribute(py::handle obj, py::handle name);

// Refuses (TypeError) what is no integer (Python's and numpy's integers are; 1.0 and "1"
// are not, nor is a bool, given as a channel number or slot) given where an integer is
// expected: "<where> must be an int, not <given>!". `where()` names the argument and is
// called only for a refusal.
[[noreturn]] void refuse_int(py::handle value, const std::string &where);
template <typename Where>
void require_int(py::handle value, Where &&where) {
    if (!PyIndex_Check(value.ptr()) || is_bool(value)) refuse_int(value, where());
}

// The integer a field or argument holds, as a C++ index (clipped to the index range, as a
// slice's bounds are): a TypeError for what is no integer, `what` naming the field
// ("Sequence._last_sync_idx").
Py_ssize_t index_value(py::handle value, const char *what);

}  // namespace vsg
