#pragma once

#include "../core/kind.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velora::core {

class Schedule;

// One part of a schedule's position, by name: a count (of steps, of passes)
// or a real number, as files and pickled states hold it.
struct PositionPart {
    const char* name;
    bool count;
    const char* doc;  // what it is, for the stubs
};

// A schedule's position: one value per part its kind declares, in their
// order; a count is a whole number in 0 … most_position_count.
using SchedulePosition = std::vector<double>;
inline constexpr double most_position_count = 9007199254740992.0;  // 2⁵³, the last whole double of a run

// A kind of schedule, declared once (core/kind.hpp): its model-file record,
// the parts of its position, and how one is made from its settings.
struct ScheduleKind : Declaration {
    FileRecord file;
    Span<PositionPart> position;
    std::shared_ptr<Schedule> (*make)(const SettingValues& settings);
};

// A schedule scales a setting of the objects that hold it (an optimizer's
// learning rate, AdamW's weight decay) as training goes: the value it gives a
// setting depends on the setting's own value and on the schedule's position,
// which is all its state. A fit moves the position on, once after every step
// that updates the parameters and once at the end of every pass, however many
// holders share the schedule, and starts it again whenever it starts its
// optimizer again (every compile, and every layer added to a compiled model);
// a later fit continues where the last one left it, and model files and
// pickles keep it. A program that steps an optimizer itself moves its
// schedules itself.
class Schedule {
public:
    virtual ~Schedule() = default;
    // The value for a setting whose own value is `base`, at this position.
    virtual double value(double base) const = 0;
    // A step has updated the parameters.
    virtual void after_step() {}
    // A pass has ended; `loss` is what it is judged by (its validation loss,
    // or its training loss).
    virtual void after_pass(double) {}
    // Back to the start.
    virtual void restart() = 0;
    virtual SchedulePosition position() const = 0;
    // Takes over `position`, or throws std::invalid_argument naming the part
    // at fault, changing nothing, unless it is one this schedule could reach:
    // one value per declared part, each count whole and in range.
    void resume(const SchedulePosition& position);

    // Its declaration; null for a schedule of a program's own, which files
    // and pickles refuse by name.
    virtual const ScheduleKind* kind() const { return nullptr; }
    // The values of its declared settings, in their order.
    virtual SettingValues settings() const { return {}; }

protected:
    // Why the checked `position` cannot be this schedule's, or empty.
    virtual std::string position_problem(const SchedulePosition&) const { return {}; }
    // Takes over a position resume has checked.
    virtual void adopt(const SchedulePosition& position) = 0;
};

// ---- schedules of the step --------------------------------------------------------
// A factor f(s) on the setting at step s, s the steps taken since it started:
// the s-th step (from 0) takes base · f(s).

inline constexpr PositionPart step_position[] = {
    {"step", true, "the steps taken since it started"},
};

class StepSchedule : public Schedule {
public:
    double value(double base) const override { return base * factor(steps); }
    void after_step() override {
        if (steps < static_cast<std::int64_t>(most_position_count)) ++steps;
    }
    void restart() override { steps = 0; }
    SchedulePosition position() const override { return {static_cast<double>(steps)}; }
    std::int64_t steps_taken() const { return steps; }
    // The factor at step `step`.
    virtual double factor(std::int64_t step) const = 0;

protected:
    void adopt(const SchedulePosition& position) override { steps = static_cast<std::int64_t>(position[0]); }

private:
    std::int64_t steps = 0;
};

