#pragma once

#include "../core/kind.hpp"
#include "../core/node.hpp"

#include <memory>

namespace velora::core {

class Loss;

// How the outputs of an ensemble's members (a network holding an
// EnsembleLayer) make one prediction, as the loss reads its outputs: the
// mean of the members' outputs, or of their softmax or logistic probabilities
// or exponential rates, given back as the network's outputs would give it
// (the logarithm of the mean probabilities, which a softmax maps back to
// them; the logit of the mean probability; the logarithm of the mean rate).
enum class MemberMean : std::uint8_t { outputs, softmax, logistic, exponential };

// A kind of loss, declared once (core/kind.hpp): its model-file records, the
// plain one first, how one is made from its settings, and how an ensemble's
// members' outputs make its prediction.
struct LossKind : Declaration {
    Span<FileRecord> file;
    std::shared_ptr<Loss> (*make)(const SettingValues& settings);
    MemberMean members = MemberMean::outputs;
};

// The prediction of `members` members whose outputs are the rows of
// `outputs`, member by member (member m's rows m·n … m·n + n − 1), as `mean`
// combines them, into `result` (n rows). Sums run over the members in order,
// in double, with the engine's own exponential and logarithm.
void combine_members(MemberMean mean, const Eigen::Ref<const Matrix>& outputs, Eigen::Index members,
                     Eigen::Ref<Matrix> result);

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

