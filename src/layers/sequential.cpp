#include "layers/sequential.hpp"

#include <stdexcept>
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

// True when this container is `start` or is nested somewhere inside it.
bool Sequential::reachable_from(core::Layer& start) {
    auto* container = dynamic_cast<Sequential*>(&start);
    if (!container) return false;
    bool found = false;
    container->visit_all([&](core::Layer& layer) { found = found || &layer == this; });
    return found;
}

void Sequential::visit_all(const std::function<void(core::Layer&)>& visit) {
    visit(*this);
    std::unordered_set<core::Layer*> seen{this};
    std::vector<Sequential*> pending{this};
    while (!pending.empty()) {
        Sequential* container = pending.back();
        pending.pop_back();
        for (const auto& member : container->layers) {
            core::Layer* layer = member.get();
            if (!seen.insert(layer).second) continue;
            visit(*layer);
            if (auto* nested = dynamic_cast<Sequential*>(layer)) pending.push_back(nested);
        }
    }
}

void Sequential::add(std::shared_ptr<core::Layer> layer) {
    if (!layer) throw std::invalid_argument("cannot add an empty layer");
    const UsageLease lease(Access::write, "this Sequential is in use by another thread",
                           [&](auto& claim) { claim(usage); });
    if (reachable_from(*layer)) throw std::invalid_argument("a Sequential cannot contain itself");
    layers.push_back(std::move(layer));
}

// Releasing a long chain of nested containers one level per destructor call
// would recurse as deep as the nesting; unhook the members of every container
// this one is last to own and release them from a flat list instead.
Sequential::~Sequential() {
    std::vector<std::shared_ptr<core::Layer>> pending = std::move(layers);
    while (!pending.empty()) {
        std::shared_ptr<core::Layer> layer = std::move(pending.back());
        pending.pop_back();
        if (layer.use_count() != 1) continue;
        if (auto* nested = dynamic_cast<Sequential*>(layer.get())) {
            try {
                pending.insert(pending.end(), std::make_move_iterator(nested->layers.begin()),
                               std::make_move_iterator(nested->layers.end()));
                nested->layers.clear();
            } catch (const std::bad_alloc&) {
                // Out of memory: let this one release its members itself.
            }
        }
    }
}

}  // namespace velora::layers