// Linear warm-up from 0, then half a cosine down to `final`, held after.
class WarmupCosine;
inline constexpr Setting warmup_cosine_settings[] = {
    integer("total_steps").described("The steps of the whole schedule, at least 1."),
    integer("warmup_steps", 0, "0")
        .described("The steps of the linear warm-up, in 0 ... total_steps. Default 0: none."),
    number("final", 0.0f, "0.0")
        .described("The factor it ends at and holds after total_steps, finite and not negative, as float32. "
                   "Default 0.0."),
};
inline constexpr Raised warmup_cosine_raises[] = {
    {"TypeError", "a step count that is not an int, a final that is not a number"},
    {"ValueError",
     "total_steps below 1, warmup_steps outside 0 ... total_steps, a final below 0 or not finite: "
     "'WarmupCosine warmup_steps must be in 0 ... total_steps (100), got 200'"},
};
inline constexpr ScheduleKind warmup_cosine_kind{
    {"WarmupCosine",
     {"A linear warm-up, then a cosine decay: at step s (from 0) of T = total_steps with W = warmup_steps, "
      "the factor\n\n"
      "    f(s) = s / W                                            for s < W\n"
      "    f(s) = final + (1 - final) * (1 + cos(pi * (s - W) / (T - W))) / 2    for W <= s < T\n"
      "    f(s) = final                                            for s >= T\n\n"
      "on the setting it drives (the first step of a warm-up takes 0). Without warm-up it is PyTorch's "
      "CosineAnnealingLR(T_max=total_steps, eta_min=final * base) over its first total_steps steps, in "
      "closed form; with one, LinearLR from 0 followed by it.",
      "Builds the schedule, at step 0.", warmup_cosine_raises},
     warmup_cosine_settings,
     true},
    {1, model_file_blocks_version},
    step_position,
    &make_from_settings<WarmupCosine, Schedule>,
};

class WarmupCosine : public StepSchedule {
public:
    static constexpr const ScheduleKind& declaration = warmup_cosine_kind;
    WarmupCosine(int total_steps, int warmup_steps = 0, float final_factor = 0.0f);
    double factor(std::int64_t step) const override;
    const ScheduleKind* kind() const override { return exact_kind<WarmupCosine>(*this); }
    SettingValues settings() const override { return {double(total), double(warmup), final_factor}; }

private:
    int total, warmup;
    float final_factor;
};

// 1 for the first flat_fraction of the steps, then half a cosine down to `final`.
class FlatCosine;
inline constexpr Setting flat_cosine_settings[] = {
    integer("total_steps").described("The steps of the whole schedule, at least 1."),
    number("flat_fraction", 0.5f, "0.5")
        .described("The share of the steps at factor 1 before the decay, in [0, 1] as float32. Default 0.5."),
    number("final", 0.0f, "0.0")
        .described("The factor it ends at and holds after total_steps, finite and not negative, as float32. "
                   "Default 0.0."),
};
inline constexpr Raised flat_cosine_raises[] = {
    {"TypeError", "a total_steps that is not an int, a fraction or final that is not a number"},
    {"ValueError",
     "total_steps below 1, a flat_fraction outside [0, 1], a final below 0 or not finite: "
     "'FlatCosine flat_fraction must be in [0, 1], got 1.5'"},
};
inline constexpr ScheduleKind flat_cosine_kind{
    {"FlatCosine",
     {"Flat, then a cosine decay, as RealMLP's flat_cos (pytabkit): at step s (from 0) of "
      "T = total_steps, with t = s / T and p = flat_fraction, the factor\n\n"
      "    f(s) = 1                                                  for t < p\n"
      "    f(s) = final + (1 - final) * (1 + cos(pi * (t - p) / (1 - p))) / 2    for p <= t < 1\n"
      "    f(s) = final                                              for t >= 1\n\n"
      "on the setting it drives. pytabkit runs its dropout and weight decay on it (p = 0.5, final = 0).",
      "Builds the schedule, at step 0.", flat_cosine_raises},
     flat_cosine_settings,
     true},
    {2, model_file_blocks_version},
    step_position,
    &make_from_settings<FlatCosine, Schedule>,
};

class FlatCosine : public StepSchedule {
public:
    static constexpr const ScheduleKind& declaration = flat_cosine_kind;
    FlatCosine(int total_steps, float flat_fraction = 0.5f, float final_factor = 0.0f);
    double factor(std::int64_t step) const override;
    const ScheduleKind* kind() const override { return exact_kind<FlatCosine>(*this); }
    SettingValues settings() const override { return {double(total), flat_fraction, final_factor}; }

private:
    int total;
    float flat_fraction, final_factor;
};

