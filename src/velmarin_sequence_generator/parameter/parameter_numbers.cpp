// Single numpy values and 0-d arrays for velmarin_sequence_generator.parameter.parameter:
// the few numpy types met on every event are computed in C++ (support/numpy_scalars.hpp)
// with the very results numpy gives; everything else is numpy's.
#include "velmarin_sequence_generator/parameter/parameter_internal.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "support/recursion.hpp"
#include "support/shapes.hpp"
#include "support/type_plan.hpp"
#include "support/values.hpp"
#include "velmarin_sequence_generator/hardware/system.hpp"

namespace vsg {
namespace parameter_internal {

// ---------------------------------------------------------------------------------
// numpy helpers.

// The number that new_array(value) makes its 0-d array hold, where it makes one itself:
// a Python float or a float64 scalar as float64, a Python int that int64 holds as int64.
std::optional<sm::Num> array_number(py::handle value) {
    PyObject *o = value.ptr();
    if (PyFloat_CheckExact(o)) return sm::f64(PyFloat_AS_DOUBLE(o));
    if (PyLong_CheckExact(o)) {
        auto *l = reinterpret_cast<PyLongObject *>(o);
        if (PyUnstable_Long_IsCompact(l)) return sm::i64(PyUnstable_Long_CompactValue(l));
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow != 0) return std::nullopt;
        return sm::i64(i);
    }
    const NumpyTypes &n = nt();
    constexpr int k = static_cast<int>(sm::Kind::f64);
    if (Py_TYPE(o) == n.type[k]) {
        double d;
        read_scalar(n, k, o, reinterpret_cast<unsigned char *>(&d));
        return sm::f64(d);
    }
    return std::nullopt;
}

// np.array(value): a new array. Python floats and ints that int64 holds are made into
// 0-d arrays here (what np.array gives for them); anything else is numpy's call.
py::object new_array(py::handle value) {
    const NumpyTypes &n = nt();
    PyObject *o = value.ptr();
    int k = -1;
    double d = 0.0;
    long long i = 0;
    if (PyFloat_CheckExact(o)) {
        k = static_cast<int>(sm::Kind::f64);
        d = PyFloat_AS_DOUBLE(o);
    } else if (PyLong_CheckExact(o)) {
        int overflow = 0;
        i = PyLong_AsLongLongAndOverflow(o, &overflow);  // an exact int fails only by overflow
        if (overflow == 0) k = static_cast<int>(sm::Kind::i64);
    } else if (Py_TYPE(o) == n.type[static_cast<int>(sm::Kind::f64)]) {
        k = static_cast<int>(sm::Kind::f64);
        read_scalar(n, k, o, reinterpret_cast<unsigned char *>(&d));
    }
    if (k < 0 || !n.array_direct) return checked(PyObject_CallOneArg(st.np_array, o));
    Py_INCREF(n.descr[k]);  // the constructor takes the reference
    PyObject *arr = n.api->PyArray_NewFromDescr_(n.ndarray, n.descr[k], 0, nullptr, nullptr, nullptr, 0, nullptr);
    if (!arr) throw py::error_already_set();
    void *data = array_fields(n, arr).data;
    if (k == static_cast<int>(sm::Kind::f64))
        std::memcpy(data, &d, sizeof d);
    else
        std::memcpy(data, &i, sizeof i);
    return py::reinterpret_steal<py::object>(arr);
}

// `value.shape == ()`.
bool is_single(py::handle value) {
    PyTypeObject *t = Py_TYPE(value.ptr());
    const NumpyTypes &n = nt();
    if (t == n.ndarray) return array_ndim(n, value.ptr()) == 0;
    for (PyTypeObject *s : n.type)
        if (t == s) return true;
    py::object shape = get_attr(value, NAME("shape"));
    if (PyTuple_CheckExact(shape.ptr())) return PyTuple_GET_SIZE(shape.ptr()) == 0;
    return truth(rich(shape, py::tuple(), Py_EQ));
}

// A single numpy value of one of the fast types (never a Python number).
std::optional<sm::Num> numpy_single(py::handle v) {
    auto n = numpy_number(nt(), v);
    if (n && sm::is_numpy(n->kind)) return n;
    return std::nullopt;
}

// np.any(cond): a numpy boolean (what comparing single values gives) is its own answer.
py::object any(py::handle cond) {
    if (Py_TYPE(cond.ptr()) == nt().bool_type) return borrow(cond.ptr());
    return checked(PyObject_CallOneArg(st.np_any, cond.ptr()));
}

// hash(float(v)) of a single numpy value of one of the fast types: Python's hash of
// that double, without the float object. Not for a NaN, whose hash is that of the new
// float object itself.
//
// A whole number below 2**53 in size hashes as Python hashes that integer: itself,
// except -1, which Python never gives as a hash.
Py_hash_t whole_number_hash(long long i) { return i == -1 ? -2 : static_cast<Py_hash_t>(i); }

bool single_value_hash(py::handle v, Py_hash_t *out) {
    // The three word types of the families first: float64 times, int32 and uint16 words.
    const NumpyTypes &n = *st.numpy;
    PyTypeObject *t = Py_TYPE(v.ptr());
    alignas(8) unsigned char buf[8];
    double d;
    if (t == n.type[static_cast<int>(sm::Kind::f64)]) {
        read_scalar(n, static_cast<int>(sm::Kind::f64), v.ptr(), buf);
        std::memcpy(&d, buf, sizeof d);
    } else if (t == n.type[static_cast<int>(sm::Kind::i32)]) {
        std::int32_t w;
        read_scalar(n, static_cast<int>(sm::Kind::i32), v.ptr(), buf);
        std::memcpy(&w, buf, sizeof w);
        *out = whole_number_hash(w);
        return true;
    } else if (t == n.type[static_cast<int>(sm::Kind::u16)]) {
        std::uint16_t w;
        read_scalar(n, static_cast<int>(sm::Kind::u16), v.ptr(), buf);
        std::memcpy(&w, buf, sizeof w);
        *out = whole_number_hash(w);
        return true;
    } else {
        auto num = numpy_single(v);
        if (!num) return false;
        d = sm::as_double(*num);
    }
    if (std::isnan(d)) return false;
    constexpr double kWhole = 9007199254740992.0;  // 2**53
    if (d > -kWhole && d < kWhole && d == std::trunc(d)) {
        *out = whole_number_hash(static_cast<long long>(d));
        return true;
    }
    // hash(float(v)): Python's hash of the double, through the float.
    py::object f = checked(PyFloat_FromDouble(d));
    *out = PyObject_Hash(f.ptr());
    if (*out == -1) throw py::error_already_set();
    return true;
}

// Time.add_array(t1, t2): the numpy sum with broadcasting; where numpy refuses the
// shapes and the numbers of dimensions differ, the operand with fewer dimensions gets
// trailing axes of length 1 (its leading dimensions aligned with the other's) and the
// sum is tried again.
py::object add_array(py::handle t1, py::handle t2) {
    auto a = numpy_single(t1), b = numpy_single(t2);
    if (a && b && a->kind == sm::Kind::f64 && b->kind == sm::Kind::f64) {
        // Finite operands and sum only: numpy notes overflow and invalid operations.
        double r = a->d + b->d;
        if (std::isfinite(r) && std::isfinite(a->d) && std::isfinite(b->d)) return numpy_scalar(nt(), sm::f64(r));
    }
    try {
        return apply(PyNumber_Add, t1, t2);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        auto ndim = [](py::handle t) {
            return py::cast<Py_ssize_t>(checked(PyObject_CallOneArg(st.np_ndim, t.ptr())));
        };
        Py_ssize_t n1 = ndim(t1), n2 = ndim(t2);
        if (n1 == n2) throw;
        auto extended = [](py::handle t, Py_ssize_t extra) {
            py::tuple shape = py::tuple(checked(PyObject_CallOneArg(st.np_shape, t.ptr())));
            py::tuple ones(extra);
            for (Py_ssize_t i = 0; i < extra; ++i) ones[i] = py::int_(1);
            py::object new_shape = shape + ones;
            return checked(PyObject_CallFunctionObjArgs(st.np_reshape, t.ptr(), new_shape.ptr(), nullptr));
        };
        if (n1 < n2) return apply(PyNumber_Add, extended(t1, n2 - n1), t2);
        return apply(PyNumber_Add, t1, extended(t2, n1 - n2));
    }
}

}  // namespace parameter_internal
}  // namespace vsg
