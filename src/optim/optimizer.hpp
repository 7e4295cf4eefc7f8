#pragma once

#include "../core/kind.hpp"
#include "../core/node.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace velora::core {

class Schedule;
enum class ParameterRole : std::uint8_t;  // layers/layer.hpp

// What an optimizer has learnt about its parameters: a saved model carries it
// so that training continues where it stopped instead of starting afresh.
// `arrays` holds one list per list its kind declares (OptimizerKind::state),
// in that order, each one array per parameter; a list the optimizer does not
// keep with its settings (SGD's velocities without momentum) is empty.
struct OptimizerState {
    std::int64_t step_count = 0;  // 0 for a kind that counts no steps
    std::vector<std::vector<Matrix>> arrays;
};

// A list of state arrays, one per parameter: its name, as pickled states'
// messages name the list ("first_moments"), and one array of it ("first
// moment"); the first file and pickle versions holding it.
struct StateList {
    const char* name;
    const char* singular;
    std::uint32_t first_file_version;
    std::int64_t first_pickle_version;
};

class Optimizer;

// A kind of optimizer, declared once (core/kind.hpp): its model-file record,
// whether it counts its steps, the lists of arrays it keeps (a file writes one
// count for all of them, which its messages name `file_count`), and how one is
// made from its settings.
struct OptimizerKind : Declaration {
    FileRecord file;
    bool counts_steps;
    Span<StateList> state;
    const char* file_count;
    std::shared_ptr<Optimizer> (*make)(const SettingValues& settings);
};

// Sets to zero the gradient of every parameter that wants one.
void clear_gradients(const std::vector<Node*>& parameters);

// No clipping: an optimizer's clip_norm of None.
inline constexpr float no_clipping = std::numeric_limits<float>::infinity();

// Updates the parameters it was handed from their gradients; step() never
// clears them, step_and_clear_gradients() does. A step takes each parameter's
// gradient, scaled down when clip_norm bounds their global norm, with the
// learning rate its schedule gives (optim/schedule.hpp) times the parameter's
// own factor (Node::lr_factor). Unlike set_parameters, a step never moves the
// schedules: whoever steps moves them (Model::fit does).
class Optimizer {
public:
    // Throws std::invalid_argument, naming the optimizer `name`, unless
    // clip_norm is positive (infinity: no clipping).
    explicit Optimizer(float learning_rate_, float clip_norm_ = no_clipping, const char* name = "Optimizer");
    virtual ~Optimizer() = default;

    // Starts the state afresh for these parameters, every one a weight until
    // set_roles says otherwise.
    virtual void set_parameters(const std::vector<Node*>& parameters) {
        std::vector<Node*> new_params = parameters;
        replace_parameters(new_params);
    }
    virtual void step() = 0;
    // step(), then every gradient of a parameter that wants one set to zero,
    // as a training step ends; an optimizer may do both in one pass.
    virtual void step_and_clear_gradients();
    virtual OptimizerState state() const { return {}; }
    // set_parameters that continues from `state` instead of starting afresh.
    // Throws std::invalid_argument, changing nothing, unless `state` is one this
    // optimizer could have left for these parameters: a step count only for a
    // kind that counts steps, and each list it keeps one array of each
    // parameter's shape per parameter.
    virtual void resume(const std::vector<Node*>& parameters, OptimizerState state);

    // Its declaration; null for an optimizer of a program's own, which
    // training takes and files and pickles refuse by name.
    virtual const OptimizerKind* kind() const { return nullptr; }
    // The values of its declared settings, in their order.
    virtual SettingValues settings() const { return {}; }

    const std::vector<Node*>& parameters() const { return params; }
    float get_learning_rate() const { return learning_rate; }
    // For the steps after this call; the state is kept. Not while a fit steps.
    // Throws std::invalid_argument, changing nothing, unless the value is
    // finite and not negative.
    void set_learning_rate(float value);
    // The bound on the global norm of a step's gradients; no_clipping for none.
    float get_clip_norm() const { return clip_norm; }

