// The blocks of tabular networks below the Python surface: dropout's generator
// against NumPy's, the masks and the normalisations' passes on every kernel
// variant and however a pass is cut, residual blocks in the walk, the width
// checks and the cycle check, and what fit refuses before its first step.
// Their gradients are checked in gradient_check_test.cpp.

#include "core/kernels.hpp"
#include "core/philox.hpp"
#include "core/tape.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/dropout_layer.hpp"
#include "layers/normalisation_layers.hpp"
#include "layers/residual.hpp"
#include "layers/sequential.hpp"
#include "layers/walk.hpp"
#include "model/model.hpp"

#include "reference_masks.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velora {
namespace {

using layers::BatchNormLayer;
using layers::DenseLayer;
using layers::DropoutLayer;
using layers::Residual;
using layers::Sequential;
using test::message_of;
using test::same_bits;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- Philox4x64-10 ------------------------------------------------------------

// Blocks that NumPy's numpy.random.Philox gives (it adds one to the counter
// before each block): the first three are Random123's known-answer vectors.
TEST(Philox, GivesNumpysBlocks) {
    struct Case {
        PhiloxBlock counter;
        PhiloxKey key;
        PhiloxBlock block;
    };
    const Case cases[] = {
        {{{0x0u, 0x0u, 0x0u, 0x0u}},
         {{0x0u, 0x0u}},
         {{0x16554d9eca36314cu, 0xdb20fe9d672d0fdcu, 0xd7e772cee186176bu, 0x7e68b68aec7ba23bu}}},
        {{{0xffffffffffffffffu, 0xffffffffffffffffu, 0xffffffffffffffffu, 0xffffffffffffffffu}},
         {{0xffffffffffffffffu, 0xffffffffffffffffu}},
         {{0x87b092c3013fe90bu, 0x438c3c67be8d0224u, 0x9cc7d7c69cd777b6u, 0xa09caebf594f0ba0u}}},
        {{{0x243f6a8885a308d3u, 0x13198a2e03707344u, 0xa4093822299f31d0u, 0x82efa98ec4e6c89u}},
         {{0x452821e638d01377u, 0xbe5466cf34e90c6cu}},
         {{0xa528f45403e61d95u, 0x38c72dbd566e9788u, 0xa5a1610e72fd18b5u, 0x57bd43b5e52b7fe6u}}},
        {{{0x5u, 0x3u, 0x2u, 0x0u}},
         {{0x5eed5eed12345678u, 0x0u}},
         {{0xd6c0c01657a85689u, 0xf8ebf0bdc4083d80u, 0x5dcb77cd1f5989a8u, 0x21f2f23da904a026u}}},
    };
    for (const Case& c : cases) {
        const PhiloxBlock got = philox4x64(c.counter, c.key);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(got.word[k], c.block.word[k]) << "word " << k;
    }
}

// ---- the kernels of every variant -------------------------------------------------

class BlockKernels : public ::testing::TestWithParam<const Kernels*> {};

// Every element's mask is its own draw's, wherever a pass starts and however
// long it is (chunks of 512 draws, blocks of 8), and out = x · mask.
TEST_P(BlockKernels, DropoutMasksAreEachElementsOwnDraw) {
    const Kernels& k = *GetParam();
    std::mt19937 rng(41);
    const float rate = 0.3f;
    const auto keep_below = static_cast<std::uint32_t>(0.7 * 4294967296.0 + 0.5);
    for (const std::uint64_t first : {0, 1, 7, 8, 509, 1000003}) {
        for (const Eigen::Index size : {1, 9, 16, 513, 1200}) {
            SCOPED_TRACE("first " + std::to_string(first) + ", size " + std::to_string(size));
            const Matrix x = test::random_matrix(1, size, rng, -2.0f, 2.0f);
            Matrix out(1, size), mask(1, size), expected_mask(1, size);
            const MaskDraw draw{77, 5, 2, first, keep_below, 1.0f / 0.7f};
            k.dropout_forward(x.data(), out.data(), mask.data(), size, draw);
            for (Eigen::Index e = 0; e < size; ++e)
                expected_mask(0, e) = test::reference_mask(77, 5, 2, first + static_cast<std::uint64_t>(e), rate);
            EXPECT_TRUE(same_bits(expected_mask, mask));
            EXPECT_TRUE(same_bits(Matrix(x.cwiseProduct(expected_mask)), out));
        }
    }
}

// A column's statistics and sums are its rows' in row order, in double, as a
// plain loop takes them, whatever the vector width and the column.
TEST_P(BlockKernels, BatchNormPassesGiveTheBitsOfPlainLoops) {
    const Kernels& k = *GetParam();
    std::mt19937 rng(42);
    for (const Eigen::Index cols : {1, 7, 16, 37}) {
        SCOPED_TRACE("cols " + std::to_string(cols));
        const Eigen::Index rows = 29;
        const Matrix x = test::random_matrix(rows, cols, rng, -3.0f, 5.0f);
        const Matrix g = test::random_matrix(rows, cols, rng);
        std::vector<double> mean(cols), variance(cols), sum_g(cols), sum_gx(cols);
        k.column_moments(x.data(), rows, cols, cols, mean.data(), variance.data());
        k.column_sums_with_products(g.data(), x.data(), rows, cols, cols, sum_g.data(), sum_gx.data());
        for (Eigen::Index j = 0; j < cols; ++j) {
            double m = 0.0, v = 0.0, s = 0.0, sx = 0.0;
            for (Eigen::Index i = 0; i < rows; ++i) m += x(i, j);
            m /= static_cast<double>(rows);
            for (Eigen::Index i = 0; i < rows; ++i) v += (x(i, j) - m) * (x(i, j) - m);
            for (Eigen::Index i = 0; i < rows; ++i) s += g(i, j), sx += double(g(i, j)) * double(x(i, j));
            EXPECT_EQ(mean[j], m);
            EXPECT_EQ(variance[j], v / static_cast<double>(rows));
            EXPECT_EQ(sum_g[j], s);
            EXPECT_EQ(sum_gx[j], sx);
        }
    }
}

// A row's sums have one order for every variant: the variants agree bit for
// bit, and with the exact moments.
TEST(BlockKernels, LayerNormPassesAgreeOnEveryVariant) {
    std::mt19937 rng(43);
    for (const Eigen::Index cols : {1, 5, 8, 13, 64, 100}) {
        SCOPED_TRACE("cols " + std::to_string(cols));
        const Eigen::Index rows = 9;
        const Matrix x = test::random_matrix(rows, cols, rng, -3.0f, 5.0f);
        const Matrix g = test::random_matrix(rows, cols, rng);
        const Matrix scale = test::random_matrix(1, cols, rng, 0.5f, 2.0f);
        const Matrix inverse = test::random_matrix(rows, 1, rng, 0.5f, 2.0f);
        std::vector<std::vector<double>> moments;
        std::vector<Matrix> gradients;
        for (const Kernels* k : runnable_kernels()) {
            std::vector<double> mean(rows), variance(rows);
            k->row_moments(x.data(), rows, cols, mean.data(), variance.data());
            for (Eigen::Index i = 0; i < rows; ++i) {
                const double exact_mean = x.row(i).cast<double>().mean();
                EXPECT_NEAR(mean[i], exact_mean, 1e-12);
                EXPECT_NEAR(variance[i], (x.row(i).cast<double>().array() - exact_mean).square().mean(), 1e-12);
            }
            mean.insert(mean.end(), variance.begin(), variance.end());
            moments.push_back(mean);
            Matrix grad = Matrix::Zero(rows, cols);
            k->layer_norm_input_gradient(g.data(), x.data(), scale.data(), inverse.data(), grad.data(), rows, cols);
            gradients.push_back(grad);
        }
        for (std::size_t v = 1; v < moments.size(); ++v) {
            EXPECT_EQ(moments[v], moments[0]) << runnable_kernels()[v]->name;
            EXPECT_TRUE(same_bits(gradients[0], gradients[v])) << runnable_kernels()[v]->name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, BlockKernels, ::testing::ValuesIn(runnable_kernels()),
                         [](const auto& info) { return std::string(info.param->name); });

// ---- passes cut into pieces ------------------------------------------------------

// Large passes go to the threads in pieces: the bits are those of one piece,
// and a batch cut into blocks of rows (the key's first row) draws the masks
// it draws whole.
TEST(Blocks, APassCutIntoPiecesOrBlocksGivesTheBitsOfOneWhole) {
    std::mt19937 rng(44);
    const Eigen::Index rows = 700, cols = 150;  // many pieces both ways
    const Matrix x = test::random_matrix(rows, cols, rng, -2.0f, 3.0f);

    Tape tape(false, PassMode::training);
    tape.begin_pass(9, 4);
    Node* whole = tape.dropout(tape.node_holding(x), tape.next_random_key(), 0.4f);
    for (const Eigen::Index first_row : {0, 1, 333}) {
        tape.begin_pass(9, 4, static_cast<std::uint64_t>(first_row));
        Node* block = tape.dropout(tape.node_holding(x.middleRows(first_row, 100)), tape.next_random_key(), 0.4f);
        EXPECT_TRUE(same_bits(Matrix(whole->value.middleRows(first_row, 100)), block->value)) << first_row;
    }

    Node scale(test::random_matrix(1, cols, rng, 0.5f, 1.5f), false), shift(test::random_matrix(1, cols, rng), false);
    Node running_mean(Matrix::Zero(1, cols), false), running_variance(Matrix::Ones(1, cols), false);
    Tape updating(false, PassMode::training, LayerState::updated);
    Node* out =
        updating.batch_norm(updating.node_holding(x), &scale, &shift, 1e-5f, {&running_mean, &running_variance, 0.25f});
    const Kernels& k = kernels();
    std::vector<double> mean(cols), variance(cols);
    k.column_moments(x.data(), rows, cols, cols, mean.data(), variance.data());
    Matrix rounded_mean(1, cols), inverse(1, cols), expected(rows, cols);
    for (Eigen::Index j = 0; j < cols; ++j) {
        rounded_mean(0, j) = static_cast<float>(mean[j]);
        inverse(0, j) = static_cast<float>(1.0 / std::sqrt(variance[j] + double(1e-5f)));
        EXPECT_EQ(running_mean.value(0, j), static_cast<float>(0.25 * mean[j]));
        const double unbiased = variance[j] * (static_cast<double>(rows) / static_cast<double>(rows - 1));
        EXPECT_EQ(running_variance.value(0, j), static_cast<float>(0.25 * unbiased + 0.75 * 1.0));
    }
    k.normalise_columns(x.data(), rounded_mean.data(), inverse.data(), scale.value.data(), shift.value.data(), nullptr,
                        expected.data(), rows, cols, cols);
    EXPECT_TRUE(same_bits(expected, out->value));
}

// A dropout layer keys every training application, whatever its rate, and
// hands on its input unchanged otherwise and at a rate of 0.
TEST(Blocks, DropoutTakesAKeyInEveryTrainingPassAndIsTheInputOtherwise) {
    Tape training(false, PassMode::training), inference(false, PassMode::inference);
    Node* x = training.node_holding(test::filled(3, 4, 1.0f));
    DropoutLayer none(0.0f), half(0.5f);
    EXPECT_EQ(none.forward(training, x), x);
    EXPECT_NE(half.forward(training, x), x);
    EXPECT_EQ(training.next_random_key().application, 2u);
    EXPECT_EQ(half.forward(inference, x), x);
    EXPECT_EQ(inference.next_random_key().application, 0u);
    for (const float rate : {1.0f, -0.1f, std::numeric_limits<float>::quiet_NaN()})
        EXPECT_TRUE(contains(message_of<std::invalid_argument>([&] { DropoutLayer refused(rate); }),
                             "DropoutLayer rate must be in [0, 1), got "));
}

// ---- residual blocks ------------------------------------------------------------------

std::shared_ptr<Sequential> sequential(std::vector<std::shared_ptr<core::Layer>> members) {
    return std::make_shared<Sequential>(std::move(members));
}

// A container of either kind that would hold itself, through any chain of
// containers of both kinds, is refused; nothing is added then.
TEST(Residual, CannotContainItself) {
    auto outer = std::make_shared<Sequential>();
    auto residual = std::make_shared<Residual>(sequential({std::make_shared<Residual>(outer)}));
    EXPECT_EQ(message_of<std::invalid_argument>([&] { outer->add(residual); }), "a Sequential cannot contain itself");
    EXPECT_EQ(outer->size(), 0u);
    EXPECT_EQ(message_of<std::invalid_argument>([] { Residual empty(nullptr); }), "cannot add an empty layer");
}

// A long chain of nested residual blocks is released without recursing as deep.
TEST(Residual, ALongChainIsReleasedFlat) {
    std::shared_ptr<core::Layer> chain = std::make_shared<layers::ReLULayer>();
    for (int level = 0; level < 200000; ++level) chain = std::make_shared<Residual>(chain);
    chain.reset();
}

// A residual block's addition is an application of its own, so nesting them
// deep meets the bound files and walks keep; and predict, which holds the
// input of every residual block it is inside, refuses nesting that would
// hold more than it works in for one row, before any work.
TEST(Residual, DeepNestingCountsItsAdditionsAndIsBoundedInPredict) {
    std::shared_ptr<core::Layer> chain = std::make_shared<layers::ReLULayer>();
    for (int level = 0; level < 300000; ++level) chain = std::make_shared<Residual>(chain);
    EXPECT_EQ(core::count_applications({chain}), 300001u);
    core::Model model({chain});
    EXPECT_TRUE(contains(message_of<std::bad_alloc>([&] { model.predict(Matrix::Zero(1, 4000)); }),
                         "predict would hold 4800000000 bytes for each row of X, the inputs of the residual blocks it "
                         "is inside at once"));
}

// compile refuses a block that changes the width, naming both, when the
// layers' own widths tell; fit refuses the rest with its data.
TEST(Residual, BlocksThatChangeTheWidthAreRefusedNamingBothWidths) {
    auto compile = [](core::Model& model) {
        model.compile(std::make_shared<core::SGD>(0.1f), std::make_shared<core::MSELoss>(), nullptr);
    };
    const std::string narrowing = "Residual() adds its input, 4 features, to its block's output, 3 features";
    core::Model after_dense(
        {std::make_shared<DenseLayer>(2, 4), std::make_shared<Residual>(std::make_shared<DenseLayer>(4, 3))});
    EXPECT_TRUE(contains(message_of<std::invalid_argument>([&] { compile(after_dense); }), narrowing));
    // First in the network: its input is what its block's first dense layer takes.
    core::Model first({std::make_shared<Residual>(
        sequential({std::make_shared<layers::TanhLayer>(), std::make_shared<DenseLayer>(4, 3)}))});
    EXPECT_TRUE(contains(message_of<std::invalid_argument>([&] { compile(first); }), narrowing));
    // Only the data tells: an activation alone keeps any width.
    core::Model open({std::make_shared<Residual>(std::make_shared<layers::ReLULayer>())});
    compile(open);
    const Matrix x = test::filled(3, 4, 0.5f);
    open.fit(x, x, 1, 3, 0.0f, 10, false);
    EXPECT_TRUE(same_bits(Matrix(2.0f * x), open.predict(x)));
    // A block added to after compile is checked by fit.
    auto growing = sequential({std::make_shared<DenseLayer>(4, 4)});
    core::Model later({std::make_shared<Residual>(growing)});
    compile(later);
    growing->add(std::make_shared<DenseLayer>(4, 2));
    EXPECT_TRUE(contains(message_of<std::invalid_argument>([&] { later.fit(x, x, 1, 3, 0.0f, 10, false); }),
                         "Residual() adds its input, 4 features, to its block's output, 2 features"));
}

// ---- batches a batch normalisation cannot train on -------------------------------------

TEST(BatchNorm, FitRefusesABatchOfOneRowBeforeItsFirstStep) {
    core::Model model({std::make_shared<DenseLayer>(2, 3), std::make_shared<BatchNormLayer>(3, 0.1f, 1e-5f)});
    model.compile(std::make_shared<core::SGD>(0.1f), std::make_shared<core::MSELoss>(), nullptr);
    const Matrix before = static_cast<DenseLayer&>(*model.layers()[0]).get_weights();
    const Matrix x = test::filled(7, 2, 0.5f), y = test::filled(7, 3, 0.5f);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { model.fit(x, y, 1, 3, 0.0f, 10, false); }),
              "BatchNormLayer(3, 0.1, 1e-05) needs at least 2 rows in every training batch (its statistics are the "
              "batch's), but 7 rows in batches "
              "of 3 leave a last batch of 1 row: choose another batch_size");
    EXPECT_TRUE(same_bits(before, static_cast<DenseLayer&>(*model.layers()[0]).get_weights()));
    EXPECT_TRUE(contains(
        message_of<std::invalid_argument>([&] { model.fit(x.topRows(1), y.topRows(1), 1, 3, 0.0f, 10, false); }),
        "the one batch of X has 1 row"));
    model.fit(x, y, 1, 5, 0.0f, 10, false);  // a last batch of 2 rows trains
}

}  // namespace
}  // namespace velora
