/*
 * Checks the training objectives against hand-worked values, double-precision reference formulas
 * and each other. A loss reads a Node's value, returns a scalar and writes the Node's gradient, so
 * many nodes start with a gradient of 42 that exposes both a leak from an earlier batch and a
 * write that should not happen. The weighted form takes per-row weights with their total; a null
 * weight pointer stands for rows of weight 1, and the caller still supplies the total. The L2
 * penalty works the other way round: it adds to the gradient already present and returns its cost.
 */
#include "objectives/loss.hpp"
#include "objectives/regularizer.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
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

// The gradient is filled even when requires_grad is false, so a test can tell "left alone" (still
// 42) from "written with zeros".
Node prediction_node(const Matrix& value, bool requires_grad) {
    Node node(value, requires_grad);
    node.grad = left_over(value.rows(), value.cols());
    return node;
}

::testing::AssertionResult near(const Matrix& expected, const Matrix& actual, float tolerance) {
    // Shapes are compared first because Eigen's subtraction needs equal dimensions. A NaN in
    // either matrix fails the `<=`, so it is reported as a difference instead of slipping through.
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
        // (1 + 4 + 9 + 16) / 2 rows = 15. Averaging over the four elements would give 7.5, so the
        // value pins down which dimension is averaged.
        EXPECT_EQ(loss.compute(&prediction, filled(2, 2, 0.0f)), 15.0f);
        // (p − t)·2 / N is the prediction itself here.
        EXPECT_TRUE(same_bits(wanted ? p : left_over(2, 2), prediction.grad));
    }
}

TEST(MSELoss, ZeroRowsGiveNaN) {
    Node prediction = prediction_node(Matrix(0, 3), true);
    // An average over no rows is 0/0, and the loss must report it as NaN without throwing.
    EXPECT_TRUE(std::isnan(core::MSELoss().compute(&prediction, Matrix(0, 3))));
}

// ---- softmax cross-entropy ----------------------------------------------------

struct SoftmaxCase {
    // One hand-computed example: `loss` is the mean over the rows, and `grad` is the derivative of
    // that mean, so it already contains the division by the number of rows.
    const char* name;
    Matrix logits, target;
    float loss;
    Matrix grad;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name; without
// it, a failure would show the struct's raw bytes.
void PrintTo(const SoftmaxCase& c, std::ostream* os) { *os << c.name; }

class SoftmaxCrossEntropy : public ::testing::TestWithParam<SoftmaxCase> {};

TEST_P(SoftmaxCrossEntropy, MatchesHandComputedValues) {
    const SoftmaxCase& c = GetParam();
    Node prediction = prediction_node(c.logits, true);
    core::SoftmaxCrossEntropyLoss loss;
    // The tolerance is absolute up to a loss of 1 and relative above it: 1e-6 for ln 4, but 1e-3
    // for the loss of 1000, where a float cannot resolve 1e-6.
    EXPECT_NEAR(loss.compute(&prediction, c.target), c.loss, 1e-6f * std::max(1.0f, c.loss));
    EXPECT_TRUE(near(c.grad, prediction.grad, 1e-7f));
}

// Equal logits in every row: probabilities 1/C, so the loss is ln C per row
// and the gradient (1/C − t)/N.
SoftmaxCase equal_logits_one_hot() {
    const int rows = 3, classes = 4;
    Matrix target = filled(rows, classes, 0.0f), grad(rows, classes);
    // One hot class per row, in a different column each time. With N = 3 the gradient is (0.25 −
    // 1)/3 = −0.25 at the hot class and 0.25/3 ≈ 0.083 elsewhere, so every row sums to zero.
    target(0, 1) = target(1, 3) = target(2, 0) = 1.0f;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < classes; ++j) grad(i, j) = (0.25f - target(i, j)) / 3.0f;
    return {"equal_logits_one_hot", filled(rows, classes, 0.7f), target, std::log(4.0f), grad};
}

