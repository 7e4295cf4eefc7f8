#include "core/product.hpp"

#include "core/kernels.hpp"

namespace velora {

void product_assign(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    kernels().product_assign(dst, lhs, rhs);
}

void product_assign_layer(Eigen::Ref<Matrix> dst, const Eigen::Ref<const Matrix>& lhs,
                          const Eigen::Ref<const Matrix>& rhs, const LayerOutput& output) {
    kernels().product_assign_layer(dst, lhs, rhs, output);
}

void product_add_rhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    kernels().product_add_rhs_transposed(dst, lhs, rhs);
}

void product_add_lhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    kernels().product_add_lhs_transposed(dst, lhs, rhs);
}

}  // namespace velora
