/*
 * Walks a tree of layers in the order a forward pass runs them and builds the pass itself, the
 * width checks, the shaping of parameters and the ensemble size on that walk. Each of these hands
 * walk_forward a lambda that keeps its own state between the enter, apply and leave steps.
 * distinct_layers goes another way and lists a shared layer once, which count_applications relies
 * on. The walk's frames and the pass's saved inputs live in per-thread vectors, which a nested
 * walk extends and then cuts back to the size it found.
 */
#include "layers/walk.hpp"

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velora::core {

namespace {

// One open container and the index of its next member. The pointers lead into the tree itself, so
// no member list may change while a walk is on.
struct WalkFrame {
    const std::shared_ptr<Layer>* container;  // null for the walk's own container
    const std::vector<std::shared_ptr<Layer>>* members;
    std::size_t next;
};

std::vector<WalkFrame>& walk_stack() {
    thread_local std::vector<WalkFrame> stack;
    return stack;
}

// Cuts the stack back on every way out: the end of the walk, an early stop, or an exception thrown
// by visit.
struct RestoreSize {
    std::vector<WalkFrame>& stack;
    std::size_t size;
    ~RestoreSize() { stack.resize(size); }
};

}  // namespace

// For members A and Residual(B) the steps are apply A, enter Residual, apply B, leave Residual.
void walk_forward(Layer& container, WalkVisitor visit, void* context) {
    std::vector<WalkFrame>& stack = walk_stack();
    // Frames below this size belong to a walk further out on the same thread.
    const RestoreSize restore{stack, stack.size()};
    stack.push_back({nullptr, &container.members(), 0});
    while (stack.size() > restore.size) {
        WalkFrame& top = stack.back();
        if (top.next == top.members->size()) {
            // Copied out first, because pop_back ends the life of the frame that top refers to.
            const std::shared_ptr<Layer>* left = top.container;
            stack.pop_back();
            // The walk's own container has a null pointer here and gets no leave step.
            if (left && !visit(context, WalkStep::leave, *left)) return;
            continue;
        }
        // The index moves on before visit is called: a nested walk, or the push below, may
        // reallocate the stack and leave top dangling. The member reference stays good, since it
        // points into the container's list and not into the stack.
        const std::shared_ptr<Layer>& member = (*top.members)[top.next++];
        if (is_container(*member)) {
            if (!visit(context, WalkStep::enter, member)) return;
            stack.push_back({&member, &member->members(), 0});
        } else if (!visit(context, WalkStep::apply, member)) {
            return;
        }
    }
}

namespace {

// The inputs of the containers a forward pass is inside, innermost last; kept
// per thread and reused, as the walk's stack is.
std::vector<Node*>& container_inputs() {
    thread_local std::vector<Node*> inputs;
    return inputs;
}

}  // namespace

Node* forward_members(Layer& container, Tape& tape, Node* input) {
    std::vector<Node*>& inputs = container_inputs();
    // A layer's forward may itself run forward_members, so this pass uses only the entries above
    // those already there and drops them even when a layer throws.
    const std::size_t outer = inputs.size();
    struct Restore {
        std::vector<Node*>& inputs;
        std::size_t size;
        ~Restore() { inputs.resize(size); }
    } restore{inputs, outer};
    Node* current = input;
    auto apply = [&](WalkStep step, const std::shared_ptr<Layer>& layer) {
        switch (step) {
            case WalkStep::enter: inputs.push_back(current); break;
            case WalkStep::apply: current = layer->forward(tape, current); break;
            case WalkStep::leave:
                // For Residual(D) on x: enter saves x, apply makes current D(x), and leave calls
                // combine with x and D(x). The saved input is popped only after combine has been
                // given it.
                current = layer->combine(tape, inputs.back(), current);
                inputs.pop_back();
                break;
        }
        return true;
    };
    walk_forward(container, apply);
    return current;
}

// A depth-first walk with its own stack: a plain layer is listed when met, a container only once
// its last member has been dealt with.
std::vector<Layer*> distinct_layers(const std::vector<std::shared_ptr<Layer>>& roots) {
    struct Frame {
        Layer* container;
        std::size_t next;
    };
    std::vector<Layer*> result;
    std::unordered_set<const Layer*> seen;
    std::vector<Frame> stack;
    auto meet = [&](Layer* layer) {
        // Marked when met, not when finished, so a container used in several places is opened
        // once.
        if (!seen.insert(layer).second) return;
        if (is_container(*layer))
            stack.push_back({layer, 0});
        else
            result.push_back(layer);
    };
    for (const auto& root : roots) {
        meet(root.get());
        while (!stack.empty()) {
            Frame& top = stack.back();
            const auto& members = top.container->members();
            if (top.next < members.size()) {
                // The index is advanced before meet runs, because meet may push a frame and so
                // invalidate top.
                meet(members[top.next++].get());
            } else {
                result.push_back(top.container);
                stack.pop_back();
            }
        }
    }
    return result;
}

std::uint64_t add_applications(std::uint64_t a, std::uint64_t b) {
    // Compares with max - b, since a + b itself would wrap around: max - 1 and 5 give max.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t count_applications(const std::vector<std::shared_ptr<Layer>>& roots) {
    // Members come before their containers, so each container's members are counted when it is.
    std::unordered_map<const Layer*, std::uint64_t> applications;
    for (const Layer* layer : distinct_layers(roots)) {
        std::uint64_t count = 1;
        if (is_container(*layer)) {
            // A Sequential of two plain layers counts 0 + 1 + 1 = 2, a Residual around it 1 + 2 =
            // 3, and a Sequential holding that Residual twice 0 + 3 + 3 = 6.
            count = layer->kind()->predict == PredictStep::combined ? 1 : 0;
            for (const auto& member : layer->members()) count = add_applications(count, applications.at(member.get()));
        }
        applications.emplace(layer, count);
    }
    std::uint64_t total = 0;
    // A root listed twice counts twice here, although distinct_layers gave it once.
    for (const auto& root : roots) total = add_applications(total, applications.at(root.get()));
    return total;
}

std::int64_t members_of(Layer& container) {
    std::int64_t members = 1;
    auto multiply = [&](WalkStep step, const std::shared_ptr<Layer>& layer) {
        const LayerKind* kind = layer->kind();
        // Layers without a kind or without a members setting leave the product as it is.
        if (step != WalkStep::apply || !kind || !kind->members_setting) return true;
        const auto k = static_cast<std::int64_t>(
            layer->settings()[static_cast<std::size_t>(setting_index(*kind, kind->members_setting))]);
        // Dividing the limit tests for overflow without multiplying first. Ensemble layers of 8
        // and 4 members give 32.
        members = k > std::numeric_limits<std::int64_t>::max() / members ? std::numeric_limits<std::int64_t>::max()
                                                                         : members * k;
        return true;
    };
    walk_forward(container, multiply);
    return members;
}

namespace {

std::string setting_text(const Setting& setting, const SettingValue& value) {
    switch (setting.type) {
        case SettingType::integer: return std::to_string(static_cast<std::int64_t>(value));
        case SettingType::flag: return value != 0.0 ? "True" : "False";
        case SettingType::integers: {
            std::string text = "[";
            for (std::size_t i = 0; i < value.integers.size(); ++i)
                text += (i ? ", " : "") + std::to_string(value.integers[i]);
            return text + "]";
        }
        case SettingType::number_or_none:
            // In this type of setting, infinity is how None is held.
            if (value == std::numeric_limits<double>::infinity()) return "None";
            break;
        case SettingType::number: break;
    }
    // Reached by a plain number, and by a number_or_none that is not None.
    return float_text(static_cast<float>(value));
}

}  // namespace

// Settings by position as their values, keyword-only ones as name=value where
// they are away from their defaults, as Python would write the call.
std::string layer_text(const Layer& layer) {
    const LayerKind* kind = layer.kind();
    if (!kind) return "a layer of the program's own";
    std::string arguments;
    const SettingValues values = layer.settings();
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Relies on settings() returning its values in the order of the kind's settings.
        const Setting& setting = kind->settings[i];
        if (setting.passing == Passing::not_taken) continue;
        const bool by_keyword = setting.passing == Passing::keyword_only;
        if (by_keyword && values[i] == setting.default_value) continue;
        arguments += (arguments.empty() ? "" : ", ") + (by_keyword ? std::string(setting.name) + "=" : "") +
                     setting_text(setting, values[i]);
    }
    return std::string(kind->class_name) + "(" + arguments + ")";
}

