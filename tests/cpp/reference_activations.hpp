#pragma once

// Every activation's rules written out by hand, outside the engine's one
// definition (core/activation_rules.hpp): in float as plain scalar code, which
// the tape's passes and predict's products must match bit for bit, and in
// double for the finite differences of the gradient check. One row per rule;
// a test fails while a rule of ActivationRules has none.

#include "core/activation_rules.hpp"

#include <cmath>
#include <vector>

namespace velora::test {

struct ReferenceActivation {
    Activation rule;
    const char* name;
    float (*forward)(float x, float alpha);
    // The term its backward pass adds to the input's gradient, from the input
    // x, the output y and the output's gradient g.
    float (*backward)(float x, float y, float g, float alpha);
    double (*exact)(double x, double alpha);
    bool kink_at_zero;  // not differentiable at 0
};

inline const std::vector<ReferenceActivation>& reference_activations() {
    static const std::vector<ReferenceActivation> rows = {
        {Activation::relu, "relu", [](float x, float) { return x < 0.0f ? 0.0f : x; },
         [](float x, float, float g, float) { return x > 0.0f ? g : 0.0f; },
         [](double x, double) { return x > 0.0 ? x : 0.0; }, true},
        {Activation::leaky_relu, "leaky_relu", [](float x, float a) { return x > 0.0f ? x : a * x; },
         [](float x, float, float g, float a) { return x > 0.0f ? g : a * g; },
         [](double x, double a) { return x > 0.0 ? x : a * x; }, true},
        {Activation::tanh, "tanh", [](float x, float) { return hyperbolic_tangent(x); },
         [](float, float y, float g, float) { return g * (1.0f - y * y); },
         [](double x, double) { return std::tanh(x); }, false},
        {Activation::sigmoid, "sigmoid", [](float x, float) { return logistic(x); },
         [](float, float y, float g, float) { return (g * y) * (1.0f - y); },
         [](double x, double) { return 1.0 / (1.0 + std::exp(-x)); }, false},
        {Activation::gelu, "gelu", [](float x, float) { return gaussian_error_linear(x); },
         [](float x, float, float g, float) { return g * gaussian_error_linear_derivative(x); },
         [](double x, double) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }, false},
        {Activation::silu, "silu", [](float x, float) { return sigmoid_linear(x); },
         [](float x, float, float g, float) { return g * sigmoid_linear_derivative(x); },
         [](double x, double) { return x / (1.0 + std::exp(-x)); }, false},
        {Activation::selu, "selu", [](float x, float) { return scaled_exponential_linear(x); },
         [](float x, float, float g, float) { return g * scaled_exponential_linear_derivative(x); },
         [](double x, double) {
             return x > 0.0 ? 1.0507009873554805 * x : 1.0507009873554805 * 1.6732632423543772 * std::expm1(x);
         },
         true},
        {Activation::mish, "mish", [](float x, float) { return mish(x); },
         [](float x, float, float g, float) { return g * mish_derivative(x); },
         [](double x, double) { return x * std::tanh(std::log1p(std::exp(x))); }, false},
    };
    return rows;
}

inline const ReferenceActivation& reference_activation(Activation rule) {
    for (const ReferenceActivation& row : reference_activations())
        if (row.rule == rule) return row;
    throw std::invalid_argument("no reference row for an activation rule");
}

}  // namespace velora::test
