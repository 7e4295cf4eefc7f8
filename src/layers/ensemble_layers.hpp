/*
 * Declares the layers that start an ensemble and run its members, each beside the constant tables
 * that describe it. EnsembleLayer multiplies the rows by its k; MemberScale and MemberDense placed
 * after it need a row count their own k divides. Those two store no sizes: they derive them from
 * their parameter matrices, so sizes and values cannot drift apart. Each kind table ties a class
 * to its settings, its parameter names, the function that rebuilds it and the one that exports it.
 */
#pragma once

// TabM-mini's ensemble of k members sharing their weights: EnsembleLayer
// repeats each row for the members, MemberScale scales each member's rows by
// its own factors and MemberDense gives each member a dense layer of its own.
// Rows go member by member: an input of n rows repeated for k members is k·n
// rows, member m's the rows m·n … m·n + n − 1 (core/tape.hpp).

#include "layer.hpp"

#include <memory>
#include <vector>

namespace velora::layers {

// ---- EnsembleLayer ----------------------------------------------------------------

class EnsembleLayer;
// Declared before ensemble_kind, which stores its address; the class has to follow the table,
// because its declaration member refers to it.
std::shared_ptr<core::Layer> make_ensemble(core::KindValues&& values);
// The one entry matches the constructor's argument and the value settings() returns.
inline constexpr core::Setting ensemble_settings[] = {
    core::integer("k")
        .held_from(core::model_file_blocks_version, 1)
        .described("The number of members, an int >= 1 (tabm's k)."),
};
inline constexpr core::Raised ensemble_raises[] = {
    {"TypeError", "a k that is not an int"},
    {"ValueError", "a k below 1"},
};
// Expects an EnsembleLayer: the definition casts without checking the type.
core::OnnxGraph ensemble_onnx(const core::Layer& layer);
// Filled by position, so every placeholder counts. The "k" near the end repeats the name of the
// setting above and must follow it if it is renamed; the two member-wise kinds have nullptr in
// that place.
inline constexpr core::LayerKind ensemble_kind{
    {"EnsembleLayer",
     {"The start of an ensemble of k members sharing their weights (TabM's EnsembleView): each row of "
      "the input is repeated for the k members, member by member (an input of n rows gives k * n: every "
      "row for member 0, then every row for member 1, ...). The layers after it run on all k * n rows; "
      "MemberScale and MemberDense give each member parameters of its own.\n\n"
      "A model whose network holds one is an ensemble: while training, the loss is the mean over the "
      "members and the rows, the targets and sample weights repeated for each member (tabm's "
      "repeat_interleave); predict (and the ONNX export) averages the members as the compiled loss "
      "says: SoftmaxCrossEntropyLoss averages the members' softmax probabilities and gives their "
      "logarithm (a softmax of it gives the averaged probabilities back), BinaryCrossEntropyLoss "
      "averages the members' logistic probabilities p and gives the logit ln(p / (1 - p)) of the mean, "
      "PoissonLoss averages the rates exp(z) and gives the logarithm of the mean, MSELoss averages the "
      "outputs; fit's validation loss is the loss of that prediction. Nested ensembles multiply their "
      "members. No parameters.",
      "Builds the layer.", ensemble_raises},
     ensemble_settings,
     true},
    {},
    {},
    false,
    {20, core::model_file_blocks_version},
    "ensemble",
    false,
    false,
    core::PredictStep::own,
    Activation::none,
    nullptr,
    {},
    {},
    &make_ensemble,
    nullptr,
    false,
    0,
    {},
    "k",
    &ensemble_onnx,
    "`Tile`(input, repeats k, 1)",
};

// Holds nothing but the count and changes only the number of rows. Two in a row multiply: k = 2
// followed by k = 3 turns n rows into 6n.
class EnsembleLayer : public core::Layer {
public:
    static constexpr const core::LayerKind& declaration = ensemble_kind;
    explicit EnsembleLayer(int k);

