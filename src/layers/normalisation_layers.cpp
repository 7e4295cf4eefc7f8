/*
 * Builds the batch and layer normalisation layers, checks what they hold and hands their forward
 * passes to the tape. The constructors that take a feature count fill starting arrays and delegate
 * to the ones that take arrays, which the make functions also call, so fresh and restored layers
 * pass the same checks. The problem functions return text instead of throwing, so a kind's
 * declaration can offer them for file messages while the constructors turn the same text into an
 * exception. Both forward passes check the input's width first, and only batch normalisation then
 * chooses its operation by the tape's mode.
 */
#include "layers/normalisation_layers.hpp"

#include "layers/walk.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace velora::layers {

namespace {

// Runs before a count is used to size a row, so zero and negative counts are reported under the
// layer's name.
int checked_features(const char* layer, int features) {
    if (features < 1)
        throw std::invalid_argument(std::string(layer) + " features must be at least 1, got " +
                                    std::to_string(features));
    return features;
}

// Refuses in two steps so that the message fits the cause: 0, negatives, infinity and NaN fail the
// first test, while a subnormal such as 1e-40 passes it and fails the second. Returning the value
// lets a constructor check it inside its initialiser list.
float checked_epsilon(const char* layer, float epsilon) {
    // Each test is negated so that NaN fails it.
    if (!(epsilon > 0.0f && epsilon <= std::numeric_limits<float>::max()))
        throw std::invalid_argument(std::string(layer) + " epsilon must be positive and finite as a float32, got " +
                                    float_text(epsilon));
    // Training flushes subnormal values to zero (core/parallel.hpp), where ε
    // would act as 0 and a constant feature would be divided by 0.
    if (epsilon < std::numeric_limits<float>::min())
        throw std::invalid_argument(
            std::string(layer) + " epsilon must be at least " + float_text(std::numeric_limits<float>::min()) +
            ", the smallest normal float32 (training flushes smaller values to zero), got " + float_text(epsilon));
    return epsilon;
}

// Both ends are allowed: by the declared update, 0 leaves the running statistics as they are and 1
// replaces them with the batch's. The test is negated so that NaN is refused too.
float checked_momentum(float momentum) {
    if (!(momentum >= 0.0f && momentum <= 1.0f))
        throw std::invalid_argument("BatchNormLayer momentum must be in [0, 1], got " + float_text(momentum));
    return momentum;
}

// One row of `features` values, each checking the count: the constructors'
// arguments may be made in any order.
Matrix filled_row(const char* layer, int features, float value) {
    checked_features(layer, features);
    check_shape(1, features);
    return Matrix::Constant(1, features, value);
}

// How the arrays, all of which must be one row as wide as the first, fail to
// fit together, in the words of a model file's messages; empty when they fit.
std::string per_feature_problem(const std::vector<Matrix>& arrays, const char* const* names) {
    // Read without a size check, so callers must pass at least one array, and `names` needs an
    // entry for each.
    const Matrix& first = arrays[0];
    if (first.rows() != 1 || first.cols() < 1)
        return std::string("has a ") + names[0] + " of shape " + shape_text(first.rows(), first.cols()) +
               " (it must be one row of at least one feature)";
    // A scale of 1x3 with a shift of 1x2 gives "has a shift of shape 1x2 for a scale of shape 1x3
    // (it must be 1x3)".
    for (std::size_t k = 1; k < arrays.size(); ++k)
        if (arrays[k].rows() != 1 || arrays[k].cols() != first.cols())
            return std::string("has a ") + names[k] + " of shape " + shape_text(arrays[k].rows(), arrays[k].cols()) +
                   " for a " + names[0] + " of shape " + shape_text(1, first.cols()) + " (it must be 1x" +
                   std::to_string(first.cols()) + ")";
    return {};
}

void check_arrays(const char* layer, const std::string& problem) {
    if (!problem.empty()) throw std::invalid_argument(std::string(layer) + " " + problem);
}

// Indexed in step with the arrays, parameters first and then state, so a changed order here would
// put the wrong name in a message.
constexpr const char* batch_norm_names[] = {"scale", "shift", "running_mean", "running_variance"};
constexpr const char* layer_norm_names[] = {"scale", "shift"};

}  // namespace

// ---- batch normalisation ------------------------------------------------------

