/*
 * Converts between numpy scalars or 0-d arrays and scalar_math numbers, and builds numpy scalars
 * from those numbers. numpy_types() builds a process-wide table once: ndarray, six dtypes with
 * their scalar types, and numpy's True_ and False_. It then probes numpy's object layouts to set
 * `direct` and `array_direct`. read_scalar, make_scalar, numpy_number and numpy_scalar use those
 * flags to choose between raw object memory and numpy's C API. Exact Python floats and ints are
 * converted too, but an int beyond sm::kExactIntLimit is refused.
 */
#include "support/numpy_scalars.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "support/interop.hpp"

namespace vsg {

namespace sm = scalar_math;

namespace {

// numpy's scalar objects of fixed-size types: the value follows the object header
// (what numpy's PyArrayScalar_VAL reads; PyArrayScalar_New allocates with tp_alloc).
template <typename T>
struct ScalarObject {
    PyObject_HEAD
    T obval;
};
// The offset sits just past PyObject_HEAD; the static_assert checks that 2- and 4-byte values land
// where a double does, so a single offset serves every width in the table.
constexpr std::size_t kScalarValueOffset = offsetof(ScalarObject<double>, obval);
static_assert(offsetof(ScalarObject<std::uint16_t>, obval) == kScalarValueOffset &&
              offsetof(ScalarObject<std::int32_t>, obval) == kScalarValueOffset);

// Whether numpy's scalars hold their value right after the object header, as
// read_scalar and make_scalar take it when the table says `direct`.
bool scalar_layout_holds(const NumpyTypes &nt) {
    // The probe calls both API entry points, so their absence ends it.
    if (!nt.api->PyArray_ScalarAsCtype_ || !nt.api->PyArray_Scalar_) return false;
    // One sample value per table index, in the table's kind order.
    const py::object values[NumpyTypes::kCount] = {
        py::float_(-1.2345678901234567e-300), py::int_(-1234567890123456789LL), py::int_(-1234567891),
        py::int_(54321),                      py::int_(4012345678LL),          py::int_(18446744073709551557ULL)};
    for (int k = 0; k < NumpyTypes::kCount; ++k) {
        PyTypeObject *t = nt.type[k];
        // Calling the type builds a scalar through numpy itself; a result of another type, or a
        // basicsize too small to hold the value at the offset, rules out direct access.
        py::object made = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(t))(values[k]);
        if (Py_TYPE(made.ptr()) != t ||
            t->tp_basicsize < static_cast<Py_ssize_t>(kScalarValueOffset + NumpyTypes::kSize[k]))
            return false;
        // Both buffers start zeroed so that, for widths under 8, the unused bytes match and the
        // 8-byte memcmp compares only the value.
        alignas(8) unsigned char by_api[8] = {}, direct[8] = {};
        nt.api->PyArray_ScalarAsCtype_(made.ptr(), by_api);
        std::memcpy(direct, reinterpret_cast<const char *>(made.ptr()) + kScalarValueOffset, NumpyTypes::kSize[k]);
        if (std::memcmp(by_api, direct, sizeof direct) != 0) return false;
        // Reverse check: a raw-allocated object with the value written at the offset must compare
        // equal both to numpy's scalar and to the Python value, proving writes land where numpy
        // reads.
        py::object again = py::reinterpret_steal<py::object>(t->tp_alloc(t, 0));
        if (!again) throw py::error_already_set();
        std::memcpy(reinterpret_cast<char *>(again.ptr()) + kScalarValueOffset, by_api, NumpyTypes::kSize[k]);
        if (!truth(checked(PyObject_RichCompare(again.ptr(), made.ptr(), Py_EQ))) ||
            !truth(checked(PyObject_RichCompare(again.ptr(), values[k].ptr(), Py_EQ)))) return false;
    }
    return true;
}

ArrayFields read_array_fields(PyObject *array) {
    // No validation happens here: callers reach this only once array_layout_holds has succeeded
    // (array_fields throws, and numpy_number and array_ndim test `array_direct`).
    const auto *a = py::detail::array_proxy(array);
    return ArrayFields{a->nd, a->data, a->descr, a->flags, a->base};
}

// Whether pybind11's mirror of numpy's array object reads the number of dimensions, the
// data, the dtype, the flags and the base as numpy's own attributes give them, for a new
// 0-d array of each dtype of the table and for a view of a 2-d array.
bool array_layout_holds(const NumpyTypes &nt) {
    if (!nt.api->PyArray_NewFromDescr_) return false;
    auto ndarray = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(nt.ndarray));
    // If the type were smaller than pybind11's proxy struct, reading the fields would run past the
    // object.
    if (nt.ndarray->tp_basicsize < static_cast<Py_ssize_t>(sizeof(py::detail::PyArray_Proxy))) return false;
    auto holds = [&](py::handle arr) {
        if (Py_TYPE(arr.ptr()) != nt.ndarray) return false;
        ArrayFields f = read_array_fields(arr.ptr());
        py::object base = arr.attr("base");
        py::object flags = arr.attr("flags");
        int expected = (truth(flags.attr("c_contiguous")) ? 0x1 : 0) | (truth(flags.attr("f_contiguous")) ? 0x2 : 0) |
                       (truth(flags.attr("owndata")) ? 0x4 : 0) | (truth(flags.attr("aligned")) ? 0x100 : 0) |
                       (truth(flags.attr("writeable")) ? 0x400 : 0);
        // The data address is the first item of `__array_interface__["data"]`.
        auto data = py::cast<std::uintptr_t>(arr.attr("__array_interface__")["data"][py::int_(0)]);
        // Only the five bits built into `expected` are compared; 0x507 is their union, so other
        // flag bits never matter.
        return f.nd == py::cast<int>(arr.attr("ndim")) && reinterpret_cast<std::uintptr_t>(f.data) == data &&
               f.descr == py::object(arr.attr("dtype")).ptr() && (f.flags & 0x507) == expected &&
               f.base == (base.is_none() ? nullptr : base.ptr());
    };
    for (int k = 0; k < NumpyTypes::kCount; ++k) {
        Py_INCREF(nt.descr[k]);  // the constructor takes the reference
        // nd 0 with null dims, strides and data asks numpy for a 0-d array whose data it allocates
        // itself.
        PyObject *made = nt.api->PyArray_NewFromDescr_(nt.ndarray, nt.descr[k], 0, nullptr, nullptr, nullptr, 0, nullptr);
        if (!made) throw py::error_already_set();
        if (!holds(py::reinterpret_steal<py::object>(made))) return false;
    }
    // `grid` is a reshaped view (non-null base). Taking rows 1–2 and every second column yields a
    // 2×2 view whose data starts one row in and which is not contiguous, so offsets and flags are
    // exercised.
    py::object grid = py::module_::import("numpy").attr("arange")(12).attr("reshape")(3, 4);
    py::object view = grid[py::make_tuple(py::slice(1, 3, 1), py::slice(0, 4, 2))];
    return holds(grid) && holds(view) && ndarray.ptr() == reinterpret_cast<PyObject *>(Py_TYPE(view.ptr()));
}

}  // namespace

