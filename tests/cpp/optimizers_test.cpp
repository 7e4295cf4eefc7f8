#include "core/kernels.hpp"
#include "layers/layer.hpp"
#include "objectives/regularizer.hpp"
#include "optim/adamw.hpp"
#include "optim/optimizer.hpp"
#include "optim/schedule.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace velora {
namespace {

using test::filled;
using test::message_of;
using test::same_bits;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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

// The update written out independently, in the same single-precision order;
// with a weight decay, AdamW's: w · d first, d = 1 − lr·wd worked out in
// double and rounded once, as PyTorch's AdamW decays.
struct ReferenceAdam {
    float lr;
    Matrix m, v;
    double t = 0;  // a double, so that it can count on past any integer's end
    float weight_decay = 0.0f;

    void step(Matrix& theta, const Matrix& g, bool decayed = true) {
        if (m.size() == 0) m = v = filled(theta.rows(), theta.cols(), 0.0f);
        ++t;
        const float b1 = 0.9f, b2 = 0.999f;
        const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(b1), t));
        const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(b2), t));
        const float d = decayed ? static_cast<float>(1.0 - static_cast<double>(lr) * weight_decay) : 1.0f;
        for (Eigen::Index k = 0; k < theta.size(); ++k) {
            float& mk = m.data()[k];
            float& vk = v.data()[k];
            const float gk = g.data()[k];
            mk = (1.0f - b1) * gk + b1 * mk;
            vk = (gk * gk) * (1.0f - b2) + b2 * vk;
            theta.data()[k] = theta.data()[k] * d - (mk / c1 * lr) / (std::sqrt(vk / c2) + 1e-8f);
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
        adam.resume({&p}, {c.start, {{first}, {second}}});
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

// ---- settings ------------------------------------------------------------------

// Each range holds its ends exactly as written, and NaN lies in none.
TEST(Optimizers, SettingsOutsideTheirRangesAreRefusedByName) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float below_one = std::nextafter(1.0f, 0.0f), above_one = std::nextafter(1.0f, 2.0f);
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float smallest_normal = std::numeric_limits<float>::min();
    struct Case {
        float momentum, beta_1, beta_2, epsilon;
        const char* refusal;  // null: accepted
    };
    const Case cases[] = {
        {0.0f, 0.0f, 0.0f, smallest_normal, nullptr},
        {1.0f, below_one, below_one, std::numeric_limits<float>::max(), nullptr},
        {-0.0f, 0.9f, 0.999f, 1e-8f, nullptr},
        {above_one, 0.9f, 0.999f, 1e-8f, "SGD momentum must be in [0, 1], got 1.0000001"},
        {-tiny, 0.9f, 0.999f, 1e-8f, "SGD momentum must be in [0, 1], got -1e-45"},
        {nan, 0.9f, 0.999f, 1e-8f, "SGD momentum must be in [0, 1], got nan"},
        {0.5f, 1.0f, 0.999f, 1e-8f, "Adam beta_1 must be in [0, 1) as a float32, got 1"},
        {0.5f, -0.5f, 0.999f, 1e-8f, "Adam beta_1 must be in [0, 1) as a float32, got -0.5"},
        {0.5f, 0.9f, nan, 1e-8f, "Adam beta_2 must be in [0, 1) as a float32, got nan"},
        {0.5f, 0.9f, 0.999f, 0.0f, "Adam epsilon must be positive and finite as a float32, got 0"},
        {0.5f, 0.9f, 0.999f, inf, "Adam epsilon must be positive and finite as a float32, got inf"},
        {0.5f, 0.9f, 0.999f, -nan, "Adam epsilon must be positive and finite as a float32, got -nan"},
        // Training flushes subnormals to zero, where ε would act as 0.
        {0.5f, 0.9f, 0.999f, std::nextafter(smallest_normal, 0.0f),
         "Adam epsilon must be at least 1.1754944e-38, the smallest normal float32 (training flushes smaller values "
         "to zero), got 1.1754942e-38"},
        {0.5f, 0.9f, 0.999f, tiny,
         "Adam epsilon must be at least 1.1754944e-38, the smallest normal float32 (training flushes smaller values "
         "to zero), got 1e-45"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal ? c.refusal : "accepted");
        auto build = [&] {
            core::SGD(0.1f, c.momentum, true);
            core::Adam(0.1f, c.beta_1, c.beta_2, c.epsilon, true);
            core::AdamW(0.1f, 0.01f, c.beta_1 == 0.5f ? 0.5f : 0.9f, 0.999f, 1e-8f);
        };
        if (c.refusal)
            EXPECT_EQ(message_of<std::invalid_argument>(build), c.refusal);
        else
            EXPECT_NO_THROW(build());
    }
}

