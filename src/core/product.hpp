#pragma once

#include "matrix.hpp"

#include <vector>

namespace velora {

// Every matrix product of the engine goes through these four, so that how a
// product is computed (threads, kernels) is decided in one place.
//
// The summation contract. Each element of a product is a sum over the shared
// dimension K, and it is computed in one order that depends on K alone:
//   - K is cut into consecutive blocks of product_depth_block terms (the last
//     block may be shorter);
//   - within a block the terms are accumulated in order of k, starting from
//     +0, one multiply-add each: s = fma(lhs(i, k), rhs(k, j), s);
//   - the block sums are added to the destination element in order of the
//     blocks, one addition each: d = d + s. product_assign starts d from +0,
//     the other two from the destination's current value.
// The order does not depend on the shape of the tile an element falls in, its
// row or column, the number of rows, the number of threads or the vector
// width, so a sample's result is the same in any batch and on any thread
// count, and the kernel variants of core/kernels.hpp (8 and 16 lanes) agree
// bit for bit. core/product_reference.hpp holds the contract as plain loops.
constexpr Eigen::Index product_depth_block = 256;

// dst = lhs * rhs, dst already shaped lhs.rows() x rhs.cols().
void product_assign(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs);
// A dense layer's forward pass in one product, for prediction:
// dst = activation(lhs * rhs + bias), each element's sum by the contract, then
// the bias and the activation applied in the product's last write, each by the
// rule of its own pass (x + bias(j), then the activation's forward rule of
// core/activation_rules.hpp, in its parametric form with a mix), so the result
// has the bits of the three passes.
// The activations' rules by name (core/activation_rules.hpp, which the kernel
// variants include only after their target pragma).
enum class Activation : int;
struct LayerOutput {
    const float* bias;  // one per column of dst
    Activation activation;
    float alpha;                 // the activation's scalar (leaky_relu's slope)
    const float* mix = nullptr;  // a parametric activation's, one per column of dst, or null
};
// With `packed`, rhs packed ahead (below) is read from there. Without
// `shared`, the calling thread computes the whole product: a caller that is
// itself one of several threads sharing out work has no threads to spare.
class PackedWeights;
void product_assign_layer(Eigen::Ref<Matrix> dst, const Eigen::Ref<const Matrix>& lhs,
                          const Eigen::Ref<const Matrix>& rhs, const LayerOutput& output,
                          const PackedWeights* packed = nullptr, bool shared = true);

// A right operand packed once, as the kernels read it, for many products by
// the same weights: predict would otherwise pack each layer's weights again
// for every block of rows and every call (each DenseLayer keeps one while its
// weights stay the same). Holds a copy: changing the weights afterwards does
// not change it.
class PackedWeights {
public:
    explicit PackedWeights(const Eigen::Ref<const Matrix>& weights);
    const float* data() const { return floats_.data(); }

private:
    std::vector<float> floats_;
};
// dst += lhs * rhsᵀ  (the left factor's gradient of a product)
void product_add_rhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs);
// dst += lhsᵀ * rhs  (the right factor's gradient of a product)
void product_add_lhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs);

}  // namespace velora