ArrayFields array_fields(const NumpyTypes &nt, PyObject *array) {
    // Throws rather than reading a layout that was never checked.
    if (!nt.array_direct) throw std::logic_error("array fields read without numpy's layout");
    return read_array_fields(array);
}

int array_ndim(const NumpyTypes &nt, PyObject *array) {
    if (nt.array_direct) return read_array_fields(array).nd;
    return py::cast<int>(py::handle(array).attr("ndim"));
}

// `buf` must hold kSize[k] bytes; the direct path copies exactly that many.
void read_scalar(const NumpyTypes &nt, int k, PyObject *o, unsigned char *buf) {
    if (nt.direct)
        std::memcpy(buf, reinterpret_cast<const char *>(o) + kScalarValueOffset, NumpyTypes::kSize[k]);
    else
        nt.api->PyArray_ScalarAsCtype_(o, buf);
}

PyObject *make_scalar(const NumpyTypes &nt, int k, const unsigned char *buf) {
    // numpy's API takes a non-const buffer, hence the const_cast.
    if (!nt.direct) return nt.api->PyArray_Scalar_(const_cast<unsigned char *>(buf), nt.descr[k], nullptr);
    PyTypeObject *t = nt.type[k];
    PyObject *o = t->tp_alloc(t, 0);
    // A failed tp_alloc leaves the error set, so the null propagates for checked() to raise.
    if (!o) return nullptr;
    char *p = reinterpret_cast<char *>(o) + kScalarValueOffset;
    switch (NumpyTypes::kSize[k]) {  // fixed widths: no call of memcpy
        case 8: std::memcpy(p, buf, 8); break;
        case 4: std::memcpy(p, buf, 4); break;
        default: std::memcpy(p, buf, 2); break;
    }
    return o;
}

