#pragma once

#include "layer.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velora::layers {

// An ordered list of layers that is itself a layer. Members are shared with
// Python and with any other container holding them; the list only grows.
class Sequential : public core::Layer {
public:
    Sequential() = default;
    // A container holding `members` in order, each added as by add. Being new,
    // nothing holds it, so each check ends at once: building a deeply nested
    // network from a file stays linear.
    explicit Sequential(std::vector<std::shared_ptr<core::Layer>> members);
    Sequential(const Sequential&) = delete;
    Sequential& operator=(const Sequential&) = delete;
    ~Sequential() override;

    // Refuses an empty pointer and a layer that would make this container
    // contain itself; nothing is appended then.
    void add(std::shared_ptr<core::Layer> layer);

    Node* forward(Tape& tape, Node* input) override;
    std::vector<Node*> parameters() override;

    // Moves on whenever any container gains a member, so that what is worked
    // out from a network's structure (StructureCache below) can tell it is stale.
    static std::uint64_t structure_version();

    std::size_t size() const { return layers.size(); }
    const std::vector<std::shared_ptr<core::Layer>>& members() const { return layers; }

    // This container and every layer nested in it, each once, every container
    // before its members.
    std::vector<core::Layer*> all_layers();
    // Calls visit(context, layer) for every layer that is not a container, in
    // the order a forward pass runs them, a layer used at several places at
    // each: as the walk meets them, without listing them first, since
    // containers shared at many places can make the list longer than memory.
    using LeafVisitor = void (*)(void* context, core::Layer& leaf);
    void visit_leaves(LeafVisitor visit, void* context);
    template <typename F>
    void visit_leaves(F& visit) {
        visit_leaves([](void* context, core::Layer& leaf) { (*static_cast<F*>(context))(leaf); }, &visit);
    }

    // Refuses, with std::invalid_argument, data of `width` features that the
    // layers cannot take, naming the layer (counted from 1 in the order the
    // layers run, nested ones included) and both widths, and saying whether the
    // data or the network is at fault. Widths are known from DenseLayers alone;
    // activations keep them, and any other layer ends the check.
    void check_input_width(Eigen::Index width);

private:
    bool would_contain_itself(core::Layer& candidate);
    // Forgets one membership in `holder`.
    void forget_holder(Sequential* holder);
    template <typename Visit>
    void for_each_leaf(Visit&& visit);

    std::vector<std::shared_ptr<core::Layer>> layers;
    // The containers holding this one, once per membership; kept so that the
    // check against cycles can also search upwards.
    std::vector<Sequential*> holders;
};

// Something worked out from a network's structure, kept until any container
// gains a member. Several threads may ask at once; each gets a value that
// stays whole for as long as it holds it. A caller never waits for the lock:
// one that finds it taken makes a value of its own, so a child forked while
// another thread held it still works (without the cache).
template <typename T>
class StructureCache {
public:
    // The value, made afresh by make() when the structure changed since.
    template <typename Make>
    std::shared_ptr<const T> get(Make&& make) {
        const std::uint64_t structure = Sequential::structure_version();
        const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return make();
        if (structure_ != structure) {
            value_ = make();
            structure_ = structure;
        }
        return value_;
    }

private:
    std::mutex mutex_;
    std::uint64_t structure_ = 0;  // never a structure version
    std::shared_ptr<const T> value_;
};

}  // namespace velora::layers