std::string batch_norm_arrays_problem(const std::vector<Matrix>& arrays) {
    // Shapes go first: once they fit, the variance is one row as wide as the scale, which the loop
    // below relies on when it reads row 0.
    std::string problem = per_feature_problem(arrays, batch_norm_names);
    if (!problem.empty()) return problem;
    const Matrix& variance = arrays[3];
    // A variance of 0 is accepted, because epsilon is added before the square root; the negated
    // test also refuses NaN.
    for (Eigen::Index j = 0; j < variance.cols(); ++j)
        if (!(variance(0, j) >= 0.0f))
            return "has a running_variance of " + float_text(variance(0, j)) + " at feature " + std::to_string(j) +
                   " (a variance is at least 0)";
    return {};
}

// settings[0], the feature count, is not read, since the arrays' width gives it. Indices 1 and 2
// follow the order of batch_norm_settings.
std::shared_ptr<core::Layer> make_batch_norm(core::KindValues&& values) {
    return std::make_shared<BatchNormLayer>(
        std::move(values.arrays[0]), std::move(values.arrays[1]), std::move(values.arrays[2]),
        std::move(values.arrays[3]), static_cast<float>(values.settings[1]), static_cast<float>(values.settings[2]));
}

// With these starting values an inference pass before any training gives x / sqrt(1 + epsilon),
// close to its input.
BatchNormLayer::BatchNormLayer(int features, float momentum, float epsilon)
    : BatchNormLayer(filled_row("BatchNormLayer", features, 1.0f), filled_row("BatchNormLayer", features, 0.0f),
                     filled_row("BatchNormLayer", features, 0.0f), filled_row("BatchNormLayer", features, 1.0f),
                     momentum, epsilon) {}

BatchNormLayer::BatchNormLayer(Matrix scale, Matrix shift, Matrix running_mean, Matrix running_variance, float momentum,
                               float epsilon)
    : scale_(std::move(scale), true),
      shift_(std::move(shift), true),
      running_mean_(std::move(running_mean), false),
      running_variance_(std::move(running_variance), false),
      momentum_(checked_momentum(momentum)),
      epsilon_(checked_epsilon("BatchNormLayer", epsilon)) {
    // Reads the members because the constructor's arguments have been moved from by now. Momentum
    // and epsilon are checked earlier, in the initialiser list, so a bad one is reported before a
    // bad array.
    check_arrays("BatchNormLayer",
                 batch_norm_arrays_problem({scale_.value, shift_.value, running_mean_.value, running_variance_.value}));
}

Node* BatchNormLayer::forward(Tape& tape, Node* input) {
    core::check_takes(*this, input->value.cols());
    if (tape.mode() != PassMode::training)
        return tape.batch_norm_running(input, &scale_, &shift_, running_mean_, running_variance_, epsilon_);
    // Two rows are the fewest that pass: with one, the unbiased variance would also divide by 1 -
    // 1 = 0.
    if (input->value.rows() < 2)
        throw std::invalid_argument("BatchNormLayer expects more than 1 row per batch while training, got " +
                                    std::to_string(input->value.rows()) + ": the variance of a batch of one row is 0");
    return tape.batch_norm(input, &scale_, &shift_, epsilon_, {&running_mean_, &running_variance_, momentum_});
}

// ---- layer normalisation --------------------------------------------------------

std::string layer_norm_arrays_problem(const std::vector<Matrix>& arrays) {
    return per_feature_problem(arrays, layer_norm_names);
}

// Epsilon is setting 1 here, the place momentum takes in batch normalisation.
std::shared_ptr<core::Layer> make_layer_norm(core::KindValues&& values) {
    return std::make_shared<LayerNormLayer>(std::move(values.arrays[0]), std::move(values.arrays[1]),
                                            static_cast<float>(values.settings[1]));
}

LayerNormLayer::LayerNormLayer(int features, float epsilon)
    : LayerNormLayer(filled_row("LayerNormLayer", features, 1.0f), filled_row("LayerNormLayer", features, 0.0f),
                     epsilon) {}

LayerNormLayer::LayerNormLayer(Matrix scale, Matrix shift, float epsilon)
    : scale_(std::move(scale), true),
      shift_(std::move(shift), true),
      epsilon_(checked_epsilon("LayerNormLayer", epsilon)) {
    check_arrays("LayerNormLayer", layer_norm_arrays_problem({scale_.value, shift_.value}));
}

// The tape's mode is not consulted, because each row is normalised by its own statistics; a
// single-row batch is therefore accepted in training too.
Node* LayerNormLayer::forward(Tape& tape, Node* input) {
    core::check_takes(*this, input->value.cols());
    return tape.layer_norm(input, &scale_, &shift_, epsilon_);
}

}  // namespace velora::layers
