#include "core/tape.hpp"

#include "core/kernels.hpp"
#include "core/parallel.hpp"
#include "core/passes.hpp"
#include "core/product.hpp"
#include "core/tape_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace velora {

namespace {

std::string shape_of(const Matrix& m) { return shape_text(m.rows(), m.cols()); }


// ---- matmul -----------------------------------------------------------------
// forward:  out = a · b            a n×k, b k×m, out n×m
// backward: a.grad += G · bᵀ       (n×m)(m×k)
//           b.grad += aᵀ · G       (k×n)(n×m)

void check_matmul(const Node& a, const Node& b) {
    if (a.value.cols() != b.value.rows())
        throw std::invalid_argument("matmul: cannot multiply a " + shape_of(a.value) + " matrix by a " +
                                    shape_of(b.value) + " matrix");
}

void matmul_forward(const Node& a, const Node& b, Node& out) { product_assign(out.value, a.value, b.value); }

void matmul_backward(Node& a, Node& b, const Node& out) {
    if (a.requires_grad) product_add_rhs_transposed(a.grad, out.grad, b.value);
    if (b.requires_grad) product_add_lhs_transposed(b.grad, a.value, out.grad);
}

// ---- add_bias ---------------------------------------------------------------
// forward:  out(i, j) = bias(0, j) + x(i, j)        x n×m, bias 1×m (row 0 used)
// backward: x.grad += G
//           bias.grad(0, j) += G(0, j) + G(1, j) + … + G(n−1, j)

// `operation` names the caller in the message.
void check_bias(const char* operation, Eigen::Index rows, Eigen::Index cols, const Node& bias) {
    if (bias.value.rows() < 1 || bias.value.cols() != cols)
        throw std::invalid_argument(std::string(operation) + ": a bias of shape " + shape_of(bias.value) +
                                    " cannot be added to a " + shape_text(rows, cols) + " matrix");
}

// The passes themselves are vector kernels (core/kernels.hpp). The column
// sums run over the rows in row order, so the order of additions is fixed.
void add_bias_forward(const Node& x, const Node& bias, Node& out) {
    passes::add_bias(x.value.data(), bias.value.data(), out.value.data(), x.value.rows(), x.value.cols());
}

void add_bias_backward(Node& x, Node& bias, const Node& out) {
    if (x.requires_grad) passes::add_to(x.grad.data(), out.grad.data(), x.grad.size());
    if (bias.requires_grad)
        passes::add_column_sums(bias.grad.data(), out.grad.data(), out.grad.rows(), out.grad.cols());
}

// ---- dense ------------------------------------------------------------------
// forward:  out = x · w + bias             the product, then + bias(0, j) in its last write
// backward: x.grad += G · wᵀ
//           w.grad += xᵀ · G
//           bias.grad(0, j) += G(0, j) + G(1, j) + … + G(n−1, j)
// The bits of matmul then add_bias. There the products read the matmul
// output's gradient, +0 + G, which is G with −0 turned into +0; but each
// product's sum starts from +0 and never becomes −0, and adding a product
// of −0 or of +0 to it gives the same, so the gradients are the same.

void dense_forward(const Node& x, const Node& weights, const Node& bias, Node& out) {
    product_assign_layer(out.value, x.value, weights.value, LayerOutput{bias.value.data(), Activation::none, 0.0f});
}

void dense_backward(Node& x, Node& weights, Node& bias, const Node& out) {
    if (x.requires_grad) product_add_rhs_transposed(x.grad, out.grad, weights.value);
    if (weights.requires_grad) product_add_lhs_transposed(weights.grad, x.value, out.grad);
    if (bias.requires_grad)
        passes::add_column_sums(bias.grad.data(), out.grad.data(), out.grad.rows(), out.grad.cols());
}

// ---- activation -------------------------------------------------------------
// Each rule's forward and backward arithmetic is core/activation_rules.hpp's:
// relu, leaky_relu (with its slope as the scalar), tanh, the logistic, gelu,
// silu, selu and mish.
//
// The parametric form, with a mix m (1 × the width of x):
// forward:  f = f(x), out(i, j) = x(i, j) + m(j) · (f(i, j) − x(i, j))
// backward: x.grad += G + m(j) · (t − G), t the rule's term for G (its
//           backward rule, from x or from f)
//           m.grad(j) += G(0, j) · (f − x)(0, j) + … + G(n−1, j) · (f − x)(n−1, j)
// f is kept for the backward pass as a node of its own.
//
// The passes go to the threads as core/passes.hpp cuts them: each element's
// result is its own, and each column's sum runs over the rows in order in one
// piece, so the bits never depend on the threads.

void check_mix(const Node& x, const Node& mix) {
    if (mix.value.rows() != 1 || mix.value.cols() != x.value.cols())
        throw std::invalid_argument("activation: a mix of shape " + shape_of(mix.value) + " cannot be applied to a " +
                                    shape_of(x.value) + " matrix");
}

void activation_forward(const Node& x, Activation rule, float alpha, Node& out) {
    passes::activation_forward(rule, x.value.data(), alpha, out.value.data(), x.value.size());
}

void activation_backward(Node& x, Activation rule, float alpha, const Node& out) {
    if (x.requires_grad)
        passes::activation_backward(rule, x.value.data(), out.value.data(), out.grad.data(), alpha, x.grad.data(),
                                    x.grad.size());
}

void mixed_activation_forward(const Node& x, Activation rule, float alpha, const Node& mix, Node* activated,
                              Node& out) {
    passes::mixed_activation_forward(rule, x.value.data(), alpha, mix.value.data(),
                                     activated ? activated->value.data() : nullptr, out.value.data(), x.value.rows(),
                                     x.value.cols());
}

void mixed_activation_backward(Node& x, Activation rule, float alpha, Node& mix, const Node& activated,
                               const Node& out) {
    if (!x.requires_grad && !mix.requires_grad) return;
    passes::mixed_activation_backward(rule, x.value.data(), activated.value.data(), out.grad.data(), alpha,
                                      mix.value.data(), x.requires_grad ? x.grad.data() : nullptr,
                                      mix.requires_grad ? mix.grad.data() : nullptr, x.value.rows(), x.value.cols());
}

// ---- passes over many elements ------------------------------------------------
// The passes below go to the pool's threads in pieces when they are large.
// Every element's result depends on its own inputs and on sums taken whole
// over a column or a row, never on the pieces, so the pieces (which depend on
// the shape alone) change nothing but the time.

using Index = Eigen::Index;

constexpr Index piece_elements = Index{1} << 14;  // a pass shorter than this runs on the calling thread

// pass(begin, end) over consecutive pieces of [0, extent), a unit of which
// holds `unit_elements` elements; pieces hold whole multiples of `multiple`
// units but the last.
template <typename Pass>
void in_pieces(Index extent, Index unit_elements, Index multiple, Pass&& pass) {
    const Index wanted = extent * unit_elements / piece_elements;
    const Index units = std::max(multiple, (extent / std::max<Index>(wanted, 1) + multiple - 1) / multiple * multiple);
    for_each_piece(extent, units, pass);
}

// Over rows: pass(first row, rows).
template <typename Pass>
void over_rows(const Matrix& m, Pass&& pass) {
    in_pieces(m.rows(), m.cols(), 1, [&](Index begin, Index end) { pass(begin, end - begin); });
}

// Over columns, in pieces of whole vectors of doubles: pass(first column, columns).
template <typename Pass>
void over_columns(const Matrix& m, Pass&& pass) {
    in_pieces(m.cols(), m.rows(), 16, [&](Index begin, Index end) { pass(begin, end - begin); });
}

// Room for `doubles` doubles and then `floats` floats, private to the
// calling thread (a normalisation's statistics while its pass runs).
struct Scratch {
    double* doubles;
    float* floats;
    Scratch(Index doubles_wanted, Index floats_wanted)
        : doubles(
              reinterpret_cast<double*>(job_workspace(static_cast<std::size_t>(2 * doubles_wanted + floats_wanted)))),
          floats(reinterpret_cast<float*>(doubles + doubles_wanted)) {}
};

// ---- add ----------------------------------------------------------------------
// forward:  out = a + b            a and b of one shape (a residual block's input and its block's output)
// backward: a.grad += G
//           b.grad += G

void add_forward(const Node& a, const Node& b, Node& out) {
    over_rows(out.value, [&](Index row, Index rows) {
        const Index first = row * out.value.cols(), size = rows * out.value.cols();
        kernels().add(a.value.data() + first, b.value.data() + first, out.value.data() + first, size);
    });
}

void add_backward(Node& a, Node& b, const Node& out) {
    for (Node* input : {&a, &b})
        if (input->requires_grad) kernels().add_to(input->grad.data(), out.grad.data(), input->grad.size());
}

// ---- dropout ------------------------------------------------------------------
// forward:  m(e) = 1/(1 − rate) rounded to float when element e's draw keeps
//           it (probability 1 − rate, core/variant/dropout.hpp), else 0
//           out(e) = x(e) · m(e)
// backward: x.grad(e) += G(e) · m(e)
// Element e of a row r of the pass counts from the key's first row:
// e = (first_row + r) · cols + column, so a batch cut into blocks draws what
// it draws whole.

// What keeps an element: its 32-bit draw below (1 − rate) · 2³², rounded to
// the nearest integer (halves up; the sum with one half is exact below 2⁵²);
// none when every element is kept (a rate below 2⁻³³ rounds there).
std::optional<std::uint32_t> keep_below(float rate) {
    const auto kept = static_cast<std::uint64_t>((1.0 - static_cast<double>(rate)) * 0x1p32 + 0.5);
    if (kept >= (std::uint64_t{1} << 32)) return std::nullopt;
    return static_cast<std::uint32_t>(kept);
}

void dropout_forward(const Node& x, const MaskDraw& draw, Node& mask, Node& out) {
    over_rows(out.value, [&](Index row, Index rows) {
        const Index first = row * out.value.cols(), size = rows * out.value.cols();
        MaskDraw piece = draw;
        piece.first_element += static_cast<std::uint64_t>(first);
        kernels().dropout_forward(x.value.data() + first, out.value.data() + first, mask.value.data() + first, size,
                                  piece);
    });
}

void dropout_backward(Node& x, const Node& mask, const Node& out) {
    if (x.requires_grad)
        over_rows(out.value, [&](Index row, Index rows) {
            const Index first = row * out.value.cols(), size = rows * out.value.cols();
            kernels().add_product(x.grad.data() + first, out.grad.data() + first, mask.value.data() + first, size);
        });
}

// ---- batch_norm ---------------------------------------------------------------
// forward:  μ(j) = Σᵢ x(i, j) / n, σ²(j) = Σᵢ (x(i, j) − μ(j))² / n   (in double, rows in order)
//           d(j) = 1 / √(σ²(j) + ε)                               (in double, rounded to float)
//           x̂(i, j) = (x(i, j) − μ(j)) · d(j)                     (μ rounded to float)
//           out(i, j) = x̂(i, j) · scale(j) + shift(j)
//           running μ = momentum · μ + (1 − momentum) · running μ, running σ² the same with
//           σ² · n / (n − 1)                                     (in double, rounded to float)
// backward: with S₁(j) = Σᵢ G(i, j) and S₂(j) = Σᵢ G(i, j) · x̂(i, j) (in double)
//           shift.grad(j) += S₁(j), scale.grad(j) += S₂(j)
//           x.grad(i, j) += scale(j)·d(j) · ((G(i, j) − S₁(j)/n) − x̂(i, j) · S₂(j)/n)
//
// ---- batch_norm_running ---------------------------------------------------------
// forward:  as batch_norm with the running μ and σ² in place of the batch's, unchanged
// backward: shift.grad and scale.grad as batch_norm's
//           x.grad(i, j) += G(i, j) · scale(j)·d(j)

void check_per_column(const char* operation, const Node& x, const Node& parameter, const char* name) {
    if (parameter.value.rows() != 1 || parameter.value.cols() != x.value.cols())
        throw std::invalid_argument(std::string(operation) + ": a " + name + " of shape " + shape_of(parameter.value) +
                                    " for a " + shape_of(x.value) + " matrix (it must be 1x" +
                                    std::to_string(x.value.cols()) + ")");
}

// x̂ (into normalised, unless null) and out from the columns' means and inverse deviations.
void normalise_columns(const Node& x, const float* mean, const Node& deviations, const Node& scale, const Node& shift,
                       Node* normalised, Node& out) {
    const Index cols = x.value.cols();
    over_rows(out.value, [&](Index row, Index rows) {
        const Index first = row * cols;
        kernels().normalise_columns(x.value.data() + first, mean, deviations.value.data(), scale.value.data(),
                                    shift.value.data(), normalised ? normalised->value.data() + first : nullptr,
                                    out.value.data() + first, rows, cols, cols);
    });
}

float inverse_deviation(double variance, float epsilon) {
    return static_cast<float>(1.0 / std::sqrt(variance + static_cast<double>(epsilon)));
}

void batch_norm_forward(const Node& x, const Node& scale, const Node& shift, float epsilon,
                        const RunningStatistics* running, Node* normalised, Node& deviations, Node& out) {
    const Index rows = x.value.rows(), cols = x.value.cols();
    const Scratch scratch(2 * cols, cols);
    double* mean = scratch.doubles;
    double* variance = scratch.doubles + cols;
    over_columns(x.value, [&](Index col, Index width) {
        kernels().column_moments(x.value.data() + col, rows, width, cols, mean + col, variance + col);
    });
    float* rounded_mean = scratch.floats;
    for (Index j = 0; j < cols; ++j) {
        rounded_mean[j] = static_cast<float>(mean[j]);
        deviations.value(0, j) = inverse_deviation(variance[j], epsilon);
    }
    normalise_columns(x, rounded_mean, deviations, scale, shift, normalised, out);
    if (!running) return;
    const double momentum = running->momentum, keep = 1.0 - momentum;
    const double unbiased = static_cast<double>(rows) / static_cast<double>(rows - 1);
    float* running_mean = running->mean->value.data();
    float* running_variance = running->variance->value.data();
    for (Index j = 0; j < cols; ++j) {
        running_mean[j] = static_cast<float>(momentum * mean[j] + keep * static_cast<double>(running_mean[j]));
        running_variance[j] =
            static_cast<float>(momentum * (variance[j] * unbiased) + keep * static_cast<double>(running_variance[j]));
    }
    ++running->mean->version;
    ++running->variance->version;
}

// The scale's and the shift's gradients; leaves S₁ and S₂ in sums (2 · cols doubles).
void normalisation_parameter_gradients(const Node& normalised, Node& scale, Node& shift, const Node& out,
                                       double* sums) {
    const Index rows = out.grad.rows(), cols = out.grad.cols();
    over_columns(out.grad, [&](Index col, Index width) {
        kernels().column_sums_with_products(out.grad.data() + col, normalised.value.data() + col, rows, width, cols,
                                            sums + col, sums + cols + col);
    });
    for (Index j = 0; j < cols; ++j) {
        if (shift.requires_grad) shift.grad(0, j) += static_cast<float>(sums[j]);
        if (scale.requires_grad) scale.grad(0, j) += static_cast<float>(sums[cols + j]);
    }
}

void batch_norm_backward(Node& x, Node& scale, Node& shift, const Node& normalised, const Node& deviations,
                         const Node& out, bool batch_statistics) {
    const Index rows = out.grad.rows(), cols = out.grad.cols();
    const Scratch scratch(2 * cols, 3 * cols);
    normalisation_parameter_gradients(normalised, scale, shift, out, scratch.doubles);
    if (!x.requires_grad) return;
    float* factor = scratch.floats;
    for (Index j = 0; j < cols; ++j) factor[j] = scale.value(0, j) * deviations.value(0, j);
    if (!batch_statistics) {
        over_rows(out.grad, [&](Index row, Index count) {
            const Index first = row * cols;
            kernels().column_scaled_add(out.grad.data() + first, factor, x.grad.data() + first, count, cols, cols);
        });
        return;
    }
    float* mean_g = scratch.floats + cols;
    float* mean_gh = scratch.floats + 2 * cols;
    const double n = static_cast<double>(rows);
    for (Index j = 0; j < cols; ++j) {
        mean_g[j] = static_cast<float>(scratch.doubles[j] / n);
        mean_gh[j] = static_cast<float>(scratch.doubles[cols + j] / n);
    }
    over_rows(out.grad, [&](Index row, Index count) {
        const Index first = row * cols;
        kernels().batch_norm_input_gradient(out.grad.data() + first, normalised.value.data() + first, factor, mean_g,
                                            mean_gh, x.grad.data() + first, count, cols, cols);
    });
}

// ---- layer_norm ---------------------------------------------------------------
// forward:  μ(i) = Σⱼ x(i, j) / m, σ²(i) = Σⱼ (x(i, j) − μ(i))² / m   (in double, core/variant/layer_norm.hpp's order)
//           d(i) = 1 / √(σ²(i) + ε)                               (in double, rounded to float)
//           x̂(i, j) = (x(i, j) − μ(i)) · d(i)                     (μ rounded to float)
//           out(i, j) = x̂(i, j) · scale(j) + shift(j)
// backward: shift.grad(j) += Σᵢ G(i, j), scale.grad(j) += Σᵢ G(i, j) · x̂(i, j)   (in double)
//           with D(i, j) = G(i, j) · scale(j), M₁(i) = Σⱼ D(i, j) / m, M₂(i) = Σⱼ D(i, j) · x̂(i, j) / m:
//           x.grad(i, j) += d(i) · ((D(i, j) − M₁(i)) − x̂(i, j) · M₂(i))

void layer_norm_forward(const Node& x, const Node& scale, const Node& shift, float epsilon, Node* normalised,
                        Node& deviations, Node& out) {
    const Index cols = x.value.cols();
    over_rows(out.value, [&](Index row, Index rows) {
        const Scratch scratch(2 * rows, rows);
        const Index first = row * cols;
        kernels().row_moments(x.value.data() + first, rows, cols, scratch.doubles, scratch.doubles + rows);
        float* deviation = deviations.value.data() + row;
        for (Index i = 0; i < rows; ++i) {
            scratch.floats[i] = static_cast<float>(scratch.doubles[i]);
            deviation[i] = inverse_deviation(scratch.doubles[rows + i], epsilon);
        }
        kernels().normalise_rows(x.value.data() + first, scratch.floats, deviation, scale.value.data(),
                                 shift.value.data(), normalised ? normalised->value.data() + first : nullptr,
                                 out.value.data() + first, rows, cols);
    });
}

void layer_norm_backward(Node& x, Node& scale, Node& shift, const Node& normalised, const Node& deviations,
                         const Node& out) {
    const Index cols = out.grad.cols();
    {
        const Scratch scratch(2 * cols, 0);
        normalisation_parameter_gradients(normalised, scale, shift, out, scratch.doubles);
    }
    if (!x.requires_grad) return;
    over_rows(out.grad, [&](Index row, Index rows) {
        const Index first = row * cols;
        kernels().layer_norm_input_gradient(out.grad.data() + first, normalised.value.data() + first,
                                            scale.value.data(), deviations.value.data() + row, x.grad.data() + first,
                                            rows, cols);
    });
}

}  // namespace

