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

// "first moments" for "first_moments".
std::string words(const char* name) {
    std::string text = name;
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

// Throws std::invalid_argument unless `arrays` holds one array of each
// parameter's shape per parameter. `owner` and the array's name, singular and
// plural, make the message: "Adam state holds 1 first moments for 2 parameters".
void check_arrays(const std::vector<Node*>& parameters, const std::vector<Matrix>& arrays, const std::string& owner,
                  const char* one, const std::string& many) {
    if (arrays.size() != parameters.size())
        throw std::invalid_argument(owner + " state holds " + std::to_string(arrays.size()) + " " + many + " for " +
                                    std::to_string(parameters.size()) + " parameters");
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const Matrix& value = parameters[i]->value;
        if (arrays[i].rows() != value.rows() || arrays[i].cols() != value.cols())
            throw std::invalid_argument(owner + " " + one + " " + std::to_string(i) + " has shape " +
                                        shape_text(arrays[i].rows(), arrays[i].cols()) + ", its parameter " +
                                        shape_text(value.rows(), value.cols()));
    }
}

// A learning rate is a step size: a negative one climbs the loss, and NaN or
// infinity makes every weight NaN at the first step. Zero is taken (a schedule
// may decay a rate that far). The negation also refuses NaN.
void check_learning_rate(const std::string& owner, float value) {
    if (!(value >= 0.0f && value <= std::numeric_limits<float>::max()))
        throw std::invalid_argument(owner + "learning_rate must be finite and not negative as a float32, got " +
                                    float_text(value));
}

std::vector<Matrix> zeros_like(const std::vector<Node*>& parameters) {
    std::vector<Matrix> zeros;
    zeros.reserve(parameters.size());
    for (const Node* p : parameters) zeros.push_back(zero_matrix(p->value.rows(), p->value.cols()));
    return zeros;
}

// v = μ·v − lr·g;  w += v, or with Nesterov w += μ·v − lr·g (the new v):
// scikit-learn's order, every operation a single rounded one in float.
void momentum_step(float* __restrict w, const float* __restrict g, float* __restrict v, Eigen::Index size,
                   float momentum, float lr, bool nesterov) {
    if (nesterov) {
        for (Eigen::Index k = 0; k < size; ++k) {
            v[k] = momentum * v[k] - lr * g[k];
            w[k] = w[k] + (momentum * v[k] - lr * g[k]);
        }
    } else {
        for (Eigen::Index k = 0; k < size; ++k) {
            v[k] = momentum * v[k] - lr * g[k];
            w[k] = w[k] + v[k];
        }
    }
}

}  // namespace

void clear_gradients(const std::vector<Node*>& parameters) {
    for (Node* p : parameters)
        if (p->requires_grad) p->grad.setZero();
}

void Optimizer::set_learning_rate(float value) {
    check_learning_rate("", value);
    learning_rate = value;
}

void Optimizer::step_and_clear_gradients() {
    step();
    clear_gradients(params);
}

void Optimizer::resume(const std::vector<Node*>& parameters, OptimizerState state) {
    const OptimizerKind* declared = kind();
    if (!declared) {
        if (state.step_count != 0 || !state.arrays.empty())
            throw std::invalid_argument("this optimizer keeps no state, but the state given holds some");
        set_parameters(parameters);
        return;
    }
    const std::string name = declared->class_name;
    if (!declared->counts_steps && state.step_count != 0)
        throw std::invalid_argument("an " + name + " state holds no step count, but this one holds " +
                                    std::to_string(state.step_count));
    if (state.step_count < 0)
        throw std::invalid_argument(name + " step count must not be negative, got " + std::to_string(state.step_count));
    if (state.arrays.size() != declared->state.size()) {
        std::string lists;
        for (const StateList& list : declared->state) lists += (lists.empty() ? "" : ", ") + std::string(list.name);
        throw std::invalid_argument("an " + name + " state holds " + std::to_string(declared->state.size()) +
                                    " lists of arrays (" + lists + "), not " + std::to_string(state.arrays.size()));
    }
    for (std::size_t k = 0; k < state.arrays.size(); ++k) {
        const StateList& list = declared->state[k];
        const std::string plural = words(list.name);
        if (const char* reason = leaves_out(k)) {
            if (!state.arrays[k].empty())
                throw std::invalid_argument(name + " " + reason + " keeps no " + plural + ", but the state holds " +
                                            std::to_string(state.arrays[k].size()));
        } else {
            check_arrays(parameters, state.arrays[k], name, list.singular, plural);
        }
    }
    std::vector<Node*> new_params = parameters;
    adopt(std::move(state));
    params.swap(new_params);
}

// ---------------------------------------------------------------- SGD

// The negation also refuses NaN.
SGD::SGD(float learning_rate_, float momentum_, bool nesterov_)
    : Optimizer(learning_rate_), momentum(momentum_), nesterov(nesterov_) {
    check_learning_rate("SGD ", learning_rate);
    if (!(momentum >= 0.0f && momentum <= 1.0f))
        throw std::invalid_argument("SGD momentum must be in [0, 1], got " + float_text(momentum));
}

