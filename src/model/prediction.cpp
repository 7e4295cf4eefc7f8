#include "model/prediction.hpp"

#include "core/kernels.hpp"
#include "core/parallel.hpp"
#include "core/product.hpp"
#include "core/tape.hpp"
#include "layers/sequential.hpp"
#include "layers/walk.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace velora::core {

namespace {

using Index = Eigen::Index;

// One product of a prediction (a layer whose kind's step is a product: its
// first two parameters are the weights and the bias), with the activation
// that follows it.
struct LayerStep {
    const Layer* layer;
    const Matrix* weights;
    const Matrix* bias;
    Activation activation;
    float alpha;                  // the activation's scalar (leaky_relu's slope)
    const Matrix* mix = nullptr;  // a parametric activation's

    LayerOutput output() const { return {bias->data(), activation, alpha, mix ? mix->data() : nullptr}; }
    Index input_size() const { return weights->rows(); }
    Index output_size() const { return weights->cols(); }
};

// Adds `leaf` to `steps`: a product as a step of its own, an activation as
// the last step's when that step has none yet (a parametric one, whose one
// parameter is its mix, when the mix is as wide as the product). False,
// changing nothing, for any other layer.
bool add_to_steps(std::vector<LayerStep>& steps, Layer& leaf) {
    const LayerKind* kind = leaf.kind();
    if (!kind) return false;
    if (kind->predict == PredictStep::product) {
        const std::vector<Node*> parameters = leaf.parameters();
        steps.push_back({&leaf, &parameters[0]->value, &parameters[1]->value, Activation::none, 0.0f});
        return true;
    }
    if (kind->predict != PredictStep::activation || steps.empty() || steps.back().activation != Activation::none)
        return false;
    const std::vector<Node*> parameters = leaf.parameters();
    if (!parameters.empty()) {
        if (parameters[0]->value.cols() != steps.back().output_size()) return false;
        steps.back().mix = &parameters[0]->value;
    }
    steps.back().activation = kind->rule;
    if (kind->rule_scalar)
        steps.back().alpha =
            static_cast<float>(leaf.settings()[static_cast<std::size_t>(setting_index(*kind, kind->rule_scalar))]);
    return true;
}

// Whether predict must apply the container's rule where the walk leaves it.
bool combines(const Layer& container) { return container.kind()->predict == PredictStep::combined; }

}  // namespace

// ---- planned networks -----------------------------------------------------------

// Each distinct dense layer is listed once, so that a call fetches its packed
// weights once however many steps apply it.
struct PredictionCache::Plan {
    std::vector<LayerStep> steps;
    std::vector<std::size_t> layer_of_step;  // each step's place in `layers`
    std::vector<const Layer*> layers;        // each distinct product's layer once
    Index input_width = 0;
    Index output_width = 0;
    Index widest_hidden = 0;  // the widest output of a step before the last
};

