/*
 * Declares two normalisation layers and, for each, the constant tables that describe its kind to
 * the rest of the engine: settings, errors, arrays, ONNX node and the functions that rebuild it.
 * The tables and the class have to agree by position, since arrays and settings travel as plain
 * ordered lists: what settings(), parameters() and state() return is what the make function takes
 * apart again by index. Batch normalisation carries running statistics as state and behaves
 * differently in training, while layer normalisation has no state and one behaviour.
 */
#pragma once

#include "layer.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velora::layers {

// ---- batch normalisation ------------------------------------------------------

class BatchNormLayer;
// Declared ahead of the kind, which stores the addresses of both functions; the class can only
// follow the kind, because its `declaration` refers to it. Returning the base type lets the class
// stay incomplete here.
std::shared_ptr<core::Layer> make_batch_norm(core::KindValues&& values);
std::string batch_norm_arrays_problem(const std::vector<Matrix>& arrays);
// The order is a contract: settings() lists its values this way and make_batch_norm reads momentum
// at index 1 and epsilon at index 2, so an insertion or swap has to be made in all three places.
inline constexpr core::Setting batch_norm_settings[] = {
    core::integer("features")
        .held_from(0, 0)
        .described("Number of features, an int >= 1: the columns of the input, and of the output."),
    core::number("momentum", 0.1f, "0.1")
        .held_from(core::model_file_blocks_version, 1)
        .described("How far each training batch moves the running statistics, in [0, 1] as float32: "
                   "running = momentum * batch + (1 - momentum) * running. Default 0.1 (shown as "
                   "0.10000000149011612)."),
    core::number("epsilon", 1e-5f, "1e-5")
        .held_from(core::model_file_blocks_version, 1)
        .described("Added to the variance before its square root, finite and at least the smallest normal "
                   "float32, 1.1754944e-38 (training flushes smaller ones to zero). Default 1e-5 "
                   "(shown as 9.999999747378752e-06)."),
};
inline constexpr core::Raised batch_norm_raises[] = {
    {"TypeError", "a features that is not an int, or a momentum or epsilon that is not a number"},
    {"ValueError",
     "features below 1, a momentum outside [0, 1] or NaN, an epsilon that is infinite, NaN or below the smallest "
     "normal float32: 'BatchNormLayer momentum must be in [0, 1], got -0.1'"},
    {"MemoryError", "memory running out"},
};
// Same order as parameters(), as the leading arguments of the array constructor and as the names
// used in error messages. The roles let an optimiser that spares scales and shifts from decay
// recognise both.
inline constexpr core::ArrayDecl batch_norm_parameters[] = {
    {"scale", core::ParameterRole::scale, true},
    {"shift", core::ParameterRole::shift, true},
};
// The role is spelled out, though it is the default, because the ONNX vector flag comes after it
// in a positional initialiser. These arrays follow the parameters wherever both are listed, giving
// indices 2 and 3.
inline constexpr core::ArrayDecl batch_norm_state[] = {
    {"running_mean", core::ParameterRole::weights, true},
    {"running_variance", core::ParameterRole::weights, true},
};
// The inputs stand in the order the ONNX operator defines. Momentum is not exported, as it matters
// only for training and the exported node normalises with the running statistics. The null output
// marks the last node, whose result is the layer's.
inline constexpr core::OnnxNode batch_norm_onnx[] = {
    {"BatchNormalization",
     {"input", "scale", "shift", "running_mean", "running_variance"},
     nullptr,
     {{{"epsilon", "epsilon"}}}},
};
// Filled by position, so each value must keep the place of its LayerKind field; the closing `true`
// and 1 are batch_statistics and saved_arrays. As a worked case of the two variances, a training
// column holding 1 and 3 has mean 2, biased variance 1 and unbiased variance 2: the rows normalise
// to about -1 and 1 with the biased one, while the running variance moves towards 2.
inline constexpr core::LayerKind batch_norm_kind{
    {"BatchNormLayer",
     {"Batch normalisation of every feature, as PyTorch's BatchNorm1d:\n\n"
      "    output = scale * (x - mean) / sqrt(variance + epsilon) + shift\n\n"
      "While training (inside fit, and in Model.loss_and_gradients(training=True)) mean and variance "
      "are the batch's own, each column's mean and biased variance over the batch's rows (sample "
      "weights do not enter them), and fit moves the running statistics towards them: running_mean = "
      "momentum * mean + (1 - momentum) * running_mean, and running_variance the same with the "
      "unbiased variance. predict and every other pass use the running statistics, which start at "
      "0 and 1. A training batch needs at least 2 rows, as PyTorch's does: fit refuses a batch_size "
      "that leaves a batch of one row before its first step.\n\n"
      "scale (1, features), starting at 1, and shift (1, features), starting at 0, are learnt; the "
      "running statistics are state, saved and pickled with the layer. The statistics are sums in "
      "double over the rows in order, the same bits however the engine cuts the batch and on every "
      "thread count.",
      "Builds the layer; it draws nothing from the shared generator.", batch_norm_raises},
     batch_norm_settings,
     true},
    batch_norm_parameters,
    batch_norm_state,
    false,
    {8, core::model_file_blocks_version},
    "batch normalisation",
    true,
    false,
    core::PredictStep::own,
    Activation::none,
    nullptr,
    batch_norm_onnx,
    {},
    &make_batch_norm,
    &batch_norm_arrays_problem,
    true,
    1,
};

