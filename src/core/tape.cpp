#include "core/tape.hpp"

#include "core/kernels.hpp"
#include "core/parallel.hpp"
#include "core/product.hpp"

#include <algorithm>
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
    kernels().add_bias(x.value.data(), bias.value.data(), out.value.data(), x.value.rows(), x.value.cols());
}

void add_bias_backward(Node& x, Node& bias, const Node& out) {
    if (x.requires_grad) kernels().add_to(x.grad.data(), out.grad.data(), x.grad.size());
    if (bias.requires_grad)
        kernels().add_column_sums(bias.grad.data(), out.grad.data(), out.grad.rows(), out.grad.cols());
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
        kernels().add_column_sums(bias.grad.data(), out.grad.data(), out.grad.rows(), out.grad.cols());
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
// Passes that compute a function per element are spread over threads once
// large, in tasks whose extent the shape alone decides: each
// element's result is its own, and each column's sum runs over the rows in
// order in one task, so the bits never depend on the threads.

void check_mix(const Node& x, const Node& mix) {
    if (mix.value.rows() != 1 || mix.value.cols() != x.value.cols())
        throw std::invalid_argument("activation: a mix of shape " + shape_of(mix.value) + " cannot be applied to a " +
                                    shape_of(x.value) + " matrix");
}

// Elements per task of an elementwise pass, and the fewest worth sharing.
constexpr Eigen::Index elements_per_task = 8192;
// Columns per task of a parametric pass, whose column sums each task keeps whole.
constexpr Eigen::Index columns_per_task = 64;

// Calls pass(begin, end) over [0, size), in tasks of elements_per_task on the
// pool for a `costly` pass, else at once.
template <typename Pass>
void elementwise(bool costly, Eigen::Index size, Pass&& pass) {
    if (!costly || size < 2 * elements_per_task) {
        pass(Eigen::Index{0}, size);
        return;
    }
    auto task = [&](std::size_t t) {
        const auto begin = static_cast<Eigen::Index>(t) * elements_per_task;
        pass(begin, std::min(size, begin + elements_per_task));
    };
    run_tasks(static_cast<std::size_t>((size + elements_per_task - 1) / elements_per_task), task);
}

// The same over the columns [0, cols) of a rows × cols pass, in blocks of columns_per_task.
template <typename Pass>
void by_columns(bool costly, Eigen::Index rows, Eigen::Index cols, Pass&& pass) {
    const Eigen::Index blocks = (cols + columns_per_task - 1) / columns_per_task;
    if (!costly || blocks < 2 || rows * cols < 2 * elements_per_task) {
        pass(Eigen::Index{0}, cols);
        return;
    }
    auto task = [&](std::size_t t) {
        const auto begin = static_cast<Eigen::Index>(t) * columns_per_task;
        pass(begin, std::min(cols, begin + columns_per_task));
    };
    run_tasks(static_cast<std::size_t>(blocks), task);
}

void activation_forward(const Node& x, Activation rule, float alpha, Node& out) {
    elementwise(forward_computes_a_function(rule), x.value.size(), [&](Eigen::Index begin, Eigen::Index end) {
        kernels().activation_forward(rule, x.value.data() + begin, alpha, out.value.data() + begin, end - begin);
    });
}

void activation_backward(Node& x, Activation rule, float alpha, const Node& out) {
    if (!x.requires_grad) return;
    elementwise(backward_computes_a_function(rule), x.grad.size(), [&](Eigen::Index begin, Eigen::Index end) {
        kernels().activation_backward(rule, x.value.data() + begin, out.value.data() + begin, out.grad.data() + begin,
                                      alpha, x.grad.data() + begin, end - begin);
    });
}

// `activated` may be null: an output no backward pass reads.
void mixed_activation_forward(const Node& x, Activation rule, float alpha, const Node& mix, Node* activated,
                              Node& out) {
    const Eigen::Index rows = x.value.rows(), cols = x.value.cols();
    by_columns(forward_computes_a_function(rule), rows, cols, [&](Eigen::Index begin, Eigen::Index end) {
        kernels().mixed_activation_forward(rule, x.value.data() + begin, alpha, mix.value.data() + begin,
                                           activated ? activated->value.data() + begin : nullptr,
                                           out.value.data() + begin, rows, end - begin, cols);
    });
}

void mixed_activation_backward(Node& x, Activation rule, float alpha, Node& mix, const Node& activated,
                               const Node& out) {
    if (!x.requires_grad && !mix.requires_grad) return;
    const Eigen::Index rows = x.value.rows(), cols = x.value.cols();
    by_columns(backward_computes_a_function(rule), rows, cols, [&](Eigen::Index begin, Eigen::Index end) {
        kernels().mixed_activation_backward(
            rule, x.value.data() + begin, activated.value.data() + begin, out.grad.data() + begin, alpha,
            mix.value.data() + begin, x.requires_grad ? x.grad.data() + begin : nullptr,
            mix.requires_grad ? mix.grad.data() + begin : nullptr, rows, end - begin, cols);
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
    }
}

// A recording tape reserves its entry list up front so that the first batches
// never grow it; a prediction tape records nothing and reserves nothing.
Tape::Tape(bool grad_enabled) : Tape(grad_enabled, grad_enabled ? PassMode::training : PassMode::inference) {}

Tape::Tape(bool grad_enabled, PassMode mode) : grad_enabled_(grad_enabled), mode_(mode) {
    if (grad_enabled_) entries_.reserve(10000);
}

void Tape::begin_pass(std::uint64_t seed, std::uint64_t step) {
    seed_ = seed;
    step_ = step;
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
            node.grad.setZero();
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
    if (recorded) record({OpKind::activation, x, activated, out, alpha, nullptr, rule, mix});
    return out;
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
