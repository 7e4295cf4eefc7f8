#pragma once

#include "../core/node.hpp"

#include <vector>

namespace velora::core {

// Adds a penalty's gradient to the trainable parameters and returns the penalty.
class Regularizer {
public:
    virtual ~Regularizer() = default;
    virtual float apply(const std::vector<Node*>& parameters) = 0;
};

// penalty = ½ · l2 · Σ x² over every trainable parameter element; grad += l2 · x
class L2Regularizer : public Regularizer {
public:
    explicit L2Regularizer(float l2_) : l2(l2_) {}
    float apply(const std::vector<Node*>& parameters) override;
    float get_l2() const { return l2; }

private:
    float l2;
};

}  // namespace velora::core
