/*
 * Declares two embedding layers, each as a constant table that describes its kind and a class that
 * holds its arrays. A table's function pointers rebuild the layer from stored values and export
 * it, while settings() and parameters() on the class give those values back in the table's order.
 * Neither class stores its sizes; they follow from the shapes of the arrays. Both accept inputs
 * wider than the embedded features, which is why the output width depends on the input's.
 */
#pragma once

#include "layer.hpp"

#include <memory>
#include <vector>

namespace velora::layers {

// ---- PeriodicEmbedding ----------------------------------------------------------

class PeriodicEmbedding;
// Moves the matrices out of the values it is given, so they cannot be used again by the caller.
std::shared_ptr<core::Layer> make_periodic(core::KindValues&& values);
// Positions matter: settings() answers in this order, and make_periodic picks sigma at 2 and lite
// at 4. A setting inserted in the middle would shift both.
inline constexpr core::Setting periodic_settings[] = {
    core::integer("features")
        .held_from(0, 0)
        .described("How many of the input's first columns are embedded, an int >= 1; the columns after them "
                   "pass through."),
    core::integer("frequencies", 48, "48")
        .held_from(0, 0)
        .described("k, the learned frequencies of each feature, an int >= 1 (rtdl's n_frequencies). Default 48."),
    core::number("sigma", 0.01f, "0.01")
        .held_from(core::model_file_blocks_version, 1)
        .described("The scale of the frequencies' initial normal, truncated at +-3 sigma (rtdl's "
                   "frequency_init_scale), a finite normal float > 0. Default 0.01 (shown as float32)."),
    core::integer("dim", 24, "24")
        .held_from(0, 0)
        .described("The embedding of each feature, an int >= 1 (rtdl's d_embedding). Default 24."),
    core::flag("lite", false)
        .held_from(core::model_file_blocks_version, 1)
        .described("True: one dense layer shared by all features (rtdl's lite=True, the paper's PLR(lite)); "
                   "False: one per feature."),
};
inline constexpr core::Raised periodic_raises[] = {
    {"TypeError", "a size that is not an int, a sigma that is not a number or a lite that is not a bool"},
    {"ValueError", "a size below 1, or a sigma that is not a finite normal number above 0"},
    {"MemoryError", "arrays of more than 2147483647 values, or memory running out"},
};
// The order in which make_periodic takes the arrays and parameters() lists them; change all three
// together.
inline constexpr core::ArrayDecl periodic_parameters[] = {
    {"frequencies", core::ParameterRole::weights, false},
    {"weights", core::ParameterRole::weights, false},
    {"bias", core::ParameterRole::bias, false},
};
// The layer must really be a PeriodicEmbedding: the function casts to it without a check.
core::OnnxGraph periodic_onnx(const core::Layer& layer);
// Entries are positional. The null right after make_periodic sits where NTKDenseLayer's table has
// a function that checks array shapes; here the constructor taking arrays throws on a mismatch
// instead.
inline constexpr core::LayerKind periodic_kind{
    {"PeriodicEmbedding",
     {"Periodic embeddings of numerical features, as rtdl_num_embeddings.PeriodicEmbeddings (the PLR "
      "embeddings of \"On Embeddings for Numerical Features\"): each of the first `features` columns x "
      "becomes\n\n"
      "    relu([cos(2 pi c_1 x), ..., cos(2 pi c_k x), sin(2 pi c_1 x), ..., sin(2 pi c_k x)] @ W + b)\n\n"
      "with its own k learned frequencies c (frequencies, shape (features, k)) and its own dense layer "
      "(weights, shape (features * 2k, dim), feature j's rows j*2k ... j*2k + 2k - 1; bias, shape "
      "(features, dim)), or with lite=True one dense layer shared by all features (weights (2k, dim), "
      "bias (1, dim)). The output is the features' embeddings in order, dim values each, followed by "
      "the input's columns after the first `features`, unchanged. The frequencies start N(0, sigma**2) "
      "truncated at +-3 sigma, the dense weights and biases U(-1/sqrt(2k), 1/sqrt(2k)), all drawn from "
      "the shared generator (see set_seed), in that order. The cosine and sine are brevix's own, "
      "correctly rounded, of the angle 2 pi t for the float product t = c * x.",
      "Builds the layer and draws its arrays.", periodic_raises},
     periodic_settings,
     true},
    periodic_parameters,
    {},
    false,
    {12, core::model_file_blocks_version},
    "periodic embedding",
    false,
    false,
    core::PredictStep::own,
    Activation::none,
    nullptr,
    {},
    {},
    &make_periodic,
    nullptr,
    false,
    3,  // the angles, the dense output and its rectified copy
    {},
    nullptr,
    &periodic_onnx,
    "`Slice`, `Reshape`, `Mul`(frequencies), the fraction of a turn (`Round`, `Sub`), `Cos`, `Sin`, `Concat`, "
    "`MatMul`(weights), `Add`(bias), `Relu`, `Reshape`, `Concat` with the other columns",
};

// Its outputs per feature depend on lite only through which dense weights are applied; the shape
// of the result is the same in both modes.
class PeriodicEmbedding : public core::Layer {
public:
    static constexpr const core::LayerKind& declaration = periodic_kind;
    // Draws frequencies, weights and bias in turn from the generator, so building a layer changes
    // what later draws give.
    PeriodicEmbedding(int features, int frequencies, float sigma, int dim, bool lite);
    // A layer holding these arrays.
    PeriodicEmbedding(float sigma, bool lite, Matrix frequency_array, Matrix weights, Matrix bias);

