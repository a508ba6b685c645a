// velmarin_sequence_generator.parameter.spline_parameter: frequency, phase and
// amplitude courses given as piecewise polynomials, which the quench hardware plays
// out with a cascade of fixed-point accumulators.
//
// A spline parameter holds an array of scipy PPoly objects over breakpoints counted in
// ticks of the quench hardware. Each polynomial becomes an int64 coefficient matrix
// (one column per segment): the integer start value and the forward differences in
// fixed point, highest difference first. Those matrices are what the document carries
// and what the accumulator replay checks tick by tick.
//
// The classes are plain classes made with type() on the JSONexportable base; their
// fields are real slots. The numerics (conversion, replay, document content) run in C++
// over the numpy buffers; evaluation, roots and spline construction are scipy's.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/interop.hpp"
#include "support/module_globals.hpp"
#include "support/lazy_names.hpp"
#include "support/values.hpp"
#include "support/numpy_scalars.hpp"
#include "support/recursion.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"
#include "velmarin_sequence_generator/parameter/parameter.hpp"

namespace vsg {

namespace {

// The module's namespace (the latest one executed); globals such as QuenchHardware,
// Time and Units are looked up there when they are used. Deliberately leaked.
ModuleGlobals g_globals;

// SplineParameter.ppoly_to_coeff (the class method object) and SplineParameter.__init__
// as the module defines them, kept with the classes.
PyObject *g_own_ppoly_to_coeff = nullptr;
PyObject *g_own_spline_init = nullptr;

py::object np() { return g_globals.get("np"); }

// scipy.interpolate takes longer to import than the rest of the package together, and
// only splines need it: the module binds CubicSpline and PPoly when first used.
LazyNames g_scipy_names("scipy.interpolate", {"CubicSpline", "PPoly"});

py::object scipy_global(const char *name) { return g_scipy_names.get(g_globals.dict(), name); }

py::object quench(const char *constant) { return g_globals.get("QuenchHardware").attr(constant); }

std::string str_of(py::handle o) { return utf8_text(o); }

std::string float_text(double v) { return str_of(py::float_(v)); }

// float(o) as a double.
double as_double(py::handle o) { return PyFloat_AS_DOUBLE(checked(PyNumber_Float(o.ptr())).ptr()); }

// o[:-1] and o[1:].
py::object all_but_last(py::handle o) { return o[py::slice(std::nullopt, -1, std::nullopt)]; }
py::object all_but_first(py::handle o) { return o[py::slice(1, std::nullopt, std::nullopt)]; }

// ---------------------------------------------------------------------------------
// Buffers

constexpr double kTwo16 = 65536.0;
constexpr double kTwo32 = 4294967296.0;
constexpr double kTwo48 = 281474976710656.0;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kUint32Max = 4294967295.0;
constexpr double kUint16Max = 65535.0;

// `obj` as a C-contiguous numpy array of T, converted by numpy only where the
// conversion is safe (an int array becomes float64, a float array never int64).
template <typename T>
py::array_t<T, py::array::c_style> contiguous(py::handle obj) {
    if (py::array_t<T, py::array::c_style>::check_(obj))
        return py::reinterpret_borrow<py::array_t<T, py::array::c_style>>(obj);
    py::object dtype = py::dtype::of<T>();
    py::object arr = np().attr("asarray")(obj).attr("astype")(dtype, py::arg("casting") = "safe",
                                                                 py::arg("copy") = false);
    return py::array_t<T, py::array::c_style | py::array::forcecast>(arr);
}

std::string shape_text(const py::array &a) { return str_of(a.attr("shape")); }

// A coefficient array must be a matrix: one row per coefficient, one column per segment.
void require_matrix(const py::array &a) {
    if (a.ndim() != 2)
        raise_value_error("PPoly coefficients of shape " + shape_text(a) +
                          " are no matrix of one row per coefficient and one column per segment!");
}

[[noreturn]] void raise_order(py::ssize_t k) {
    raise_value_error("PPoly with order " + std::to_string(k) + " can not be converted!");
}

bool supported_rows(py::ssize_t k) { return k == 1 || k == 2 || k == 4; }

// ---------------------------------------------------------------------------------
// Conversion between polynomial coefficients and accumulator coefficients

// A rounded double as a signed 64-bit coefficient; refused when it has no such value,
// naming the spline when the conversion is made for one.
std::int64_t to_coefficient(double v, py::ssize_t k, py::ssize_t row, py::handle spline) {
    if (!(v >= -kTwo63 && v < kTwo63))
        raise_value_error("PPoly with order " + std::to_string(k) + " gives " + float_text(v) + " in row " +
                          std::to_string(row) + (spline ? " for " + str_of(spline) : std::string()) +
                          ", which a signed 64-bit coefficient can not hold!");
    return static_cast<std::int64_t>(v);
}

py::object ppoly_to_coeff(py::handle ppoly, py::handle spline = py::handle()) {
    auto c = contiguous<double>(ppoly.attr("c"));
    require_matrix(c);
    const py::ssize_t k = c.shape(0), m = c.shape(1);
    if (!supported_rows(k)) raise_order(k);
    py::array_t<std::int64_t> res({k, m});
    auto in = c.unchecked<2>();
    auto out = res.mutable_unchecked<2>();
    for (py::ssize_t j = 0; j < m; ++j) {
        if (k == 1) {
            out(0, j) = to_coefficient(std::nearbyint(in(0, j)), k, 0, spline);
        } else if (k == 2) {
            out(1, j) = to_coefficient(std::nearbyint(in(1, j)), k, 1, spline);
            out(0, j) = to_coefficient(std::nearbyint(in(0, j) * kTwo16), k, 0, spline);
        } else {
            // Each row is rounded up and stored before the next one reads it back.
            out(0, j) = to_coefficient(std::ceil((in(0, j) * 6.0) * kTwo48), k, 0, spline);
            const double r0 = static_cast<double>(out(0, j));
            out(1, j) = to_coefficient(std::ceil(r0 / kTwo16 + (2.0 * in(1, j)) * kTwo32), k, 1, spline);
            const double r1 = static_cast<double>(out(1, j));
            const double third = -1.0 / 3.0;
            out(2, j) = to_coefficient(std::ceil(((third * r0) / kTwo32 + (0.5 * r1) / kTwo16) + in(2, j) * kTwo16),
                                       k, 2, spline);
            out(3, j) = to_coefficient(std::ceil(in(3, j)), k, 3, spline);
        }
    }
    return res;
}

// The inverse, in numpy's arithmetic on the rows of whatever array `coeff` is.
py::object coeff_to_ppoly(py::handle coeff, py::handle x) {
    py::array a = np().attr("asarray")(coeff);
    require_matrix(a);
    const py::ssize_t k = a.shape(0);
    if (!supported_rows(k))
        raise_value_error("Coefficients with order " + std::to_string(k) + " can not be converted!");
    py::object c = np().attr("zeros")(a.attr("shape"));
    auto row = [&](int r) { return py::object(a[py::int_(r)]); };
    auto set = [&](int r, py::handle v) { c[py::int_(r)] = v; };
    py::float_ two16(kTwo16), two32(kTwo32), two48(kTwo48);
    if (k == 1) {
        set(0, row(0));
    } else if (k == 2) {
        set(0, div(row(0), two16));
        set(1, row(1));
    } else {
        set(0, div(div(row(0), py::float_(6.0)), two48));
        set(1, div(sub(div(row(1), two32), div(row(0), two48)), py::float_(2.0)));
        py::object r2 = sub(div(row(2), two16), div(mul(py::float_(0.5), row(1)), two32));
        set(2, add(r2, div(mul(py::float_(0.3333333333333333), row(0)), two48)));
        set(3, row(3));
    }
    return scipy_global("PPoly")(c, x);
}

// ---------------------------------------------------------------------------------
// Breakpoints and segment lengths as the hardware fields hold them

// A breakpoint as an unsigned 32-bit tick count (truncated towards zero).
std::uint32_t breakpoint_ticks(double b, const std::string &name) {
    const double t = std::trunc(b);
    if (!(t >= 0.0 && t <= kUint32Max))
        raise_value_error("PPoly breakpoint " + float_text(b) + " for " + name +
                          " lies outside 0 to 4294967295 ticks!");
    return static_cast<std::uint32_t>(t);
}

[[noreturn]] void raise_not_increasing(double b, const std::string &name) {
    raise_value_error("PPoly breakpoints for " + name + " do not rise at " + float_text(b) + "!");
}

// ---------------------------------------------------------------------------------
// The accumulator cascade

// Signed 256-bit integers (two's complement in four 64-bit limbs): wide enough for any
// register of a segment of up to 2**32 ticks, used where 128 bits might not be.
struct Wide {
    std::uint64_t w[4];
};

Wide wide(__int128 v) {
    const std::uint64_t ext = v < 0 ? ~std::uint64_t{0} : 0;
    return Wide{{static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(static_cast<unsigned __int128>(v) >> 64),
                 ext, ext}};
}

void add_to(Wide &a, const Wide &b) {
    unsigned __int128 carry = 0;
    for (int i = 0; i < 4; ++i) {
        carry += static_cast<unsigned __int128>(a.w[i]) + b.w[i];
        a.w[i] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
    }
}

// Where a register lies against the output range: the output (value >> 48) is within
// 0 ... 65535 exactly when the value is within 0 ... 2**64 - 1.
int range_of(const Wide &a) {
    if (a.w[3] >> 63) return -1;
    return (a.w[1] | a.w[2] | a.w[3]) ? 1 : 0;
}

void add_to(__int128 &a, const __int128 &b) { a += b; }

int range_of(const __int128 &a) {
    if (a < 0) return -1;
    return (a >> 64) != 0 ? 1 : 0;
}

__int128 make_reg(__int128 v, __int128 *) { return v; }
Wide make_reg(__int128 v, Wide *) { return wide(v); }

enum class Outcome { passed, overflow, underflow };

// Replays one segment of n ticks: regs[0] is the value, regs[i] its i-th difference,
// all aligned to 48 fraction bits. Only the registers live in memory, whatever n is.
template <typename Acc, int K>
int replay_segment(const __int128 *start, std::uint64_t n, bool &overflow) {
    Acc regs[K];
    for (int i = 0; i < K; ++i) regs[i] = make_reg(start[i], static_cast<Acc *>(nullptr));
    for (std::uint64_t t = 0; t < n; ++t) {
        const int r = range_of(regs[0]);
        if (r < 0) return -1;
        if (r > 0) overflow = true;
        if (t + 1 == n) break;  // leaving at the last tick keeps the step below free of selects
        for (int i = 0; i + 1 < K; ++i) add_to(regs[i], regs[i + 1]);
    }
    return 0;
}

template <int K>
int replay_segment(const __int128 *start, std::uint64_t n, bool &overflow) {
    // No register exceeds the sum of |start[i]| * n**i; below 2**120 (a margin for the
    // rounding of this estimate) 128 bits hold every value exactly.
    double bound = 0.0, power = 1.0;
    for (int i = 0; i < K; ++i) {
        const __int128 s = start[i] < 0 ? -start[i] : start[i];
        bound += static_cast<double>(s) * power;
        power *= static_cast<double>(n);
    }
    if (bound < 0x1p120) return replay_segment<__int128, K>(start, n, overflow);
    return replay_segment<Wide, K>(start, n, overflow);
}

// The cascade over all segments of one coefficient matrix (k rows, m columns, row
// major) with breakpoints already checked and converted to ticks. Each segment starts
// afresh from its own column; row o enters shifted left by 16 * o bits. An underflow
// anywhere decides the outcome; an overflow only when no underflow follows.
Outcome replay_cascade(const std::int64_t *coeff, int k, py::ssize_t m, const std::uint32_t *ticks) {
    bool overflow = false;
    __int128 start[4];
    for (py::ssize_t j = 0; j < m; ++j) {
        for (int i = 0; i < k; ++i) {
            const int row = k - 1 - i;  // register i comes from row k - 1 - i
            start[i] = static_cast<__int128>(coeff[row * m + j]) * (static_cast<__int128>(1) << (16 * row));
        }
        const std::uint64_t n = ticks[j + 1] - ticks[j];
        int r = 0;
        switch (k) {
            case 1: r = replay_segment<1>(start, n, overflow); break;
            case 2: r = replay_segment<2>(start, n, overflow); break;
            default: r = replay_segment<4>(start, n, overflow); break;
        }
        if (r < 0) return Outcome::underflow;
    }
    return overflow ? Outcome::overflow : Outcome::passed;
}

// ---------------------------------------------------------------------------------
// Class methods of the accumulator test

// The raw bytes of an array in row-major order, as an object the hash reads directly.
py::object raw_bytes(py::handle a) {
    if (py::isinstance<py::array>(a) && (py::reinterpret_borrow<py::array>(a).flags() & py::array::c_style))
        return py::reinterpret_borrow<py::object>(a);
    return np().attr("ascontiguousarray")(a);
}

py::object generate_cache_key(py::handle coeff, py::handle x) {
    py::object h = g_globals.get("hashlib").attr("sha256")(raw_bytes(coeff));
    h.attr("update")(raw_bytes(x));
    return h.attr("hexdigest")();
}

// Breakpoints as tick counts, checked to fit their field and to rise.
std::vector<std::uint32_t> ticks_of(const py::array_t<double, py::array::c_style> &x, const std::string &name) {
    std::vector<std::uint32_t> ticks(static_cast<std::size_t>(x.size()));
    const double *b = x.data();
    for (py::ssize_t j = 0; j < x.size(); ++j) {
        ticks[j] = breakpoint_ticks(b[j], name);
        if (j > 0 && ticks[j] < ticks[j - 1]) raise_not_increasing(b[j], name);
    }
    return ticks;
}

void require_breakpoints(const py::array &coeff, const py::array &x) {
    if (x.ndim() != 1 || x.size() != coeff.shape(1) + 1)
        raise_value_error("PPoly coefficients of shape " + shape_text(coeff) + " do not fit breakpoints of shape " +
                          shape_text(x) + "!");
}

void test_ppoly_coeff(py::handle cls, py::handle coeff, py::handle x, py::handle name) {
    py::object key = cls.attr("_generate_cache_key")(coeff, x);
    py::object cache = cls.attr("_test_ppoly_coeff_cache");
    if (PySequence_Contains(cache.ptr(), key.ptr()) == 1) return;
    if (PyErr_Occurred()) throw py::error_already_set();

    const std::string name_text = str_of(name);
    auto c = contiguous<std::int64_t>(coeff);
    auto b = contiguous<double>(x);
    require_matrix(c);
    require_breakpoints(c, b);
    if (!supported_rows(c.shape(0))) raise_order(c.shape(0));
    std::vector<std::uint32_t> ticks = ticks_of(b, name_text);

    Outcome outcome = replay_cascade(c.data(), static_cast<int>(c.shape(0)), c.shape(1), ticks.data());
    if (outcome == Outcome::underflow) raise_value_error("PPoly accumulator underflow for " + name_text + "!");
    if (outcome == Outcome::overflow) raise_value_error("PPoly accumulator overflow for " + name_text + "!");
    cache[key] = py::bool_(true);
}

// The roots at which `shifted` (the polynomial minus a limit) lies on the wrong side
// (`side` -1: below, +1: above) next to the root, among the roots strictly inside the
// breakpoint range. The sign between two neighbouring roots is read at their midpoint.
py::object violating_roots(py::handle shifted, int side) {
    py::object numpy = np();
    py::object x = shifted.attr("x");
    py::object first = x[py::int_(0)], last = x[py::int_(-1)];
    py::object roots = shifted.attr("roots")();
    py::object inside = numpy.attr("logical_and")(cmp(roots, first, Py_GT), cmp(roots, last, Py_LT));
    py::object kept = numpy.attr("unique")(roots[inside]);
    const py::ssize_t n = py::len(kept);
    if (n == 0) return kept;
    py::object edges = numpy.attr("concatenate")(py::make_tuple(numpy.attr("atleast_1d")(first), kept,
                                                                numpy.attr("atleast_1d")(last)));
    py::object mids = div(add(all_but_last(edges), all_but_first(edges)), py::float_(2.0));
    py::object values = shifted(mids);
    py::object wrong = side < 0 ? cmp(values, py::int_(0), Py_LT) : cmp(values, py::int_(0), Py_GT);
    // Root i lies between the intervals i and i + 1 of the midpoints.
    py::object before = all_but_last(wrong), after = all_but_first(wrong);
    return kept[numpy.attr("logical_or")(before, after)];
}

void test_ppoly_roots(py::handle ppoly, py::handle min_val, py::handle max_val, py::handle name) {
    const double limits[2] = {as_double(min_val), as_double(max_val)};
    const char *words[2] = {"minimum", "maximum"};
    py::handle given[2] = {min_val, max_val};
    for (int i = 0; i < 2; ++i) {
        // The caller's polynomial stays untouched: the shift is made on a copy.
        py::object shifted = g_globals.get("copy").attr("deepcopy")(ppoly);
        py::object c = np().attr("array")(ppoly.attr("c"), py::arg("copy") = true);
        c[py::int_(-1)] = sub(c[py::int_(-1)], py::float_(limits[i]));
        py::setattr(shifted, "c", c);
        py::object times = violating_roots(shifted, i == 0 ? -1 : 1);
        if (py::len(times) == 0) continue;
        py::object values = ppoly(times);
        raise_value_error("PPoly for " + str_of(name) + " exceeds " + words[i] + " value " + str_of(given[i]) +
                          " with value " + str_of(values) + " at times " + str_of(times));
    }
}

// A time axis or a start and end value of a spline's course must be a parameter of its
// quantity (`example` shows one): what is none is refused naming the argument (`where`).
void require_course_argument(py::handle value, const char *quantity, const std::string &where, const char *example) {
    const QuantityKind *given = quantity_kind(value);
    if (given) {
        if (std::string_view(given->quantity) != quantity) refuse_other_quantity(value, *given, quantity, where);
        return;
    }
    if (is_plain_value(value) || !has_attribute(value, value_name()))
        refuse_argument(where, a_parameter_of(quantity) + " such as " + example, value);
}

void check_min_shape_interval(py::handle time) {
    require_course_argument(time, "time", "SplineParameter.check_min_shape_interval() argument 'time'",
                            "Time([0, 40, 80], Units.ns)");
    py::object numpy = np();
    py::object minimum = numpy.attr("array")(quench("_time_min_shaping_interval_ns"), numpy.attr("uint64"));
    py::object intervals = numpy.attr("diff")(time.attr("_value"));
    if (truth(numpy.attr("any")(cmp(intervals, minimum, Py_LT))))
        raise_value_error("Given time intervals " + str_of(intervals) + " are below minimum time interval " +
                          str_of(minimum));
}

// ---------------------------------------------------------------------------------
// The spline parameter

// The polynomials of a spline in flattened order.
py::list flat_polynomials(py::handle ppoly) { return np().attr("ravel")(ppoly).attr("tolist")(); }

py::ssize_t row_count(py::handle poly) {
    py::tuple shape = np().attr("shape")(poly.attr("c"));
    if (shape.size() == 0) raise_value_error("PPoly coefficients must have one row per coefficient!");
    return shape[0].cast<py::ssize_t>();
}

void spline_init(py::handle self, py::handle ppoly, py::handle name, py::handle max_order) {
    exportable_type().attr("__init__")(self, name);
    py::object numpy = np();
    py::list polys = flat_polynomials(ppoly);
    py::object shape = numpy.attr("shape")(ppoly);
    std::vector<py::ssize_t> rows;
    py::list last_breakpoints;
    for (py::handle p : polys) {
        rows.push_back(row_count(p));
        last_breakpoints.append(p.attr("x")[py::int_(-1)]);
    }
    if (rows.empty()) raise_value_error("Provided polynomial array holds no polynomial!");
    py::ssize_t largest = 0;
    for (py::ssize_t k : rows) largest = std::max(largest, k);
    if (truth(cmp(py::int_(largest), add(max_order, py::int_(1)), Py_GT)))
        raise_value_error("Provided polynomial order of " + std::to_string(largest) +
                          " is largerthan max permissible order of " + str_of(max_order) +
                          "provide a polynomial of lower order.");

    py::setattr(self, "_ppoly", ppoly);
    // A last breakpoint that no tick count holds gives no shaping time.
    for (py::handle b : last_breakpoints) {
        const double d = as_double(b), t = std::trunc(d);
        if (!(t >= 0.0 && t <= kUint32Max)) breakpoint_ticks(d, str_of(name));
    }
    py::object last = numpy.attr("array")(last_breakpoints, numpy.attr("float64")).attr("reshape")(shape);
    py::object ns = add(quench("_time_min_shaping_ns"), mul(last, quench("_time_resolution_ns")));
    py::setattr(self, "_shaping_time", g_globals.get("Time")(ns, g_globals.get("Units").attr("ns")));
    py::list row_list;
    for (py::ssize_t k : rows) row_list.append(py::int_(k));
    py::setattr(self, "_order", numpy.attr("array")(row_list, numpy.attr("int64")).attr("reshape")(shape));
    py::list coeffs, xs;
    // The conversion through the object; the module's own one names the spline when it
    // refuses a coefficient.
    py::handle convert_name = interned("ppoly_to_coeff");
    const bool own = g_own_ppoly_to_coeff && finds_own(self, convert_name, g_own_ppoly_to_coeff);
    py::object convert = own ? py::object() : py::object(self.attr(convert_name));
    for (py::handle p : polys) coeffs.append(own ? ppoly_to_coeff(p, name) : convert(p));
    py::setattr(self, "_coeff", coeffs);
    for (py::handle p : polys) xs.append(p.attr("x"));
    py::setattr(self, "_x", xs);
}

// The numpy scalar types of the document's fields, by their index in NumpyTypes.
template <typename T>
constexpr int scalar_kind();
template <>
constexpr int scalar_kind<std::int64_t>() { return 1; }
template <>
constexpr int scalar_kind<std::uint16_t>() { return 3; }
template <>
constexpr int scalar_kind<std::uint32_t>() { return 4; }

// One value of the document content: per polynomial the tuple of a row's numpy scalars.
template <typename T>
py::object row_tuple(const std::vector<T> &values) {
    const NumpyTypes &nt = numpy_types();
    py::tuple row(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        T v = values[i];
        PyObject *scalar = make_scalar(nt, scalar_kind<T>(), reinterpret_cast<const unsigned char *>(&v));
        if (!scalar) throw py::error_already_set();
        PyTuple_SET_ITEM(row.ptr(), static_cast<py::ssize_t>(i), scalar);
    }
    return row;
}

py::object content_v(py::handle self) {
    const std::string name = str_of(self.attr("_name"));
    py::list coeffs = self.attr("_coeff");
    py::list xs = self.attr("_x");
    py::list polys = flat_polynomials(self.attr("_ppoly"));
    const auto count = static_cast<py::ssize_t>(py::len(coeffs));
    if (count == 0 || py::len(xs) != py::len(coeffs) || py::len(polys) != py::len(coeffs))
        raise_value_error("Spline " + name + " holds no coefficients for its polynomials!");

    // First pass: per polynomial its segment lengths, start and end values and its
    // differences (exact int64, highest order last), each checked against its field.
    std::vector<std::vector<std::uint16_t>> length_rows;
    std::vector<std::vector<std::uint32_t>> starts;
    std::vector<std::vector<std::vector<std::int64_t>>> diffs;  // [poly][order - 1][segment]
    py::ssize_t k = 0, m = 0;
    for (py::ssize_t p = 0; p < count; ++p) {
        auto c = contiguous<std::int64_t>(coeffs[p]);
        auto b = contiguous<double>(xs[p]);
        require_matrix(c);
        require_breakpoints(c, b);
        if (p > 0 && c.shape(0) != k)
            raise_value_error("Polynomials of " + name + " differ in their number of coefficients!");
        if (p > 0 && c.shape(1) != m)
            raise_value_error("Polynomials of " + name + " differ in their number of breakpoints!");
        k = c.shape(0);
        m = c.shape(1);
        if (k < 1) raise_order(k);
        const double *bp = b.data();
        for (py::ssize_t j = 0; j <= m; ++j) breakpoint_ticks(bp[j], name);
        std::vector<std::uint16_t> len(static_cast<std::size_t>(m + 1), 0);
        for (py::ssize_t j = 0; j < m; ++j) {
            const double d = std::trunc(bp[j + 1] - bp[j]);
            if (d < 0.0) raise_not_increasing(bp[j + 1], name);
            if (d > kUint16Max)
                raise_value_error("PPoly segment of " + float_text(bp[j + 1] - bp[j]) + " ticks for " + name +
                                  " lies outside 0 to 65535 ticks!");
            len[j] = static_cast<std::uint16_t>(d);
        }
        length_rows.push_back(std::move(len));

        const std::int64_t *cd = c.data();
        std::vector<std::uint32_t> start(static_cast<std::size_t>(m + 1));
        auto fits = [&](double v) {
            const double t = std::trunc(v);
            if (!(t >= 0.0 && t <= kUint32Max))
                raise_value_error("PPoly value " + float_text(v) + " for " + name +
                                  " lies outside 0 to 4294967295!");
            return static_cast<std::uint32_t>(t);
        };
        for (py::ssize_t j = 0; j < m; ++j) {
            const std::int64_t s = cd[(k - 1) * m + j];
            if (s < 0 || s > static_cast<std::int64_t>(kUint32Max))
                raise_value_error("PPoly value " + std::to_string(s) + " for " + name +
                                  " lies outside 0 to 4294967295!");
            start[j] = static_cast<std::uint32_t>(s);
        }
        py::object end = polys[p](xs[p][py::int_(-1)]);
        start[m] = fits(as_double(end));
        starts.push_back(std::move(start));

        std::vector<std::vector<std::int64_t>> d(static_cast<std::size_t>(k - 1));
        for (py::ssize_t order = 1; order < k; ++order) {
            auto &row = d[order - 1];
            row.assign(static_cast<std::size_t>(m + 1), 0);
            for (py::ssize_t j = 0; j < m; ++j) row[j] = cd[(k - 1 - order) * m + j];
        }
        diffs.push_back(std::move(d));
    }

    // Second pass: the interval test over every segment but the appended last column.
    py::object limit = div(quench("_time_min_shaping_interval_ns"), quench("_time_resolution_ns"));
    const double limit_ticks = as_double(limit);
    for (const auto &row : length_rows) {
        for (std::size_t j = 0; j + 1 < row.size(); ++j) {
            if (static_cast<double>(row[j]) < limit_ticks) {
                py::list lengths;  // the rows as uint16 arrays, in numpy's text form
                for (const auto &r : length_rows)
                    lengths.append(py::array_t<std::uint16_t>(static_cast<py::ssize_t>(r.size()), r.data()));
                raise_value_error("Given time intervals " + str_of(lengths) + " are below minimum time interval" +
                                  str_of(limit) + " for shaping!");
            }
        }
    }

    if (!supported_rows(k)) raise_order(k);
    py::list segment_length, x0;
    std::vector<py::list> x(3);
    for (py::ssize_t p = 0; p < count; ++p) {
        segment_length.append(row_tuple(length_rows[p]));
        x0.append(row_tuple(starts[p]));
        for (py::ssize_t order = 1; order < k; ++order) x[order - 1].append(row_tuple(diffs[p][order - 1]));
    }
    auto present = [&](py::ssize_t order) -> py::object {
        if (order >= k) return py::none();
        return checked(PyList_AsTuple(x[order - 1].ptr()));
    };
    return py::make_tuple(checked(PyList_AsTuple(segment_length.ptr())), checked(PyList_AsTuple(x0.ptr())),
                          present(1), present(2), present(3));
}

// ---------------------------------------------------------------------------------
// The kinds

// `ppoly` as an array of polynomial objects: one polynomial a zero-dimensional array,
// a list a one-dimensional array, an array a new array of its shape with its objects.
py::object polynomial_array(py::handle ppoly) {
    py::object numpy = np();
    py::object object_dtype = py::module_::import("builtins").attr("object");
    if (PyList_Check(ppoly.ptr())) {
        py::object arr = numpy.attr("empty")(py::len(ppoly), object_dtype);
        for (std::size_t i = 0; i < py::len(ppoly); ++i) arr[py::int_(i)] = ppoly[py::int_(i)];
        return arr;
    }
    if (py::isinstance(ppoly, numpy.attr("ndarray"))) {
        py::object arr = numpy.attr("empty")(ppoly.attr("shape"), object_dtype);
        arr[py::ellipsis()] = ppoly;
        return arr;
    }
    py::object arr = numpy.attr("empty")(py::tuple(), object_dtype);
    arr[py::tuple()] = ppoly;
    return arr;
}

// super(kind, self).__init__(array, name, interpolator_max_order=<the kind's maximum>),
// then the accumulator test of every polynomial where the kind runs it.
void kind_init(py::handle kind, py::handle self, py::handle ppoly, py::handle name, const char *max_order,
               bool tested) {
    py::object polys = polynomial_array(ppoly);
    py::object max = quench(max_order);
    py::handle init = interned("__init__");
    if (g_own_spline_init && super_finds(kind, self, init, g_own_spline_init)) {
        spline_init(self, polys, name, max);
    } else {
        py::object builtins_super = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PySuper_Type));
        builtins_super(kind, self).attr(init)(polys, name, py::arg("interpolator_max_order") = max);
    }
    if (!tested) return;
    py::list coeffs = self.attr("_coeff");
    py::list xs = self.attr("_x");
    py::object test = self.attr("test_ppoly_coeff");
    for (std::size_t i = 0; i < py::len(coeffs); ++i) test(coeffs[i], xs[i], name);
}

