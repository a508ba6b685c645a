// Reading and making the numpy scalars computed with on every event without numpy's
// Python-level calls; the arithmetic is scalar_math.hpp.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>

#include "support/scalar_math.hpp"

namespace vsg {

namespace py = pybind11;

// numpy's scalar types in the order of scalar_math::Kind, their dtypes and numpy's C API.
struct NumpyTypes {
    static constexpr int kCount = 6;
    static constexpr std::size_t kSize[kCount] = {8, 8, 4, 2, 4, 8};  // bytes of the value
    const py::detail::npy_api *api = nullptr;
    PyTypeObject *ndarray = nullptr;
    PyTypeObject *type[kCount] = {};
    PyObject *descr[kCount] = {};  // the dtype singletons, kept for the life of the process
    PyTypeObject *bool_type = nullptr;
    PyObject *true_ = nullptr, *false_ = nullptr;  // np.True_ and np.False_
    // Checked when the table is made: the scalars have numpy's documented layout (else
    // numpy's C functions read and make them), array_fields reads an ndarray as numpy does.
    bool direct = false;
    bool array_direct = false;
};

// The table, made on first use (numpy imported then) and kept for the process.
const NumpyTypes &numpy_types();

// The value of a scalar of type index `k` into `buf`.
void read_scalar(const NumpyTypes &nt, int k, PyObject *o, unsigned char *buf);

// A new scalar of type index `k` holding the value in `buf`.
PyObject *make_scalar(const NumpyTypes &nt, int k, const unsigned char *buf);

// The number held by `h` where it is exactly a float, an int within +-2**53, one of the
// six numpy scalar types, or a 0-d float64 or int64 array (computing as its scalar does).
std::optional<scalar_math::Num> numpy_number(const NumpyTypes &nt, py::handle h);

// A new numpy scalar of the number's type (never a Python number's).
py::object numpy_scalar(const NumpyTypes &nt, const scalar_math::Num &n);

// np.True_ or np.False_.
py::object numpy_bool(const NumpyTypes &nt, bool b);

// PyArray_NDIM, _DATA, _DESCR, _FLAGS and _BASE (borrowed) of an exact nt.ndarray, only
// where `array_direct`.
struct ArrayFields {
    int nd;
    void *data;
    PyObject *descr;
    int flags;
    PyObject *base;
};
ArrayFields array_fields(const NumpyTypes &nt, PyObject *array);

// `array.ndim` of an exact nt.ndarray.
int array_ndim(const NumpyTypes &nt, PyObject *array);

}  // namespace vsg
