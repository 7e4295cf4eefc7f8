/*
 * Runs and exports two layers that turn the leading input columns into periodic values, map each
 * feature's values linearly, and join the result with input columns. Both build their arrays
 * through the same drawing helpers and start their ONNX graphs with add_turns. The graph nodes are
 * linked by name, so the helper that produces a name must run before the nodes that use it. In the
 * constructors that draw, the order of the statements is the order of the draws from the
 * generator.
 */
#include "layers/periodic_embeddings.hpp"

#include "layers/block_support.hpp"

#include <cmath>

namespace velora::layers {

namespace {

// 2π rounded to float, as the ONNX graphs multiply by it.
constexpr float two_pi = 6.28318530717958647692f;

void check_sizes(const char* kind, int features, int frequencies, int dim) {
    check_at_least(kind, "features", features, 1);
    check_at_least(kind, "frequencies", frequencies, 1);
    check_at_least(kind, "dim", dim, 1);
}

// Only an input that is too narrow is refused; extra columns are legal and handled by each
// forward.
void check_input(const char* kind, Eigen::Index features, Eigen::Index width) {
    if (width < features)
        throw std::invalid_argument(std::string(kind) + " embeds the input's first " + std::to_string(features) +
                                    " columns, got an input of " + std::to_string(width) + " columns");
}

// One generator call per distribution is passed as a plain function with its scale. The sizes are
// long long so that products such as features · frequencies reach it without wrapping as int.
Matrix drawn(long long rows, long long cols, float (*draw)(std::mt19937&, float), float scale) {
    Matrix m = zeros(rows, cols);
    draw_each(m, [draw, scale](std::mt19937& rng) { return draw(rng, scale); });
    return m;
}

// The cut at 3 comes before the scaling, so sigma 0.01 keeps the draws within ±0.03.
float truncated(std::mt19937& rng, float sigma) { return sigma * core::truncated_normal(rng, 3.0f); }
float normal(std::mt19937& rng, float sigma) { return sigma * core::standard_normal(rng); }
float symmetric(std::mt19937& rng, float bound) { return core::uniform_between(rng, -bound, bound); }

// The bound of the dense layers' uniform draws: 96 inputs give about 0.102.
float rsqrt(long long n) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(n))); }

// The first `features` columns of the input as (N, features, 1), times the
// frequencies, reduced to the fraction of a turn, times 2π: the angles
// (N, features, k) before any phase.
void add_turns(core::OnnxGraph& graph, int features) {
    graph.oldest_opset = 11;  // Round
    graph.constants.push_back(onnx_int64s("first", {0}));
    // Used twice: as the end of the slice below, and in periodic_onnx as the start of the columns
    // that pass through.
    graph.constants.push_back(onnx_int64s("embedded", {features}));
    graph.constants.push_back(onnx_int64s("columns_axis", {1}));
    // In a Reshape, 0 copies the input's own dimension, so the batch size stays free.
    graph.constants.push_back(onnx_int64s("column_of_features", {0, features, 1}));
    graph.constants.push_back(onnx_floats("two_pi", {}, {two_pi}));
    graph.nodes.push_back({"Slice", {"input", "first", "embedded", "columns_axis"}, "numerical", {}});
    graph.nodes.push_back({"Reshape", {"numerical", "column_of_features"}, "features", {}});
    // (N, features, 1) times (features, k) broadcasts to (N, features, k), each feature meeting
    // its own row of frequencies.
    graph.nodes.push_back({"Mul", {"features", "frequencies"}, "turns", {}});
    // Cosine and sine repeat every turn, so whole turns can go: 2.3 becomes 0.3, and 2.7 becomes
    // -0.3. Dropping them before the multiplication by 2π keeps large products from losing their
    // fraction to rounding.
    graph.nodes.push_back({"Round", {"turns"}, "whole_turns", {}});
    graph.nodes.push_back({"Sub", {"turns", "whole_turns"}, "fraction", {}});
    graph.nodes.push_back({"Mul", {"fraction", "two_pi"}, "angles", {}});
}

