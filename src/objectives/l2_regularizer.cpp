#include "objectives/regularizer.hpp"

#include <limits>
#include <stdexcept>

namespace velora::core {

// A negative strength rewards large weights, and NaN or infinity makes every
// weight NaN at the first step. The negation also refuses NaN.
L2Regularizer::L2Regularizer(float l2_, bool per_sample) : l2(l2_), per_sample_(per_sample) {
    if (!(l2 >= 0.0f && l2 <= std::numeric_limits<float>::max()))
        throw std::invalid_argument("L2Regularizer l2 must be finite and not negative as a float32, got " +
                                    float_text(l2));
}

double L2Regularizer::apply(const PenaltyScope& scope) {
    return per_sample_ ? apply_per_sample(scope) : apply_to_all(scope.parameters);
}

// Every step in float, as the penalty has always been computed.
double L2Regularizer::apply_to_all(const std::vector<Node*>& parameters) const {
    float penalty = 0.0f;
    for (Node* p : parameters) {
        if (!p->requires_grad) continue;
        const float* value = p->value.data();
        float* grad = p->grad.data();
        const Eigen::Index size = p->value.size();
        float sum_of_squares = 0.0f;
        for (Eigen::Index k = 0; k < size; ++k) {
            const float x = value[k];
            sum_of_squares = sum_of_squares + x * x;
            grad[k] = x * l2 + grad[k];
        }
        penalty = penalty + (l2 * 0.5f) * sum_of_squares;
    }
    return penalty;
}

// The squares summed in double, in parameter order; each gradient term
// l2 · w / D rounded once to float before it is added.
double L2Regularizer::apply_per_sample(const PenaltyScope& scope) const {
    const double strength = l2;
    double sum_of_squares = 0.0;
    for (std::size_t i = 0; i < scope.parameters.size(); ++i) {
        Node* p = scope.parameters[i];
        if (!p->requires_grad || (i < scope.biases.size() && scope.biases[i])) continue;
        const float* value = p->value.data();
        float* grad = p->grad.data();
        const Eigen::Index size = p->value.size();
        for (Eigen::Index k = 0; k < size; ++k) {
            const double x = value[k];
            sum_of_squares += x * x;
            grad[k] = static_cast<float>(strength * x / scope.divisor) + grad[k];
        }
    }
    return 0.5 * strength * sum_of_squares / scope.divisor;
}

}  // namespace velora::core