// In "confident_and_wrong" the log of the summed exponentials is 1000, so the loss is −(0 − 1000)
// = 1000 and the gradient is (0, 1) − (1, 0) = (−1, 1). In "shifted_logits" both rows have
// probabilities of 0.5, and two rows give (0.5 − 0)/2 = 0.25 and (0.5 − 1)/2 = −0.25. The lambda
// turns names into test names, so they must be unique and made of letters, digits and underscores.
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
    // Rows without classes leave nothing to normalise, so this shape is an error, unlike a batch
    // with classes but no rows, which gives NaN.
    EXPECT_THROW(core::SoftmaxCrossEntropyLoss().compute(&prediction, Matrix(3, 0)), std::invalid_argument);
}

TEST(SoftmaxCrossEntropy, ZeroRowsGiveNaN) {
    Node prediction = prediction_node(Matrix(0, 3), true);
    EXPECT_TRUE(std::isnan(core::SoftmaxCrossEntropyLoss().compute(&prediction, Matrix(0, 3))));
}

// ---- every loss ----------------------------------------------------------------

std::vector<std::shared_ptr<core::Loss>> all_losses() {
    // MSELoss appears twice because its flag selects the halved form, which has its own value and
    // gradient scale. A new loss belongs in this list to be covered by the tests that loop over
    // it.
    return {std::make_shared<core::MSELoss>(), std::make_shared<core::MSELoss>(true),
            std::make_shared<core::SoftmaxCrossEntropyLoss>(), std::make_shared<core::BinaryCrossEntropyLoss>(),
            std::make_shared<core::PoissonLoss>()};
}

// The loss seeds the backward pass, so the gradient is assigned: what the
// previous batch left behind must not leak into it.
TEST(Losses, AssignTheGradientInsteadOfAccumulating) {
    const Matrix logits{{0.5f, -1.0f, 2.0f}, {0.0f, 0.25f, -0.5f}};
    // These targets suit every loss in the list: each row sums to 1 for softmax, each value lies
    // in [0, 1] for the binary loss, and none is negative for Poisson.
    const Matrix target{{0, 0, 1}, {0.5f, 0.5f, 0}};
    const double weights[] = {0.5, 3.0};
    for (const auto& loss : all_losses()) {
        Node fresh(logits, true);
        const float first = loss->compute(&fresh, target);
        const Matrix grad = fresh.grad;
        Node fresh_weighted(logits, true);
        // The second member is the sum of the weights, 0.5 + 3.0 = 3.5. The caller has to keep it
        // in step with the array.
        const double weighted = loss->compute(&fresh_weighted, target, {weights, 3.5});
        const Matrix weighted_grad = fresh_weighted.grad;

        Node reused = prediction_node(logits, true);
        // Plain and weighted calls alternate on the same node, so each one finds the other's
        // gradient there, and in the first round the plain call finds the 42s. Any accumulation
        // would break the bit comparison.
        for (int call = 0; call < 2; ++call) {
            EXPECT_EQ(loss->compute(&reused, target), first);
            EXPECT_TRUE(same_bits(grad, reused.grad));
            EXPECT_EQ(loss->compute(&reused, target, {weights, 3.5}), weighted);
            EXPECT_TRUE(same_bits(weighted_grad, reused.grad));
        }
    }
}

TEST(Losses, RejectATargetOfAnotherShapeBeforeWritingAnything) {
    for (const auto& loss : all_losses()) {
        // 2x3 and 3x2 hold the same six elements, so a check on the element count alone would let
        // this target through.
        Node prediction = prediction_node(filled(2, 3, 0.5f), true);
        for (const bool weighted : {false, true}) {
            const std::string message = message_of<std::invalid_argument>([&] {
                if (weighted)
                    loss->compute(&prediction, filled(3, 2, 0.0f), {nullptr, 2.0});
                else
                    loss->compute(&prediction, filled(3, 2, 0.0f));
            });
            EXPECT_NE(message.find("2x3"), std::string::npos) << message;
            EXPECT_NE(message.find("3x2"), std::string::npos) << message;
            // The shape has to be checked before the first write: a refused call leaves the old
            // gradient whole.
            EXPECT_TRUE(same_bits(left_over(2, 3), prediction.grad));
        }
    }
}

// ---- weighted forms against a double-precision reference -------------------------

// Row-major, as the engine's matrices are, so element k is the same element in both.
using MatrixD = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A loss's rows in double: ℓᵢ for every row of z against t.
using RowLosses = Eigen::VectorXd (*)(const MatrixD& z, const MatrixD& t);

