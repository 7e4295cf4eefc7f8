#include "optim/optimizer.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace velora {
namespace {

using test::filled;
using test::same_bits;

TEST(SGD, StepsAgainstTheGradientWithoutClearingIt) {
    Node p(Matrix{{1.0f, -2.0f}}, true);
    p.grad = Matrix{{0.5f, -1.0f}};
    core::SGD sgd(0.1f);
    sgd.set_parameters({&p});

    sgd.step();
    EXPECT_FLOAT_EQ(p.value(0, 0), 0.95f);
    EXPECT_FLOAT_EQ(p.value(0, 1), -1.9f);
    EXPECT_TRUE(same_bits((Matrix{{0.5f, -1.0f}}), p.grad));

    sgd.step();  // the same gradient applies again
    EXPECT_FLOAT_EQ(p.value(0, 0), 0.9f);
    EXPECT_FLOAT_EQ(p.value(0, 1), -1.8f);
}

std::vector<std::shared_ptr<core::Optimizer>> both_optimizers() {
    return {std::make_shared<core::SGD>(0.1f), std::make_shared<core::Adam>(0.1f)};
}

TEST(Optimizers, LeaveNodesThatWantNoGradientAlone) {
    for (const auto& optimizer : both_optimizers()) {
        Node frozen(Matrix{{1, 2, 3}}, false);
        frozen.grad = filled(1, 3, 5.0f);
        Node trainable(Matrix{{1}}, true);
        trainable.grad(0, 0) = 1.0f;
        optimizer->set_parameters({&frozen, &trainable});
        optimizer->step();
        optimizer->step();
        EXPECT_TRUE(same_bits((Matrix{{1, 2, 3}}), frozen.value));
        EXPECT_TRUE(same_bits(filled(1, 3, 5.0f), frozen.grad));
        EXPECT_LT(trainable.value(0, 0), 1.0f);
    }
}

TEST(Optimizers, StepWithNothingToUpdateDoesNothing) {
    for (const auto& optimizer : both_optimizers()) {
        optimizer->set_parameters({});
        optimizer->step();
        EXPECT_TRUE(optimizer->parameters().empty());
    }
}

// ---- Adam ---------------------------------------------------------------------

// The update written out independently, in the same single-precision order.
struct ReferenceAdam {
    float lr;
    Matrix m, v;
    double t = 0;  // a double, so that it can count on past any integer's end

    void step(Matrix& theta, const Matrix& g) {
        if (m.size() == 0) m = v = filled(theta.rows(), theta.cols(), 0.0f);
        ++t;
        const float b1 = 0.9f, b2 = 0.999f;
        const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(b1), t));
        const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(b2), t));
        for (Eigen::Index k = 0; k < theta.size(); ++k) {
            float& mk = m.data()[k];
            float& vk = v.data()[k];
            const float gk = g.data()[k];
            mk = (1.0f - b1) * gk + b1 * mk;
            vk = (gk * gk) * (1.0f - b2) + b2 * vk;
            theta.data()[k] -= (mk / c1 * lr) / (std::sqrt(vk / c2) + 1e-8f);
        }
    }
};

// Values near zero, so that the last bits of every step survive in them.
TEST(Adam, MatchesTheReferenceUpdateBitForBit) {
    std::mt19937 rng(8);
    Node a(test::random_matrix(3, 4, rng, -0.01f, 0.01f), true);
    Node b(filled(1, 4, 0.0f), true);
    ReferenceAdam ref_a{0.01f, {}, {}}, ref_b{0.01f, {}, {}};
    Matrix expected_a = a.value, expected_b = b.value;

    core::Adam adam(0.01f);
    adam.set_parameters({&a, &b});
    for (int t = 1; t <= 12; ++t) {
        // Varied gradients: signs and magnitudes change, and some steps have zeros.
        a.grad = test::random_matrix(3, 4, rng, -2.0f, 2.0f);
        b.grad = test::random_matrix(1, 4, rng, -1e-3f, 1e-3f);
        if (t % 3 == 0) a.grad.row(1).setZero();
        ref_a.step(expected_a, a.grad);
        ref_b.step(expected_b, b.grad);
        adam.step();
        EXPECT_TRUE(same_bits(expected_a, a.value)) << "step " << t;
        EXPECT_TRUE(same_bits(expected_b, b.value)) << "step " << t;
        EXPECT_EQ(adam.steps_taken(), t);
    }
}

// Bias correction makes the first step lr against the sign of the gradient,
// whatever its size, and a constant gradient keeps moving by lr.
TEST(Adam, StepsMoveByTheLearningRate) {
    const float lr = 0.01f;
    const Matrix g{{0.5f, -3.0f, 1e-4f, 0.0f}};
    Node p(filled(1, 4, 1.0f), true);
    p.grad = g;
    core::Adam adam(lr);
    adam.set_parameters({&p});
    for (int t = 1; t <= 5; ++t) {
        SCOPED_TRACE(t);
        const Matrix before = p.value;
        adam.step();
        for (Eigen::Index k = 0; k < 3; ++k)
            EXPECT_NEAR(before(0, k) - p.value(0, k), std::copysign(lr, g(0, k)), lr * 1e-3f) << "element " << k;
        EXPECT_EQ(p.value(0, 3), 1.0f);
    }
}

// A run resumed near the end of a 32-bit count (where it once overflowed) or of
// a 64-bit one keeps stepping as the reference does; the count stops at the
// largest int64, where both corrections have long been exactly 1.
TEST(Adam, LongRunsKeepStepping) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t start, after_two_steps;
    };
    const Case cases[] = {{2147483646, 2147483648}, {2147483647, 2147483649}, {max - 1, max}, {max, max}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        std::mt19937 rng(10);
        Node p(test::random_matrix(2, 3, rng, -0.01f, 0.01f), true);
        const Matrix first = test::random_matrix(2, 3, rng, -0.1f, 0.1f);
        const Matrix second = test::random_matrix(2, 3, rng, 0.0f, 0.01f);
        core::Adam adam(0.01f);
        adam.resume({&p}, {c.start, {first}, {second}});
        ReferenceAdam reference{0.01f, first, second, static_cast<double>(c.start)};
        Matrix expected = p.value;
        for (int k = 0; k < 2; ++k) {
            p.grad = test::random_matrix(2, 3, rng, -1.0f, 1.0f);
            reference.step(expected, p.grad);
            const Matrix before = p.value;
            adam.step();
            EXPECT_FALSE(same_bits(before, p.value)) << "step " << k;
            EXPECT_TRUE(same_bits(expected, p.value)) << "step " << k;
        }
        EXPECT_EQ(adam.steps_taken(), c.after_two_steps);
    }
}

// set_parameters starts the moments and the step count afresh.
TEST(Adam, SetParametersAgainRestartsAsIfNew) {
    std::mt19937 rng(9);
    Node used(test::random_matrix(2, 3, rng), true);
    used.grad = test::random_matrix(2, 3, rng);
    core::Adam adam(0.05f);
    adam.set_parameters({&used});
    adam.step();
    adam.step();

    Node copy(used.value, true);
    copy.grad = used.grad;
    adam.set_parameters({&used});
    EXPECT_EQ(adam.steps_taken(), 0);
    core::Adam fresh(0.05f);
    fresh.set_parameters({&copy});

    adam.step();
    fresh.step();
    EXPECT_TRUE(same_bits(copy.value, used.value));
    adam.step();
    fresh.step();
    EXPECT_TRUE(same_bits(copy.value, used.value));
}

}  // namespace
}  // namespace velora
