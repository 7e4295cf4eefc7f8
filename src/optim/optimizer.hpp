#pragma once

#include "../core/node.hpp"

#include <cstdint>
#include <vector>

namespace velora::core {

// Updates the parameters it was handed from their gradients; never clears them.
class Optimizer {
public:
    explicit Optimizer(float learning_rate_) : learning_rate(learning_rate_) {}
    virtual ~Optimizer() = default;

    virtual void set_parameters(const std::vector<Node*>& parameters) { params = parameters; }
    virtual void step() = 0;

    const std::vector<Node*>& parameters() const { return params; }
    float get_learning_rate() const { return learning_rate; }

protected:
    std::vector<Node*> params;
    float learning_rate;
};

// value −= grad · learning_rate
class SGD : public Optimizer {
public:
    explicit SGD(float learning_rate_) : Optimizer(learning_rate_) {}
    void step() override;
};

// What Adam has learnt about its parameters: a saved model carries it so that
// training continues where it stopped instead of starting the moments afresh.
struct AdamState {
    std::int64_t step_count = 0;
    std::vector<Matrix> first_moments;
    std::vector<Matrix> second_moments;
};

// Adaptive moments with bias correction; the moments restart with every
// set_parameters.
class Adam : public Optimizer {
public:
    explicit Adam(float learning_rate_) : Optimizer(learning_rate_) {}
    void set_parameters(const std::vector<Node*>& parameters) override;
    void step() override;

    std::int64_t steps_taken() const { return step_count; }
    AdamState state() const { return {step_count, first_moments, second_moments}; }
    // set_parameters that continues from `state` instead of zero. Throws
    // std::invalid_argument, changing nothing, unless the state holds one moment
    // of each parameter's shape per parameter and a step count of at least 0.
    void resume(const std::vector<Node*>& parameters, AdamState state);

private:
    std::vector<Matrix> first_moments;
    std::vector<Matrix> second_moments;
    // Stops at the largest value instead of overflowing. Long before that both
    // bias corrections are exactly 1 (βᵗ underflows), so stopping changes no bit.
    std::int64_t step_count = 0;
    float beta1 = 0.9f;
    float beta2 = 0.999f;
    float epsilon = 1e-8f;
};

}  // namespace velora::core
