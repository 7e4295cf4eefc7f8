#include "core/passes.hpp"

#include "core/kernels.hpp"
#include "core/parallel.hpp"

#include <algorithm>

namespace velora::passes {

namespace {

// Floats of an elementwise piece: a quarter of a megabyte, enough that
// handing a piece to a thread costs little beside it.
constexpr std::ptrdiff_t piece_floats = std::ptrdiff_t{1} << 16;
// Columns of a piece of column sums: the kernel's own block.
constexpr std::ptrdiff_t piece_columns = 64;
// Floats of a piece of an activation pass that computes a function per
// element (core/activation_rules.hpp): each costs tens of operations, so
// smaller pieces already pay for their hand-over and spread better.
constexpr std::ptrdiff_t function_piece_floats = 8192;

std::ptrdiff_t activation_piece(bool computes_a_function) {
    return computes_a_function ? function_piece_floats : piece_floats;
}

// body(begin, end) over pieces of whole columns of a rows × cols pass, once it
// holds two pieces of `piece` floats; at once otherwise.
template <typename Body>
void by_columns(Eigen::Index rows, Eigen::Index cols, std::ptrdiff_t piece, Body&& body) {
    if (rows * cols < 2 * piece) return body(std::ptrdiff_t{0}, static_cast<std::ptrdiff_t>(cols));
    for_each_piece(cols, piece_columns, body);
}

}  // namespace

void add_bias(const float* x, const float* bias, float* out, Eigen::Index rows, Eigen::Index cols) {
    const std::ptrdiff_t piece_rows = std::max<std::ptrdiff_t>(1, piece_floats / std::max<Eigen::Index>(cols, 1));
    for_each_piece(rows, piece_rows, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        kernels().add_bias(x + begin * cols, bias, out + begin * cols, end - begin, cols);
    });
}

void add_column_sums(float* destination, const float* g, Eigen::Index rows, Eigen::Index cols) {
    if (rows * cols < 2 * piece_floats) return kernels().add_column_sums(destination, g, rows, cols);
    for_each_piece(cols, piece_columns, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        kernels().add_column_sums_strided(destination + begin, g + begin, rows, end - begin, cols);
    });
}

void add_to(float* target, const float* addend, Eigen::Index size) {
    for_each_piece(size, piece_floats, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        kernels().add_to(target + begin, addend + begin, end - begin);
    });
}

void activation_forward(Activation rule, const float* in, float alpha, float* out, Eigen::Index size) {
    for_each_piece(size, activation_piece(forward_computes_a_function(rule)),
                   [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                       kernels().activation_forward(rule, in + begin, alpha, out + begin, end - begin);
                   });
}

void activation_backward(Activation rule, const float* x, const float* y, const float* g, float alpha, float* grad,
                         Eigen::Index size) {
    for_each_piece(
        size, activation_piece(backward_computes_a_function(rule)), [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
            kernels().activation_backward(rule, x + begin, y + begin, g + begin, alpha, grad + begin, end - begin);
        });
}

// `activated` may be null: an output no backward pass reads.
void mixed_activation_forward(Activation rule, const float* in, float alpha, const float* mix, float* activated,
                              float* out, Eigen::Index rows, Eigen::Index cols) {
    by_columns(rows, cols, activation_piece(forward_computes_a_function(rule)),
               [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                   kernels().mixed_activation_forward(rule, in + begin, alpha, mix + begin,
                                                      activated ? activated + begin : nullptr, out + begin, rows,
                                                      end - begin, cols);
               });
}

// Either gradient may be null: one nothing wants.
void mixed_activation_backward(Activation rule, const float* x, const float* activated, const float* g, float alpha,
                               const float* mix, float* x_grad, float* mix_grad, Eigen::Index rows, Eigen::Index cols) {
    by_columns(rows, cols, activation_piece(backward_computes_a_function(rule)),
               [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                   kernels().mixed_activation_backward(rule, x + begin, activated + begin, g + begin, alpha,
                                                       mix + begin, x_grad ? x_grad + begin : nullptr,
                                                       mix_grad ? mix_grad + begin : nullptr, rows, end - begin, cols);
               });
}

void set_zero(float* target, Eigen::Index size) {
    for_each_piece(size, piece_floats,
                   [&](std::ptrdiff_t begin, std::ptrdiff_t end) { std::fill(target + begin, target + end, 0.0f); });
}

}  // namespace velora::passes