// A learning rate and a penalty's strength: zero and the largest float taken,
// anything negative, infinite or NaN refused, by every constructor and by the
// setter, which then keeps the rate it had.
TEST(Optimizers, LearningRatesAndPenaltyStrengthsMustBeFiniteAndNotNegative) {
    const float max = std::numeric_limits<float>::max();
    struct Case {
        float value;
        const char* shown;  // null: accepted
    };
    const Case cases[] = {{0.0f, nullptr},
                          {-0.0f, nullptr},
                          {max, nullptr},
                          {-std::numeric_limits<float>::denorm_min(), "-1e-45"},
                          {-0.5f, "-0.5"},
                          {std::numeric_limits<float>::infinity(), "inf"},
                          {std::numeric_limits<float>::quiet_NaN(), "nan"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown ? c.shown : "accepted");
        core::SGD sgd(0.25f);
        core::Adam adam(0.25f);
        if (!c.shown) {
            EXPECT_NO_THROW(core::SGD(c.value, 0.9f));
            EXPECT_NO_THROW(core::Adam(c.value));
            EXPECT_NO_THROW(core::L2Regularizer(c.value, true));
            sgd.set_learning_rate(c.value);
            EXPECT_EQ(sgd.get_learning_rate(), c.value);
            continue;
        }
        const std::string rule = " must be finite and not negative as a float32, got " + std::string(c.shown);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { core::SGD(c.value, 0.9f); }), "SGD learning_rate" + rule);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { core::Adam(c.value); }), "Adam learning_rate" + rule);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { core::L2Regularizer(c.value, true); }),
                  "L2Regularizer l2" + rule);
        for (core::Optimizer* optimizer : {static_cast<core::Optimizer*>(&sgd), static_cast<core::Optimizer*>(&adam)}) {
            EXPECT_EQ(message_of<std::invalid_argument>([&] { optimizer->set_learning_rate(c.value); }),
                      "learning_rate" + rule);
            EXPECT_EQ(optimizer->get_learning_rate(), 0.25f);
        }
    }
}

// ---- Adam's plain step, on every kernel variant this CPU runs -----------------

// Floats of every magnitude: sign, an exponent in [−60, 60] and a random
// significand; with zeros of both signs, subnormals, the largest floats (whose
// moments overflow), infinity and NaN among them.
Matrix spread_floats(Eigen::Index count, std::mt19937& rng) {
    std::uniform_real_distribution<float> significand(1.0f, 2.0f);
    std::uniform_int_distribution<int> exponent(-60, 60);
    Matrix values(1, count);
    for (Eigen::Index k = 0; k < count; ++k)
        values(0, k) = std::ldexp(significand(rng), exponent(rng)) * (rng() % 2 ? 1.0f : -1.0f);
    const float specials[] = {0.0f, -0.0f, 1e-40f, -3e-39f, 3.4e38f, -3.4e38f, 1e30f, INFINITY, NAN};
    for (std::size_t k = 0; k < std::size(specials); ++k) values(0, static_cast<Eigen::Index>(7 * k + 3)) = specials[k];
    return values;
}

