#pragma once

// The engine's own exponential, natural logarithm, hyperbolic tangent and
// logistic function for single precision, so that a result never depends on
// the C library of the machine a wheel lands on. Each is computed in double
// with plain operations (no library call, no fused multiply-add: the build
// forbids contracting them) and rounded once to float. The double value is
// within about 2⁻⁵⁰ of the exact one, so the float is the correctly rounded
// result unless the exact value lies that close to a midpoint between two
// floats; either way it is the same bits everywhere. tests/cpp/exp_log_test.cpp
// checks each against values computed independently at high precision.
//
// Each is straight-line arithmetic on the input's bits apart from selects for
// the special inputs, so a vector version is the same code lane by lane.

#include <cstdint>
#include <cstring>
#include <limits>

namespace velora {

namespace exp_log_detail {

inline double from_bits(std::uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline std::uint64_t to_bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// ln 2 split so that k · ln2_hi is exact for every |k| < 2¹¹.
constexpr double ln2_hi = 0x1.62e42feep-1;
constexpr double ln2_lo = 0x1.a39ef35793c76p-33;
constexpr double ln2 = 0x1.62e42fefa39efp-1;
constexpr double log2_e = 0x1.71547652b82fep0;
// Adding and subtracting 1.5·2⁵² rounds a double of magnitude below 2⁵¹ to the nearest integer.
constexpr double round_to_integer = 0x1.8p52;
constexpr std::uint64_t exponent_mask = 0x7ffULL << 52;
constexpr std::uint64_t exponent_of_one = 0x3ffULL << 52;

// condition ? if_true : if_false, by masks on the bits. The compiler may move
// the arithmetic behind a conditional expression into a branch of its own,
// which it then cannot turn back into vector code; a select by masks keeps
// every lane's work unconditional.
inline double select(bool condition, double if_true, double if_false) {
    const std::uint64_t mask = 0 - static_cast<std::uint64_t>(condition);
    return from_bits((to_bits(if_true) & mask) | (to_bits(if_false) & ~mask));
}

inline float select(bool condition, float if_true, float if_false) {
    const std::uint32_t mask = 0 - static_cast<std::uint32_t>(condition);
    std::uint32_t a, b;
    std::memcpy(&a, &if_true, sizeof a);
    std::memcpy(&b, &if_false, sizeof b);
    const std::uint32_t chosen = (a & mask) | (b & ~mask);
    float result;
    std::memcpy(&result, &chosen, sizeof result);
    return result;
}

// t clamped to [low, high]; NaN stays NaN.
inline double clamp(double t, double low, double high) {
    t = select(t < low, low, t);
    return select(t > high, high, t);
}

// t = k · ln 2 + r with k an integer and |r| ≤ ln 2 / 2, as r and 2ᵏ, for
// |t| up to 700, where 2ᵏ is a normal double.
struct Reduced {
    double r;
    double two_to_k;
};

inline Reduced reduce(double t) {
    // `shifted` holds the integer k nearest t / ln 2 in its low bits, so the
    // difference of the two bit patterns is k in two's complement.
    const double shifted = t * log2_e + round_to_integer;
    const double k = shifted - round_to_integer;
    const std::uint64_t k_bits = to_bits(shifted) - to_bits(round_to_integer);
    return {(t - k * ln2_hi) - k * ln2_lo, from_bits((k_bits + 1023) << 52)};
}

// (eʳ − 1) / r for |r| ≤ ln 2 / 2, by the Taylor series of eʳ to degree 13:
// the rest is below 2⁻⁵⁷ of it.
inline double exp_quotient(double r) {
    double p = 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    return p * r + 1.0;
}

// eᵗ for |t| ≤ 700: eᵗ = 2ᵏ · eʳ.
inline double exp_in_double(double t) {
    const Reduced a = reduce(t);
    return (exp_quotient(a.r) * a.r + 1.0) * a.two_to_k;  // the product is exact
}

// eᵗ − 1 for |t| ≤ 700 as 2ᵏ · (eʳ − 1) + (2ᵏ − 1), which for |t| ≤ ln 2 / 2
// (k = 0) is the series itself: no cancellation, so full relative accuracy near 0.
inline double exp_minus_one_in_double(double t) {
    const Reduced a = reduce(t);
    return a.two_to_k * (exp_quotient(a.r) * a.r) + (a.two_to_k - 1.0);
}

// x = 2ᵉ · m with m in [√½, √2), for a positive, finite, normal double x: e,
// and ln m = 2 atanh f = 2 (f + f³/3 + f⁵/5 + …) with f = (m − 1) / (m + 1),
// |f| ≤ 0.172: terms to f²⁵ leave less than 2⁻⁶⁰ of it.
struct LogParts {
    double e;
    double ln_m;
};

inline LogParts log_parts(double x) {
    const std::uint64_t bits = to_bits(x);
    double m = from_bits((bits & ~exponent_mask) | exponent_of_one);
    double e = static_cast<double>(static_cast<std::int64_t>((bits & exponent_mask) >> 52) - 1023);
    const bool above_root_two = m > 0x1.6a09e667f3bcdp0;
    m = above_root_two ? m * 0.5 : m;
    e = above_root_two ? e + 1.0 : e;
    const double f = (m - 1.0) / (m + 1.0);
    const double f2 = f * f;
    double s = 1.0 / 25.0;
    s = s * f2 + 1.0 / 23.0;
    s = s * f2 + 1.0 / 21.0;
    s = s * f2 + 1.0 / 19.0;
    s = s * f2 + 1.0 / 17.0;
    s = s * f2 + 1.0 / 15.0;
    s = s * f2 + 1.0 / 13.0;
    s = s * f2 + 1.0 / 11.0;
    s = s * f2 + 1.0 / 9.0;
    s = s * f2 + 1.0 / 7.0;
    s = s * f2 + 1.0 / 5.0;
    s = s * f2 + 1.0 / 3.0;
    return {e, 2.0 * f + (2.0 * f) * (f2 * s)};
}

}  // namespace exp_log_detail

// eˣ. Below −160 and above 100 the float result is 0 and ∞ whatever the exact
// value, so x is clamped there.
inline float exponential(float x) {
    using namespace exp_log_detail;
    const auto result = static_cast<float>(exp_in_double(clamp(static_cast<double>(x), -160.0, 100.0)));
    return select(x != x, x, result);
}

// ln x: −∞ at ±0, NaN below zero and for NaN, ∞ at ∞.
inline float logarithm(float x) {
    using namespace exp_log_detail;
    if (x != x || x < 0.0f) return std::numeric_limits<float>::quiet_NaN();
    if (x == 0.0f) return -std::numeric_limits<float>::infinity();
    if (x == std::numeric_limits<float>::infinity()) return x;
    // Every float, subnormals included, is a normal double.
    const LogParts parts = log_parts(static_cast<double>(x));
    return static_cast<float>(parts.e * ln2 + parts.ln_m);
}

// tanh x = (e²ˣ − 1) / (e²ˣ + 1) = m / (m + 2) with m = e²ˣ − 1, which keeps
// full relative accuracy near 0. Beyond |x| = 10 the float result is ±1
// whatever the exact value (from 9.02 on), so x is clamped there. ±0 and NaN
// come back as they are.
inline float hyperbolic_tangent(float x) {
    using namespace exp_log_detail;
    const double m = exp_minus_one_in_double(2.0 * clamp(static_cast<double>(x), -10.0, 10.0));
    const auto result = static_cast<float>(m / (m + 2.0));
    return select(x == 0.0f || x != x, x, result);
}

// The logistic function 1 / (1 + e⁻ˣ). Below −110 and above 20 the float
// result is 0 and 1 whatever the exact value, so x is clamped there. NaN comes
// back as it is.
inline float logistic(float x) {
    using namespace exp_log_detail;
    const double t = clamp(static_cast<double>(x), -110.0, 20.0);
    const auto result = static_cast<float>(1.0 / (1.0 + exp_in_double(-t)));
    return select(x != x, x, result);
}

}  // namespace velora