Eigen::VectorXd squared_errors(const MatrixD& z, const MatrixD& t) { return (z - t).rowwise().squaredNorm(); }

Eigen::VectorXd half_mean_squared_errors(const MatrixD& z, const MatrixD& t) {
    // Dividing by the columns makes this the mean over the outputs. Its derivative is therefore
    // smaller than that of half_squared_errors by the number of columns.
    return 0.5 * squared_errors(z, t) / static_cast<double>(z.cols());
}

Eigen::VectorXd half_squared_errors(const MatrixD& z, const MatrixD& t) { return 0.5 * squared_errors(z, t); }

Eigen::VectorXd softmax_cross_entropies(const MatrixD& z, const MatrixD& t) {
    Eigen::VectorXd result(z.rows());
    for (Eigen::Index i = 0; i < z.rows(); ++i) {
        // Subtracting the largest logit keeps every exponent at or below zero, so exp cannot
        // overflow. For logits (0, 1000) the sum is e^−1000 + 1, its log is 0, and log_sum comes
        // out as 1000.
        const double top = z.row(i).maxCoeff();
        const double log_sum = top + std::log((z.row(i).array() - top).exp().sum());
        result(i) = -(t.row(i).array() * (z.row(i).array() - log_sum)).sum();
    }
    return result;
}

// Takes 0 · log 0 as 0, its limit; plain arithmetic would give 0 · −∞ = NaN. Poisson targets of
// zero reach this case.
double xlogy(double a, double b) { return a == 0.0 ? 0.0 : a * std::log(b); }

Eigen::VectorXd binary_cross_entropies(const MatrixD& z, const MatrixD& t) {
    // The bound is float's epsilon although the arithmetic is in double, because it mirrors the
    // clipping of a float engine.
    const double eps = std::numeric_limits<float>::epsilon();
    Eigen::VectorXd result = Eigen::VectorXd::Zero(z.rows());
    for (Eigen::Index i = 0; i < z.rows(); ++i)
        for (Eigen::Index j = 0; j < z.cols(); ++j) {
            // For logits between −2 and 2 the probability stays within about 0.12 to 0.88, so the
            // clip changes nothing there and central differences of this function give the
            // unclipped gradient.
            const double p = std::clamp(1.0 / (1.0 + std::exp(-z(i, j))), eps, 1.0 - eps);
            result(i) -= xlogy(t(i, j), p) + xlogy(1.0 - t(i, j), 1.0 - p);
        }
    return result;
}

Eigen::VectorXd poisson_deviances(const MatrixD& z, const MatrixD& t) {
    Eigen::VectorXd result = Eigen::VectorXd::Zero(z.rows());
    for (Eigen::Index i = 0; i < z.rows(); ++i)
        for (Eigen::Index j = 0; j < z.cols(); ++j) {
            const double rate = std::exp(z(i, j));
            // Zero when the rate equals the target, and just the rate when the target is 0. The
            // derivative by z is rate − t.
            result(i) += xlogy(t(i, j), t(i, j) / rate) - t(i, j) + rate;
        }
    return result;
}

// The kind of target a loss needs; it selects how the test reshapes its random draw.
// `probabilities` uses the draw from 0 to 1 as it is.
enum class Targets { any, probabilities, distributions, counts };

struct WeightedCase {
    const char* name;
    // A factory instead of a loss, so that every run of the test body builds its own object.
    std::shared_ptr<core::Loss> (*make)();
    RowLosses value;     // the rows the loss reports
    RowLosses gradient;  // the rows its gradient is the derivative of
    Targets targets;
};
void PrintTo(const WeightedCase& c, std::ostream* os) { *os << c.name; }

class WeightedLoss : public ::testing::TestWithParam<WeightedCase> {};

