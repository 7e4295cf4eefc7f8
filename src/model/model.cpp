#include "model/model.hpp"

#include "core/parallel.hpp"
#include "core/random.hpp"
#include "layers/walk.hpp"
#include "model/shuffle.hpp"
#include "optim/schedule.hpp"

#include <algorithm>
#include <iostream>
#include <limits>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velora::core {

Model::Model() : network_(std::make_shared<layers::Sequential>()) {}

Model::Model(std::vector<std::shared_ptr<Layer>> layers)
    : network_(std::make_shared<layers::Sequential>(std::move(layers))) {}

namespace {

// The next arena node of `tape`, holding rows samples[0], …, samples[count − 1] of `source`,
// repeated for `members` members, member by member, as an ensemble's output holds them.
Node* gathered_rows(Tape& tape, const Eigen::Ref<const Matrix>& source, const std::int32_t* samples, Eigen::Index count,
                    std::int64_t members = 1) {
    Node* node = tape.new_node(static_cast<int>(count * members), static_cast<int>(source.cols()), false);
    for (std::int64_t m = 0; m < members; ++m)
        for (Eigen::Index r = 0; r < count; ++r) node->value.row(m * count + r) = source.row(samples[r]);
    return node;
}

// `rows` repeated for `members` members, member by member.
Matrix repeated_rows(const Eigen::Ref<const Matrix>& rows, std::int64_t members) {
    Matrix repeated = zero_matrix(rows.rows() * members, rows.cols());
    for (std::int64_t m = 0; m < members; ++m) repeated.middleRows(m * rows.rows(), rows.rows()) = rows;
    return repeated;
}

// Each weight repeated for `members` members, member by member.
std::vector<double> repeated_weights(const double* weights, Eigen::Index count, std::int64_t members) {
    std::vector<double> repeated;
    repeated.reserve(static_cast<std::size_t>(count * members));
    for (std::int64_t m = 0; m < members; ++m) repeated.insert(repeated.end(), weights, weights + count);
    return repeated;
}

// A refusal of row `row` of an input whose rows are those of `rows` data
// rows repeated member by member, named as row first + (row mod rows) of the
// caller's data (row_of maps it further, for a batch gathered from X).
template <typename RowOf>
[[noreturn]] void refuse_row(const RowError& error, Eigen::Index rows, RowOf&& row_of) {
    throw error.at(row_of(static_cast<Eigen::Index>(error.row() % std::max<Eigen::Index>(rows, 1))));
}

// Rows a block of the passes over all of X takes (loss_and_gradients, the
// checks of rows and the initialisation from data): a fixed number, so the
// order in which sums are added never depends on the machine, and enough rows
// for the products to split over threads.
constexpr Eigen::Index objective_block_rows = 1024;

// Whether a layer of the network draws random numbers while training.
bool draws_random(Layer& network) {
    bool draws = false;
    auto find = [&](WalkStep, const std::shared_ptr<Layer>& layer) {
        draws = layer->kind() && layer->kind()->draws_random;
        return !draws;
    };
    walk_forward(network, find);
    return draws;
}

// The first of `layers` whose training output for a row depends on the other
// rows of its batch, or null.
const Layer* batch_statistics_layer(const std::vector<Layer*>& layers) {
    for (const Layer* layer : layers)
        if (layer->kind() && layer->kind()->batch_statistics) return layer;
    return nullptr;
}

// std::invalid_argument when a batch of `smallest` rows (the one `batches`
// describes) is too small for `layer`'s statistics.
void check_batch_rows(const Layer* layer, Eigen::Index smallest, const std::string& batches) {
    if (layer && smallest < 2)
        throw std::invalid_argument(layer_text(*layer) +
                                    " needs at least 2 rows in every training batch (its statistics are the "
                                    "batch's), but " +
                                    batches);
}

// The generator of a fit given a seed: both halves of it enter the seeding.
std::mt19937 seeded_generator(std::uint64_t seed) {
    std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)};
    return std::mt19937(sequence);
}

// One seed for the keys of a fit's passes, from the shared generator.
std::uint64_t draw_pass_seed() {
    std::lock_guard<std::mutex> lock(shared_rng_mutex());
    std::mt19937& rng = shared_rng();
    const std::uint64_t high = rng();
    return high << 32 | rng();
}

void check_optimizer_and_loss(const Optimizer* optimizer, const Loss* loss_fn) {
    if (!optimizer || !loss_fn) throw std::invalid_argument("Optimizer and loss function must be provided.");
}

// Runs `check`, naming `what` (a fit's validation data) in any refusal it makes.
template <typename Check>
void naming(const char* what, Check&& check) {
    try {
        check();
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string(what) + ": " + e.what());
    }
}

// The weight of the batch of rows samples[0], …, samples[count − 1]: their
// sample weights added in order, in double, as its step divides by it.
double batch_weight(const std::vector<double>& weights, const std::int32_t* samples, Eigen::Index count) {
    double sum = 0.0;
    for (Eigen::Index r = 0; r < count; ++r) sum += weights[static_cast<std::size_t>(samples[r])];
    return sum;
}

