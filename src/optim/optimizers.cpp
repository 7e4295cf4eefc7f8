#include "optim/optimizer.hpp"

#include "core/kernels.hpp"
#include "core/parallel.hpp"
#include "layers/layer.hpp"
#include "optim/schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace velora::core {

namespace {

// Adam's pass over every parameter is one job of pieces of at most this many
// elements (a few microseconds of one core), so that a step hands the pass to
// the threads once and every thread has some of it; a pass over fewer
// elements than a piece runs on the calling thread.
constexpr Eigen::Index adam_piece = 1 << 13;
// The pieces of a gradient whose squares are summed on one thread: fixed, so
// the order of the additions never depends on the threads.
constexpr Eigen::Index norm_piece = 1 << 16;

// "first moments" for "first_moments".
std::string words(const char* name) {
    std::string text = name;
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

// Throws std::invalid_argument unless `arrays` holds one array of each
// parameter's shape per parameter. `owner` and the array's name, singular and
// plural, make the message: "Adam state holds 1 first moments for 2 parameters".
void check_arrays(const std::vector<Node*>& parameters, const std::vector<Matrix>& arrays, const std::string& owner,
                  const char* one, const std::string& many) {
    if (arrays.size() != parameters.size())
        throw std::invalid_argument(owner + " state holds " + std::to_string(arrays.size()) + " " + many + " for " +
                                    std::to_string(parameters.size()) + " parameters");
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const Matrix& value = parameters[i]->value;
        if (arrays[i].rows() != value.rows() || arrays[i].cols() != value.cols())
            throw std::invalid_argument(owner + " " + one + " " + std::to_string(i) + " has shape " +
                                        shape_text(arrays[i].rows(), arrays[i].cols()) + ", its parameter " +
                                        shape_text(value.rows(), value.cols()));
    }
}

// A learning rate is a step size: a negative one climbs the loss, and NaN or
// infinity makes every weight NaN at the first step. Zero is taken (a schedule
// may decay a rate that far). The negation also refuses NaN.
void check_learning_rate(const std::string& owner, float value) {
    if (!(value >= 0.0f && value <= std::numeric_limits<float>::max()))
        throw std::invalid_argument(owner + "learning_rate must be finite and not negative as a float32, got " +
                                    float_text(value));
}

std::vector<Matrix> zeros_like(const std::vector<Node*>& parameters) {
    std::vector<Matrix> zeros;
    zeros.reserve(parameters.size());
    for (const Node* p : parameters) zeros.push_back(zero_matrix(p->value.rows(), p->value.cols()));
    return zeros;
}

// v = μ·v − lr·(g·s);  w += v, or with Nesterov w += μ·v − lr·(g·s) (the
// new v): scikit-learn's order, every operation a single rounded one in
// float; s the gradient's scale (a product by 1 changes nothing).
void momentum_step(float* __restrict w, const float* __restrict g, float* __restrict v, Eigen::Index size,
                   float momentum, float lr, bool nesterov, float scale) {
    if (nesterov) {
        for (Eigen::Index k = 0; k < size; ++k) {
            const float gradient = g[k] * scale;
            v[k] = momentum * v[k] - lr * gradient;
            w[k] = w[k] + (momentum * v[k] - lr * gradient);
        }
    } else {
        for (Eigen::Index k = 0; k < size; ++k) {
            v[k] = momentum * v[k] - lr * (g[k] * scale);
            w[k] = w[k] + v[k];
        }
    }
}

// 1 / x with x rounded to float first: a bias correction's reciprocal. Not
// inlined: GCC 12's SLP vectorizer drops the rounding when it pairs two of
// these (the two corrections), which changes the last bits of every step.
[[gnu::noinline]] double reciprocal_of_float(double x) { return 1.0 / static_cast<double>(static_cast<float>(x)); }

// Σ g² over the gradients of the parameters that want one: each in pieces of
// norm_piece elements, whose sums (worked out on any thread) are added in
// the parameters' and the pieces' order.
double sum_of_squared_gradients(const std::vector<Node*>& parameters) {
    struct Piece {
        const float* data;
        Eigen::Index size;
    };
    std::vector<Piece> pieces;
    for (const Node* p : parameters) {
        if (!p->requires_grad) continue;
        const Eigen::Index size = p->grad.size();
        for (Eigen::Index begin = 0; begin < size; begin += norm_piece)
            pieces.push_back({p->grad.data() + begin, std::min(norm_piece, size - begin)});
    }
    std::vector<double> sums(pieces.size());
    auto sum_piece = [&](std::size_t i) { sums[i] = kernels().sum_of_squares(pieces[i].data, pieces[i].size); };
    run_tasks(pieces.size(), sum_piece);
    double total = 0.0;
    for (const double sum : sums) total += sum;
    return total;
}

}  // namespace

