#pragma once

#include "layer.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace velora::layers {

// A layer that applies its kind's elementwise rule (core/activation_rules.hpp)
// to every element: it keeps the width of its input and has no parameters.
// What it computes is its kind and slope alone, so a file or a pickle that
// holds those holds the layer.
class ActivationLayer : public core::Layer {
public:
    Node* forward(Tape& tape, Node* input) final { return tape.activation(input, rule_, alpha_); }
    std::vector<Node*> parameters() final { return {}; }
    std::optional<Eigen::Index> output_width(Eigen::Index width) const final { return width; }

protected:
    // `alpha` is the rule's scalar, for a kind whose rule takes one.
    explicit ActivationLayer(Activation rule, float alpha = 0.0f) : rule_(rule), alpha_(alpha) {}
    float alpha() const { return alpha_; }

private:
    Activation rule_;
    float alpha_;
};

// A layer of an activation kind made from its settings: its rule's scalar,
// if it takes one.
template <typename Concrete>
std::shared_ptr<core::Layer> make_activation(core::KindValues&& values) {
    return core::make_from_settings<Concrete, core::Layer>(values.settings);
}

// The declaration of an activation kind: its class and documentation, its
// settings (the rule's scalar, if any), its model-file record, its rule and
// the ONNX nodes computing it.
template <typename Concrete>
constexpr core::LayerKind activation_kind(const char* class_name, core::Documentation doc,
                                          core::Span<core::Setting> settings, bool registered_after_model,
                                          core::FileRecord file, Activation rule, core::Span<core::OnnxNode> onnx) {
    return {{class_name, doc, settings, registered_after_model},
            {},
            {},
            false,
            file,
            nullptr,
            false,
            false,
            core::PredictStep::activation,
            rule,
            settings.size() > 0 ? settings[0].name : nullptr,
            onnx,
            {},
            &make_activation<Concrete>,
            nullptr};
}

// max(x, 0), keeping −0 and NaN.
class ReLULayer;
inline constexpr core::OnnxNode relu_onnx[] = {{"Relu", {"input"}}};
inline constexpr core::LayerKind relu_kind = activation_kind<ReLULayer>(
    "ReLULayer", {"Rectified linear unit, element by element: max(x, 0). No parameters.", "Builds the layer."}, {},
    false, {2, 1}, Activation::relu, relu_onnx);

class ReLULayer : public ActivationLayer {
public:
    static constexpr const core::LayerKind& declaration = relu_kind;
    ReLULayer() : ActivationLayer(Activation::relu) {}
    const core::LayerKind* kind() const override { return core::exact_kind<ReLULayer>(*this); }
};

// x if x > 0, else alpha · x.
class LeakyReLULayer;
inline constexpr core::Setting leaky_relu_settings[] = {
    core::number("alpha", 0.01f, "0.01")
        .described("Slope for inputs that are not positive, as float32. Default 0.01 (shown as "
                   "0.009999999776482582, the float32 value)."),
};
inline constexpr core::Raised leaky_relu_raises[] = {{"TypeError", "an alpha that is not a number"}};
inline constexpr core::OnnxNode leaky_relu_onnx[] = {{"LeakyRelu", {"input"}, nullptr, {{{"alpha", "alpha"}}}}};
inline constexpr core::LayerKind leaky_relu_kind = activation_kind<LeakyReLULayer>(
    "LeakyReLULayer",
    {"Leaky rectified linear unit, element by element: x if x > 0, else alpha * x. No parameters.", "Builds the layer.",
     leaky_relu_raises},
    leaky_relu_settings, false, {3, 1}, Activation::leaky_relu, leaky_relu_onnx);

class LeakyReLULayer : public ActivationLayer {
public:
    static constexpr const core::LayerKind& declaration = leaky_relu_kind;
    explicit LeakyReLULayer(float alpha) : ActivationLayer(Activation::leaky_relu, alpha) {}
    const core::LayerKind* kind() const override { return core::exact_kind<LeakyReLULayer>(*this); }
    core::SettingValues settings() const override { return {get_alpha()}; }
    float get_alpha() const { return alpha(); }
};

// tanh x.
class TanhLayer;
inline constexpr core::OnnxNode tanh_onnx[] = {{"Tanh", {"input"}}};
inline constexpr core::LayerKind tanh_kind = activation_kind<TanhLayer>(
    "TanhLayer",
    {"Hyperbolic tangent, element by element: tanh(x), in (-1, 1). No parameters.\n\n"
     "brevix computes it itself (in double, rounded once to float32: the correctly rounded value "
     "but within about 2**-50 of a midpoint between two floats), so the bits are the same on every "
     "machine. Its gradient is 1 - tanh(x)**2, from the output.",
     "Builds the layer."},
    {}, true, {5, 3}, Activation::tanh, tanh_onnx);

class TanhLayer : public ActivationLayer {
public:
    static constexpr const core::LayerKind& declaration = tanh_kind;
    TanhLayer() : ActivationLayer(Activation::tanh) {}
    const core::LayerKind* kind() const override { return core::exact_kind<TanhLayer>(*this); }
};

// The logistic function 1 / (1 + e⁻ˣ).
class SigmoidLayer;
inline constexpr core::OnnxNode sigmoid_onnx[] = {{"Sigmoid", {"input"}}};
inline constexpr core::LayerKind sigmoid_kind = activation_kind<SigmoidLayer>(
    "SigmoidLayer",
    {"Logistic sigmoid, element by element: 1 / (1 + exp(-x)), in [0, 1]. No parameters.\n\n"
     "brevix computes it itself (in double, rounded once to float32: the correctly rounded value "
     "but within about 2**-50 of a midpoint between two floats), so the bits are the same on every "
     "machine. Its gradient is s * (1 - s) with s the output.",
     "Builds the layer."},
    {}, true, {6, 3}, Activation::sigmoid, sigmoid_onnx);

class SigmoidLayer : public ActivationLayer {
public:
    static constexpr const core::LayerKind& declaration = sigmoid_kind;
    SigmoidLayer() : ActivationLayer(Activation::sigmoid) {}
    const core::LayerKind* kind() const override { return core::exact_kind<SigmoidLayer>(*this); }
};

}  // namespace velora::layers