// Tape::batch_norm while training, Tape::batch_norm_running otherwise.
class BatchNormLayer : public core::Layer {
public:
    static constexpr const core::LayerKind& declaration = batch_norm_kind;
    // Throws std::invalid_argument unless features ≥ 1, 0 ≤ momentum ≤ 1
    // and epsilon is positive, normal and finite.
    BatchNormLayer(int features, float momentum, float epsilon);
    // A layer holding these arrays; std::invalid_argument unless each is
    // 1 × features and every running variance is at least 0.
    BatchNormLayer(Matrix scale, Matrix shift, Matrix running_mean, Matrix running_variance, float momentum,
                   float epsilon);

    // Throws std::invalid_argument in training mode for an input of fewer than 2 rows; other modes
    // have no such limit.
    Node* forward(Tape& tape, Node* input) override;
    // Points into the layer itself, so the pointers are good only while the layer lives.
    // own_arrays appends state() to this list, which yields the order make_batch_norm expects.
    std::vector<Node*> parameters() override { return {&scale_, &shift_}; }
    // Kept out of parameters() so that they are saved with the layer without being listed as
    // something training optimises.
    std::vector<Node*> state() override { return {&running_mean_, &running_variance_}; }
    const core::LayerKind* kind() const override { return core::exact_kind<BatchNormLayer>(*this); }
    // Widening a float to double is exact, so the cast in make_batch_norm restores the same value:
    // a momentum of 0.1f is listed as 0.10000000149011612 and comes back as 0.1f.
    core::SettingValues settings() const override { return {double(features()), momentum_, epsilon_}; }
    std::optional<Eigen::Index> input_width() const override { return features(); }
    std::optional<Eigen::Index> output_width(Eigen::Index) const override { return features(); }

    // Taken from the scale instead of a separate count, so the two cannot disagree; the
    // constructor has ensured that the other arrays are equally wide.
    int features() const { return static_cast<int>(scale_.value.cols()); }

private:
    Node scale_, shift_;
    Node running_mean_, running_variance_;
    // By the declared update, a momentum of 0.1 moves a running mean of 0 to 0.1 * 5 + 0.9 * 0 =
    // 0.5 after a batch whose mean is 5.
    float momentum_, epsilon_;
};

// ---- layer normalisation --------------------------------------------------------

