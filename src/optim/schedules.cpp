/*
 * Turns a schedule's position into the number that scales a setting, and checks the settings and
 * positions it is given. The constructors throw std::invalid_argument on settings out of range,
 * and the formulas lean on those ranges, for instance for divisors that cannot be zero. The step
 * schedules work out their factor from the step number alone, so a resumed or restarted one needs
 * nothing but its count. ReduceOnPlateau instead gathers state in after_pass, and value replays
 * its reductions on whatever base it is handed. Positions come back in through resume, which
 * checks first and lets adopt store last.
 */
#include "optim/schedule.hpp"

#include "core/double_functions.hpp"
#include "core/matrix.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace velora::core {

namespace {

// to_chars writes the shortest text that reads back as the same double, at most 24 characters, so
// 32 are enough. It adds no terminator, hence the string is built up to the returned end.
std::string double_text(double value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

[[noreturn]] void refuse(const char* kind, const char* setting, const std::string& range, const std::string& got) {
    throw std::invalid_argument(std::string(kind) + " " + setting + " must be " + range + ", got " + got);
}

void check_at_least(const char* kind, const char* setting, int value, int least) {
    if (value < least) refuse(kind, setting, "at least " + std::to_string(least), std::to_string(value));
}

// Each test is negated so that NaN fails it.
void check_positive(const char* kind, const char* setting, float value) {
    // The upper bound is what turns infinity away.
    if (!(value > 0.0f && value <= std::numeric_limits<float>::max()))
        refuse(kind, setting, "positive and finite as a float32", float_text(value));
}

void check_not_negative(const char* kind, const char* setting, float value) {
    if (!(value >= 0.0f && value <= std::numeric_limits<float>::max()))
        refuse(kind, setting, "finite and not negative as a float32", float_text(value));
}

void check_fraction(const char* kind, const char* setting, float value) {
    if (!(value >= 0.0f && value <= 1.0f)) refuse(kind, setting, "in [0, 1]", float_text(value));
}

// final + (1 − final)·(1 + cos πx) / 2: from 1 at x = 0 down to final at x = 1.
double cosine_down(double x, double final_factor) {
    // With final 0.2, x = 0.5 gives about 0.2 + 0.8 · 1 · 0.5 = 0.6.
    return final_factor + (1.0 - final_factor) * (1.0 + cos_pi(x)) * 0.5;
}

}  // namespace

void Schedule::resume(const SchedulePosition& position) {
    // The length is checked before any part is read, as position_problem and adopt index the
    // vector directly. A schedule without a declaration skips this block, so position_problem
    // alone vets its position.
    if (const ScheduleKind* declared = kind()) {
        const std::string name = declared->class_name;
        if (position.size() != declared->position.size())
            throw std::invalid_argument("a " + name + " position holds " + std::to_string(declared->position.size()) +
                                        " values, not " + std::to_string(position.size()));
        for (std::size_t k = 0; k < position.size(); ++k) {
            const PositionPart& part = declared->position[k];
            const double v = position[k];
            // Negated so that NaN fails too. A count that passes converts to std::int64_t exactly,
            // which the casts in adopt rely on.
            if (part.count && !(v >= 0.0 && v <= most_position_count && v == std::floor(v)))
                throw std::invalid_argument(name + " " + part.name + " must be a whole number in 0 ... 2**53, got " +
                                            double_text(v));
        }
    }
    // Everything that can refuse the position comes before adopt, so a throw leaves the schedule
    // as it was.
    if (const std::string problem = position_problem(position); !problem.empty()) throw std::invalid_argument(problem);
    adopt(position);
}

// ---------------------------------------------------------------- WarmupCosine

WarmupCosine::WarmupCosine(int total_steps, int warmup_steps, float final_)
    : total(total_steps), warmup(warmup_steps), final_factor(final_) {
    check_at_least("WarmupCosine", "total_steps", total, 1);
    if (warmup < 0 || warmup > total)
        refuse("WarmupCosine", "warmup_steps", "in 0 ... total_steps (" + std::to_string(total) + ")",
               std::to_string(warmup));
    check_not_negative("WarmupCosine", "final", final_factor);
}

double WarmupCosine::factor(std::int64_t step) const {
    const auto s = static_cast<double>(step);
    // With no warm-up this is never true for a step from 0 on, so the division by zero is not
    // reached. With total 100 and warmup 10, step 5 gives 0.5, and step 10 starts the cosine at 1.
    if (step < warmup) return s / warmup;
    // Must come before the cosine: when warmup equals total, this return keeps total - warmup = 0
    // from being a divisor.
    if (step >= total) return final_factor;
    return cosine_down((s - warmup) / (total - warmup), final_factor);
}

// ---------------------------------------------------------------- FlatCosine

FlatCosine::FlatCosine(int total_steps, float flat_fraction_, float final_)
    : total(total_steps), flat_fraction(flat_fraction_), final_factor(final_) {
    check_at_least("FlatCosine", "total_steps", total, 1);
    check_fraction("FlatCosine", "flat_fraction", flat_fraction);
    check_not_negative("FlatCosine", "final", final_factor);
}

double FlatCosine::factor(std::int64_t step) const {
    const double t = static_cast<double>(step) / total;
    const double p = flat_fraction;
    // When p is 1, this test and the next cover every t between them, so 1 - p is never a zero
    // divisor. With total 10 and p = 0.5, step 4 gives 1, and step 6 is 0.2 of the way down.
    if (t < p) return 1.0;
    if (t >= 1.0) return final_factor;
    return cosine_down((t - p) / (1.0 - p), final_factor);
}

// ---------------------------------------------------------------- CosLog

CosLog::CosLog(int total_steps, int cycles_) : total(total_steps), cycles(cycles_) {
    check_at_least("CosLog", "total_steps", total, 1);
    if (cycles < 1 || cycles > 52) refuse("CosLog", "cycles", "in 1 ... 52", std::to_string(cycles));
}

// cos 2πu = cos(π·2u); 2^cycles − 1 is exact.
double CosLog::factor(std::int64_t step) const {
    // Held at 1 past the end, where the logarithm equals cycles, a whole number of turns, and the
    // factor stays at 0.
    const double t = std::min(static_cast<double>(step) / total, 1.0);
    // With 4 cycles the span is 15: t = 1/15 gives log2(2) = 1, the end of the first cycle, and t
    // = 0.2 gives log2(4) = 2, the end of the second. Each cycle thus takes twice the steps of the
    // one before.
    const double span = whole_power(2.0, static_cast<std::uint64_t>(cycles)) - 1.0;
    return (1.0 - cos_pi(2.0 * log2_in_double(1.0 + span * t))) * 0.5;
}

// ---------------------------------------------------------------- OneCycle

OneCycle::OneCycle(int total_steps, float pct_start_, float div_factor_, float final_div_factor_)
    : total(total_steps), pct_start(pct_start_), div_factor(div_factor_), final_div_factor(final_div_factor_) {
    check_at_least("OneCycle", "total_steps", total, 1);
    check_fraction("OneCycle", "pct_start", pct_start);
    check_positive("OneCycle", "div_factor", div_factor);
    check_positive("OneCycle", "final_div_factor", final_div_factor);
}

// The phases end at E1 = pct_start·T − 1 and E2 = T − 1, as PyTorch's; within
// one, its share done anneals from its start to its end value by a cosine.
double OneCycle::factor(std::int64_t step) const {
    const double start = 1.0 / div_factor;
    const double lowest = start / final_div_factor;
    // The cast keeps the product in double, where float times int would round to float. With total
    // 100 and pct_start 0.3 the peak falls at about step 29 and the end at 99. With pct_start 0
    // this is -1, so no step rises and step 0 is already 0.01 of the way down.
    const double first_end = static_cast<double>(pct_start) * total - 1.0;
    const double last_end = total - 1.0;
    const auto s = static_cast<double>(step);
    auto anneal = [](double from, double to, double done) { return to + (from - to) * 0.5 * (cos_pi(done) + 1.0); };
    // first_end is 0 when pct_start · total is 1; step 0 is then the peak itself, not 0 / 0.
    if (s <= first_end) return anneal(start, 1.0, first_end > 0.0 ? s / first_end : 1.0);
    if (s > last_end) return lowest;
    const double span = last_end - first_end;
    return anneal(1.0, lowest, span > 0.0 ? (s - first_end) / span : 1.0);
}

// ---------------------------------------------------------------- StepDecay, ExponentialDecay

StepDecay::StepDecay(int step_size_, float gamma_) : step_size(step_size_), gamma(gamma_) {
    check_at_least("StepDecay", "step_size", step_size, 1);
    check_positive("StepDecay", "gamma", gamma);
}

double StepDecay::factor(std::int64_t step) const {
    // Integer division gives the floor, as steps are not negative: with step_size 30, steps 0 to
    // 29 give 1 and step 30 gives gamma.
    return whole_power(gamma, static_cast<std::uint64_t>(step / step_size));
}

ExponentialDecay::ExponentialDecay(float gamma_) : gamma(gamma_) { check_positive("ExponentialDecay", "gamma", gamma); }

double ExponentialDecay::factor(std::int64_t step) const {
    return whole_power(gamma, static_cast<std::uint64_t>(step));
}

// ---------------------------------------------------------------- ReduceOnPlateau

ReduceOnPlateau::ReduceOnPlateau(float factor_, int patience_, float threshold_, int cooldown_, float min_lr_)
    : reduction(factor_),
      patience(patience_),
      threshold(threshold_),
      cooldown(cooldown_),
      min_lr(min_lr_),
      best(std::numeric_limits<double>::infinity()) {
    // A factor of 0 is allowed: the first reduction then goes straight to min_lr.
    if (!(reduction >= 0.0f && reduction < 1.0f))
        refuse("ReduceOnPlateau", "factor", "in [0, 1) as a float32", float_text(reduction));
    check_at_least("ReduceOnPlateau", "patience", patience, 0);
    check_not_negative("ReduceOnPlateau", "threshold", threshold);
    check_at_least("ReduceOnPlateau", "cooldown", cooldown, 0);
    check_not_negative("ReduceOnPlateau", "min_lr", min_lr);
}

// PyTorch's rule, reduction by reduction; once one changes nothing, none after it does.
double ReduceOnPlateau::value(double base) const {
    constexpr double least_change = 1e-8;
    double v = base;
    // From base 0.01 with factor 0.1 and min_lr 0.0005, the reductions give 0.001, then 0.0005,
    // then no change. A base already below min_lr is not raised, as the difference is negative.
    // The break also spares the loop a long count of reductions without effect.
    for (std::int64_t k = 0; k < reductions; ++k) {
        const double reduced = std::max(v * reduction, static_cast<double>(min_lr));
        if (!(v - reduced > least_change)) break;
        v = reduced;
    }
    return v;
}

void ReduceOnPlateau::after_pass(double loss) {
    // With best 1.0 and threshold 1e-4, a loss of 0.99995 counts as a bad pass and leaves best
    // alone, so small gains add up against the same best.
    if (loss < best * (1.0 - threshold)) {
        best = loss;
        bad_passes = 0;
    } else {
        ++bad_passes;
    }
    // Runs before the patience test, so a pass spent in cooldown cannot trigger a reduction.
    if (cooldown_left > 0) {
        --cooldown_left;
        bad_passes = 0;
    }
    // With patience 2 and no cooldown, the third bad pass in a row reduces. Resetting here keeps
    // bad_passes at most patience between calls, the bound position_problem enforces.
    if (bad_passes > patience) {
        // Stops at the largest count resume accepts, so position can always be taken back.
        if (static_cast<double>(reductions) < most_position_count) ++reductions;
        cooldown_left = cooldown;
        bad_passes = 0;
    }
}

void ReduceOnPlateau::restart() {
    best = std::numeric_limits<double>::infinity();
    bad_passes = cooldown_left = reductions = 0;
}

SchedulePosition ReduceOnPlateau::position() const {
    // The order must match plateau_position and the indexes in position_problem and adopt.
    return {best, static_cast<double>(bad_passes), static_cast<double>(cooldown_left), static_cast<double>(reductions)};
}

std::string ReduceOnPlateau::position_problem(const SchedulePosition& position) const {
    // No loss compares below NaN, so a NaN best could never be improved on.
    if (std::isnan(position[0])) return "ReduceOnPlateau best must be a number or inf, got nan";
    if (position[1] > patience)
        return "ReduceOnPlateau bad_passes must be at most its patience (" + std::to_string(patience) + "), got " +
               std::to_string(static_cast<std::int64_t>(position[1]));
    if (position[2] > cooldown)
        return "ReduceOnPlateau cooldown_left must be at most its cooldown (" + std::to_string(cooldown) + "), got " +
               std::to_string(static_cast<std::int64_t>(position[2]));
    return {};
}

void ReduceOnPlateau::adopt(const SchedulePosition& position) {
    best = position[0];
    bad_passes = static_cast<std::int64_t>(position[1]);
    cooldown_left = static_cast<std::int64_t>(position[2]);
    reductions = static_cast<std::int64_t>(position[3]);
}

}  // namespace velora::core
