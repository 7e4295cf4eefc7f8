#include "core/double_functions.hpp"
#include "optim/schedule.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace velora {
namespace {

using test::message_of;

// How many doubles lie between two values: the error of the engine's own
// functions, against the C library's long double ones (64-bit significands,
// well beyond a double's).
double units_apart(double got, long double exact) {
    const auto rounded = static_cast<double>(exact);
    if (got == rounded) return 0.0;
    return std::fabs(static_cast<long double>(got) - exact) / std::fabs(std::nextafter(rounded, 2 * rounded) - rounded);
}

TEST(DoubleFunctions, CosPiIsWithinAFewUnitsEverywhere) {
    const long double pi = 3.14159265358979323846264338327950288L;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> anywhere(-8.0, 8.0);
    std::vector<double> points = {0.0, 0.25, 0.5, 0.75, 1.0, 1.5, 2.0, -0.5, 1e-300, 0.2500000000000001, 3.9999999};
    for (int k = 0; k < 20000; ++k) points.push_back(anywhere(rng));
    for (const double x : points) {
        SCOPED_TRACE(x);
        const double got = cos_pi(x);
        const long double exact = std::cos(pi * static_cast<long double>(x));
        // Near a zero of cos the error is the argument's: absolute, not relative.
        if (std::fabs(exact) < 1e-3L)
            EXPECT_LT(std::fabs(static_cast<long double>(got) - exact), 1e-15L);
        else
            EXPECT_LE(units_apart(got, exact), 4.0);
    }
    EXPECT_EQ(cos_pi(0.0), 1.0);
    EXPECT_EQ(cos_pi(1.0), -1.0);
    EXPECT_EQ(cos_pi(0.5), 0.0);
}

TEST(DoubleFunctions, Log2AndWholePowersAreWithinAFewUnits) {
    std::mt19937_64 rng(6);
    std::uniform_real_distribution<double> exponent(-60.0, 60.0);
    for (int k = 0; k < 20000; ++k) {
        const double x = std::exp2(exponent(rng));
        SCOPED_TRACE(x);
        const long double exact = std::log2(static_cast<long double>(x));
        if (std::fabs(exact) < 1e-3L)
            EXPECT_LT(std::fabs(static_cast<long double>(log2_in_double(x)) - exact), 1e-18L);
        else
            EXPECT_LE(units_apart(log2_in_double(x), exact), 3.0);
    }
    for (const double whole : {1.0, 2.0, 16.0, 1024.0}) EXPECT_EQ(log2_in_double(whole), std::log2(whole));
    for (const std::uint64_t n : {0ull, 1ull, 2ull, 7ull, 1000ull, 123456789ull}) {
        SCOPED_TRACE(n);
        for (const double base : {0.1, 0.5, 0.99, 0.999999, 1.0000001}) {
            const long double exact = std::pow(static_cast<long double>(base), static_cast<long double>(n));
            EXPECT_LE(units_apart(whole_power(base, n), exact), 2.0 * static_cast<double>(n) + 2.0);
        }
    }
    EXPECT_EQ(whole_power(2.0, 52), 4503599627370496.0);
}

// A position resumed must be one the schedule could reach: its parts, whole
// counts in range, and a plateau's counters within its settings.
TEST(Schedules, ResumeRefusesAPositionThatCannotBe) {
    core::WarmupCosine warmup(100, 10);
    core::ReduceOnPlateau plateau(0.5f, 3, 1e-4f, 2);
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        core::Schedule* schedule;
        core::SchedulePosition position;
        const char* message;
    };
    const Case cases[] = {
        {&warmup, {1.0, 2.0}, "a WarmupCosine position holds 1 values, not 2"},
        {&warmup, {-1.0}, "WarmupCosine step must be a whole number in 0 ... 2**53, got -1"},
        {&warmup, {2.5}, "WarmupCosine step must be a whole number in 0 ... 2**53, got 2.5"},
        {&warmup, {inf}, "WarmupCosine step must be a whole number in 0 ... 2**53, got inf"},
        {&plateau, {std::nan(""), 0.0, 0.0, 0.0}, "ReduceOnPlateau best must be a number or inf, got nan"},
        {&plateau, {1.0, 4.0, 0.0, 0.0}, "ReduceOnPlateau bad_passes must be at most its patience (3), got 4"},
        {&plateau, {1.0, 0.0, 3.0, 0.0}, "ReduceOnPlateau cooldown_left must be at most its cooldown (2), got 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const core::SchedulePosition before = c.schedule->position();
        EXPECT_EQ(message_of<std::invalid_argument>([&] { c.schedule->resume(c.position); }), c.message);
        EXPECT_EQ(c.schedule->position(), before);
    }
    warmup.resume({42.0});
    EXPECT_EQ(warmup.steps_taken(), 42);
    plateau.resume({inf, 3.0, 2.0, 5.0});
    EXPECT_EQ(plateau.position(), (core::SchedulePosition{inf, 3.0, 2.0, 5.0}));
    plateau.restart();
    EXPECT_EQ(plateau.position(), (core::SchedulePosition{inf, 0.0, 0.0, 0.0}));
}

// PyTorch keeps a reduction only where it changes the rate by more than 1e-8,
// and never brings it below min_lr; steps move a plateau schedule not at all.
TEST(Schedules, APlateauReducesAsPyTorchChangesARate) {
    core::ReduceOnPlateau floored(0.5f, 0, 0.0f, 0, 0.1f), unfloored(0.5f, 0);
    for (core::ReduceOnPlateau* plateau : {&floored, &unfloored})
        for (int pass = 0; pass < 5; ++pass) {
            plateau->after_step();
            plateau->after_pass(1.0);  // the first pass improves on inf, the others do not
        }
    EXPECT_EQ(floored.position()[3], 4.0);
    EXPECT_EQ(floored.value(1.0), static_cast<double>(0.1f));  // 1, 0.5, 0.25, 0.125, then min_lr (a float32)
    EXPECT_EQ(floored.value(0.05), 0.05);                      // below min_lr: kept
    EXPECT_EQ(unfloored.value(1.0), 0.0625);
    EXPECT_EQ(unfloored.value(3e-8), 1.5e-8);  // then 7.5e-9 apart: kept
    unfloored.after_pass(std::nan(""));
    EXPECT_EQ(unfloored.position()[0], 1.0);  // a NaN never improves
}

}  // namespace
}  // namespace velora
