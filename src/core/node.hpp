#pragma once

#include "matrix.hpp"

#include <cstdint>
#include <utility>

namespace velora {

// A value in the computation, its gradient, and whether the gradient is wanted.
// While requires_grad is clear, grad has no meaning and nobody reads it.
struct Node {
    Matrix value;
    Matrix grad;
    bool requires_grad = false;
    // Counts the writes to a parameter's value (the layers' setters and the
    // optimizers' steps), so that a copy made from the value, like predict's
    // packed weights, can tell when it is stale. Whatever else writes the
    // value of a parameter counts its write too.
    std::uint64_t version = 0;
    // A parameter's learning rate is the optimizer's times this factor (1 by
    // default: the optimizer's own). Written by its layer's owner between
    // fits (Layer.set_lr_factor), by a model file or a pickled state when
    // the layer is rebuilt; read by the optimizers' steps.
    float lr_factor = 1.0f;

    Node() = default;

    // Parameter nodes take over their initial value; a trainable one starts
    // with a zero gradient of the same shape.
    Node(Matrix initial, bool requires_grad_) : value(std::move(initial)), requires_grad(requires_grad_) {
        if (requires_grad) grad = Matrix::Zero(value.rows(), value.cols());
    }
};

}  // namespace velora