// (N, features, p) through each feature's own (p, dim) block of `weights`
// plus its row of `bias`, as (N, features · dim) named `embedded_out`.
void add_per_feature_dense(core::OnnxGraph& graph, const char* input, int features, int p, int dim) {
    // Consecutive groups of p rows in the weights become one block per feature: with p = 96,
    // feature 1 owns rows 96 to 191.
    graph.constants.push_back(onnx_int64s("blocks_shape", {features, p, dim}));
    // Only declared here; the caller reshapes with it later, so that an activation can come in
    // between. The product is widened first so it cannot overflow int.
    graph.constants.push_back(onnx_int64s("flat_shape", {0, static_cast<std::int64_t>(features) * dim}));
    graph.nodes.push_back({"Reshape", {"weights", "blocks_shape"}, "blocks", {}});
    // MatMul treats the leading dimension as a batch, so features must come first for feature j to
    // meet block j. The second transpose restores (N, features, dim).
    graph.nodes.push_back({"Transpose", {input}, "by_feature", {onnx_ints("perm", {1, 0, 2})}});
    graph.nodes.push_back({"MatMul", {"by_feature", "blocks"}, "products", {}});
    graph.nodes.push_back({"Transpose", {"products"}, "by_row", {onnx_ints("perm", {1, 0, 2})}});
    // The bias has shape (features, dim) and broadcasts over the rows.
    graph.nodes.push_back({"Add", {"by_row", "bias"}, "linear", {}});
}

}  // namespace

// ---- PeriodicEmbedding ----------------------------------------------------------

PeriodicEmbedding::PeriodicEmbedding(int features, int frequencies, float sigma, int dim, bool lite)
    : sigma_(sigma), lite_(lite) {
    // Checked before anything is drawn, so a refused size or sigma does not advance the generator.
    check_sizes("PeriodicEmbedding", features, frequencies, dim);
    check_positive("PeriodicEmbedding", "sigma", sigma);
    // A group is one dense layer. With 3 features, 48 frequencies and dim 24, the weights are
    // 288x24, or 96x24 when lite. The 2LL makes the doubling happen in 64 bits.
    const long long groups = lite ? 1 : features, inputs = 2LL * frequencies;
    frequencies_ = Node(drawn(features, frequencies, truncated, sigma), true);
    weights_ = Node(drawn(groups * inputs, dim, symmetric, rsqrt(inputs)), true);
    bias_ = Node(drawn(groups, dim, symmetric, rsqrt(inputs)), true);
}

PeriodicEmbedding::PeriodicEmbedding(float sigma, bool lite, Matrix frequency_array, Matrix weights, Matrix bias)
    : sigma_(sigma),
      lite_(lite),
      frequencies_(std::move(frequency_array), true),
      weights_(std::move(weights), true),
      bias_(std::move(bias), true) {
    constexpr const char* kind = "PeriodicEmbedding";
    // The sizes are read back from the arrays just moved in: features and frequencies from the
    // frequency matrix, dim from the columns of the weights.
    check_sizes(kind, features(), frequencies(), dim());
    check_positive(kind, "sigma", sigma);
    const Eigen::Index groups = lite ? 1 : features();
    // dim is defined by these columns, so it is the row count that this tests. The bias is then
    // held to the same groups and dim.
    check_array_shape(kind, "weights", weights_.value, groups * 2 * frequencies(), weights_.value.cols());
    check_array_shape(kind, "bias", bias_.value, groups, dim());
}

// Reads just sigma (2) and lite (4) from the settings; the arrays' shapes supply the sizes.
std::shared_ptr<core::Layer> make_periodic(core::KindValues&& values) {
    return std::make_shared<PeriodicEmbedding>(static_cast<float>(values.settings[2]), values.settings[4] != 0.0,
                                               std::move(values.arrays[0]), std::move(values.arrays[1]),
                                               std::move(values.arrays[2]));
}

