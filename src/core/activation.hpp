#pragma once

namespace velora {

// The elementwise rules of the activation kinds, by name; each rule's
// arithmetic is core/activation_rules.hpp's. `none` applies nothing.
enum class Activation { none, relu, leaky_relu, tanh, sigmoid };

}  // namespace velora
