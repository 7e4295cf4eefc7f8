// The products' summation contract at its root: in every kernel variant of
// the build, every kernel path (each tile and remainder shape, one-row
// products, depths off the block size, the split over threads, strided inputs)
// gives exactly the bits of the contract's plain scalar loops. A variant this
// CPU cannot run is skipped under its name, so the run says what it left out.
#include "core/exp_log.hpp"
#include "core/kernels.hpp"
#include "core/parallel.hpp"
#include "core/product.hpp"
#include "core/product_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "reference_activations.hpp"
#include "test_support.hpp"

namespace velora {
namespace {

using test::not_runnable;
using test::runs_here;
using test::same_bits;

struct Shape {
    int rows, depth, cols;
};

std::string name_of(const Shape& s) {
    return std::to_string(s.rows) + "x" + std::to_string(s.depth) + "x" + std::to_string(s.cols);
}

class Product : public ::testing::TestWithParam<std::tuple<const Kernels*, Shape>> {
protected:
    void SetUp() override {
        const Kernels* variant = std::get<const Kernels*>(GetParam());
        if (!runs_here(variant)) GTEST_SKIP() << not_runnable(variant);
        const Shape s = std::get<Shape>(GetParam());
        const Kernels& k = *variant;
        product_assign = k.product_assign;
        product_assign_layer = k.product_assign_layer;
        packed_floats = k.packed_floats;
        pack_weights = k.pack_weights;
        product_add_rhs_transposed = k.product_add_rhs_transposed;
        product_add_lhs_transposed = k.product_add_lhs_transposed;
        std::mt19937 rng(11);
        a = test::random_matrix(s.rows, s.depth, rng);
        b = test::random_matrix(s.depth, s.cols, rng);
        g = test::random_matrix(s.rows, s.cols, rng);
        a_gradient = test::random_matrix(s.rows, s.depth, rng);
        b_gradient = test::random_matrix(s.depth, s.cols, rng);
    }