void TapeEntry::backward() const {
    switch (kind) {
        case OpKind::matmul: matmul_backward(*a, *b, *out); break;
        case OpKind::add_bias: add_bias_backward(*a, *b, *out); break;
        case OpKind::activation:
            if (mix)
                mixed_activation_backward(*a, rule, scalar, *mix, *b, *out);
            else
                activation_backward(*a, rule, scalar, *out);
            break;
        case OpKind::dense: dense_backward(*a, *b, *bias, *out); break;
        case OpKind::add: add_backward(*a, *b, *out); break;
        case OpKind::dropout: dropout_backward(*a, *saved, *out); break;
        case OpKind::batch_norm: batch_norm_backward(*a, *b, *bias, *saved, *deviations, *out, true); break;
        case OpKind::batch_norm_running: batch_norm_backward(*a, *b, *bias, *saved, *deviations, *out, false); break;
        case OpKind::layer_norm: layer_norm_backward(*a, *b, *bias, *saved, *deviations, *out); break;
        case OpKind::repeat_rows:
        case OpKind::scale_columns:
        case OpKind::scaled_dense:
        case OpKind::member_dense:
        case OpKind::feature_dense:
        case OpKind::periodic:
        case OpKind::periodic_phase:
        case OpKind::join_columns:
        case OpKind::embed:
        case OpKind::reshaped: block_backward(*this); break;
    }
}

