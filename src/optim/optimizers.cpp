#include "optim/optimizer.hpp"

#include "core/kernels.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace velora::core {

namespace {
// The divisions make Adam's pass slow enough that a large parameter is worth
// splitting over threads, in pieces of this many elements.
constexpr Eigen::Index adam_piece = 1 << 15;
}  // namespace

void SGD::step() {
    for (Node* p : params)
        if (p->requires_grad) p->value.array() -= p->grad.array() * learning_rate;
}

// The new moments are built completely before anything is replaced, so a
// failed allocation leaves the previous list and state as they were.
void Adam::set_parameters(const std::vector<Node*>& parameters) {
    std::vector<Node*> new_params = parameters;
    std::vector<Matrix> new_first, new_second;
    new_first.reserve(parameters.size());
    new_second.reserve(parameters.size());
    for (const Node* p : parameters) {
        new_first.push_back(zero_matrix(p->value.rows(), p->value.cols()));
        new_second.push_back(zero_matrix(p->value.rows(), p->value.cols()));
    }
    params.swap(new_params);
    first_moments.swap(new_first);
    second_moments.swap(new_second);
    step_count = 0;
}

namespace {

void check_moments(const std::vector<Node*>& parameters, const std::vector<Matrix>& moments, const char* which) {
    if (moments.size() != parameters.size())
        throw std::invalid_argument("Adam state holds " + std::to_string(moments.size()) + " " + which +
                                    " moments for " + std::to_string(parameters.size()) + " parameters");
    for (std::size_t i = 0; i < moments.size(); ++i) {
        const Matrix& value = parameters[i]->value;
        if (moments[i].rows() != value.rows() || moments[i].cols() != value.cols())
            throw std::invalid_argument(std::string("Adam ") + which + " moment " + std::to_string(i) + " has shape " +
                                        shape_text(moments[i].rows(), moments[i].cols()) + ", its parameter " +
                                        shape_text(value.rows(), value.cols()));
    }
}

}  // namespace

void Adam::resume(const std::vector<Node*>& parameters, AdamState state) {
    if (state.step_count < 0)
        throw std::invalid_argument("Adam step count must not be negative, got " + std::to_string(state.step_count));
    check_moments(parameters, state.first_moments, "first");
    check_moments(parameters, state.second_moments, "second");
    std::vector<Node*> new_params = parameters;
    params.swap(new_params);
    first_moments = std::move(state.first_moments);
    second_moments = std::move(state.second_moments);
    step_count = state.step_count;
}

// m = (1 − β₁)·g + β₁·m;  v = (g·g)·(1 − β₂) + β₂·v
// θ −= ((m / c₁) · lr) / (√(v / c₂) + ε),  cₖ = 1 − βₖᵗ in double, rounded once
// The per-element pass is a vector kernel (core/kernels.hpp).
void Adam::step() {
    if (step_count < std::numeric_limits<std::int64_t>::max()) ++step_count;
    const std::int64_t t = step_count;
    if (params.empty()) return;
    const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), static_cast<double>(t)));
    const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), static_cast<double>(t)));
    const auto update = kernels().adam_update;
    const AdamConstants constants{beta1, beta2, 1.0f - beta1, 1.0f - beta2, c1, c2, learning_rate, epsilon};
    for (std::size_t i = 0; i < params.size(); ++i) {
        Node* p = params[i];
        if (!p->requires_grad) continue;
        float* theta = p->value.data();
        const float* g = p->grad.data();
        float* m = first_moments[i].data();
        float* v = second_moments[i].data();
        const Eigen::Index size = p->value.size();
        // Every element is independent, so the result is the same however the
        // pass is split.
        auto piece = [&](std::size_t index) {
            const Eigen::Index begin = static_cast<Eigen::Index>(index) * adam_piece;
            update(theta, g, m, v, begin, std::min(size, begin + adam_piece), constants);
        };
        run_tasks(static_cast<std::size_t>((size + adam_piece - 1) / adam_piece), piece);
    }
}

}  // namespace velora::core