    // Throws std::invalid_argument if the input has fewer columns than features(); the row count
    // is free.
    Node* forward(Tape& tape, Node* input) override;
    // The pointers refer to members and stay owned by the layer.
    std::vector<Node*> parameters() override { return {&frequencies_, &weights_, &bias_}; }
    const core::LayerKind* kind() const override { return core::exact_kind<PeriodicEmbedding>(*this); }
    // sigma_ widens from float to double without loss, so make_periodic's cast back to float
    // restores the same value.
    core::SettingValues settings() const override {
        return {double(features()), double(frequencies()), sigma_, double(dim()), lite_ ? 1.0 : 0.0};
    }
    // Empty when the width is below features(); otherwise features · dim plus the columns that
    // were not embedded.
    std::optional<Eigen::Index> output_width(Eigen::Index width) const override;

    // The frequency matrix has one row per feature in both modes, whereas lite weights have 2k
    // rows and say nothing about the number of features.
    int features() const { return static_cast<int>(frequencies_.value.rows()); }
    int frequencies() const { return static_cast<int>(frequencies_.value.cols()); }
    // Holds in both modes, since lite changes the rows of the weights and not their columns.
    int dim() const { return static_cast<int>(weights_.value.cols()); }
    bool lite() const { return lite_; }

private:
    // Matters only when the frequencies are first drawn; afterwards it is kept so that settings()
    // can report it.
    float sigma_;
    // Stored because the shapes cannot always tell: with one feature, the lite and per-feature
    // arrays have identical shapes.
    bool lite_;
    // In the drawing constructor the three nodes start out default-built and are assigned in its
    // body, after the size checks.
    Node frequencies_;
    Node weights_;
    Node bias_;
};

// ---- PBLDEmbedding ----------------------------------------------------------------

class PBLDEmbedding;
// As with make_periodic, the matrices are moved out and the sizes come from their shapes.
std::shared_ptr<core::Layer> make_pbld(core::KindValues&& values);
// One entry shorter than the periodic settings, with sigma again at index 2, where make_pbld reads
// it.
inline constexpr core::Setting pbld_settings[] = {
    core::integer("features")
        .held_from(0, 0)
        .described("How many of the input's first columns are embedded, an int >= 1; the columns after them "
                   "pass through."),
    core::integer("frequencies", 16, "16")
        .held_from(0, 0)
        .described("k, the cosines of each feature, an int >= 1 (pytabkit's plr_hidden_1). Default 16."),
    core::number("sigma", 0.1f, "0.1")
        .held_from(core::model_file_blocks_version, 1)
        .described("The scale of the frequencies' initial normal (pytabkit's plr_sigma), a finite normal float > "
                   "0. Default 0.1 (shown as float32)."),
    core::integer("dim", 3, "3")
        .held_from(0, 0)
        .described("The linear outputs of each feature, an int >= 1 (pytabkit's plr_hidden_2 - 1). Default 3."),
};
inline constexpr core::Raised pbld_raises[] = {
    {"TypeError", "a size that is not an int or a sigma that is not a number"},
    {"ValueError", "a size below 1, or a sigma that is not a finite normal number above 0"},
    {"MemoryError", "arrays of more than 2147483647 values, or memory running out"},
};
// Four arrays, phases second: make_pbld and parameters() use the same positions, and mixing up
// frequencies and phases would go unnoticed by the shape checks because both are (features, k).
inline constexpr core::ArrayDecl pbld_parameters[] = {
    {"frequencies", core::ParameterRole::weights, false},
    {"phases", core::ParameterRole::bias, false},
    {"weights", core::ParameterRole::weights, false},
    {"bias", core::ParameterRole::bias, false},
};
// Casts without a check, so it must be given a PBLDEmbedding.
core::OnnxGraph pbld_onnx(const core::Layer& layer);
// Positional like periodic_kind, and with the same null slot: shapes are checked by the
// constructor that takes the arrays.
inline constexpr core::LayerKind pbld_kind{
    {"PBLDEmbedding",
     {"RealMLP's PBLD embeddings of numerical features (periodic, bias, linear, densenet; pytabkit's "
      "num_emb_type='pbld'): each of the first `features` columns x becomes\n\n"
      "    [cos(2 pi w_1 x + b_1), ..., cos(2 pi w_k x + b_k)] @ W + c\n\n"
      "with its own k frequencies w (frequencies, shape (features, k)) and phases b (phases, "
      "(features, k)), and its own linear map without activation (weights, shape (features * k, dim), "
      "feature j's rows j*k ... j*k + k - 1; bias c, shape (features, dim)). The output is, as "
      "pytabkit's: the features' embeddings in order, dim values each, then the input itself, the "
      "embedded features included (x appended after all embeddings, not beside its own), so "
      "features * dim + the input's width values. The frequencies start N(0, sigma**2), the phases "
      "U[-pi, pi), the weights and biases U(-1/sqrt(k), 1/sqrt(k)), all drawn from the shared "
      "generator (see set_seed), in that order. The cosine is brevix's own, correctly rounded, of the "
      "angle 2 pi t + b for the float product t = w * x.",
      "Builds the layer and draws its arrays.", pbld_raises},
     pbld_settings,
     true},
    pbld_parameters,
    {},
    false,
    {13, core::model_file_blocks_version},
    "PBLD embedding",
    false,
    false,
    core::PredictStep::own,
    Activation::none,
    nullptr,
    {},
    {},
    &make_pbld,
    nullptr,
    false,
    3,  // the cosines, their sines and the linear output
    {},
    nullptr,
    &pbld_onnx,
    "`Slice`, `Reshape`, `Mul`(frequencies), the fraction of a turn (`Round`, `Sub`), `Mul`, `Add`(phases), `Cos`, "
    "`Transpose`, `MatMul`(weights), `Add`(bias), `Reshape`, `Concat` with the input",
};

// Each feature has its own phases and linear map, with no shared variant, so bias rows always
// equal the feature count.
class PBLDEmbedding : public core::Layer {
public:
    static constexpr const core::LayerKind& declaration = pbld_kind;
    // Checks all arguments first, then draws the four arrays in the order of their declaration
    // below.
    PBLDEmbedding(int features, int frequencies, float sigma, int dim);
    // A layer holding these arrays.
    PBLDEmbedding(float sigma, Matrix frequency_array, Matrix phases, Matrix weights, Matrix bias);