// A recording tape reserves its entry list up front so that the first batches
// never grow it; a prediction tape records nothing and reserves nothing.
Tape::Tape(bool grad_enabled) : Tape(grad_enabled, grad_enabled ? PassMode::training : PassMode::inference) {}

Tape::Tape(bool grad_enabled, PassMode mode, LayerState state)
    : grad_enabled_(grad_enabled), mode_(mode), state_(state) {
    if (grad_enabled_) entries_.reserve(10000);
}

void Tape::begin_pass(std::uint64_t seed, std::uint64_t step, std::uint64_t first_row) {
    seed_ = seed;
    step_ = step;
    first_row_ = first_row;
    random_applications_ = 0;
}

Node* Tape::new_node(int rows, int cols, bool requires_grad) {
    check_shape(rows, cols);
    const bool flag = grad_enabled_ && requires_grad;
    if (in_use_ == nodes_.size()) {
        Node fresh;
        fresh.value.resize(rows, cols);
        if (flag) fresh.grad = Matrix::Zero(rows, cols);
        fresh.requires_grad = flag;
        nodes_.push_back(std::move(fresh));
    } else {
        Node& node = nodes_[in_use_];
        node.value.resize(rows, cols);
        node.requires_grad = flag;
        if (flag) {
            node.grad.resize(rows, cols);
            passes::set_zero(node.grad.data(), node.grad.size());
        }
    }
    return &nodes_[in_use_++];
}

