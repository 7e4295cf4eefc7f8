// The tabular blocks' forward passes against their formulas written here in
// double precision, and the gradients the tape gives their parameters and
// inputs against central differences of those formulas, for the objective
// Σ output ⊙ R with R drawn at random.

#include "core/random.hpp"
#include "core/tape.hpp"
#include "layers/embedding_layer.hpp"
#include "layers/ensemble_layers.hpp"
#include "layers/ntk_dense_layer.hpp"
#include "layers/periodic_embeddings.hpp"
#include "layers/scale_layer.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace velora {
namespace {

using MatrixD = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using test::central_differences;
// A block's output from its parameters (in the order parameters() gives them) and its input.
using Reference = std::function<MatrixD(const std::vector<MatrixD>&, const MatrixD&)>;

constexpr double two_pi = 6.283185307179586476925;

MatrixD to_double(const Matrix& m) { return m.cast<double>(); }

::testing::AssertionResult close(const Matrix& got, const MatrixD& expected, double tolerance) {
    // The shapes must agree first, because the loop below walks both matrices by one flat index up
    // to got.size().
    if (got.rows() != expected.rows() || got.cols() != expected.cols())
        return ::testing::AssertionFailure() << "shape " << got.rows() << "x" << got.cols() << ", expected "
                                             << expected.rows() << "x" << expected.cols();
    // The tolerance is relative, with a floor of 1e-2 on the magnitude: at 1e-3, an expected 2
    // allows an error of 2e-3, and an expected 0 allows 1e-5. The negated <= makes a NaN fail,
    // which a plain > would let through.
    for (Eigen::Index k = 0; k < got.size(); ++k)
        if (!(std::abs(got.data()[k] - expected.data()[k]) <= tolerance * std::max(std::abs(expected.data()[k]), 1e-2)))
            return ::testing::AssertionFailure()
                   << "element " << k << ": " << got.data()[k] << ", expected " << expected.data()[k];
    return ::testing::AssertionSuccess();
}

struct Block {
    const char* name;
    // A factory rather than a layer, so that each test builds its own after setting the seed, not
    // while the suite's values are being listed.
    std::function<std::shared_ptr<core::Layer>()> make;
    std::function<Matrix(std::mt19937&)> input;
    Reference reference;
    bool input_gradient = true;  // false where the input is codes
};
// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const Block& b, std::ostream* os) { *os << b.name; }

class BlockGradients : public ::testing::TestWithParam<Block> {};

TEST_P(BlockGradients, ForwardMatchesItsFormulaAndGradientsMatchCentralDifferences) {
    const Block& block = GetParam();
    // Seeded before make(), so that whatever the layer draws from this seed while it is built is
    // the same on every run.
    core::set_seed(7);
    const std::shared_ptr<core::Layer> layer = block.make();
    std::mt19937 rng(11);
    const Matrix x = block.input(rng);

    Tape tape(true);
    Node* input = tape.new_node(static_cast<int>(x.rows()), static_cast<int>(x.cols()), block.input_gradient);
    input->value = x;
    Node* output = layer->forward(tape, input);
    const Matrix weights =
        test::random_matrix(static_cast<int>(output->value.rows()), static_cast<int>(output->value.cols()), rng);
    // The objective's derivative with respect to the output is R itself, so putting R in the
    // output's gradient starts the backward pass without a loss node.
    output->grad = weights;
    tape.backward();

    // Double copies in the order of parameters(), the order each reference indexes them by; the
    // differences are taken on these copies and leave the layer's own values alone.
    std::vector<MatrixD> parameters;
    for (const Node* p : layer->parameters()) parameters.push_back(to_double(p->value));
    MatrixD xd = to_double(x);
    const MatrixD wd = to_double(weights);
    EXPECT_TRUE(close(output->value, block.reference(parameters, xd), 1e-5)) << "forward";
    // Captured by reference: each call must read parameters and xd afresh to see the entry that
    // has just been moved. With copies every difference would be 0.
    const auto objective = [&] { return (block.reference(parameters, xd).array() * wd.array()).sum(); };
    const std::vector<Node*> nodes = layer->parameters();
    for (std::size_t k = 0; k < nodes.size(); ++k)
        EXPECT_TRUE(close(nodes[k]->grad, central_differences(parameters[k], objective), 1e-3)) << "parameter " << k;
    // Codes are skipped because the reference truncates them to a row index, so a small step in
    // one has no useful derivative.
    if (block.input_gradient) EXPECT_TRUE(close(input->grad, central_differences(xd, objective), 1e-3)) << "input";
}

Matrix normal_input(std::mt19937& rng, int rows, int cols) { return test::random_matrix(rows, cols, rng); }

// [x's kept columns | the table rows of the codes of columns 3 and 1], dim 2.
MatrixD embedding_reference(const std::vector<MatrixD>& p, const MatrixD& x) {
    // Both tables are stacked in one parameter, in the order the layer is given the columns: 5
    // rows for column 3, then 3 rows for column 1. A code of 2 in column 1 therefore reads row 5 +
    // 2 = 7.
    const int columns[] = {3, 1}, offsets[] = {0, 5};
    MatrixD out(x.rows(), 2 + 2 * 2);
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        out(i, 0) = x(i, 0);
        out(i, 1) = x(i, 2);
        for (int c = 0; c < 2; ++c)
            for (int d = 0; d < 2; ++d)
                out(i, 2 + 2 * c + d) = p[0](offsets[c] + static_cast<int>(x(i, columns[c])), d);
    }
    return out;
}

