#pragma once

#include "layer.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velora::layers {

class DenseLayer;
std::shared_ptr<core::Layer> make_dense(core::KindValues&& values);
std::string dense_arrays_problem(const std::vector<Matrix>& arrays);
inline constexpr core::Setting dense_settings[] = {
    core::integer("input_size")
        .position_only()
        .held_from(0, 0)
        .described("Number of input features, an int >= 0: the columns of the input batch."),
    core::integer("output_size").position_only().held_from(0, 0).described("Number of output features, an int >= 0."),
};
inline constexpr core::Raised dense_raises[] = {
    {"TypeError", "a size that is not an int (floats, also NumPy floats, are refused), or sizes passed by keyword"},
    {"ValueError", "a negative size"},
    {"MemoryError", "input_size * output_size above 2147483647, or memory running out"},
};
inline constexpr core::ArrayDecl dense_parameters[] = {
    {"weights", core::ParameterRole::weights, false},
    {"bias", core::ParameterRole::bias, true},
};
inline constexpr core::OnnxNode dense_onnx[] = {{"Gemm", {"input", "weights", "bias"}}};
inline constexpr core::LayerKind dense_kind{
    {"DenseLayer",
     {"A fully connected layer: output = input @ weights + bias.\n\n"
      "weights has shape (input_size, output_size) and starts Glorot-uniform in [-limit, limit), "
      "limit = sqrt(6 / (input_size + output_size)), drawn from the shared generator (see set_seed); "
      "bias has shape (1, output_size) and starts at zero. DenseLayer.from_parameters builds one "
      "from given values instead. The only layer with parameters.",
      "Builds the layer and draws its initial weights (input_size * output_size draws).\n\n"
      "Both sizes are positional only.",
      dense_raises},
     dense_settings,
     false},
    dense_parameters,
    {},
    false,
    {1, 1},
    "dense",
    false,
    false,
    core::PredictStep::product,
    Activation::none,
    nullptr,
    dense_onnx,
    {},
    &make_dense,
    &dense_arrays_problem,
};

// output = input · weights + bias; weights input_size × output_size, Glorot-uniform
// from the shared generator; bias 1 × output_size, zero.
class DenseLayer : public core::Layer {
public:
    static constexpr const core::LayerKind& declaration = dense_kind;
    DenseLayer(int input_size, int output_size);
    // A layer holding these values, drawing nothing from the shared generator.
    // Throws std::invalid_argument unless bias is 1 × the width of weights.
    DenseLayer(Matrix initial_weights, Matrix initial_bias);

    Node* forward(Tape& tape, Node* input) override;
    std::vector<Node*> parameters() override;
    const core::LayerKind* kind() const override { return core::exact_kind<DenseLayer>(*this); }
    core::SettingValues settings() const override { return {double(input_size()), double(output_size())}; }
    std::optional<Eigen::Index> input_width() const override { return input_size(); }
    std::optional<Eigen::Index> output_width(Eigen::Index) const override { return output_size(); }

    const Matrix& get_weights() const { return weights.value; }
    const Matrix& get_bias() const { return bias.value; }

    // Copy new values in; std::invalid_argument naming both shapes unless the
    // shape is input_size × output_size, respectively 1 × output_size.
    void set_weights(const Eigen::Ref<const Matrix>& values);
    void set_bias(const Eigen::Ref<const Matrix>& values);

    // The weights packed as predict's products read them: packed at the first
    // call and kept, one copy, until the weights change (their node's version
    // moves on), then packed afresh at the next call. Several threads may ask
    // at once while none writes the weights: one packs, the others wait for
    // its copy. Only in a child forked while a thread of its parent held the
    // copy does a call pack a copy of its own, for that call alone.
    std::shared_ptr<const PackedWeights> packed_weights() const override;

    int input_size() const { return static_cast<int>(weights.value.rows()); }
    int output_size() const { return static_cast<int>(weights.value.cols()); }

private:
    void initialise_weights();

    Node weights;
    Node bias;
    // Who holds `packed` and `packed_version`: 0 for nobody, else the fork
    // generation of the holder's process plus one (see packed_weights). A
    // caller sets it from 0 (acquire), reads or replaces both, and sets it back
    // to 0 (release).
    mutable std::atomic<std::uint64_t> packed_holder{0};
    mutable std::shared_ptr<const PackedWeights> packed;  // null until the first call
    mutable std::uint64_t packed_version = 0;             // the weights' version it holds
};

}  // namespace velora::layers
