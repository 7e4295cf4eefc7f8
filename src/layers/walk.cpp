#include "layers/walk.hpp"

#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velora::core {

namespace {

struct WalkFrame {
    const std::shared_ptr<Layer>* container;  // null for the walk's own container
    const std::vector<std::shared_ptr<Layer>>* members;
    std::size_t next;
};

std::vector<WalkFrame>& walk_stack() {
    thread_local std::vector<WalkFrame> stack;
    return stack;
}

struct RestoreSize {
    std::vector<WalkFrame>& stack;
    std::size_t size;
    ~RestoreSize() { stack.resize(size); }
};

}  // namespace

void walk_forward(Layer& container, WalkVisitor visit, void* context) {
    std::vector<WalkFrame>& stack = walk_stack();
    const RestoreSize restore{stack, stack.size()};
    stack.push_back({nullptr, &container.members(), 0});
    while (stack.size() > restore.size) {
        WalkFrame& top = stack.back();
        if (top.next == top.members->size()) {
            const std::shared_ptr<Layer>* left = top.container;
            stack.pop_back();
            if (left && !visit(context, WalkStep::leave, *left)) return;
            continue;
        }
        const std::shared_ptr<Layer>& member = (*top.members)[top.next++];
        if (is_container(*member)) {
            if (!visit(context, WalkStep::enter, member)) return;
            stack.push_back({&member, &member->members(), 0});
        } else if (!visit(context, WalkStep::apply, member)) {
            return;
        }
    }
}

std::vector<Layer*> distinct_layers(const std::vector<std::shared_ptr<Layer>>& roots) {
    struct Frame {
        Layer* container;
        std::size_t next;
    };
    std::vector<Layer*> result;
    std::unordered_set<const Layer*> seen;
    std::vector<Frame> stack;
    auto meet = [&](Layer* layer) {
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
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t count_applications(const std::vector<std::shared_ptr<Layer>>& roots) {
    // Members come before their containers, so each container's members are counted when it is.
    std::unordered_map<const Layer*, std::uint64_t> applications;
    for (const Layer* layer : distinct_layers(roots)) {
        std::uint64_t count = 1;
        if (is_container(*layer)) {
            count = 0;
            for (const auto& member : layer->members()) count = add_applications(count, applications.at(member.get()));
        }
        applications.emplace(layer, count);
    }
    std::uint64_t total = 0;
    for (const auto& root : roots) total = add_applications(total, applications.at(root.get()));
    return total;
}

namespace {

std::string setting_text(const Setting& setting, double value) {
    switch (setting.type) {
        case SettingType::integer: return std::to_string(static_cast<std::int64_t>(value));
        case SettingType::flag: return value != 0.0 ? "True" : "False";
        case SettingType::number_or_none:
            if (value == std::numeric_limits<double>::infinity()) return "None";
            break;
        case SettingType::number: break;
    }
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
        const Setting& setting = kind->settings[i];
        const bool by_keyword = setting.passing == Passing::keyword_only;
        if (by_keyword && values[i] == setting.default_value) continue;
        arguments += (arguments.empty() ? "" : ", ") + (by_keyword ? std::string(setting.name) + "=" : "") +
                     setting_text(setting, values[i]);
    }
    return std::string(kind->class_name) + "(" + arguments + ")";
}

void check_takes(const Layer& layer, Eigen::Index width) {
    const std::optional<Eigen::Index> takes = layer.input_width();
    if (takes && *takes != width)
        throw std::invalid_argument(std::string(layer.kind() ? layer.kind()->class_name : "the layer") + " expects " +
                                    std::to_string(*takes) + " input features, got " + std::to_string(width));
}

void check_input_width(Layer& container, Eigen::Index width) {
    std::size_t position = 0;
    const Layer* giver = nullptr;  // the layer that fixed `width`, if any
    std::size_t giver_position = 0;
    auto check = [&](WalkStep step, const std::shared_ptr<Layer>& member) {
        if (step != WalkStep::apply) return true;
        const Layer& layer = *member;
        ++position;
        const std::optional<Eigen::Index> takes = layer.input_width();
        if (takes && *takes != width) {
            const std::string here =
                "layer " + std::to_string(position) + ", " + layer_text(layer) + ", takes " + std::to_string(*takes);
            if (!giver)
                throw std::invalid_argument("X has " + std::to_string(width) + " features but " + here +
                                            ": the data does not fit the network's first layer");
            throw std::invalid_argument(here + " features but layer " + std::to_string(giver_position) + ", " +
                                        layer_text(*giver) + ", gives " + std::to_string(width) +
                                        ": the network's layers do not fit together");
        }
        const std::optional<Eigen::Index> gives = layer.output_width(width);
        if (!gives) return false;
        if (takes || *gives != width) {
            giver = &layer;
            giver_position = position;
        }
        width = *gives;
        return true;
    };
    walk_forward(container, check);
}

bool shape_parameters(Layer& container, std::optional<Eigen::Index> width) {
    const bool from_data = width.has_value();
    std::size_t position = 0;
    const Layer* unknown_after = nullptr;  // the last layer whose output width is unknown
    std::size_t unknown_position = 0;
    bool all_shaped = true;
    auto shape = [&](WalkStep step, const std::shared_ptr<Layer>& member) {
        if (step != WalkStep::apply) return true;
        Layer& layer = *member;
        ++position;
        if (const std::optional<Eigen::Index> takes = layer.input_width()) width = takes;
        if (layer.awaits_width()) {
            if (width) {
                layer.take_width(*width);
            } else if (from_data) {
                throw std::invalid_argument("layer " + std::to_string(position) + ", " + layer_text(layer) +
                                            ", takes its parameters' width from its input, which the network does "
                                            "not tell before it runs: layer " +
                                            std::to_string(unknown_position) + ", " + layer_text(*unknown_after) +
                                            ", does not say the width it gives");
            } else {
                all_shaped = false;
            }
        }
        const bool known = width.has_value();
        width = known ? layer.output_width(*width) : std::nullopt;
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
