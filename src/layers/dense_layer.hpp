#pragma once

#include "layer.hpp"

namespace velora::layers {

// output = input · weights + bias; weights input_size × output_size, Glorot-uniform
// from the shared generator; bias 1 × output_size, zero.
class DenseLayer : public core::Layer {
public:
    DenseLayer(int input_size, int output_size);

    Node* forward(Tape& tape, Node* input) override;
    std::vector<Node*> parameters() override;

    const Matrix& get_weights() const { return weights.value; }
    const Matrix& get_bias() const { return bias.value; }

    int input_size() const { return static_cast<int>(weights.value.rows()); }
    int output_size() const { return static_cast<int>(weights.value.cols()); }

private:
    void initialise_weights();

    Node weights;
    Node bias;
};

}  // namespace velora::layers
