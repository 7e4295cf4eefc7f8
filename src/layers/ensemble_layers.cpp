/*
 * Builds the three layers of a shared-weight ensemble and their ONNX forms. Input rows arrive
 * grouped by member, so the member-wise layers check that the row count divides by k before they
 * hand the work to the tape. Their parameters are drawn from the shared generator in a fixed order
 * or taken over from given matrices, whose shapes then define the sizes. The export functions
 * reshape the rows to three axes, member first, so that broadcasting or a batched product applies
 * each member's parameters.
 */
#include "layers/ensemble_layers.hpp"

#include "layers/block_support.hpp"
#include "layers/walk.hpp"

#include <numeric>

namespace velora::layers {

namespace {

// Member-wise layers take k · n rows.
void check_members_rows(const core::Layer& layer, int k, Eigen::Index rows) {
    // The constructors keep k at 1 or more, so the remainder is defined. With k = 4, 12 rows pass
    // as 3 per member and 10 throw; an empty batch passes too.
    if (rows % k == 0) return;
    throw std::invalid_argument(core::layer_text(layer) + " takes the rows of its " + std::to_string(k) +
                                " members, a multiple of " + std::to_string(k) + " as an EnsembleLayer(" +
                                std::to_string(k) + ") gives them, got " + std::to_string(rows) + " rows");
}

// An empty list is valid and means one chunk per column. The sum is 64-bit, so a long list of
// large chunks does not wrap.
std::vector<int> checked_chunks(std::vector<int> chunks, long long features) {
    long long sum = 0;
    for (const int chunk : chunks) {
        check_at_least("MemberScale", "chunks", chunk, 1);
        sum += chunk;
    }
    // For 5 features, chunks 2 and 3 pass, while 2 and 2 throw and report 4.
    if (!chunks.empty() && sum != features)
        throw std::invalid_argument("MemberScale chunks must sum to features, " + std::to_string(features) + ", got " +
                                    std::to_string(sum));
    return chunks;
}

// One draw per member and chunk, chunk by chunk, member by member, each
// repeated over its chunk's columns.
Matrix drawn_scales(int k, int features, const std::vector<int>& chunks, bool normal) {
    // Checked here because this runs in the member initialiser, before a constructor body could
    // check anything, and the sizes must be valid before the matrix is made.
    check_at_least("MemberScale", "k", k, 1);
    check_at_least("MemberScale", "features", features, 1);
    std::vector<int> widths = chunks;
    // Width 1 for each column gives every column its own draw.
    if (widths.empty()) widths.assign(static_cast<std::size_t>(features), 1);
    Matrix scales = zeros(k, features);
    const FixedFloatingPointMode fixed_mode;
    // Held across the whole loop, so that other threads that lock this mutex cannot take draws in
    // between and change the sequence.
    std::lock_guard<std::mutex> lock(core::shared_rng_mutex());
    std::mt19937& rng = core::shared_rng();
    Eigen::Index start = 0;
    // With k = 2 and chunks 2 and 1, the first draw fills columns 0 and 1 of member 0, the second
    // the same columns of member 1, and the third and fourth column 2 of each. Swapping the loops
    // would give other scales for the same seed.
    for (const int width : widths) {
        for (int m = 0; m < k; ++m)
            scales.row(m)
                .segment(start, width)
                .setConstant(normal ? core::standard_normal(rng) : core::random_sign(rng));
        // checked_chunks made the widths add up to features, so no segment runs past the last
        // column.
        start += width;
    }
    return scales;
}

}  // namespace

// ---- EnsembleLayer ----------------------------------------------------------------

EnsembleLayer::EnsembleLayer(int k) : k_(k) { check_at_least("EnsembleLayer", "k", k, 1); }

std::shared_ptr<core::Layer> make_ensemble(core::KindValues&& values) {
    return core::make_from_settings<EnsembleLayer, core::Layer>(values.settings);
}

core::OnnxGraph ensemble_onnx(const core::Layer& layer) {
    core::OnnxGraph graph;
    // Tile copies the whole batch k times along the rows: rows a, b with k = 2 become a, b, a, b,
    // which is the member-by-member order the later layers expect.
    graph.constants.push_back(onnx_int64s("repeats", {static_cast<const EnsembleLayer&>(layer).k(), 1}));
    graph.nodes.push_back({"Tile", {"input", "repeats"}, "", {}});
    return graph;
}

// ---- MemberScale --------------------------------------------------------------------

MemberScale::MemberScale(int k, int features, std::vector<int> chunks, bool normal)
    : chunks_(checked_chunks(std::move(chunks), features)),
      normal_(normal),
      scales_(drawn_scales(k, features, chunks_, normal), true) {}

// chunks_ is declared before scales_, so scales.cols() is read before the matrix is moved from.
MemberScale::MemberScale(std::vector<int> chunks, bool normal, Matrix scales)
    : chunks_(checked_chunks(std::move(chunks), scales.cols())), normal_(normal), scales_(std::move(scales), true) {
    // k and features are just this matrix's shape, so an empty one has to be refused: k() is the
    // divisor in the row check.
    check_at_least("MemberScale", "k", scales_.value.rows(), 1);
    check_at_least("MemberScale", "features", scales_.value.cols(), 1);
}

std::shared_ptr<core::Layer> make_member_scale(core::KindValues&& values) {
    // Settings 0 and 1, k and features, are not read because the array's shape supplies them. The
    // flag arrives as a number, and any value but 0 means true.
    return std::make_shared<MemberScale>(std::move(values.settings[2].integers), values.settings[3] != 0.0,
                                         std::move(values.arrays[0]));
}

Node* MemberScale::forward(Tape& tape, Node* input) {
    // Both checks come before the tape records anything, so a wrong shape fails with this layer's
    // name.
    core::check_takes(*this, input->value.cols());
    check_members_rows(*this, k(), input->value.rows());
    return tape.scale_columns(input, &scales_);
}

core::OnnxGraph member_scale_onnx(const core::Layer& layer) {
    const auto& self = static_cast<const MemberScale&>(layer);
    core::OnnxGraph graph;
    // The -1 lets Reshape work out the rows per member: with k = 4 and 3 features, 8 rows become
    // (4, 2, 3).
    graph.constants.push_back(onnx_int64s("by_member", {self.k(), -1, self.features()}));
    // The middle axis of 1 broadcasts each member's scales over all of that member's rows.
    graph.constants.push_back(onnx_int64s("scales_shape", {self.k(), 1, self.features()}));
    graph.constants.push_back(onnx_int64s("rows", {-1, self.features()}));
    graph.nodes.push_back({"Reshape", {"input", "by_member"}, "members", {}});
    graph.nodes.push_back({"Reshape", {"scales", "scales_shape"}, "member_scales", {}});
    graph.nodes.push_back({"Mul", {"members", "member_scales"}, "scaled", {}});
    graph.nodes.push_back({"Reshape", {"scaled", "rows"}, "", {}});
    return graph;
}

// ---- MemberDense ----------------------------------------------------------------------

MemberDense::MemberDense(int k, int input, int output) {
    // The sizes are checked before they are multiplied into a shape.
    check_at_least("MemberDense", "k", k, 1);
    check_at_least("MemberDense", "input", input, 1);
    check_at_least("MemberDense", "output", output, 1);
    // The cast makes the product 64-bit, so k * input cannot overflow int before zeros receives
    // it.
    Matrix weights = zeros(static_cast<long long>(k) * input, output);
    Matrix bias = zeros(k, output);
    // Weights are drawn before biases; the other order would give different values for the same
    // seed. Both take their range from input, the number of features each output sums over.
    draw_rsqrt_uniform(weights, input);
    draw_rsqrt_uniform(bias, input);
    weights_ = Node(std::move(weights), true);
    bias_ = Node(std::move(bias), true);
}

MemberDense::MemberDense(Matrix weights, Matrix bias)
    : weights_(std::move(weights), true), bias_(std::move(bias), true) {
    // Checks the stored values, since the arguments are already moved from.
    if (const std::string problem = member_dense_arrays_problem({weights_.value, bias_.value}); !problem.empty())
        throw std::invalid_argument("MemberDense " + problem);
}

std::shared_ptr<core::Layer> make_member_dense(core::KindValues&& values) {
    // The settings are not needed: all three sizes follow from the two shapes.
    return std::make_shared<MemberDense>(std::move(values.arrays[0]), std::move(values.arrays[1]));
}

std::string member_dense_arrays_problem(const std::vector<Matrix>& arrays) {
    // Relies on the caller passing two arrays, weights first; an empty result means they fit
    // together.
    const Matrix &weights = arrays[0], &bias = arrays[1];
    // Testing for a bias row first keeps the remainder from dividing by zero, and needing at least
    // as many weight rows rules out an input size of 0. Four bias rows with 12 weight rows give
    // input 3; with 10 they are refused.
    if (bias.rows() >= 1 && weights.rows() >= bias.rows() && weights.rows() % bias.rows() == 0 &&
        bias.cols() == weights.cols() && weights.cols() >= 1)
        return {};
    return "has biases of shape " + shape_text(bias.rows(), bias.cols()) + " for weights of shape " +
           shape_text(weights.rows(), weights.cols()) +
           " (k members need k x output biases and (k * input) x output weights)";
}

Node* MemberDense::forward(Tape& tape, Node* input) {
    core::check_takes(*this, input->value.cols());
    // check_takes has dealt with the columns; this makes sure the rows split evenly among the
    // members.
    check_members_rows(*this, k(), input->value.rows());
    return tape.member_dense(input, &weights_, &bias_);
}

core::OnnxGraph member_dense_onnx(const core::Layer& layer) {
    const auto& self = static_cast<const MemberDense&>(layer);
    core::OnnxGraph graph;
    // With k = 2, input 3, output 5 and 8 rows, members is (2, 4, 3) and the weights (2, 3, 5), so
    // the product is (2, 4, 5); the bias (2, 1, 5) broadcasts over the rows and the last Reshape
    // gives (8, 5).
    graph.constants.push_back(onnx_int64s("by_member", {self.k(), -1, self.input_size()}));
    graph.constants.push_back(onnx_int64s("weights_shape", {self.k(), self.input_size(), self.output_size()}));
    graph.constants.push_back(onnx_int64s("bias_shape", {self.k(), 1, self.output_size()}));
    graph.constants.push_back(onnx_int64s("rows", {-1, self.output_size()}));
    graph.nodes.push_back({"Reshape", {"input", "by_member"}, "members", {}});
    // Each member's weights are consecutive rows of the matrix, so a Reshape alone separates them
    // and no Transpose is needed.
    graph.nodes.push_back({"Reshape", {"weights", "weights_shape"}, "member_weights", {}});
    graph.nodes.push_back({"Reshape", {"bias", "bias_shape"}, "member_bias", {}});
    graph.nodes.push_back({"MatMul", {"members", "member_weights"}, "products", {}});
    graph.nodes.push_back({"Add", {"products", "member_bias"}, "outputs", {}});
    graph.nodes.push_back({"Reshape", {"outputs", "rows"}, "", {}});
    return graph;
}

}  // namespace velora::layers
