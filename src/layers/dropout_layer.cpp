/*
 * Applies dropout in training passes, at a rate that is constant or moved by a schedule. The
 * constructor checks the base rate, set_schedules attaches the schedule, and rate() combines the
 * two whenever forward runs in training mode. In other modes forward returns its input node
 * without taking a key or asking the schedule.
 */
#include "layers/dropout_layer.hpp"

#include "optim/schedule.hpp"

#include <stdexcept>
#include <string>

namespace velora::layers {

namespace {

// NaN fails both comparisons and so counts as out of range.
bool in_range(float rate) { return rate >= 0.0f && rate < 1.0f; }

float checked_rate(float rate) {
    if (!in_range(rate)) throw std::invalid_argument("DropoutLayer rate must be in [0, 1), got " + float_text(rate));
    return rate;
}

}  // namespace

std::shared_ptr<core::Layer> make_dropout(core::KindValues&& values) {
    return core::make_from_settings<DropoutLayer, core::Layer>(values.settings);
}

DropoutLayer::DropoutLayer(float rate) : rate_(checked_rate(rate)) {}

void DropoutLayer::set_schedules(std::vector<std::shared_ptr<core::Schedule>> schedules) {
    if (schedules.size() != 1)
        throw std::invalid_argument("a DropoutLayer takes 1 schedule, not " + std::to_string(schedules.size()));
    // A null element is accepted and leaves the layer at its constant rate.
    schedule_ = std::move(schedules[0]);
}

float DropoutLayer::rate() const {
    if (!schedule_) return rate_;
    // The schedule gets the base rate each time, not its own last result, so scaling never
    // accumulates.
    const auto scheduled = static_cast<float>(schedule_->value(static_cast<double>(rate_)));
    if (!in_range(scheduled))
        throw std::invalid_argument("DropoutLayer's schedule takes its rate " + float_text(rate_) + " to " +
                                    float_text(scheduled) + " this step, outside [0, 1)");
    return scheduled;
}

// Every training application takes its key, whatever its rate, so that the
// masks of the layers after it never depend on this one's rate.
Node* DropoutLayer::forward(Tape& tape, Node* input) {
    if (tape.mode() != PassMode::training) return input;
    return tape.dropout(input, tape.next_random_key(), rate());
}

}  // namespace velora::layers
