#pragma once

#include "layer.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velora::layers {

// A layer that applies its kind's elementwise rule f (core/activation_rules.hpp)
// to every element: it keeps the width of its input. A parametric one learns
// one mix per feature, starting at 1, and gives x + mix · (f(x) − x), as
// RealMLP's parametric activations do; its mix takes the width of its input
// once the network's widths are known (Layer::awaits_width), and until then
// a pass that trains nothing computes with a mix of ones it does not keep.
// What it computes is its kind, its slope and its mix alone, so a file or a
// pickle that holds those holds the layer.
class ActivationLayer : public core::Layer {
public:
    Node* forward(Tape& tape, Node* input) final;
    std::vector<Node*> parameters() final;
    std::optional<Eigen::Index> input_width() const final;
    std::optional<Eigen::Index> output_width(Eigen::Index width) const final { return width; }
    bool awaits_width() const final { return awaiting_; }
    // Ones, `width` of them; nothing for a layer that awaits no width.
    void take_width(Eigen::Index width) final;

    bool parametric() const { return parametric_; }
    // A parametric layer's mix as a file or a pickled state holds it: one row,
    // empty while the layer awaits its width. std::invalid_argument for any
    // other shape, or for a layer that is not parametric. Before the layer is
    // shared: it is part of making one.
    void adopt_mix(Matrix mix);

protected:
    // `alpha` is the rule's scalar, for a kind whose rule takes one.
    ActivationLayer(Activation rule, float alpha, bool parametric);
    float alpha() const { return alpha_; }

private:
    Activation rule_;
    float alpha_;
    bool parametric_;
    // The mix, 1 × width; 1 × 0 while awaiting. Only what changes the model
    // writes them (a compile, fit or loss_and_gradients: take_width), never a
    // predict, so predicts on several threads read them as any parameter.
    Node mix_;
    bool awaiting_;
};

// A layer of an activation kind made from its settings (the rule's scalar, if
// it takes one, and `parametric`) and, for a parametric one, its mix.
template <typename Concrete>
std::shared_ptr<core::Layer> make_activation(core::KindValues&& values) {
    std::shared_ptr<core::Layer> layer = core::make_from_settings<Concrete, core::Layer>(values.settings);
    if (!values.arrays.empty()) static_cast<ActivationLayer&>(*layer).adopt_mix(std::move(values.arrays[0]));
    return layer;
}

std::string mix_problem(const std::vector<Matrix>& arrays);

// The setting every activation kind takes last, keyword only, held from the
// blocks' file version and from the given pickled-state version.
constexpr core::Setting parametric_setting(std::int64_t pickle_version) {
    return core::flag("parametric", false)
        .keyword_only()
        .held_from(core::model_file_blocks_version, pickle_version)
        .described(
            "Keyword only. True: the layer learns one mix per input feature, starting at 1, and gives "
            "x + mix * (f(x) - x), as RealMLP's parametric activations do; the mix takes the width of the "
            "layer's input when the model compiles (where the layers before it fix that width) or first trains, "
            "and trains with the other parameters (a predict before then computes with a mix of ones). Default "
            "False: f(x), no parameters.");
}

// A parametric activation's one parameter, a per-feature scale.
inline constexpr core::ArrayDecl activation_parameters[] = {{"mix", core::ParameterRole::scale, true, "parametric"}};

// An activation kind's ONNX nodes: its function's own, the last of them named
// "activated", then for a parametric layer input + mix · (activated − input).
template <std::size_t n>
constexpr std::array<core::OnnxNode, n + 3> activation_onnx(const core::OnnxNode (&own)[n]) {
    std::array<core::OnnxNode, n + 3> nodes{};
    for (std::size_t i = 0; i < n; ++i) nodes[i] = own[i];
    nodes[n - 1].output = "activated";
    nodes[n] = {"Sub", {"activated", "input"}, "change", {}, "parametric"};
    nodes[n + 1] = {"Mul", {"change", "mix"}, "mixed", {}, "parametric"};
    nodes[n + 2] = {"Add", {"input", "mixed"}, nullptr, {}, "parametric"};
    return nodes;
}