// The kernel multiplies by the bias corrections' reciprocals in double where
// the rule divides by them in float: the same bits for every kind of value, at
// the first step, at a later one, once c₁ is exactly 1 (t ≥ 165 for β₁ = 0.9),
// and with corrections so small that the moments' quotients overflow.
TEST(Adam, PlainStepDividesByTheCorrectionsOnEveryVariant) {
    struct Case {
        float b1, b2;
        std::int64_t t;
    };
    const float lr = 0.01f, eps = 1e-8f;
    for (const Case c : {Case{0.9f, 0.999f, 1}, Case{0.9f, 0.999f, 7}, Case{0.9f, 0.999f, 165}, Case{0.5f, 0.75f, 3},
                         Case{0.99f, 0.9999f, 1000}, Case{0.99999994f, 0.99999994f, 1}}) {
        SCOPED_TRACE("b1 " + std::to_string(c.b1) + ", b2 " + std::to_string(c.b2) + ", t " + std::to_string(c.t));
        std::mt19937 rng(static_cast<unsigned>(c.t));
        const Matrix theta0 = spread_floats(4099, rng), g = spread_floats(4099, rng);
        const Matrix m0 = spread_floats(4099, rng), v0 = spread_floats(4099, rng).cwiseAbs();
        const auto c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(c.b1), static_cast<double>(c.t)));
        const auto c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(c.b2), static_cast<double>(c.t)));
        Matrix expected = theta0, m_ref = m0, v_ref = v0;
        for (Eigen::Index k = 0; k < g.size(); ++k) {
            float& mk = m_ref.data()[k];
            float& vk = v_ref.data()[k];
            const float gk = g.data()[k];
            mk = (1.0f - c.b1) * gk + c.b1 * mk;
            vk = (gk * gk) * (1.0f - c.b2) + c.b2 * vk;
            expected.data()[k] -= (mk / c1 * lr) / (std::sqrt(vk / c2) + eps);
        }
        const AdamConstants constants{c.b1,
                                      c.b2,
                                      1.0f - c.b1,
                                      1.0f - c.b2,
                                      lr,
                                      eps,
                                      0.0,
                                      1.0 / static_cast<double>(c1),
                                      1.0 / static_cast<double>(c2)};
        for (const Kernels* k : runnable_kernels()) {
            SCOPED_TRACE(k->name);
            Matrix theta = theta0, gradient = g, m = m0, v = v0;
            k->adam_update(theta.data(), gradient.data(), m.data(), v.data(), 0, g.size(), constants, false);
            EXPECT_TRUE(same_bits(expected, theta));
            EXPECT_TRUE(same_bits(m_ref, m));
            EXPECT_TRUE(same_bits(v_ref, v));
            EXPECT_TRUE(same_bits(g, gradient));
        }
    }
}

// A training step ends with the update and cleared gradients: one pass in
// Adam, both kinds; step() then clearing in SGD. The same parameters either
// way, every gradient that is wanted zero, and one that is not left alone.
// 40000 elements: Adam's pass is split in pieces of 2¹⁵.
TEST(Optimizers, StepAndClearGradientsIsAStepThenClearing) {
    const std::vector<std::pair<const char*, std::shared_ptr<core::Optimizer> (*)()>> kinds = {
        {"sgd", [] { return std::shared_ptr<core::Optimizer>(std::make_shared<core::SGD>(0.1f, 0.5f)); }},
        {"adam", [] { return std::shared_ptr<core::Optimizer>(std::make_shared<core::Adam>(0.01f)); }},
        {"adam-combined", [] {
             return std::shared_ptr<core::Optimizer>(std::make_shared<core::Adam>(0.01f, 0.9f, 0.999f, 1e-8f, true));
         }}};
    for (const auto& [name, make] : kinds) {
        SCOPED_TRACE(name);
        std::mt19937 rng(21);
        Node big(test::random_matrix(200, 200, rng), true), frozen(test::random_matrix(1, 5, rng), false);
        Node big_ref(big.value, true), frozen_ref(frozen.value, false);
        const std::shared_ptr<core::Optimizer> fused = make(), reference = make();
        fused->set_parameters({&big, &frozen});
        reference->set_parameters({&big_ref, &frozen_ref});
        for (int step = 0; step < 3; ++step) {
            big.grad = big_ref.grad = test::random_matrix(200, 200, rng);
            frozen.grad = frozen_ref.grad = filled(1, 5, 2.0f);
            fused->step_and_clear_gradients();
            reference->step();
            big_ref.grad.setZero();
            EXPECT_TRUE(same_bits(big_ref.value, big.value)) << "step " << step;
            EXPECT_TRUE(same_bits(filled(200, 200, 0.0f), big.grad)) << "step " << step;
            EXPECT_TRUE(same_bits(frozen_ref.value, frozen.value));
            EXPECT_TRUE(same_bits(filled(1, 5, 2.0f), frozen.grad));
        }
    }
}