void SGD::set_parameters(const std::vector<Node*>& parameters) {
    std::vector<Matrix> new_velocities = keeps_velocities() ? zeros_like(parameters) : std::vector<Matrix>{};
    std::vector<Node*> new_params = parameters;
    params.swap(new_params);
    velocities.swap(new_velocities);
}

void SGD::step() {
    for (std::size_t i = 0; i < params.size(); ++i) {
        Node* p = params[i];
        if (!p->requires_grad) continue;
        ++p->version;
        if (velocities.empty())
            p->value.array() -= p->grad.array() * learning_rate;
        else
            momentum_step(p->value.data(), p->grad.data(), velocities[i].data(), p->value.size(), momentum,
                          learning_rate, nesterov);
    }
}

// ---------------------------------------------------------------- Adam

Adam::Adam(float learning_rate_, float beta_1, float beta_2, float epsilon_, bool combined_step_)
    : Optimizer(learning_rate_), beta1(beta_1), beta2(beta_2), epsilon(epsilon_), combined_step(combined_step_) {
    check_learning_rate("Adam ", learning_rate);
    // Each test is negated so that NaN fails it.
    if (!(beta1 >= 0.0f && beta1 < 1.0f))
        throw std::invalid_argument("Adam beta_1 must be in [0, 1) as a float32, got " + float_text(beta1));
    if (!(beta2 >= 0.0f && beta2 < 1.0f))
        throw std::invalid_argument("Adam beta_2 must be in [0, 1) as a float32, got " + float_text(beta2));
    if (!(epsilon > 0.0f && epsilon <= std::numeric_limits<float>::max()))
        throw std::invalid_argument("Adam epsilon must be positive and finite as a float32, got " +
                                    float_text(epsilon));
    // Training flushes subnormal values to zero (core/parallel.hpp), where ε
    // would act as 0 and a weight whose gradient is 0 would step by 0 / 0.
    if (epsilon < std::numeric_limits<float>::min())
        throw std::invalid_argument("Adam epsilon must be at least " + float_text(std::numeric_limits<float>::min()) +
                                    ", the smallest normal float32 (training flushes smaller values to zero), got " +
                                    float_text(epsilon));
}

// The new moments are built completely before anything is replaced, so a
// failed allocation leaves the previous list and state as they were.
void Adam::set_parameters(const std::vector<Node*>& parameters) {
    std::vector<Node*> new_params = parameters;
    std::vector<Matrix> new_first = zeros_like(parameters);
    std::vector<Matrix> new_second = zeros_like(parameters);
    params.swap(new_params);
    first_moments.swap(new_first);
    second_moments.swap(new_second);
    step_count = 0;
}

void Adam::adopt(OptimizerState state) {
    first_moments = std::move(state.arrays[0]);
    second_moments = std::move(state.arrays[1]);
    step_count = state.step_count;
}

// The per-element pass is a vector kernel (core/kernels.hpp).
void Adam::update(bool clear_gradients) {
    if (step_count < std::numeric_limits<std::int64_t>::max()) ++step_count;
    if (params.empty()) return;
    const auto t = static_cast<double>(step_count);
    const double power1 = std::pow(static_cast<double>(beta1), t);
    const double power2 = std::pow(static_cast<double>(beta2), t);
    const double step_size =
        combined_step ? static_cast<double>(learning_rate) * std::sqrt(1.0 - power2) / (1.0 - power1) : 0.0;
    const auto c1 = static_cast<float>(1.0 - power1);
    const auto c2 = static_cast<float>(1.0 - power2);
    // The kernel's comment says why the reciprocals give the divisions' bits.
    const AdamConstants constants{beta1,
                                  beta2,
                                  1.0f - beta1,
                                  1.0f - beta2,
                                  learning_rate,
                                  epsilon,
                                  step_size,
                                  1.0 / static_cast<double>(c1),
                                  1.0 / static_cast<double>(c2)};
    const auto pass = combined_step ? kernels().adam_combined_update : kernels().adam_update;
    for (std::size_t i = 0; i < params.size(); ++i) {
        Node* p = params[i];
        if (!p->requires_grad) continue;
        ++p->version;
        float* theta = p->value.data();
        float* g = p->grad.data();
        float* m = first_moments[i].data();
        float* v = second_moments[i].data();
        const Eigen::Index size = p->value.size();
        // Every element is independent, so the result is the same however the
        // pass is split.
        auto piece = [&](std::size_t index) {
            const Eigen::Index begin = static_cast<Eigen::Index>(index) * adam_piece;
            pass(theta, g, m, v, begin, std::min(size, begin + adam_piece), constants, clear_gradients);
        };
        run_tasks(static_cast<std::size_t>((size + adam_piece - 1) / adam_piece), piece);
    }
}

}  // namespace velora::core
