#include "core/product.hpp"

namespace velora {

void product_assign(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    dst.noalias() = lhs * rhs;
}

void product_add_rhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    dst.noalias() += lhs * rhs.transpose();
}

void product_add_lhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    dst.noalias() += lhs.transpose() * rhs;
}

}  // namespace velora