// ---- SGD with momentum ------------------------------------------------------------

// Without momentum SGD keeps no velocity, with Nesterov or not, and steps as
// plain SGD does; with it, the velocities start at zero at set_parameters.
TEST(SGD, KeepsVelocitiesOnlyWithMomentum) {
    struct Case {
        float momentum;
        bool nesterov;
        bool keeps;
    };
    for (const Case c : {Case{0.0f, true, false}, Case{0.0f, false, false}, Case{0.5f, false, true}}) {
        SCOPED_TRACE(c.momentum);
        std::mt19937 rng(4);
        Node p(test::random_matrix(2, 3, rng), true), plain(p.value, true);
        p.grad = plain.grad = test::random_matrix(2, 3, rng);
        core::SGD sgd(0.1f, c.momentum, c.nesterov), reference(0.1f);
        sgd.set_parameters({&p});
        reference.set_parameters({&plain});
        const core::OptimizerState state = sgd.state();
        const std::vector<Matrix>& velocities = state.arrays.at(0);
        ASSERT_EQ(velocities.size(), c.keeps ? 1u : 0u);
        if (c.keeps) {
            EXPECT_TRUE(same_bits(filled(2, 3, 0.0f), velocities[0]));
        }
        sgd.step();
        reference.step();
        // The first step from zero velocities is a plain step: v = −lr·g, w + v.
        EXPECT_TRUE(same_bits(plain.value, p.value));
        sgd.step();
        reference.step();
        EXPECT_EQ(same_bits(plain.value, p.value), !c.keeps);
    }
}

// ---- Adam's combined step, on every kernel variant this CPU runs ----------------

// scikit-learn's update under NumPy 2, one element at a time: the moments in
// float; the step size a double; √v + ε in float; the rest in double.
void reference_combined_update(float& theta, float g, float& m, float& v, float lr, float b1, float b2, float eps,
                               std::int64_t t) {
    m = b1 * m + (1.0f - b1) * g;
    v = b2 * v + (1.0f - b2) * (g * g);
    const double step = static_cast<double>(lr) *
                        std::sqrt(1.0 - std::pow(static_cast<double>(b2), static_cast<double>(t))) /
                        (1.0 - std::pow(static_cast<double>(b1), static_cast<double>(t)));
    const float denominator = std::sqrt(v) + eps;
    theta = static_cast<float>(static_cast<double>(theta) + -step * static_cast<double>(m) / denominator);
}

TEST(Adam, CombinedStepMatchesItsRuleOnEveryVariant) {
    const float lr = 0.01f, b1 = 0.8f, b2 = 0.99f, eps = 1e-6f;
    std::mt19937 rng(12);
    // Enough elements for whole vectors and a remainder; gradients from zero up
    // to large, and denormal, so the rounding of every operation shows.
    Matrix theta0 = test::random_matrix(3, 37, rng, -0.01f, 0.01f);
    std::vector<Matrix> gradients;
    for (int t = 0; t < 6; ++t) {
        Matrix g = test::random_matrix(3, 37, rng, -2.0f, 2.0f);
        g.row(1) *= 1e-30f;
        g(2, t) = 0.0f;
        gradients.push_back(g);
    }
    for (const Kernels* k : runnable_kernels()) {
        SCOPED_TRACE(k->name);
        Matrix expected = theta0, m_ref = filled(3, 37, 0.0f), v_ref = m_ref;
        Matrix theta = theta0, m = m_ref, v = m_ref;
        for (std::int64_t t = 1; t <= 6; ++t) {
            const Matrix& g = gradients[static_cast<std::size_t>(t - 1)];
            for (Eigen::Index e = 0; e < g.size(); ++e)
                reference_combined_update(expected.data()[e], g.data()[e], m_ref.data()[e], v_ref.data()[e], lr, b1, b2,
                                          eps, t);
            const double p1 = std::pow(static_cast<double>(b1), static_cast<double>(t));
            const double p2 = std::pow(static_cast<double>(b2), static_cast<double>(t));
            const AdamConstants constants{
                b1,  b2, 1.0f - b1, 1.0f - b2, lr, eps, static_cast<double>(lr) * std::sqrt(1.0 - p2) / (1.0 - p1),
                0.0, 0.0};
            Matrix gradient = g;
            k->adam_combined_update(theta.data(), gradient.data(), m.data(), v.data(), 0, g.size(), constants, false);
            EXPECT_TRUE(same_bits(expected, theta)) << "step " << t;
            EXPECT_TRUE(same_bits(m_ref, m)) << "step " << t;
            EXPECT_TRUE(same_bits(v_ref, v)) << "step " << t;
        }
    }
}

