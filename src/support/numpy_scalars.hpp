// numpy scalars in C++: reading and making the scalar objects of the few numpy types
// that the hardware models and the parameters compute with on every event, without
// going through numpy's Python-level calls. The arithmetic itself is scalar_math.hpp.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>

#include "support/scalar_math.hpp"

namespace vsg {

namespace py = pybind11;

// numpy's scalar types that scalar_math computes with, in the order of
// scalar_math::Kind (float64 .. uint64), with their dtypes, and the numpy C functions
// used on them.
struct NumpyTypes {
    static constexpr int kCount = 6;
    static constexpr std::size_t kSize[kCount] = {8, 8, 4, 2, 4, 8};  // bytes of the value
    const py::detail::npy_api *api = nullptr;
    PyTypeObject *ndarray = nullptr;
    PyTypeObject *type[kCount] = {};
    PyObject *descr[kCount] = {};  // the dtype singletons, kept for the life of the process
    PyTypeObject *bool_type = nullptr;
    PyObject *true_ = nullptr, *false_ = nullptr;  // np.True_ and np.False_
    // Whether the scalars have numpy's documented layout (checked when the table is
    // made); otherwise numpy's C functions read and make them.
    bool direct = false;
    // Whether array_fields reads an ndarray as numpy itself answers (checked when the
    // table is made); otherwise callers take numpy's Python-level path.
    bool array_direct = false;
};

// The table, made on first use (numpy imported then) and kept for the life of the
// process.
const NumpyTypes &numpy_types();

// The value of a scalar of type index `k` into `buf`.
void read_scalar(const NumpyTypes &nt, int k, PyObject *o, unsigned char *buf);

// A new scalar of type index `k` holding the value in `buf`.
PyObject *make_scalar(const NumpyTypes &nt, int k, const unsigned char *buf);

// The number held by `h` when it is exactly one of the types scalar_math computes
// with: a Python float, a Python int within +-2**53, one of the six numpy scalar
// types, or a 0-d float64 or int64 array (which computes as its scalar does).
std::optional<scalar_math::Num> numpy_number(const NumpyTypes &nt, py::handle h);

// A new numpy scalar of the number's type (never a Python number's).
py::object numpy_scalar(const NumpyTypes &nt, const scalar_math::Num &n);

// np.True_ or np.False_.
py::object numpy_bool(const NumpyTypes &nt, bool b);

// The fields of an ndarray that numpy's PyArray_NDIM, PyArray_DATA, PyArray_DESCR
// (borrowed), PyArray_FLAGS and PyArray_BASE (borrowed) give. Only where the table says
// `array_direct`, and only for an object whose type is exactly nt.ndarray.
struct ArrayFields {
    int nd;
    void *data;
    PyObject *descr;
    int flags;
    PyObject *base;
};
ArrayFields array_fields(const NumpyTypes &nt, PyObject *array);

// `array.ndim` of an object whose type is exactly nt.ndarray.
int array_ndim(const NumpyTypes &nt, PyObject *array);

}  // namespace vsg