// The breakpoints (in quench ticks) and the values of a generated course: the shape
// function over the normalised positions, scaled from the start to the end value.
std::pair<py::object, py::object> course(py::handle cls, py::handle function, py::handle time, py::handle param,
                                         const char *arg, const char *quantity, const char *example) {
    const std::string where = utf8_text(cls.attr("__name__")) + ".generate_spline() argument '";
    require_course_argument(time, "time", where + "time'", "Time([0, 40, 80], Units.ns), the times of the course");
    require_course_argument(param, quantity, where + arg + "'", example);
    cls.attr("check_min_shape_interval")(time);
    py::object numpy = np();
    py::object x = div(time.attr("_value"), quench("_time_resolution_ns"));
    py::object value = param.attr("_value");
    py::object start = value[py::int_(0)];
    py::object end = numpy.attr("float64")(value[py::int_(1)]);
    py::object shape = function(div(x, x[py::int_(-1)]));
    py::object y = add(mul(shape, sub(end, start)), start);
    return {x, y};
}

// What sets the three kinds apart.
struct Kind {
    const char *name, *typename_;
    const char *max_order;  // the QuenchHardware constant of the highest degree
    bool tested;            // whether the constructor runs the accumulator test
    const char *value_arg;  // the generator's value parameter and its class
    const char *value_type;
    const char *quantity;   // its quantity, and a value of it as a script writes one
    const char *example;
    // The generated polynomial's coefficient rows from the breakpoints and values.
    py::object (*coefficients)(py::handle x, py::handle y);
};

