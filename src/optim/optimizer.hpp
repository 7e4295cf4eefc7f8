#pragma once

#include "../core/node.hpp"

#include <cstdint>
#include <vector>

namespace velora::core {

// What an optimizer has learnt about its parameters: a saved model carries it
// so that training continues where it stopped instead of starting afresh.
// Adam keeps a step count and two moments per parameter, SGD with momentum a
// velocity per parameter, plain SGD nothing; the other fields stay empty.
struct OptimizerState {
    std::int64_t step_count = 0;
    std::vector<Matrix> first_moments;
    std::vector<Matrix> second_moments;
    std::vector<Matrix> velocities;
};

// Sets to zero the gradient of every parameter that wants one.
void clear_gradients(const std::vector<Node*>& parameters);

// Updates the parameters it was handed from their gradients; step() never
// clears them, step_and_clear_gradients() does.
class Optimizer {
public:
    explicit Optimizer(float learning_rate_) : learning_rate(learning_rate_) {}
    virtual ~Optimizer() = default;

    // Starts the state afresh for these parameters.
    virtual void set_parameters(const std::vector<Node*>& parameters) { params = parameters; }
    virtual void step() = 0;
    // step(), then every gradient of a parameter that wants one set to zero,
    // as a training step ends; an optimizer may do both in one pass.
    virtual void step_and_clear_gradients();
    virtual OptimizerState state() const { return {}; }
    // set_parameters that continues from `state` instead of starting afresh.
    // Throws std::invalid_argument, changing nothing, unless `state` is one this
    // optimizer could have left for these parameters.
    virtual void resume(const std::vector<Node*>& parameters, OptimizerState state);

    const std::vector<Node*>& parameters() const { return params; }
    float get_learning_rate() const { return learning_rate; }
    // For the steps after this call; the state is kept. Not while a fit steps.
    // Throws std::invalid_argument, changing nothing, unless the value is
    // finite and not negative.
    void set_learning_rate(float value);

protected:
    std::vector<Node*> params;
    float learning_rate;
};

// With momentum μ, per element: v = μ·v − lr·g, then w += v, or with Nesterov
// w += μ·v − lr·g with the new v; every operation rounded to float. Without
// momentum, w −= g·lr, and no velocity is kept (the same bits: v would be −lr·g).
class SGD : public Optimizer {
public:
    // Throws std::invalid_argument unless 0 ≤ momentum ≤ 1 and the learning
    // rate is finite and not negative.
    explicit SGD(float learning_rate_, float momentum = 0.0f, bool nesterov = false);
    void set_parameters(const std::vector<Node*>& parameters) override;
    void step() override;
    OptimizerState state() const override { return {0, {}, {}, velocities}; }
    // The state holds one velocity per parameter with momentum, none without.
    void resume(const std::vector<Node*>& parameters, OptimizerState state) override;

    float get_momentum() const { return momentum; }
    bool get_nesterov() const { return nesterov; }
    bool keeps_velocities() const { return momentum != 0.0f; }
    // Nothing but the learning rate set: what files and pickles made before
    // the other settings existed hold.
    bool has_default_settings() const { return momentum == 0.0f && !nesterov; }

private:
    float momentum;
    bool nesterov;
    std::vector<Matrix> velocities;
};

// Adaptive moments with bias correction; the moments restart with every
// set_parameters. At step t, per element:
//   m = (1 − β₁)·g + β₁·m;  v = (g·g)·(1 − β₂) + β₂·v  (in float)
// then either the corrections apply to the moments, in float:
//   θ −= ((m / c₁) · lr) / (√(v / c₂) + ε),  cₖ = 1 − βₖᵗ in double, rounded once
// or, with combined_step, they fold into one step size, as scikit-learn's Adam
// computes it:
//   lrₜ = lr·√(1 − β₂ᵗ) / (1 − β₁ᵗ) in double;  θ += (−lrₜ·m) / (√v + ε)
// with √v + ε in float, the rest in double, rounded once into θ.
class Adam : public Optimizer {
public:
    // Throws std::invalid_argument unless β₁ and β₂ lie in [0, 1), ε is finite
    // and at least the smallest normal float, and the learning rate is finite
    // and not negative.
    explicit Adam(float learning_rate_, float beta_1 = default_beta_1, float beta_2 = default_beta_2,
                  float epsilon = default_epsilon, bool combined_step = false);
    void set_parameters(const std::vector<Node*>& parameters) override;
    void step() override { update(false); }
    void step_and_clear_gradients() override { update(true); }
    OptimizerState state() const override { return {step_count, first_moments, second_moments, {}}; }
    // The state holds one moment of each parameter's shape per parameter of
    // each kind, and a step count of at least 0.
    void resume(const std::vector<Node*>& parameters, OptimizerState state) override;

    std::int64_t steps_taken() const { return step_count; }
    float get_beta_1() const { return beta1; }
    float get_beta_2() const { return beta2; }
    float get_epsilon() const { return epsilon; }
    bool get_combined_step() const { return combined_step; }
    bool has_default_settings() const {
        return beta1 == default_beta_1 && beta2 == default_beta_2 && epsilon == default_epsilon && !combined_step;
    }

    static constexpr float default_beta_1 = 0.9f;
    static constexpr float default_beta_2 = 0.999f;
    static constexpr float default_epsilon = 1e-8f;

private:
    void update(bool clear_gradients);

    std::vector<Matrix> first_moments;
    std::vector<Matrix> second_moments;
    // Stops at the largest value instead of overflowing. Long before that both
    // bias corrections are exactly 1 (βᵗ underflows), so stopping changes no bit.
    std::int64_t step_count = 0;
    float beta1;
    float beta2;
    float epsilon;
    bool combined_step;
};

}  // namespace velora::core