    // The schedules in its kind's slots (Declaration::schedules), in their
    // order, each null for none: the learning rate's first.
    std::vector<std::shared_ptr<Schedule>> schedules() const;
    // Throws std::invalid_argument, changing nothing, unless there is one per
    // declared slot (nulls included). Not while a fit steps.
    void set_schedules(std::vector<std::shared_ptr<Schedule>> schedules);
    // What each parameter is, in the order of parameters(), as its layer's
    // declaration says (Model hands them with the parameters). Throws
    // std::invalid_argument unless there is one per parameter.
    void set_roles(std::vector<ParameterRole> parameter_roles);

protected:
    // The learning rate of this step: learning_rate as its schedule scales it
    // (worked out in double), rounded once to float; learning_rate itself
    // without a schedule.
    float scheduled_learning_rate() const;
    // The value of setting `base` as the schedule of slot `slot` scales it;
    // `base` without one.
    double scheduled(std::size_t slot, double base) const;
    // What this step multiplies every gradient by before using it, as
    // torch.nn.utils.clip_grad_norm_ does: min(1, clip_norm / (‖g‖ + 1e-6)),
    // ‖g‖ the L2 norm of every gradient of the parameters that want one
    // (summed in double in a fixed order, the same bits on any thread
    // count), rounded to float; exactly 1 without clipping.
    float gradient_scale() const;
    // The role of parameter `index`: weights unless set_roles said otherwise.
    ParameterRole role(std::size_t index) const;
    // Swaps in a new list of parameters, whose roles are not known yet.
    void replace_parameters(std::vector<Node*>& new_params) {
        params.swap(new_params);
        roles.clear();
    }

    // Why the optimizer keeps no arrays of its kind's list `list` with its
    // settings ("without momentum"), as messages say it; null when it keeps them.
    virtual const char* leaves_out(std::size_t) const { return nullptr; }
    // Takes over the state's step count and lists, which resume has checked.
    virtual void adopt(OptimizerState) {}

    std::vector<Node*> params;
    float learning_rate;
    float clip_norm;

private:
    std::vector<ParameterRole> roles;  // empty: every parameter a weight
    std::vector<std::shared_ptr<Schedule>> schedules_;
};

// The documentation of the settings and slots every optimizer shares.
inline constexpr const char* clip_norm_doc =
    "Keyword only. Scale each step's gradients down to at most this global L2 norm, as "
    "torch.nn.utils.clip_grad_norm_: positive as float32, or None (the default) for no clipping.";
inline constexpr const char* learning_rate_schedule_doc =
    "Keyword only. A Schedule that scales the learning rate step by step, or None (the default) for a "
    "constant one.";

// With momentum μ, per element: v = μ·v − lr·g, then w += v, or with Nesterov
// w += μ·v − lr·g with the new v; every operation rounded to float. Without
// momentum, w −= g·lr, and no velocity is kept (the same bits: v would be −lr·g).
class SGD;
inline constexpr Setting sgd_settings[] = {
    number("learning_rate", 0.01f, "0.01")
        .described("Step size, finite and not negative as float32. Default 0.01 (shown as "
                   "0.009999999776482582)."),
    number("momentum", 0.0f, "0.0")
        .keyword_only()
        .held_from(3, 2)
        .described("Keyword only. Weight of the previous velocity, in [0, 1] as float32. Default 0.0: no momentum "
                   "and no velocity kept, the plain rule bit for bit."),
    flag("nesterov", false)
        .keyword_only()
        .held_from(3, 2)
        .described("Keyword only. Nesterov's momentum (step with the velocity looked ahead). Default False. "
                   "Changes nothing without momentum."),
    number_or_none("clip_norm").keyword_only().held_from(model_file_blocks_version, 3).described(clip_norm_doc),
};
inline constexpr ScheduleSlot sgd_schedules[] = {
    {"schedule", "learning_rate", model_file_blocks_version, 3, learning_rate_schedule_doc},
};
inline constexpr Raised sgd_raises[] = {
    {"TypeError",
     "a learning_rate, momentum or clip_norm that is not a number, a schedule that is not a Schedule, a "
     "keyword-only argument given by position"},
    {"ValueError",
     "a momentum outside [0, 1], or NaN: 'SGD momentum must be in [0, 1], got 1.5'; a learning_rate that is "
     "negative, infinite or NaN as float32; a clip_norm that is not positive: 'SGD clip_norm must be positive "
     "as a float32, or None, got 0'"},
};
inline constexpr StateList sgd_state[] = {{"velocities", "velocity", 3, 3}};
inline constexpr OptimizerKind sgd_kind{
    {"SGD",
     {"Gradient descent, once per mini-batch and parameter element. Without momentum (the default):\n\n"
      "    w = w - learning_rate * g\n\n"
      "With momentum, scikit-learn's rule, keeping a velocity v per element (zero at compile):\n\n"
      "    v = momentum * v - learning_rate * g\n"
      "    w = w + v                                  (nesterov=False)\n"
      "    w = w + (momentum * v - learning_rate * g)  (nesterov=True, with the new v)\n\n"
      "Every operation is rounded to float32, as scikit-learn's float32 arithmetic does. The "
      "velocities start again from zero at every compile, and whenever a layer is added to a compiled "
      "model; they carry over from one fit to the next, and are saved and pickled with the model.\n\n"
      "learning_rate is the base: with a schedule the rate of step s is the schedule's value of it then, and a "
      "parameter whose layer sets it a learning-rate factor (Layer.set_lr_factor) steps with the rate times "
      "the factor. With clip_norm, g is each gradient after scaling all of them by "
      "min(1, clip_norm / (norm + 1e-6)), norm the L2 norm of every gradient of the step, the penalty's "
      "included.",
      "Builds the optimizer.", sgd_raises},
     sgd_settings,
     false,
     sgd_schedules},
    {1, 1},
    false,
    sgd_state,
    "velocities",
    &make_from_settings<SGD, Optimizer>,
};

