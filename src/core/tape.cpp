#include "core/tape.hpp"

#include "core/kernels.hpp"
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

// ---- relu -------------------------------------------------------------------
// forward:  out = x < 0 ? +0 : x          (keeps −0 and NaN)
// backward: x.grad += x > 0 ? G : 0

void relu_forward(const Node& x, Node& out) {
    kernels().relu_forward(x.value.data(), out.value.data(), x.value.size());
}

void relu_backward(Node& x, const Node& out) {
    if (x.requires_grad) kernels().relu_backward(x.value.data(), out.grad.data(), x.grad.data(), x.grad.size());
}

// ---- leaky_relu -------------------------------------------------------------
// forward:  out = x > 0 ? x : alpha·x     (0 and NaN go through alpha)
// backward: x.grad += x > 0 ? G : alpha·G

void leaky_relu_forward(const Node& x, float alpha, Node& out) {
    kernels().leaky_relu_forward(x.value.data(), alpha, out.value.data(), x.value.size());
}

void leaky_relu_backward(Node& x, float alpha, const Node& out) {
    if (x.requires_grad)
        kernels().leaky_relu_backward(x.value.data(), out.grad.data(), alpha, x.grad.data(), x.grad.size());
}

// ---- tanh -------------------------------------------------------------------
// forward:  out = tanh x                  (the engine's own, core/exp_log.hpp)
// backward: x.grad += G · (1 − y · y)     y the output

void tanh_forward(const Node& x, Node& out) {
    kernels().tanh_forward(x.value.data(), out.value.data(), x.value.size());
}

void tanh_backward(Node& x, const Node& out) {
    if (x.requires_grad) kernels().tanh_backward(out.value.data(), out.grad.data(), x.grad.data(), x.grad.size());
}

// ---- sigmoid ----------------------------------------------------------------
// forward:  out = 1 / (1 + e⁻ˣ)           (the engine's own, core/exp_log.hpp)
// backward: x.grad += (G · y) · (1 − y)   y the output

void sigmoid_forward(const Node& x, Node& out) {
    kernels().sigmoid_forward(x.value.data(), out.value.data(), x.value.size());
}

void sigmoid_backward(Node& x, const Node& out) {
    if (x.requires_grad) kernels().sigmoid_backward(out.value.data(), out.grad.data(), x.grad.data(), x.grad.size());
}

}  // namespace

void TapeEntry::backward() const {
    switch (kind) {
        case OpKind::matmul: matmul_backward(*a, *b, *out); break;
        case OpKind::add_bias: add_bias_backward(*a, *b, *out); break;
        case OpKind::relu: relu_backward(*a, *out); break;
        case OpKind::leaky_relu: leaky_relu_backward(*a, scalar, *out); break;
        case OpKind::tanh: tanh_backward(*a, *out); break;
        case OpKind::sigmoid: sigmoid_backward(*a, *out); break;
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

void Tape::record(OpKind kind, Node* a, Node* b, Node* out, float scalar, Node* bias) {
    entries_.push_back(TapeEntry{kind, a, b, out, scalar, bias});
}

Node* Tape::matmul(Node* a, Node* b) {
    check_matmul(*a, *b);
    bool recorded;
    Node* out = output_for({a, b}, a->value.rows(), b->value.cols(), recorded);
    matmul_forward(*a, *b, *out);
    if (recorded) record(OpKind::matmul, a, b, out, 0.0f);
    return out;
}

Node* Tape::add_bias(Node* x, Node* bias) {
    check_bias("add_bias", x->value.rows(), x->value.cols(), *bias);
    bool recorded;
    Node* out = output_for({x, bias}, x->value.rows(), x->value.cols(), recorded);
    add_bias_forward(*x, *bias, *out);
    if (recorded) record(OpKind::add_bias, x, bias, out, 0.0f);
    return out;
}

Node* Tape::dense(Node* x, Node* weights, Node* bias) {
    check_matmul(*x, *weights);
    check_bias("dense", x->value.rows(), weights->value.cols(), *bias);
    bool recorded;
    Node* out = output_for({x, weights, bias}, x->value.rows(), weights->value.cols(), recorded);
    dense_forward(*x, *weights, *bias, *out);
    if (recorded) record(OpKind::dense, x, weights, out, 0.0f, bias);
    return out;
}

Node* Tape::relu(Node* x) {
    bool recorded;
    Node* out = output_for({x}, x->value.rows(), x->value.cols(), recorded);
    relu_forward(*x, *out);
    if (recorded) record(OpKind::relu, x, nullptr, out, 0.0f);
    return out;
}

Node* Tape::leaky_relu(Node* x, float alpha) {
    bool recorded;
    Node* out = output_for({x}, x->value.rows(), x->value.cols(), recorded);
    leaky_relu_forward(*x, alpha, *out);
    if (recorded) record(OpKind::leaky_relu, x, nullptr, out, alpha);
    return out;
}

Node* Tape::tanh(Node* x) {
    bool recorded;
    Node* out = output_for({x}, x->value.rows(), x->value.cols(), recorded);
    tanh_forward(*x, *out);
    if (recorded) record(OpKind::tanh, x, nullptr, out, 0.0f);
    return out;
}

Node* Tape::sigmoid(Node* x) {
    bool recorded;
    Node* out = output_for({x}, x->value.rows(), x->value.cols(), recorded);
    sigmoid_forward(*x, *out);
    if (recorded) record(OpKind::sigmoid, x, nullptr, out, 0.0f);
    return out;
}

Node* Tape::activation(Node* x, Activation rule, float alpha) {
    switch (rule) {
        case Activation::relu: return relu(x);
        case Activation::leaky_relu: return leaky_relu(x, alpha);
        case Activation::tanh: return tanh(x);
        case Activation::sigmoid: return sigmoid(x);
        case Activation::none: break;
    }
    return x;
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