namespace {

using Plan = PredictionCache::Plan;

// A plan holds a step per layer application, and nested containers used at
// many places can make millions of them: longer networks are walked instead.
constexpr std::size_t max_planned_steps = 4096;

// Rows a thread takes through every step at once, at most. A block's two
// hidden outputs then stay small beside the packed weights in a core's cache
// (for 784-256-128-10, 2 · 132 KB beside 0.9 MB), and a call of 10000 rows
// still has enough blocks that a thread held up by another process delays it
// little.
constexpr Index thread_block_rows = 132;

// Blocks are whole multiples of every kernel variant's micro-kernel height
// (12 rows for the variants built today), so that no block ends in a short panel.
Index block_rows_multiple() {
    static const Index multiple = [] {
        const std::vector<const Kernels*> variants = built_kernels();
        Index highest = 1;
        for (const Kernels* variant : variants) highest = std::max<Index>(highest, variant->micro_rows);
        Index rows = highest;
        while (std::any_of(variants.begin(), variants.end(), [&](const Kernels* v) { return rows % v->micro_rows; }))
            rows += highest;
        return rows;
    }();
    return multiple;
}

// The network's plan, or null when it has a layer that is neither a product
// nor an activation that follows one, when two products do not fit together
// (the walk refuses such a network, naming the layers), when it applies no
// layer or more than max_planned_steps.
std::shared_ptr<const Plan> make_plan(layers::Sequential& network) {
    auto plan = std::make_shared<Plan>();
    bool plannable = true;
    auto take = [&](WalkStep step, const std::shared_ptr<Layer>& layer) {
        if (step == WalkStep::apply)
            plannable = plan->steps.size() <= max_planned_steps && add_to_steps(plan->steps, *layer);
        else if (step == WalkStep::enter)
            plannable = !combines(*layer);
        return plannable;
    };
    walk_forward(network, take);
    if (!plannable || plan->steps.empty() || plan->steps.size() > max_planned_steps) return nullptr;

    std::unordered_map<const Layer*, std::size_t> place;
    for (std::size_t i = 0; i < plan->steps.size(); ++i) {
        const LayerStep& step = plan->steps[i];
        if (i > 0 && step.input_size() != plan->steps[i - 1].output_size()) return nullptr;
        if (i + 1 < plan->steps.size()) plan->widest_hidden = std::max<Index>(plan->widest_hidden, step.output_size());
        const auto [found, added] = place.try_emplace(step.layer, plan->layers.size());
        if (added) plan->layers.push_back(step.layer);
        plan->layer_of_step.push_back(found->second);
    }
    plan->input_width = plan->steps.front().input_size();
    plan->output_width = plan->steps.back().output_size();
    return plan;
}

using Rows = Eigen::Map<Matrix, 0, Eigen::OuterStride<>>;
using ConstRows = Eigen::Map<const Matrix, 0, Eigen::OuterStride<>>;

// One call through a plan. With one block of rows, its products are shared
// out between the threads as usual; with more, whole blocks go to the threads
// and each thread computes its block's products alone.
class PlannedCall {
public:
    PlannedCall(const Plan& plan, const Eigen::Ref<const Matrix>& X) : plan_(plan), X_(X) {
        packed_.reserve(plan.layers.size());
        for (const Layer* layer : plan.layers) packed_.push_back(layer->packed_weights());
        resize_matrix(result_, X.rows(), plan.output_width);
    }

    Matrix run() {
        const Index rows = X_.rows();
        if (rows <= thread_block_rows) {
            run_block(0, rows, true);
            return std::move(result_);
        }
        // Blocks of about even size, none above thread_block_rows.
        const Index wanted = (rows + thread_block_rows - 1) / thread_block_rows;
        const Index even_share = (rows + wanted - 1) / wanted;
        const Index multiple = block_rows_multiple();
        const Index block_rows = (even_share + multiple - 1) / multiple * multiple;
        const Index blocks = (rows + block_rows - 1) / block_rows;
        auto block = [&](std::size_t b) {
            const Index start = static_cast<Index>(b) * block_rows;
            run_block(start, std::min(block_rows, rows - start), false);
        };
        run_tasks(static_cast<std::size_t>(blocks), block);
        return std::move(result_);
    }

private:
    // Rows [start, start + rows) of X through every step into the same rows
    // of the result; the hidden outputs take turns in two buffers.
    void run_block(Index start, Index rows, bool shared) {
        const Index widest = plan_.widest_hidden;
        Matrix hidden;
        if (plan_.steps.size() > 1) resize_matrix(hidden, 2 * rows, widest);
        const float* input = X_.data() + start * X_.outerStride();
        Index input_stride = X_.outerStride(), input_width = X_.cols();
        for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
            const LayerStep& step = plan_.steps[i];
            const bool last = i + 1 == plan_.steps.size();
            float* output = last ? result_.data() + start * result_.cols() : hidden.data() + (i % 2) * rows * widest;
            const Index output_stride = last ? result_.cols() : widest;
            const Index output_width = step.output_size();
            product_assign_layer(Rows(output, rows, output_width, Eigen::OuterStride<>(output_stride)),
                                 ConstRows(input, rows, input_width, Eigen::OuterStride<>(input_stride)), *step.weights,
                                 step.output(), packed_[plan_.layer_of_step[i]].get(), shared);
            input = output;
            input_stride = output_stride;
            input_width = output_width;
        }
    }

    const Plan& plan_;
    const Eigen::Ref<const Matrix>& X_;
    std::vector<std::shared_ptr<const PackedWeights>> packed_;  // for plan_.layers
    Matrix result_;                                             // each block writes rows of its own
};

// ---- walked networks ------------------------------------------------------------