// The optimizer passes its settings and step size to the kernel: the same
// steps through Adam itself.
TEST(Adam, CombinedStepStepsAsItsRule) {
    const float lr = 0.02f, b1 = 0.5f, b2 = 0.75f, eps = 1e-3f;
    std::mt19937 rng(13);
    Node p(test::random_matrix(2, 5, rng), true);
    Matrix expected = p.value, m = filled(2, 5, 0.0f), v = m;
    core::Adam adam(lr, b1, b2, eps, true);
    adam.set_parameters({&p});
    for (std::int64_t t = 1; t <= 4; ++t) {
        p.grad = test::random_matrix(2, 5, rng);
        for (Eigen::Index e = 0; e < p.grad.size(); ++e)
            reference_combined_update(expected.data()[e], p.grad.data()[e], m.data()[e], v.data()[e], lr, b1, b2, eps,
                                      t);
        adam.step();
        EXPECT_TRUE(same_bits(expected, p.value)) << "step " << t;
    }
}

// ---- learning rate and state ---------------------------------------------------

// A new learning rate applies from the next step on; what the optimizer has
// learnt stays: the run equals one that resumed from its state with the new rate.
TEST(Optimizers, ANewLearningRateKeepsTheState) {
    struct Case {
        const char* name;
        std::shared_ptr<core::Optimizer> (*make)(float lr);
    };
    const Case cases[] = {
        {"sgd-nesterov",
         [](float lr) -> std::shared_ptr<core::Optimizer> { return std::make_shared<core::SGD>(lr, 0.9f, true); }},
        {"adam", [](float lr) -> std::shared_ptr<core::Optimizer> { return std::make_shared<core::Adam>(lr); }},
        {"adam-combined",
         [](float lr) -> std::shared_ptr<core::Optimizer> {
             return std::make_shared<core::Adam>(lr, 0.9f, 0.999f, 1e-8f, true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(5);
        Node p(test::random_matrix(3, 2, rng), true);
        const std::shared_ptr<core::Optimizer> changed = c.make(0.01f);
        changed->set_parameters({&p});
        for (int t = 0; t < 3; ++t) {
            p.grad = test::random_matrix(3, 2, rng);
            changed->step();
        }
        Node copy(p.value, true);
        const std::shared_ptr<core::Optimizer> resumed = c.make(0.5f);
        resumed->resume({&copy}, changed->state());
        changed->set_learning_rate(0.5f);
        EXPECT_EQ(changed->get_learning_rate(), 0.5f);
        for (int t = 0; t < 3; ++t) {
            p.grad = copy.grad = test::random_matrix(3, 2, rng);
            changed->step();
            resumed->step();
            EXPECT_TRUE(same_bits(copy.value, p.value)) << "step " << t;
        }
    }
}

// A state resumed is checked against the parameters and the optimizer's kind
// before anything changes.
TEST(Optimizers, ResumeRefusesAStateThatDoesNotFit) {
    Node p(filled(2, 3, 1.0f), true), q(filled(1, 3, 1.0f), true);
    const Matrix w = filled(2, 3, 0.5f), b = filled(1, 3, 0.5f);
    struct Case {
        const char* name;
        std::shared_ptr<core::Optimizer> optimizer;
        core::OptimizerState state;
        const char* message;
    };
    const Case cases[] = {
        {"velocity-count",
         std::make_shared<core::SGD>(0.1f, 0.5f),
         {0, {{w}}},
         "SGD state holds 1 velocities for 2 parameters"},
        {"velocity-shape",
         std::make_shared<core::SGD>(0.1f, 0.5f),
         {0, {{w, w}}},
         "SGD velocity 1 has shape 2x3, its parameter 1x3"},
        {"velocities-without-momentum",
         std::make_shared<core::SGD>(0.1f, 0.0f, true),
         {0, {{w, b}}},
         "SGD without momentum keeps no velocities, but the state holds 2"},
        {"step-count-for-sgd",
         std::make_shared<core::SGD>(0.1f, 0.5f),
         {1, {{w, b}}},
         "an SGD state holds no step count, but this one holds 1"},
        {"moments-for-sgd",
         std::make_shared<core::SGD>(0.1f, 0.5f),
         {0, {{w, b}, {w, b}, {w, b}}},
         "an SGD state holds 1 lists of arrays (velocities), not 3"},
        {"velocities-for-adam",
         std::make_shared<core::Adam>(0.1f),
         {1, {{w, b}, {w, b}, {w, b}}},
         "an Adam state holds 2 lists of arrays (first_moments, second_moments), not 3"},
        {"negative-step-count",
         std::make_shared<core::Adam>(0.1f),
         {-1, {{w, b}, {w, b}}},
         "Adam step count must not be negative, got -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.optimizer->set_parameters({&q});
        const core::OptimizerState before = c.optimizer->state();
        EXPECT_TRUE(contains(message_of<std::invalid_argument>([&] {
                                 c.optimizer->resume({&p, &q}, c.state);
                             }),
                             c.message));
        EXPECT_EQ(c.optimizer->parameters(), std::vector<Node*>{&q});
        EXPECT_EQ(c.optimizer->state().arrays.at(0).size(), before.arrays.at(0).size());
    }
}

// ---- AdamW ------------------------------------------------------------------------

// AdamW's, AdamW(decay_biases=false)'s and the clipping's settings, each range's
// ends included as written.
TEST(Optimizers, NewSettingsOutsideTheirRangesAreRefusedByName) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float learning_rate, weight_decay, clip_norm;
        const char* refusal;  // null: accepted
    };
    const Case cases[] = {
        {0.0f, 0.0f, std::numeric_limits<float>::denorm_min(), nullptr},
        {1e30f, 1e30f, inf, nullptr},  // infinity: no clipping
        {-0.001f, 0.01f, inf, "AdamW learning_rate must be finite and not negative as a float32, got -0.001"},
        {nan, 0.01f, inf, "AdamW learning_rate must be finite and not negative as a float32, got nan"},
        {0.001f, -0.5f, inf, "AdamW weight_decay must be finite and not negative as a float32, got -0.5"},
        {0.001f, inf, inf, "AdamW weight_decay must be finite and not negative as a float32, got inf"},
        {0.001f, 0.01f, 0.0f, "AdamW clip_norm must be positive as a float32, or None, got 0"},
        {0.001f, 0.01f, -inf, "AdamW clip_norm must be positive as a float32, or None, got -inf"},
        {0.001f, 0.01f, nan, "AdamW clip_norm must be positive as a float32, or None, got nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal ? c.refusal : "accepted");
        auto build = [&] { core::AdamW(c.learning_rate, c.weight_decay, 0.9f, 0.999f, 1e-8f, true, c.clip_norm); };
        if (c.refusal)
            EXPECT_EQ(message_of<std::invalid_argument>(build), c.refusal);
        else
            EXPECT_NO_THROW(build());
    }
    EXPECT_EQ(message_of<std::invalid_argument>([] { core::SGD(0.1f, 0.0f, false, -1.0f); }),
              "SGD clip_norm must be positive as a float32, or None, got -1");
}

// Every parameter decays by default; decay_biases=false spares biases, scales
// and shifts, not weights; a parameter's learning-rate factor scales its rate,
// and so its decay, as a PyTorch parameter group of that rate would.
TEST(AdamW, DecaysThenTakesAdamsStepBitForBit) {
    for (const bool decay_biases : {true, false}) {
        SCOPED_TRACE(decay_biases ? "decay_biases" : "sparing biases");
        std::mt19937 rng(9);
        const core::ParameterRole roles[] = {core::ParameterRole::weights, core::ParameterRole::bias,
                                             core::ParameterRole::scale, core::ParameterRole::shift};
        const float factors[] = {1.0f, 0.1f, 6.0f, 1.0f};
        std::vector<Node> nodes;
        for (int k = 0; k < 4; ++k) nodes.emplace_back(test::random_matrix(3, 5, rng, -1.0f, 1.0f), true);
        std::vector<Node*> parameters;
        std::vector<Matrix> expected;
        std::vector<ReferenceAdam> references;
        for (int k = 0; k < 4; ++k) {
            nodes[k].lr_factor = factors[k];
            parameters.push_back(&nodes[k]);
            expected.push_back(nodes[k].value);
            references.push_back({0.01f * factors[k], {}, {}, 0, 0.05f});
        }
        core::AdamW adamw(0.01f, 0.05f, 0.9f, 0.999f, 1e-8f, decay_biases);
        adamw.set_parameters(parameters);
        adamw.set_roles({roles, roles + 4});
        for (int t = 1; t <= 6; ++t) {
            for (int k = 0; k < 4; ++k) {
                nodes[k].grad = test::random_matrix(3, 5, rng, -2.0f, 2.0f);
                references[k].step(expected[k], nodes[k].grad, decay_biases || k == 0);
            }
            adamw.step_and_clear_gradients();
            for (int k = 0; k < 4; ++k) EXPECT_TRUE(same_bits(expected[k], nodes[k].value)) << "step " << t;
        }
    }
}

// Its decay follows its weight decay's schedule, step by step, and its rate the
// learning rate's: with both on StepDecay(1, 0.5), step t decays by
// 1 − lr·0.5ᵗ·wd·0.5ᵗ. A schedule of a fit moves only when the fit moves it.
TEST(AdamW, ItsSchedulesScaleTheRateAndTheDecay) {
    std::mt19937 rng(4);
    Node p(test::random_matrix(2, 4, rng, -1.0f, 1.0f), true);
    Matrix expected = p.value;
    core::AdamW adamw(0.02f, 0.5f);
    const auto halving = std::make_shared<core::StepDecay>(1, 0.5f);
    adamw.set_schedules({halving, std::make_shared<core::StepDecay>(1, 0.5f)});
    adamw.set_parameters({&p});
    ReferenceAdam reference{0.02f, {}, {}, 0, 0.5f};
    for (int t = 0; t < 4; ++t) {
        const double scale = std::ldexp(1.0, -t);
        reference.lr = static_cast<float>(0.02f * scale);
        reference.weight_decay = static_cast<float>(0.5f * scale);
        p.grad = test::random_matrix(2, 4, rng, -1.0f, 1.0f);
        reference.step(expected, p.grad, true);
        adamw.step();
        EXPECT_TRUE(same_bits(expected, p.value)) << "step " << t;
        for (const auto& schedule : adamw.schedules()) schedule->after_step();
    }
    EXPECT_EQ(halving->steps_taken(), 4);
}

// ---- learning-rate factors and clipping ---------------------------------------------

// A factor multiplies the step's rate: a factor of 0.5 steps as half the rate
// (bit for bit: halving is exact), a factor of 0 leaves the parameter as it was;
// every optimizer alike.
TEST(Optimizers, HonourEachParametersLearningRateFactor) {
    using Make = std::shared_ptr<core::Optimizer> (*)(float);
    const std::pair<const char*, Make> kinds[] = {
        {"sgd", [](float lr) { return std::shared_ptr<core::Optimizer>(std::make_shared<core::SGD>(lr)); }},
        {"sgd-nesterov",
         [](float lr) { return std::shared_ptr<core::Optimizer>(std::make_shared<core::SGD>(lr, 0.9f, true)); }},
        {"adam", [](float lr) { return std::shared_ptr<core::Optimizer>(std::make_shared<core::Adam>(lr)); }},
        {"adam-combined",
         [](float lr) {
             return std::shared_ptr<core::Optimizer>(std::make_shared<core::Adam>(lr, 0.9f, 0.999f, 1e-8f, true));
         }},
        {"adamw", [](float lr) { return std::shared_ptr<core::Optimizer>(std::make_shared<core::AdamW>(lr)); }},
    };
    for (const auto& [name, make] : kinds) {
        SCOPED_TRACE(name);
        std::mt19937 rng(3);
        Node halved(test::random_matrix(2, 3, rng), true), frozen(test::random_matrix(2, 3, rng), true);
        Node alone(halved.value, true);
        const Matrix frozen_before = frozen.value;
        halved.lr_factor = 0.5f;
        frozen.lr_factor = 0.0f;
        const auto with_factors = make(0.1f), at_half_rate = make(0.05f);
        with_factors->set_parameters({&halved, &frozen});
        at_half_rate->set_parameters({&alone});
        for (int t = 0; t < 3; ++t) {
            halved.grad = alone.grad = test::random_matrix(2, 3, rng);
            frozen.grad = test::random_matrix(2, 3, rng);
            with_factors->step();
            at_half_rate->step();
            EXPECT_TRUE(same_bits(alone.value, halved.value)) << "step " << t;
            EXPECT_TRUE(same_bits(frozen_before, frozen.value)) << "step " << t;
        }
    }
}

// The global norm of the step's gradients, over every parameter that wants one:
// at or below clip_norm nothing changes; above it every gradient is scaled by
// clip_norm / (norm + 1e-6) (here 3-4-12 makes a norm of 13). The gradients
// themselves are left as they were.
TEST(Optimizers, ClipTheGlobalNormOfTheGradients) {
    struct Case {
        float clip_norm;
        double scale;
    };
    for (const Case c : {Case{1e6f, 1.0}, Case{13.000001f, 1.0}, Case{6.5f, 6.5 / (13.0 + 1e-6)}}) {
        SCOPED_TRACE(c.clip_norm);
        Node a(filled(1, 2, 0.0f), true), b(filled(1, 1, 0.0f), true), ignored(filled(1, 1, 0.0f), false);
        a.grad = Matrix{{3.0f, 4.0f}};
        b.grad = Matrix{{12.0f}};
        ignored.grad = Matrix{{1000.0f}};
        core::SGD sgd(1.0f, 0.0f, false, c.clip_norm);
        sgd.set_parameters({&a, &b, &ignored});
        sgd.step();
        const auto scale = static_cast<float>(c.scale);
        EXPECT_TRUE(same_bits((Matrix{{-(3.0f * scale), -(4.0f * scale)}}), a.value));
        EXPECT_TRUE(same_bits((Matrix{{-(12.0f * scale)}}), b.value));
        EXPECT_TRUE(same_bits((Matrix{{3.0f, 4.0f}}), a.grad));
    }
}

// Every variant sums the squares in one order: element k into sum k mod 32, the
// 32 sums added in order; the squares of floats are exact in double.
TEST(Kernels, SumOfSquaresIsOneOrderOnEveryVariant) {
    std::mt19937 rng(12);
    for (const Eigen::Index size : {0, 1, 7, 31, 32, 33, 63, 1000, 4099}) {
        SCOPED_TRACE(size);
        // Every magnitude from 2⁻⁶⁰ to 2⁶⁰ in the long ones (whose specials need 60 elements).
        const Matrix x = size >= 60 ? Matrix(spread_floats(size, rng).cwiseMin(1e15f).cwiseMax(-1e15f))
                                    : test::random_matrix(1, size, rng, -1e3f, 1e3f);
        double sums[32] = {};
        for (Eigen::Index k = 0; k < size; ++k) {
            const auto value = static_cast<double>(x.data()[k]);
            sums[k % 32] += value * value;
        }
        double expected = 0.0;
        for (const double sum : sums) expected += sum;
        for (const Kernels* k : runnable_kernels()) {
            SCOPED_TRACE(k->name);
            const double got = k->sum_of_squares(x.data(), size);
            EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " " << expected;
        }
    }
}

}  // namespace
}  // namespace velora
