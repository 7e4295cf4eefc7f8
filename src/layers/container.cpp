#include "layers/container.hpp"

#include "layers/walk.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <unordered_set>

namespace velora::layers {

namespace {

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

Node* Container::forward(Tape& tape, Node* input) {
    return combine(tape, input, core::forward_members(*this, tape, input));
}

std::vector<Node*> Container::parameters() {
    std::vector<Node*> result;
    if (!layers.empty()) result.reserve(2 * layers.size());
    auto collect = [&](core::WalkStep step, const std::shared_ptr<core::Layer>& layer) {
        if (step != core::WalkStep::apply) return true;
        const std::vector<Node*> own = layer->parameters();
        result.insert(result.end(), own.begin(), own.end());
        return true;
    };
    core::walk_forward(*this, collect);
    return result;
}

// Adding `candidate` closes a cycle exactly when this container is the
// candidate or lies somewhere inside it. Two searches take turns, one down
// from the candidate through members and one up from this container through
// holders, and the first to finish decides. The check so costs about twice
// the smaller of the two neighbourhoods, however deep the other side goes.
bool Container::would_contain_itself(core::Layer& candidate) {
    auto* top = dynamic_cast<Container*>(&candidate);
    if (!top) return false;
    if (top == this) return true;
    struct Search {
        std::vector<Container*> pending;
        std::unordered_set<Container*> seen;
        std::size_t examined = 0;
        // Queues `next` unless already seen; true when it is the one sought.
        bool reach(Container* next, Container* sought) {
            ++examined;
            if (next == sought) return true;
            if (seen.insert(next).second) pending.push_back(next);
            return false;
        }
    };
    Search down{{top}, {top}}, up{{this}, {this}};
    while (!down.pending.empty() && !up.pending.empty()) {
        if (down.examined <= up.examined) {
            Container* container = down.pending.back();
            down.pending.pop_back();
            for (const auto& member : container->layers)
                if (auto* nested = dynamic_cast<Container*>(member.get()); nested && down.reach(nested, this))
                    return true;
            ++down.examined;
        } else {
            Container* container = up.pending.back();
            up.pending.pop_back();
            for (Container* holder : container->holders)
                if (up.reach(holder, top)) return true;
            ++up.examined;
        }
    }
    return false;
}

// Through append, so that every member gets the same checks and nested
// containers learn their new holder; a constructor that throws runs no
// destructor, so the holders it told are told again here.
Container::Container(std::vector<std::shared_ptr<core::Layer>> members) {
    layers.reserve(members.size());
    try {
        for (auto& layer : members) append(std::move(layer), "a container cannot contain itself");
    } catch (...) {
        for (const auto& member : layers)
            if (auto* nested = dynamic_cast<Container*>(member.get())) nested->forget_holder(this);
        throw;
    }
}

void Container::append(std::shared_ptr<core::Layer> layer, const char* cycle_message) {
    if (!layer) throw std::invalid_argument("cannot add an empty layer");
    if (would_contain_itself(*layer)) throw std::invalid_argument(cycle_message);
    auto* nested = dynamic_cast<Container*>(layer.get());
    // Both lists grow or neither does.
    make_room_for_one_more(layers);
    if (nested) make_room_for_one_more(nested->holders);
    layers.push_back(std::move(layer));
    if (nested) nested->holders.push_back(this);
    structure_changes.fetch_add(1);
}

std::uint64_t Container::structure_version() { return structure_changes.load(); }

void Container::note_structure_change() { structure_changes.fetch_add(1); }

void Container::forget_holder(Container* holder) {
    const auto found = std::find(holders.rbegin(), holders.rend(), holder);
    if (found != holders.rend()) holders.erase(std::next(found).base());
}

// Releasing a long chain of nested containers one level per destructor call
// would recurse as deep as the nesting; unhook the members of every container
// this one is last to own and release them from a flat list instead.
Container::~Container() {
    std::vector<std::shared_ptr<core::Layer>> pending = std::move(layers);
    for (const auto& member : pending)
        if (auto* nested = dynamic_cast<Container*>(member.get())) nested->forget_holder(this);
    while (!pending.empty()) {
        std::shared_ptr<core::Layer> layer = std::move(pending.back());
        pending.pop_back();
        if (layer.use_count() != 1) continue;
        auto* container = dynamic_cast<Container*>(layer.get());
        if (!container) continue;
        try {
            pending.reserve(pending.size() + container->layers.size());
        } catch (const std::bad_alloc&) {
            continue;  // out of memory: let this one release its members itself
        }
        for (auto& member : container->layers) {
            if (auto* nested = dynamic_cast<Container*>(member.get())) nested->forget_holder(container);
            pending.push_back(std::move(member));
        }
        container->layers.clear();
    }
}

}  // namespace velora::layers