// True when a pass would step nothing, which is known before the first pass in
// a fixed order (`sample_at` is the pass's), and for a shuffled pass of one
// batch, whose weight is the weights' sum: every batch's weights sum to zero
// (rows weighing +1 and −1 in turn, batches of two, say).
bool no_batch_would_step(const std::vector<double>& weights, const std::vector<std::int32_t>& sample_at, int batch_size,
                         bool shuffle) {
    const auto n = static_cast<Eigen::Index>(sample_at.size());
    if (shuffle && batch_size < n) return false;
    for (Eigen::Index start = 0; start < n; start += batch_size)
        if (batch_weight(weights, sample_at.data() + start, std::min<Eigen::Index>(batch_size, n - start)) != 0.0)
            return false;
    return true;
}

}  // namespace

void Model::add(std::shared_ptr<Layer> layer) {
    network_->add(std::move(layer));
    if (optimizer) hand_parameters_to_optimizer();
}

void Model::compile(std::shared_ptr<Optimizer> new_optimizer, std::shared_ptr<Loss> new_loss_fn,
                    std::shared_ptr<Regularizer> new_regularizer) {
    check_optimizer_and_loss(new_optimizer.get(), new_loss_fn.get());
    check_combined_widths(*network_);
    optimizer = std::move(new_optimizer);
    loss_fn = std::move(new_loss_fn);
    regularizer = std::move(new_regularizer);
    hand_parameters_to_optimizer();
}

void Model::set_regularizer(std::shared_ptr<Regularizer> new_regularizer) {
    if (!optimizer || !loss_fn) throw std::runtime_error("Model must be compiled before its regularizer is replaced.");
    regularizer = std::move(new_regularizer);
}

std::shared_ptr<const std::vector<Layer*>> Model::layers_in_use() {
    return layers_listed.get([&] {
        auto listed = std::make_shared<std::vector<Layer*>>(distinct_layers({network_}));
        return std::shared_ptr<const std::vector<Layer*>>(std::move(listed));
    });
}

std::int64_t Model::members() { return members_of(*network_); }

std::optional<MemberMean> Model::member_mean() const {
    if (!loss_fn) return std::nullopt;
    return loss_fn->member_mean();
}

Matrix Model::predict(const Eigen::Ref<const Matrix>& X) {
    const FixedFloatingPointMode fixed_mode;
    check_shape(X.rows(), X.cols());
    const std::int64_t k = members();
    if (k > 1 && !loss_fn)
        throw std::runtime_error("this network is an ensemble of " + std::to_string(k) +
                                 " members (an EnsembleLayer), whose outputs predict averages as the loss says "
                                 "(probabilities for a classification loss, outputs for a regression loss): "
                                 "compile the model before predicting");
    return prediction_cache.predict(*network_, X, {k, loss_fn ? loss_fn->member_mean() : MemberMean::outputs});
}

void Model::fit(const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y, int epochs, int batch_size,
                float tol, int n_iter_no_change, bool verbose) {
    fit(X, y, epochs, batch_size, tol, n_iter_no_change, verbose, FitOptions{});
}

// The validation rows of a fit, checked: one weight per row, or none, and their sum.
struct Model::Validation {
    const ValidationData* rows = nullptr;
    std::vector<double> weights;
    double total = 0.0;
    Eigen::Index block_rows = 0;  // as loss_and_gradients's
};

// What one fit keeps from pass to pass.
struct Model::FitRun {
    Tape tape{true, PassMode::training, LayerState::updated};
    Tape inference_tape{false, PassMode::inference};  // the validation loss's
    Validation validation;
    // What the fit moves on after each step and each pass.
    std::vector<Schedule*> schedules;
    // restore_best's: the arrays, and their values after the best pass so far
    // (none until a pass improves).
    std::vector<Node*> kept;
    std::vector<Matrix> best_values;
    bool shuffle;
    int batch_size;
    // Sample k moves to position order[k] of a shuffled pass.
    std::vector<std::int32_t> order;
    // The row at each position of the pass: batches gather their rows from the
    // caller's arrays through it, instead of from a reordered copy of the data.
    std::vector<std::int32_t> sample_at;
    std::vector<double> weights;         // one per row, or none
    std::vector<double> batch_weights;   // the current batch's
    std::vector<bool> biases;            // which of params are biases
    std::int64_t members = 1;            // of the network's output (an ensemble's)
    std::vector<double> member_weights;  // the batch's weights, repeated for the members
    // The passes' random keys (Tape::begin_pass): drawn once, and only for a
    // network that draws, so that any other draws what it always drew.
    std::uint64_t random_seed = 0;
    std::uint64_t steps = 0;
    // A fit given a seed draws its shuffles from here, not the shared generator.
    std::optional<std::mt19937> own_rng;
};