namespace {

// The number of kind `kind` whose value's bytes (native order, at the kind's own width)
// begin at p (which need not be aligned).
sm::Num number_of(sm::Kind kind, const unsigned char *p) {
    // Narrow ints widen into `n.i`: int32 bytes of -1 give -1, while uint32 bytes of 0xFFFFFFFF
    // give 4294967295. u64 goes to `n.u` because it may exceed int64.
    sm::Num n{kind};
    switch (kind) {
        case sm::Kind::f64: std::memcpy(&n.d, p, sizeof(double)); break;
        case sm::Kind::i64: std::memcpy(&n.i, p, sizeof(std::int64_t)); break;
        case sm::Kind::i32: { std::int32_t v; std::memcpy(&v, p, sizeof v); n.i = v; break; }
        case sm::Kind::u16: { std::uint16_t v; std::memcpy(&v, p, sizeof v); n.i = v; break; }
        case sm::Kind::u32: { std::uint32_t v; std::memcpy(&v, p, sizeof v); n.i = v; break; }
        default: std::memcpy(&n.u, p, sizeof(std::uint64_t)); break;
    }
    return n;
}

}  // namespace

std::optional<sm::Num> numpy_number(const NumpyTypes &nt, py::handle h) {
    PyObject *o = h.ptr();
    PyTypeObject *t = Py_TYPE(o);
    // Only exact types match here; numpy.float64, a float subclass, has a different exact type and
    // reaches the numpy branches.
    if (t == &PyFloat_Type) return sm::Num{sm::Kind::py_float, PyFloat_AS_DOUBLE(o)};
    if (t == &PyLong_Type) {
        auto *l = reinterpret_cast<PyLongObject *>(o);
        if (PyUnstable_Long_IsCompact(l)) return sm::Num{sm::Kind::py_int, 0.0, PyUnstable_Long_CompactValue(l)};
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // Ints outside the exact range yield nullopt, leaving the arithmetic to Python.
        if (overflow || v > sm::kExactIntLimit || v < -sm::kExactIntLimit) return std::nullopt;
        return sm::Num{sm::Kind::py_int, 0.0, v};
    }
    if (t == nt.ndarray) {
        if (!nt.array_direct) return std::nullopt;  // numpy computes with it
        ArrayFields a = read_array_fields(o);
        if (a.nd != 0) return std::nullopt;
        // The dtype singletons are native-endian; the data of a view may be unaligned.
        const auto *data = reinterpret_cast<const unsigned char *>(a.data);
        // Only float64 and int64 0-d arrays are read, matched by identity with the table's dtype
        // objects; other dtypes give nullopt.
        for (sm::Kind kind : {sm::Kind::f64, sm::Kind::i64})
            if (a.descr == nt.descr[static_cast<int>(kind)]) return number_of(kind, data);
        return std::nullopt;
    }
    if (nt.direct) {
        // The scalar's value where numpy's layout puts it, read at its own width.
        const auto *p = reinterpret_cast<const unsigned char *>(o) + kScalarValueOffset;
        for (int k = 0; k < NumpyTypes::kCount; ++k)
            if (t == nt.type[k]) return number_of(static_cast<sm::Kind>(k), p);
        return std::nullopt;
    }
    // Without a verified layout, numpy's API copies the value into an aligned buffer first.
    for (int k = 0; k < NumpyTypes::kCount; ++k) {
        if (t != nt.type[k]) continue;
        alignas(8) unsigned char buf[8];
        read_scalar(nt, k, o, buf);
        return number_of(static_cast<sm::Kind>(k), buf);
    }
    return std::nullopt;
}