// Σ wᵢ·ℓᵢ / Σ wᵢ and its gradient wᵢ·gᵢ / Σ wᵢ, against the reference and
// its central differences, for every row weighing 1 and for uneven weights
// (one of them negative, as scikit-learn takes them).
TEST_P(WeightedLoss, MatchesTheReferenceAndItsCentralDifferences) {
    const WeightedCase& c = GetParam();
    constexpr int rows = 5, cols = 3;
    std::mt19937 rng(29);
    const Matrix z = test::random_matrix(rows, cols, rng, -2.0f, 2.0f);
    Matrix t = test::random_matrix(rows, cols, rng, 0.0f, 1.0f);
    if (c.targets == Targets::any) t = test::random_matrix(rows, cols, rng, -2.0f, 2.0f);
    // Scales each row to sum to 1, as a distribution over the classes.
    if (c.targets == Targets::distributions)
        for (int i = 0; i < rows; ++i) t.row(i) /= t.row(i).sum();
    // A draw of 0.6 becomes floor(2.4) = 2, and any draw below 0.25 becomes a count of 0, which
    // exercises the 0 · log 0 case.
    if (c.targets == Targets::counts) t = (t * 4.0f).array().floor().matrix();  // zeros among them
    // The weights sum to 6.25. With a negative weight among them the total must stay away from
    // zero, since the loss and the gradient are divided by it.
    const std::vector<double> uneven = {0.5, 2.0, 1.0, -0.25, 3.0};

    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted ? "uneven weights" : "no weights");
        // Both branches are converted to VectorXd because a Map and a Ones expression have
        // different types, which the conditional operator could not reconcile.
        const Eigen::VectorXd w = weighted ? Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(uneven.data(), rows))
                                           : Eigen::VectorXd(Eigen::VectorXd::Ones(rows));
        const double total = w.sum();
        Node prediction = prediction_node(z, true);
        // Without weights the pointer is null and the total is 5, the number of rows.
        const core::RowWeights row_weights{weighted ? uneven.data() : nullptr, total};
        const double loss = c.make()->compute(&prediction, t, row_weights);

        const MatrixD td = t.cast<double>();
        MatrixD zd = z.cast<double>();
        const double expected = w.dot(c.value(zd, td)) / total;
        EXPECT_NEAR(loss, expected, 1e-6 * std::max(1.0, std::abs(expected)));
        // The step is taken in double: the truncation error is of order 1e-12 and the rounding
        // error about 1e-10, both far below the 1e-5 tolerance. In float, a step of 1e-6 near 1
        // would span only a few representable values.
        constexpr double step = 1e-6;
        for (Eigen::Index k = 0; k < zd.size(); ++k) {
            const double kept = zd.data()[k];
            zd.data()[k] = kept + step;
            // Differences `gradient`, not `value`: for the halved squared error the two differ by
            // a factor of three, the number of columns here.
            const double up = w.dot(c.gradient(zd, td)) / total;
            zd.data()[k] = kept - step;
            const double down = w.dot(c.gradient(zd, td)) / total;
            // The element is restored before the next one is moved, so each slope varies exactly
            // one input.
            zd.data()[k] = kept;
            const double slope = (up - down) / (2.0 * step);
            EXPECT_NEAR(prediction.grad.data()[k], slope, 1e-5 * std::max(1.0, std::abs(slope))) << "element " << k;
        }
    }
}

// Plain functions, because the `make` members of WeightedCase and TargetCase are function
// pointers.
std::shared_ptr<core::Loss> mse() { return std::make_shared<core::MSELoss>(); }
std::shared_ptr<core::Loss> half_mse() { return std::make_shared<core::MSELoss>(true); }
std::shared_ptr<core::Loss> softmax() { return std::make_shared<core::SoftmaxCrossEntropyLoss>(); }
std::shared_ptr<core::Loss> binary() { return std::make_shared<core::BinaryCrossEntropyLoss>(); }
std::shared_ptr<core::Loss> poisson() { return std::make_shared<core::PoissonLoss>(); }

INSTANTIATE_TEST_SUITE_P(
    Losses, WeightedLoss,
    ::testing::Values(WeightedCase{"squared_error", mse, squared_errors, squared_errors, Targets::any},
                      // scikit-learn reports half the mean over the outputs and descends half their sum.
                      WeightedCase{"half_squared_error", half_mse, half_mean_squared_errors, half_squared_errors,
                                   Targets::any},
                      WeightedCase{"softmax_cross_entropy", softmax, softmax_cross_entropies, softmax_cross_entropies,
                                   Targets::distributions},
                      WeightedCase{"binary_cross_entropy", binary, binary_cross_entropies, binary_cross_entropies,
                                   Targets::probabilities},
                      WeightedCase{"poisson", poisson, poisson_deviances, poisson_deviances, Targets::counts}),
    [](const auto& info) { return std::string(info.param.name); });