struct Model::PassLosses {
    float mean;        // of the batch losses
    float per_sample;  // the batch losses weighed by their rows
};

struct Model::BatchLosses {
    float loss;
    float penalty;
};

void Model::fit(const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y, int epochs, int batch_size,
                float tol, int n_iter_no_change, bool verbose, const FitOptions& options) {
    const FixedFloatingPointMode fixed_mode;
    if (!optimizer || !loss_fn) throw std::runtime_error("Model must be compiled before fitting.");
    if (X.rows() != y.rows()) throw std::invalid_argument("Number of samples in X and y must match.");
    if (batch_size < 1) throw std::invalid_argument("batch_size must be at least 1");
    check_shape(X.rows(), X.cols());
    check_shape(y.rows(), y.cols());
    check_fits_network(X, y);
    if (X.rows() == 0) throw std::invalid_argument("X has no rows; a fit needs at least one to train on");
    check_rows(X);
    FitRun run;
    run.members = members();
    run.shuffle = options.shuffle && !options.order;
    run.batch_size = batch_size;
    run.order.resize(static_cast<std::size_t>(X.rows()));
    std::iota(run.order.begin(), run.order.end(), 0);
    run.sample_at = run.order;
    if (options.order) {
        check_row_order(*options.order, X.rows());
        std::copy(options.order->begin(), options.order->end(), run.sample_at.begin());
    }
    if (options.sample_weight) run.weights = check_sample_weights(*options.sample_weight, X.rows());
    // A shuffled pass of several batches may still happen to meet only such
    // batches; it then steps nothing, and its losses are NaN.
    if (!run.weights.empty() && no_batch_would_step(run.weights, run.sample_at, batch_size, run.shuffle))
        throw std::invalid_argument("the sample weights of every batch sum to zero, so no batch would take a step");
    check_training_batches(X.rows(), batch_size);
    if (options.validation) check_validation(*options.validation, run.validation);
    // A fit that runs no pass changes nothing, not even the optimizer's state.
    if (epochs <= 0) return;
    shape_parameters(*network_, X.cols());
    if (options.seed) run.own_rng.emplace(seeded_generator(*options.seed));
    initialise_from_data(X, run.own_rng ? &*run.own_rng : nullptr);
    hand_current_parameters_to_optimizer();
    run.biases = biases_among(params);
    run.schedules = schedules_in_use();
    if (options.restore_best) run.kept = arrays_in_use();
    if (draws_random(*network_)) run.random_seed = options.seed ? *options.seed : draw_pass_seed();
    if (!run.weights.empty()) run.batch_weights.reserve(static_cast<std::size_t>(batch_size));

    float best_loss = std::numeric_limits<float>::infinity();
    int no_improvement = 0;
    const int report_every = std::max(1, epochs / 10);

    epoch_losses_.clear();
    per_sample_epoch_losses_.clear();
    validation_losses_.clear();
    try {
        for (int epoch = 0; epoch < epochs; ++epoch) {
            const PassLosses pass = train_pass(run, X, y);
            const float epoch_loss = pass.mean;
            epoch_losses_.push_back(epoch_loss);
            per_sample_epoch_losses_.push_back(pass.per_sample);
            // What the pass is judged by: its validation loss, or its training loss.
            float judged = epoch_loss;
            if (run.validation.rows) {
                judged = validation_loss(run);
                validation_losses_.push_back(judged);
            }
            const bool last = epoch == epochs - 1;
            if (verbose && (epoch % report_every == 0 || last)) {
                std::cout << "Epoch " << epoch << " | Loss: " << epoch_loss;
                if (run.validation.rows) std::cout << " | Validation loss: " << judged;
                std::cout << std::endl;
            }
            for (Schedule* schedule : run.schedules) schedule->after_pass(judged);
            // Absolute test; a NaN on either side never counts as an improvement.
            if (best_loss - judged > tol) {
                best_loss = judged;
                no_improvement = 0;
                keep_best(run);
            } else if (++no_improvement >= n_iter_no_change) {
                break;
            }
        }
    } catch (...) {
        // A step cut short may have left partial gradients in the parameters;
        // every later step assumes they start at zero.
        clear_parameter_gradients();
        throw;
    }
    restore_best(run);
}

// Copies every kept array's value; after the first time, into the same storage.
void Model::keep_best(FitRun& run) {
    if (run.kept.empty()) return;
    if (run.best_values.empty()) {
        run.best_values.reserve(run.kept.size());
        for (const Node* array : run.kept) run.best_values.push_back(array->value);
    } else {
        for (std::size_t i = 0; i < run.kept.size(); ++i) run.best_values[i] = run.kept[i]->value;
    }
}

// Nothing is restored when no pass improved (every loss NaN, say).
void Model::restore_best(FitRun& run) {
    for (std::size_t i = 0; i < run.best_values.size(); ++i) {
        run.kept[i]->value = run.best_values[i];
        ++run.kept[i]->version;
    }
}