// A piecewise linear course through the points: slopes, then start values.
py::object linear_rows(py::handle x, py::handle y) {
    py::object numpy = np();
    py::object slopes = div(numpy.attr("diff")(y), numpy.attr("diff")(x));
    return numpy.attr("array")(py::make_tuple(slopes, all_but_last(y)));
}

// A staircase: each segment holds the value of its end point.
py::object constant_rows(py::handle, py::handle y) { return np().attr("array")(py::make_tuple(all_but_first(y))); }

const Kind kFreq{"FreqSpline", "freq_spline_parameter", "_freq_interpolator_max_order", true, "freq", "Freq", "freq",
                 "Freq([100, 110], Units.MHz), the values at the start and at the end", linear_rows};
const Kind kPhase{"PhaseSpline", "phase_spline_parameter", "_phase_interpolator_max_order", false, "phase", "Phase",
                  "phase", "Phase([0, 90], Units.degree), the values at the start and at the end", constant_rows};
const Kind kAmp{"AmpSpline", "amp_spline_parameter", "_amp_interpolator_max_order", true, "amp", "Amp", "amp",
                "Amp([0, 40], Units.percent), the values at the start and at the end", nullptr};

void def_kind_init(py::handle cls, const Kind &kind) {
    const Kind *k = &kind;
    py::handle kind_cls = cls;  // the class outlives its methods
    def_method(
        cls, "__init__", {{"ppoly", "PPoly | list[PPoly] | np.ndarray"}, {"name", "str"}, {"return", "None"}},
        [k, kind_cls](py::handle self, py::handle ppoly, py::handle name) {
            kind_init(kind_cls, self, ppoly, name, k->max_order, k->tested);
        },
        py::arg("ppoly"), py::arg("name") = "");
}

