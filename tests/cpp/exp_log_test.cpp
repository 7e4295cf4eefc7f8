// The engine's own exponential and logarithm against values computed
// independently at high precision (tests/cpp/exp_log_table.py), and at the
// inputs whose results are special.
#include "core/exp_log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace velora {
namespace {

struct ExpectedValue {
    float input, result;
};

#include "exp_log_table.inc"

template <std::size_t n>
void expect_table(float (*function)(float), const ExpectedValue (&table)[n]) {
    int wrong = 0;
    for (const ExpectedValue& e : table) {
        const float got = function(e.input);
        if (std::memcmp(&got, &e.result, sizeof got) != 0) {
            ++wrong;
            ADD_FAILURE() << std::hexfloat << "f(" << e.input << ") = " << got << ", correctly rounded " << e.result;
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << n;
}

TEST(ExpLog, ExponentialIsCorrectlyRoundedOnTheTable) { expect_table(exponential, expected_exponentials); }

TEST(ExpLog, LogarithmIsCorrectlyRoundedOnTheTable) { expect_table(logarithm, expected_logarithms); }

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
}

}  // namespace
}  // namespace velora
