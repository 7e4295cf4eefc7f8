#pragma once

#include "matrix.hpp"

#include <utility>

namespace velora {

// A value in the computation, its gradient, and whether the gradient is wanted.
// While requires_grad is clear, grad has no meaning and nobody reads it.
struct Node {
    Matrix value;
    Matrix grad;
    bool requires_grad = false;

    Node() = default;

    // Parameter nodes take over their initial value; a trainable one starts
    // with a zero gradient of the same shape.
    Node(Matrix initial, bool requires_grad_) : value(std::move(initial)), requires_grad(requires_grad_) {
        if (requires_grad) grad = Matrix::Zero(value.rows(), value.cols());
    }
};

}  // namespace velora