// Refused as the training rows are, each refusal naming the argument.
void Model::check_validation(const ValidationData& given, Validation& checked) {
    naming("validation_data", [&] {
        if (given.X.rows() != given.y.rows())
            throw std::invalid_argument("X_val has " + std::to_string(given.X.rows()) + " samples and y_val " +
                                        std::to_string(given.y.rows()) + "; they must match");
        if (given.X.rows() == 0)
            throw std::invalid_argument("X_val has no samples; the validation loss is a mean over them");
        check_shape(given.X.rows(), given.X.cols());
        check_shape(given.y.rows(), given.y.cols());
        check_fits_network(given.X, given.y);
        check_rows(given.X);
    });
    checked.total = static_cast<double>(given.X.rows());
    if (given.sample_weight) {
        naming("validation_sample_weight", [&] {
            checked.weights = check_sample_weights(*given.sample_weight, given.X.rows());
            checked.total = 0.0;
            for (const double weight : checked.weights) checked.total += weight;
            if (checked.total == 0.0)
                throw std::invalid_argument("the weights sum to zero; the validation loss divides by their sum");
        });
    }
    checked.block_rows = objective_rows_per_block(*network_, given.X.cols());
    checked.rows = &given;
}

// The loss of the validation rows in inference mode, a block of rows at a
// time, the blocks' losses added in order in double. An ensemble's is the
// loss of its prediction, its members combined as predict combines them (the
// mean of their probabilities, say), as tabm's example scores it.
float Model::validation_loss(FitRun& run) {
    const Validation& validation = run.validation;
    const Eigen::Ref<const Matrix>& X = validation.rows->X;
    Tape& tape = run.inference_tape;
    double loss = 0.0;
    for (Eigen::Index start = 0; start < X.rows(); start += validation.block_rows) {
        const Eigen::Index rows = std::min(validation.block_rows, X.rows() - start);
        Node* prediction = network_->forward(tape, tape.node_holding(X.middleRows(start, rows)));
        if (run.members > 1) {
            Node* combined = tape.new_node(static_cast<int>(rows), static_cast<int>(prediction->value.cols()), false);
            combine_members(loss_fn->member_mean(), prediction->value, run.members, combined->value);
            prediction = combined;
        }
        const double* weights = validation.weights.empty() ? nullptr : validation.weights.data() + start;
        loss += loss_fn->compute(prediction, validation.rows->y.middleRows(start, rows), {weights, validation.total});
        tape.reset();
    }
    return static_cast<float>(loss);
}

namespace {

// loss_and_gradients takes fewer rows than objective_block_rows a block only
// where a block of that many would hold more than this in its forward pass.
constexpr std::uint64_t objective_block_bytes = std::uint64_t{1} << 30;

// What a forward pass with gradients holds for each row: the input, every
// layer application's output with its gradient and the arrays of its size
// its kind keeps besides (an upper bound: outputs that follow no product keep
// no gradient), and the output and gradient of every container whose rule
// combines its input with its members' output. A file of a few hundred bytes
// can describe a million applications of one layer.
struct TapeRow {
    std::uint64_t applications = 0;
    std::uint64_t bytes = 0;
};

// A layer whose output width only running it tells is counted at the width it
// takes; the outputs after an ensemble layer hold a row for each member.
TapeRow tape_row(Layer& network, Eigen::Index input_width) {
    TapeRow row{0, static_cast<std::uint64_t>(input_width) * sizeof(float)};
    Eigen::Index width = input_width;
    std::uint64_t members = 1;
    auto visit = [&](WalkStep step, const std::shared_ptr<Layer>& layer) {
        const LayerKind* kind = layer->kind();
        std::uint64_t arrays = 0;
        if (step == WalkStep::apply) {
            width = layer->output_width(width).value_or(width);
            if (kind && kind->members_setting)
                members *= static_cast<std::uint64_t>(
                    layer->settings()[static_cast<std::size_t>(setting_index(*kind, kind->members_setting))]);
            ++row.applications;
            arrays = 2 + static_cast<std::uint64_t>(kind ? kind->saved_arrays : 0);
        } else if (step == WalkStep::leave && kind->predict == PredictStep::combined) {
            arrays = 2;
        }
        row.bytes += arrays * static_cast<std::uint64_t>(width) * sizeof(float) * members;
        return true;
    };
    walk_forward(network, visit);
    return row;
}

// Every distinct layer of the network that has parameters, in the order the
// forward pass first applies it.
std::vector<std::shared_ptr<Layer>> layers_with_parameters(Layer& network) {
    std::unordered_set<const Layer*> seen;
    std::vector<std::shared_ptr<Layer>> result;
    auto take = [&](WalkStep step, const std::shared_ptr<Layer>& layer) {
        if (step == WalkStep::apply && !layer->parameters().empty() && seen.insert(layer.get()).second)
            result.push_back(layer);
        return true;
    };
    walk_forward(network, take);
    return result;
}

}  // namespace