// The declaration of an activation kind: its class and documentation, its
// settings (the rule's scalar, if it takes one, then `parametric`), its
// model-file record, its rule and the ONNX nodes computing it.
template <typename Concrete>
constexpr core::LayerKind activation_kind(const char* class_name, core::Documentation doc,
                                          core::Span<core::Setting> settings, bool registered_after_model,
                                          core::FileRecord file, Activation rule, core::Span<core::OnnxNode> onnx,
                                          core::Span<core::OnnxConstant> onnx_constants = {}) {
    return {{class_name, doc, settings, registered_after_model},
            activation_parameters,
            {},
            false,
            file,
            nullptr,
            false,
            false,
            core::PredictStep::activation,
            rule,
            settings.size() > 1 ? settings[0].name : nullptr,  // the scalar, before `parametric`
            onnx,
            onnx_constants,
            &make_activation<Concrete>,
            &mix_problem};
}

// max(x, 0), keeping −0 and NaN.
class ReLULayer;
inline constexpr core::Setting relu_settings[] = {parametric_setting(2)};
inline constexpr core::OnnxNode relu_function_onnx[] = {{"Relu", {"input"}}};
inline constexpr auto relu_onnx = activation_onnx(relu_function_onnx);
inline constexpr core::LayerKind relu_kind = activation_kind<ReLULayer>(
    "ReLULayer",
    {"Rectified linear unit, element by element: max(x, 0). No parameters unless parametric.", "Builds the layer."},
    relu_settings, false, {2, 1}, Activation::relu, relu_onnx);

class ReLULayer : public ActivationLayer {
public:
    static constexpr const core::LayerKind& declaration = relu_kind;
    explicit ReLULayer(bool parametric = false) : ActivationLayer(Activation::relu, 0.0f, parametric) {}
    const core::LayerKind* kind() const override { return core::exact_kind<ReLULayer>(*this); }
    core::SettingValues settings() const override { return {double(parametric())}; }
};

// x if x > 0, else alpha · x.
class LeakyReLULayer;
inline constexpr core::Setting leaky_relu_settings[] = {
    core::number("alpha", 0.01f, "0.01")
        .described("Slope for inputs that are not positive, as float32. Default 0.01 (shown as "
                   "0.009999999776482582, the float32 value)."),
    parametric_setting(2),
};
inline constexpr core::Raised leaky_relu_raises[] = {{"TypeError", "an alpha that is not a number"}};
inline constexpr core::OnnxNode leaky_relu_function_onnx[] = {
    {"LeakyRelu", {"input"}, nullptr, {{{"alpha", "alpha"}}}}};
inline constexpr auto leaky_relu_onnx = activation_onnx(leaky_relu_function_onnx);
inline constexpr core::LayerKind leaky_relu_kind = activation_kind<LeakyReLULayer>(
    "LeakyReLULayer",
    {"Leaky rectified linear unit, element by element: x if x > 0, else alpha * x. No parameters unless "
     "parametric.",
     "Builds the layer.", leaky_relu_raises},
    leaky_relu_settings, false, {3, 1}, Activation::leaky_relu, leaky_relu_onnx);

class LeakyReLULayer : public ActivationLayer {
public:
    static constexpr const core::LayerKind& declaration = leaky_relu_kind;
    explicit LeakyReLULayer(float alpha, bool parametric = false)
        : ActivationLayer(Activation::leaky_relu, alpha, parametric) {}
    const core::LayerKind* kind() const override { return core::exact_kind<LeakyReLULayer>(*this); }
    core::SettingValues settings() const override { return {get_alpha(), double(parametric())}; }
    float get_alpha() const { return alpha(); }
};

// tanh x.
class TanhLayer;
inline constexpr core::Setting tanh_settings[] = {parametric_setting(2)};
inline constexpr core::OnnxNode tanh_function_onnx[] = {{"Tanh", {"input"}}};
inline constexpr auto tanh_onnx = activation_onnx(tanh_function_onnx);
inline constexpr core::LayerKind tanh_kind = activation_kind<TanhLayer>(
    "TanhLayer",
    {"Hyperbolic tangent, element by element: tanh(x), in (-1, 1). No parameters unless parametric.\n\n"
     "brevix computes it itself (in double, rounded once to float32: the correctly rounded value "
     "but within about 2**-50 of a midpoint between two floats), so the bits are the same on every "
     "machine. Its gradient is 1 - tanh(x)**2, from the output.",
     "Builds the layer."},
    tanh_settings, true, {5, 3}, Activation::tanh, tanh_onnx);