// Large inputs go through the network a block of rows at a time: each row's
// output depends on that row alone, and blocks keep the intermediate results in
// cache instead of faulting in fresh pages for every layer of a huge batch.
constexpr Index walk_block_rows = 512;
// What a block may hold of the inputs of the residual blocks it is inside at
// once; deeper nesting takes fewer rows at a time.
constexpr std::uint64_t walk_held_bytes = std::uint64_t{1} << 30;

// The rows of each block: walk_block_rows, or fewer where the inputs of the
// containers the walk is inside at once (residual blocks nested deep, from a
// file, say) would hold more than walk_held_bytes; MemoryLimit when one row
// would. A layer whose output width only running it tells is counted at the
// width it takes.
Index walk_rows(layers::Sequential& network, Index input_width) {
    std::vector<Index> open;
    std::uint64_t held = 0, most = 0;
    Index width = input_width;
    auto visit = [&](WalkStep step, const std::shared_ptr<Layer>& layer) {
        if (step == WalkStep::apply) {
            width = layer->output_width(width).value_or(width);
        } else if (combines(*layer) && step == WalkStep::enter) {
            open.push_back(width);
            held += static_cast<std::uint64_t>(width);
            most = std::max(most, held);
        } else if (combines(*layer)) {
            width = open.back();
            held -= static_cast<std::uint64_t>(width);
            open.pop_back();
        }
        return true;
    };
    walk_forward(network, visit);
    const std::uint64_t row_bytes = most * sizeof(float);
    if (row_bytes > walk_held_bytes)
        throw MemoryLimit("predict would hold " + std::to_string(row_bytes) +
                          " bytes for each row of X, the inputs of the residual blocks it is inside at once, more than "
                          "the " +
                          std::to_string(walk_held_bytes) + " bytes it works in");
    if (row_bytes == 0) return walk_block_rows;
    return static_cast<Index>(std::min<std::uint64_t>(walk_block_rows, walk_held_bytes / row_bytes));
}

// One predict call. Blocks of rows go through the network one after the other,
// each block's layers taken as the walk meets them. A dense layer and the
// activation that follows it are one product that adds the bias and applies
// the activation in its last write (the same bits as the tape's three passes);
// any other layer runs through a tape. Only the current layer's input and
// output are held, in two tapes that take turns, and the input of each
// container whose rule needs it (a residual block's) while the walk is inside
// it, so a block needs memory for its widest layer and its nesting, however
// many layers the network applies. The first layer reads the caller's rows
// where they lie and a last dense layer writes straight into the result, the
// only matrix the size of the input.
class Walk {
public:
    Walk(layers::Sequential& network, const Eigen::Ref<const Matrix>& X, const Members& members)
        : network_(network), X_(X), members_(members), block_rows_(walk_rows(network, X.cols())) {}

    Matrix run() {
        Index start = 0;
        do {
            const Index rows = std::min(block_rows_, X_.rows() - start);
            run_block(start, rows);
            start += rows;
        } while (start < X_.rows());
        return std::move(result_);
    }

private:
    void run_block(Index start, Index rows) {
        start_ = start;
        rows_ = rows;
        current_ = nullptr;
        written_ = false;
        open_ = 0;
        auto visit = [this](WalkStep step, const std::shared_ptr<Layer>& layer) {
            if (step == WalkStep::apply)
                take(*layer);
            else if (combines(*layer))
                step == WalkStep::enter ? enter(*layer) : leave(*layer);
            return true;
        };
        // An ensemble's members are combined after the last layer, so no step writes the result itself.
        try {
            walk_forward(network_, visit);
            if (!pending_.empty()) apply_pending(members_.count == 1);
        } catch (const RowError& error) {
            throw error.at(start_ + error.row() % std::max<Index>(rows_, 1));
        }
        if (!written_) {
            const Eigen::Ref<const Matrix> output = input();
            if (start_ == 0) resize_matrix(result_, X_.rows(), output.cols());
            if (output.rows() != rows_ * members_.count)
                throw std::invalid_argument("the network gives " + std::to_string(output.rows()) + " rows for " +
                                            std::to_string(rows_) + " rows of X, where its ensemble layers make " +
                                            std::to_string(members_.count) + " members of each");
            if (members_.count == 1)
                result_rows() = output;
            else
                combine_members(members_.mean, output, members_.count, result_rows());
        }
        for (Tape& tape : tapes_) tape.reset();
    }