namespace {

// The rows whose forward pass fits objective_block_bytes, from the network's
// shape alone.
std::uint64_t objective_rows_within_bound(Layer& network, Eigen::Index input_width) {
    const TapeRow row = tape_row(network, input_width);
    if (row.bytes > objective_block_bytes)
        throw MemoryLimit(
            "loss_and_gradients needs " + std::to_string(row.bytes) +
            " bytes for each row of X: " + "its forward pass applies " + std::to_string(row.applications) +
            " layers and keeps each output with its gradient, more than the " + std::to_string(objective_block_bytes) +
            " bytes it works in (containers shared at many places multiply the applications)");
    return objective_block_bytes / std::max<std::uint64_t>(row.bytes, 1);
}

}  // namespace

// As many as fit objective_block_bytes, from the network's shape alone, so the
// sums are added in the same order on every machine.
Eigen::Index objective_rows_per_block(Layer& network, Eigen::Index input_width) {
    const std::uint64_t rows = objective_rows_within_bound(network, input_width);
    return rows < static_cast<std::uint64_t>(objective_block_rows) ? static_cast<Eigen::Index>(rows)
                                                                   : objective_block_rows;
}

// A training pass through a layer whose statistics are the batch's takes X
// whole, as one batch: its rows, as many as the bound holds, in one block.
Eigen::Index Model::objective_block(const Eigen::Ref<const Matrix>& X, const ObjectivePass& pass) {
    const Eigen::Index block_rows = objective_rows_per_block(*network_, X.cols());
    const Layer* coupled = pass.mode == PassMode::training ? batch_statistics_layer(*layers_in_use()) : nullptr;
    if (!coupled) return block_rows;
    check_batch_rows(coupled, X.rows(), "X has " + std::to_string(X.rows()) + (X.rows() == 1 ? " row" : " rows"));
    const std::uint64_t most = objective_rows_within_bound(*network_, X.cols());
    if (static_cast<std::uint64_t>(X.rows()) > most)
        throw MemoryLimit("loss_and_gradients(training=True) takes X as one batch for the statistics of " +
                          layer_text(*coupled) + ", and its forward pass holds at most " + std::to_string(most) +
                          " rows in the " + std::to_string(objective_block_bytes) + " bytes it works in; X has " +
                          std::to_string(X.rows()));
    return X.rows();
}

// The loss of each block is its rows' weighted sum divided by the total
// weight of all rows, so adding the blocks' losses (in double) and their
// gradients (into the parameters' own) gives the objective over all rows.
ObjectiveGradients Model::loss_and_gradients(const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y,
                                             const std::optional<SampleWeightInput>& sample_weight,
                                             const ObjectivePass& pass) {
    const FixedFloatingPointMode fixed_mode;
    if (!optimizer || !loss_fn)
        throw std::runtime_error("Model must be compiled before computing its loss and gradients.");
    if (X.rows() != y.rows()) throw std::invalid_argument("Number of samples in X and y must match.");
    check_shape(X.rows(), X.cols());
    check_shape(y.rows(), y.cols());
    check_input_width(*network_, X.cols());
    // Before the probe of check_fits_network, which holds one row's outputs.
    const Eigen::Index block_rows = objective_block(X, pass);
    check_fits_network(X, y);
    std::vector<double> weights;
    double total = static_cast<double>(X.rows());
    if (sample_weight) {
        weights = check_sample_weights(*sample_weight, X.rows());
        total = 0.0;
        for (const double weight : weights) total += weight;
        if (total == 0.0)
            throw std::invalid_argument("the sample weights sum to zero; the objective divides by their sum");
    }
    if (total == 0.0) throw std::invalid_argument("X has no rows; the objective is a mean over them");

    // The gradients are the parameters': a mix that awaits its width takes it first.
    shape_parameters(*network_, X.cols());
    // The masks of every block are those of one batch of all the rows.
    std::uint64_t seed = 0;
    if (pass.mode == PassMode::training) seed = pass.seed ? *pass.seed : draws_random(*network_) ? draw_pass_seed() : 0;
    const std::vector<Node*> parameters = trainable_parameters();
    clear_gradients(parameters);
    ObjectiveGradients result{0.0, {}};
    // An ensemble's loss is the mean over its members too.
    const std::int64_t k = members();
    try {
        Tape tape(true, pass.mode);
        for (Eigen::Index start = 0; start < X.rows(); start += block_rows) {
            const Eigen::Index rows = std::min(block_rows, X.rows() - start);
            tape.begin_pass(seed, 0, static_cast<std::uint64_t>(start));
            Node* prediction;
            try {
                prediction = network_->forward(tape, tape.node_holding(X.middleRows(start, rows)));
            } catch (const RowError& error) {
                refuse_row(error, rows, [start](Eigen::Index row) { return start + row; });
            }
            const double* block_weights = weights.empty() ? nullptr : weights.data() + start;
            if (k == 1) {
                result.loss += loss_fn->compute(prediction, y.middleRows(start, rows), {block_weights, total});
            } else {
                const std::vector<double> member_weights =
                    block_weights ? repeated_weights(block_weights, rows, k) : std::vector<double>();
                result.loss += loss_fn->compute(prediction, repeated_rows(y.middleRows(start, rows), k),
                                                {block_weights ? member_weights.data() : nullptr, total * k});
            }
            tape.backward();
            tape.reset();
        }
        if (regularizer) result.loss += regularizer->apply({parameters, biases_among(parameters), total});
        for (std::shared_ptr<Layer>& layer : layers_with_parameters(*network_)) {
            std::vector<Matrix> gradients;
            for (const Node* parameter : layer->parameters()) gradients.push_back(parameter->grad);
            result.layers.push_back({std::move(layer), std::move(gradients)});
        }
    } catch (...) {
        clear_gradients(parameters);
        throw;
    }
    clear_gradients(parameters);
    return result;
}

