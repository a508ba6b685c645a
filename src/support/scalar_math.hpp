// Scalar arithmetic of the hardware models in C++, for the operands the conversions and
// checks meet on every event: float64 and int64 values, numpy word and step scalars, and
// Python unit factors. Each operation gives exactly numpy's number (numpy's promotion, the
// same single IEEE operation); where numpy would note a floating-point condition, or for
// other operands, it declines (std::nullopt) and numpy computes, warnings and all.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <optional>

namespace vsg::scalar_math {

// numpy float64, int64, int32, uint16, uint32 and uint64 scalars (0-d float64 and
// int64 arrays compute as these too), and Python float and int objects.
enum class Kind : std::uint8_t { f64, i64, i32, u16, u32, u64, py_float, py_int };

// A number of one of those types. Integers other than uint64 are held in `i`
// (a Python int only within +-2**53, where it converts to a double exactly).
struct Num {
    Kind kind;
    double d = 0.0;
    std::int64_t i = 0;
    std::uint64_t u = 0;
};

inline Num f64(double d) { return Num{Kind::f64, d, 0, 0}; }
inline Num i64(std::int64_t i) { return Num{Kind::i64, 0.0, i, 0}; }

// Largest magnitude of a Python int taken here: every int up to it is a double.
constexpr std::int64_t kExactIntLimit = std::int64_t{1} << 53;

inline bool is_numpy(Kind k) { return k != Kind::py_float && k != Kind::py_int; }
inline bool is_floating(Kind k) { return k == Kind::f64 || k == Kind::py_float; }

// The operand as numpy converts it to float64 (a C conversion, rounding to nearest).
inline double as_double(const Num &n) {
    switch (n.kind) {
        case Kind::f64:
        case Kind::py_float: return n.d;
        case Kind::u64: return static_cast<double>(n.u);
        default: return static_cast<double>(n.i);
    }
}

// Whether a double product or quotient raised no condition numpy reports: finite, not at or
// below the smallest normal double (may have underflowed), zero only from a zero operand.
inline bool clean_product(double a, double b, double r) {
    if (!std::isfinite(r)) return false;
    if (r == 0.0) return a == 0.0 || b == 0.0;
    return std::fabs(r) > DBL_MIN;
}

inline bool clean_quotient(double a, double b, double r) {
    if (!std::isfinite(r) || b == 0.0) return false;
    if (r == 0.0) return a == 0.0;
    return std::fabs(r) > DBL_MIN;
}

// a * b, `a` the numpy operand: float64 where a side is floating or for int64 with uint64;
// int64 with a narrower integer (or a Python int) stays int64.
inline std::optional<Num> mul(const Num &a, const Num &b) {
    if (!is_numpy(a.kind)) return std::nullopt;
    bool float_result = a.kind == Kind::f64 || is_floating(b.kind) || (a.kind == Kind::i64 && b.kind == Kind::u64);
    if (!float_result) {
        if (a.kind != Kind::i64 || b.kind == Kind::u64) return std::nullopt;
        std::int64_t r;
        if (__builtin_mul_overflow(a.i, b.i, &r)) return std::nullopt;  // numpy wraps (and may warn)
        return i64(r);
    }
    double x = as_double(a), y = as_double(b);
    double r = x * y;
    if (!clean_product(x, y, r)) return std::nullopt;
    return f64(r);
}

// a / b (true division, a float64 result), `a` being the numpy operand. A Python int
// divisor of an integer operand is taken only where every integer type holds it.
inline std::optional<Num> div(const Num &a, const Num &b) {
    if (!is_numpy(a.kind)) return std::nullopt;
    if (b.kind == Kind::py_int && a.kind != Kind::f64 && !(b.i >= 1 && b.i <= 127)) return std::nullopt;
    double x = as_double(a), y = as_double(b);
    double r = x / y;
    if (!clean_quotient(x, y, r)) return std::nullopt;
    return f64(r);
}

enum class Cmp { lt, gt, ne };

template <typename T>
bool compare(T x, T y, Cmp op) {
    switch (op) {
        case Cmp::lt: return x < y;
        case Cmp::gt: return x > y;
        default: return x != y;
    }
}

// a <op> b, `a` being the numpy operand: integers of the types that int64 holds
// compare exactly, uint64 with uint64; anything with a floating side compares as
// doubles. NaN declines (numpy's own comparison then decides).
inline std::optional<bool> cmp(const Num &a, const Num &b, Cmp op) {
    if (!is_numpy(a.kind)) return std::nullopt;
    if (is_floating(a.kind) || is_floating(b.kind)) {
        double x = as_double(a), y = as_double(b);
        if (std::isnan(x) || std::isnan(y)) return std::nullopt;
        return compare(x, y, op);
    }
    if (a.kind == Kind::u64 || b.kind == Kind::u64) {
        if (a.kind != b.kind) return std::nullopt;
        return compare(a.u, b.u, op);
    }
    return compare(a.i, b.i, op);
}

// np.round of a finite double: to the nearest integer, halves to the even one, in
// the default rounding mode.
inline double round_half_even(double x) { return std::nearbyint(x); }

// np.mod of a finite double by a positive one: fmod, moved into [0, b) as Python's
// remainder is (the sign of the divisor), a zero remainder being +0.0.
inline double py_mod(double a, double b) {
    double m = std::fmod(a, b);
    if (m != 0.0) {
        if ((b < 0.0) != (m < 0.0)) m += b;
    } else {
        m = std::copysign(0.0, b);
    }
    return m;
}

}  // namespace vsg::scalar_math
