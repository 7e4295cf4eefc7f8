#include "layers/sequential.hpp"

#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace velora::layers {

namespace {

struct WalkFrame {
    Sequential* container;
    std::size_t next;
};

// Nested containers are walked with an explicit stack instead of recursion, so
// nesting depth is bounded by memory, not by the thread's stack. The stack is
// kept per thread and reused, so a walk in steady-state training allocates
// nothing; a walk started from inside another (a custom layer that holds a
// Sequential) works above the outer walk's frames.
std::vector<WalkFrame>& walk_stack() {
    thread_local std::vector<WalkFrame> stack;
    return stack;
}

struct RestoreSize {
    std::vector<WalkFrame>& stack;
    std::size_t size;
    ~RestoreSize() { stack.resize(size); }
};

// Room for one more entry, so that the push_back that follows cannot throw.
// The capacity doubles: reserving exactly one more would copy the whole list
// on every add, and a list that names one layer many times would take
// quadratic time to build.
template <typename T>
void make_room_for_one_more(std::vector<T>& list) {
    if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(4, 2 * list.size()));
}

std::atomic<std::uint64_t> structure_changes{1};

}  // namespace

template <typename Visit>
void Sequential::for_each_leaf(Visit&& visit) {
    std::vector<WalkFrame>& stack = walk_stack();
    const RestoreSize restore{stack, stack.size()};
    stack.push_back({this, 0});
    while (stack.size() > restore.size) {
        WalkFrame& top = stack.back();
        if (top.next == top.container->layers.size()) {
            stack.pop_back();
            continue;
        }
        core::Layer* member = top.container->layers[top.next++].get();
        if (auto* nested = dynamic_cast<Sequential*>(member))
            stack.push_back({nested, 0});
        else
            visit(*member);
    }
}

Node* Sequential::forward(Tape& tape, Node* input) {
    Node* current = input;
    for_each_leaf([&](core::Layer& layer) { current = layer.forward(tape, current); });
    return current;
}

std::vector<Node*> Sequential::parameters() {
    std::vector<Node*> result;
    if (!layers.empty()) result.reserve(2 * layers.size());
    for_each_leaf([&](core::Layer& layer) {
        const std::vector<Node*> own = layer.parameters();
        result.insert(result.end(), own.begin(), own.end());
    });
    return result;
}

void Sequential::visit_leaves(LeafVisitor visit, void* context) {
    for_each_leaf([&](core::Layer& layer) { visit(context, layer); });
}

std::vector<core::Layer*> Sequential::all_layers() {
    std::vector<core::Layer*> result{this};
    std::unordered_set<core::Layer*> seen{this};
    std::vector<Sequential*> pending{this};
    while (!pending.empty()) {
        Sequential* container = pending.back();
        pending.pop_back();
        for (const auto& member : container->layers) {
            core::Layer* layer = member.get();
            if (!seen.insert(layer).second) continue;
            result.push_back(layer);
            if (auto* nested = dynamic_cast<Sequential*>(layer)) pending.push_back(nested);
        }
    }
    return result;
}

namespace {

std::string dense_text(const DenseLayer& layer) {
    return "DenseLayer(" + std::to_string(layer.input_size()) + ", " + std::to_string(layer.output_size()) + ")";
}

}  // namespace

void Sequential::check_input_width(Eigen::Index width) {
    std::size_t position = 0;
    const DenseLayer* last_dense = nullptr;  // the layer that fixed `width`, if any
    std::size_t last_dense_position = 0;
    bool width_known = true;
    for_each_leaf([&](core::Layer& layer) {
        ++position;
        if (!width_known) return;
        const auto* dense = dynamic_cast<const DenseLayer*>(&layer);
        if (!dense) {
            width_known = dynamic_cast<const ActivationLayer*>(&layer) != nullptr;
            return;
        }
        if (dense->input_size() != width) {
            const std::string here = "layer " + std::to_string(position) + ", " + dense_text(*dense) + ", takes " +
                                     std::to_string(dense->input_size());
            if (!last_dense)
                throw std::invalid_argument("X has " + std::to_string(width) + " features but " + here +
                                            ": the data does not fit the network's first layer");
            throw std::invalid_argument(here + " features but layer " + std::to_string(last_dense_position) + ", " +
                                        dense_text(*last_dense) + ", gives " + std::to_string(width) +
                                        ": the network's layers do not fit together");
        }
        width = dense->output_size();
        last_dense = dense;
        last_dense_position = position;
    });
}

