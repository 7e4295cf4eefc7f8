#pragma once

// The layers' rules as plain loops, for tests that hold predict against them.

#include "core/exp_log.hpp"
#include "core/product_reference.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"

#include <memory>
#include <vector>

namespace velora::test {

// A layer of a program's own that hands its input on unchanged.
class PassThrough : public core::Layer {
public:
    Node* forward(Tape&, Node* input) override { return input; }
    std::vector<Node*> parameters() override { return {}; }
};

// The rules of the tape's passes, as scalar loops: the contract's sums, then
// x + bias(j), then the layer's activation.
inline Matrix forward_by_the_rules(const std::vector<std::shared_ptr<core::Layer>>& leaves, Matrix x) {
    for (const auto& layer : leaves) {
        if (dynamic_cast<PassThrough*>(layer.get())) continue;
        if (auto* dense = dynamic_cast<layers::DenseLayer*>(layer.get())) {
            Matrix sums(x.rows(), dense->output_size());
            reference::product_assign(sums, x, dense->get_weights());
            x = sums.rowwise() + dense->get_bias().row(0);
        } else if (dynamic_cast<layers::ReLULayer*>(layer.get())) {
            x = x.unaryExpr([](float v) { return v < 0.0f ? 0.0f : v; });
        } else if (dynamic_cast<layers::TanhLayer*>(layer.get())) {
            x = x.unaryExpr([](float v) { return hyperbolic_tangent(v); });
        } else if (dynamic_cast<layers::SigmoidLayer*>(layer.get())) {
            x = x.unaryExpr([](float v) { return logistic(v); });
        } else {
            const float alpha = dynamic_cast<layers::LeakyReLULayer&>(*layer).get_alpha();
            x = x.unaryExpr([alpha](float v) { return v > 0.0f ? v : alpha * v; });
        }
    }
    return x;
}

}  // namespace velora::test