void check_takes(const Layer& layer, Eigen::Index width) {
    const std::optional<Eigen::Index> takes = layer.input_width();
    // A layer that reports no input width accepts any, so nothing is compared.
    if (takes && *takes != width)
        throw std::invalid_argument(std::string(layer.kind() ? layer.kind()->class_name : "the layer") + " expects " +
                                    std::to_string(*takes) + " input features, got " + std::to_string(width));
}

namespace {

bool combines(const Layer& layer) { return layer.kind() && layer.kind()->predict == PredictStep::combined; }

// What the width check knows of a container it is inside: the width it was
// given, or, when that is not known, the width the first of its members that
// fixes one takes, when every member before it keeps the width it is given.
struct OpenContainer {
    std::optional<Eigen::Index> input;
    bool inferred = false;    // input comes from a member, not from the layers before
    bool unknowable = false;  // a member of unknown output came before any that fixes a width
};

[[noreturn]] void unequal_residual(const Layer& container, Eigen::Index takes, Eigen::Index gives) {
    throw std::invalid_argument(layer_text(container) + " adds its input, " + std::to_string(takes) +
                                " features, to its block's output, " + std::to_string(gives) +
                                " features: a residual block's block must give the width it takes");
}

// The widths through `container`'s layers from `width` (none: not known),
// refusing a residual block whose block changes the width; with `data_width`,
// also a layer that does not take the width before it.
void check_widths(Layer& container, std::optional<Eigen::Index> width, bool data_width) {
    std::size_t position = 0;
    // While this is null, a known width is still the one the data came with.
    const Layer* giver = nullptr;  // the layer that fixed `width`, if any
    std::size_t giver_position = 0;
    std::vector<OpenContainer> open;
    auto check = [&](WalkStep step, const std::shared_ptr<Layer>& member) {
        const Layer& layer = *member;
        if (step == WalkStep::enter) {
            open.push_back({width});
            return true;
        }
        if (step == WalkStep::leave) {
            const OpenContainer entered = open.back();
            open.pop_back();
            if (!combines(layer)) return true;
            // A block that takes 4 features and gives 3 is refused here, because the two could not
            // be added. When either width is unknown the block passes.
            if (entered.input && width && *entered.input != *width) unequal_residual(layer, *entered.input, *width);
            if (entered.input && !entered.inferred) width = entered.input;
            return true;
        }
        ++position;
        const std::optional<Eigen::Index> takes = layer.input_width();
        // Without data_width a mismatch between neighbours is let through, and the walk goes on
        // from the width this layer takes.
        if (takes && width && *takes != *width && data_width) {
            const std::string here =
                "layer " + std::to_string(position) + ", " + layer_text(layer) + ", takes " + std::to_string(*takes);
            if (!giver)
                throw std::invalid_argument("X has " + std::to_string(*width) + " features but " + here +
                                            ": the data does not fit the network's first layer");
            throw std::invalid_argument(here + " features but layer " + std::to_string(giver_position) + ", " +
                                        layer_text(*giver) + ", gives " + std::to_string(*width) +
                                        ": the network's layers do not fit together");
        }
        if (!width) {
            // Not known before this layer: it comes to its containers from
            // here, unless a layer before it could have changed it.
            const bool keeps_any = takes || layer.output_width(1) == 1;
            // Passes the width outward to the open containers. In Residual(Sequential(K, D)),
            // where K keeps any width and D takes 4 and gives 3, meeting D sets the input of both
            // containers to 4, so leaving the Residual compares 4 with 3 and refuses. Had K's
            // output been unknowable, both would stay without an input and nothing would be
            // compared.
            for (auto frame = open.rbegin(); frame != open.rend() && !frame->input; ++frame) {
                if (takes && !frame->unknowable) frame->input = takes, frame->inferred = true;
                if (!keeps_any) frame->unknowable = true;
            }
            if (!takes) return true;
        }
        if (takes) width = takes;
        const std::optional<Eigen::Index> gives = layer.output_width(*width);
        if (!gives) return false;
        // A layer that only passes the width along does not become the giver. With layers 4 to 3,
        // any width, and 5 to 2, the message sets layer 3, which takes 5, against layer 1, which
        // gives 3.
        if (takes || *gives != *width) {
            giver = &layer;
            giver_position = position;
        }
        width = *gives;
        return true;
    };
    walk_forward(container, check);
}

}  // namespace