// An input too narrow yields no width here, where forward throws. With 3 features, dim 24 and 5
// columns the result is 72 + 5 - 3 = 74.
std::optional<Eigen::Index> PeriodicEmbedding::output_width(Eigen::Index width) const {
    if (width < features()) return std::nullopt;
    return static_cast<Eigen::Index>(features()) * dim() + width - features();
}

Node* PeriodicEmbedding::forward(Tape& tape, Node* input) {
    check_input("PeriodicEmbedding", features(), input->value.cols());
    const int rows = static_cast<int>(input->value.rows());
    // Despite the variable's name these are already the cosines and sines, 2k per feature.
    Node* angles = tape.periodic(input, &frequencies_);
    Node* linear;
    if (lite_) {
        // Every feature's 2k values a row of their own, through the one layer.
        Node* by_feature = tape.reshaped(angles, rows * features(), 2 * frequencies());
        // For 10 rows, 3 features and k = 48 the shapes run 10x288, 30x96, then 30x24 after the
        // dense layer, and 10x72 here.
        linear = tape.reshaped(tape.dense(by_feature, &weights_, &bias_), rows, features() * dim());
    } else {
        linear = tape.feature_dense(angles, &weights_, &bias_);
    }
    Node* embedded = tape.relu(linear);
    // The last argument is the first input column to append, so the embedded columns are replaced
    // by their embeddings. With no columns left over, the join is skipped.
    return input->value.cols() == features() ? embedded : tape.join_columns(embedded, input, features());
}

core::OnnxGraph periodic_onnx(const core::Layer& layer) {
    const auto& self = static_cast<const PeriodicEmbedding&>(layer);
    const int features = self.features(), k = self.frequencies(), dim = self.dim();
    core::OnnxGraph graph;
    add_turns(graph, features);
    graph.nodes.push_back({"Cos", {"angles"}, "cosines", {}});
    graph.nodes.push_back({"Sin", {"angles"}, "sines", {}});
    // Joined along the last axis with cosines first, the order in which the rows of the weights
    // are laid out.
    graph.nodes.push_back({"Concat", {"cosines", "sines"}, "periodic", {onnx_int("axis", 2)}});
    // One shared matrix broadcasts over (N, features, 2k), so no transposes are needed. This
    // branch declares flat_shape itself, since the other gets it from add_per_feature_dense and
    // the Reshape below needs it in both.
    if (self.lite()) {
        graph.constants.push_back(onnx_int64s("flat_shape", {0, static_cast<std::int64_t>(features) * dim}));
        graph.nodes.push_back({"MatMul", {"periodic", "weights"}, "products", {}});
        graph.nodes.push_back({"Add", {"products", "bias"}, "linear", {}});
    } else {
        add_per_feature_dense(graph, "periodic", features, 2 * k, dim);
    }
    graph.nodes.push_back({"Relu", {"linear"}, "activated", {}});
    graph.nodes.push_back({"Reshape", {"activated", "flat_shape"}, "embeddings", {}});
    // Slice clamps an end beyond the width, so the graph serves any input width. If every column
    // is embedded the slice is empty and the last Concat adds nothing.
    graph.constants.push_back(onnx_int64s("last", {std::numeric_limits<std::int64_t>::max()}));
    graph.nodes.push_back({"Slice", {"input", "embedded", "last", "columns_axis"}, "others", {}});
    graph.nodes.push_back({"Concat", {"embeddings", "others"}, "", {onnx_int("axis", 1)}});
    return graph;
}

// ---- PBLDEmbedding ----------------------------------------------------------------