// RealMLP's coslog: cosine cycles in the logarithm of the progress.
class CosLog;
inline constexpr Setting cos_log_settings[] = {
    integer("total_steps").described("The steps of the whole schedule, at least 1."),
    integer("cycles", 4, "4").described("The cosine cycles, in 1 ... 52. Default 4: RealMLP's coslog4."),
};
inline constexpr Raised cos_log_raises[] = {
    {"TypeError", "a setting that is not an int"},
    {"ValueError", "total_steps below 1, cycles outside 1 ... 52: 'CosLog cycles must be in 1 ... 52, got 0'"},
};
inline constexpr ScheduleKind cos_log_kind{
    {"CosLog",
     {"Cosine cycles that lengthen, as RealMLP's coslog schedules (pytabkit's CoslogFunc): at step s (from "
      "0) of T = total_steps, with t = min(s / T, 1) and c = cycles, the factor\n\n"
      "    f(s) = (1 - cos(2 * pi * log2(1 + (2**c - 1) * t))) / 2\n\n"
      "on the setting it drives: 0 at the first step and at the end, 1 at the middle of each cycle, "
      "cycle k ending where log2(1 + (2**c - 1) * t) = k. RealMLP-TD's learning rate runs on "
      "CosLog(total_steps, 4).",
      "Builds the schedule, at step 0.", cos_log_raises},
     cos_log_settings,
     true},
    {3, model_file_blocks_version},
    step_position,
    &make_from_settings<CosLog, Schedule>,
};

class CosLog : public StepSchedule {
public:
    static constexpr const ScheduleKind& declaration = cos_log_kind;
    explicit CosLog(int total_steps, int cycles = 4);
    double factor(std::int64_t step) const override;
    const ScheduleKind* kind() const override { return exact_kind<CosLog>(*this); }
    SettingValues settings() const override { return {double(total), double(cycles)}; }

private:
    int total, cycles;
};

// PyTorch's OneCycleLR with cosine annealing, as a factor on the peak.
class OneCycle;
inline constexpr Setting one_cycle_settings[] = {
    integer("total_steps").described("The steps of the whole cycle, at least 1."),
    number("pct_start", 0.3f, "0.3")
        .described("The share of the steps spent rising to the peak, in [0, 1] as float32. Default 0.3."),
    number("div_factor", 25.0f, "25.0")
        .described("The peak over the starting value, positive and finite as float32. Default 25.0."),
    number("final_div_factor", 1e4f, "1e4")
        .described("The starting value over the final one, positive and finite as float32. Default 1e4."),
};
inline constexpr Raised one_cycle_raises[] = {
    {"TypeError", "a total_steps that is not an int, another setting that is not a number"},
    {"ValueError",
     "total_steps below 1, a pct_start outside [0, 1], a divisor that is not positive and finite: "
     "'OneCycle div_factor must be positive and finite as a float32, got 0'"},
};
inline constexpr ScheduleKind one_cycle_kind{
    {"OneCycle",
     {"One cycle up and down, as PyTorch's OneCycleLR(max_lr=base, total_steps, pct_start, "
      "anneal_strategy='cos', div_factor, final_div_factor, three_phase=False), without its cycling of "
      "the momentum. With a = 1 / div_factor, z = a / final_div_factor, E1 = pct_start * total_steps - 1 "
      "and E2 = total_steps - 1, at step s (from 0) the factor on the setting it drives (the peak) is\n\n"
      "    f(s) = 1 + (a - 1) * (1 + cos(pi * s / E1)) / 2                 for s <= E1\n"
      "    f(s) = z + (1 - z) * (1 + cos(pi * (s - E1) / (E2 - E1))) / 2   for E1 < s <= E2\n"
      "    f(s) = z                                                      for s > E2\n\n"
      "from a up to 1, then down to z, in closed form as PyTorch computes it. A phase of no length gives "
      "its end value, where PyTorch divides by zero; past the last step it holds z, where PyTorch raises.",
      "Builds the schedule, at step 0.", one_cycle_raises},
     one_cycle_settings,
     true},
    {4, model_file_blocks_version},
    step_position,
    &make_from_settings<OneCycle, Schedule>,
};

