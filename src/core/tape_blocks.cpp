// The tape operations of the tabular blocks, each forward rule beside its
// backward rule. Shapes are n rows (members · n where members appear), G the
// output's gradient. Work is shared over threads in tasks cut by the shape
// alone (whole groups, members or features), and every sum keeps a fixed
// order, so no result depends on the threads or on how a batch is cut.

#include "core/tape_blocks.hpp"

#include "core/kernels.hpp"
#include "core/parallel.hpp"
#include "core/passes.hpp"
#include "core/product.hpp"
#include "core/turns.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace velora {

namespace {

using Index = Eigen::Index;

std::string shape_of(const Matrix& m) { return shape_text(m.rows(), m.cols()); }

// body(t) for t in [0, count), over the threads when there is more than one.
template <typename Body>
void each_task(Index count, Body&& body) {
    if (count <= 1) {
        for (Index t = 0; t < count; ++t) body(t);
        return;
    }
    auto task = [&body](std::size_t t) { body(static_cast<Index>(t)); };
    run_tasks(static_cast<std::size_t>(count), task);
}

// Columns a task of an elementwise pass takes: a whole number of cache lines.
constexpr Index columns_per_task = 256;
// Features a task of a periodic pass takes.
constexpr Index features_per_task = 4;

Index tasks_for(Index items, Index per_task) { return (items + per_task - 1) / per_task; }

// ---- repeat_rows ------------------------------------------------------------
// forward:  out(m·n + i, j) = x(i, j)                 members m = 0 … k − 1
// backward: x.grad(i, j) += G(0·n + i, j) + G(1·n + i, j) + … in order of m

void repeat_rows_backward(const TapeEntry& e) {
    Node& x = *e.a;
    if (!x.requires_grad) return;
    const Index size = x.value.size();
    for (std::int64_t m = 0; m < e.count; ++m) passes::add_to(x.grad.data(), e.out->grad.data() + m * size, size);
}

// ---- scale_columns ----------------------------------------------------------
// forward:  out(m·n + i, j) = x(m·n + i, j) · s(m, j)     s one row, or one per member
// backward: x.grad(m·n + i, j) += G(m·n + i, j) · s(m, j)
//           s.grad(m, j) += Σᵢ G(m·n + i, j) · x(m·n + i, j), over i in order

struct ScalePass {
    Index groups, rows, cols;  // rows per group
    Index column_tasks() const { return tasks_for(cols, columns_per_task); }
    // Group and columns of task t, with the offset of its first element.
    void at(Index t, Index& group, Index& first, Index& width) const {
        group = t / column_tasks();
        first = t % column_tasks() * columns_per_task;
        width = std::min(columns_per_task, cols - first);
    }
};

ScalePass scale_pass(const Node& x, const Node& s) {
    const Index groups = s.value.rows();
    return {groups, groups == 0 ? 0 : x.value.rows() / groups, x.value.cols()};
}

void scale_columns_backward(const TapeEntry& e) {
    Node &x = *e.a, &s = *e.b;
    const ScalePass pass = scale_pass(x, s);
    each_task(pass.groups * pass.column_tasks(), [&](Index t) {
        Index group, first, width;
        pass.at(t, group, first, width);
        const Index offset = group * pass.rows * pass.cols + first;
        kernels().scale_columns_backward(
            x.value.data() + offset, s.value.data() + group * pass.cols + first, e.out->grad.data() + offset,
            x.requires_grad ? x.grad.data() + offset : nullptr,
            s.requires_grad ? s.grad.data() + group * pass.cols + first : nullptr, pass.rows, width, pass.cols);
    });
}

// ---- scaled_dense -----------------------------------------------------------
// forward:  out = (x · w) · factor + bias(0, j)       the product, then one pass
// backward: S = G · factor (kept in aux)
//           x.grad += S · wᵀ;  w.grad += xᵀ · S;  bias.grad(0, j) += Σᵢ G(i, j) in row order

void scaled_dense_backward(const TapeEntry& e) {
    Node &x = *e.a, &w = *e.b, &bias = *e.bias;
    const Matrix& g = e.out->grad;
    Matrix& scaled = e.saved->value;
    kernels().scaled_copy(scaled.data(), g.data(), e.scalar, g.size());
    if (x.requires_grad) product_add_rhs_transposed(x.grad, scaled, w.value);
    if (w.requires_grad) product_add_lhs_transposed(w.grad, x.value, scaled);
    if (bias.requires_grad) passes::add_column_sums(bias.grad.data(), g.data(), g.rows(), g.cols());
}

// ---- member_dense and feature_dense --------------------------------------------
// A dense layer per group, groups = bias.rows(), p = w.rows() / groups, d = w.cols():
// member_dense: rows [m·n, (m + 1)·n) of x (p wide) through w_m = rows
//   [m·p, (m + 1)·p) of w and bias row m, into the same rows of out (d wide);
// feature_dense: columns [j·p, (j + 1)·p) of x (groups · p wide) through w_j
//   and bias row j into columns [j·d, (j + 1)·d) of out (groups · d wide).
// forward:  out_g = x_g · w_g + bias_g            each product by the summation contract
// backward: x_g.grad += G_g · w_gᵀ;  w_g.grad += x_gᵀ · G_g;  bias_g.grad += Σᵢ G_g(i, ·) in row order

// Group g's operands: where x_g, out_g start and their row strides.
struct Groups {
    bool by_rows;
    Index groups, rows, p, d;  // rows: each group's
    Index x_offset(Index g) const { return by_rows ? g * rows * p : g * p; }
    Index x_stride() const { return by_rows ? p : groups * p; }
    Index out_offset(Index g) const { return by_rows ? g * rows * d : g * d; }
    Index out_stride() const { return by_rows ? d : groups * d; }
};

Groups groups_of(const TapeEntry& e) {
    const Index groups = e.bias->value.rows(), d = e.b->value.cols();
    const Index p = e.b->value.rows() / groups;
    const bool by_rows = e.kind == OpKind::member_dense;
    return {by_rows, groups, by_rows ? e.a->value.rows() / groups : e.a->value.rows(), p, d};
}

void grouped_forward(const Groups& s, const Node& x, const Node& w, const Node& bias, Node& out) {
    each_task(s.groups, [&](Index g) {
        const LayerOutput output{bias.value.data() + g * s.d, Activation::none, 0.0f};
        kernels().strided_product({out.value.data() + s.out_offset(g),
                                   s.out_stride(),
                                   s.rows,
                                   s.d,
                                   s.p,
                                   {x.value.data() + s.x_offset(g), s.x_stride(), 1},
                                   {w.value.data() + g * s.p * s.d, s.d, 1},
                                   false,
                                   &output});
    });
}

void grouped_backward(const TapeEntry& e) {
    Node &x = *e.a, &w = *e.b, &bias = *e.bias;
    const Groups s = groups_of(e);
    const float* g_data = e.out->grad.data();
    each_task(s.groups, [&](Index g) {
        const float* g_rows = g_data + s.out_offset(g);
        const float* w_g = w.value.data() + g * s.p * s.d;
        if (x.requires_grad)
            kernels().strided_product({x.grad.data() + s.x_offset(g),
                                       s.x_stride(),
                                       s.rows,
                                       s.p,
                                       s.d,
                                       {g_rows, s.out_stride(), 1},
                                       {w_g, 1, s.d},
                                       true,
                                       nullptr});
        if (w.requires_grad)
            kernels().strided_product({w.grad.data() + g * s.p * s.d,
                                       s.d,
                                       s.p,
                                       s.d,
                                       s.rows,
                                       {x.value.data() + s.x_offset(g), 1, s.x_stride()},
                                       {g_rows, s.out_stride(), 1},
                                       true,
                                       nullptr});
        if (bias.requires_grad) {
            float* sums = bias.grad.data() + g * s.d;
            for (Index i = 0; i < s.rows; ++i)
                for (Index j = 0; j < s.d; ++j) sums[j] += g_rows[i * s.out_stride() + j];
        }
    });
}

// ---- periodic and periodic_phase ----------------------------------------------
// periodic, for the first f columns of x and k frequencies c (f × k):
// forward:  t = c(j, m) · x(i, j) (one float product);
//           out(i, j·2k + m) = cos(2πt), out(i, j·2k + k + m) = sin(2πt)
// backward: a = (cos·G_sin − sin·G_cos) · 2π             the angle's gradient, in turns
//           c.grad(j, m) += a · x(i, j) over the rows in order
//           x.grad(i, j) += Σₘ a · c(j, m) in order of m
// periodic_phase, with weights w and phases b (f × k):
// forward:  out(i, j·k + m) = cos(2πt + b(j, m)), t = w(j, m) · x(i, j); its sine kept in aux
// backward: d = −sin · G;  b.grad(j, m) += d;  a = d · 2π; then w.grad and x.grad as c.grad and x.grad above
// The cosines and sines are the engine's own (core/turns.hpp): b's phase
// b / (2π) is worked out once per pass, and the angle reduced exactly.

std::vector<Phase>& phases_buffer() {
    thread_local std::vector<Phase> phases;
    return phases;
}

PeriodicPass periodic_pass(const Node& x, const Node& c, const Phase* phases, Node& out, Node* sines) {
    return {sines != nullptr,
            x.value.data(),
            x.value.cols(),
            x.value.rows(),
            c.value.rows(),
            c.value.cols(),
            c.value.data(),
            phases,
            out.value.data(),
            sines ? sines->value.data() : nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            0,
            0};
}

void periodic_passes(PeriodicPass pass, void (*kernel)(const PeriodicPass&)) {
    each_task(tasks_for(pass.features, features_per_task), [&](Index t) {
        PeriodicPass part = pass;
        part.first = t * features_per_task;
        part.last = std::min(pass.features, part.first + features_per_task);
        kernel(part);
    });
}

void periodic_backward(const TapeEntry& e) {
    Node &x = *e.a, &c = *e.b;
    Node* phases = e.kind == OpKind::periodic_phase ? e.bias : nullptr;
    // The phases themselves are not read backward: the sines are kept.
    PeriodicPass pass = periodic_pass(x, c, nullptr, *e.out, e.saved);
    pass.g = e.out->grad.data();
    pass.x_grad = x.requires_grad ? x.grad.data() : nullptr;
    pass.c_grad = c.requires_grad ? c.grad.data() : nullptr;
    pass.phase_grad = phases && phases->requires_grad ? phases->grad.data() : nullptr;
    periodic_passes(pass, kernels().periodic_backward);
}

// ---- join_columns -----------------------------------------------------------
// forward:  out = [left | right(·, first …)]
// backward: left.grad += G(·, 0 … p − 1);  right.grad(·, first …) += G(·, p …)

void join_columns_backward(const TapeEntry& e) {
    Node &left = *e.a, &right = *e.b;
    const Matrix& g = e.out->grad;
    const Index p = left.value.cols(), first = e.count, q = right.value.cols() - first;
    for (Index i = 0; i < g.rows(); ++i) {
        if (left.requires_grad) kernels().add_to(left.grad.row(i).data(), g.row(i).data(), p);
        if (right.requires_grad) kernels().add_to(right.grad.row(i).data() + first, g.row(i).data() + p, q);
    }
}

// ---- reshaped -----------------------------------------------------------------
// forward:  out's values are x's, in row-major order, in out's shape
// backward: x.grad += G, element by element in that order

void reshaped_backward(const TapeEntry& e) {
    if (e.a->requires_grad) passes::add_to(e.a->grad.data(), e.out->grad.data(), e.a->grad.size());
}

// ---- embed --------------------------------------------------------------------
// x's columns that are not listed (kept, in order), then for each listed
// column c, in order, the table's row offset(c) + x(i, c), dim values:
// forward:  out(i, ·) = [x(i, kept) | table(offset(c₀) + x(i, c₀), ·) | …]
//           a code that is not an integer in 0 … cardinality − 1 is refused (RowError)
// backward: x.grad(i, kept) += G(i, 0 … kept − 1); the codes have no gradient
//           table.grad(offset(c) + x(i, c), ·) += G(i, c's vector), over the rows in order

// The kept columns of an input `width` wide, in order.
const std::vector<int>& kept_columns(const EmbeddingColumns& columns, Index width) {
    thread_local std::vector<int> kept;
    kept.clear();
    for (int j = 0; j < width; ++j)
        if (std::find(columns.columns.begin(), columns.columns.end(), j) == columns.columns.end()) kept.push_back(j);
    return kept;
}

std::string value_text(float value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void check_codes(const Matrix& x, const EmbeddingColumns& columns) {
    for (Index i = 0; i < x.rows(); ++i)
        for (std::size_t e = 0; e < columns.columns.size(); ++e) {
            const float code = x(i, columns.columns[e]);
            const int cardinality = columns.cardinalities[e];
            if (code >= 0.0f && code < static_cast<float>(cardinality) &&
                code == static_cast<float>(static_cast<int>(code)))
                continue;
            throw RowError("EmbeddingLayer: ", i,
                           ", column " + std::to_string(columns.columns[e]) + " holds " + value_text(code) +
                               ", which is not one of the column's codes (an integer from 0 to " +
                               std::to_string(cardinality - 1) + ")");
        }
}

void embed_backward(const TapeEntry& e) {
    Node &x = *e.a, &table = *e.b;
    const auto& columns = *static_cast<const EmbeddingColumns*>(e.detail);
    const Matrix& g = e.out->grad;
    const std::vector<int>& kept = kept_columns(columns, x.value.cols());
    const Index kept_count = static_cast<Index>(kept.size());
    for (Index i = 0; i < g.rows(); ++i) {
        const float* g_row = g.row(i).data();
        if (x.requires_grad)
            for (Index j = 0; j < kept_count; ++j) x.grad(i, kept[j]) += g_row[j];
        if (!table.requires_grad) continue;
        for (std::size_t c = 0; c < columns.columns.size(); ++c) {
            const Index row = columns.offsets[c] + static_cast<Index>(x.value(i, columns.columns[c]));
            kernels().add_to(table.grad.row(row).data(), g_row + kept_count + static_cast<Index>(c) * columns.dim,
                             columns.dim);
        }
    }
}

}  // namespace

void block_backward(const TapeEntry& entry) {
    switch (entry.kind) {
        case OpKind::repeat_rows: repeat_rows_backward(entry); break;
        case OpKind::scale_columns: scale_columns_backward(entry); break;
        case OpKind::scaled_dense: scaled_dense_backward(entry); break;
        case OpKind::member_dense:
        case OpKind::feature_dense: grouped_backward(entry); break;
        case OpKind::periodic:
        case OpKind::periodic_phase: periodic_backward(entry); break;
        case OpKind::join_columns: join_columns_backward(entry); break;
        case OpKind::embed: embed_backward(entry); break;
        case OpKind::reshaped: reshaped_backward(entry); break;
        default: break;
    }
}

// ---- the operations -------------------------------------------------------------

Node* Tape::repeat_rows(Node* x, int members) {
    if (members < 1) throw std::invalid_argument("repeat_rows: " + std::to_string(members) + " members");
    bool recorded;
    Node* out = output_for({x}, x->value.rows() * members, x->value.cols(), recorded);
    const Index size = x->value.size();
    for (int m = 0; m < members; ++m) std::copy_n(x->value.data(), size, out->value.data() + m * size);
    if (recorded)
        record({OpKind::repeat_rows, x, nullptr, out, 0.0f, nullptr, Activation::none, nullptr, nullptr, members});
    return out;
}

Node* Tape::scale_columns(Node* x, Node* scales) {
    const Index groups = scales->value.rows();
    if (groups < 1 || scales->value.cols() != x->value.cols() || x->value.rows() % groups != 0)
        throw std::invalid_argument("scale_columns: scales of shape " + shape_of(scales->value) + " for a " +
                                    shape_of(x->value) + " input (its rows must be a multiple of the scales' rows)");
    bool recorded;
    Node* out = output_for({x, scales}, x->value.rows(), x->value.cols(), recorded);
    const ScalePass pass = scale_pass(*x, *scales);
    each_task(pass.groups * pass.column_tasks(), [&](Index t) {
        Index group, first, width;
        pass.at(t, group, first, width);
        const Index offset = group * pass.rows * pass.cols + first;
        kernels().scale_columns_forward(x->value.data() + offset, scales->value.data() + group * pass.cols + first,
                                        out->value.data() + offset, pass.rows, width, pass.cols);
    });
    if (recorded) record({OpKind::scale_columns, x, scales, out, 0.0f});
    return out;
}

Node* Tape::scaled_dense(Node* x, Node* weights, Node* bias, float factor) {
    if (x->value.cols() != weights->value.rows() || bias->value.rows() != 1 ||
        bias->value.cols() != weights->value.cols())
        throw std::invalid_argument("scaled_dense: cannot take a " + shape_of(x->value) + " input through weights " +
                                    shape_of(weights->value) + " and a bias " + shape_of(bias->value));
    bool recorded;
    Node* out = output_for({x, weights, bias}, x->value.rows(), weights->value.cols(), recorded);
    product_assign(out->value, x->value, weights->value);
    kernels().scale_add_bias(out->value.data(), factor, bias->value.data(), out->value.rows(), out->value.cols());
    if (recorded) {
        Node* scaled = new_node(static_cast<int>(out->value.rows()), static_cast<int>(out->value.cols()), false);
        record({OpKind::scaled_dense, x, weights, out, factor, bias, Activation::none, scaled});
    }
    return out;
}

Node* Tape::member_dense(Node* x, Node* weights, Node* bias) {
    const Index groups = bias->value.rows();
    const bool fits = groups >= 1 && weights->value.rows() % groups == 0 &&
                      bias->value.cols() == weights->value.cols() &&
                      x->value.cols() == weights->value.rows() / groups && x->value.rows() % groups == 0;
    if (!fits)
        throw std::invalid_argument("member_dense: cannot take a " + shape_of(x->value) + " input through weights " +
                                    shape_of(weights->value) + " and biases " + shape_of(bias->value));
    bool recorded;
    Node* out = output_for({x, weights, bias}, x->value.rows(), weights->value.cols(), recorded);
    const TapeEntry entry{OpKind::member_dense, x, weights, out, 0.0f, bias};
    grouped_forward(groups_of(entry), *x, *weights, *bias, *out);
    if (recorded) record(entry);
    return out;
}

Node* Tape::feature_dense(Node* x, Node* weights, Node* bias) {
    const Index groups = bias->value.rows();
    const bool fits = groups >= 1 && weights->value.rows() % groups == 0 &&
                      bias->value.cols() == weights->value.cols() && x->value.cols() == weights->value.rows();
    if (!fits)
        throw std::invalid_argument("feature_dense: cannot take a " + shape_of(x->value) + " input through weights " +
                                    shape_of(weights->value) + " and biases " + shape_of(bias->value));
    bool recorded;
    Node* out = output_for({x, weights, bias}, x->value.rows(), groups * weights->value.cols(), recorded);
    const TapeEntry entry{OpKind::feature_dense, x, weights, out, 0.0f, bias};
    grouped_forward(groups_of(entry), *x, *weights, *bias, *out);
    if (recorded) record(entry);
    return out;
}

Node* Tape::periodic(Node* x, Node* frequencies) {
    if (x->value.cols() < frequencies->value.rows())
        throw std::invalid_argument("periodic: " + std::to_string(frequencies->value.rows()) +
                                    " features to embed in a " + shape_of(x->value) + " input");
    bool recorded;
    Node* out = output_for({x, frequencies}, x->value.rows(), 2 * frequencies->value.size(), recorded);
    periodic_passes(periodic_pass(*x, *frequencies, nullptr, *out, nullptr), kernels().periodic_forward);
    if (recorded) record({OpKind::periodic, x, frequencies, out, 0.0f});
    return out;
}

Node* Tape::periodic_phase(Node* x, Node* weights, Node* phases) {
    if (x->value.cols() < weights->value.rows() || phases->value.rows() != weights->value.rows() ||
        phases->value.cols() != weights->value.cols())
        throw std::invalid_argument("periodic_phase: weights " + shape_of(weights->value) + " and phases " +
                                    shape_of(phases->value) + " for a " + shape_of(x->value) + " input");
    bool recorded;
    Node* out = output_for({x, weights, phases}, x->value.rows(), weights->value.size(), recorded);
    Node* sines = new_node(static_cast<int>(out->value.rows()), static_cast<int>(out->value.cols()), false);
    std::vector<Phase>& buffer = phases_buffer();
    buffer.resize(static_cast<std::size_t>(phases->value.size()));
    for (Index k = 0; k < phases->value.size(); ++k)
        buffer[static_cast<std::size_t>(k)] = phase_of(phases->value.data()[k]);
    periodic_passes(periodic_pass(*x, *weights, buffer.data(), *out, sines), kernels().periodic_forward);
    if (recorded) record({OpKind::periodic_phase, x, weights, out, 0.0f, phases, Activation::none, sines});
    return out;
}

Node* Tape::join_columns(Node* left, Node* right, int first) {
    if (left->value.rows() != right->value.rows() || first < 0 || first > right->value.cols())
        throw std::invalid_argument("join_columns: cannot join a " + shape_of(left->value) + " and a " +
                                    shape_of(right->value) + " matrix from column " + std::to_string(first));
    bool recorded;
    const Index p = left->value.cols(), q = right->value.cols() - first;
    Node* out = output_for({left, right}, left->value.rows(), p + q, recorded);
    for (Index i = 0; i < out->value.rows(); ++i) {
        std::copy_n(left->value.row(i).data(), p, out->value.row(i).data());
        std::copy_n(right->value.row(i).data() + first, q, out->value.row(i).data() + p);
    }
    if (recorded)
        record({OpKind::join_columns, left, right, out, 0.0f, nullptr, Activation::none, nullptr, nullptr, first});
    return out;
}

Node* Tape::reshaped(Node* x, int rows, int cols) {
    if (static_cast<Index>(rows) * cols != x->value.size())
        throw std::invalid_argument("reshaped: a " + shape_of(x->value) + " matrix as " + shape_text(rows, cols));
    bool recorded;
    Node* out = output_for({x}, rows, cols, recorded);
    std::copy_n(x->value.data(), x->value.size(), out->value.data());
    if (recorded) record({OpKind::reshaped, x, nullptr, out, 0.0f});
    return out;
}

Node* Tape::embed(Node* x, Node* table, const EmbeddingColumns& columns) {
    for (const int column : columns.columns)
        if (column >= x->value.cols())
            throw std::invalid_argument("EmbeddingLayer takes the codes of column " + std::to_string(column) +
                                        ", but its input has " + std::to_string(x->value.cols()) + " columns");
    check_codes(x->value, columns);
    const std::vector<int>& kept = kept_columns(columns, x->value.cols());
    const Index kept_count = static_cast<Index>(kept.size());
    const Index dim = columns.dim;
    bool recorded;
    Node* out = output_for({x, table}, x->value.rows(), kept_count + static_cast<Index>(columns.columns.size()) * dim,
                           recorded);
    for (Index i = 0; i < x->value.rows(); ++i) {
        float* out_row = out->value.row(i).data();
        for (Index j = 0; j < kept_count; ++j) out_row[j] = x->value(i, kept[j]);
        for (std::size_t c = 0; c < columns.columns.size(); ++c) {
            const Index row = columns.offsets[c] + static_cast<Index>(x->value(i, columns.columns[c]));
            std::copy_n(table->value.row(row).data(), dim, out_row + kept_count + static_cast<Index>(c) * dim);
        }
    }
    if (recorded)
        record({OpKind::embed, x, table, out, 0.0f, nullptr, Activation::none, nullptr, nullptr, 0, &columns});
    return out;
}

}  // namespace velora
