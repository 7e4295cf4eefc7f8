#pragma once

#include "layer.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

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

    // The weights packed as predict's products read them: packed at the first
    // call and kept, one copy, until the weights change (their node's version
    // moves on), then packed afresh at the next call. Several threads may ask
    // at once while none writes the weights: one packs, the others wait for
    // its copy. Only in a child forked while a thread of its parent held the
    // copy does a call pack a copy of its own, for that call alone.
    std::shared_ptr<const PackedWeights> packed_weights() const;

    // std::invalid_argument unless an input `width` features wide fits.
    void check_input_width(Eigen::Index width) const;

    int input_size() const { return static_cast<int>(weights.value.rows()); }
    int output_size() const { return static_cast<int>(weights.value.cols()); }

private:
    void initialise_weights();

    Node weights;
    Node bias;
    // Who holds `packed` and `packed_version`: 0 for nobody, else the fork
    // generation of the holder's process plus one (see packed_weights). A
    // caller sets it from 0 (acquire), reads or replaces both, and sets it back
    // to 0 (release).
    mutable std::atomic<std::uint64_t> packed_holder{0};
    mutable std::shared_ptr<const PackedWeights> packed;  // null until the first call
    mutable std::uint64_t packed_version = 0;             // the weights' version it holds
};

}  // namespace velora::layers
