// Shapes of per-shot values as plain lists of lengths: how numpy aligns two values, and
// how the per-channel addition of times aligns them (numpy's alignment, else the value of
// fewer axes taken along the leading axes of the other). Only lengths are compared here;
// no array is made.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

namespace vsg {

namespace py = pybind11;

// The lengths of a value's axes; empty for a single value.
using Shape = std::vector<Py_ssize_t>;

// The shape of a numpy array; empty for anything else (numbers, numpy scalars), which
// holds one value.
Shape shape_of_value(py::handle value);

// Whether `value` is a numpy array of at least one axis (a per-shot value); no shape is
// made.
bool has_axes(py::handle value);

// The shape numpy broadcasts `a` and `b` to (trailing axes aligned, a length of 1
// repeating); none when numpy refuses them.
std::optional<Shape> broadcast_shape(const Shape &a, const Shape &b);

// The shape of Time.add_array of values of shapes `a` and `b`: numpy's broadcast, else,
// when the numbers of axes differ, the one of fewer axes with trailing axes of length 1
// added (its axes aligned with the other's leading ones); none when that fails too.
std::optional<Shape> sum_shape(const Shape &a, const Shape &b);

// The shape as Python writes a tuple of ints: "()", "(3,)", "(3, 5)".
py::str shape_text(const Shape &s);

}  // namespace vsg