Matrix codes_input(std::mt19937& rng) {
    Matrix x = test::random_matrix(5, 4, rng);
    // Both bounds are inclusive, so the codes stay within tables of 5 and 3 rows; columns 0 and 2
    // keep their random values.
    std::uniform_int_distribution<int> card5(0, 4), card3(0, 2);
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        x(i, 3) = static_cast<float>(card5(rng));
        x(i, 1) = static_cast<float>(card3(rng));
    }
    return x;
}

// Per feature j < f: the angles' features z (cos and sin of 2π c x, or cos(2π w x + b)), then
// z · W_j + b_j (W shared when lite), then relu; the columns from f on follow.
MatrixD periodic_reference(const std::vector<MatrixD>& p, const MatrixD& x, bool lite, bool with_phase) {
    const MatrixD& c = p[0];
    const Eigen::Index f = c.rows(), k = c.cols();
    // With a phase the parameters are c, phase, W, b; without one they are c, W, b, so W and b
    // move down by one place.
    const MatrixD& w = p[with_phase ? 2 : 1];
    const MatrixD& bias = p[with_phase ? 3 : 2];
    // W stacks one block of z_width rows per feature. With k = 4 and no phase z has 8 entries, and
    // feature 2 reads rows 16 to 23.
    const Eigen::Index d = w.cols(), z_width = with_phase ? k : 2 * k;
    // With a phase the whole input follows the embeddings, not just the columns from f on: for f =
    // 3, d = 2 and 4 input columns the output is 6 + 4 = 10 wide, against 6 + 1 = 7 without.
    const Eigen::Index rest = with_phase ? x.cols() : x.cols() - f;
    MatrixD out(x.rows(), f * d + rest);
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        for (Eigen::Index j = 0; j < f; ++j) {
            Eigen::RowVectorXd z(z_width);
            for (Eigen::Index m = 0; m < k; ++m) {
                const double angle = two_pi * c(j, m) * x(i, j) + (with_phase ? p[1](j, m) : 0.0);
                z(m) = std::cos(angle);
                // All k cosines come before the k sines; the rows of W are matched to this order.
                if (!with_phase) z(k + m) = std::sin(angle);
            }
            const Eigen::Index block = lite ? 0 : j;
            const Eigen::RowVectorXd h = z * w.middleRows(block * z_width, z_width) + bias.row(lite ? 0 : j);
            // The relu belongs only to the form without a phase; with one, h goes out as it is.
            for (Eigen::Index e = 0; e < d; ++e) out(i, j * d + e) = with_phase ? h(e) : std::max(h(e), 0.0);
        }
        for (Eigen::Index e = 0; e < rest; ++e) out(i, f * d + e) = x(i, with_phase ? e : f + e);
    }
    return out;
}