// Every batch has batch_size rows but a last, shorter one of the rows left over.
void Model::check_training_batches(Eigen::Index rows, int batch_size) {
    if (rows == 0) return;
    const Eigen::Index left_over = rows % batch_size;
    const Eigen::Index smallest = left_over != 0 ? left_over : batch_size;
    const std::string batches = rows <= batch_size
                                    ? "the one batch of X has " + std::to_string(rows) + (rows == 1 ? " row" : " rows")
                                    : std::to_string(rows) + " rows in batches of " + std::to_string(batch_size) +
                                          " leave a last batch of " + std::to_string(smallest) +
                                          (smallest == 1 ? " row: choose another batch_size" : " rows");
    check_batch_rows(batch_statistics_layer(*layers_in_use()), smallest, batches);
}

// A parameter that took its width since (a parametric activation's mix, at
// a loss_and_gradients) makes the optimizer's state for it stale.
bool Model::optimizer_is_current() {
    if (!optimizer) return false;
    const std::vector<Node*> current = trainable_parameters();
    return current == optimizer->parameters() && current == params && sizes_of(current) == param_sizes;
}

std::vector<Eigen::Index> Model::sizes_of(const std::vector<Node*>& parameters) {
    std::vector<Eigen::Index> sizes;
    sizes.reserve(parameters.size());
    for (const Node* p : parameters) sizes.push_back(p->value.size());
    return sizes;
}

void Model::restore_compile(std::shared_ptr<Optimizer> new_optimizer, std::shared_ptr<Loss> new_loss_fn,
                            std::shared_ptr<Regularizer> new_regularizer, bool optimizer_current,
                            OptimizerState optimizer_state) {
    check_optimizer_and_loss(new_optimizer.get(), new_loss_fn.get());
    std::vector<Node*> current = trainable_parameters();
    if (optimizer_current) {
        new_optimizer->resume(current, std::move(optimizer_state));
        new_optimizer->set_roles(roles_among(current));
    }
    optimizer = std::move(new_optimizer);
    loss_fn = std::move(new_loss_fn);
    regularizer = std::move(new_regularizer);
    param_sizes = sizes_of(current);
    params = std::move(current);
}

// The network's parameters in order, each once: a layer used at several places
// accumulates one gradient over all of them and takes one step with it, and its
// penalty counts once, as for any other shared weight.
std::vector<Node*> Model::trainable_parameters() {
    std::vector<Node*> all = network_->parameters();
    std::vector<Node*> unique;
    unique.reserve(all.size());
    std::unordered_set<Node*> seen;
    for (Node* p : all)
        if (seen.insert(p).second) unique.push_back(p);
    return unique;
}

// Runs the network and the loss on the first sample without recording, so a
// width that does not fit the network or a target that does not fit its output,
// or that the loss cannot take, is refused before anything is drawn or trained.
void Model::check_fits_network(const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y) {
    check_input_width(*network_, X.cols());
    const Eigen::Index rows = std::min<Eigen::Index>(X.rows(), 1);
    Tape probe(false);
    Node* prediction;
    try {
        prediction = network_->forward(probe, probe.node_holding(X.topRows(rows)));
    } catch (const RowError& error) {
        refuse_row(error, rows, [](Eigen::Index row) { return row; });
    }
    const std::int64_t k = members();
    if (prediction->value.rows() != rows * k)
        throw std::invalid_argument("the network gives " + std::to_string(prediction->value.rows()) + " rows for " +
                                    std::to_string(rows) + " rows of X, where its ensemble layers make " +
                                    std::to_string(k) + " members of each");
    loss_fn->check_shapes(X.rows(), prediction->value.cols(), y.rows(), y.cols());
    loss_fn->check_targets(y);
    loss_fn->compute(prediction, k == 1 ? Matrix(y.topRows(rows)) : repeated_rows(y.topRows(rows), k));
}

