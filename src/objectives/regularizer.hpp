#pragma once

#include "../core/node.hpp"

#include <vector>

namespace velora::core {

// What a penalty is applied to: the trainable parameters, which of them are
// biases, and the batch it is added to.
struct PenaltyScope {
    const std::vector<Node*>& parameters;
    // biases[k] tells whether parameters[k] is a layer's bias; an empty list says none is.
    const std::vector<bool>& biases;
    // The batch's rows, or the sum of its sample weights.
    double divisor;
};

// Adds a penalty's gradient to the trainable parameters and returns the penalty.
class Regularizer {
public:
    virtual ~Regularizer() = default;
    virtual double apply(const PenaltyScope& scope) = 0;
};

// penalty = ½ · l2 · Σ x² over every trainable parameter element; grad += l2 · x
// With `per_sample`, scikit-learn's penalty: weights only (biases are left
// alone), divided by the batch's divisor D:
// penalty = ½ · l2 · Σ w² / D; grad += l2 · w / D.
class L2Regularizer : public Regularizer {
public:
    // Throws std::invalid_argument unless l2 is finite and not negative.
    explicit L2Regularizer(float l2_, bool per_sample = false);
    double apply(const PenaltyScope& scope) override;
    float get_l2() const { return l2; }
    bool per_sample() const { return per_sample_; }

private:
    double apply_to_all(const std::vector<Node*>& parameters) const;
    double apply_per_sample(const PenaltyScope& scope) const;

    float l2;
    bool per_sample_;
};

}  // namespace velora::core