MatrixD scale_reference(const std::vector<MatrixD>& p, const MatrixD& x) {
    // Rows come grouped by member, n consecutive rows each: 6 rows for 3 members give n = 2, and
    // rows 4 and 5 take factor row 2. With a single factor row, n is the whole batch and r / n is
    // always 0. The row count must be a multiple of the members, or r / n would run past the last
    // factor row.
    const Eigen::Index members = p[0].rows(), n = x.rows() / members;
    MatrixD out = x;
    for (Eigen::Index r = 0; r < x.rows(); ++r) out.row(r) = x.row(r).cwiseProduct(p[0].row(r / n));
    return out;
}

MatrixD ntk_reference(const std::vector<MatrixD>& p, const MatrixD& x) {
    // Rounded to float before the double product, so the reference uses a single-precision factor;
    // for the 4 columns tested it is 0.5, which is exact either way.
    const double factor = static_cast<float>(1.0 / std::sqrt(static_cast<double>(x.cols())));
    return ((x * p[0]) * factor).rowwise() + p[1].row(0);
}

MatrixD ensemble_reference(const std::vector<MatrixD>&, const MatrixD& x) {
    // The batch is repeated whole, once per member: 4 rows become 12, and input row i appears at
    // rows i, 4 + i and 8 + i. Its gradient is thus the sum of those three rows of R.
    MatrixD out(3 * x.rows(), x.cols());
    for (int m = 0; m < 3; ++m) out.middleRows(m * x.rows(), x.rows()) = x;
    return out;
}

MatrixD member_dense_reference(const std::vector<MatrixD>& p, const MatrixD& x) {
    const Eigen::Index members = p[1].rows(), n = x.rows() / members, in = x.cols();
    MatrixD out(x.rows(), p[0].cols());
    // Each member has its own in rows of weights and one row of biases. With 3 members, 6 rows and
    // 4 columns, member 1 multiplies input rows 2 and 3 by weight rows 4 to 7, then adds bias row
    // 1.
    for (Eigen::Index m = 0; m < members; ++m)
        out.middleRows(m * n, n) = (x.middleRows(m * n, n) * p[0].middleRows(m * in, in)).rowwise() + p[1].row(m);
    return out;
}

// The last argument makes each block's name part of its test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockGradients,
    ::testing::Values(
        Block{"embedding",
              [] {
                  return std::make_shared<layers::EmbeddingLayer>(std::vector<int>{3, 1}, std::vector<int>{5, 3}, 2);
              },
              codes_input, embedding_reference, false},
        Block{"periodic", [] { return std::make_shared<layers::PeriodicEmbedding>(3, 4, 0.3f, 2, false); },
              [](std::mt19937& rng) { return normal_input(rng, 5, 4); },
              [](const std::vector<MatrixD>& p, const MatrixD& x) { return periodic_reference(p, x, false, false); }},
        Block{"periodic_lite", [] { return std::make_shared<layers::PeriodicEmbedding>(2, 3, 0.3f, 4, true); },
              [](std::mt19937& rng) { return normal_input(rng, 5, 2); },
              [](const std::vector<MatrixD>& p, const MatrixD& x) { return periodic_reference(p, x, true, false); }},
        Block{"pbld", [] { return std::make_shared<layers::PBLDEmbedding>(3, 5, 0.3f, 2); },
              [](std::mt19937& rng) { return normal_input(rng, 5, 4); },
              [](const std::vector<MatrixD>& p, const MatrixD& x) { return periodic_reference(p, x, false, true); }},
        Block{"scale", [] { return std::make_shared<layers::ScaleLayer>(4); },
              [](std::mt19937& rng) { return normal_input(rng, 5, 4); }, scale_reference},
        Block{"ntk_dense", [] { return std::make_shared<layers::NTKDenseLayer>(4, 3); },
              [](std::mt19937& rng) { return normal_input(rng, 5, 4); }, ntk_reference},
        Block{"ensemble", [] { return std::make_shared<layers::EnsembleLayer>(3); },
              [](std::mt19937& rng) { return normal_input(rng, 4, 3); }, ensemble_reference},
        Block{"member_scale", [] { return std::make_shared<layers::MemberScale>(3, 4, std::vector<int>{}, true); },
              [](std::mt19937& rng) { return normal_input(rng, 6, 4); }, scale_reference},
        Block{"member_dense", [] { return std::make_shared<layers::MemberDense>(3, 4, 2); },
              [](std::mt19937& rng) { return normal_input(rng, 6, 4); }, member_dense_reference}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velora
