// The engine's cosine and sine of angles in turns (core/turns.hpp) against
// values computed independently at high precision (tests/cpp/turns_table.py),
// and the periodic embeddings' passes of every kernel variant against them.
#include "core/kernels.hpp"
#include "core/turns.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace velora {
namespace {

struct ExpectedTurn {
    float t, b, cosine, sine;
};

#include "turns_table.inc"

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Turns, CosineAndSineAreCorrectlyRoundedOnTheTable) {
    int wrong = 0;
    for (const ExpectedTurn& e : expected_turns) {
        const CosSin got = cos_sin_turns(e.t, phase_of(e.b));
        const float cosine = static_cast<float>(got.cos), sine = static_cast<float>(got.sin);
        if (same_bits(cosine, e.cosine) && same_bits(sine, e.sine)) continue;
        ++wrong;
        ADD_FAILURE() << std::hexfloat << "t " << e.t << ", b " << e.b << ": cos " << cosine << " (correctly rounded "
                      << e.cosine << "), sin " << sine << " (" << e.sine << ")";
    }
    EXPECT_EQ(wrong, 0) << "of " << std::size(expected_turns);
}

TEST(Turns, SpecialInputs) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (const float t : {inf, -inf, nan}) {
        EXPECT_TRUE(std::isnan(cos_turns(t)));
        EXPECT_TRUE(std::isnan(sin_turns(t)));
    }
    EXPECT_TRUE(std::isnan(static_cast<float>(cos_sin_turns(0.5f, phase_of(nan)).cos)));
    // Floats from 2²³ on are whole turns.
    EXPECT_EQ(cos_turns(0x1p23f), 1.0f);
    EXPECT_EQ(sin_turns(-0x1p40f), 0.0f);
}

// Every variant this CPU runs computes the periodic passes of the table's
// inputs with the same bits as the scalar rules: one feature per pair, one
// frequency of 1 (so t is the input itself), with and without the phase.
TEST(Turns, EveryVariantsPeriodicPassesGiveTheTablesBits) {
    const auto n = static_cast<Eigen::Index>(std::size(expected_turns));
    std::vector<float> x(static_cast<std::size_t>(n)), ones(static_cast<std::size_t>(n), 1.0f);
    std::vector<Phase> phases(static_cast<std::size_t>(n));
    for (Eigen::Index j = 0; j < n; ++j) {
        x[static_cast<std::size_t>(j)] = expected_turns[j].t;
        phases[static_cast<std::size_t>(j)] = phase_of(expected_turns[j].b);
    }
    for (const Kernels* variant : runnable_kernels()) {
        SCOPED_TRACE(variant->name);
        std::vector<float> both(static_cast<std::size_t>(2 * n)), cosines(static_cast<std::size_t>(n)),
            sines(static_cast<std::size_t>(n));
        variant->periodic_forward({false, x.data(), n, 1, n, 1, ones.data(), nullptr, both.data(), nullptr, nullptr,
                                   nullptr, nullptr, nullptr, 0, n});
        variant->periodic_forward({true, x.data(), n, 1, n, 1, ones.data(), phases.data(), cosines.data(), sines.data(),
                                   nullptr, nullptr, nullptr, nullptr, 0, n});
        for (Eigen::Index j = 0; j < n; ++j) {
            const auto k = static_cast<std::size_t>(j);
            EXPECT_TRUE(same_bits(both[2 * k], cos_turns(x[k])) && same_bits(both[2 * k + 1], sin_turns(x[k])))
                << "t " << x[k];
            EXPECT_TRUE(same_bits(cosines[k], expected_turns[j].cosine) && same_bits(sines[k], expected_turns[j].sine))
                << "t " << x[k] << ", b " << expected_turns[j].b;
        }
    }
}

}  // namespace
}  // namespace velora
