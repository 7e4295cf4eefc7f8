/*
 * Declares the per-feature scale layer and the kind that describes it: its setting, its parameter
 * array, its errors and its factory. The layer holds one node of shape 1 × features, and its
 * widths, its settings and its parameters are all read from that node, so they cannot disagree.
 */
#pragma once

#include "layer.hpp"

#include <memory>
#include <vector>

namespace velora::layers {

class ScaleLayer;
std::shared_ptr<core::Layer> make_scale(core::KindValues&& values);
inline constexpr core::Setting scale_settings[] = {
    core::integer("features")
        .held_from(0, 0)
        .described("Number of features, an int >= 1: the columns of the input, each scaled by its own factor."),
};
inline constexpr core::Raised scale_raises[] = {
    {"TypeError", "features that is not an int"},
    {"ValueError", "features below 1"},
};
inline constexpr core::ArrayDecl scale_parameters[] = {{"scale", core::ParameterRole::scale, false}};
inline constexpr core::OnnxNode scale_onnx[] = {{"Mul", {"input", "scale"}}};
inline constexpr core::LayerKind scale_kind{
    {"ScaleLayer",
     {"A learned scale per feature: output = input * scale, column by column (RealMLP's front scaling).\n\n"
      "scale has shape (1, features) and starts at 1. It draws nothing from the shared generator.",
      "Builds the layer.", scale_raises},
     scale_settings,
     true},
    scale_parameters,
    {},
    false,
    {14, core::model_file_blocks_version},
    "scale",
    false,
    false,
    core::PredictStep::own,
    Activation::none,
    nullptr,
    scale_onnx,
    {},
    &make_scale,
    nullptr,
};

// output(i, j) = input(i, j) · scale(0, j); scale 1 × features, starting at 1.
class ScaleLayer : public core::Layer {
public:
    static constexpr const core::LayerKind& declaration = scale_kind;
    explicit ScaleLayer(int features);
    // A layer holding this scale (1 × features).
    explicit ScaleLayer(Matrix scale);

    Node* forward(Tape& tape, Node* input) override;
    // Points into this object, so the pointer is good only while the layer lives.
    std::vector<Node*> parameters() override { return {&scale_}; }
    const core::LayerKind* kind() const override { return core::exact_kind<ScaleLayer>(*this); }
    // Keeps the order of scale_settings, because layer_text pairs value i with setting i.
    core::SettingValues settings() const override { return {double(features())}; }
    std::optional<Eigen::Index> input_width() const override { return features(); }
    // Ignores the width passed in: the scale's own column count decides.
    std::optional<Eigen::Index> output_width(Eigen::Index) const override { return features(); }
    int features() const { return static_cast<int>(scale_.value.cols()); }

private:
    Node scale_;
};

}  // namespace velora::layers
