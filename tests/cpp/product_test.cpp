// The products' summation contract at its root: in every kernel variant this
// CPU can run, every kernel path (each tile and remainder shape, one-row
// products, depths off the block size, the split over threads, strided inputs)
// gives exactly the bits of the contract's plain scalar loops.
#include "core/kernels.hpp"
#include "core/product.hpp"
#include "core/product_reference.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <tuple>

#include "test_support.hpp"

namespace velora {
namespace {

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
        const Shape s = std::get<Shape>(GetParam());
        const Kernels& k = *std::get<const Kernels*>(GetParam());
        product_assign = k.product_assign;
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
// and the tiles' multiples of them; depths around the block of 256 terms;
// products large enough to be split over threads; K = 0 and empty results.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Product,
    ::testing::Combine(::testing::ValuesIn(runnable_kernels()),
                       ::testing::Values(Shape{1, 784, 256}, Shape{1, 600, 200}, Shape{1, 1, 1}, Shape{24, 300, 100},
                                         Shape{25, 40, 70}, Shape{1, 300, 10}, Shape{2, 5, 33}, Shape{5, 255, 17},
                                         Shape{6, 256, 16}, Shape{7, 257, 31}, Shape{11, 512, 47}, Shape{12, 513, 32},
                                         Shape{13, 3, 64}, Shape{64, 1, 3}, Shape{3, 4, 5}, Shape{32, 8, 32},
                                         Shape{64, 784, 256}, Shape{100, 300, 77}, Shape{97, 129, 130},
                                         Shape{200, 1000, 300}, Shape{0, 5, 4}, Shape{4, 0, 5}, Shape{4, 5, 0})),
    [](const auto& info) {
        return std::string(std::get<const Kernels*>(info.param)->name) + "_" + name_of(std::get<Shape>(info.param));
    });

// The order within a block and across blocks is the contract's, not just some
// fixed order: a sum whose rounding shows the difference.
class ProductContract : public ::testing::TestWithParam<const Kernels*> {};

TEST_P(ProductContract, AddsBlockSumsToTheDestinationInOrder) {
    const Eigen::Index depth = product_depth_block + 1;
    Matrix a = Matrix::Ones(1, depth), b = Matrix::Zero(depth, 1);
    b(0, 0) = 1.0e8f;  // first block: 1e8 + 255 small terms, each lost to rounding
    b.col(0).segment(1, product_depth_block - 1).setConstant(1.0f);
    b(product_depth_block, 0) = -1.0e8f;  // second block
    Matrix out(1, 1);
    GetParam()->product_assign(out, a, b);
    // Block one sums to 1e8 (each +1 rounds away), block two to −1e8: 0.
    EXPECT_EQ(out(0, 0), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Variants, ProductContract, ::testing::ValuesIn(runnable_kernels()),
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
