/*
 * Builds scale layers, from a feature count or around a given one-row matrix, and applies them on
 * the tape.
 */
#include "layers/scale_layer.hpp"

#include "layers/block_support.hpp"
#include "layers/walk.hpp"

namespace velora::layers {

namespace {

Matrix ones(int features) {
    // Comes before the allocation, so that a count below 1 never becomes a matrix size.
    check_at_least("ScaleLayer", "features", features, 1);
    Matrix scale = zeros(1, features);
    scale.setOnes();
    return scale;
}

}  // namespace

ScaleLayer::ScaleLayer(int features) : scale_(ones(features), true) {}

ScaleLayer::ScaleLayer(Matrix scale) : scale_(std::move(scale), true) {
    check_at_least("ScaleLayer", "features", scale_.value.cols(), 1);
    // The column count is compared with itself, so only the row count can fail.
    check_array_shape("ScaleLayer", "scale", scale_.value, 1, scale_.value.cols());
}

std::shared_ptr<core::Layer> make_scale(core::KindValues&& values) {
    return std::make_shared<ScaleLayer>(std::move(values.arrays[0]));
}

Node* ScaleLayer::forward(Tape& tape, Node* input) {
    core::check_takes(*this, input->value.cols());
    return tape.scale_columns(input, &scale_);
}

}  // namespace velora::layers
