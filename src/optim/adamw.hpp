/*
 * Declares an optimizer that shrinks each parameter by a factor of its own before Adam's update,
 * along with the constant tables that describe it by name. The tables for settings, schedules,
 * errors and state are gathered into one kind record, which also holds the function that builds
 * the optimizer from a list of setting values. The class adds two values to Adam and overrides the
 * hook that supplies the factor; the moments and the update itself stay in the base. Positions
 * link the parts: setting values are listed in table order, and the factor looks up its schedule
 * by index.
 */
#pragma once

#include "optimizer.hpp"

namespace velora::core {

// Adam with decoupled weight decay, as PyTorch's AdamW: at step t, per
// element of a parameter whose learning rate this step is lr,
//   θ = θ · d,  d = 1 − lr·wd (in double, rounded once to float)
// then Adam's step (optim/optimizer.hpp) with lr; wd is weight_decay as its
// schedule scales it. With decay_biases false, biases, scales and shifts
// (ParameterRole) are not decayed.
class AdamW;
// The order here is the constructor's parameter order and the order in which settings() lists its
// values, so a setting added or moved must change in all three places. The defaults are also
// written out in the constructor and have to agree with it.
inline constexpr Setting adamw_settings[] = {
    number("learning_rate", 0.001f, "0.001")
        .described("Step size, finite and not negative, as float32. Default 0.001 (shown as 0.0010000000474974513)."),
    number("weight_decay", 0.01f, "0.01")
        .keyword_only()
        .described("Keyword only. The decay's rate: each step multiplies a parameter by 1 - lr * weight_decay "
                   "before Adam's step; finite and not negative, as float32. Default 0.01 (shown as "
                   "0.009999999776482582)."),
    number("beta_1", 0.9f, "0.9")
        .keyword_only()
        .described("Keyword only. Decay of the first moment, in [0, 1) as float32. Default 0.9 (shown as "
                   "0.8999999761581421)."),
    number("beta_2", 0.999f, "0.999")
        .keyword_only()
        .described("Keyword only. Decay of the second moment, in [0, 1) as float32. Default 0.999 (shown as "
                   "0.9990000128746033)."),
    number("epsilon", 1e-8f, "1e-8")
        .keyword_only()
        .described("Keyword only. Added to the root of the second moment, positive and finite as float32. "
                   "Default 1e-8 (shown as 9.99999993922529e-09)."),
    flag("decay_biases", true)
        .keyword_only()
        .described("Keyword only. Decay every parameter, as PyTorch's AdamW does (the default, True); False "
                   "spares biases, scales, shifts and normalisation parameters, as RealMLP does."),
    number_or_none("clip_norm").keyword_only().described(clip_norm_doc),
};
// An entry's position is its slot number: decay() asks for slot 1 to scale the weight decay, so
// swapping the two entries would apply the learning rate's schedule to it.
inline constexpr ScheduleSlot adamw_schedules[] = {
    {"schedule", "learning_rate", model_file_blocks_version, 1, learning_rate_schedule_doc},
    {"weight_decay_schedule", "weight_decay", model_file_blocks_version, 1,
     "Keyword only. A Schedule that scales the weight decay step by step (RealMLP runs it on a FlatCosine), "
     "or None (the default) for a constant one."},
};
// Limits hold after rounding: a beta of 0.99999999 becomes 1 as float32 and so falls outside [0,
// 1).
inline constexpr Raised adamw_raises[] = {
    {"TypeError",
     "a number argument that is not a number, a schedule that is not a Schedule, or a keyword-only argument "
     "given by position"},
    {"ValueError",
     "a learning_rate or weight_decay below 0 or not finite, beta_1 or beta_2 outside [0, 1), an epsilon that "
     "is not positive and finite, a clip_norm that is not positive, after rounding to float32, NaN included: "
     "'AdamW weight_decay must be finite and not negative as a float32, got -0.5'"},
};
// Only Adam's two moments are listed; the decay factor is worked out afresh from the rate and the
// schedule, so it needs no stored state.
inline constexpr StateList adamw_state[] = {{"first_moments", "first moment", model_file_blocks_version, 1},
                                            {"second_moments", "second moment", model_file_blocks_version, 1}};
// Being inline, this is a single object across all sources that include the header, so its address
// can identify the kind.
inline constexpr OptimizerKind adamw_kind{
    {"AdamW",
     {"Adam with decoupled weight decay, as PyTorch's AdamW: at step t, once per mini-batch and "
      "parameter element, with lr the learning rate of the step (the schedule's value of learning_rate, "
      "times the parameter's learning-rate factor) and wd the weight decay of the step (the "
      "weight_decay_schedule's value of weight_decay):\n\n"
      "    w = w * (1 - lr * wd)\n"
      "    m = beta_1 * m + (1 - beta_1) * g\n"
      "    v = beta_2 * v + (1 - beta_2) * g**2\n"
      "    w = w - lr * (m / (1 - beta_1**t)) / (sqrt(v / (1 - beta_2**t)) + epsilon)\n\n"
      "in float32 as Adam's plain step (1 - lr * wd in double, rounded once). Every parameter is decayed, "
      "as PyTorch's AdamW decays every parameter it is given; decay_biases=False spares biases, scales, "
      "shifts and normalisation parameters. With clip_norm, g is each gradient after scaling all of them "
      "by min(1, clip_norm / (norm + 1e-6)), norm the L2 norm of every gradient of the step, the "
      "penalty's included. The moments and t start again from zero at every compile, and whenever a "
      "layer is added to a compiled model; they carry over from one fit to the next, and are saved and "
      "pickled with the model.",
      "Builds the optimizer.", adamw_raises},
     adamw_settings,
     true,
     adamw_schedules},
    {3, model_file_blocks_version},
    true,
    adamw_state,
    "moment pairs",
    &make_from_settings<AdamW, Optimizer>,
};

// The Adam base is constructed first, so an argument it refuses is reported before a bad
// weight_decay.
class AdamW : public Adam {
public:
    static constexpr const OptimizerKind& declaration = adamw_kind;
    // Throws std::invalid_argument unless the learning rate and weight decay
    // are finite and not negative, and the rest as Adam's.
    explicit AdamW(float learning_rate_ = 0.001f, float weight_decay = 0.01f, float beta_1 = default_beta_1,
                   float beta_2 = default_beta_2, float epsilon = default_epsilon, bool decay_biases = true,
                   float clip_norm_ = no_clipping);
    const OptimizerKind* kind() const override { return exact_kind<AdamW>(*this); }
    SettingValues settings() const override {
        // Values are matched by position, and swapping two of them would still compile; the flag
        // travels as 1 or 0 because the list holds numbers.
        return {learning_rate, weight_decay, get_beta_1(), get_beta_2(), get_epsilon(), decay_biases ? 1.0 : 0.0,
                clip_norm};
    }

    // The configured value, before any schedule scales it.
    float get_weight_decay() const { return weight_decay; }
    bool get_decay_biases() const { return decay_biases; }

protected:
    // Returns the multiplier, not the amount removed: a rate of 0.001 with a decay of 0.01 gives
    // about 0.99999, and a spared parameter gets exactly 1.
    float decay(std::size_t index, float rate) const override;

private:
    float weight_decay;
    // When false, scales and shifts are spared as well as biases.
    bool decay_biases;
};

}  // namespace velora::core
