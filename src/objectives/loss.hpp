#pragma once

#include "../core/node.hpp"

namespace velora::core {

// How the rows of a prediction count towards a loss: row i with weights[i]
// (every row 1 when weights is null), the weighted sum divided by total.
struct RowWeights {
    const double* weights;
    double total;
};

// Returns the batch loss and, when the prediction wants a gradient, assigns
// (never accumulates) that gradient: this is what seeds the backward pass.
//
// A loss is a per-row value ℓᵢ and a per-row gradient gᵢ. The weighted form
// returns Σᵢ wᵢ·ℓᵢ / total, accumulated in double in row order, and assigns
// wᵢ·gᵢ / total; gᵢ is ∂ℓᵢ/∂z except where a class says otherwise.
class Loss {
public:
    virtual ~Loss() = default;
    // The batch's mean: every row weighs 1, total is the row count.
    virtual float compute(Node* prediction, const Eigen::Ref<const Matrix>& target);
    virtual double compute(Node* prediction, const Eigen::Ref<const Matrix>& target, const RowWeights& rows) = 0;
    // Throws std::invalid_argument, naming the shapes given, unless a prediction
    // and a target of these shapes fit this loss. compute checks the same.
    virtual void check_shapes(Eigen::Index prediction_rows, Eigen::Index prediction_cols, Eigen::Index target_rows,
                              Eigen::Index target_cols) const;
    // Throws std::invalid_argument, naming the first value at fault, unless
    // this loss can take every target value. Training asks it once, before the
    // first step; compute does not.
    virtual void check_targets(const Eigen::Ref<const Matrix>& target) const;
};

// Throws std::invalid_argument naming both shapes unless they are equal.
void check_target_shape(Eigen::Index prediction_rows, Eigen::Index prediction_cols, Eigen::Index target_rows,
                        Eigen::Index target_cols);

// Squared error summed over the outputs, averaged over the rows of the batch:
// ℓᵢ = Σⱼ (pᵢⱼ − tᵢⱼ)², gᵢ = 2·(pᵢ − tᵢ).
// With `half`, scikit-learn's squared error: half the mean over every element,
// ℓᵢ = ½·Σⱼ (pᵢⱼ − tᵢⱼ)² / C for C outputs, with gradient gᵢ = pᵢ − tᵢ. That is
// the gradient of ½·Σⱼ (pᵢⱼ − tᵢⱼ)², not of ℓᵢ, whenever C > 1: scikit-learn
// reports the one and descends the other, and so does this loss.
class MSELoss : public Loss {
public:
    explicit MSELoss(bool half = false) : half_(half) {}
    float compute(Node* prediction, const Eigen::Ref<const Matrix>& target) override;
    double compute(Node* prediction, const Eigen::Ref<const Matrix>& target, const RowWeights& rows) override;
    bool half() const { return half_; }

private:
    bool half_;
};

// Softmax over each row of logits, then cross-entropy against a row of class
// weights (one-hot or soft labels), averaged over the rows of the batch.
class SoftmaxCrossEntropyLoss : public Loss {
public:
    float compute(Node* prediction, const Eigen::Ref<const Matrix>& target) override;
    double compute(Node* prediction, const Eigen::Ref<const Matrix>& target, const RowWeights& rows) override;
    // Also refuses a prediction of no classes.
    void check_shapes(Eigen::Index prediction_rows, Eigen::Index prediction_cols, Eigen::Index target_rows,
                      Eigen::Index target_cols) const override;
};

// A logistic on each output logit z, p = 1 / (1 + e^−z), then scikit-learn's
// binary log loss against targets in [0, 1] (two classes, or several labels):
// ℓᵢ = −Σⱼ [tᵢⱼ·ln p̃ᵢⱼ + (1 − tᵢⱼ)·ln(1 − p̃ᵢⱼ)] with p̃ the probability clipped
// to [ε, 1 − ε], ε the float machine epsilon, as scikit-learn clips it;
// gᵢ = pᵢ − tᵢ from the unclipped probability. A term whose factor t or 1 − t
// is 0 counts 0.
class BinaryCrossEntropyLoss : public Loss {
public:
    using Loss::compute;
    double compute(Node* prediction, const Eigen::Ref<const Matrix>& target, const RowWeights& rows) override;
    // Refuses a target outside [0, 1], NaN included.
    void check_targets(const Eigen::Ref<const Matrix>& target) const override;
};

// Outputs are log-rates z, μ = e^z; half the Poisson deviance as scikit-learn's
// poisson_loss computes it: ℓᵢ = Σⱼ [tᵢⱼ·ln(tᵢⱼ / μᵢⱼ) − tᵢⱼ + μᵢⱼ] (a term with
// t = 0 counts 0), gᵢ = μᵢ − tᵢ. Any finite target is taken, as scikit-learn
// takes it; a negative one makes the value NaN while the gradient still trains.
// A term whose μ or t / μ leaves float's range (z beyond about ±87) is taken in
// double from z instead, tᵢⱼ·(ln tᵢⱼ − zᵢⱼ) − tᵢⱼ + e^zᵢⱼ: finite wherever e^z
// is, never −∞.
class PoissonLoss : public Loss {
public:
    using Loss::compute;
    double compute(Node* prediction, const Eigen::Ref<const Matrix>& target, const RowWeights& rows) override;
    // Refuses an infinite or NaN target.
    void check_targets(const Eigen::Ref<const Matrix>& target) const override;
};

}  // namespace velora::core
