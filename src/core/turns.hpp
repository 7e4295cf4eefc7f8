#pragma once

// The engine's own cosine and sine for the periodic embeddings, of angles
// given in turns: cos(2π·(t + φ)) and sin(2π·(t + φ)) for a float t and a
// phase φ = b / (2π) worked out once from a float angle b. An angle in turns
// loses nothing when it is reduced: t minus its nearest integer is exact, and
// the phase is held to about 2⁻¹⁰⁶, so the only roundings left are those of
// the final polynomials in double. As for core/exp_log.hpp's functions, the
// double result is within a few units of 2⁻⁵³ of the exact value, so the
// float is the correctly rounded one unless the exact value lies that close
// to a midpoint; either way it is the same bits on every machine and in every
// kernel variant (straight-line code with selects, no library call and no
// fused multiply-add).

#include "exp_log.hpp"

#include <cstdint>

namespace velora {

namespace turns_detail {

using exp_log_detail::select;

// Adding and subtracting 2⁵² rounds a non-negative double below 2⁵² to the
// nearest integer (ties to even); doubles from 2⁵² on are integers.
constexpr double two_to_52 = 0x1p52;

inline double nearest_integer(double x) {
    const double up = (x + two_to_52) - two_to_52;
    const double down = (x - two_to_52) + two_to_52;
    const double rounded = select(x >= 0.0, up, down);
    return select(x >= two_to_52 || x <= -two_to_52, x, rounded);
}

// x minus its nearest integer, exactly, in [−½, ½].
inline double fraction(double x) { return x - nearest_integer(x); }

// sin(2πr) and cos(2πr) for |r| ≤ ⅛ by their Taylor series, 2πr ≤ π/4: the
// first terms left out are below 2⁻⁶² of the result.
inline double sin_two_pi(double r) {
    const double u = r * r;
    double p = -0x1.8a404211f9547p-7;
    p = p * u + 0x1.aaec32af93359p-4;
    p = p * u + -0x1.6fadb9f155744p-1;
    p = p * u + 0x1.e8f434d018d63p+1;
    p = p * u + -0x1.e3074fde8871fp+3;
    p = p * u + 0x1.50783487ee782p+5;
    p = p * u + -0x1.32d2cce62bd86p+6;
    p = p * u + 0x1.466bc6775aae2p+6;
    p = p * u + -0x1.4abbce625be53p+5;
    // 2π as a double and the rest of it.
    return r * 0x1.921fb54442d18p+2 + (r * 0x1.1a62633145c07p-52 + r * (u * p));
}

inline double cos_two_pi(double r) {
    const double u = r * r;
    double p = 0x1.ef6e308d6d1c4p-9;
    p = p * u + -0x1.2a0c591af8314p-5;
    p = p * u + 0x1.20c62c2f2d7f5p-2;
    p = p * u + -0x1.b6e24f44b128fp+0;
    p = p * u + 0x1.f9d38a3763cc3p+2;
    p = p * u + -0x1.a6d1f2a204a8cp+4;
    p = p * u + 0x1.e1f506891babbp+5;
    p = p * u + -0x1.55d3c7e3cbffap+6;
    p = p * u + 0x1.03c1f081b5ac4p+6;
    p = p * u + -0x1.3bd3cc9be45dep+4;
    return 1.0 + u * p;
}

}  // namespace turns_detail

// An angle b as a fraction of a turn, b / (2π) minus its nearest integer, as
// the sum hi + lo of two doubles (|hi| ≤ ½, |lo| ≤ 2⁻⁵⁴): the phase of
// cos(2πt + b). Exact to about 2⁻¹⁰⁶ for every float b, the largest included.
struct Phase {
    double hi = 0.0;
    double lo = 0.0;
};

inline Phase phase_of(float b) {
    using namespace turns_detail;
    // 1 / (2π) in pieces of 28 bits: each piece times a float (24 bits) is
    // exact, and pieces whose product is an integer count nothing. Ten pieces
    // reach 2⁻²⁹¹, past what the largest float needs.
    static constexpr double pieces[] = {
        0x1.45f306c000000p-3,   0x1.c9c882a000000p-31,  0x1.4fe13aa000000p-61,  0x1.e8fa9a6000000p-89,
        0x1.dc0db62000000p-118, 0x1.2b32788000000p-147, 0x1.c820ff2000000p-177, 0x1.163abde000000p-206,
        0x1.778ac36000000p-235, 0x1.c91b8e8000000p-264,
    };
    double hi = 0.0, lo = 0.0;
    for (const double piece : pieces) {
        const double term = fraction(static_cast<double>(b) * piece);
        // hi + term exactly as sum + error (Knuth's two-sum), then the
        // integer part of the running sum dropped, which is exact.
        const double sum = hi + term;
        const double back = sum - hi;
        const double error = (hi - (sum - back)) + (term - back);
        hi = fraction(sum);
        lo += error;
    }
    // lo holds a few rounding errors of at most 2⁻⁵⁴ each: fold it in once.
    const double sum = hi + lo;
    const double back = sum - hi;
    return {fraction(sum), (hi - (sum - back)) + (lo - back)};
}

// cos(2π·(t + φ)) and sin(2π·(t + φ)), in double before their rounding to float.
struct CosSin {
    double cos;
    double sin;
};

inline CosSin cos_sin_turns(float t, const Phase& phase) {
    using namespace turns_detail;
    // s + tail = t − (its nearest integer) + φ: the fraction of t is exact
    // (floats from 2²³ on are integers), the sum with φ's high part is
    // split into its rounded value and its error.
    const double f = fraction(static_cast<double>(t));
    const double s = f + phase.hi;
    const double back = s - f;
    const double tail = ((f - (s - back)) + (phase.hi - back)) + phase.lo;
    // s − (its nearest integer), then the nearest quarter q / 4 taken off:
    // both exact, leaving |r| ≤ ⅛.
    const double whole = fraction(s);
    const double q = nearest_integer(4.0 * whole);
    const double r = (whole - 0.25 * q) + tail;
    const double sine = sin_two_pi(r), cosine = cos_two_pi(r);
    // The quarter turns q, −2 … 2: cos(2π(q/4 + r)) is cos, −sin, −cos and
    // sin for q = 0, 1, ±2 and −1, sin(2π(q/4 + r)) sin, cos, −sin and −cos.
    const bool odd = q == 1.0 || q == -1.0;
    const double c = select(odd, sine, cosine), d = select(odd, cosine, sine);
    const bool cos_negative = q == 1.0 || q == 2.0 || q == -2.0;
    const bool sin_negative = q == -1.0 || q == 2.0 || q == -2.0;
    // + 0 makes an exact zero +0, as rounding the exact value gives it.
    return {select(cos_negative, -c, c) + 0.0, select(sin_negative, -d, d) + 0.0};
}

// cos(2πt) and sin(2πt) of a float t, correctly rounded as above; NaN and
// the infinities give NaN, as they do through the reduction.
inline float cos_turns(float t) { return static_cast<float>(cos_sin_turns(t, {}).cos); }
inline float sin_turns(float t) { return static_cast<float>(cos_sin_turns(t, {}).sin); }

}  // namespace velora
