#include "layers/dropout_layer.hpp"

#include <stdexcept>
#include <string>

namespace velora::layers {

namespace {

float checked_rate(float rate) {
    if (!(rate >= 0.0f && rate < 1.0f))
        throw std::invalid_argument("DropoutLayer rate must be in [0, 1), got " + float_text(rate));
    return rate;
}

}  // namespace

std::shared_ptr<core::Layer> make_dropout(core::KindValues&& values) {
    return core::make_from_settings<DropoutLayer, core::Layer>(values.settings);
}

DropoutLayer::DropoutLayer(float rate) : rate_(checked_rate(rate)) {}

void DropoutLayer::set_rate(float rate) { rate_ = checked_rate(rate); }

// Every training application takes its key, whatever its rate, so that the
// masks of the layers after it never depend on this one's rate.
Node* DropoutLayer::forward(Tape& tape, Node* input) {
    if (tape.mode() != PassMode::training) return input;
    return tape.dropout(input, tape.next_random_key(), rate_);
}

}  // namespace velora::layers