class TanhLayer : public ActivationLayer {
public:
    static constexpr const core::LayerKind& declaration = tanh_kind;
    explicit TanhLayer(bool parametric = false) : ActivationLayer(Activation::tanh, 0.0f, parametric) {}
    const core::LayerKind* kind() const override { return core::exact_kind<TanhLayer>(*this); }
    core::SettingValues settings() const override { return {double(parametric())}; }
};

// The logistic function 1 / (1 + e⁻ˣ).
class SigmoidLayer;
inline constexpr core::Setting sigmoid_settings[] = {parametric_setting(2)};
inline constexpr core::OnnxNode sigmoid_function_onnx[] = {{"Sigmoid", {"input"}}};
inline constexpr auto sigmoid_onnx = activation_onnx(sigmoid_function_onnx);
inline constexpr core::LayerKind sigmoid_kind = activation_kind<SigmoidLayer>(
    "SigmoidLayer",
    {"Logistic sigmoid, element by element: 1 / (1 + exp(-x)), in [0, 1]. No parameters unless parametric.\n\n"
     "brevix computes it itself (in double, rounded once to float32: the correctly rounded value "
     "but within about 2**-50 of a midpoint between two floats), so the bits are the same on every "
     "machine. Its gradient is s * (1 - s) with s the output.",
     "Builds the layer."},
    sigmoid_settings, true, {6, 3}, Activation::sigmoid, sigmoid_onnx);

class SigmoidLayer : public ActivationLayer {
public:
    static constexpr const core::LayerKind& declaration = sigmoid_kind;
    explicit SigmoidLayer(bool parametric = false) : ActivationLayer(Activation::sigmoid, 0.0f, parametric) {}
    const core::LayerKind* kind() const override { return core::exact_kind<SigmoidLayer>(*this); }
    core::SettingValues settings() const override { return {double(parametric())}; }
};

// The kinds that came with the blocks of tabular networks: `parametric` is
// theirs from their first pickled state on.
inline constexpr core::Setting smooth_settings[] = {parametric_setting(1)};

// x · Φ(x), Φ the standard normal distribution: ONNX's opset 17 has Erf but no Gelu.
class GELULayer;
inline constexpr core::OnnxNode gelu_function_onnx[] = {
    {"Mul", {"input", "reciprocal_root_two"}, "scaled"},
    {"Erf", {"scaled"}, "erf"},
    {"Add", {"erf", "one"}, "shifted"},
    {"Mul", {"input", "shifted"}, "doubled"},
    {"Mul", {"doubled", "half"}},
};
inline constexpr auto gelu_onnx = activation_onnx(gelu_function_onnx);
inline constexpr core::OnnxConstant gelu_onnx_constants[] = {
    {"reciprocal_root_two", 0.70710678118654752f}, {"one", 1.0f}, {"half", 0.5f}};
inline constexpr core::LayerKind gelu_kind = activation_kind<GELULayer>(
    "GELULayer",
    {"Gaussian error linear unit, element by element: x * Phi(x) = 0.5 * x * (1 + erf(x / sqrt(2))), the exact "
     "form (not the tanh approximation). No parameters unless parametric.\n\n"
     "brevix computes it itself (in double, rounded once to float32: the correctly rounded value but within "
     "about 2**-50 of a midpoint between two floats), so the bits are the same on every machine. Its gradient "
     "is Phi(x) + x * phi(x), computed the same way from the input.",
     "Builds the layer."},
    smooth_settings, true, {16, core::model_file_blocks_version}, Activation::gelu, gelu_onnx, gelu_onnx_constants);

class GELULayer : public ActivationLayer {
public:
    static constexpr const core::LayerKind& declaration = gelu_kind;
    explicit GELULayer(bool parametric = false) : ActivationLayer(Activation::gelu, 0.0f, parametric) {}
    const core::LayerKind* kind() const override { return core::exact_kind<GELULayer>(*this); }
    core::SettingValues settings() const override { return {double(parametric())}; }
};

// x · σ(x), σ the logistic function.
class SiLULayer;
inline constexpr core::OnnxNode silu_function_onnx[] = {{"Sigmoid", {"input"}, "sigmoid"},
                                                        {"Mul", {"input", "sigmoid"}}};