namespace {

// n's value at its numpy type's width, written to dst; false for a Python number.
bool write_value(const sm::Num &n, void *dst) {
    // Narrower kinds are truncated by static_cast to their own width before being written.
    switch (n.kind) {
        case sm::Kind::f64: std::memcpy(dst, &n.d, sizeof(double)); return true;
        case sm::Kind::i64: std::memcpy(dst, &n.i, sizeof(std::int64_t)); return true;
        case sm::Kind::i32: { auto v = static_cast<std::int32_t>(n.i); std::memcpy(dst, &v, sizeof v); return true; }
        case sm::Kind::u16: { auto v = static_cast<std::uint16_t>(n.i); std::memcpy(dst, &v, sizeof v); return true; }
        case sm::Kind::u32: { auto v = static_cast<std::uint32_t>(n.i); std::memcpy(dst, &v, sizeof v); return true; }
        case sm::Kind::u64: std::memcpy(dst, &n.u, sizeof(std::uint64_t)); return true;
        default: return false;
    }
}

}  // namespace

py::object numpy_scalar(const NumpyTypes &nt, const sm::Num &n) {
    // is_numpy keeps py_float and py_int from indexing the type table; those reach the fallback,
    // whose write_value rejects them.
    if (nt.direct && sm::is_numpy(n.kind)) {
        // The value written where numpy's layout holds it, at its type's width.
        PyTypeObject *t = nt.type[static_cast<int>(n.kind)];
        PyObject *o = t->tp_alloc(t, 0);
        if (!o) throw py::error_already_set();
        write_value(n, reinterpret_cast<char *>(o) + kScalarValueOffset);
        return py::reinterpret_steal<py::object>(o);
    }
    alignas(8) unsigned char buf[8];
    if (!write_value(n, buf)) throw std::logic_error("a Python number has no numpy scalar");
    return checked(make_scalar(nt, static_cast<int>(n.kind), buf));
}

// A borrowed reference to the table's objects, which live for the process.
py::object numpy_bool(const NumpyTypes &nt, bool b) { return py::reinterpret_borrow<py::object>(b ? nt.true_ : nt.false_); }

const NumpyTypes &numpy_types() {
    static NumpyTypes *table = nullptr;  // never freed: its references live as long as the process
    // The table is published only after both layout probes finish, so a returned table always has
    // its flags set.
    if (table) return *table;
    auto *nt = new NumpyTypes();
    py::module_ numpy = import("numpy");
    nt->api = &py::detail::npy_api::get();
    nt->ndarray = reinterpret_cast<PyTypeObject *>(py::object(numpy.attr("ndarray")).release().ptr());
    int k = 0;
    // The order must match sm::Kind numbering: indexes here are cast to Kind, and Kind values
    // index descr and type.
    for (const char *t : {"float64", "int64", "int32", "uint16", "uint32", "uint64"}) {
        py::object type = numpy.attr(t);
        nt->descr[k] = numpy.attr("dtype")(type).release().ptr();
        nt->type[k] = reinterpret_cast<PyTypeObject *>(type.release().ptr());
        ++k;
    }
    nt->bool_type = reinterpret_cast<PyTypeObject *>(py::object(numpy.attr("bool")).release().ptr());
    nt->true_ = py::object(numpy.attr("True_")).release().ptr();
    nt->false_ = py::object(numpy.attr("False_")).release().ptr();
    // The probes run last because they use the filled-in table.
    nt->direct = scalar_layout_holds(*nt);
    nt->array_direct = array_layout_holds(*nt);
    table = nt;
    return *table;
}

}  // namespace vsg
