#pragma once

#include "activation_rules.hpp"
#include "node.hpp"
#include "product.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace velora {

// Every activation is one kind of operation; its entry names its rule. The
// operations of the tabular blocks (repeat_rows and after) have their rules
// in core/tape_blocks.cpp.
enum class OpKind : std::int32_t {
    matmul = 0,
    add_bias = 1,
    activation = 2,
    dense = 3,
    add = 4,
    dropout = 5,
    batch_norm = 6,
    batch_norm_running = 7,
    layer_norm = 8,
    repeat_rows,
    scale_columns,
    scaled_dense,
    member_dense,
    feature_dense,
    periodic,
    periodic_phase,
    join_columns,
    embed,
    reshaped,
};

// Which input columns an embedding operation replaces by learned vectors,
// and where each column's vectors start in its table (core/tape_blocks.cpp).
struct EmbeddingColumns {
    std::vector<int> columns;        // in the order their vectors follow the kept columns
    std::vector<int> cardinalities;  // codes 0 … cardinality − 1
    std::vector<int> offsets;        // the table row of each column's code 0
    int dim = 0;
};

// An operation's refusal of one row of its input (a code an embedding does
// not hold): the model that ran it names that row as the row of the caller's
// data (model/model.cpp), since only it knows which row of X it was. The
// message is `before` + "row " + the row + `after`.
class RowError : public std::invalid_argument {
public:
    RowError(std::string before, long long row, std::string after)
        : std::invalid_argument(before + "row " + std::to_string(row) + after),
          before_(std::move(before)),
          after_(std::move(after)),
          row_(row) {}
    long long row() const { return row_; }
    // The same refusal of row `row` instead.
    RowError at(long long row) const { return RowError(before_, row, after_); }

private:
    std::string before_, after_;
    long long row_;
};

// One recorded operation. Pointers do not own: nodes belong to a tape's arena or
// to a layer.
struct TapeEntry {
    OpKind kind;
    Node* a;
    Node* b;  // a parametric activation's f(a), null for the other activations
    Node* out;
    float scalar;                        // an activation's scalar (leaky_relu's slope), 0 otherwise
    Node* bias = nullptr;                // a dense operation's bias, a normalisation's shift, null otherwise
    Activation rule = Activation::none;  // an activation's rule
    // What the backward rule reads besides: dropout's mask, or a
    // normalisation's normalised input and its inverse standard deviations
    // (one per column, or per row for a layer normalisation).
    Node* saved = nullptr;
    Node* deviations = nullptr;
    // What the tabular blocks' operations keep besides (the node they read
    // backward is `saved`: the sines of a cosine with a phase, the scaled
    // gradient of scaled_dense): a count (the first column join_columns
    // takes, the members of repeat_rows) and their layer's description (an
    // embedding's columns).
    std::int64_t count = 0;
    const void* detail = nullptr;
    Node* mix = nullptr;  // a parametric activation's mix, null otherwise

    // Adds this operation's share of out->grad into the inputs that want one.
    void backward() const;
};

// Whether a forward pass trains. A layer whose kind behaves differently while
// training (its declaration says so) reads it from its tape; every other layer
// ignores it.
enum class PassMode : std::uint8_t { training, inference };

// Whether a training pass changes the state its layers keep (batch
// normalisation's running statistics): fit's passes do; every other pass,
// loss_and_gradients' in training mode included, leaves it as it is.
enum class LayerState : std::uint8_t { kept, updated };

// What a layer that draws random numbers keys its draws by, so that they
// depend on the fit, the step and the layer application alone, never on the
// threads or on how the engine cuts a batch: a seed drawn once per fit from
// the shared generator, the step's number within the fit, and how many
// random-drawing applications came before this one in the pass's forward
// order. The layer adds the element's index itself, counting from the
// pass's first row: the row of the batch its input's first row is
// (loss_and_gradients takes its rows a block at a time, all in one batch).
struct RandomKey {
    std::uint64_t seed;
    std::uint64_t step;
    std::uint64_t application;
    std::uint64_t first_row = 0;
};

// A batch normalisation's running statistics and how a training batch moves them.
struct RunningStatistics {
    Node* mean;
    Node* variance;
    float momentum;
};

// Records the operations of one forward pass and hands out nodes from an arena
// that is reused after every reset, so steady-state training allocates nothing.
class Tape {
public:
    // A recording tape trains (fit, loss_and_gradients); any other infers (predict).
    explicit Tape(bool grad_enabled);
    Tape(bool grad_enabled, PassMode mode, LayerState state = LayerState::kept);
    Tape(const Tape&) = delete;
    Tape& operator=(const Tape&) = delete;

    // The next arena node, shaped rows x cols. Its value is unspecified; its
    // gradient (when it requires one) is zero.
    Node* new_node(int rows, int cols, bool requires_grad);
    // The next arena node, holding a copy of `rows`, without a gradient.
    Node* node_holding(const Eigen::Ref<const Matrix>& rows);

