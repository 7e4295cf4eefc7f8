#pragma once

#include "layer.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velora::layers {

class Sequential;
std::shared_ptr<core::Layer> make_sequential(core::KindValues&& values);
inline constexpr core::LayerKind sequential_kind{
    {"Sequential",
     {"An ordered list of layers that is itself a layer: its output is the input fed through every "
      "member in order, and its parameters are those of its members.\n\n"
      "Members are shared, not copied: one layer may appear several times and in several containers "
      "(its parameters are then trained once, with the gradient of every use).",
      "Builds an empty container."},
     {},
     false},
    {},
    {},
    true,
    {4, 1},
    "sequential",
    false,
    false,
    core::PredictStep::members,
    Activation::none,
    nullptr,
    {},
    {},
    &make_sequential,
    nullptr,
};

// An ordered list of layers that is itself a layer. Members are shared with
// Python and with any other container holding them; the list only grows.
class Sequential : public core::Layer {
public:
    static constexpr const core::LayerKind& declaration = sequential_kind;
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

    // Each member applied to the output of the one before, as the walk meets
    // them (layers/walk.hpp).
    Node* forward(Tape& tape, Node* input) override;
    std::vector<Node*> parameters() override;
    const core::LayerKind* kind() const override { return core::exact_kind<Sequential>(*this); }

    // Moves on whenever any container gains a member, so that what is worked
    // out from a network's structure (StructureCache below) can tell it is stale.
    static std::uint64_t structure_version();
    // Moves it on for a change of a layer that what is worked out from the
    // structure reads: a parametric activation taking its width, which a
    // plan of predict may now fuse into the product before it.
    static void note_structure_change();

    std::size_t size() const { return layers.size(); }
    const std::vector<std::shared_ptr<core::Layer>>& members() const override { return layers; }

private:
    bool would_contain_itself(core::Layer& candidate);
    // Forgets one membership in `holder`.
    void forget_holder(Sequential* holder);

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
