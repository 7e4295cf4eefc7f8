/*
 * Describes a dense layer with 1/√input scaling, both as a constant table and as a class. The
 * table lists the settings, arrays, errors and function pointers of the kind, and the class refers
 * back to it through declaration and kind(). Sizes are not stored: they are read from the shape of
 * the weights, so they cannot drift from the arrays. A non-null watch_ marks an initialisation in
 * progress, and forward behaves differently while it lasts.
 */
#pragma once

#include "layer.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace velora::layers {

class NTKDenseLayer;
// Takes the values by rvalue and moves the matrices out of them, so the caller's arrays are spent
// afterwards.
std::shared_ptr<core::Layer> make_ntk_dense(core::KindValues&& values);
std::string ntk_dense_arrays_problem(const std::vector<Matrix>& arrays);
// The order is a contract: settings() returns its values in this order and make_ntk_dense reads
// the flag at index 2.
inline constexpr core::Setting ntk_dense_settings[] = {
    core::integer("input").held_from(0, 0).described("Number of input features, an int >= 1."),
    core::integer("output").held_from(0, 0).described("Number of output features, an int >= 1."),
    core::flag("initialised", false)
        .not_taken()
        .held_from(core::model_file_blocks_version, 1)
        .described("Whether the first fit has initialised the layer from its training rows."),
};
inline constexpr core::Raised ntk_dense_raises[] = {
    {"TypeError", "a size that is not an int"},
    {"ValueError", "a size below 1"},
    {"MemoryError", "input * output above 2147483647, or memory running out"},
};
// Weights first, bias second: make_ntk_dense, ntk_dense_arrays_problem and parameters() rely on
// these positions.
inline constexpr core::ArrayDecl ntk_dense_parameters[] = {
    {"weights", core::ParameterRole::weights, false},
    {"bias", core::ParameterRole::bias, true},
};
core::OnnxGraph ntk_dense_onnx(const core::Layer& layer);
// The entries are positional, so each must stay in its slot. The functions whose addresses appear
// here have to be declared above.
inline constexpr core::LayerKind ntk_dense_kind{
    {"NTKDenseLayer",
     {"A fully connected layer in the neural-tangent-kernel parametrisation, as RealMLP's:\n\n"
      "    output = (input @ weights) / sqrt(input) + bias\n\n"
      "weights has shape (input, output), bias (1, output). The weights are drawn N(0, 1) from the "
      "shared generator (input * output draws, see set_seed) and the bias starts at zero. The first fit "
      "of a model holding the layer then initialises it from the training rows as RealMLP does "
      "(pytabkit's 'std' weights and 'he+5' biases): the rows go through the network in inference mode "
      "(no dropout) up to the layer, each output column of the weights is divided by the population "
      "standard deviation of its pre-activation over those rows (a column whose spread is 0 keeps its "
      "draw), and each bias is minus a random convex combination of its pre-activation at 5 random "
      "rows (the rows uniform, the weights Exponential(1) normalised to sum 1: 10 draws per output "
      "from the shared generator). It happens once: the layer records it (the setting initialised, "
      "which files and pickles keep), so a saved, loaded, pickled or refitted layer is not initialised "
      "again; a fit of no pass, or on no rows, does not initialise it.",
      "Builds the layer and draws its weights.", ntk_dense_raises},
     ntk_dense_settings,
     true},
    ntk_dense_parameters,
    {},
    false,
    {15, core::model_file_blocks_version},
    "NTK dense",
    false,
    false,
    core::PredictStep::own,
    Activation::none,
    nullptr,
    {},
    {},
    &make_ntk_dense,
    &ntk_dense_arrays_problem,
    false,
    1,  // the scaled gradient
    {},
    nullptr,
    &ntk_dense_onnx,
    "`Gemm`(input, weights, bias, alpha=1/sqrt(input))",
};

// output = (input · weights) · (1/√input) + bias; weights input × output drawn
// N(0, 1), bias 1 × output, zero; both set from the training rows at the
// first fit (core::InitialisedFromData).
class NTKDenseLayer : public core::Layer, public core::InitialisedFromData {
public:
    static constexpr const core::LayerKind& declaration = ntk_dense_kind;
    // Leaves initialised_ at its default of false, so the layer still waits for its first fit.
    NTKDenseLayer(int input, int output);
    // A layer holding these values, initialised from data or not.
    NTKDenseLayer(Matrix weights, Matrix bias, bool initialised);

    // Adds no watching cost beyond a null test once the layer is initialised.
    Node* forward(Tape& tape, Node* input) override;
    // Points into this object, so the pointers are good only while the layer lives.
    std::vector<Node*> parameters() override { return {&weights_, &bias_}; }
    const core::LayerKind* kind() const override { return core::exact_kind<NTKDenseLayer>(*this); }
    // Undrawn from any stored copy: a fresh layer with 4x3 weights reports {4, 3, 0}, and {4, 3,
    // 1} after finish.
    core::SettingValues settings() const override {
        return {double(input_size()), double(output_size()), initialised_ ? 1.0 : 0.0};
    }
    std::optional<Eigen::Index> input_width() const override { return input_size(); }
    // The argument is ignored because the width is fixed by the weights; an input that does not
    // fit is left to the check in forward.
    std::optional<Eigen::Index> output_width(Eigen::Index) const override { return output_size(); }
    // Hands out the begin, finish and abandon interface of this same object; ownership stays with
    // the layer.
    core::InitialisedFromData* initialised_from_data() override { return this; }

    bool initialised() const override { return initialised_; }
    // rows is the total over all the forwards to come, not one batch. A picked row that never
    // arrives would count as 0 in its bias.
    void begin(std::uint64_t rows, std::mt19937& rng) override;
    // Needs a preceding begin, since it dereferences the watch without a test.
    void finish() override;
    // Ends the watch without using what it gathered; does nothing if there is none.
    void abandon() override;

    int input_size() const { return static_cast<int>(weights_.value.rows()); }
    int output_size() const { return static_cast<int>(weights_.value.cols()); }
    // 1/√input rounded to float: the factor of the product.
    float factor() const;

private:
    // Requires watch_ to be set, which forward tests before calling.
    void watch(const Matrix& output);

    // Declared before bias_ so that it is built first: its size checks then precede the allocation
    // of the bias.
    Node weights_;
    Node bias_;
    bool initialised_ = false;
    // While the first fit initialises it (begin to finish): the rows seen,
    // each output column's sum and sum of squares over them, and the 5 rows
    // each bias is drawn from with their weights and, once seen, values.
    struct Watch {
        // Serves as the index of the next batch's first row and, in finish, as the divisor of the
        // means.
        std::uint64_t rows_seen = 0;
        std::vector<double> sums, squares;
        std::vector<std::uint64_t> picked_rows;  // output u's k-th at 5u + k
        // The weights are stored raw; finish divides each by the sum of its output's five.
        std::vector<double> picked_weights, picked_values;
    };
    // Null outside an initialisation.
    std::unique_ptr<Watch> watch_;
};

}  // namespace velora::layers