// ---------------------------------------------------------------- the base

// The negation also refuses NaN; infinity is no clipping.
Optimizer::Optimizer(float learning_rate_, float clip_norm_, const char* name)
    : learning_rate(learning_rate_), clip_norm(clip_norm_) {
    if (!(clip_norm > 0.0f))
        throw std::invalid_argument(std::string(name) + " clip_norm must be positive as a float32, or None, got " +
                                    float_text(clip_norm));
}

// None were set when schedules_ is empty.
std::vector<std::shared_ptr<Schedule>> Optimizer::schedules() const {
    std::vector<std::shared_ptr<Schedule>> slots = schedules_;
    slots.resize(kind() ? kind()->schedules.size() : 0);
    return slots;
}

void Optimizer::set_schedules(std::vector<std::shared_ptr<Schedule>> schedules) {
    const std::size_t slots = kind() ? kind()->schedules.size() : 0;
    if (schedules.size() != slots)
        throw std::invalid_argument("this optimizer takes " + std::to_string(slots) + " schedules, not " +
                                    std::to_string(schedules.size()));
    schedules_ = std::move(schedules);
}

void Optimizer::set_roles(std::vector<ParameterRole> parameter_roles) {
    if (parameter_roles.size() != params.size())
        throw std::invalid_argument("the optimizer was given " + std::to_string(parameter_roles.size()) +
                                    " parameter roles for " + std::to_string(params.size()) + " parameters");
    roles = std::move(parameter_roles);
}

ParameterRole Optimizer::role(std::size_t index) const {
    return index < roles.size() ? roles[index] : ParameterRole::weights;
}

double Optimizer::scheduled(std::size_t slot, double base) const {
    const Schedule* schedule = slot < schedules_.size() ? schedules_[slot].get() : nullptr;
    return schedule ? schedule->value(base) : base;
}

float Optimizer::scheduled_learning_rate() const {
    return static_cast<float>(scheduled(0, static_cast<double>(learning_rate)));
}

float Optimizer::gradient_scale() const {
    if (clip_norm == no_clipping) return 1.0f;
    const double norm = std::sqrt(sum_of_squared_gradients(params));
    const double scale = static_cast<double>(clip_norm) / (norm + 1e-6);
    // A NaN norm scales nothing, and leaves its NaN to the step.
    return scale < 1.0 ? static_cast<float>(scale) : 1.0f;
}

void clear_gradients(const std::vector<Node*>& parameters) {
    for (Node* p : parameters)
        if (p->requires_grad) p->grad.setZero();
}

void Optimizer::set_learning_rate(float value) {
    check_learning_rate("", value);
    learning_rate = value;
}

void Optimizer::step_and_clear_gradients() {
    step();
    clear_gradients(params);
}

