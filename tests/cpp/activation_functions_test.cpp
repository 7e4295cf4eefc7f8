// The engine's own GELU, SiLU, SELU and Mish and their derivatives against
// values computed independently at high precision (tests/cpp/activation_table.py),
// at the inputs whose results are special, and over the floats where each is
// not simply x, 0 or a constant, against long-double references of the C
// library: a sweep that takes every 4093rd float, or every float with
// BREVIX_SWEEP_STRIDE=1 (a few minutes on a few cores).
#include "core/activation_functions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velora {
namespace {

struct ExpectedValue {
    float input, result;
};

constexpr float inf = std::numeric_limits<float>::infinity();
#include "activation_table.inc"

bool same_float(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b); }

template <std::size_t n>
void expect_table(float (*function)(float), const ExpectedValue (&table)[n]) {
    int wrong = 0;
    for (const ExpectedValue& e : table) {
        const float got = function(e.input);
        if (!same_float(got, e.result)) {
            ++wrong;
            ADD_FAILURE() << std::hexfloat << "f(" << e.input << ") = " << got << ", correctly rounded " << e.result;
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << n;
}

TEST(ActivationFunctions, GeluIsCorrectlyRoundedOnTheTable) {
    expect_table(gaussian_error_linear, expected_gelu);
    expect_table(gaussian_error_linear_derivative, expected_gelu_derivative);
}

TEST(ActivationFunctions, SiluIsCorrectlyRoundedOnTheTable) {
    expect_table(sigmoid_linear, expected_silu);
    expect_table(sigmoid_linear_derivative, expected_silu_derivative);
}

TEST(ActivationFunctions, SeluIsCorrectlyRoundedOnTheTable) {
    expect_table(scaled_exponential_linear, expected_selu);
    expect_table(scaled_exponential_linear_derivative, expected_selu_derivative);
}

TEST(ActivationFunctions, MishIsCorrectlyRoundedOnTheTable) {
    expect_table(mish, expected_mish);
    expect_table(mish_derivative, expected_mish_derivative);
}

struct Special {
    const char* name;
    float (*function)(float);
    float at_inf, at_minus_inf, at_zero;  // at_zero: NaN for a function that gives ±0 as it is
};

TEST(ActivationFunctions, SpecialInputs) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float selu_floor = static_cast<float>(-1.0507009873554805 * 1.6732632423543772);
    const Special cases[] = {
        {"gelu", gaussian_error_linear, inf, -0.0f, nan},
        {"gelu derivative", gaussian_error_linear_derivative, 1.0f, -0.0f, 0.5f},
        {"silu", sigmoid_linear, inf, -0.0f, nan},
        {"silu derivative", sigmoid_linear_derivative, 1.0f, -0.0f, 0.5f},
        {"selu", scaled_exponential_linear, inf, selu_floor, nan},
        {"selu derivative", scaled_exponential_linear_derivative, 1.0507010221481323f, 0.0f, 1.7580993408473766f},
        {"mish", mish, inf, -0.0f, nan},
        {"mish derivative", mish_derivative, 1.0f, -0.0f, 0.6f},
    };
    for (const Special& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(std::isnan(c.function(nan)));
        EXPECT_TRUE(same_float(c.function(inf), c.at_inf));
        EXPECT_TRUE(same_float(c.function(-inf), c.at_minus_inf)) << c.function(-inf);
        const bool as_is = std::isnan(c.at_zero);
        EXPECT_TRUE(same_float(c.function(0.0f), as_is ? 0.0f : c.at_zero));
        EXPECT_TRUE(same_float(c.function(-0.0f), as_is ? -0.0f : c.at_zero));
    }
}

// x/2 + a positive term of order x²: an odd multiple of the smallest
// subnormal goes up from the midpoint x/2, as the exact value does.
TEST(ActivationFunctions, GeluAndSiluOfSubnormalsRoundAsTheExactValue) {
    const float smallest = std::numeric_limits<float>::denorm_min();
    for (float (*f)(float) : {gaussian_error_linear, sigmoid_linear}) {
        EXPECT_TRUE(same_float(f(smallest), smallest));
        EXPECT_TRUE(same_float(f(-smallest), -0.0f));
        EXPECT_TRUE(same_float(f(3 * smallest), 2 * smallest));
        EXPECT_TRUE(same_float(f(-3 * smallest), -smallest));
        EXPECT_TRUE(same_float(f(4 * smallest), 2 * smallest));  // an even multiple: x/2 exactly
    }
}

// ---- the sweep --------------------------------------------------------------

// A long-double reference: the exact value to about 2⁻⁶⁰ of `scale`, the
// largest term it is made of (itself unless terms cancel).
struct Reference {
    long double value, scale;
};

constexpr long double lambda = 1.0507009873554805L;
constexpr long double lambda_alpha = 1.0507009873554805L * 1.6732632423543772L;
const long double root_half = std::sqrt(0.5L);
const long double one_over_root_two_pi = 1.0L / std::sqrt(2.0L * 3.141592653589793238462643383279502884L);

Reference plain(long double value) { return {value, std::fabs(value)}; }

Reference exact_gelu(long double x) { return plain(0.5L * x * std::erfc(-x * root_half)); }
Reference exact_gelu_derivative(long double x) {
    const long double cdf = 0.5L * std::erfc(-x * root_half);
    const long double slope = x * std::exp(-0.5L * x * x) * one_over_root_two_pi;
    return {cdf + slope, std::max(std::fabs(cdf), std::fabs(slope))};
}
Reference exact_silu(long double x) { return plain(x / (1.0L + std::exp(-x))); }
Reference exact_silu_derivative(long double x) {
    const long double e = std::exp(-x);
    const long double s = 1.0L / (1.0L + e);
    const long double slope = s * x * e / (1.0L + e);
    return {s + slope, std::max(s, std::fabs(slope))};
}
Reference exact_selu(long double x) { return plain(x > 0 ? lambda * x : lambda_alpha * std::expm1(x)); }
Reference exact_selu_derivative(long double x) { return plain(x > 0 ? lambda : lambda_alpha * std::exp(x)); }
Reference exact_mish(long double x) { return plain(x * std::tanh(std::log1p(std::exp(x)))); }
Reference exact_mish_derivative(long double x) {
    const long double e = std::exp(x);
    const long double n = e * (e + 2.0L), m = n + 2.0L;
    const long double slope = 4.0L * x * e * (1.0L + e) / (m * m);
    return {n / m + slope, std::max(n / m, std::fabs(slope))};
}

struct Swept {
    const char* name;
    float (*engine)(float);
    Reference (*exact)(long double);
    float lowest, highest;  // where the float result is not simply x, 0 or a constant
};

float from_bits(std::uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

std::uint32_t bits_of(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

struct SweepResult {
    std::uint64_t checked = 0, near_midpoints = 0, wrong = 0;
    std::string first_wrong;
};

// Whether the engine's float may differ from the correctly rounded one: only
// where they are neighbours and the exact value lies within 2⁻⁴⁸ of `scale`
// of the midpoint between them, closer than the engine's accuracy promises.
bool near_midpoint(float got, float rounded, const Reference& exact) {
    if (std::isnan(got) || std::isnan(rounded) || std::isinf(got) != std::isinf(rounded)) return false;
    const float low = std::min(got, rounded), high = std::max(got, rounded);
    if (std::nextafter(low, inf) != high) return false;
    const long double midpoint = (static_cast<long double>(low) + high) / 2;
    return std::fabs(exact.value - midpoint) <= std::ldexp(exact.scale, -48);
}

void sweep_one(const Swept& f, float x, SweepResult& result) {
    const float got = f.engine(x);
    const Reference exact = f.exact(x);
    const auto rounded = static_cast<float>(exact.value);
    ++result.checked;
    if (same_float(got, rounded)) return;
    if (near_midpoint(got, rounded, exact)) {
        ++result.near_midpoints;
        return;
    }
    if (result.wrong++ == 0) {
        std::ostringstream text;
        text << std::hexfloat << f.name << "(" << x << ") = " << got << ", correctly rounded " << rounded;
        result.first_wrong = text.str();
    }
}

// Every stride-th float of [lowest, highest], spread over threads.
SweepResult sweep(const Swept& f, std::uint32_t stride, unsigned threads) {
    // The negative floats of the range, then the non-negative ones, as bit patterns counted from ±0.
    const std::uint32_t negatives = f.lowest < 0 ? (bits_of(f.lowest) & 0x7fffffffu) + 1 : 0;
    const std::uint32_t positives = f.highest >= 0 ? bits_of(f.highest) + 1 : 0;
    const std::uint64_t total = std::uint64_t{negatives} + positives;
    std::atomic<std::uint64_t> next{0};
    std::mutex merge;
    SweepResult all;
    const std::uint64_t chunk = std::uint64_t{stride} << 12;
    auto work = [&] {
        SweepResult mine;
        for (std::uint64_t start; (start = next.fetch_add(chunk)) < total;)
            for (std::uint64_t k = (start + stride - 1) / stride * stride; k < std::min(total, start + chunk);
                 k += stride) {
                const std::uint32_t bits = k < negatives ? static_cast<std::uint32_t>(k) | 0x80000000u
                                                         : static_cast<std::uint32_t>(k - negatives);
                sweep_one(f, from_bits(bits), mine);
            }
        const std::lock_guard<std::mutex> lock(merge);
        all.checked += mine.checked;
        all.near_midpoints += mine.near_midpoints;
        if (all.wrong == 0) all.first_wrong = mine.first_wrong;
        all.wrong += mine.wrong;
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    return all;
}

std::uint32_t sweep_stride() {
    const char* text = std::getenv("BREVIX_SWEEP_STRIDE");
    const long stride = text ? std::strtol(text, nullptr, 10) : 0;
    return stride > 0 ? static_cast<std::uint32_t>(stride) : 4093;
}

TEST(ActivationFunctions, SweepAgainstLongDoubleReferences) {
    const Swept functions[] = {
        {"gelu", gaussian_error_linear, exact_gelu, -14.5f, 5.5f},
        {"gelu derivative", gaussian_error_linear_derivative, exact_gelu_derivative, -14.5f, 5.5f},
        {"silu", sigmoid_linear, exact_silu, -110.0f, 17.5f},
        {"silu derivative", sigmoid_linear_derivative, exact_silu_derivative, -110.0f, 17.5f},
        {"selu", scaled_exponential_linear, exact_selu, -17.5f, std::numeric_limits<float>::max()},
        {"selu derivative", scaled_exponential_linear_derivative, exact_selu_derivative, -104.0f, 0.0f},
        {"mish", mish, exact_mish, -110.0f, 9.5f},
        {"mish derivative", mish_derivative, exact_mish_derivative, -110.0f, 9.5f},
    };
    const std::uint32_t stride = sweep_stride();
    const unsigned threads = stride == 1 ? std::max(1u, std::min(6u, std::thread::hardware_concurrency())) : 1;
    for (const Swept& f : functions) {
        const SweepResult result = sweep(f, stride, threads);
        EXPECT_EQ(result.wrong, 0u) << f.name << ": " << result.wrong << " of " << result.checked
                                    << " not correctly rounded, the first " << result.first_wrong;
        if (stride == 1)
            std::printf("%s: %llu floats, %llu within 2^-48 of a midpoint, %llu wrong\n", f.name,
                        static_cast<unsigned long long>(result.checked),
                        static_cast<unsigned long long>(result.near_midpoints),
                        static_cast<unsigned long long>(result.wrong));
    }
}

}  // namespace
}  // namespace velora
