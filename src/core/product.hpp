#pragma once

#include "core/matrix.hpp"

namespace velora {

// Every matrix product of the engine goes through these three, so that how a
// product is computed (threads, kernels) is decided in one place.
// dst = lhs * rhs, dst already shaped lhs.rows() x rhs.cols().
void product_assign(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs);
// dst += lhs * rhsᵀ  (the left factor's gradient of a product)
void product_add_rhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs);
// dst += lhsᵀ * rhs  (the right factor's gradient of a product)
void product_add_lhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs);

}  // namespace velora