    // A layer waits until the next one shows whether the two make one step.
    void take(Layer& leaf) {
        if (pending_.size() == 1) {
            pending_.push_back(&leaf);
            if (pending_make_one_step()) return;
            pending_.pop_back();
        }
        if (!pending_.empty()) apply_pending(false);
        pending_.push_back(&leaf);
    }

    // Whether the pending layers make one step, which is then step_.
    bool pending_make_one_step() {
        std::vector<LayerStep>& steps = pending_steps_;
        steps.clear();
        for (Layer* leaf : pending_)
            if (!add_to_steps(steps, *leaf)) return false;
        if (steps.size() != 1) return false;
        step_ = steps.front();
        return true;
    }

    // Two pending layers are one step already.
    void apply_pending(bool last) {
        if (pending_.size() == 2 || pending_make_one_step())
            apply_step(step_, last);
        else
            apply_through_tape(*pending_.front());
        pending_.clear();
    }

    void apply_step(const LayerStep& step, bool last) {
        // The network's check of widths ends at a layer it does not know.
        check_takes(*step.layer, input().cols());
        const std::shared_ptr<const PackedWeights> packed = step.layer->packed_weights();
        const auto output_size = static_cast<int>(step.output_size());
        if (last) {
            if (start_ == 0) resize_matrix(result_, X_.rows(), output_size);
            product_assign_layer(result_rows(), input(), *step.weights, step.output(), packed.get());
            written_ = true;
            return;
        }
        Node* output = next_tape().new_node(static_cast<int>(input().rows()), output_size, false);
        product_assign_layer(output->value, input(), *step.weights, step.output(), packed.get());
        advance(output);
    }

    // A container that combines: its input is held until the walk leaves it.
    void enter(Layer&) {
        if (!pending_.empty()) apply_pending(false);
        if (open_ == held_.size()) held_.emplace_back();
        held_[open_++].value = input();
    }

    void leave(Layer& container) {
        if (!pending_.empty()) apply_pending(false);
        Node* members = current_ ? current_ : tapes_[turn_].node_holding(caller_rows());
        advance(container.combine(next_tape(), &held_[--open_], members));
    }

    void apply_through_tape(Layer& leaf) {
        Node* input = current_ ? current_ : tapes_[turn_].node_holding(caller_rows());
        Node* output = leaf.forward(next_tape(), input);
        // A layer that hands its input on unchanged leaves it where it is.
        if (output == input)
            current_ = input;
        else
            advance(output);
    }

    Eigen::Ref<const Matrix> caller_rows() const { return X_.middleRows(start_, rows_); }
    Eigen::Ref<const Matrix> input() const {
        return current_ ? Eigen::Ref<const Matrix>(current_->value) : caller_rows();
    }
    Eigen::Ref<Matrix> result_rows() { return result_.middleRows(start_, rows_); }
    Tape& next_tape() { return tapes_[1 - turn_]; }
    // A layer's output becomes the next one's input, and the tape that held
    // its input is free for the next one's output.
    void advance(Node* output) {
        tapes_[turn_].reset();
        turn_ = 1 - turn_;
        current_ = output;
    }

    layers::Sequential& network_;
    const Eigen::Ref<const Matrix>& X_;
    Members members_;
    const Index block_rows_;
    Matrix result_;
    Tape tapes_[2] = {Tape(false), Tape(false)};
    std::vector<Layer*> pending_;  // a layer, or a dense layer and the activation after it
    std::vector<Node> held_;       // the inputs of the containers the walk is inside, innermost at open_ - 1
    std::size_t open_ = 0;
    std::vector<LayerStep> pending_steps_;
    LayerStep step_{};  // what the pending layers make, once known
    // The block: its first row and its rows; the tape that holds the current
    // input, and that input, or null for the caller's rows; whether the last
    // layer wrote the result.
    Index start_ = 0, rows_ = 0;
    int turn_ = 0;
    Node* current_ = nullptr;
    bool written_ = false;
};

}  // namespace

Matrix PredictionCache::predict(layers::Sequential& network, const Eigen::Ref<const Matrix>& X,
                                const Members& members) {
    const std::shared_ptr<const Plan> plan = plan_.get([&] { return make_plan(network); });
    if (plan && members.count == 1 && X.cols() == plan->input_width) return PlannedCall(*plan, X).run();
    check_input_width(network, X.cols());
    return Walk(network, X, members).run();
}

}  // namespace velora::core
