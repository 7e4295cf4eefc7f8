#pragma once

#include "container.hpp"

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

// An ordered list of layers that is itself a layer: its output is its last
// member's. Members are shared with Python and with any other container
// holding them; the list only grows.
class Sequential : public Container {
public:
    static constexpr const core::LayerKind& declaration = sequential_kind;
    Sequential() = default;
    // A container holding `members` in order, each added as by add.
    explicit Sequential(std::vector<std::shared_ptr<core::Layer>> members) : Container(std::move(members)) {}

    // Refuses an empty pointer and a layer that would make this container
    // contain itself; nothing is appended then.
    void add(std::shared_ptr<core::Layer> layer) { append(std::move(layer), "a Sequential cannot contain itself"); }

    const core::LayerKind* kind() const override { return core::exact_kind<Sequential>(*this); }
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
        const std::uint64_t structure = Container::structure_version();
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