    // Accepts any number of rows, unlike the member-wise layers, since the rows are not yet
    // grouped.
    Node* forward(Tape& tape, Node* input) override { return tape.repeat_rows(input, k_); }
    std::vector<Node*> parameters() override { return {}; }
    const core::LayerKind* kind() const override { return core::exact_kind<EnsembleLayer>(*this); }
    // Settings carry numbers as doubles, which hold every 32-bit int exactly.
    core::SettingValues settings() const override { return {double(k_)}; }
    // The extra rows do not show here, because only columns count as width.
    std::optional<Eigen::Index> output_width(Eigen::Index width) const override { return width; }
    int k() const { return k_; }

private:
    // At least 1, checked in the constructor.
    int k_;
};

// ---- MemberScale --------------------------------------------------------------------

class MemberScale;
std::shared_ptr<core::Layer> make_member_scale(core::KindValues&& values);
// make_member_scale reads chunks and normal by their positions, 2 and 3, and settings() returns
// its values in this order too, so a new entry in the middle would break both.
inline constexpr core::Setting member_scale_settings[] = {
    core::integer("k").held_from(0, 0).described("The number of members, an int >= 1."),
    core::integer("features").held_from(0, 0).described("Number of features, an int >= 1."),
    core::integers("chunks", "()")
        .keyword_only()
        .held_from(core::model_file_blocks_version, 1)
        .described("Keyword only. The widths of consecutive groups of columns that start with one value per "
                   "member (tabm's d_features: an embedded feature's columns, a categorical's one-hot "
                   "columns), ints >= 1 summing to features; empty, the default, for every column its own."),
    core::flag("normal", false)
        .keyword_only()
        .held_from(core::model_file_blocks_version, 1)
        .described("Keyword only. True to start from N(0, 1) draws, as tabm does when numeric embeddings "
                   "precede the scaling; False, the default, from random signs."),
};
// A chunk list of the wrong sum is reported before a bad k or features, because chunks_ is
// initialised first.
inline constexpr core::Raised member_scale_raises[] = {
    {"TypeError", "a size that is not an int, chunks that are not a list of ints, a normal that is not a bool"},
    {"ValueError", "a size below 1, a chunk below 1, or chunks that do not sum to features"},
    {"MemoryError", "k * features above 2147483647, or memory running out"},
};
// The name must match the tensor that member_scale_onnx reshapes.
inline constexpr core::ArrayDecl member_scale_parameters[] = {{"scales", core::ParameterRole::scale, false}};
core::OnnxGraph member_scale_onnx(const core::Layer& layer);
// The entry after make_member_scale is null, so this kind offers no array check there; the
// constructor that takes the scales does the checking.
inline constexpr core::LayerKind member_scale_kind{
    {"MemberScale",
     {"A learned scale per member and feature, without a bias (TabM-mini's ElementwiseAffine): member "
      "m's rows are multiplied column by column by row m of scales, shape (k, features). Its input must "
      "hold the k members' rows, as an EnsembleLayer(k) gives them (a number of rows that is a "
      "multiple of k).\n\n"
      "The scales start, as tabm's, at -1 or +1 with equal odds (random signs) or, with normal=True, "
      "N(0, 1), one value per member and chunk of columns repeated over the chunk, drawn from the "
      "shared generator (see set_seed) chunk by chunk, member by member.",
      "Builds the layer and draws its scales.", member_scale_raises},
     member_scale_settings,
     true},
    member_scale_parameters,
    {},
    false,
    {21, core::model_file_blocks_version},
    "member scale",
    false,
    false,
    core::PredictStep::own,
    Activation::none,
    nullptr,
    {},
    {},
    &make_member_scale,
    nullptr,
    false,
    0,
    {},
    nullptr,
    &member_scale_onnx,
    "`Reshape`(input, (k, -1, features)), `Mul`(scales as (k, 1, features)), `Reshape`",
};

// Chunks and the normal flag only shape the starting values. After construction forward uses
// scales_ alone, so columns that began with one shared value are separate entries of the matrix;
// the two settings are kept so that settings() can report them.
class MemberScale : public core::Layer {
public:
    static constexpr const core::LayerKind& declaration = member_scale_kind;
    // Draws from the shared generator, so building a layer moves the sequence for whatever draws
    // next.
    MemberScale(int k, int features, std::vector<int> chunks, bool normal);
    // A layer holding these scales (k × features).
    MemberScale(std::vector<int> chunks, bool normal, Matrix scales);