// A weight of 2 is the row given twice: the same value to the bit, and the
// weighted row's gradient the sum of the two copies' gradients.
TEST(WeightedLosses, AWeightOfTwoIsTheRowGivenTwice) {
    const Matrix z{{0.25f, -1.5f}, {1.0f, 0.75f}}, t{{0.0f, 1.0f}, {1.0f, 1.0f}};
    const Matrix z_twice{{0.25f, -1.5f}, {0.25f, -1.5f}, {1.0f, 0.75f}};
    const Matrix t_twice{{0.0f, 1.0f}, {0.0f, 1.0f}, {1.0f, 1.0f}};
    const double weights[] = {2.0, 1.0};
    for (const auto& loss : all_losses()) {
        Node weighted(z, true), repeated(z_twice, true);
        // Both totals are 3: weights 2 + 1 on one side, three rows of weight 1 on the other.
        // Doubling is exact in binary floating point, and with the two copies adjacent a running
        // sum reaches exactly twice the row's loss before the last row is added, so equality to
        // the bit can be asked for.
        EXPECT_EQ(loss->compute(&weighted, t, {weights, 3.0}), loss->compute(&repeated, t_twice, {nullptr, 3.0}));
        EXPECT_TRUE(same_bits(weighted.grad.row(0), repeated.grad.row(0) + repeated.grad.row(1)));
        EXPECT_TRUE(same_bits(weighted.grad.row(1), repeated.grad.row(2)));
    }
}

// Without weights the mean loss is the weighted form with every row 1.
TEST(WeightedLosses, TheMeanIsTheWeightedFormWithEveryRowOne) {
    std::mt19937 rng(31);
    const Matrix z = test::random_matrix(4, 3, rng), t = test::random_matrix(4, 3, rng, 0.0f, 1.0f);
    for (const auto& loss : all_losses()) {
        Node mean(z, true), weighted(z, true);
        const float value = loss->compute(&mean, t);
        // The total of 4.0 is the number of rows. Only closeness is required, since the plain form
        // returns a float and the weighted one a double.
        EXPECT_NEAR(value, loss->compute(&weighted, t, {nullptr, 4.0}), 1e-6f * std::max(1.0f, std::abs(value)));
        EXPECT_TRUE(near(mean.grad, weighted.grad, 1e-7f));
    }
}

// scikit-learn clips the probabilities the value is taken of at ε and 1 − ε;
// the gradient comes from the probability itself.
TEST(BinaryCrossEntropyLoss, ClipsTheReportedProbabilityButNotTheGradient) {
    // −ln(2^−23) ≈ 15.94 is the most one clipped element can cost. Both elements are confidently
    // wrong, so the loss is about 31.9; without the clip it would be 60.
    const double floor_of_log = -std::log(static_cast<double>(std::numeric_limits<float>::epsilon()));
    Node prediction = prediction_node(Matrix{{30.0f, -30.0f}}, true);
    const double loss = core::BinaryCrossEntropyLoss().compute(&prediction, Matrix{{0.0f, 1.0f}}, {nullptr, 1.0});
    EXPECT_NEAR(loss, 2.0 * floor_of_log, 1e-5);
    // The sigmoid of 30 is 1 − 9.4e-14, which rounds to 1 in float. A gradient taken from the
    // clipped probability would be 1 − 2^−23, a different float, so exact equality tells the two
    // apart.
    EXPECT_EQ(prediction.grad(0, 0), 1.0f);
    EXPECT_NEAR(prediction.grad(0, 1), -1.0f, 1e-12f);
}