    // Needs at least features() columns and throws std::invalid_argument otherwise. The tape is
    // given pointers to the member nodes, so the layer must outlive its use.
    Node* forward(Tape& tape, Node* input) override;
    std::vector<Node*> parameters() override { return {&frequencies_, &phases_, &weights_, &bias_}; }
    const core::LayerKind* kind() const override { return core::exact_kind<PBLDEmbedding>(*this); }
    // Must match pbld_settings entry for entry.
    core::SettingValues settings() const override {
        return {double(features()), double(frequencies()), sigma_, double(dim())};
    }
    // Empty for an input that is too narrow; otherwise the full input width is added to features ·
    // dim.
    std::optional<Eigen::Index> output_width(Eigen::Index width) const override;

    int features() const { return static_cast<int>(frequencies_.value.rows()); }
    int frequencies() const { return static_cast<int>(frequencies_.value.cols()); }
    // From the weights, whose rows number features · frequencies: 3 features with 16 frequencies
    // and dim 3 hold 48x3.
    int dim() const { return static_cast<int>(weights_.value.cols()); }

private:
    // Not read by forward; it records the scale of the initial draw for settings().
    float sigma_;
    Node frequencies_;
    // In radians, added after the multiplication by 2π, and shaped like the frequencies.
    Node phases_;
    Node weights_;
    Node bias_;
};

}  // namespace velora::layers