void check_input_width(Layer& container, Eigen::Index width) { check_widths(container, width, true); }

// With no width to start from and data_width off, only residual blocks can be refused.
void check_combined_widths(Layer& container) { check_widths(container, std::nullopt, false); }

bool shape_parameters(Layer& container, std::optional<Eigen::Index> width) {
    const bool from_data = width.has_value();
    std::size_t position = 0;
    const Layer* unknown_after = nullptr;  // the last layer whose output width is unknown
    std::size_t unknown_position = 0;
    bool all_shaped = true;
    std::vector<std::optional<Eigen::Index>> entered;  // the width into each container the walk is inside
    auto shape = [&](WalkStep step, const std::shared_ptr<Layer>& member) {
        if (step == WalkStep::enter) {
            entered.push_back(width);
            return true;
        }
        if (step == WalkStep::leave) {
            // A container that adds its input back gives the width it takes,
            // whatever its members tell of theirs.
            if (combines(*member) && entered.back()) width = entered.back();
            entered.pop_back();
            return true;
        }
        Layer& layer = *member;
        ++position;
        // A width the layer states itself replaces the one worked out so far, and so restores it
        // after a layer of unknown output.
        if (const std::optional<Eigen::Index> takes = layer.input_width()) width = takes;
        if (layer.awaits_width()) {
            if (width) {
                // Comes before output_width is asked below, so the layer already has its width
                // when it answers.
                layer.take_width(*width);
            } else if (from_data) {
                // unknown_after cannot be null here: the width was known at the start, and the
                // layer at which it was lost recorded itself below.
                throw std::invalid_argument("layer " + std::to_string(position) + ", " + layer_text(layer) +
                                            ", takes its parameters' width from its input, which the network does "
                                            "not tell before it runs: layer " +
                                            std::to_string(unknown_position) + ", " + layer_text(*unknown_after) +
                                            ", does not say the width it gives");
            } else {
                // Without data this is no error: the layer goes on waiting, and the result tells
                // the caller.
                all_shaped = false;
            }
        }
        const bool known = width.has_value();
        width = known ? layer.output_width(*width) : std::nullopt;
        // Records only the step from known to unknown, so the message names the layer that lost
        // the width and not a later one that merely passed the gap on.
        if (known && !width) {
            unknown_after = &layer;
            unknown_position = position;
        }
        return true;
    };
    walk_forward(container, shape);
    return all_shaped;
}

}  // namespace velora::core