class SGD : public Optimizer {
public:
    static constexpr const OptimizerKind& declaration = sgd_kind;
    // Throws std::invalid_argument unless 0 ≤ momentum ≤ 1, the learning rate
    // is finite and not negative and clip_norm is positive.
    explicit SGD(float learning_rate_, float momentum = 0.0f, bool nesterov = false, float clip_norm_ = no_clipping);
    void set_parameters(const std::vector<Node*>& parameters) override;
    void step() override;
    // One velocity per parameter with momentum, none without.
    OptimizerState state() const override { return {0, {velocities}}; }
    const OptimizerKind* kind() const override { return exact_kind<SGD>(*this); }
    SettingValues settings() const override { return {learning_rate, momentum, nesterov ? 1.0 : 0.0, clip_norm}; }

    float get_momentum() const { return momentum; }
    bool get_nesterov() const { return nesterov; }
    bool keeps_velocities() const { return momentum != 0.0f; }

protected:
    const char* leaves_out(std::size_t) const override { return keeps_velocities() ? nullptr : "without momentum"; }
    void adopt(OptimizerState state) override { velocities = std::move(state.arrays[0]); }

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
class Adam;
inline constexpr Setting adam_settings[] = {
    number("learning_rate", 0.001f, "0.001")
        .described("Step size, finite and not negative as float32. Default 0.001 (shown as "
                   "0.0010000000474974513)."),
    number("beta_1", 0.9f, "0.9")
        .keyword_only()
        .held_from(3, 2)
        .described("Keyword only. Decay of the first moment, in [0, 1) as float32. Default 0.9 (shown as "
                   "0.8999999761581421)."),
    number("beta_2", 0.999f, "0.999")
        .keyword_only()
        .held_from(3, 2)
        .described("Keyword only. Decay of the second moment, in [0, 1) as float32. Default 0.999 (shown as "
                   "0.9990000128746033)."),
    number("epsilon", 1e-8f, "1e-8")
        .keyword_only()
        .held_from(3, 2)
        .described("Keyword only. Added to the root of the second moment, finite and at least float32's "
                   "smallest normal value, 1.1754944e-38 (training flushes smaller ones to zero, where epsilon "
                   "would act as 0). Default 1e-8 (shown as 9.99999993922529e-09)."),
    flag("combined_step", false)
        .keyword_only()
        .held_from(3, 2)
        .described("Keyword only. Take scikit-learn's step (above) instead of correcting the moments. Default "
                   "False."),
    number_or_none("clip_norm").keyword_only().held_from(model_file_blocks_version, 3).described(clip_norm_doc),
};
inline constexpr ScheduleSlot adam_schedules[] = {
    {"schedule", "learning_rate", model_file_blocks_version, 3, learning_rate_schedule_doc},
};
inline constexpr Raised adam_raises[] = {
    {"TypeError",
     "a number argument that is not a number, a schedule that is not a Schedule, or a keyword-only argument "
     "given by position"},
    {"ValueError",
     "beta_1 or beta_2 outside [0, 1), an epsilon that is not positive and finite or is below 1.1754944e-38, or a "
     "learning_rate that is negative or not finite, after rounding to float32 (0.99999999 is 1, 1e-50 is 0), NaN "
     "included: 'Adam beta_2 must be in [0, 1) as a float32, got 1'; a clip_norm that is not positive"},
};
inline constexpr StateList adam_state[] = {{"first_moments", "first moment", 1, 1},
                                           {"second_moments", "second moment", 1, 1}};
inline constexpr OptimizerKind adam_kind{
    {"Adam",
     {"Adaptive moments with bias correction, once per mini-batch and parameter element, at step t:\n\n"
      "    m = beta_1 * m + (1 - beta_1) * g\n"
      "    v = beta_2 * v + (1 - beta_2) * g**2\n"
      "    w = w - learning_rate * (m / (1 - beta_1**t)) / (sqrt(v / (1 - beta_2**t)) + epsilon)\n\n"
      "in float32 (the corrections 1 - beta**t worked out in double and rounded once). With "
      "combined_step, scikit-learn's form: both corrections fold into one step size,\n\n"
      "    lr_t = learning_rate * sqrt(1 - beta_2**t) / (1 - beta_1**t)\n"
      "    w = w - lr_t * m / (sqrt(v) + epsilon)\n\n"
      "computed as scikit-learn computes it with float32 arrays: lr_t in double, sqrt(v) + epsilon in "
      "float32, the rest in double, rounded once into w. The moments and t start again from zero at "
      "every compile, and whenever a layer is added to a compiled model; they carry over from one fit "
      "to the next, and are saved and pickled with the model.\n\n"
      "learning_rate is the base: with a schedule the rate of step t is the schedule's value of it then, "
      "rounded to float32, and a parameter whose layer sets it a learning-rate factor "
      "(Layer.set_lr_factor) steps with the rate times the factor. With clip_norm, g is each gradient "
      "after scaling all of them by min(1, clip_norm / (norm + 1e-6)), norm the L2 norm of every gradient "
      "of the step, the penalty's included.",
      "Builds the optimizer.", adam_raises},
     adam_settings,
     false,
     adam_schedules},
    {2, 1},
    true,
    adam_state,
    "moment pairs",
    &make_from_settings<Adam, Optimizer>,
};

class Adam : public Optimizer {
public:
    static constexpr const OptimizerKind& declaration = adam_kind;
    // Throws std::invalid_argument unless β₁ and β₂ lie in [0, 1), ε is finite
    // and at least the smallest normal float, the learning rate is finite and
    // not negative, and clip_norm is positive.
    explicit Adam(float learning_rate_, float beta_1 = default_beta_1, float beta_2 = default_beta_2,
                  float epsilon = default_epsilon, bool combined_step = false, float clip_norm_ = no_clipping);
    void set_parameters(const std::vector<Node*>& parameters) override;
    void step() override { update(false); }
    void step_and_clear_gradients() override { update(true); }
    OptimizerState state() const override { return {step_count, {first_moments, second_moments}}; }
    const OptimizerKind* kind() const override { return exact_kind<Adam>(*this); }
    SettingValues settings() const override {
        return {learning_rate, beta1, beta2, epsilon, combined_step ? 1.0 : 0.0, clip_norm};
    }

    std::int64_t steps_taken() const { return step_count; }
    float get_beta_1() const { return beta1; }
    float get_beta_2() const { return beta2; }
    float get_epsilon() const { return epsilon; }
    bool get_combined_step() const { return combined_step; }

    static constexpr float default_beta_1 = adam_settings[1].default_value;
    static constexpr float default_beta_2 = adam_settings[2].default_value;
    static constexpr float default_epsilon = adam_settings[3].default_value;

protected:
    // The same, named `name` in messages (AdamW).
    Adam(const char* name, float learning_rate_, float beta_1, float beta_2, float epsilon, bool combined_step,
         float clip_norm_);
    void adopt(OptimizerState state) override;
    // What parameter `index` is multiplied by before its step, whose
    // learning rate is `rate`: 1 for Adam, AdamW's decay.
    virtual float decay(std::size_t, float) const { return 1.0f; }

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
