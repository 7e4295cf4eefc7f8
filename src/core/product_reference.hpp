#pragma once

// The summation contract of core/product.hpp as plain scalar loops: slow, but
// obviously in the contract's order. The fast kernels are tested against it.

#include "product.hpp"

#include <algorithm>
#include <cmath>

namespace velora::reference {

// The contract's one multiply-add, fused (one rounding) in every build: the
// kernels fuse in every variant, whatever flags this file is compiled with.
inline float multiply_add(float a, float b, float c) { return std::fma(a, b, c); }

// dst(i, j) (+)= Σₖ lhs(i, k) · rhs(k, j) in the contract's order, for any
// element accessors lhs(i, k) and rhs(k, j).
template <typename Lhs, typename Rhs>
void product(Matrix& dst, Eigen::Index depth, Lhs lhs, Rhs rhs, bool accumulate) {
    for (Eigen::Index i = 0; i < dst.rows(); ++i)
        for (Eigen::Index j = 0; j < dst.cols(); ++j) {
            float d = accumulate ? dst(i, j) : 0.0f;
            for (Eigen::Index k0 = 0; k0 < depth; k0 += product_depth_block) {
                float s = 0.0f;
                for (Eigen::Index k = k0; k < std::min(depth, k0 + product_depth_block); ++k)
                    s = multiply_add(lhs(i, k), rhs(k, j), s);
                d = d + s;
            }
            dst(i, j) = d;
        }
}

inline void product_assign(Matrix& dst, const Matrix& lhs, const Matrix& rhs) {
    product(
        dst, lhs.cols(), [&](auto i, auto k) { return lhs(i, k); }, [&](auto k, auto j) { return rhs(k, j); }, false);
}

inline void product_add_rhs_transposed(Matrix& dst, const Matrix& lhs, const Matrix& rhs) {
    product(
        dst, lhs.cols(), [&](auto i, auto k) { return lhs(i, k); }, [&](auto k, auto j) { return rhs(j, k); }, true);
}

inline void product_add_lhs_transposed(Matrix& dst, const Matrix& lhs, const Matrix& rhs) {
    product(
        dst, lhs.rows(), [&](auto i, auto k) { return lhs(k, i); }, [&](auto k, auto j) { return rhs(k, j); }, true);
}

}  // namespace velora::reference