class LayerNormLayer;
std::shared_ptr<core::Layer> make_layer_norm(core::KindValues&& values);
std::string layer_norm_arrays_problem(const std::vector<Matrix>& arrays);
// Two settings only, so epsilon sits at index 1, where make_layer_norm reads it and settings()
// puts it.
inline constexpr core::Setting layer_norm_settings[] = {
    core::integer("features")
        .held_from(0, 0)
        .described("Number of features, an int >= 1: the columns of the input, and of the output."),
    core::number("epsilon", 1e-5f, "1e-5")
        .held_from(core::model_file_blocks_version, 1)
        .described("Added to the variance before its square root, finite and at least the smallest normal "
                   "float32, 1.1754944e-38 (training flushes smaller ones to zero). Default 1e-5 "
                   "(shown as 9.999999747378752e-06)."),
};
inline constexpr core::Raised layer_norm_raises[] = {
    {"TypeError", "a features that is not an int, or an epsilon that is not a number"},
    {"ValueError",
     "features below 1, an epsilon that is infinite, NaN or below the smallest normal float32: 'LayerNormLayer "
     "features must be at least 1, got 0'"},
    {"MemoryError", "memory running out"},
};
// With no state arrays, these two are the whole list that make_layer_norm receives, scale first.
inline constexpr core::ArrayDecl layer_norm_parameters[] = {
    {"scale", core::ParameterRole::scale, true},
    {"shift", core::ParameterRole::shift, true},
};
// Only epsilon needs passing on: the ONNX operator's default axis is the last one, which is the
// features of a row.
inline constexpr core::OnnxNode layer_norm_onnx[] = {
    {"LayerNormalization", {"input", "scale", "shift"}, nullptr, {{{"epsilon", "epsilon"}}}},
};
// The training and batch flags are false because a row's output depends on that row alone. A row
// of 2, 4, 6 has mean 4 and biased variance 8/3, so it normalises to about -1.22, 0, 1.22 before
// scale and shift. With one feature the value equals its mean, and the output is just the shift.
inline constexpr core::LayerKind layer_norm_kind{
    {"LayerNormLayer",
     {"Layer normalisation of every row, as PyTorch's LayerNorm over the last dimension:\n\n"
      "    output = scale * (x - mean) / sqrt(variance + epsilon) + shift\n\n"
      "with mean and variance the row's own mean and biased variance over its features, in training and "
      "in predict alike. scale (1, features), starting at 1, and shift (1, features), starting at 0, "
      "are learnt. The statistics are sums in double in an order fixed by the width, the same bits on "
      "every thread count and kernel variant. ONNX: LayerNormalization, of opset 17.",
      "Builds the layer; it draws nothing from the shared generator.", layer_norm_raises},
     layer_norm_settings,
     true},
    layer_norm_parameters,
    {},
    false,
    {9, core::model_file_blocks_version},
    "layer normalisation",
    false,
    false,
    core::PredictStep::own,
    Activation::none,
    nullptr,
    layer_norm_onnx,
    {},
    &make_layer_norm,
    &layer_norm_arrays_problem,
    false,
    1,
};

// Tape::layer_norm.
class LayerNormLayer : public core::Layer {
public:
    static constexpr const core::LayerKind& declaration = layer_norm_kind;
    // Throws std::invalid_argument unless features ≥ 1 and epsilon is
    // positive, normal and finite.
    LayerNormLayer(int features, float epsilon);
    // A layer holding these arrays; std::invalid_argument unless both are 1 × features.
    LayerNormLayer(Matrix scale, Matrix shift, float epsilon);

    Node* forward(Tape& tape, Node* input) override;
    std::vector<Node*> parameters() override { return {&scale_, &shift_}; }
    const core::LayerKind* kind() const override { return core::exact_kind<LayerNormLayer>(*this); }
    // Must keep the order of layer_norm_settings, since the values carry no names.
    core::SettingValues settings() const override { return {double(features()), epsilon_}; }
    std::optional<Eigen::Index> input_width() const override { return features(); }
    // The argument is ignored: normalising keeps the width, and the layer takes just one.
    std::optional<Eigen::Index> output_width(Eigen::Index) const override { return features(); }

    int features() const { return static_cast<int>(scale_.value.cols()); }

private:
    // Both are 1 x features once construction succeeds, one factor and one offset per column,
    // shared by all rows.
    Node scale_, shift_;
    float epsilon_;
};

}  // namespace velora::layers
