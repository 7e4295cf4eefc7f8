#pragma once

#include "layer.hpp"

namespace velora::layers {

class ReLULayer : public core::Layer {
public:
    Node* forward(Tape& tape, Node* input) override { return tape.relu(input); }
    std::vector<Node*> parameters() override { return {}; }
};

class LeakyReLULayer : public core::Layer {
public:
    explicit LeakyReLULayer(float alpha_) : alpha(alpha_) {}
    Node* forward(Tape& tape, Node* input) override { return tape.leaky_relu(input, alpha); }
    std::vector<Node*> parameters() override { return {}; }
    float get_alpha() const { return alpha; }

private:
    float alpha;
};

}  // namespace velora::layers
