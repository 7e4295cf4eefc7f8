#pragma once

#include "layer.hpp"

namespace velora::layers {

// output = input · weights + bias; weights input_size × output_size, Glorot-uniform
// from the shared generator; bias 1 × output_size, zero.
class DenseLayer : public core::Layer {
public:
    DenseLayer(int input_size, int output_size);
    // A layer holding these values, drawing nothing from the shared generator.
    // Throws std::invalid_argument unless bias is 1 × the width of weights.
    DenseLayer(Matrix initial_weights, Matrix initial_bias);

    Node* forward(Tape& tape, Node* input) override;
    std::vector<Node*> parameters() override;

    const Matrix& get_weights() const { return weights.value; }
    const Matrix& get_bias() const { return bias.value; }

    // Copy new values in; std::invalid_argument naming both shapes unless the
    // shape is input_size × output_size, respectively 1 × output_size.
    void set_weights(const Eigen::Ref<const Matrix>& values);
    void set_bias(const Eigen::Ref<const Matrix>& values);

    // std::invalid_argument unless an input `width` features wide fits.
    void check_input_width(Eigen::Index width) const;

    int input_size() const { return static_cast<int>(weights.value.rows()); }
    int output_size() const { return static_cast<int>(weights.value.cols()); }

private:
    void initialise_weights();

    Node weights;
    Node bias;
};

}  // namespace velora::layers