    Matrix a, b, g, a_gradient, b_gradient;
    // The variant's products, under the names of the engine's.
    decltype(Kernels::product_assign) product_assign = nullptr;
    decltype(Kernels::product_assign_layer) product_assign_layer = nullptr;
    decltype(Kernels::packed_floats) packed_floats = nullptr;
    decltype(Kernels::pack_weights) pack_weights = nullptr;
    decltype(Kernels::product_add_rhs_transposed) product_add_rhs_transposed = nullptr;
    decltype(Kernels::product_add_lhs_transposed) product_add_lhs_transposed = nullptr;
};

// out = a·b, da += g·bᵀ, db += aᵀ·g: the three products of a matmul's rules.
TEST_P(Product, EqualsTheContractsScalarLoopsBitForBit) {
    Matrix out = Matrix::Constant(a.rows(), b.cols(), 7.0f), expected_out = out;
    product_assign(out, a, b);
    reference::product_assign(expected_out, a, b);
    EXPECT_TRUE(same_bits(expected_out, out));

    Matrix da = a_gradient, expected_da = a_gradient;
    product_add_rhs_transposed(da, g, b);
    reference::product_add_rhs_transposed(expected_da, g, b);
    EXPECT_TRUE(same_bits(expected_da, da));

    Matrix db = b_gradient, expected_db = b_gradient;
    product_add_lhs_transposed(db, a, g);
    reference::product_add_lhs_transposed(expected_db, a, g);
    EXPECT_TRUE(same_bits(expected_db, db));
}

// Operands that are blocks of larger matrices, read through their strides.
TEST_P(Product, ReadsStridedOperands) {
    std::mt19937 rng(12);
    const Matrix wide_a = test::random_matrix(a.rows() + 2, a.cols() + 3, rng);
    const Matrix wide_b = test::random_matrix(b.rows() + 1, b.cols() + 5, rng);
    const Matrix part_a = wide_a.block(1, 2, a.rows(), a.cols()), part_b = wide_b.block(1, 3, b.rows(), b.cols());

    Matrix out(a.rows(), b.cols()), expected_out(a.rows(), b.cols());
    product_assign(out, wide_a.block(1, 2, a.rows(), a.cols()), wide_b.block(1, 3, b.rows(), b.cols()));
    reference::product_assign(expected_out, part_a, part_b);
    EXPECT_TRUE(same_bits(expected_out, out));

    Matrix da = a_gradient, expected_da = a_gradient;
    product_add_rhs_transposed(da, g, wide_b.block(1, 3, b.rows(), b.cols()));
    reference::product_add_rhs_transposed(expected_da, g, part_b);
    EXPECT_TRUE(same_bits(expected_da, da));

    Matrix db = b_gradient, expected_db = b_gradient;
    product_add_lhs_transposed(db, wide_a.block(1, 2, a.rows(), a.cols()), g);
    reference::product_add_lhs_transposed(expected_db, part_a, g);
    EXPECT_TRUE(same_bits(expected_db, db));
}

// The activations' scalar rules, written out by hand.
float activated(float x, Activation activation, float alpha) {
    return activation == Activation::none ? x : test::reference_activation(activation).forward(x, alpha);
}

std::vector<Activation> none_and_every_rule() {
    std::vector<Activation> rules{Activation::none};
    for (const test::ReferenceActivation& row : test::reference_activations()) rules.push_back(row.rule);
    return rules;
}

// A layer's forward pass in one product has the bits of the contract's sums,
// then x + bias(j), then the activation, in its parametric form with a mix:
// in every column of every piece (the bias and the mix read at the right
// place), with a NaN row going through, written through
// the destination's stride and nowhere else; with the weights read in place
// or packed ahead, shared out between threads or computed by the caller alone.
// In the engine's floating-point mode, which the pool's workers always compute
// in: some activations give subnormal results, which it flushes.
TEST_P(Product, AppliesALayersBiasAndActivationInItsLastWrite) {
    const FixedFloatingPointMode fixed_mode;
    std::mt19937 rng(13);
    const Matrix bias = test::random_matrix(1, b.cols(), rng);
    const Matrix mix = test::random_matrix(1, b.cols(), rng);
    Matrix lhs = a;
    if (lhs.size() > 0) lhs(0, 0) = std::nanf("");
    Matrix sums(a.rows(), b.cols());
    reference::product_assign(sums, lhs, b);
    const float alpha = 0.25f;
    std::vector<float> packed(static_cast<std::size_t>(packed_floats(b.rows(), b.cols())));
    pack_weights(packed.data(), b);
    for (const float* packed_rhs : {static_cast<const float*>(nullptr), static_cast<const float*>(packed.data())})
        for (const bool shared : {true, false})
            for (Activation activation : none_and_every_rule())
                for (const bool parametric : {false, true}) {
                    if (parametric && activation == Activation::none) continue;
                    Matrix expected = sums;
                    for (Eigen::Index i = 0; i < sums.rows(); ++i)
                        for (Eigen::Index j = 0; j < sums.cols(); ++j) {
                            const float v = sums(i, j) + bias(0, j);
                            const float f = activated(v, activation, alpha);
                            expected(i, j) = parametric ? v + mix(0, j) * (f - v) : f;
                        }
                    constexpr Eigen::Index margin = 3;
                    Matrix wide = Matrix::Constant(a.rows(), b.cols() + margin, 7.0f);
                    const LayerOutput output{bias.data(), activation, alpha, parametric ? mix.data() : nullptr};
                    product_assign_layer(wide.leftCols(b.cols()), lhs, b, output, packed_rhs, shared);
                    EXPECT_TRUE(same_bits(expected, wide.leftCols(b.cols())))
                        << "activation " << static_cast<int>(activation) << (parametric ? ", parametric" : "")
                        << (packed_rhs ? ", packed ahead" : "") << (shared ? "" : ", caller alone");
                    EXPECT_TRUE((wide.rightCols(margin).array() == 7.0f).all());
                }
}

// A row's result is the same whichever rows come with it: the product of a
// batch equals the products of its rows taken one at a time.
TEST_P(Product, RowsDoNotDependOnTheirBatch) {
    Matrix whole(a.rows(), b.cols());
    product_assign(whole, a, b);
    for (Eigen::Index i = 0; i < a.rows(); i += 7) {
        Matrix row(1, b.cols());
        product_assign(row, a.row(i), b);
        EXPECT_TRUE(same_bits(whole.row(i), row)) << "row " << i;
    }
}

// Rows and columns around the micro-kernel's 6 / 12 rows and 16 / 32 columns
// and the tiles' multiples of them; depths around the block of 256 terms and
// off the right operand's transposed blocks of 8; right operands read in place
// in products of up to 72 rows; left operands packed (rows 2 KB apart), in two
// parts (530 × 1024, and transposed 1024 × 530); products large enough to be
// split over threads, and rows few enough that only their large right operand
// is split; K = 0 and empty results.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Product,
    ::testing::Combine(::testing::ValuesIn(built_kernels()),
                       ::testing::Values(Shape{1, 784, 256}, Shape{1, 600, 200}, Shape{1, 1, 1}, Shape{24, 300, 100},
                                         Shape{25, 40, 70}, Shape{1, 300, 10}, Shape{2, 5, 33}, Shape{5, 255, 17},
                                         Shape{6, 256, 16}, Shape{7, 257, 31}, Shape{11, 512, 47}, Shape{12, 513, 32},
                                         Shape{13, 3, 64}, Shape{64, 1, 3}, Shape{3, 4, 5}, Shape{32, 8, 32},
                                         Shape{64, 784, 256}, Shape{100, 300, 77}, Shape{97, 129, 130},
                                         Shape{200, 1000, 300}, Shape{100, 512, 40}, Shape{530, 1024, 20},
                                         Shape{73, 64, 300}, Shape{1, 1000, 200}, Shape{3, 700, 200}, Shape{0, 5, 4},
                                         Shape{4, 0, 5}, Shape{4, 5, 0})),
    [](const auto& info) {
        return std::string(std::get<const Kernels*>(info.param)->name) + "_" + name_of(std::get<Shape>(info.param));
    });

// Terms 1e8, then 255 zeros, then 256 ones. In blocks of 256, the first block
// sums to 1e8 and the second to 256, and the destination then holds 1e8 + 256
// exactly. One running sum over all 512 terms loses each one (1 is below half a
// unit in the last place of 1e8) and ends at 1e8; so does any order that adds a
// one to 1e8 before the ones are summed among themselves.
Matrix block_order_terms() {
    Matrix terms = Matrix::Zero(1, 2 * product_depth_block);
    terms(0, 0) = 1.0e8f;
    terms.rightCols(product_depth_block).setOnes();
    return terms;
}

::testing::AssertionResult every_element_is(const Matrix& m, float value) {
    for (Eigen::Index k = 0; k < m.size(); ++k)
        if (m.data()[k] != value)
            return ::testing::AssertionFailure()
                   << std::setprecision(10) << "element " << k << " is " << m.data()[k] << ", not " << value;
    return ::testing::AssertionSuccess();
}

float one_running_sum(const Matrix& terms) {
    float sum = 0.0f;
    for (Eigen::Index k = 0; k < terms.size(); ++k) sum = std::fma(1.0f, terms(k), sum);
    return sum;
}

class ProductContract : public ::testing::TestWithParam<const Kernels*> {
protected:
    void SetUp() override {
        if (!runs_here(GetParam())) GTEST_SKIP() << not_runnable(GetParam());
    }
};

TEST_P(ProductContract, AddsBlockSumsToTheDestinationInOrder) {
    const Kernels& variant = *GetParam();
    const Matrix terms = block_order_terms();
    const Eigen::Index depth = terms.cols();
    const float in_blocks = 1.0e8f + 256.0f;
    ASSERT_EQ(static_cast<double>(in_blocks), 1.0e8 + 256.0);  // exact, so the block order shows
    ASSERT_NE(one_running_sum(terms), in_blocks);              // and one running sum does not pass

    // Every element of each product sums the terms against ones. Shapes: one
    // row, few rows (right operand read in place), packed tiles, and enough
    // multiply-adds to be split over threads.
    for (const auto& [rows, cols] : {std::pair{1, 1}, std::pair{13, 17}, std::pair{30, 40}, std::pair{64, 96}}) {
        SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(cols) + " columns");
        const Matrix ones = Matrix::Ones(rows, depth);
        const Matrix terms_by_column = terms.transpose().replicate(1, cols);
        const Matrix terms_by_row = terms.replicate(cols, 1);

        Matrix out(rows, cols);
        variant.product_assign(out, ones, terms_by_column);
        EXPECT_TRUE(every_element_is(out, in_blocks)) << "product_assign";

        Matrix da = Matrix::Zero(rows, cols);
        variant.product_add_rhs_transposed(da, ones, terms_by_row);
        EXPECT_TRUE(every_element_is(da, in_blocks)) << "product_add_rhs_transposed";

        Matrix db = Matrix::Zero(rows, cols);
        variant.product_add_lhs_transposed(db, ones.transpose(), terms_by_column);
        EXPECT_TRUE(every_element_is(db, in_blocks)) << "product_add_lhs_transposed";
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, ProductContract, ::testing::ValuesIn(built_kernels()),
                         [](const auto& info) { return std::string(info.param->name); });

// The engine's own products go through the chosen variant: the best this CPU
// runs, unless BREVIX_KERNELS lowers it (tests/python covers that).
TEST(KernelChoice, TheEngineUsesTheBestRunnableVariant) {
    if (std::getenv("BREVIX_KERNELS") != nullptr) GTEST_SKIP() << "BREVIX_KERNELS is set";
    ASSERT_FALSE(runnable_kernels().empty()) << missing_instructions();
    EXPECT_EQ(&kernels(), runnable_kernels().front());
}

}  // namespace
}  // namespace velora