Node* Tape::node_holding(const Eigen::Ref<const Matrix>& rows) {
    Node* node = new_node(static_cast<int>(rows.rows()), static_cast<int>(rows.cols()), false);
    node->value = rows;
    return node;
}

Node* Tape::output_for(std::initializer_list<const Node*> inputs, Eigen::Index rows, Eigen::Index cols, bool& record) {
    record = grad_enabled_ && std::any_of(inputs.begin(), inputs.end(), [](const Node* n) { return n->requires_grad; });
    check_shape(rows, cols);
    return new_node(static_cast<int>(rows), static_cast<int>(cols), record);
}

void Tape::record(TapeEntry entry) { entries_.push_back(entry); }

Node* Tape::matmul(Node* a, Node* b) {
    check_matmul(*a, *b);
    bool recorded;
    Node* out = output_for({a, b}, a->value.rows(), b->value.cols(), recorded);
    matmul_forward(*a, *b, *out);
    if (recorded) record({OpKind::matmul, a, b, out, 0.0f});
    return out;
}

Node* Tape::add_bias(Node* x, Node* bias) {
    check_bias("add_bias", x->value.rows(), x->value.cols(), *bias);
    bool recorded;
    Node* out = output_for({x, bias}, x->value.rows(), x->value.cols(), recorded);
    add_bias_forward(*x, *bias, *out);
    if (recorded) record({OpKind::add_bias, x, bias, out, 0.0f});
    return out;
}