py::object new_class(py::module_ m, const char *name, py::handle base, std::initializer_list<const char *> methods,
                     py::dict ns) {
    for (const char *method : methods) ns[method] = py::none();  // keeps the order of the class body
    py::object cls = make_class(m, name, py::make_tuple(base), ns);
    m.attr(name) = cls;
    return cls;
}

py::dict kind_namespace(const char *typename_) {
    py::dict ns;
    ns["__slots__"] = py::tuple();
    ns["typename"] = py::str(typename_);
    ns["_instances"] = py::dict();
    ns["_instance_dict"] = py::dict();
    return ns;
}

void define_classes(py::module_ m) {
    // --- SplineParameter ------------------------------------------------------------
    py::dict ns;
    py::dict annotations;
    annotations["_test_ppoly_coeff_cache"] = "ClassVar[dict[str, bool]]";
    ns["__annotations__"] = annotations;
    ns["__slots__"] = py::make_tuple("_coeff", "_order", "_ppoly", "_shaping_time", "_x");
    ns["_test_ppoly_coeff_cache"] = py::dict();
    py::object base = new_class(m, "SplineParameter", exportable_type(),
                                {"__init__", "order", "check_min_shape_interval", "ppoly_to_coeff", "coeff_to_ppoly",
                                 "content_v", "content_k", "__repr__", "test_ppoly_roots", "_generate_cache_key",
                                 "test_ppoly_coeff"},
                                ns);

    py::object own_init = def_method(
        base, "__init__",
        {{"ppoly", "np.ndarray"}, {"name", "str"}, {"interpolator_max_order", "int"}, {"return", "None"}},
        [](py::handle self, py::handle ppoly, py::handle name, py::handle interpolator_max_order) {
            spline_init(self, ppoly, name, interpolator_max_order);
        },
        py::arg("ppoly"), py::arg("name") = "", py::arg("interpolator_max_order") = 3);
    Py_XSETREF(g_own_spline_init, own_init.release().ptr());
    def_method(base, "order", {{"return", "np.ndarray"}}, [](py::handle self) { return self.attr("_order"); });
    def_classmethod(
        base, "check_min_shape_interval", {{"time", "Time"}, {"return", "None"}},
        [](py::handle, py::handle time) { check_min_shape_interval(time); },
        py::arg("cls"), py::arg("time"));
    py::object own_convert = def_classmethod(
        base, "ppoly_to_coeff", {{"ppoly", "PPoly"}, {"return", "np.ndarray"}},
        [](py::handle, py::handle ppoly) { return ppoly_to_coeff(ppoly); }, py::arg("cls"), py::arg("ppoly"));
    Py_XSETREF(g_own_ppoly_to_coeff, own_convert.release().ptr());
    def_classmethod(
        base, "coeff_to_ppoly", {{"coeff", "np.ndarray"}, {"x", "np.ndarray"}, {"return", "PPoly"}},
        [](py::handle, py::handle coeff, py::handle x) { return coeff_to_ppoly(coeff, x); },
        py::arg("cls"), py::arg("coeff"), py::arg("x"));
    def_method(base, "content_v", {{"return", "tuple"}}, [](py::handle self) { return content_v(self); });
    def_method(base, "content_k", {{"return", "tuple"}},
               [](py::handle) { return py::make_tuple("segment_length", "x0", "x1", "x2", "x3"); });
    def_method(base, "__repr__", {{"return", "str"}}, [](py::handle self) {
        // (A polynomial set to the spline itself, or to what holds it, comes back here.)
        RecursionGuard guard(" while getting the repr of a spline");
        return py::str(self.attr("_ppoly"));
    });
    def_classmethod(
        base, "test_ppoly_roots",
        {{"ppoly", "PPoly"}, {"min_val", "float"}, {"max_val", "float"}, {"name", "str"}, {"return", "None"}},
        [](py::handle, py::handle ppoly, py::handle min_val, py::handle max_val, py::handle name) {
            test_ppoly_roots(ppoly, min_val, max_val, name);
        },
        py::arg("cls"), py::arg("ppoly"), py::arg("min_val"), py::arg("max_val"), py::arg("name") = "");
    def_classmethod(
        base, "_generate_cache_key", {{"coeff", "np.ndarray"}, {"x", "np.ndarray"}, {"return", "str"}},
        [](py::handle, py::handle coeff, py::handle x) { return generate_cache_key(coeff, x); },
        py::arg("cls"), py::arg("coeff"), py::arg("x"));
    def_classmethod(
        base, "test_ppoly_coeff",
        [](py::handle cls, py::handle coeff, py::handle x, py::handle name) { test_ppoly_coeff(cls, coeff, x, name); },
        py::arg("cls"), py::arg("coeff"), py::arg("x"), py::arg("name"));

    // --- FreqSpline and PhaseSpline ---------------------------------------------------
    for (const Kind *kind : {&kFreq, &kPhase}) {
        py::object cls = new_class(m, kind->name, base, {"generate_spline", "__init__"}, kind_namespace(kind->typename_));
        def_classmethod(
            cls, "generate_spline", {{"time", "Time"}, {kind->value_arg, kind->value_type}, {"return", "PPoly"}},
            [kind](py::handle cls, py::handle function, py::handle time, py::handle value) {
                auto [x, y] = course(cls, function, time, value, kind->value_arg, kind->quantity, kind->example);
                return scipy_global("PPoly")(kind->coefficients(x, y), x);
            },
            py::arg("cls"), py::arg("function"), py::arg("time"), py::arg(kind->value_arg));
        def_kind_init(cls, *kind);
    }

    // --- AmpSpline --------------------------------------------------------------------
    py::object amp = new_class(m, kAmp.name, base, {"generate_spline", "__init__"}, kind_namespace(kAmp.typename_));
    def_classmethod(
        amp, "generate_spline", {{"time", "Time"}, {"amp", "Amp"}, {"return", "PPoly"}},
        [](py::handle cls, py::handle function, py::handle time, py::handle amp, py::handle bc_type) {
            auto [x, y] = course(cls, function, time, amp, kAmp.value_arg, kAmp.quantity, kAmp.example);
            // Amplitude words are played with two more bits: 100 % becomes 4 * 16383.
            return scipy_global("CubicSpline")(x, mul(y, py::int_(4)), py::arg("bc_type") = bc_type);
        },
        py::arg("cls"), py::arg("function"), py::arg("time"), py::arg("amp"), py::arg("bc_type") = "clamped");
    def_kind_init(amp, kAmp);

    // --- Docstrings ---------------------------------------------------------------------
    document(base,
             "Base of the spline parameters: a frequency, phase or amplitude course that the Quench\n"
             "hardware plays along piecewise polynomials with fixed-point accumulators.\n\n"
             "``SplineParameter(ppoly, name=\"\", interpolator_max_order=3)``: ``ppoly`` is an array of\n"
             "scipy PPoly objects with breakpoints in Quench ticks (4 ns) and values in machine words.\n"
             "Each polynomial is converted to integer accumulator coefficients. Raises ValueError for\n"
             "a polynomial of a higher order than ``interpolator_max_order``, for breakpoints that do\n"
             "not rise or do not fit the hardware, and for values out of the word range.",
             {
                 {"order", "Return the number of coefficients of each polynomial, as an array."},
                 {"check_min_shape_interval",
                  "Raise ValueError when a step of the time axis ``time`` (a Time) is shorter than the\n"
                  "hardware's minimum shaping interval."},
                 {"ppoly_to_coeff",
                  "Return the integer accumulator coefficients (start value and fixed-point forward\n"
                  "differences per segment) of the PPoly ``ppoly``; raises ValueError for an order other\n"
                  "than 1, 2 or 4 coefficient rows or a value that does not fit."},
                 {"coeff_to_ppoly",
                  "Return the PPoly that the accumulator coefficients ``coeff`` describe over the\n"
                  "breakpoints ``x``."},
                 {"content_v", "Return the spline's content values: segment lengths and the rows x0 to x3."},
                 {"content_k", "Return the keys of the spline's document entry."},
                 {"test_ppoly_roots",
                  "Raise ValueError when the PPoly ``ppoly`` leaves the range ``min_val`` to ``max_val``\n"
                  "anywhere along its breakpoints; ``name`` names the spline in the message."},
                 {"test_ppoly_coeff",
                  "Replay the hardware's accumulators over the coefficients ``coeff`` and breakpoints\n"
                  "``x``; raise ValueError when an output leaves 0 to 65535 (``name`` names the spline).\n"
                  "Results are cached per coefficient set."},
             });
    const char *generate_doc =
        "Return the polynomial of a course from the start to the end value of the value\n"
        "parameter (elements 0 and 1 of its words) along the time axis ``time`` (a Time, rising,\n"
        "steps of at least the minimum shaping interval): ``function`` maps the positions scaled\n"
        "to end at 1 onto the course's fraction (0 at the start value, 1 at the end value).\n"
        "Pass the result to the class to make the spline. Raises ValueError for too short steps.";
    document(m.attr("FreqSpline"),
             "A frequency course along piecewise polynomials of up to 2 coefficients.\n\n"
             "``FreqSpline(ppoly, name=\"\")``: ``ppoly`` is a PPoly, a list or an array of them (breakpoints\n"
             "in 4 ns ticks, values in frequency words). The accumulator output is checked for every\n"
             "polynomial (ValueError when it leaves the word range).");
    set_doc(m.attr("FreqSpline").attr("__dict__")["generate_spline"],
            (std::string(generate_doc) + "\n\nFreqSpline: a piecewise linear ramp through the points.").c_str());
    document(m.attr("PhaseSpline"),
             "A phase course along piecewise constant polynomials (1 coefficient).\n\n"
             "``PhaseSpline(ppoly, name=\"\")``: ``ppoly`` is a PPoly, a list or an array of them\n"
             "(breakpoints in 4 ns ticks, values in phase words).");
    set_doc(m.attr("PhaseSpline").attr("__dict__")["generate_spline"],
            (std::string(generate_doc) + "\n\nPhaseSpline: a staircase; each segment holds the value of its end point.")
                .c_str());
    document(amp,
             "An amplitude course along piecewise polynomials of up to 4 coefficients.\n\n"
             "``AmpSpline(ppoly, name=\"\")``: ``ppoly`` is a PPoly, a list or an array of them (breakpoints\n"
             "in 4 ns ticks, values in amplitude words times 4). The accumulator output is checked for\n"
             "every polynomial (ValueError when it leaves the word range).");
    set_doc(amp.attr("__dict__")["generate_spline"],
            (std::string(generate_doc) +
             "\n\nAmpSpline: scipy's CubicSpline through the points, values times 4, with the boundary\n"
             "condition ``bc_type`` (default \"clamped\": zero slope at both ends).")
                .c_str());
}

}  // namespace

void exec_parameter_spline_parameter(py::module_ m) {
    g_globals.attach(m);

    m.attr("np") = import("numpy");
    // CubicSpline and PPoly of scipy.interpolate: bound on first use.
    g_scipy_names.def_getattr(m);
    m.attr("copy") = import("copy");
    m.attr("hashlib") = import("hashlib");
    from_import(m, "velmarin_sequence_generator.base.jsonexportable", {"JSONexportable"});
    from_import(m, "velmarin_sequence_generator.hardware.hardware", {"QuenchHardware"});
    from_import(m, "velmarin_sequence_generator.hardware.units", {"Units"});
    from_import(m, "velmarin_sequence_generator.parameter.parameter", {"Amp", "Freq", "Phase", "Time"});
    define_classes(m);
}

}  // namespace vsg
