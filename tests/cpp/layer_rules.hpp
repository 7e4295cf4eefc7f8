#pragma once

// The layers' rules as plain loops, for tests that hold predict against them:
// the contract's sums, then x + bias(j), then each activation's rule applied
// to one float at a time, as its kind declares it, in its parametric form
// with a mix.

#include "core/activation_rules.hpp"
#include "core/product_reference.hpp"
#include "layers/layer.hpp"

#include <memory>
#include <vector>

namespace velora::test {

// A layer of a program's own that hands its input on unchanged.
class PassThrough : public core::Layer {
public:
    Node* forward(Tape&, Node* input) override { return input; }
    std::vector<Node*> parameters() override { return {}; }
};

inline Matrix forward_by_the_rules(const std::vector<std::shared_ptr<core::Layer>>& leaves, Matrix x) {
    for (const auto& layer : leaves) {
        const core::LayerKind* kind = layer->kind();
        if (!kind) continue;  // a PassThrough
        if (kind->predict == core::PredictStep::product) {
            const std::vector<Node*> parameters = layer->parameters();
            const Matrix& weights = parameters[0]->value;
            Matrix sums(x.rows(), weights.cols());
            reference::product_assign(sums, x, weights);
            x = sums.rowwise() + parameters[1]->value.row(0);
            continue;
        }
        const float alpha =
            kind->rule_scalar
                ? static_cast<float>(
                      layer->settings()[static_cast<std::size_t>(setting_index(*kind, kind->rule_scalar))])
                : 0.0f;
        const Matrix f = x.unaryExpr([&](float v) { return activation_forward<ScalarLanes<>>(kind->rule, v, alpha); });
        const std::vector<Node*> mix = layer->parameters();  // a parametric one's, ones while it awaits its width
        if (mix.empty()) {
            x = f;
            continue;
        }
        for (Eigen::Index i = 0; i < x.rows(); ++i)
            for (Eigen::Index j = 0; j < x.cols(); ++j)
                x(i, j) = x(i, j) + (layer->awaits_width() ? 1.0f : mix[0]->value(0, j)) * (f(i, j) - x(i, j));
    }
    return x;
}

}  // namespace velora::test
