/*
 * Reads numpy arrays' dimensions straight from numpy's array struct, and works out shapes by
 * comparing lengths alone. broadcast_shape applies numpy's rules; sum_shape tries them first, then
 * pads the shorter shape with trailing 1s.
 */
#include "support/shapes.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace vsg {

namespace {

// Whether `o` is a numpy array (numpy's array class, a static type, or a subclass of it).
bool is_array(PyObject *o) {
    // Looked up once, on the first call, through pybind11's numpy API.
    static PyTypeObject *const ndarray = py::detail::npy_api::get().PyArray_Type_;
    return PyObject_TypeCheck(o, ndarray);
}

}  // namespace

bool has_axes(py::handle value) { return is_array(value.ptr()) && py::detail::array_proxy(value.ptr())->nd > 0; }

Shape shape_of_value(py::handle value) {
    PyObject *o = value.ptr();
    if (!is_array(o)) return {};
    const auto *a = py::detail::array_proxy(o);
    return Shape(a->dimensions, a->dimensions + a->nd);
}

std::optional<Shape> broadcast_shape(const Shape &a, const Shape &b) {
    const Shape &longer = a.size() >= b.size() ? a : b;
    const Shape &shorter = a.size() >= b.size() ? b : a;
    Shape out = longer;
    const std::size_t lead = longer.size() - shorter.size();
    for (std::size_t i = 0; i < shorter.size(); ++i) {
        Py_ssize_t x = longer[lead + i], y = shorter[i];
        // Example: (3, 1) with (5,) gives lead 1, x = 1, y = 5, so out becomes (3, 5).
        if (x == y || y == 1) continue;
        if (x != 1) return std::nullopt;
        out[lead + i] = y;
    }
    return out;
}

std::optional<Shape> sum_shape(const Shape &a, const Shape &b) {
    if (auto s = broadcast_shape(a, b)) return s;
    if (a.size() == b.size()) return std::nullopt;
    Shape x = a, y = b;
    Shape &shorter = x.size() < y.size() ? x : y;
    // Example: (3,) with (3, 5) fails to broadcast, since 3 meets 5; padded to (3, 1) it gives (3,
    // 5).
    shorter.resize(std::max(x.size(), y.size()), 1);
    return broadcast_shape(x, y);
}

py::str shape_text(const Shape &s) {
    std::string text = "(";
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(s[i]);
    }
    // A one-element tuple needs its trailing comma, as in "(3,)".
    if (s.size() == 1) text += ",";
    text += ")";
    return py::str(text);
}

}  // namespace vsg