    Node* forward(Tape& tape, Node* input) override;
    std::vector<Node*> parameters() override { return {&scales_}; }
    const core::LayerKind* kind() const override { return core::exact_kind<MemberScale>(*this); }
    // The flag is written as 1 or 0, which make_member_scale turns back with a comparison to 0.
    core::SettingValues settings() const override {
        return {double(k()), double(features()), chunks_, normal_ ? 1.0 : 0.0};
    }
    // Fixed by the number of scale columns, where EnsembleLayer leaves its input width open.
    std::optional<Eigen::Index> input_width() const override { return features(); }
    // Ignores the width it is given; forward's check_takes is what looks at the actual input.
    std::optional<Eigen::Index> output_width(Eigen::Index) const override { return features(); }
    // Read from the matrix, one row per member, so there is no separate count to keep in step.
    int k() const { return static_cast<int>(scales_.value.rows()); }
    int features() const { return static_cast<int>(scales_.value.cols()); }

private:
    // Has to stay ahead of scales_: one constructor draws the scales from the checked chunks_, and
    // the other reads the matrix's width for this check before moving the matrix.
    std::vector<int> chunks_;
    bool normal_;
    // One row per member and one column per feature, both at least 1.
    Node scales_;
};

// ---- MemberDense ----------------------------------------------------------------------

class MemberDense;
std::shared_ptr<core::Layer> make_member_dense(core::KindValues&& values);
// Shared by the kind table and the constructor, so both apply the same shape rule. It returns the
// problem as text that reads on after the layer's name, and an empty string when there is none.
std::string member_dense_arrays_problem(const std::vector<Matrix>& arrays);
// Used for drawing a new layer; make_member_dense ignores them and relies on the shapes of the
// arrays.
inline constexpr core::Setting member_dense_settings[] = {
    core::integer("k").held_from(0, 0).described("The number of members, an int >= 1."),
    core::integer("input").held_from(0, 0).described("Number of input features, an int >= 1."),
    core::integer("output").held_from(0, 0).described("Number of output features, an int >= 1."),
};
// The weight matrix is the larger of the two, as its k * input rows are never fewer than the
// bias's k, so its size sets the limit.
inline constexpr core::Raised member_dense_raises[] = {
    {"TypeError", "a size that is not an int"},
    {"ValueError", "a size below 1"},
    {"MemoryError", "k * input * output above 2147483647, or memory running out"},
};
// Weights come before bias here, in parameters(), in make_member_dense and in the array check,
// which index by position. The names are also the tensor names in the ONNX graph.
inline constexpr core::ArrayDecl member_dense_parameters[] = {
    {"weights", core::ParameterRole::weights, false},
    {"bias", core::ParameterRole::bias, false},
};
core::OnnxGraph member_dense_onnx(const core::Layer& layer);
// Unlike the other kinds in this header it fills the array-check entry, because two arrays can
// disagree with each other without any setting being involved.
inline constexpr core::LayerKind member_dense_kind{
    {"MemberDense",
     {"A dense layer per member (tabm's LinearEnsemble): member m's rows go through its own weights and "
      "bias, output = input @ weights_m + bias_m. weights has shape (k * input, output), member m's rows "
      "m*input ... m*input + input - 1; bias (k, output). Its input must hold the k members' rows, as "
      "an EnsembleLayer(k) gives them. Both start U(-1/sqrt(input), 1/sqrt(input)), as tabm's, drawn "
      "from the shared generator (see set_seed), the weights first.",
      "Builds the layer and draws its weights and biases.", member_dense_raises},
     member_dense_settings,
     true},
    member_dense_parameters,
    {},
    false,
    {22, core::model_file_blocks_version},
    "member dense",
    false,
    false,
    core::PredictStep::own,
    Activation::none,
    nullptr,
    {},
    {},
    &make_member_dense,
    &member_dense_arrays_problem,
    false,
    0,
    {},
    nullptr,
    &member_dense_onnx,
    "`Reshape`(input, (k, -1, input)), `MatMul`(weights as (k, input, output)), `Add`(bias as (k, 1, output)), "
    "`Reshape`",
};

// Keeps the weights of all members stacked in one matrix, so an optimiser sees two parameters
// whatever k is. Member m's block starts at row m * input_size().
class MemberDense : public core::Layer {
public:
    static constexpr const core::LayerKind& declaration = member_dense_kind;
    MemberDense(int k, int input, int output);
    // A layer holding these values: weights (k · input) × output, bias k × output.
    MemberDense(Matrix weights, Matrix bias);

    Node* forward(Tape& tape, Node* input) override;
    // Points at the members themselves, so the pointers hold only while the layer exists.
    std::vector<Node*> parameters() override { return {&weights_, &bias_}; }
    const core::LayerKind* kind() const override { return core::exact_kind<MemberDense>(*this); }
    // All three values are worked out from the matrices, so a layer built from arrays reports the
    // right sizes as well.
    core::SettingValues settings() const override { return {double(k()), double(input_size()), double(output_size())}; }
    std::optional<Eigen::Index> input_width() const override { return input_size(); }
    std::optional<Eigen::Index> output_width(Eigen::Index) const override { return output_size(); }
    // Taken from the bias because the weights alone are ambiguous: 12 rows could be 4 members of 3
    // inputs or 3 members of 4.
    int k() const { return static_cast<int>(bias_.value.rows()); }
    // The division is exact and its divisor at least 1, since both constructors ensure k * input
    // weight rows for k bias rows. With 12 weight rows and 4 bias rows it gives 3.
    int input_size() const { return static_cast<int>(weights_.value.rows() / bias_.value.rows()); }
    int output_size() const { return static_cast<int>(weights_.value.cols()); }

private:
    Node weights_;
    // One row per member, as wide as the weights; its row count is what k() returns, so it must
    // not be resized apart from weights_.
    Node bias_;
};

}  // namespace velora::layers
