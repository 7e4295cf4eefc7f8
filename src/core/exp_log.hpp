#pragma once

// The engine's own exponential and natural logarithm for single precision, so
// that a result never depends on the C library of the machine a wheel lands
// on. Each is computed in double with plain operations (no library call, no
// fused multiply-add: the build forbids contracting them) and rounded once to
// float. The double value is within about 2⁻⁵⁰ of the exact one, so the float
// is the correctly rounded result unless the exact value lies that close to a
// midpoint between two floats; either way it is the same bits everywhere.
// tests/cpp/exp_log_test.cpp checks both against values computed
// independently at high precision.
//
// Both are straight-line arithmetic on the input's bits apart from selects for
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

}  // namespace exp_log_detail

// eˣ. Below −160 and above 100 the float result is 0 and ∞ whatever the exact
// value, so x is clamped there, which keeps 2ᵏ a normal double.
inline float exponential(float x) {
    using namespace exp_log_detail;
    if (x != x) return x;
    double t = static_cast<double>(x);
    t = t < -160.0 ? -160.0 : (t > 100.0 ? 100.0 : t);
    // eˣ = 2ᵏ · eʳ with k the integer nearest x / ln 2 and |r| ≤ ln 2 / 2.
    const double k = (t * log2_e + round_to_integer) - round_to_integer;
    const double r = (t - k * ln2_hi) - k * ln2_lo;
    // eʳ by its Taylor series to degree 13: the rest is below 2⁻⁵⁷ of it.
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
    p = p * r + 1.0;
    p = p * r + 1.0;
    const double two_to_k = from_bits(static_cast<std::uint64_t>(static_cast<std::int64_t>(k) + 1023) << 52);
    return static_cast<float>(p * two_to_k);  // the product is exact: the one rounding is to float
}

// ln x: −∞ at ±0, NaN below zero and for NaN, ∞ at ∞.
inline float logarithm(float x) {
    using namespace exp_log_detail;
    if (x != x || x < 0.0f) return std::numeric_limits<float>::quiet_NaN();
    if (x == 0.0f) return -std::numeric_limits<float>::infinity();
    if (x == std::numeric_limits<float>::infinity()) return x;
    // x = 2ᵉ · m with m in [√½, √2); every float, subnormals included, is a normal double.
    const std::uint64_t bits = to_bits(static_cast<double>(x));
    double m = from_bits((bits & ~exponent_mask) | exponent_of_one);
    double e = static_cast<double>(static_cast<std::int64_t>((bits & exponent_mask) >> 52) - 1023);
    const bool above_root_two = m > 0x1.6a09e667f3bcdp0;
    m = above_root_two ? m * 0.5 : m;
    e = above_root_two ? e + 1.0 : e;
    // ln m = 2 atanh f = 2 (f + f³/3 + f⁵/5 + …) with f = (m − 1) / (m + 1), |f| ≤ 0.172:
    // terms to f²⁵ leave less than 2⁻⁶⁰ of it.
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
    const double ln_m = 2.0 * f + (2.0 * f) * (f2 * s);
    return static_cast<float>(e * ln2 + ln_m);
}

}  // namespace velora