namespace {

// body(tape, input) for every block of X's rows in order, on one inference
// tape, naming a row a layer refuses as X's row.
template <typename Body>
void each_block(Layer& network, const Eigen::Ref<const Matrix>& X, Body&& body) {
    Tape tape(false, PassMode::inference);
    const Eigen::Index block_rows = objective_rows_per_block(network, X.cols());
    for (Eigen::Index start = 0; start < X.rows(); start += block_rows) {
        const Eigen::Index rows = std::min(block_rows, X.rows() - start);
        try {
            body(network.forward(tape, tape.node_holding(X.middleRows(start, rows))));
        } catch (const RowError& error) {
            refuse_row(error, rows, [start](Eigen::Index row) { return start + row; });
        }
        tape.reset();
    }
}

}  // namespace

void Model::check_rows(const Eigen::Ref<const Matrix>& X) {
    const std::shared_ptr<const std::vector<Layer*>> listed = layers_in_use();
    const bool refuses = std::any_of(listed->begin(), listed->end(),
                                     [](const Layer* layer) { return layer->kind() && layer->kind()->refuses_rows; });
    if (refuses) each_block(*network_, X, [](Node*) {});
}

// One inference pass over X per layer to initialise, in forward order, the
// layer watching the rows that reach it: each needs the layers before it
// initialised. The rows that reach a layer after ensemble layers are their
// members' too.
void Model::initialise_from_data(const Eigen::Ref<const Matrix>& X, std::mt19937* own_rng) {
    if (X.rows() == 0) return;
    std::vector<std::pair<InitialisedFromData*, std::int64_t>> pending;  // each with the members before it
    std::unordered_set<const Layer*> seen;
    std::int64_t members_so_far = 1;
    auto find = [&](WalkStep step, const std::shared_ptr<Layer>& layer) {
        if (step != WalkStep::apply) return true;
        InitialisedFromData* initialisation = layer->initialised_from_data();
        if (initialisation && !initialisation->initialised() && seen.insert(layer.get()).second)
            pending.emplace_back(initialisation, members_so_far);
        const LayerKind* kind = layer->kind();
        if (kind && kind->members_setting)
            members_so_far *= static_cast<std::int64_t>(
                layer->settings()[static_cast<std::size_t>(setting_index(*kind, kind->members_setting))]);
        return true;
    };
    walk_forward(*network_, find);
    for (const auto& [initialisation, members_before] : pending) {
        const auto rows = static_cast<std::uint64_t>(X.rows() * members_before);
        if (own_rng) {
            initialisation->begin(rows, *own_rng);
        } else {
            std::lock_guard<std::mutex> lock(shared_rng_mutex());
            initialisation->begin(rows, shared_rng());
        }
        try {
            each_block(*network_, X, [](Node*) {});
        } catch (...) {
            initialisation->abandon();
            throw;
        }
        initialisation->finish();
    }
}

// The optimizer must step exactly this network's current parameters. The list
// goes stale when a layer is added to a container nested in the network after
// compile, or when the optimizer was compiled into another model since; either
// way its parameters would silently stop training while their gradients pile up.
void Model::hand_current_parameters_to_optimizer() {
    if (!optimizer_is_current()) hand_parameters_to_optimizer();
}

// Training starts afresh: the optimizer's state, and every schedule's position.
// Layers whose parameters take the width of their input take it first, where
// the layers alone tell it.
void Model::hand_parameters_to_optimizer() {
    shape_parameters(*network_, std::nullopt);
    params = trainable_parameters();
    param_sizes = sizes_of(params);
    optimizer->set_parameters(params);
    optimizer->set_roles(roles_among(params));
    for (Schedule* schedule : schedules_in_use()) schedule->restart();
}

// One pass over the data, in a fresh order when shuffling; the losses of
// both records. Sample k moves to position order[k] of the pass.
Model::PassLosses Model::train_pass(FitRun& run, const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y) {
    if (run.shuffle) {
        if (run.own_rng) {
            shuffle_order(*run.own_rng, run.order);
        } else {
            std::lock_guard<std::mutex> lock(shared_rng_mutex());
            shuffle_order(shared_rng(), run.order);
        }
        for (std::size_t k = 0; k < run.order.size(); ++k)
            run.sample_at[static_cast<std::size_t>(run.order[k])] = static_cast<std::int32_t>(k);
    }

    const Eigen::Index n = X.rows();
    // The mean adds the loss and then the penalty to its running sum, the
    // per-sample sum their total times the batch's rows.
    float loss_sum = 0.0f, per_sample_sum = 0.0f;
    int batches = 0;
    for (Eigen::Index start = 0; start < n; start += run.batch_size) {
        const Eigen::Index rows = std::min<Eigen::Index>(run.batch_size, n - start);
        BatchLosses batch{};
        if (!train_step(run, X, y, run.sample_at.data() + start, rows, batch)) continue;
        loss_sum += batch.loss;
        if (regularizer) loss_sum += batch.penalty;
        const float objective = regularizer ? batch.loss + batch.penalty : batch.loss;
        per_sample_sum += objective * static_cast<float>(rows);
        ++batches;
    }
    // A pass that stepped nothing has no loss to report, not a loss of 0.
    if (batches == 0) return {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};
    return {loss_sum / static_cast<float>(batches), per_sample_sum / static_cast<float>(n)};
}