void Optimizer::resume(const std::vector<Node*>& parameters, OptimizerState state) {
    const OptimizerKind* declared = kind();
    if (!declared) {
        if (state.step_count != 0 || !state.arrays.empty())
            throw std::invalid_argument("this optimizer keeps no state, but the state given holds some");
        set_parameters(parameters);
        return;
    }
    const std::string name = declared->class_name;
    if (!declared->counts_steps && state.step_count != 0)
        throw std::invalid_argument("an " + name + " state holds no step count, but this one holds " +
                                    std::to_string(state.step_count));
    if (state.step_count < 0)
        throw std::invalid_argument(name + " step count must not be negative, got " + std::to_string(state.step_count));
    if (state.arrays.size() != declared->state.size()) {
        std::string lists;
        for (const StateList& list : declared->state) lists += (lists.empty() ? "" : ", ") + std::string(list.name);
        throw std::invalid_argument("an " + name + " state holds " + std::to_string(declared->state.size()) +
                                    " lists of arrays (" + lists + "), not " + std::to_string(state.arrays.size()));
    }
    for (std::size_t k = 0; k < state.arrays.size(); ++k) {
        const StateList& list = declared->state[k];
        const std::string plural = words(list.name);
        if (const char* reason = leaves_out(k)) {
            if (!state.arrays[k].empty())
                throw std::invalid_argument(name + " " + reason + " keeps no " + plural + ", but the state holds " +
                                            std::to_string(state.arrays[k].size()));
        } else {
            check_arrays(parameters, state.arrays[k], name, list.singular, plural);
        }
    }
    std::vector<Node*> new_params = parameters;
    adopt(std::move(state));
    replace_parameters(new_params);
}

// ---------------------------------------------------------------- SGD

// The negation also refuses NaN.
SGD::SGD(float learning_rate_, float momentum_, bool nesterov_, float clip_norm_)
    : Optimizer(learning_rate_, clip_norm_, "SGD"), momentum(momentum_), nesterov(nesterov_) {
    check_learning_rate("SGD ", learning_rate);
    if (!(momentum >= 0.0f && momentum <= 1.0f))
        throw std::invalid_argument("SGD momentum must be in [0, 1], got " + float_text(momentum));
}

void SGD::set_parameters(const std::vector<Node*>& parameters) {
    std::vector<Matrix> new_velocities = keeps_velocities() ? zeros_like(parameters) : std::vector<Matrix>{};
    std::vector<Node*> new_params = parameters;
    replace_parameters(new_params);
    velocities.swap(new_velocities);
}

// Without clipping, a learning-rate factor or a schedule, w −= g·lr as ever:
// the scale and the factor are then exactly 1.
void SGD::step() {
    const float rate = scheduled_learning_rate();
    const float scale = gradient_scale();
    for (std::size_t i = 0; i < params.size(); ++i) {
        Node* p = params[i];
        if (!p->requires_grad) continue;
        ++p->version;
        const float lr = rate * p->lr_factor;
        if (velocities.empty())
            p->value.array() -= (p->grad.array() * scale) * lr;
        else
            momentum_step(p->value.data(), p->grad.data(), velocities[i].data(), p->value.size(), momentum, lr,
                          nesterov, scale);
    }
}

// ---------------------------------------------------------------- Adam

Adam::Adam(float learning_rate_, float beta_1, float beta_2, float epsilon_, bool combined_step_, float clip_norm_)
    : Adam("Adam", learning_rate_, beta_1, beta_2, epsilon_, combined_step_, clip_norm_) {}

Adam::Adam(const char* name, float learning_rate_, float beta_1, float beta_2, float epsilon_, bool combined_step_,
           float clip_norm_)
    : Optimizer(learning_rate_, clip_norm_, name),
      beta1(beta_1),
      beta2(beta_2),
      epsilon(epsilon_),
      combined_step(combined_step_) {
    const std::string owner = name;
    check_learning_rate(owner + " ", learning_rate);
    // Each test is negated so that NaN fails it.
    if (!(beta1 >= 0.0f && beta1 < 1.0f))
        throw std::invalid_argument(owner + " beta_1 must be in [0, 1) as a float32, got " + float_text(beta1));
    if (!(beta2 >= 0.0f && beta2 < 1.0f))
        throw std::invalid_argument(owner + " beta_2 must be in [0, 1) as a float32, got " + float_text(beta2));
    if (!(epsilon > 0.0f && epsilon <= std::numeric_limits<float>::max()))
        throw std::invalid_argument(owner + " epsilon must be positive and finite as a float32, got " +
                                    float_text(epsilon));
    // Training flushes subnormal values to zero (core/parallel.hpp), where ε
    // would act as 0 and a weight whose gradient is 0 would step by 0 / 0.
    if (epsilon < std::numeric_limits<float>::min())
        throw std::invalid_argument(
            owner + " epsilon must be at least " + float_text(std::numeric_limits<float>::min()) +
            ", the smallest normal float32 (training flushes smaller values to zero), got " + float_text(epsilon));
}