class OneCycle : public StepSchedule {
public:
    static constexpr const ScheduleKind& declaration = one_cycle_kind;
    OneCycle(int total_steps, float pct_start = 0.3f, float div_factor = 25.0f, float final_div_factor = 1e4f);
    double factor(std::int64_t step) const override;
    const ScheduleKind* kind() const override { return exact_kind<OneCycle>(*this); }
    SettingValues settings() const override { return {double(total), pct_start, div_factor, final_div_factor}; }

private:
    int total;
    float pct_start, div_factor, final_div_factor;
};

// PyTorch's StepLR in closed form.
class StepDecay;
inline constexpr Setting step_decay_settings[] = {
    integer("step_size").described("The steps between two decays, at least 1."),
    number("gamma", 0.1f, "0.1")
        .described("The factor of each decay, positive and finite as float32. Default 0.1 (shown as "
                   "0.10000000149011612)."),
};
inline constexpr Raised step_decay_raises[] = {
    {"TypeError", "a step_size that is not an int, a gamma that is not a number"},
    {"ValueError",
     "a step_size below 1, a gamma that is not positive and finite: "
     "'StepDecay gamma must be positive and finite as a float32, got 0'"},
};
inline constexpr ScheduleKind step_decay_kind{
    {"StepDecay",
     {"A decay by gamma every step_size steps, as PyTorch's StepLR: at step s (from 0) the factor\n\n"
      "    f(s) = gamma ** floor(s / step_size)\n\n"
      "on the setting it drives, in closed form (PyTorch multiplies step by step, which differs by "
      "rounding only).",
      "Builds the schedule, at step 0.", step_decay_raises},
     step_decay_settings,
     true},
    {5, model_file_blocks_version},
    step_position,
    &make_from_settings<StepDecay, Schedule>,
};

class StepDecay : public StepSchedule {
public:
    static constexpr const ScheduleKind& declaration = step_decay_kind;
    explicit StepDecay(int step_size, float gamma = 0.1f);
    double factor(std::int64_t step) const override;
    const ScheduleKind* kind() const override { return exact_kind<StepDecay>(*this); }
    SettingValues settings() const override { return {double(step_size), gamma}; }

private:
    int step_size;
    float gamma;
};

// PyTorch's ExponentialLR in closed form.
class ExponentialDecay;
inline constexpr Setting exponential_decay_settings[] = {
    number("gamma").described("The factor of each step, positive and finite as float32."),
};
inline constexpr Raised exponential_decay_raises[] = {
    {"TypeError", "a gamma that is not a number, or none"},
    {"ValueError",
     "a gamma that is not positive and finite: 'ExponentialDecay gamma must be positive and finite as a "
     "float32, got -1'"},
};
inline constexpr ScheduleKind exponential_decay_kind{
    {"ExponentialDecay",
     {"A decay by gamma at every step, as PyTorch's ExponentialLR: at step s (from 0) the factor\n\n"
      "    f(s) = gamma ** s\n\n"
      "on the setting it drives, in closed form (PyTorch multiplies step by step, which differs by "
      "rounding only).",
      "Builds the schedule, at step 0.", exponential_decay_raises},
     exponential_decay_settings,
     true},
    {6, model_file_blocks_version},
    step_position,
    &make_from_settings<ExponentialDecay, Schedule>,
};

class ExponentialDecay : public StepSchedule {
public:
    static constexpr const ScheduleKind& declaration = exponential_decay_kind;
    explicit ExponentialDecay(float gamma);
    double factor(std::int64_t step) const override;
    const ScheduleKind* kind() const override { return exact_kind<ExponentialDecay>(*this); }
    SettingValues settings() const override { return {gamma}; }

private:
    float gamma;
};

// ---- a schedule of the passes ------------------------------------------------------

