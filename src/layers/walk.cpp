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

std::int64_t members_of(Layer& container) {
    std::int64_t members = 1;
    auto multiply = [&](WalkStep step, const std::shared_ptr<Layer>& layer) {
        const LayerKind* kind = layer->kind();
        if (step != WalkStep::apply || !kind || !kind->members_setting) return true;
        const auto k = static_cast<std::int64_t>(
            layer->settings()[static_cast<std::size_t>(setting_index(*kind, kind->members_setting))]);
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
            if (value == std::numeric_limits<double>::infinity()) return "None";
            break;
        case SettingType::number: break;
    }
    return float_text(static_cast<float>(value));
}

}  // namespace

std::string layer_text(const Layer& layer) {
    const LayerKind* kind = layer.kind();
    if (!kind) return "a layer of the program's own";
    std::string text = std::string(kind->class_name) + "(";
    const SettingValues values = layer.settings();
    for (std::size_t i = 0; i < values.size(); ++i)
        if (kind->settings[i].passing != Passing::not_taken)
            text += (i ? ", " : "") + setting_text(kind->settings[i], values[i]);
    return text + ")";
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

}  // namespace velora::core
