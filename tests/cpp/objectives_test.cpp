#include "objectives/loss.hpp"
#include "objectives/regularizer.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velora {
namespace {

using test::filled;
using test::message_of;
using test::same_bits;

// What a gradient holds before a loss writes it: values left over from an earlier batch.
Matrix left_over(Eigen::Index rows, Eigen::Index cols) { return filled(rows, cols, 42.0f); }

Node prediction_node(const Matrix& value, bool requires_grad) {
    Node node(value, requires_grad);
    node.grad = left_over(value.rows(), value.cols());
    return node;
}

::testing::AssertionResult near(const Matrix& expected, const Matrix& actual, float tolerance) {
    if (expected.rows() == actual.rows() && expected.cols() == actual.cols() &&
        ((expected - actual).cwiseAbs().array() <= tolerance).all())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << test::describe(expected) << "\n  actual "
                                         << test::describe(actual);
}

// ---- mean squared error -------------------------------------------------------

TEST(MSELoss, SumsSquaredErrorsOverOutputsAndAveragesOverRows) {
    const Matrix p{{1, 2}, {3, 4}};
    for (const bool wanted : {true, false}) {
        SCOPED_TRACE(wanted ? "requires_grad" : "no gradient wanted");
        Node prediction = prediction_node(p, wanted);
        core::MSELoss loss;
        EXPECT_EQ(loss.compute(&prediction, filled(2, 2, 0.0f)), 15.0f);
        // (p − t)·2 / N is the prediction itself here.
        EXPECT_TRUE(same_bits(wanted ? p : left_over(2, 2), prediction.grad));
    }
}

TEST(MSELoss, ZeroRowsGiveNaN) {
    Node prediction = prediction_node(Matrix(0, 3), true);
    EXPECT_TRUE(std::isnan(core::MSELoss().compute(&prediction, Matrix(0, 3))));
}

// ---- softmax cross-entropy ----------------------------------------------------

struct SoftmaxCase {
    const char* name;
    Matrix logits, target;
    float loss;
    Matrix grad;
};
void PrintTo(const SoftmaxCase& c, std::ostream* os) { *os << c.name; }

class SoftmaxCrossEntropy : public ::testing::TestWithParam<SoftmaxCase> {};

TEST_P(SoftmaxCrossEntropy, MatchesHandComputedValues) {
    const SoftmaxCase& c = GetParam();
    Node prediction = prediction_node(c.logits, true);
    core::SoftmaxCrossEntropyLoss loss;
    EXPECT_NEAR(loss.compute(&prediction, c.target), c.loss, 1e-6f * std::max(1.0f, c.loss));
    EXPECT_TRUE(near(c.grad, prediction.grad, 1e-7f));
}

// Equal logits in every row: probabilities 1/C, so the loss is ln C per row
// and the gradient (1/C − t)/N.
SoftmaxCase equal_logits_one_hot() {
    const int rows = 3, classes = 4;
    Matrix target = filled(rows, classes, 0.0f), grad(rows, classes);
    target(0, 1) = target(1, 3) = target(2, 0) = 1.0f;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < classes; ++j) grad(i, j) = (0.25f - target(i, j)) / 3.0f;
    return {"equal_logits_one_hot", filled(rows, classes, 0.7f), target, std::log(4.0f), grad};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SoftmaxCrossEntropy,
    ::testing::Values(equal_logits_one_hot(),
                      // Large logits must not overflow.
                      SoftmaxCase{"confident_and_right", Matrix{{1000, 0}}, Matrix{{1, 0}}, 0.0f, Matrix{{0, 0}}},
                      SoftmaxCase{"confident_and_wrong", Matrix{{0, 1000}}, Matrix{{1, 0}}, 1000.0f, Matrix{{-1, 1}}},
                      SoftmaxCase{"soft_labels", Matrix{{0.3f, 0.3f}}, Matrix{{0.5f, 0.5f}}, std::log(2.0f),
                                  Matrix{{0, 0}}},
                      // Only the differences between logits matter.
                      SoftmaxCase{"shifted_logits", Matrix{{-500, -500}, {2, 2}}, Matrix{{0, 1}, {1, 0}},
                                  std::log(2.0f), Matrix{{0.25f, -0.25f}, {-0.25f, 0.25f}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SoftmaxCrossEntropy, RejectsPredictionsWithoutClasses) {
    Node prediction = prediction_node(Matrix(3, 0), true);
    EXPECT_THROW(core::SoftmaxCrossEntropyLoss().compute(&prediction, Matrix(3, 0)), std::invalid_argument);
}

TEST(SoftmaxCrossEntropy, ZeroRowsGiveNaN) {
    Node prediction = prediction_node(Matrix(0, 3), true);
    EXPECT_TRUE(std::isnan(core::SoftmaxCrossEntropyLoss().compute(&prediction, Matrix(0, 3))));
}

// ---- both losses --------------------------------------------------------------

std::vector<std::shared_ptr<core::Loss>> both_losses() {
    return {std::make_shared<core::MSELoss>(), std::make_shared<core::SoftmaxCrossEntropyLoss>()};
}

// The loss seeds the backward pass, so the gradient is assigned: what the
// previous batch left behind must not leak into it.
TEST(Losses, AssignTheGradientInsteadOfAccumulating) {
    const Matrix logits{{0.5f, -1.0f, 2.0f}, {0.0f, 0.25f, -0.5f}};
    const Matrix target{{0, 0, 1}, {0.5f, 0.5f, 0}};
    for (const auto& loss : both_losses()) {
        Node fresh(logits, true);
        const float first = loss->compute(&fresh, target);
        const Matrix grad = fresh.grad;

        Node reused = prediction_node(logits, true);
        EXPECT_EQ(loss->compute(&reused, target), first);
        EXPECT_TRUE(same_bits(grad, reused.grad));
        EXPECT_EQ(loss->compute(&reused, target), first);
        EXPECT_TRUE(same_bits(grad, reused.grad));
    }
}

TEST(Losses, RejectATargetOfAnotherShapeBeforeWritingAnything) {
    for (const auto& loss : both_losses()) {
        Node prediction = prediction_node(filled(2, 3, 0.5f), true);
        const std::string message =
            message_of<std::invalid_argument>([&] { loss->compute(&prediction, filled(3, 2, 0.0f)); });
        EXPECT_NE(message.find("2x3"), std::string::npos) << message;
        EXPECT_NE(message.find("3x2"), std::string::npos) << message;
        EXPECT_TRUE(same_bits(left_over(2, 3), prediction.grad));
    }
}

// ---- L2 penalty ---------------------------------------------------------------

TEST(L2Regularizer, AddsL2TimesEachValueAndReturnsHalfL2TimesTheSquares) {
    Node weights(Matrix{{1, 2}, {3, 4}}, true);
    core::L2Regularizer l2(0.1f);
    EXPECT_FLOAT_EQ(l2.apply({&weights}), 1.5f);
    EXPECT_TRUE(near((Matrix{{0.1f, 0.2f}, {0.3f, 0.4f}}), weights.grad, 1e-7f));

    // A second call adds the gradient again and returns the same penalty.
    EXPECT_FLOAT_EQ(l2.apply({&weights}), 1.5f);
    EXPECT_TRUE(near((Matrix{{0.2f, 0.4f}, {0.6f, 0.8f}}), weights.grad, 1e-7f));
}

TEST(L2Regularizer, SkipsNodesThatWantNoGradient) {
    Node trainable(Matrix{{2}}, true);
    trainable.grad(0, 0) = 1.0f;
    Node frozen(Matrix{{100, 100}}, false);
    frozen.grad = left_over(1, 2);
    core::L2Regularizer l2(0.5f);
    EXPECT_FLOAT_EQ(l2.apply({&frozen, &trainable, &frozen}), 1.0f);
    EXPECT_FLOAT_EQ(trainable.grad(0, 0), 2.0f);
    EXPECT_TRUE(same_bits(left_over(1, 2), frozen.grad));
    EXPECT_TRUE(same_bits((Matrix{{100, 100}}), frozen.value));
}

TEST(L2Regularizer, EmptyListCostsNothing) { EXPECT_EQ(core::L2Regularizer(0.1f).apply({}), 0.0f); }

}  // namespace
}  // namespace velora
