#pragma once

// The engine's own cos(πx), log₂ x and whole powers in double, for the
// schedules (optim/schedule.hpp): plain operations only (no library call, no
// fused multiply-add: the build forbids contracting them), so a scheduled
// learning rate is the same bits whatever the C library of the machine.
// cos_pi and log2_in_double are within a few units in the last place of a
// double of the exact value (cos_pi within 1e-15 of it near its zeros).
// tests/cpp/schedules_test.cpp checks them against values computed
// independently at high precision.

#include "exp_log.hpp"

#include <cmath>
#include <cstdint>

namespace velora {

namespace double_functions_detail {

constexpr double pi = 0x1.921fb54442d18p1;

// cos y for |y| ≤ π/4, by its Taylor series to degree 20: the rest is below 2⁻⁷⁰.
inline double cos_series(double y) {
    const double y2 = y * y;
    double p = 1.0 / 2432902008176640000.0;
    p = -p * y2 + 1.0 / 6402373705728000.0;
    p = -p * y2 + 1.0 / 20922789888000.0;
    p = -p * y2 + 1.0 / 87178291200.0;
    p = -p * y2 + 1.0 / 479001600.0;
    p = -p * y2 + 1.0 / 3628800.0;
    p = -p * y2 + 1.0 / 40320.0;
    p = -p * y2 + 1.0 / 720.0;
    p = -p * y2 + 1.0 / 24.0;
    p = -p * y2 + 0.5;
    return 1.0 - p * y2;
}

// sin y for |y| ≤ π/4, by its Taylor series to degree 21: the rest is below 2⁻⁷⁰ of it.
inline double sin_series(double y) {
    const double y2 = y * y;
    double p = 1.0 / 51090942171709440000.0;
    p = -p * y2 + 1.0 / 121645100408832000.0;
    p = -p * y2 + 1.0 / 355687428096000.0;
    p = -p * y2 + 1.0 / 1307674368000.0;
    p = -p * y2 + 1.0 / 6227020800.0;
    p = -p * y2 + 1.0 / 39916800.0;
    p = -p * y2 + 1.0 / 362880.0;
    p = -p * y2 + 1.0 / 5040.0;
    p = -p * y2 + 1.0 / 120.0;
    p = -p * y2 + 1.0 / 6.0;
    return y - (p * y2) * y;
}

}  // namespace double_functions_detail

// cos(πx) for a finite x. The reductions to [0, ¼] are exact (floor, and
// differences of doubles within a factor of two of each other), so the only
// rounding before the series is the product by π.
inline double cos_pi(double x) {
    using namespace double_functions_detail;
    double r = std::fabs(x);
    r = r - 2.0 * std::floor(r * 0.5);  // the period 2: r in [0, 2)
    if (r > 1.0) r = 2.0 - r;           // cos(πr) = cos(π(2 − r)): r in [0, 1]
    double sign = 1.0;
    if (r > 0.5) {  // cos(πr) = −cos(π(1 − r)): r in [0, ½]
        r = 1.0 - r;
        sign = -1.0;
    }
    // cos(πr) = sin(π(½ − r)) beyond ¼.
    return sign * (r <= 0.25 ? cos_series(pi * r) : sin_series(pi * (0.5 - r)));
}

// log₂ x for a positive, finite, normal x: e + ln m / ln 2 with x = 2ᵉ·m, ln m
// as exp_log.hpp's logarithm takes it; exact at whole powers of 2.
inline double log2_in_double(double x) {
    using namespace exp_log_detail;
    const LogParts parts = log_parts(x);
    return parts.e + parts.ln_m * log2_e;
}

// baseⁿ for n ≥ 0 by repeated squaring. Each squaring doubles the relative
// error of what it squares, so the result is within about 2n units in the
// last place: for any n below 2²⁸ still far less than half a float's unit,
// where a learning rate is rounded.
inline double whole_power(double base, std::uint64_t n) {
    double result = 1.0;
    while (n != 0) {
        if (n & 1u) result *= base;
        n >>= 1;
        if (n != 0) base *= base;
    }
    return result;
}

}  // namespace velora
