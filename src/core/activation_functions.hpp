#pragma once

// The engine's own GELU, SiLU, SELU and Mish for single precision, and their
// derivatives, made as core/exp_log.hpp makes the exponential: computed in
// double with plain operations, straight-line apart from selects, and rounded
// once to float, so a vector version is the same code lane by lane and every
// kernel variant gives the same bits. Each function's double value is within
// about 2⁻⁵⁰ of the exact one, so its float is the correctly rounded result
// unless the exact value lies that close to a midpoint between two floats
// (tests/cpp/activation_functions_test.cpp checks them against values computed
// independently at high precision, and over every float where they are not
// simply x, 0 or a constant). A derivative is as accurate but where it
// crosses zero (GELU's at x ≈ −0.7518, SiLU's at −1.2785, Mish's at −1.1920):
// there its two terms cancel and it is exact to about 2⁻⁵³ of their size.
//
// Past the inputs where the float result stops changing (it is x, 0, or a
// constant from there on) x is clamped, which keeps every intermediate value
// a normal double.
//
// Each function is always inlined: the passes that apply it to every element
// become vector code only where its body is in the loop, and the compiler's
// own estimate leaves these long ones out of some loops.

#include "exp_log.hpp"

#include <cstdint>

namespace velora {

namespace activation_detail {

using namespace exp_log_detail;

constexpr double one_over_root_two_pi = 0x1.9884533d43651p-2;
// SELU's λ = 1.0507009873554805 and λ·α with α = 1.6732632423543772, each the
// double nearest the exact value.
constexpr double selu_scale = 0x1.0cfabd6a91132p+0;
constexpr double selu_scale_alpha = 0x1.c212cc640f031p+0;

inline double magnitude(double x) { return from_bits(to_bits(x) & ~(std::uint64_t{1} << 63)); }

// The next double above y ≠ 0, towards +∞.
inline double step_up(double y) {
    const std::uint64_t towards_zero = static_cast<std::uint64_t>(y < 0.0);
    return from_bits(to_bits(y) + 1 - 2 * towards_zero);
}

// e^{a²/2} · Φ(−a) for 0 ≤ a ≤ 15, Φ the standard normal distribution: a
// polynomial of degree 20 in t = (a − 4) / (a + 4), divided by a + 4. The map
// to t takes the function's slow decay (like 1 / (a√(2π))) onto a short
// interval where it is nearly flat; scripts/normal_tail_coefficients.py
// derives the coefficients. Within 5 · 2⁻⁵³ of the exact value over the range.
[[gnu::always_inline]] inline double normal_tail_scaled(double a) {
    const double r = 1.0 / (a + 4.0);
    const double t = (a - 4.0) * r;
    double p = 0x1.8f104720e5f57p-31;
    p = p * t - 0x1.8856e75f98a7bp-27;
    p = p * t - 0x1.57f504fbebe56p-24;
    p = p * t - 0x1.052ce2e471335p-23;
    p = p * t + 0x1.339d9f481cc1dp-22;
    p = p * t + 0x1.0dddcfad75b69p-20;
    p = p * t - 0x1.5969ab78fff25p-21;
    p = p * t - 0x1.8d16ea410c455p-18;
    p = p * t + 0x1.83a3f659ba0bbp-21;
    p = p * t + 0x1.26d0e59c101f8p-15;
    p = p * t - 0x1.0046de9800b01p-19;
    p = p * t - 0x1.e4a43a89c5aa1p-13;
    p = p * t + 0x1.17a4c262abe73p-13;
    p = p * t + 0x1.ab82603133946p-10;
    p = p * t - 0x1.c81719ec15b05p-9;
    p = p * t - 0x1.ee2761067fe2ap-8;
    p = p * t + 0x1.eec4cc3e5a6adp-5;
    p = p * t - 0x1.7dff2bff67c0ep-3;
    p = p * t + 0x1.8c6dbf2cfc251p-2;
    p = p * t - 0x1.373e3a893c28ep-1;
    p = p * t + 0x1.82b4bb8c94dcep-1;
    return p * r;
}

// x/2 plus a positive term of order x², for a tiny x, where no double holds
// the sum: y is then x/2 exactly, which for an odd multiple of 2⁻¹⁴⁹ is the
// midpoint between two subnormal floats, with the exact value just above it.
// One step up makes the rounding to float go the way the exact value does.
inline double half_x_rounded_up_when_tiny(double x, double y) { return select(magnitude(x) < 0x1p-100, step_up(y), y); }

// ±0 and NaN come back as they are.
inline float zero_or_nan_as_is(float x, double y) { return select(x == 0.0f || x != x, x, static_cast<float>(y)); }

}  // namespace activation_detail

// GELU, x · Φ(x) = 0.5 · x · (1 + erf(x / √2)): Φ(−|x|) = e^{−x²/2} times the
// scaled tail (x² is exact in double), and Φ(x) = 1 − Φ(−x) for x ≥ 0, where
// Φ(−x) ≤ ½ loses nothing. Below −14.5 the float result is −0, above 5.5 it is
// x, so |x| is clamped at 15.
[[gnu::always_inline]] inline float gaussian_error_linear(float x) {
    using namespace activation_detail;
    const double a = clamp(magnitude(static_cast<double>(x)), 0.0, 15.0);
    const double tail = exp_in_double(-0.5 * (a * a)) * normal_tail_scaled(a);
    const double cdf = select(x < 0.0f, tail, 1.0 - tail);
    const double factor = select(x < -15.0f, -15.0, static_cast<double>(x));
    return zero_or_nan_as_is(x, half_x_rounded_up_when_tiny(x, factor * cdf));
}

// GELU's derivative Φ(x) + x · φ(x): e^{−x²/2} · (scaled tail + x / √(2π))
// for x < 0, 1 + e^{−x²/2} · (x / √(2π) − scaled tail) for x ≥ 0.
[[gnu::always_inline]] inline float gaussian_error_linear_derivative(float x) {
    using namespace activation_detail;
    const double a = clamp(magnitude(static_cast<double>(x)), 0.0, 15.0);
    const double density = exp_in_double(-0.5 * (a * a));
    const double tail = normal_tail_scaled(a);
    const double in_units = clamp(static_cast<double>(x), -15.0, 15.0) * one_over_root_two_pi;
    const double result = select(x < 0.0f, density * (tail + in_units), 1.0 + density * (in_units - tail));
    return select(x != x, x, static_cast<float>(result));
}

// SiLU, x · σ(x) = x / (1 + e⁻ˣ). Below −150 the float result is −0 and
// above 30 it is x, so x is clamped there.
[[gnu::always_inline]] inline float sigmoid_linear(float x) {
    using namespace activation_detail;
    const double clamped = clamp(static_cast<double>(x), -150.0, 30.0);
    const double factor = select(x > 30.0f, static_cast<double>(x), clamped);
    return zero_or_nan_as_is(x, half_x_rounded_up_when_tiny(x, factor / (1.0 + exp_in_double(-clamped))));
}

// SiLU's derivative σ(x) · (1 + x · (1 − σ(x))) = (d + x · e⁻ˣ) / d² with d = 1 + e⁻ˣ.
[[gnu::always_inline]] inline float sigmoid_linear_derivative(float x) {
    using namespace activation_detail;
    const double clamped = clamp(static_cast<double>(x), -150.0, 30.0);
    const double e = exp_in_double(-clamped);
    const double d = 1.0 + e;
    return select(x != x, x, static_cast<float>((d + clamped * e) / (d * d)));
}

// SELU: λ·x for x > 0, λα · (eˣ − 1) otherwise, by the engine's eˣ − 1,
// which keeps full relative accuracy near 0. Below −120 the float result is
// −λα, so x is clamped there.
[[gnu::always_inline]] inline float scaled_exponential_linear(float x) {
    using namespace activation_detail;
    const double negative = selu_scale_alpha * exp_minus_one_in_double(clamp(static_cast<double>(x), -120.0, 0.0));
    return zero_or_nan_as_is(x, select(x > 0.0f, selu_scale * static_cast<double>(x), negative));
}

// SELU's derivative: λ for x > 0, λα · eˣ otherwise (at 0 too, as PyTorch).
[[gnu::always_inline]] inline float scaled_exponential_linear_derivative(float x) {
    using namespace activation_detail;
    const double negative = selu_scale_alpha * exp_in_double(clamp(static_cast<double>(x), -120.0, 0.0));
    return select(x != x, x, static_cast<float>(select(x > 0.0f, selu_scale, negative)));
}

// Mish, x · tanh(softplus(x)) = x · n / (n + 2) with n = eˣ · (eˣ + 2) =
// (1 + eˣ)² − 1: every term is positive, so nothing cancels. Below −150 the
// float result is −0 and above 20 it is x, so x is clamped there.
[[gnu::always_inline]] inline float mish(float x) {
    using namespace activation_detail;
    const double clamped = clamp(static_cast<double>(x), -150.0, 20.0);
    const double e = exp_in_double(clamped);
    const double n = e * (e + 2.0);
    const double factor = select(x > 20.0f, static_cast<double>(x), clamped);
    return zero_or_nan_as_is(x, factor * (n / (n + 2.0)));
}

// Mish's derivative tanh(s) + x · (1 − tanh²(s)) · σ(x), s = softplus(x):
// with n as above and m = n + 2, (n + 4x · eˣ · (1 + eˣ) / m) / m.
[[gnu::always_inline]] inline float mish_derivative(float x) {
    using namespace activation_detail;
    const double clamped = clamp(static_cast<double>(x), -150.0, 20.0);
    const double e = exp_in_double(clamped);
    const double n = e * (e + 2.0);
    const double m = n + 2.0;
    return select(x != x, x, static_cast<float>((n + 4.0 * clamped * e * (1.0 + e) / m) / m));
}

}  // namespace velora