    Node* matmul(Node* a, Node* b);
    Node* add_bias(Node* x, Node* bias);
    // add_bias(matmul(x, weights), bias) as one operation, with the same bits:
    // one output node, written once, and one entry.
    Node* dense(Node* x, Node* weights, Node* bias);
    // The operation of an activation layer: its rule (core/activation_rules.hpp)
    // on every element, with its scalar alpha; Activation::none gives x itself.
    // With a mix (1 × x's width), the parametric form x + mix(j) · (f(x) − x).
    Node* activation(Node* x, Activation rule, float alpha, Node* mix = nullptr);
    Node* relu(Node* x) { return activation(x, Activation::relu, 0.0f); }
    Node* leaky_relu(Node* x, float alpha) { return activation(x, Activation::leaky_relu, alpha); }
    Node* tanh(Node* x) { return activation(x, Activation::tanh, 0.0f); }
    Node* sigmoid(Node* x) { return activation(x, Activation::sigmoid, 0.0f); }
    // a + b, of one shape.
    Node* add(Node* a, Node* b);
    // Inverted dropout: each element kept with probability 1 − rate and then
    // divided by 1 − rate, or set to 0, by its own draw under `key`; x itself
    // for a rate that keeps every element. rate in [0, 1).
    Node* dropout(Node* x, const RandomKey& key, float rate);
    // Batch normalisation by the batch's own statistics (at least two rows):
    // scale(j)·(x(i, j) − mean(j)) / √(variance(j) + epsilon) + shift(j), with
    // the columns' means and biased variances; a tape that updates layer state
    // moves `running` towards them (the variance's unbiased).
    Node* batch_norm(Node* x, Node* scale, Node* shift, float epsilon, const RunningStatistics& running);
    // The same with the running statistics in place of the batch's.
    Node* batch_norm_running(Node* x, Node* scale, Node* shift, const Node& mean, const Node& variance, float epsilon);
    // Layer normalisation: each row normalised by its own mean and biased
    // variance, then scale(j)·x̂(i, j) + shift(j).
    Node* layer_norm(Node* x, Node* scale, Node* shift, float epsilon);

    // The operations of the tabular blocks; core/tape_blocks.cpp states each
    // rule. Rows are taken member by member where members appear: rows
    // [m·n, (m + 1)·n) of an input of members·n rows are member m's.
    // Each row of x repeated for `members` members: members · rows(x) rows.
    Node* repeat_rows(Node* x, int members);
    // x · scales column by column; scales has one row, or one per member.
    Node* scale_columns(Node* x, Node* scales);
    // factor · (x · weights) + bias.
    Node* scaled_dense(Node* x, Node* weights, Node* bias, float factor);
    // A dense layer per member: weights (members · p) × d, bias members × d.
    Node* member_dense(Node* x, Node* weights, Node* bias);
    // A dense layer per group of p columns of x: weights (groups · p) × d,
    // bias groups × d; output groups · d wide.
    Node* feature_dense(Node* x, Node* weights, Node* bias);
    // cos and sin of 2π · frequencies(j, m) · x(i, j) for the first
    // frequencies.rows() columns of x: 2 · k values a column.
    Node* periodic(Node* x, Node* frequencies);
    // cos(2π · weights(j, m) · x(i, j) + phases(j, m)): k values a column.
    Node* periodic_phase(Node* x, Node* weights, Node* phases);
    // [left | right's columns from `first` on].
    Node* join_columns(Node* left, Node* right, int first);
    // x's values, in row-major order, as a rows × cols matrix.
    Node* reshaped(Node* x, int rows, int cols);
    // x's other columns, then the table's vector of each listed column's code;
    // RowError for a code that is not an integer the column holds.
    Node* embed(Node* x, Node* table, const EmbeddingColumns& columns);

    // Every recorded entry's rule, last recorded first.
    void backward();
    // Forgets the entries and makes every arena node available again.
    void reset();

    PassMode mode() const { return mode_; }
    bool updates_layer_state() const { return state_ == LayerState::updated; }
    // The key of a pass: fit sets it before each step's forward pass,
    // loss_and_gradients before each block's, with the block's first row.
    void begin_pass(std::uint64_t seed, std::uint64_t step, std::uint64_t first_row = 0);
    // The key of the pass's next random-drawing layer application.
    RandomKey next_random_key() { return {seed_, step_, random_applications_++, first_row_}; }

    bool grad_enabled() const { return grad_enabled_; }
    const std::vector<TapeEntry>& entries() const { return entries_; }
    std::size_t arena_size() const { return nodes_.size(); }
    std::size_t in_use() const { return in_use_; }

private:
    Node* output_for(std::initializer_list<const Node*> inputs, Eigen::Index rows, Eigen::Index cols, bool& record);
    struct Normalisation {
        Node* out;
        Node* normalised;
        Node* deviations;
        bool recorded;
    };
    Normalisation normalisation(const char* operation, Node* x, Node* scale, Node* shift, Eigen::Index deviation_rows,
                                Eigen::Index deviation_cols);
    void record(TapeEntry entry);

    std::deque<Node> nodes_;  // a deque never moves the nodes it already holds
    std::size_t in_use_ = 0;
    std::vector<TapeEntry> entries_;
    bool grad_enabled_;
    PassMode mode_;
    LayerState state_;
    // The pass's key: begin_pass writes the seed, the step and the first row
    // (fit before each step's forward pass, loss_and_gradients before each
    // block's); next_random_key counts the applications (each layer that
    // draws, in forward order), and begin_pass and reset start the count again.
    std::uint64_t seed_ = 0;
    std::uint64_t step_ = 0;
    std::uint64_t first_row_ = 0;
    std::uint64_t random_applications_ = 0;
};

}  // namespace velora