Node* Tape::dense(Node* x, Node* weights, Node* bias) {
    check_matmul(*x, *weights);
    check_bias("dense", x->value.rows(), weights->value.cols(), *bias);
    bool recorded;
    Node* out = output_for({x, weights, bias}, x->value.rows(), weights->value.cols(), recorded);
    dense_forward(*x, *weights, *bias, *out);
    if (recorded) record({OpKind::dense, x, weights, out, 0.0f, bias});
    return out;
}

Node* Tape::activation(Node* x, Activation rule, float alpha, Node* mix) {
    if (rule == Activation::none) return x;
    bool recorded;
    if (!mix) {
        Node* out = output_for({x}, x->value.rows(), x->value.cols(), recorded);
        activation_forward(*x, rule, alpha, *out);
        if (recorded) record({OpKind::activation, x, nullptr, out, alpha, nullptr, rule});
        return out;
    }
    check_mix(*x, *mix);
    Node* out = output_for({x, mix}, x->value.rows(), x->value.cols(), recorded);
    Node* activated =
        recorded ? new_node(static_cast<int>(x->value.rows()), static_cast<int>(x->value.cols()), false) : nullptr;
    mixed_activation_forward(*x, rule, alpha, *mix, activated, *out);
    if (recorded) {
        TapeEntry entry{OpKind::activation, x, activated, out, alpha, nullptr, rule};
        entry.mix = mix;
        record(entry);
    }
    return out;
}

