// A part of the body of one kernel variant (core/kernel_variant.hpp), which
// includes it after the variant's target pragma; not a header of its own.

namespace velora {
namespace {

// ---- a layer's output ---------------------------------------------------------
// The bias and activation of core/product.hpp's LayerOutput, applied to a
// finished element, or to a vector of finished elements, at a column of the
// output: v = x + bias, then f(v), or for a parametric activation
// v + mix · (f(v) − v), each by the rule of its own pass. The vector form
// comes in two, without and with the mix, so that a product's last write
// chooses once per piece, not at every store.

template <typename L>
typename L::Vector parametric_form(typename L::Vector x, typename L::Vector f, typename L::Vector mix) {
    return L::add(x, L::multiply(mix, L::subtract(f, x)));
}

float layer_output(float x, const LayerOutput& output, Index column) {
    const float v = x + output.bias[column];
    const float f = activation_forward<OneLane>(output.activation, v, output.alpha);
    return output.mix ? parametric_form<OneLane>(v, f, output.mix[column]) : f;
}

Lanes::Vector layer_output(Lanes::Vector x, const LayerOutput& output, Index column) {
    return activation_forward<Lanes>(output.activation, Lanes::add(x, Lanes::load(output.bias + column)),
                                     Lanes::broadcast(output.alpha));
}

Lanes::Vector mixed_layer_output(Lanes::Vector x, const LayerOutput& output, Index column) {
    const Lanes::Vector v = Lanes::add(x, Lanes::load(output.bias + column));
    const Lanes::Vector f = activation_forward<Lanes>(output.activation, v, Lanes::broadcast(output.alpha));
    return parametric_form<Lanes>(v, f, Lanes::load(output.mix + column));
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

template <typename Rule>
void mixed_forward_pass(const float* __restrict in, float alpha, const float* __restrict mix,
                        float* __restrict activated, float* __restrict out, Index rows, Index width, Index stride) {
    for (Index i = 0; i < rows; ++i) {
        const float* x = in + i * stride;
        float* y = out + i * stride;
        float* f = activated ? activated + i * stride : nullptr;
        for (Index j = 0; j < width; ++j) {
            const float value = Rule::template forward<OneLane>(x[j], alpha);
            if (f) f[j] = value;
            y[j] = parametric_form<OneLane>(x[j], value, mix[j]);
        }
    }
}

// mix_grad(j) += Σᵢ g(i, j) · (f(i, j) − x(i, j)), each column over the rows in
// row order, a block of columns at a time as add_column_sums.
void add_mix_sums(float* __restrict mix_grad, const float* __restrict x, const float* __restrict activated,
                  const float* __restrict g, Index rows, Index width, Index stride) {
    constexpr Index block = 64;
    for (Index j0 = 0; j0 < width; j0 += block) {
        const Index columns = std::min(block, width - j0);
        float sums[block] = {};
        for (Index i = 0; i < rows; ++i) {
            const Index row = i * stride + j0;
            for (Index j = 0; j < columns; ++j) sums[j] += g[row + j] * (activated[row + j] - x[row + j]);
        }
        for (Index j = 0; j < columns; ++j) mix_grad[j0 + j] += sums[j];
    }
}

template <typename Rule>
void mixed_backward_pass(const float* __restrict x, const float* __restrict activated, const float* __restrict g,
                         float alpha, const float* __restrict mix, float* __restrict x_grad, float* __restrict mix_grad,
                         Index rows, Index width, Index stride) {
    const float* __restrict read = Rule::from_output ? activated : x;
    if (x_grad)
        for (Index i = 0; i < rows; ++i)
            for (Index j = 0; j < width; ++j) {
                const Index k = i * stride + j;
                const float term = Rule::template backward<OneLane>(read[k], g[k], alpha);
                x_grad[k] += parametric_form<OneLane>(g[k], term, mix[j]);
            }
    if (mix_grad) add_mix_sums(mix_grad, x, activated, g, rows, width, stride);
}

void activation_forward_pass(Activation rule, const float* in, float alpha, float* out, Index size) {
    with_rule(rule, [&](auto chosen) { forward_pass<decltype(chosen)>(in, alpha, out, size); });
}

void activation_backward_pass(Activation rule, const float* x, const float* y, const float* g, float alpha, float* grad,
                              Index size) {
    with_rule(rule, [&](auto chosen) { backward_pass<decltype(chosen)>(x, y, g, alpha, grad, size); });
}

void mixed_activation_forward_pass(Activation rule, const float* in, float alpha, const float* mix, float* activated,
                                   float* out, Index rows, Index width, Index stride) {
    with_rule(rule, [&](auto chosen) {
        mixed_forward_pass<decltype(chosen)>(in, alpha, mix, activated, out, rows, width, stride);
    });
}

void mixed_activation_backward_pass(Activation rule, const float* x, const float* activated, const float* g,
                                    float alpha, const float* mix, float* x_grad, float* mix_grad, Index rows,
                                    Index width, Index stride) {
    with_rule(rule, [&](auto chosen) {
        mixed_backward_pass<decltype(chosen)>(x, activated, g, alpha, mix, x_grad, mix_grad, rows, width, stride);
    });
}

}  // namespace
}  // namespace velora
