#pragma once

#include "../core/product.hpp"
#include "layer.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace velora::layers {

class ActivationLayer;

// One kind of elementwise activation, declared once. Everything that handles
// a layer of that kind reads it from here: training (the tape's rule),
// predict's fused step, the model file, pickling, the width check and the
// ONNX export. docs/contributing.md, "Adding a layer", lists the steps.
struct ActivationKind {
    const char* class_name;            // in C++ and in Python
    std::uint8_t file_record;          // its layer kind byte in a model file (model/model_file.hpp)
    std::uint32_t first_file_version;  // the lowest model-file version that holds that record
    Activation rule;                   // the tape's operation and predict's step (core/product.hpp)
    bool has_alpha;                    // takes a slope, alpha, written and pickled after the kind
    const char* onnx_operator;         // the standard ONNX operator computing it
    const char* onnx_alpha_attribute;  // the operator's attribute holding the slope, or null
    // A new layer of this kind; alpha is its slope, ignored by a kind without one.
    std::shared_ptr<ActivationLayer> (*make)(float alpha);
};

extern const ActivationKind relu_kind;
extern const ActivationKind leaky_relu_kind;
extern const ActivationKind tanh_kind;
extern const ActivationKind sigmoid_kind;

// Every kind above, in the order of their file records.
const std::vector<const ActivationKind*>& activation_kinds();

// A layer that applies its kind's function to every element: it keeps the
// width of its input and has no parameters. What it computes is its kind and
// slope alone, so a file or a pickle that holds those holds the layer.
class ActivationLayer : public core::Layer {
public:
    Node* forward(Tape& tape, Node* input) final { return tape.activation(input, kind_.rule, alpha_); }
    std::vector<Node*> parameters() final { return {}; }

    const ActivationKind& kind() const { return kind_; }
    // The slope of a kind that has one, 0 otherwise.
    float alpha() const { return alpha_; }

protected:
    explicit ActivationLayer(const ActivationKind& kind, float alpha = 0.0f) : kind_(kind), alpha_(alpha) {}

private:
    const ActivationKind& kind_;
    float alpha_;
};

// max(x, 0), keeping −0 and NaN.
class ReLULayer : public ActivationLayer {
public:
    ReLULayer() : ActivationLayer(relu_kind) {}
};

// x if x > 0, else alpha · x.
class LeakyReLULayer : public ActivationLayer {
public:
    explicit LeakyReLULayer(float alpha) : ActivationLayer(leaky_relu_kind, alpha) {}
    float get_alpha() const { return alpha(); }
};

// tanh x.
class TanhLayer : public ActivationLayer {
public:
    TanhLayer() : ActivationLayer(tanh_kind) {}
};

// The logistic function 1 / (1 + e⁻ˣ).
class SigmoidLayer : public ActivationLayer {
public:
    SigmoidLayer() : ActivationLayer(sigmoid_kind) {}
};

}  // namespace velora::layers