PBLDEmbedding::PBLDEmbedding(int features, int frequencies, float sigma, int dim) : sigma_(sigma) {
    check_sizes("PBLDEmbedding", features, frequencies, dim);
    check_positive("PBLDEmbedding", "sigma", sigma);
    constexpr float pi = 3.14159265358979323846f;
    // Unlike PeriodicEmbedding's, these frequencies are not truncated.
    frequencies_ = Node(drawn(features, frequencies, normal, sigma), true);
    // Phases span half a turn either way.
    phases_ = Node(drawn(features, frequencies, symmetric, pi), true);
    // The bound uses k, not 2k, as there are no sines here: 16 frequencies give 0.25. The cast
    // comes first so the product is formed in 64 bits.
    weights_ = Node(drawn(static_cast<long long>(features) * frequencies, dim, symmetric, rsqrt(frequencies)), true);
    bias_ = Node(drawn(features, dim, symmetric, rsqrt(frequencies)), true);
}

PBLDEmbedding::PBLDEmbedding(float sigma, Matrix frequency_array, Matrix phases, Matrix weights, Matrix bias)
    : sigma_(sigma),
      frequencies_(std::move(frequency_array), true),
      phases_(std::move(phases), true),
      weights_(std::move(weights), true),
      bias_(std::move(bias), true) {
    constexpr const char* kind = "PBLDEmbedding";
    // Runs first because the shape checks below measure the other arrays against the sizes it has
    // accepted.
    check_sizes(kind, features(), frequencies(), dim());
    check_positive(kind, "sigma", sigma);
    check_array_shape(kind, "phases", phases_.value, features(), frequencies());
    check_array_shape(kind, "weights", weights_.value, static_cast<Eigen::Index>(features()) * frequencies(), dim());
    check_array_shape(kind, "bias", bias_.value, features(), dim());
}

// The arrays are taken by position: frequencies, phases, weights, bias. Of the settings only sigma
// is needed.
std::shared_ptr<core::Layer> make_pbld(core::KindValues&& values) {
    return std::make_shared<PBLDEmbedding>(static_cast<float>(values.settings[2]), std::move(values.arrays[0]),
                                           std::move(values.arrays[1]), std::move(values.arrays[2]),
                                           std::move(values.arrays[3]));
}

// The whole input is kept, so nothing is subtracted: 3 features, dim 3 and 5 columns give 9 + 5 =
// 14.
std::optional<Eigen::Index> PBLDEmbedding::output_width(Eigen::Index width) const {
    if (width < features()) return std::nullopt;
    return static_cast<Eigen::Index>(features()) * dim() + width;
}

Node* PBLDEmbedding::forward(Tape& tape, Node* input) {
    check_input("PBLDEmbedding", features(), input->value.cols());
    Node* cosines = tape.periodic_phase(input, &frequencies_, &phases_);
    Node* embedded = tape.feature_dense(cosines, &weights_, &bias_);
    // Starting at column 0 appends the entire input, embedded columns included, so there is always
    // something to join.
    return tape.join_columns(embedded, input, 0);
}

core::OnnxGraph pbld_onnx(const core::Layer& layer) {
    const auto& self = static_cast<const PBLDEmbedding&>(layer);
    const int features = self.features(), k = self.frequencies(), dim = self.dim();
    core::OnnxGraph graph;
    add_turns(graph, features);
    // The phase is added after the whole turns are gone, to an angle already within about ±π;
    // (features, k) broadcasts over the rows.
    graph.nodes.push_back({"Add", {"angles", "phases"}, "shifted", {}});
    graph.nodes.push_back({"Cos", {"shifted"}, "cosines", {}});
    add_per_feature_dense(graph, "cosines", features, k, dim);
    // Takes the linear output directly, as this layer has no activation.
    graph.nodes.push_back({"Reshape", {"linear", "flat_shape"}, "embeddings", {}});
    graph.nodes.push_back({"Concat", {"embeddings", "input"}, "", {onnx_int("axis", 1)}});
    return graph;
}

}  // namespace velora::layers
