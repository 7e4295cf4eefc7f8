#include "core/tape.hpp"

#include "core/kernels.hpp"
#include "core/passes.hpp"
#include "core/product.hpp"
#include "core/tape_blocks.hpp"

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
// relu, leaky_relu (with its slope as the scalar), tanh and the logistic.

void activation_forward(const Node& x, Activation rule, float alpha, Node& out) {
    passes::activation_forward(rule, x.value.data(), alpha, out.value.data(), x.value.size());
}

void activation_backward(Node& x, Activation rule, float alpha, const Node& out) {
    if (x.requires_grad)
        passes::activation_backward(rule, x.value.data(), out.value.data(), out.grad.data(), alpha, x.grad.data(),
                                    x.grad.size());
}

}  // namespace

void TapeEntry::backward() const {
    switch (kind) {
        case OpKind::matmul: matmul_backward(*a, *b, *out); break;
        case OpKind::add_bias: add_bias_backward(*a, *b, *out); break;
        case OpKind::activation: activation_backward(*a, rule, scalar, *out); break;
        case OpKind::dense: dense_backward(*a, *b, *bias, *out); break;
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

Node* Tape::activation(Node* x, Activation rule, float alpha) {
    if (rule == Activation::none) return x;
    bool recorded;
    Node* out = output_for({x}, x->value.rows(), x->value.cols(), recorded);
    activation_forward(*x, rule, alpha, *out);
    if (recorded) record({OpKind::activation, x, nullptr, out, alpha, nullptr, rule});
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
