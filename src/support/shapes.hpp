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

namespace shapes_detail {
// numpy's array class once known, and classes met that are no array (numpy's scalar
// types, the host's numbers), each kept with a reference: see has_axes.
extern PyTypeObject *g_ndarray;
extern PyTypeObject *g_plain[4];
bool has_axes_looked_up(PyObject *value);
}  // namespace shapes_detail

// Whether `value` is a numpy array of at least one axis (a per-shot value). Asked for the
// values of every event and every addition: the array class and the few other classes
// met answer without a walk of their bases, and no shape is made.
inline bool has_axes(py::handle value) {
    using namespace shapes_detail;
    PyTypeObject *t = Py_TYPE(value.ptr());
    if (t == g_ndarray) return py::detail::array_proxy(value.ptr())->nd > 0;
    if (t == g_plain[0] || t == g_plain[1] || t == g_plain[2] || t == g_plain[3]) return false;
    return has_axes_looked_up(value.ptr());
}

// The shape numpy broadcasts `a` and `b` to (trailing axes aligned, a length of 1
// repeating); none when numpy refuses them.
std::optional<Shape> broadcast_shape(const Shape &a, const Shape &b);

// The shape of Time.add_array of values of shapes `a` and `b`: numpy's broadcast, else,
// when the numbers of axes differ, the one of fewer axes with trailing axes of length 1
// added (its axes aligned with the other's leading ones); none when that fails too.
std::optional<Shape> sum_shape(const Shape &a, const Shape &b);

// The shape as the host writes a tuple of ints: "()", "(3,)", "(3, 5)".
py::str shape_text(const Shape &s);

}  // namespace vsg