Node* Tape::add(Node* a, Node* b) {
    if (a->value.rows() != b->value.rows() || a->value.cols() != b->value.cols())
        throw std::invalid_argument("add: cannot add a " + shape_of(a->value) + " matrix to a " + shape_of(b->value) +
                                    " matrix");
    bool recorded;
    Node* out = output_for({a, b}, a->value.rows(), a->value.cols(), recorded);
    add_forward(*a, *b, *out);
    if (recorded) record({OpKind::add, a, b, out, 0.0f});
    return out;
}

Node* Tape::dropout(Node* x, const RandomKey& key, float rate) {
    if (!(rate >= 0.0f && rate < 1.0f))
        throw std::invalid_argument("dropout: the rate must be in [0, 1), got " + float_text(rate));
    const std::optional<std::uint32_t> keep = keep_below(rate);
    if (!keep) return x;
    const MaskDraw draw{key.seed,        key.step,
                        key.application, key.first_row * static_cast<std::uint64_t>(x->value.cols()),
                        *keep,           1.0f / static_cast<float>(1.0 - static_cast<double>(rate))};
    bool recorded;
    Node* out = output_for({x}, x->value.rows(), x->value.cols(), recorded);
    Node* mask = new_node(static_cast<int>(x->value.rows()), static_cast<int>(x->value.cols()), false);
    dropout_forward(*x, draw, *mask, *out);
    if (recorded) record({OpKind::dropout, x, nullptr, out, 0.0f, nullptr, Activation::none, mask});
    return out;
}

