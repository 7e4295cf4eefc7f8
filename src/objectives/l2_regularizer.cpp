#include "objectives/regularizer.hpp"

namespace velora::core {

float L2Regularizer::apply(const std::vector<Node*>& parameters) {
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

}  // namespace velora::core