inline constexpr auto silu_onnx = activation_onnx(silu_function_onnx);
inline constexpr core::LayerKind silu_kind = activation_kind<SiLULayer>(
    "SiLULayer",
    {"Sigmoid linear unit (swish), element by element: x * sigmoid(x) = x / (1 + exp(-x)). No parameters "
     "unless parametric.\n\n"
     "brevix computes it itself (in double, rounded once to float32: the correctly rounded value but within "
     "about 2**-50 of a midpoint between two floats), so the bits are the same on every machine. Its gradient "
     "is s * (1 + x * (1 - s)) with s = sigmoid(x), computed the same way from the input.",
     "Builds the layer."},
    smooth_settings, true, {17, core::model_file_blocks_version}, Activation::silu, silu_onnx);

class SiLULayer : public ActivationLayer {
public:
    static constexpr const core::LayerKind& declaration = silu_kind;
    explicit SiLULayer(bool parametric = false) : ActivationLayer(Activation::silu, 0.0f, parametric) {}
    const core::LayerKind* kind() const override { return core::exact_kind<SiLULayer>(*this); }
    core::SettingValues settings() const override { return {double(parametric())}; }
};

// λ·x for x > 0, λα · (eˣ − 1) otherwise.
class SELULayer;
inline constexpr core::OnnxNode selu_function_onnx[] = {{"Selu", {"input"}}};
inline constexpr auto selu_onnx = activation_onnx(selu_function_onnx);
inline constexpr core::LayerKind selu_kind = activation_kind<SELULayer>(
    "SELULayer",
    {"Scaled exponential linear unit, element by element: scale * x for x > 0, scale * alpha * (exp(x) - 1) "
     "otherwise, with scale = 1.0507009873554805 and alpha = 1.6732632423543772. No parameters unless "
     "parametric.\n\n"
     "brevix computes it itself (in double, rounded once to float32: the correctly rounded value but within "
     "about 2**-50 of a midpoint between two floats), so the bits are the same on every machine. Its gradient "
     "is scale for x > 0 and scale * alpha * exp(x) otherwise (at 0 too, as PyTorch's).",
     "Builds the layer."},
    smooth_settings, true, {18, core::model_file_blocks_version}, Activation::selu, selu_onnx);

class SELULayer : public ActivationLayer {
public:
    static constexpr const core::LayerKind& declaration = selu_kind;
    explicit SELULayer(bool parametric = false) : ActivationLayer(Activation::selu, 0.0f, parametric) {}
    const core::LayerKind* kind() const override { return core::exact_kind<SELULayer>(*this); }
    core::SettingValues settings() const override { return {double(parametric())}; }
};

// x · tanh(softplus(x)): ONNX's opset 17 has Softplus and Tanh but no Mish.
class MishLayer;
inline constexpr core::OnnxNode mish_function_onnx[] = {
    {"Softplus", {"input"}, "softplus"}, {"Tanh", {"softplus"}, "tanh"}, {"Mul", {"input", "tanh"}}};
inline constexpr auto mish_onnx = activation_onnx(mish_function_onnx);
inline constexpr core::LayerKind mish_kind = activation_kind<MishLayer>(
    "MishLayer",
    {"Mish, element by element: x * tanh(softplus(x)), softplus(x) = log(1 + exp(x)). No parameters unless "
     "parametric.\n\n"
     "brevix computes it itself (in double, rounded once to float32: the correctly rounded value but within "
     "about 2**-50 of a midpoint between two floats), so the bits are the same on every machine. Its gradient "
     "is t + x * (1 - t**2) * sigmoid(x) with t = tanh(softplus(x)), computed the same way from the input.",
     "Builds the layer."},
    smooth_settings, true, {19, core::model_file_blocks_version}, Activation::mish, mish_onnx);

class MishLayer : public ActivationLayer {
public:
    static constexpr const core::LayerKind& declaration = mish_kind;
    explicit MishLayer(bool parametric = false) : ActivationLayer(Activation::mish, 0.0f, parametric) {}
    const core::LayerKind* kind() const override { return core::exact_kind<MishLayer>(*this); }
    core::SettingValues settings() const override { return {double(parametric())}; }
};

}  // namespace velora::layers