// Adding `candidate` closes a cycle exactly when this container is the
// candidate or lies somewhere inside it. Two searches take turns, one down
// from the candidate through members and one up from this container through
// holders, and the first to finish decides. The check so costs about twice
// the smaller of the two neighbourhoods, however deep the other side goes.
bool Sequential::would_contain_itself(core::Layer& candidate) {
    auto* top = dynamic_cast<Sequential*>(&candidate);
    if (!top) return false;
    if (top == this) return true;
    struct Search {
        std::vector<Sequential*> pending;
        std::unordered_set<Sequential*> seen;
        std::size_t examined = 0;
        // Queues `next` unless already seen; true when it is the one sought.
        bool reach(Sequential* next, Sequential* sought) {
            ++examined;
            if (next == sought) return true;
            if (seen.insert(next).second) pending.push_back(next);
            return false;
        }
    };
    Search down{{top}, {top}}, up{{this}, {this}};
    while (!down.pending.empty() && !up.pending.empty()) {
        if (down.examined <= up.examined) {
            Sequential* container = down.pending.back();
            down.pending.pop_back();
            for (const auto& member : container->layers)
                if (auto* nested = dynamic_cast<Sequential*>(member.get()); nested && down.reach(nested, this))
                    return true;
            ++down.examined;
        } else {
            Sequential* container = up.pending.back();
            up.pending.pop_back();
            for (Sequential* holder : container->holders)
                if (up.reach(holder, top)) return true;
            ++up.examined;
        }
    }
    return false;
}

// Through add, so that every member gets the same checks and nested containers
// learn their new holder; a constructor that throws runs no destructor, so the
// holders it told are told again here.
Sequential::Sequential(std::vector<std::shared_ptr<core::Layer>> members) {
    layers.reserve(members.size());
    try {
        for (auto& layer : members) add(std::move(layer));
    } catch (...) {
        for (const auto& member : layers)
            if (auto* nested = dynamic_cast<Sequential*>(member.get())) nested->forget_holder(this);
        throw;
    }
}

void Sequential::add(std::shared_ptr<core::Layer> layer) {
    if (!layer) throw std::invalid_argument("cannot add an empty layer");
    if (would_contain_itself(*layer)) throw std::invalid_argument("a Sequential cannot contain itself");
    auto* nested = dynamic_cast<Sequential*>(layer.get());
    // Both lists grow or neither does.
    make_room_for_one_more(layers);
    if (nested) make_room_for_one_more(nested->holders);
    layers.push_back(std::move(layer));
    if (nested) nested->holders.push_back(this);
    structure_changes.fetch_add(1);
}

std::uint64_t Sequential::structure_version() { return structure_changes.load(); }

void Sequential::forget_holder(Sequential* holder) {
    const auto found = std::find(holders.rbegin(), holders.rend(), holder);
    if (found != holders.rend()) holders.erase(std::next(found).base());
}

// Releasing a long chain of nested containers one level per destructor call
// would recurse as deep as the nesting; unhook the members of every container
// this one is last to own and release them from a flat list instead.
Sequential::~Sequential() {
    std::vector<std::shared_ptr<core::Layer>> pending = std::move(layers);
    for (const auto& member : pending)
        if (auto* nested = dynamic_cast<Sequential*>(member.get())) nested->forget_holder(this);
    while (!pending.empty()) {
        std::shared_ptr<core::Layer> layer = std::move(pending.back());
        pending.pop_back();
        if (layer.use_count() != 1) continue;
        auto* container = dynamic_cast<Sequential*>(layer.get());
        if (!container) continue;
        try {
            pending.reserve(pending.size() + container->layers.size());
        } catch (const std::bad_alloc&) {
            continue;  // out of memory: let this one release its members itself
        }
        for (auto& member : container->layers) {
            if (auto* nested = dynamic_cast<Sequential*>(member.get())) nested->forget_holder(container);
            pending.push_back(std::move(member));
        }
        container->layers.clear();
    }
}

}  // namespace velora::layers
