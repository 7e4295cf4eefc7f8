/*
 * Builds a dense layer with its product scaled by 1/√input, runs it, and rescales it once from
 * training rows. That initialisation is a protocol: begin opens a watch, each forward then feeds
 * its output to it, and finish turns what was gathered into new weights and biases. abandon drops
 * the watch instead. The forwards in between must present the rows in the order and number
 * announced to begin, because picked rows are found by their running index.
 */
#include "layers/ntk_dense_layer.hpp"

#include "layers/block_support.hpp"
#include "layers/walk.hpp"

#include <cmath>

namespace velora::layers {

namespace {

// RealMLP's 'he+5': each bias from this many training pre-activations.
constexpr int picks_per_bias = 5;

// Runs inside the constructor's initialiser list, before the bias is built, so a bad size is
// reported before either array is allocated.
Matrix drawn_weights(int input, int output) {
    check_at_least("NTKDenseLayer", "input", input, 1);
    check_at_least("NTKDenseLayer", "output", output, 1);
    Matrix weights = zeros(input, output);
    draw_each(weights, [](std::mt19937& rng) { return core::standard_normal(rng); });
    return weights;
}

}  // namespace

NTKDenseLayer::NTKDenseLayer(int input, int output)
    : weights_(drawn_weights(input, output), true), bias_(zeros(1, output), true) {}

// The checks read the members, not the parameters, which have been moved from by then.
NTKDenseLayer::NTKDenseLayer(Matrix weights, Matrix bias, bool initialised)
    : weights_(std::move(weights), true), bias_(std::move(bias), true), initialised_(initialised) {
    check_at_least("NTKDenseLayer", "input", weights_.value.rows(), 1);
    check_at_least("NTKDenseLayer", "output", weights_.value.cols(), 1);
    check_array_shape("NTKDenseLayer", "bias", bias_.value, 1, weights_.value.cols());
}

// Settings 0 and 1, the sizes, are not read here: the shape of the weights carries them.
std::shared_ptr<core::Layer> make_ntk_dense(core::KindValues&& values) {
    return std::make_shared<NTKDenseLayer>(std::move(values.arrays[0]), std::move(values.arrays[1]),
                                           values.settings[2] != 0.0);
}

// Returns the complaint as text and an empty string when the shapes agree. Weights of 4x3 need a
// 1x3 bias; a 1x2 one is described.
std::string ntk_dense_arrays_problem(const std::vector<Matrix>& arrays) {
    const Matrix &weights = arrays[0], &bias = arrays[1];
    if (bias.rows() == 1 && bias.cols() == weights.cols()) return {};
    return "has a bias of shape " + shape_text(bias.rows(), bias.cols()) + " for weights of shape " +
           shape_text(weights.rows(), weights.cols()) + " (it must be 1x" + std::to_string(weights.cols()) + ")";
}

// Computed in double and rounded once: 4 inputs give 0.5.
float NTKDenseLayer::factor() const { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(input_size()))); }

Node* NTKDenseLayer::forward(Tape& tape, Node* input) {
    core::check_takes(*this, input->value.cols());
    Node* output = tape.scaled_dense(input, &weights_, &bias_, factor());
    if (watch_) watch(output->value);
    return output;
}

// The picks are drawn first, so that the pass can keep each picked row's
// pre-activations as it goes.
void NTKDenseLayer::begin(std::uint64_t rows, std::mt19937& rng) {
    // Filled as a local and moved into watch_ at the end, so an allocation that throws leaves the
    // layer's state as it was.
    auto watch = std::make_unique<Watch>();
    const auto outputs = static_cast<std::size_t>(output_size());
    watch->sums.assign(outputs, 0.0);
    watch->squares.assign(outputs, 0.0);
    const std::size_t picks = outputs * picks_per_bias;
    watch->picked_rows.resize(picks);
    watch->picked_weights.resize(picks);
    watch->picked_values.assign(picks, 0.0);
    // Rows are drawn with replacement, so a bias may pick the same row twice. All rows are drawn
    // before all weights; merging the loops would change the results for a given seed.
    for (std::size_t k = 0; k < picks; ++k) watch->picked_rows[k] = core::uniform_index(rng, rows);
    for (std::size_t k = 0; k < picks; ++k) watch->picked_weights[k] = core::standard_exponential(rng);
    watch_ = std::move(watch);
}

