#include "optim/adamw.hpp"

#include "layers/layer.hpp"

#include <limits>
#include <stdexcept>
#include <string>

namespace velora::core {


AdamW::AdamW(float learning_rate_, float weight_decay_, float beta_1, float beta_2, float epsilon_, bool decay_biases_,
             float clip_norm_)
    : Adam("AdamW", learning_rate_, beta_1, beta_2, epsilon_, false, clip_norm_),
      weight_decay(weight_decay_),
      decay_biases(decay_biases_) {
    // The negation also refuses NaN.
    if (!(weight_decay >= 0.0f && weight_decay <= std::numeric_limits<float>::max()))
        throw std::invalid_argument("AdamW weight_decay must be finite and not negative as a float32, got " +
                                    float_text(weight_decay));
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
