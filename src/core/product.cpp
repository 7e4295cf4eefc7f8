/*
 * Forwards every product to the implementation kernels() supplies, so callers never depend on a
 * kernel variant; no shape is checked here.
 */
#include "core/product.hpp"

#include "core/kernels.hpp"

namespace velora {

void product_assign(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    kernels().product_assign(dst, lhs, rhs);
}

void product_assign_layer(Eigen::Ref<Matrix> dst, const Eigen::Ref<const Matrix>& lhs,
                          const Eigen::Ref<const Matrix>& rhs, const LayerOutput& output, const PackedWeights* packed,
                          bool shared) {
    // Without packed weights the kernel gets a null pointer and has to read rhs itself.
    kernels().product_assign_layer(dst, lhs, rhs, output, packed ? packed->data() : nullptr, shared);
}

PackedWeights::PackedWeights(const Eigen::Ref<const Matrix>& weights)
    : floats_(static_cast<std::size_t>(kernels().packed_floats(weights.rows(), weights.cols()))) {
    // The buffer already has the length packed_floats gave for this shape.
    kernels().pack_weights(floats_.data(), weights);
}

void product_add_rhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    kernels().product_add_rhs_transposed(dst, lhs, rhs);
}

// The factors share their rows: 32x784 and 32x256 add into a 784x256 dst.
void product_add_lhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    kernels().product_add_lhs_transposed(dst, lhs, rhs);
}

}  // namespace velora