// Forward, loss, backward, penalty, update, clear, reset, for the rows
// samples[0], …, samples[count − 1]. Returns false, having done nothing, when
// their weights sum to zero.
bool Model::train_step(FitRun& run, const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y,
                       const std::int32_t* samples, Eigen::Index count, BatchLosses& losses) {
    double divisor = static_cast<double>(count);
    if (!run.weights.empty()) {
        divisor = batch_weight(run.weights, samples, count);
        if (divisor == 0.0) return false;
        run.batch_weights.clear();
        for (Eigen::Index r = 0; r < count; ++r)
            run.batch_weights.push_back(run.weights[static_cast<std::size_t>(samples[r])]);
    }
    Tape& tape = run.tape;
    tape.begin_pass(run.random_seed, run.steps++);
    Node* input = gathered_rows(tape, X, samples, count);
    // An ensemble's loss is the mean over its members: each target and weight repeated for them.
    Node* target = gathered_rows(tape, y, samples, count, run.members);
    Node* prediction;
    try {
        prediction = network_->forward(tape, input);
    } catch (const RowError& error) {
        tape.reset();
        refuse_row(error, count, [samples](Eigen::Index row) { return samples[row]; });
    }
    if (run.weights.empty()) {
        losses.loss = loss_fn->compute(prediction, target->value);
    } else {
        const double* weights = run.batch_weights.data();
        if (run.members > 1) {
            run.member_weights.clear();
            for (std::int64_t m = 0; m < run.members; ++m)
                run.member_weights.insert(run.member_weights.end(), run.batch_weights.begin(), run.batch_weights.end());
            weights = run.member_weights.data();
        }
        losses.loss = static_cast<float>(
            loss_fn->compute(prediction, target->value, {weights, divisor * static_cast<double>(run.members)}));
    }
    tape.backward();
    if (regularizer) losses.penalty = static_cast<float>(regularizer->apply({params, run.biases, divisor}));
    optimizer->step_and_clear_gradients();
    for (Schedule* schedule : run.schedules) schedule->after_step();
    tape.reset();
    return true;
}

std::vector<ParameterRole> Model::roles_among(const std::vector<Node*>& parameters) {
    std::unordered_map<const Node*, ParameterRole> declared;
    // Held here: a listing made while another thread held the cache's lock is this call's alone.
    const std::shared_ptr<const std::vector<Layer*>> listed = layers_in_use();
    for (Layer* layer : *listed) {
        const LayerKind* kind = layer->kind();
        if (!kind) continue;
        const std::vector<Node*> own = layer->parameters();
        const std::vector<const ArrayDecl*> held = arrays_held(*kind, layer->settings(), false);
        for (std::size_t k = 0; k < own.size() && k < held.size(); ++k) declared.emplace(own[k], held[k]->role);
    }
    std::vector<ParameterRole> roles;
    roles.reserve(parameters.size());
    for (const Node* p : parameters) {
        const auto found = declared.find(p);
        roles.push_back(found == declared.end() ? ParameterRole::weights : found->second);
    }
    return roles;
}

// A per-sample penalty is on weights alone.
std::vector<bool> Model::biases_among(const std::vector<Node*>& parameters) {
    std::vector<bool> biases;
    for (const ParameterRole role : roles_among(parameters)) biases.push_back(role != ParameterRole::weights);
    return biases;
}

std::vector<Schedule*> Model::schedules_in_use() {
    std::vector<Schedule*> found;
    auto take = [&found](const std::vector<std::shared_ptr<Schedule>>& schedules) {
        for (const std::shared_ptr<Schedule>& schedule : schedules)
            if (schedule && std::find(found.begin(), found.end(), schedule.get()) == found.end())
                found.push_back(schedule.get());
    };
    if (optimizer) take(optimizer->schedules());
    const std::shared_ptr<const std::vector<Layer*>> listed = layers_in_use();
    for (Layer* layer : *listed) take(layer->schedules());
    return found;
}

std::vector<Node*> Model::arrays_in_use() {
    std::vector<Node*> arrays;
    std::unordered_set<const Node*> seen;
    const std::shared_ptr<const std::vector<Layer*>> listed = layers_in_use();
    for (Layer* layer : *listed) {
        std::vector<Node*> own = layer->kind() ? own_arrays(*layer) : layer->parameters();
        if (!layer->kind())
            for (Node* array : layer->state()) own.push_back(array);
        for (Node* array : own)
            if (seen.insert(array).second) arrays.push_back(array);
    }
    return arrays;
}

void Model::clear_parameter_gradients() { clear_gradients(optimizer->parameters()); }

}  // namespace velora::core
