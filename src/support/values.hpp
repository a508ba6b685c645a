// Plain values the document passes on: unsigned words, indices, text, and their messages.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vsg {

namespace py = pybind11;

// Whether `value` is an integer (bools and numpy integers too, no float) that `bits` (<= 64)
// unsigned bits hold.
enum class WordFit { fits, not_integer, out_of_range };
WordFit word_fit(py::handle value, int bits);

// Whether `value` is a bool or numpy.bool: as an index, slot or channel number a bool is a
// mistake (the document would hold true where the hardware reads a number).
bool is_bool(py::handle value);

// word_fit for an index, a slot or a channel number: a bool is no integer there.
WordFit index_fit(py::handle value, int bits);

// TypeError "<what> must be <expected>, not the bool True!".
[[noreturn]] void refuse_bool(py::handle value, const std::string &what, const char *expected);

// TypeError for no integer, ValueError outside 0 .. 2**bits - 1; `what` names the field.
[[noreturn]] void refuse_word(py::handle value, WordFit fit, const std::string &what, int bits);

// refuse_word where `bits` unsigned bits do not hold `value`; `what()` is called only
// then. The value is stored as given.
template <typename What>
void require_unsigned_word(py::handle value, int bits, What &&what) {
    WordFit fit = word_fit(value, bits);
    if (fit != WordFit::fits) refuse_word(value, fit, what(), bits);
}

// Whether `value` is a str with a lone surrogate (no writer can write it), and its
// ValueError, `what` naming the text.
bool holds_lone_surrogate(py::handle value);
[[noreturn]] void refuse_text(py::handle value, const std::string &what);

// Whether `value` is a number (numpy's and bools too), an array, text or a list: what
// scripts pass by mistake for a package object; other objects go the duck-typed paths.
bool is_plain_value(py::handle value);

// A value inside a message: its repr, but numpy numbers and arrays as their str (5e-06,
// not np.float64(5e-06)), also inside containers; deep or long containers as their repr.
std::string value_text(py::handle value);

// "the float 5e-06": None, or a plain value or container with its class and value_text,
// or another object as its class ("a ChannelMask").
std::string given_value(py::handle value);

// "an Event", "a Unit": a class name with its article as read out.
std::string with_article(const std::string &name);

// TypeError "<where> expects <expected>, not <given_value>!" (where: "Sequence argument 'ch_mask'").
[[noreturn]] void refuse_argument(const std::string &where, const std::string &expected, py::handle value);

// hasattr(obj, name), but an error other than AttributeError raises.
bool has_attribute(py::handle obj, py::handle name);

// TypeError "<where> must be an int, not <given>!" for what is no integer (1.0, "1", a
// bool); `where()` is called only then.
[[noreturn]] void refuse_int(py::handle value, const std::string &where);
template <typename Where>
void require_int(py::handle value, Where &&where) {
    if (!PyIndex_Check(value.ptr()) || is_bool(value)) refuse_int(value, where());
}

// An integer field as a C++ index, clipped as a slice's bounds are; TypeError naming
// `what` for no integer.
Py_ssize_t index_value(py::handle value, const char *what);

}  // namespace vsg
