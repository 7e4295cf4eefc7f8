#include "optim/adamw.hpp"

#include "layers/layer.hpp"

#include <charconv>
#include <limits>
#include <stdexcept>
#include <string>

namespace velora::core {

namespace {

std::string float_text(float value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// The negation also refuses NaN.
void check_rate(const char* setting, float value) {
    if (!(value >= 0.0f && value <= std::numeric_limits<float>::max()))
        throw std::invalid_argument(std::string("AdamW ") + setting + " must be finite and at least 0 as a float32, got " +
                                    float_text(value));
}

}  // namespace

AdamW::AdamW(float learning_rate_, float weight_decay_, float beta_1, float beta_2, float epsilon_, bool decay_biases_,
             float clip_norm_)
    : Adam("AdamW", learning_rate_, beta_1, beta_2, epsilon_, false, clip_norm_),
      weight_decay(weight_decay_),
      decay_biases(decay_biases_) {
    check_rate("learning_rate", learning_rate);
    check_rate("weight_decay", weight_decay);
}

// PyTorch's param.mul_(1 - lr * weight_decay): the factor in double, rounded
// once; the weight decay as its schedule (slot 1) scales it this step.
float AdamW::decay(std::size_t index, float rate) const {
    const ParameterRole r = role(index);
    if (!decay_biases && (r == ParameterRole::bias || r == ParameterRole::scale || r == ParameterRole::shift))
        return 1.0f;
    return static_cast<float>(1.0 - static_cast<double>(rate) * scheduled(1, weight_decay));
}

}  // namespace velora::core