// Sums over the rows in the order they arrive, in double.
void NTKDenseLayer::watch(const Matrix& output) {
    Watch& w = *watch_;
    // The batch covers rows first to first + rows - 1 of the whole pass. After 100 rows seen, pick
    // 130 is row 30 of the next batch.
    const std::uint64_t first = w.rows_seen, rows = static_cast<std::uint64_t>(output.rows());
    for (Eigen::Index i = 0; i < output.rows(); ++i)
        for (Eigen::Index u = 0; u < output.cols(); ++u) {
            const double z = output(i, u);
            w.sums[static_cast<std::size_t>(u)] += z;
            w.squares[static_cast<std::size_t>(u)] += z * z;
        }
    // Pick k belongs to output k / 5: k = 7 is the third pick of output 1.
    for (std::size_t k = 0; k < w.picked_rows.size(); ++k)
        if (w.picked_rows[k] >= first && w.picked_rows[k] < first + rows)
            w.picked_values[k] = output(static_cast<Eigen::Index>(w.picked_rows[k] - first),
                                        static_cast<Eigen::Index>(k / picks_per_bias));
    w.rows_seen += rows;
}

// The pre-activations z were taken with the bias at zero, so z / σ is what
// the rescaled weights give; the bias is then −Σ λₖ zₖ / σ with Σ λₖ = 1.
void NTKDenseLayer::finish() {
    // Taking the watch out leaves watch_ null, so later forwards stop gathering.
    const std::unique_ptr<Watch> w = std::move(watch_);
    const double n = static_cast<double>(w->rows_seen);
    for (int u = 0; u < output_size(); ++u) {
        const auto column = static_cast<std::size_t>(u);
        const double mean = w->sums[column] / n;
        // Mean of squares minus squared mean: z of 1 and 3 give 10/2 - 4 = 1. For a constant
        // column rounding can leave this slightly negative, hence the test before the root.
        const double variance = w->squares[column] / n - mean * mean;
        const double spread = variance > 0.0 ? std::sqrt(variance) : 0.0;
        // A NaN variance fails the test above and gives spread 0; an infinite one is refused here.
        // Either way the column keeps its drawn weights.
        const bool rescaled = spread > 0.0 && std::isfinite(spread);
        if (rescaled) weights_.value.col(u) = (weights_.value.col(u).cast<double>() / spread).cast<float>();
        double total = 0.0, combination = 0.0;
        for (int k = 0; k < picks_per_bias; ++k) total += w->picked_weights[column * picks_per_bias + k];
        for (int k = 0; k < picks_per_bias; ++k)
            combination +=
                w->picked_weights[column * picks_per_bias + k] / total * w->picked_values[column * picks_per_bias + k];
        // The picks were taken under the old weights, so they are divided by the spread just when
        // the weights were. A combination of 3 with spread 2 gives -1.5; a column constant at 4
        // gives -4, which centres it on 0.
        bias_.value(0, u) = static_cast<float>(-(rescaled ? combination / spread : combination));
    }
    // The values were overwritten in place, so both versions are raised by hand.
    ++weights_.version;
    ++bias_.version;
    initialised_ = true;
}

// Leaves weights, bias and the initialised flag untouched, so a later begin can start over.
void NTKDenseLayer::abandon() { watch_.reset(); }

core::OnnxGraph ntk_dense_onnx(const core::Layer& layer) {
    const auto& dense = static_cast<const NTKDenseLayer&>(layer);
    core::OnnxGraph graph;
    // Gemm's alpha scales the product alone; its beta defaults to 1, so the bias is added
    // unscaled, as in forward.
    graph.nodes.push_back({"Gemm", {"input", "weights", "bias"}, "", {onnx_float("alpha", dense.factor())}});
    return graph;
}

}  // namespace velora::layers