    // Its declaration; null for a loss of a program's own, which training
    // takes and files and pickles refuse by name.
    virtual const LossKind* kind() const { return nullptr; }
    // How an ensemble's members' outputs make its prediction: its kind's
    // rule, the mean of the outputs for a loss of a program's own.
    virtual MemberMean member_mean() const { return kind() ? kind()->members : MemberMean::outputs; }
    // The values of its declared settings, in their order.
    virtual SettingValues settings() const { return {}; }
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
class MSELoss;
inline constexpr Setting mse_settings[] = {
    flag("half", false)
        .keyword_only()
        .held_from(0, 2)
        .described("Keyword only. True for scikit-learn's half squared error (see the class); False, the "
                   "default, for the squared error summed over the outputs."),
};
inline constexpr Raised mse_raises[] = {{"TypeError", "half given by position, or not True or False"}};
inline constexpr FileRecord mse_records[] = {{1, 1}, {3, 3, "half"}};
inline constexpr LossKind mse_kind{
    {"MSELoss",
     {"Squared error summed over the outputs, averaged over the samples of a batch:\n\n"
      "    loss = (1/N) * sum_i sum_j (p_ij - t_ij)**2\n\n"
      "with p the network's output and t the target, both of shape (N, C), N the rows of the batch. "
      "Its gradient is 2 * (p - t) / N. With C outputs it is C times the mean over all elements.\n\n"
      "With half=True it is scikit-learn's squared error instead, half the mean over all elements:\n\n"
      "    loss = (1/N) * sum_i 0.5 * (1/C) * sum_j (p_ij - t_ij)**2\n\n"
      "with gradient (p - t) / N, as scikit-learn's MLPRegressor computes both. For C > 1 outputs that "
      "gradient is not the one of the reported value but of C times it (half the squared error summed "
      "over the outputs): scikit-learn reports the one and descends the other, and so does this loss.",
      "Builds the loss. It holds no state and may serve any number of models.", mse_raises},
     mse_settings,
     false},
    mse_records,
    &make_from_settings<MSELoss, Loss>,
};

class MSELoss : public Loss {
public:
    static constexpr const LossKind& declaration = mse_kind;
    explicit MSELoss(bool half = false) : half_(half) {}
    float compute(Node* prediction, const Eigen::Ref<const Matrix>& target) override;
    double compute(Node* prediction, const Eigen::Ref<const Matrix>& target, const RowWeights& rows) override;
    bool half() const { return half_; }
    const LossKind* kind() const override { return exact_kind<MSELoss>(*this); }
    SettingValues settings() const override { return {half_ ? 1.0 : 0.0}; }

private:
    bool half_;
};

// Softmax over each row of logits, then cross-entropy against a row of class
// weights (one-hot or soft labels), averaged over the rows of the batch. With
// label smoothing ε, each target row t becomes t·(1 − ε) + ε/C first (C
// classes), as PyTorch's cross_entropy(label_smoothing=ε) smooths it.
class SoftmaxCrossEntropyLoss;
inline constexpr const char* label_smoothing_doc =
    "Keyword only. Mix each target with the uniform target before the loss, in [0, 1] as float32 (see the "
    "class). Default 0.0: none.";
inline constexpr Setting softmax_cross_entropy_settings[] = {
    number("label_smoothing", 0.0f, "0.0")
        .keyword_only()
        .held_from(model_file_blocks_version, 2)
        .described(label_smoothing_doc),
};
inline constexpr Raised label_smoothing_raises[] = {
    {"TypeError", "label_smoothing given by position, or not a number"},
    {"ValueError",
     "a label_smoothing outside [0, 1], or NaN: 'SoftmaxCrossEntropyLoss label_smoothing must be in [0, 1], got "
     "1.5'"},
};
inline constexpr FileRecord softmax_cross_entropy_records[] = {{2, 1}};
inline constexpr LossKind softmax_cross_entropy_kind{
    {"SoftmaxCrossEntropyLoss",
     {"Softmax of each row of logits, then cross-entropy against a row of class weights, averaged "
      "over the samples of a batch:\n\n"
      "    loss = -(1/N) * sum_i sum_j t_ij * (z_ij - m_i - ln(sum_k exp(z_ik - m_i)))\n\n"
      "with z the network's output (logits, not probabilities) and t the target, both of shape (N, C), "
      "m_i the largest logit of row i (subtracted so nothing overflows). Each target row is one-hot "
      "(hard labels) or non-negative summing to 1 (soft labels); class indices are not accepted. "
      "Its gradient is (softmax(z) - t) / N. Model.predict returns logits; apply a softmax yourself "
      "for probabilities.\n\n"
      "With label_smoothing e, each target row is t * (1 - e) + e / C in float32 first, as PyTorch's "
      "cross_entropy(label_smoothing=e) smooths its targets: for one-hot rows, (1 - e) times the loss of "
      "the label plus e / C times the sum of every class's.",
      "Builds the loss. It holds no state and may serve any number of models.", label_smoothing_raises},
     softmax_cross_entropy_settings,
     false},
    softmax_cross_entropy_records,
    &make_from_settings<SoftmaxCrossEntropyLoss, Loss>,
    MemberMean::softmax,
};

class SoftmaxCrossEntropyLoss : public Loss {
public:
    static constexpr const LossKind& declaration = softmax_cross_entropy_kind;
    // Throws std::invalid_argument unless 0 ≤ label_smoothing ≤ 1.
    explicit SoftmaxCrossEntropyLoss(float label_smoothing = 0.0f);
    float compute(Node* prediction, const Eigen::Ref<const Matrix>& target) override;
    double compute(Node* prediction, const Eigen::Ref<const Matrix>& target, const RowWeights& rows) override;
    // Also refuses a prediction of no classes.
    void check_shapes(Eigen::Index prediction_rows, Eigen::Index prediction_cols, Eigen::Index target_rows,
                      Eigen::Index target_cols) const override;
    const LossKind* kind() const override { return exact_kind<SoftmaxCrossEntropyLoss>(*this); }
    SettingValues settings() const override { return {label_smoothing}; }
    float get_label_smoothing() const { return label_smoothing; }

private:
    float label_smoothing;
};

// A logistic on each output logit z, p = 1 / (1 + e^−z), then scikit-learn's
// binary log loss against targets in [0, 1] (two classes, or several labels):
// ℓᵢ = −Σⱼ [tᵢⱼ·ln p̃ᵢⱼ + (1 − tᵢⱼ)·ln(1 − p̃ᵢⱼ)] with p̃ the probability clipped
// to [ε, 1 − ε], ε the float machine epsilon, as scikit-learn clips it;
// gᵢ = pᵢ − tᵢ from the unclipped probability. A term whose factor t or 1 − t
// is 0 counts 0. With label smoothing e, each target t is t·(1 − e) + e/2 first.
class BinaryCrossEntropyLoss;
inline constexpr Setting binary_cross_entropy_settings[] = {
    number("label_smoothing", 0.0f, "0.0")
        .keyword_only()
        .held_from(model_file_blocks_version, 2)
        .described(label_smoothing_doc),
};
inline constexpr FileRecord binary_cross_entropy_records[] = {{4, 3}};
inline constexpr LossKind binary_cross_entropy_kind{
    {"BinaryCrossEntropyLoss",
     {"A logistic on each output logit, then scikit-learn's binary log loss, averaged over the samples "
      "of a batch:\n\n"
      "    p = 1 / (1 + exp(-z))\n"
      "    loss = -(1/N) * sum_i sum_j (t_ij * ln(q_ij) + (1 - t_ij) * ln(1 - q_ij))\n\n"
      "with z the network's output (logits), t the target, both of shape (N, C), and q the probability p "
      "clipped to [eps, 1 - eps], eps = 2**-23 (float32's machine epsilon), as scikit-learn clips it; a "
      "term whose factor t or 1 - t is 0 counts 0. Its gradient is (p - t) / N, from the unclipped p. "
      "For two classes (one column) and several labels (one column each). Targets must lie in [0, 1]; "
      "fit and loss_and_gradients refuse others before training. Model.predict returns logits; apply "
      "the logistic yourself for probabilities.\n\n"
      "With label_smoothing e, each target is t * (1 - e) + e / 2 in float32 first (PyTorch's binary "
      "losses have no such option).",
      "Builds the loss. It holds no state and may serve any number of models.", label_smoothing_raises},
     binary_cross_entropy_settings,
     true},
    binary_cross_entropy_records,
    &make_from_settings<BinaryCrossEntropyLoss, Loss>,
    MemberMean::logistic,
};

class BinaryCrossEntropyLoss : public Loss {
public:
    static constexpr const LossKind& declaration = binary_cross_entropy_kind;
    // Throws std::invalid_argument unless 0 ≤ label_smoothing ≤ 1.
    explicit BinaryCrossEntropyLoss(float label_smoothing = 0.0f);
    using Loss::compute;
    double compute(Node* prediction, const Eigen::Ref<const Matrix>& target, const RowWeights& rows) override;
    // Refuses a target outside [0, 1], NaN included.
    void check_targets(const Eigen::Ref<const Matrix>& target) const override;
    const LossKind* kind() const override { return exact_kind<BinaryCrossEntropyLoss>(*this); }
    SettingValues settings() const override { return {label_smoothing}; }
    float get_label_smoothing() const { return label_smoothing; }

private:
    float label_smoothing;
};

// Outputs are log-rates z, μ = e^z; half the Poisson deviance as scikit-learn's
// poisson_loss computes it: ℓᵢ = Σⱼ [tᵢⱼ·ln(tᵢⱼ / μᵢⱼ) − tᵢⱼ + μᵢⱼ] (a term with
// t = 0 counts 0), gᵢ = μᵢ − tᵢ. Any finite target is taken, as scikit-learn
// takes it; a negative one makes the value NaN while the gradient still trains.
// A term whose μ or t / μ leaves float's range (z beyond about ±87) is taken in
// double from z instead, tᵢⱼ·(ln tᵢⱼ − zᵢⱼ) − tᵢⱼ + e^zᵢⱼ: finite wherever e^z
// is, never −∞.
class PoissonLoss;
inline constexpr FileRecord poisson_records[] = {{5, 3}};
inline constexpr LossKind poisson_kind{
    {"PoissonLoss",
     {"Half the Poisson deviance of rates exp(z), averaged over the samples of a batch, as "
      "scikit-learn's poisson_loss computes it:\n\n"
      "    mu = exp(z)\n"
      "    loss = (1/N) * sum_i sum_j (t_ij * ln(t_ij / mu_ij) - t_ij + mu_ij)\n\n"
      "with z the network's output (log-rates) and t the target, both of shape (N, C); a term with "
      "t = 0 counts 0 for its logarithm. Its gradient is (mu - t) / N. Any finite target is taken, as "
      "scikit-learn takes it: a negative one makes the value NaN while the gradient still trains. "
      "Model.predict returns log-rates; exponentiate them yourself for rates.",
      "Builds the loss. It holds no state and may serve any number of models."},
     {},
     true},
    poisson_records,
    &make_from_settings<PoissonLoss, Loss>,
    MemberMean::exponential,
};

class PoissonLoss : public Loss {
public:
    static constexpr const LossKind& declaration = poisson_kind;
    using Loss::compute;
    double compute(Node* prediction, const Eigen::Ref<const Matrix>& target, const RowWeights& rows) override;
    // Refuses an infinite or NaN target.
    void check_targets(const Eigen::Ref<const Matrix>& target) const override;
    const LossKind* kind() const override { return exact_kind<PoissonLoss>(*this); }
};

}  // namespace velora::core