// A normalisation's output, its normalised input when the operation is
// recorded (its backward rule reads it), and its inverse deviations, shaped
// deviation_rows x deviation_cols.
Tape::Normalisation Tape::normalisation(const char* operation, Node* x, Node* scale, Node* shift,
                                        Eigen::Index deviation_rows, Eigen::Index deviation_cols) {
    check_per_column(operation, *x, *scale, "scale");
    check_per_column(operation, *x, *shift, "shift");
    Normalisation n;
    n.out = output_for({x, scale, shift}, x->value.rows(), x->value.cols(), n.recorded);
    const auto rows = static_cast<int>(x->value.rows()), cols = static_cast<int>(x->value.cols());
    n.normalised = n.recorded ? new_node(rows, cols, false) : nullptr;
    n.deviations = new_node(static_cast<int>(deviation_rows), static_cast<int>(deviation_cols), false);
    return n;
}

Node* Tape::batch_norm(Node* x, Node* scale, Node* shift, float epsilon, const RunningStatistics& running) {
    if (x->value.rows() < 2)
        throw std::invalid_argument("batch_norm: the batch's statistics need at least 2 rows, got " +
                                    std::to_string(x->value.rows()));
    const Normalisation n = normalisation("batch_norm", x, scale, shift, 1, x->value.cols());
    batch_norm_forward(*x, *scale, *shift, epsilon, updates_layer_state() ? &running : nullptr, n.normalised,
                       *n.deviations, *n.out);
    if (n.recorded)
        record({OpKind::batch_norm, x, scale, n.out, 0.0f, shift, Activation::none, n.normalised, n.deviations});
    return n.out;
}

Node* Tape::batch_norm_running(Node* x, Node* scale, Node* shift, const Node& mean, const Node& variance,
                               float epsilon) {
    const Normalisation n = normalisation("batch_norm", x, scale, shift, 1, x->value.cols());
    for (Index j = 0; j < x->value.cols(); ++j)
        n.deviations->value(0, j) = inverse_deviation(static_cast<double>(variance.value(0, j)), epsilon);
    normalise_columns(*x, mean.value.data(), *n.deviations, *scale, *shift, n.normalised, *n.out);
    if (n.recorded)
        record(
            {OpKind::batch_norm_running, x, scale, n.out, 0.0f, shift, Activation::none, n.normalised, n.deviations});
    return n.out;
}

Node* Tape::layer_norm(Node* x, Node* scale, Node* shift, float epsilon) {
    const Normalisation n = normalisation("layer_norm", x, scale, shift, x->value.rows(), 1);
    layer_norm_forward(*x, *scale, *shift, epsilon, n.normalised, *n.deviations, *n.out);
    if (n.recorded)
        record({OpKind::layer_norm, x, scale, n.out, 0.0f, shift, Activation::none, n.normalised, n.deviations});
    return n.out;
}

void Tape::backward() {
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) entry->backward();
}

void Tape::reset() {
    entries_.clear();
    in_use_ = 0;
    random_applications_ = 0;
}

}  // namespace velora