struct TargetCase {
    const char* name;
    std::shared_ptr<core::Loss> (*make)();
    // The four values fill a 2x2 target row by row and must pass; `refused` then replaces the one
    // at row 1, column 0, the zero-based position the messages name.
    float taken[4];
    float refused;
    const char* message;  // empty: taken too
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class LossTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(LossTargets, TakeWhatTheLossCanTakeAndNameTheFirstOtherValue) {
    const TargetCase& c = GetParam();
    const auto loss = c.make();
    Matrix target{{c.taken[0], c.taken[1]}, {c.taken[2], c.taken[3]}};
    // Nothing may be thrown here. This shows that the refusal below is caused by the replaced
    // value and not by the other three.
    loss->check_targets(target);
    target(1, 0) = c.refused;
    if (*c.message == '\0')
        loss->check_targets(target);
    else
        EXPECT_EQ(message_of<std::invalid_argument>([&] { loss->check_targets(target); }), c.message);
}

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// 1.5 and −0.0625 are exact in binary, so the messages can be compared as text without rounding
// digits.
INSTANTIATE_TEST_SUITE_P(
    Losses, LossTargets,
    ::testing::Values(
        TargetCase{"binary_above_one",
                   binary,
                   {0.0f, 1.0f, 0.5f, 1.0f},
                   1.5f,
                   "BinaryCrossEntropyLoss takes targets in [0, 1]; the target at row 1, column 0 is 1.5"},
        TargetCase{"binary_below_zero",
                   binary,
                   {0.0f, 1.0f, 0.5f, 1.0f},
                   -0.0625f,
                   "BinaryCrossEntropyLoss takes targets in [0, 1]; the target at row 1, column 0 is -0.0625"},
        TargetCase{"binary_nan",
                   binary,
                   {0.0f, 1.0f, 0.5f, 1.0f},
                   nan,
                   "BinaryCrossEntropyLoss takes targets in [0, 1]; the target at row 1, column 0 is nan"},
        // Negative and zero counts are taken, as scikit-learn takes them.
        TargetCase{"poisson_infinite",
                   poisson,
                   {0.0f, -3.0f, 2.5f, 1e30f},
                   infinity,
                   "PoissonLoss takes finite targets; the target at row 1, column 0 is inf"},
        TargetCase{"poisson_nan",
                   poisson,
                   {0.0f, -3.0f, 2.5f, 1e30f},
                   nan,
                   "PoissonLoss takes finite targets; the target at row 1, column 0 is nan"},
        TargetCase{"squared_error_takes_anything", mse, {nan, infinity, -infinity, 1e30f}, nan, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- L2 penalty ---------------------------------------------------------------

double penalty(core::Regularizer& regularizer, const std::vector<Node*>& parameters,
               const std::vector<bool>& biases = {}, double divisor = 1.0) {
    // The braces build the PenaltyScope. By default no parameter is flagged as a bias and the
    // divisor is 1, which leaves a per-sample penalty undivided.
    return regularizer.apply({parameters, biases, divisor});
}

TEST(L2Regularizer, AddsL2TimesEachValueAndReturnsHalfL2TimesTheSquares) {
    Node weights(Matrix{{1, 2}, {3, 4}}, true);
    core::L2Regularizer l2(0.1f);
    // 0.1 / 2 · (1 + 4 + 9 + 16) = 1.5.
    EXPECT_FLOAT_EQ(penalty(l2, {&weights}), 1.5f);
    EXPECT_TRUE(near((Matrix{{0.1f, 0.2f}, {0.3f, 0.4f}}), weights.grad, 1e-7f));

    // A second call adds the gradient again and returns the same penalty.
    EXPECT_FLOAT_EQ(penalty(l2, {&weights}), 1.5f);
    EXPECT_TRUE(near((Matrix{{0.2f, 0.4f}, {0.6f, 0.8f}}), weights.grad, 1e-7f));
}

TEST(L2Regularizer, SkipsNodesThatWantNoGradient) {
    for (const bool per_sample : {false, true}) {
        Node trainable(Matrix{{2}}, true);
        trainable.grad(0, 0) = 1.0f;
        Node frozen(Matrix{{100, 100}}, false);
        frozen.grad = left_over(1, 2);
        core::L2Regularizer l2(0.5f, per_sample);
        // Only the trainable value counts: 0.5 / 2 · 2² = 1. Each frozen node would add 0.25 ·
        // 20000 = 5000, and having one on either side of the trainable node shows that skipping
        // does not end the loop.
        EXPECT_FLOAT_EQ(penalty(l2, {&frozen, &trainable, &frozen}), 1.0f);
        // The gradient started at 1 and the penalty adds 0.5 · 2 = 1, so this also shows that it
        // accumulates.
        EXPECT_FLOAT_EQ(trainable.grad(0, 0), 2.0f);
        EXPECT_TRUE(same_bits(left_over(1, 2), frozen.grad));
        EXPECT_TRUE(same_bits((Matrix{{100, 100}}), frozen.value));
    }
}

TEST(L2Regularizer, EmptyListCostsNothing) {
    for (const bool per_sample : {false, true}) {
        core::L2Regularizer l2(0.1f, per_sample);
        EXPECT_EQ(penalty(l2, {}, {}, 3.0), 0.0);
    }
}

// scikit-learn's penalty leaves the biases alone and divides by the batch's
// rows or weight sum; the penalty over every parameter ignores both.
TEST(L2Regularizer, PerSamplePenalisesWeightsOnlyOverTheDivisor) {
    struct Case {
        bool per_sample;
        double penalty;
        Matrix weights_grad, bias_grad;
    };
    // Σw² = 30 and Σb² = 25, l2 = 0.5, divisor 4: every value below is exact.
    for (const Case& c : {Case{true, 0.5 * 0.5 * 30 / 4, Matrix{{0.125f, 0.25f}, {0.375f, 0.5f}}, Matrix{{0.0f}}},
                          Case{false, 0.5 * 0.5 * 55, Matrix{{0.5f, 1.0f}, {1.5f, 2.0f}}, Matrix{{2.5f}}}}) {
        SCOPED_TRACE(c.per_sample ? "per sample" : "every parameter");
        Node weights(Matrix{{1, 2}, {3, 4}}, true), bias(Matrix{{5}}, true);
        core::L2Regularizer l2(0.5f, c.per_sample);
        // The flags run parallel to the parameters, so {false, true} marks the second as a bias.
        // Per sample, the cost is 0.25 · 30 / 4 = 1.875 and the first weight's gradient is 0.5 · 1
        // / 4 = 0.125; over every parameter the cost is 0.25 · 55 = 13.75 and the bias receives
        // 0.5 · 5 = 2.5.
        EXPECT_EQ(penalty(l2, {&weights, &bias}, {false, true}, 4.0), c.penalty);
        EXPECT_TRUE(same_bits(c.weights_grad, weights.grad));
        EXPECT_TRUE(same_bits(c.bias_grad, bias.grad));
    }
}

// scikit-learn's penalty gradient l2 · w / D is worked out in double and
// rounded once to float before it is added; rounded after the product as well,
// a share of the elements would come out a bit off (the fixture holds some).
TEST(L2Regularizer, PerSampleGradientTermsAreRoundedOnce) {
    std::mt19937 rng(17);
    const Matrix w = test::random_matrix(40, 25, rng, -3.0f, 3.0f);
    const Matrix start = test::random_matrix(40, 25, rng, -1.0f, 1.0f);
    Node weights(w, true);
    weights.grad = start;
    const float strength = 0.1f;
    // The divisor must not be a power of two: dividing by 4, say, only shifts the exponent, so
    // both ways of rounding would agree and the test could not tell them apart.
    const double divisor = 3.0;
    core::L2Regularizer l2(strength, true);
    penalty(l2, {&weights}, {false}, divisor);
    Matrix once(w.rows(), w.cols()), twice(w.rows(), w.cols());
    for (Eigen::Index k = 0; k < w.size(); ++k) {
        // The product of two floats is exact in double, so the division is the first step that can
        // round before the cast.
        const double term = static_cast<double>(strength) * static_cast<double>(w.data()[k]) / divisor;
        once.data()[k] = static_cast<float>(term) + start.data()[k];
        const float product = static_cast<float>(static_cast<double>(strength) * static_cast<double>(w.data()[k]));
        twice.data()[k] = static_cast<float>(static_cast<double>(product) / divisor) + start.data()[k];
    }
    // Guards the fixture itself: if a changed seed, size or strength made both roundings agree
    // everywhere, the final comparison would pass for either implementation.
    ASSERT_FALSE(same_bits(once, twice)) << "no element tells the two roundings apart";
    EXPECT_TRUE(same_bits(once, weights.grad));
}

}  // namespace
}  // namespace velora
