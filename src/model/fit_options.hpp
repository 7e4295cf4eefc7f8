#pragma once

#include "../core/matrix.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velora::core {

// Sample weights as a caller gives them, before check_sample_weights makes one
// weight per row of them.
struct SampleWeightInput {
    // A number for every row, or an array of `shape` whose elements `values`
    // holds in row-major order.
    bool scalar = false;
    std::vector<double> values;
    std::vector<std::int64_t> shape;
    // The array's element type as NumPy names it ("float32", "float64"), for
    // the message about infinite weights.
    std::string dtype = "float64";
};

// One weight per row, accepted and refused as scikit-learn's
// _check_sample_weight (with check_array's test for finite values) accepts and
// refuses them, with its messages, checked in its order: an array of 3 or more
// dimensions, NaN, infinity, no element, a 1-D array of the wrong length or any
// other number of dimensions (a 0-D array included), all weights zero. Negative
// weights are taken. A scalar is repeated on every row; unlike scikit-learn,
// which takes any number there, a NaN or infinite scalar is refused too, and so
// are weights whose magnitudes sum past float64's range (1e308 on two rows).
// Throws std::invalid_argument.
std::vector<double> check_sample_weights(const SampleWeightInput& given, std::int64_t rows);

// Throws std::invalid_argument, naming what is wrong, unless `order` lists
// every row index in 0 ... rows − 1 exactly once.
void check_row_order(const std::vector<std::int64_t>& order, std::int64_t rows);

// Rows a fit judges its passes by: their loss in inference mode (weighed by
// their sample weights as the training rows' are, without the penalty), in
// place of the training loss, for early stopping, restore_best and a
// ReduceOnPlateau schedule. The arrays are read, never copied, during the fit.
struct ValidationData {
    Eigen::Ref<const Matrix> X;
    Eigen::Ref<const Matrix> y;
    std::optional<SampleWeightInput> sample_weight;
};

// How Model::fit takes the rows besides its basic settings. The defaults are
// fit without options.
struct FitOptions {
    // Every pass shuffles the rows with the shared generator; without, they
    // are taken in order and nothing is drawn.
    bool shuffle = true;
    // Row indices that every pass takes in this order (batch k holds rows
    // order[k·b], …, order[k·b + b − 1]); nothing is drawn. Overrides shuffle.
    std::optional<std::vector<std::int64_t>> order;
    // Each row's weight in the loss and the penalty, as scikit-learn weighs
    // them: a batch's loss is Σ wᵢ·ℓᵢ / Σ wᵢ and its penalty's divisor Σ wᵢ.
    std::optional<SampleWeightInput> sample_weight;
    std::optional<ValidationData> validation;
    // At the end of the fit, bring back every parameter and state array as
    // they were after the pass that last improved (the one early stopping
    // counts from); the optimizer's state and the schedules stay as the last
    // pass left them.
    bool restore_best = false;
    // Every draw of the fit from a generator of its own, so that a fit repeats
    // whatever other threads draw meanwhile: dropout's masks keyed by the seed
    // itself, each pass's shuffle and the initialisations from the training
    // rows from an MT19937 seeded by its two halves. Nothing is drawn from the
    // shared generator.
    std::optional<std::uint64_t> seed;
};

}  // namespace velora::core