// PyTorch's ReduceLROnPlateau in mode "min" with a relative threshold, judged
// at the end of every pass.
class ReduceOnPlateau;
inline constexpr Setting reduce_on_plateau_settings[] = {
    number("factor", 0.1f, "0.1")
        .described("What each reduction multiplies the value by, in [0, 1) as float32. Default 0.1 (shown as "
                   "0.10000000149011612)."),
    integer("patience", 10, "10")
        .described("The passes without improvement it lets go by before a reduction, at least 0. Default 10."),
    number("threshold", 1e-4f, "1e-4")
        .described("An improvement is a loss below best * (1 - threshold); finite and not negative, as float32. "
                   "Default 1e-4 (shown as 9.999999747378752e-05)."),
    integer("cooldown", 0, "0")
        .described("The passes after a reduction during which no pass counts against it, at least 0. Default 0."),
    number("min_lr", 0.0f, "0.0")
        .described("The lowest value a reduction brings the setting to (an optimizer's learning rate), finite "
                   "and at least 0, as float32. Default 0.0."),
};
inline constexpr Raised reduce_on_plateau_raises[] = {
    {"TypeError", "a patience or cooldown that is not an int, another setting that is not a number"},
    {"ValueError",
     "a factor outside [0, 1), a negative patience or cooldown, a threshold or min_lr below 0 or not finite: "
     "'ReduceOnPlateau factor must be in [0, 1) as a float32, got 1'"},
};
inline constexpr PositionPart plateau_position[] = {
    {"best", false, "the best loss so far (inf before the first pass)"},
    {"bad_passes", true, "the passes since the best without improvement, at most patience"},
    {"cooldown_left", true, "the passes of cooldown still to go, at most cooldown"},
    {"reductions", true, "the reductions so far"},
};
inline constexpr ScheduleKind reduce_on_plateau_kind{
    {"ReduceOnPlateau",
     {"Reduces the setting it drives when the loss a fit judges its passes by (the validation loss, or "
      "the training loss without validation_data) stops improving, as PyTorch's ReduceLROnPlateau("
      "mode='min', factor, patience, threshold, threshold_mode='rel', cooldown, min_lr, eps=1e-8). At the "
      "end of every pass, with loss L:\n\n"
      "    L < best * (1 - threshold):  best = L, bad_passes = 0;   otherwise bad_passes += 1\n"
      "    cooldown_left > 0:           cooldown_left -= 1, bad_passes = 0\n"
      "    bad_passes > patience:       one reduction; cooldown_left = cooldown, bad_passes = 0\n\n"
      "best starting at inf (a NaN loss never improves). The value after k reductions starts at the "
      "setting's own, v, and takes k times v' = max(v * factor, min_lr), kept only where v - v' > 1e-8, "
      "as PyTorch changes a learning rate. Steps do not move it.",
      "Builds the schedule, before its first pass.", reduce_on_plateau_raises},
     reduce_on_plateau_settings,
     true},
    {7, model_file_blocks_version},
    plateau_position,
    &make_from_settings<ReduceOnPlateau, Schedule>,
};

class ReduceOnPlateau : public Schedule {
public:
    static constexpr const ScheduleKind& declaration = reduce_on_plateau_kind;
    explicit ReduceOnPlateau(float factor = 0.1f, int patience = 10, float threshold = 1e-4f, int cooldown = 0,
                             float min_lr = 0.0f);
    double value(double base) const override;
    void after_pass(double loss) override;
    void restart() override;
    SchedulePosition position() const override;
    const ScheduleKind* kind() const override { return exact_kind<ReduceOnPlateau>(*this); }
    SettingValues settings() const override {
        return {reduction, double(patience), threshold, double(cooldown), min_lr};
    }

protected:
    std::string position_problem(const SchedulePosition& position) const override;
    void adopt(const SchedulePosition& position) override;

private:
    float reduction;
    int patience;
    float threshold;
    int cooldown;
    float min_lr;
    double best;
    std::int64_t bad_passes = 0;
    std::int64_t cooldown_left = 0;
    std::int64_t reductions = 0;
};

}  // namespace velora::core
