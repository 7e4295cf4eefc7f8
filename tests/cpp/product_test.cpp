// The engine's products split the work over threads and keep their own packing
// buffers; on one thread they must still give exactly Eigen's results, and on
// several threads the same results every time.
#include "core/product.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <random>

#include "test_support.hpp"

namespace velora {
namespace {

struct Shape {
    int rows, depth, cols;
};

bool same_bits(const Matrix& a, const Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(float) * static_cast<std::size_t>(a.size())) == 0;
}

struct Products {
    Matrix assigned, left_gradient, right_gradient;
};

// out = a·b, da += g·bᵀ, db += aᵀ·g, starting from the same non-zero gradients.
Products engine_products(const Matrix& a, const Matrix& b, const Matrix& g, const Products& start) {
    Products p = start;
    product_assign(p.assigned, a, b);
    product_add_rhs_transposed(p.left_gradient, g, b);
    product_add_lhs_transposed(p.right_gradient, a, g);
    return p;
}

class Product : public ::testing::TestWithParam<Shape> {
protected:
    void SetUp() override {
        const Shape s = GetParam();
        std::mt19937 rng(11);
        a = test::random_matrix(s.rows, s.depth, rng);
        b = test::random_matrix(s.depth, s.cols, rng);
        g = test::random_matrix(s.rows, s.cols, rng);
        start = {Matrix(s.rows, s.cols), test::random_matrix(s.rows, s.depth, rng),
                 test::random_matrix(s.depth, s.cols, rng)};
        threads = omp_get_max_threads();
    }
    void TearDown() override { omp_set_num_threads(threads); }

    Matrix a, b, g;
    Products start;
    int threads = 1;
};

TEST_P(Product, OnOneThreadEqualsEigenBitForBit) {
    omp_set_num_threads(1);
    const Products engine = engine_products(a, b, g, start);
    Products eigen = start;
    eigen.assigned.noalias() = a * b;
    eigen.left_gradient.noalias() += g * b.transpose();
    eigen.right_gradient.noalias() += a.transpose() * g;
    EXPECT_TRUE(same_bits(engine.assigned, eigen.assigned));
    EXPECT_TRUE(same_bits(engine.left_gradient, eigen.left_gradient));
    EXPECT_TRUE(same_bits(engine.right_gradient, eigen.right_gradient));
}

TEST_P(Product, OnTwoThreadsIsRepeatableAndClose) {
    omp_set_num_threads(2);
    const Products first = engine_products(a, b, g, start);
    const Products second = engine_products(a, b, g, start);
    EXPECT_TRUE(same_bits(first.assigned, second.assigned));
    EXPECT_TRUE(same_bits(first.left_gradient, second.left_gradient));
    EXPECT_TRUE(same_bits(first.right_gradient, second.right_gradient));
    const Matrix reference = a * b;
    EXPECT_LE((first.assigned - reference).cwiseAbs().maxCoeff(), 1e-4f * (1.0f + reference.cwiseAbs().maxCoeff()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, Product,
                         ::testing::Values(Shape{1, 784, 256}, Shape{64, 1, 3}, Shape{3, 4, 5}, Shape{32, 8, 32},
                                           Shape{64, 784, 256}, Shape{100, 300, 77}, Shape{256, 1024, 1024}),
                         [](const auto& info) {
                             const Shape s = info.param;
                             return std::to_string(s.rows) + "x" + std::to_string(s.depth) + "x" +
                                    std::to_string(s.cols);
                         });

}  // namespace
}  // namespace velora
