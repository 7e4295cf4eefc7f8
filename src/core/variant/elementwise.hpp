// A part of the body of one kernel variant (core/kernel_variant.hpp), which
// includes it after the variant's target pragma; not a header of its own.

namespace velora {
namespace {

// ---- a layer's output ---------------------------------------------------------
// The bias and activation of core/product.hpp's LayerOutput, applied to a
// finished element, or to a vector of finished elements and their biases.

template <typename L>
typename L::Vector layer_output(typename L::Vector x, typename L::Vector bias, const LayerOutput& output) {
    return activation_forward<L>(output.activation, L::add(x, bias), L::broadcast(output.alpha));
}

float layer_output(float x, float bias, const LayerOutput& output) { return layer_output<OneLane>(x, bias, output); }

Lanes::Vector layer_output(Lanes::Vector x, const float* bias, const LayerOutput& output) {
    return layer_output<Lanes>(x, Lanes::load(bias), output);
}

// ---- the tape's elementwise passes ----------------------------------------------
// One operation per element, so the vector width changes nothing; the rules
// are core/tape.cpp's and core/activation_rules.hpp's. Each element's rule is
// applied on its own, a loop the compiler makes vector code of this variant.

// out(i, j) = x(i, j) + bias(j)
void add_bias(const float* __restrict x, const float* __restrict bias, float* __restrict out, Index rows, Index cols) {
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < cols; ++j) out[i * cols + j] = x[i * cols + j] + bias[j];
}

// destination(j) += Σᵢ g(i, j), each column summed over the rows in row order,
// a block of columns at a time, so the rows are read contiguously; g's rows
// lie `stride` floats apart.
void add_column_sums_strided(float* __restrict destination, const float* __restrict g, Index rows, Index cols,
                             Index stride) {
    constexpr Index block = 64;
    for (Index j0 = 0; j0 < cols; j0 += block) {
        const Index width = std::min(block, cols - j0);
        float sums[block] = {};
        for (Index i = 0; i < rows; ++i) {
            const float* row = g + i * stride + j0;
            for (Index j = 0; j < width; ++j) sums[j] += row[j];
        }
        for (Index j = 0; j < width; ++j) destination[j0 + j] += sums[j];
    }
}

void add_column_sums(float* destination, const float* g, Index rows, Index cols) {
    add_column_sums_strided(destination, g, rows, cols, cols);
}

void add_to(float* __restrict target, const float* __restrict addend, Index size) {
    for (Index i = 0; i < size; ++i) target[i] = target[i] + addend[i];
}

// out = a + b (a residual block's input added to its block's output)
void add(const float* __restrict a, const float* __restrict b, float* __restrict out, Index size) {
    for (Index i = 0; i < size; ++i) out[i] = a[i] + b[i];
}

// grad += g · factor (dropout's backward rule: factor is the mask)
void add_product(float* __restrict grad, const float* __restrict g, const float* __restrict factor, Index size) {
    for (Index i = 0; i < size; ++i) grad[i] += g[i] * factor[i];
}

template <typename Rule>
void forward_pass(const float* __restrict in, float alpha, float* __restrict out, Index size) {
    for (Index i = 0; i < size; ++i) out[i] = Rule::template forward<OneLane>(in[i], alpha);
}

// grad += the rule's term, from the input x or, for a rule that reads it, the output y.
template <typename Rule>
void backward_pass(const float* __restrict x, const float* __restrict y, const float* __restrict g, float alpha,
                   float* __restrict grad, Index size) {
    const float* __restrict read = Rule::from_output ? y : x;
    for (Index i = 0; i < size; ++i) grad[i] += Rule::template backward<OneLane>(read[i], g[i], alpha);
}

void activation_forward_pass(Activation rule, const float* in, float alpha, float* out, Index size) {
    with_rule(rule, [&](auto chosen) { forward_pass<decltype(chosen)>(in, alpha, out, size); });
}

void activation_backward_pass(Activation rule, const float* x, const float* y, const float* g, float alpha, float* grad,
                              Index size) {
    with_rule(rule, [&](auto chosen) { backward_pass<decltype(chosen)>(x, y, g, alpha, grad, size); });
}

}  // namespace
}  // namespace velora
