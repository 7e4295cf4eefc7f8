/*
 * Applies an elementwise activation, for a parametric layer blended with its input through a
 * learned one-row mix. That mix starts as 1 × 0 and awaiting; take_width fills it with ones, or
 * adopt_mix installs a given row. From then on forward holds inputs to the mix's width and
 * computes with the very node parameters hands out.
 */
#include "layers/activation_layers.hpp"

#include "layers/container.hpp"
#include "layers/walk.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace velora::layers {

ActivationLayer::ActivationLayer(Activation rule, float alpha, bool parametric)
    : rule_(rule), alpha_(alpha), parametric_(parametric), mix_(Matrix(1, 0), parametric), awaiting_(parametric) {}

// A pass that trains would leave the mix it needs untrained: refused.
Node* ActivationLayer::forward(Tape& tape, Node* input) {
    if (!parametric_) return tape.activation(input, rule_, alpha_);
    if (!awaiting_) {
        core::check_takes(*this, input->value.cols());
        return tape.activation(input, rule_, alpha_, &mix_);
    }
    if (tape.grad_enabled())
        throw std::invalid_argument(core::layer_text(*this) +
                                    " has no mix yet to train: it takes the width of its input when the model "
                                    "holding it compiles or first trains, or from take_width");
    // This node belongs to the pass, so mix_ stays 1 × 0 and the layer goes on awaiting.
    Node* ones = tape.new_node(1, static_cast<int>(input->value.cols()), false);
    ones->value.setOnes();
    return tape.activation(input, rule_, alpha_, ones);
}

std::vector<Node*> ActivationLayer::parameters() {
    if (!parametric_) return {};
    return {&mix_};
}

std::optional<Eigen::Index> ActivationLayer::input_width() const {
    if (!parametric_ || awaits_width()) return std::nullopt;
    return mix_.value.cols();
}

void ActivationLayer::take_width(Eigen::Index width) {
    // A repeated call must not reset a trained or adopted mix to ones.
    if (!awaiting_) return;
    mix_.value = Matrix::Ones(1, width);
    mix_.grad = Matrix::Zero(1, width);
    ++mix_.version;
    awaiting_ = false;
    Container::note_structure_change();
}

void ActivationLayer::adopt_mix(Matrix mix) {
    if (!parametric_) throw std::invalid_argument(core::layer_text(*this) + " is not parametric: it has no mix");
    if (const std::string problem = mix_problem({mix}); !problem.empty())
        throw std::invalid_argument(core::layer_text(*this) + " " + problem);
    // Read the width before the move below: 1 × 8 ends the wait, 1 × 0 keeps it.
    awaiting_ = mix.cols() == 0;
    mix_.grad = Matrix::Zero(1, mix.cols());
    mix_.value = std::move(mix);
    ++mix_.version;
}

std::string mix_problem(const std::vector<Matrix>& arrays) {
    // Only the row count matters, so 1 × 0 passes and 3 × 4 is refused.
    if (arrays.empty() || arrays[0].rows() == 1) return {};
    return "has a mix of shape " + shape_text(arrays[0].rows(), arrays[0].cols()) + " (it must be one row)";
}

}  // namespace velora::layers
