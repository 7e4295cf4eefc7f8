// The engine's own exponential, logarithm, hyperbolic tangent and logistic
// function against values computed independently at high precision
// (tests/cpp/exp_log_table.py), and at the inputs whose results are special.
#include "core/exp_log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace velora {
namespace {

// This type has to come before the included table, whose arrays are made of it; the include sits
// inside the namespace for the same reason.
struct ExpectedValue {
    float input, result;
};

#include "exp_log_table.inc"

// The table is taken by reference to an array, so n is deduced from its length. Results are
// compared by their bytes, so one unit in the last place or a wrong sign of zero counts as a
// failure.
template <std::size_t n>
void expect_table(float (*function)(float), const ExpectedValue (&table)[n]) {
    int wrong = 0;
    for (const ExpectedValue& e : table) {
        const float got = function(e.input);
        if (std::memcmp(&got, &e.result, sizeof got) != 0) {
            ++wrong;
            // Hexadecimal output shows the exact float, which short decimal output could hide. The
            // loop goes on after a mismatch, so one run reports all wrong entries.
            ADD_FAILURE() << std::hexfloat << "f(" << e.input << ") = " << got << ", correctly rounded " << e.result;
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << n;
}

TEST(ExpLog, ExponentialIsCorrectlyRoundedOnTheTable) { expect_table(exponential, expected_exponentials); }

TEST(ExpLog, LogarithmIsCorrectlyRoundedOnTheTable) { expect_table(logarithm, expected_logarithms); }

TEST(ExpLog, HyperbolicTangentIsCorrectlyRoundedOnTheTable) {
    expect_table(hyperbolic_tangent, expected_hyperbolic_tangents);
}

TEST(ExpLog, LogisticIsCorrectlyRoundedOnTheTable) { expect_table(logistic, expected_logistics); }

// Unlike ==, this tells 0.0f from -0.0f.
bool same_float(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ExpLog, SpecialInputs) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(exponential(nan)));
    EXPECT_EQ(exponential(inf), inf);
    EXPECT_EQ(exponential(-inf), 0.0f);
    EXPECT_TRUE(std::isnan(logarithm(nan)));
    EXPECT_TRUE(std::isnan(logarithm(-1.0f)));
    EXPECT_TRUE(std::isnan(logarithm(-inf)));
    EXPECT_EQ(logarithm(0.0f), -inf);
    EXPECT_EQ(logarithm(-0.0f), -inf);
    EXPECT_EQ(logarithm(inf), inf);

    // The largest finite float checks that the functions reach their limits without passing
    // through an infinity or NaN on the way.
    const float largest = std::numeric_limits<float>::max();
    EXPECT_TRUE(same_float(hyperbolic_tangent(0.0f), 0.0f));
    // The sign of a zero input must survive, which EXPECT_EQ could not check because -0.0f ==
    // 0.0f.
    EXPECT_TRUE(same_float(hyperbolic_tangent(-0.0f), -0.0f));
    EXPECT_TRUE(std::isnan(hyperbolic_tangent(nan)));
    EXPECT_EQ(hyperbolic_tangent(inf), 1.0f);
    EXPECT_EQ(hyperbolic_tangent(-inf), -1.0f);
    EXPECT_EQ(hyperbolic_tangent(largest), 1.0f);
    EXPECT_EQ(hyperbolic_tangent(-largest), -1.0f);
    EXPECT_EQ(logistic(0.0f), 0.5f);
    EXPECT_EQ(logistic(-0.0f), 0.5f);
    EXPECT_TRUE(std::isnan(logistic(nan)));
    EXPECT_EQ(logistic(inf), 1.0f);
    EXPECT_TRUE(same_float(logistic(-inf), 0.0f));
    EXPECT_EQ(logistic(largest), 1.0f);
    EXPECT_TRUE(same_float(logistic(-largest), 0.0f));
}

}  // namespace
}  // namespace velora