// The new moments are built completely before anything is replaced, so a
// failed allocation leaves the previous list and state as they were.
void Adam::set_parameters(const std::vector<Node*>& parameters) {
    std::vector<Node*> new_params = parameters;
    std::vector<Matrix> new_first = zeros_like(parameters);
    std::vector<Matrix> new_second = zeros_like(parameters);
    replace_parameters(new_params);
    first_moments.swap(new_first);
    second_moments.swap(new_second);
    step_count = 0;
}

void Adam::adopt(OptimizerState state) {
    first_moments = std::move(state.arrays[0]);
    second_moments = std::move(state.arrays[1]);
    step_count = state.step_count;
}

// The per-element pass is a vector kernel (core/kernels.hpp). Without
// clipping, a learning-rate factor, a schedule or a decay, every constant is
// what it always was and the scale and the decay are exactly 1.
void Adam::update(bool clear_gradients) {
    if (step_count < std::numeric_limits<std::int64_t>::max()) ++step_count;
    if (params.empty()) return;
    const auto t = static_cast<double>(step_count);
    const double power1 = std::pow(static_cast<double>(beta1), t);
    const double power2 = std::pow(static_cast<double>(beta2), t);
    const float rate = scheduled_learning_rate();
    // The kernel's comment says why the reciprocals give the divisions' bits.
    AdamConstants constants{beta1,
                            beta2,
                            1.0f - beta1,
                            1.0f - beta2,
                            rate,
                            epsilon,
                            0.0,
                            reciprocal_of_float(1.0 - power1),
                            reciprocal_of_float(1.0 - power2),
                            gradient_scale()};
    const auto pass = combined_step ? kernels().adam_combined_update : kernels().adam_update;
    // Parameter i's constants: its rate and decay.
    auto constants_of = [&](std::size_t i) {
        AdamConstants own = constants;
        own.lr = rate * params[i]->lr_factor;
        own.decay = decay(i, own.lr);
        if (combined_step) own.step_size = static_cast<double>(own.lr) * std::sqrt(1.0 - power2) / (1.0 - power1);
        return own;
    };
    Eigen::Index elements = 0;
    for (const Node* p : params)
        if (p->requires_grad) elements += p->value.size();
    if (elements <= adam_piece) {  // shorter than a hand-off: here, parameter by parameter
        for (std::size_t i = 0; i < params.size(); ++i) {
            Node* p = params[i];
            if (!p->requires_grad) continue;
            ++p->version;
            pass(p->value.data(), p->grad.data(), first_moments[i].data(), second_moments[i].data(), 0, p->value.size(),
                 constants_of(i), clear_gradients);
        }
        return;
    }
    // Each parameter's part of the one job: written here, then only read by its pieces.
    struct ParameterPass {
        float *theta, *g, *m, *v;
        Eigen::Index size;
        AdamConstants constants;
        std::size_t first_piece;
    };
    // Kept, so that steady steps allocate nothing; the pieces reach it through
    // this reference, as a worker's own name for it would be its own vector.
    thread_local std::vector<ParameterPass> kept_parts;
    std::vector<ParameterPass>& parts = kept_parts;
    parts.clear();
    std::size_t pieces = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
        Node* p = params[i];
        if (!p->requires_grad) continue;
        ++p->version;
        const Eigen::Index size = p->value.size();
        parts.push_back({p->value.data(), p->grad.data(), first_moments[i].data(), second_moments[i].data(), size,
                         constants_of(i), pieces});
        pieces += static_cast<std::size_t>((size + adam_piece - 1) / adam_piece);
    }
    // Every element is independent, so the result is the same however the
    // pass is split.
    auto piece = [&](std::size_t index) {
        const auto part = std::upper_bound(parts.begin(), parts.end(), index,
                                           [](std::size_t k, const ParameterPass& q) { return k < q.first_piece; }) -
                          1;
        const Eigen::Index begin = static_cast<Eigen::Index>(index - part->first_piece) * adam_piece;
        pass(part->theta, part->g, part->m, part->v, begin, std::min(part->size, begin + adam_piece), part->constants,
             clear_gradients);
    };
    run_tasks(pieces, piece);
}

}  // namespace velora::core
