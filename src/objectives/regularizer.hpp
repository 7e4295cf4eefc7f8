#pragma once

#include "../core/kind.hpp"
#include "../core/node.hpp"

#include <memory>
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

class Regularizer;

// A kind of penalty, declared once (core/kind.hpp): its model-file record and
// how one is made from its settings.
struct RegularizerKind : Declaration {
    FileRecord file;
    std::shared_ptr<Regularizer> (*make)(const SettingValues& settings);
};

// Adds a penalty's gradient to the trainable parameters and returns the penalty.
class Regularizer {
public:
    virtual ~Regularizer() = default;
    virtual double apply(const PenaltyScope& scope) = 0;

    // Its declaration; null for a penalty of a program's own, which training
    // takes and files and pickles refuse by name.
    virtual const RegularizerKind* kind() const { return nullptr; }
    // The values of its declared settings, in their order.
    virtual SettingValues settings() const { return {}; }
};

// penalty = ½ · l2 · Σ x² over every trainable parameter element; grad += l2 · x
// With `per_sample`, scikit-learn's penalty: every parameter but the biases,
// divided by the batch's divisor D:
// penalty = ½ · l2 · Σ w² / D; grad += l2 · w / D.
class L2Regularizer;
inline constexpr Setting l2_settings[] = {
    number("l2", 0.0001f, "1e-4")
        .described("Strength, finite and not negative as float32. Default 0.0001 (shown as "
                   "9.999999747378752e-05, the float32 value)."),
    flag("per_sample", false)
        .keyword_only()
        .held_from(3, 2)
        .described("Keyword only. True for scikit-learn's penalty (see the class); False, the default, for "
                   "the penalty on every parameter."),
};
inline constexpr Raised l2_raises[] = {
    {"TypeError", "an l2 that is not a number, or per_sample given by position or not True or False"},
    {"ValueError",
     "an l2 that is negative, infinite or NaN as float32: 'L2Regularizer l2 must be finite and not negative as a "
     "float32, got -1'"},
};
inline constexpr RegularizerKind l2_kind{
    {"L2Regularizer",
     {"Squared-norm penalty (weight decay) on every weight and every bias:\n\n"
      "    penalty = 0.5 * l2 * sum(w**2)   (over all trainable parameter elements)\n\n"
      "Each training step adds its gradient l2 * w to the parameters' gradients before the optimizer "
      "step, and adds the penalty (from the parameters before the step) to the batch loss, so the "
      "losses fit reports include it.\n\n"
      "With per_sample=True it is scikit-learn's penalty instead: every parameter but the biases (the "
      "DenseLayers' weights, and the mixes of parametric activations), divided by the batch's rows D, or "
      "by the sum of its sample weights:\n\n"
      "    penalty = 0.5 * l2 * sum(w**2) / D   (gradient l2 * w / D)\n\n"
      "every batch with its own D, the last, shorter one included.",
      "Builds the penalty.", l2_raises},
     l2_settings,
     false},
    {1, 1},
    &make_from_settings<L2Regularizer, Regularizer>,
};

class L2Regularizer : public Regularizer {
public:
    static constexpr const RegularizerKind& declaration = l2_kind;
    // Throws std::invalid_argument unless l2 is finite and not negative.
    explicit L2Regularizer(float l2_, bool per_sample = false);
    double apply(const PenaltyScope& scope) override;
    float get_l2() const { return l2; }
    bool per_sample() const { return per_sample_; }
    const RegularizerKind* kind() const override { return exact_kind<L2Regularizer>(*this); }
    SettingValues settings() const override { return {l2, per_sample_ ? 1.0 : 0.0}; }

private:
    double apply_to_all(const std::vector<Node*>& parameters) const;
    double apply_per_sample(const PenaltyScope& scope) const;

    float l2;
    bool per_sample_;
};

}  // namespace velora::core
