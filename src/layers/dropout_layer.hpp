/*
 * Declares the dropout layer together with the constant tables that describe it: settings,
 * schedule slot, errors, ONNX form and builder. The class points back to its table through
 * declaration and kind(). A layer can be rebuilt from what it reports: settings() gives the base
 * rate and schedules() the one schedule, which may be null.
 */
#pragma once

#include "layer.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace velora::layers {

class DropoutLayer;
// Declared ahead of dropout_kind, which stores its address.
std::shared_ptr<core::Layer> make_dropout(core::KindValues&& values);
// The single entry matches the constructor's one argument and the one value settings() returns.
inline constexpr core::Setting dropout_settings[] = {
    core::number("rate", 0.5f, "0.5")
        .held_from(core::model_file_blocks_version, 1)
        .described("The probability that training drops an element, in [0, 1), as float32. Default 0.5."),
};
// One slot, so schedules() returns one element and set_schedules insists on one.
inline constexpr core::ScheduleSlot dropout_schedules[] = {
    {"schedule", "rate", core::model_file_blocks_version, 1,
     "Keyword only. A Schedule that scales the rate step by step (RealMLP runs its dropout on a FlatCosine), "
     "or None (the default) for a constant one. A step whose scaled rate is outside [0, 1) is refused."},
};
inline constexpr core::Raised dropout_raises[] = {
    {"TypeError", "a rate that is not a number, a schedule that is not a Schedule or None"},
    {"ValueError", "a rate outside [0, 1), or NaN: 'DropoutLayer rate must be in [0, 1), got 1'"},
};
// Prediction hands the input through unchanged, hence a plain Identity node.
inline constexpr core::OnnxNode dropout_onnx[] = {{"Identity", {"input"}}};
// The values are matched to the fields of core::LayerKind by position, so the empty, null and
// false entries must stay to keep the later ones in place.
inline constexpr core::LayerKind dropout_kind{
    {"DropoutLayer",
     {"Inverted dropout, as PyTorch's Dropout: while training (inside fit, and in "
      "Model.loss_and_gradients(training=True)) each element is kept with probability 1 - rate and "
      "then divided by 1 - rate, or set to 0; predict and every other pass give the input as it is. "
      "No parameters.\n\n"
      "The masks come from a counter-based generator (Philox4x64-10, NumPy's numpy.random.Philox) keyed "
      "by a seed that fit draws once from the shared generator (see set_seed), the step, the layer's "
      "application and the element's index, so they are the same on every thread count, kernel "
      "variant and machine. A network without a DropoutLayer draws no such seed.",
      "Builds the layer.", dropout_raises},
     dropout_settings,
     true,
     dropout_schedules},
    {},
    {},
    false,
    {7, core::model_file_blocks_version},
    "dropout",
    true,
    true,
    core::PredictStep::own,
    Activation::none,
    nullptr,
    dropout_onnx,
    {},
    &make_dropout,
    nullptr,
    false,
    1,
};

// Inverted dropout while training (Tape::dropout), the input itself otherwise;
// a schedule may scale its rate step by step.
class DropoutLayer : public core::Layer {
public:
    static constexpr const core::LayerKind& declaration = dropout_kind;
    // Throws std::invalid_argument unless 0 ≤ rate < 1.
    explicit DropoutLayer(float rate);

    Node* forward(Tape& tape, Node* input) override;
    std::vector<Node*> parameters() override { return {}; }
    const core::LayerKind* kind() const override { return core::exact_kind<DropoutLayer>(*this); }
    // Reports the base rate, not rate(): a scheduled value here would be scaled a second time once
    // the schedule is attached to a rebuilt layer.
    core::SettingValues settings() const override { return {rate_}; }
    // Dropout works element by element, so any width passes through.
    std::optional<Eigen::Index> output_width(Eigen::Index width) const override { return width; }

    // Has one element even without a schedule, a null pointer, so the result can be handed
    // straight to set_schedules.
    std::vector<std::shared_ptr<core::Schedule>> schedules() const override { return {schedule_}; }
    void set_schedules(std::vector<std::shared_ptr<core::Schedule>> schedules) override;

    // The rate each training application reads anew: the rate its schedule,
    // if any, gives this step. Throws std::invalid_argument when the schedule
    // takes it out of [0, 1).
    float rate() const;

private:
    // Checked in the constructor and not changed afterwards; rate() scales a copy of it.
    float rate_;
    std::shared_ptr<core::Schedule> schedule_;  // null: none
};

}  // namespace velora::layers
