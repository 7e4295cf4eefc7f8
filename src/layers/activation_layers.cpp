#include "layers/activation_layers.hpp"

#include <type_traits>

namespace velora::layers {

namespace {

template <typename Concrete>
std::shared_ptr<ActivationLayer> make([[maybe_unused]] float alpha) {
    if constexpr (std::is_constructible_v<Concrete, float>)
        return std::make_shared<Concrete>(alpha);
    else
        return std::make_shared<Concrete>();
}

}  // namespace

// In the order of ActivationKind's fields: the class; its file record and the
// first file version holding it (version 1 held the rectifiers, tanh and the
// logistic came with version 3); its rule; whether it has a slope; its ONNX
// operator and the attribute taking the slope; how to make one.

const ActivationKind relu_kind{
    "ReLULayer", 2, 1, Activation::relu, false, "Relu", nullptr, &make<ReLULayer>,
};

const ActivationKind leaky_relu_kind{
    "LeakyReLULayer", 3, 1, Activation::leaky_relu, true, "LeakyRelu", "alpha", &make<LeakyReLULayer>,
};

const ActivationKind tanh_kind{
    "TanhLayer", 5, 3, Activation::tanh, false, "Tanh", nullptr, &make<TanhLayer>,
};

const ActivationKind sigmoid_kind{
    "SigmoidLayer", 6, 3, Activation::sigmoid, false, "Sigmoid", nullptr, &make<SigmoidLayer>,
};

const std::vector<const ActivationKind*>& activation_kinds() {
    static const std::vector<const ActivationKind*> kinds{&relu_kind, &leaky_relu_kind, &tanh_kind, &sigmoid_kind};
    return kinds;
}

}  // namespace velora::layers
