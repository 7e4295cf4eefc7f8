#pragma once

// The tape's elementwise passes and column sums as its operations call them:
// the kernels of core/kernels.hpp, spread over the threads where they are
// large, in pieces cut by the shape alone. Every element is computed on its
// own and every column summed over the rows in row order, so neither the
// pieces nor the threads change a bit.

#include "activation_rules.hpp"
#include "matrix.hpp"

namespace velora::passes {

void add_bias(const float* x, const float* bias, float* out, Eigen::Index rows, Eigen::Index cols);
void add_column_sums(float* destination, const float* g, Eigen::Index rows, Eigen::Index cols);
void add_to(float* target, const float* addend, Eigen::Index size);
void activation_forward(Activation rule, const float* in, float alpha, float* out, Eigen::Index size);
void activation_backward(Activation rule, const float* x, const float* y, const float* g, float alpha, float* grad,
                         Eigen::Index size);
// The parametric form over rows × cols elements, a mix per column
// (core/kernels.hpp's mixed passes), in pieces of whole columns.
void mixed_activation_forward(Activation rule, const float* in, float alpha, const float* mix, float* activated,
                              float* out, Eigen::Index rows, Eigen::Index cols);
void mixed_activation_backward(Activation rule, const float* x, const float* activated, const float* g, float alpha,
                               const float* mix, float* x_grad, float* mix_grad, Eigen::Index rows, Eigen::Index cols);
void set_zero(float* target, Eigen::Index size);

}  // namespace velora::passes
