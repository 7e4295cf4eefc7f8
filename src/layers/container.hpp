#pragma once

#include "layer.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace velora::layers {

// A layer of a declared container kind: its members are layers, shared with
// Python and with any other container holding them, and a walk enters it
// (layers/walk.hpp). The list only grows. Every container knows the
// containers holding it, so that the check against cycles can also search
// upwards, whatever the kinds of the containers on the way.
class Container : public core::Layer {
public:
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
    ~Container() override;

    // Its members' forward pass, as the walk meets them, and then its own
    // rule (Layer::combine) on its input and their output.
    Node* forward(Tape& tape, Node* input) override;
    // Its members', in the order its forward pass applies them.
    std::vector<Node*> parameters() override;
    const std::vector<std::shared_ptr<core::Layer>>& members() const override { return layers; }
    std::size_t size() const { return layers.size(); }

    // Moves on whenever any container gains a member, so that what is worked
    // out from a network's structure (StructureCache) can tell it is stale.
    static std::uint64_t structure_version();
    // Moves it on for a change of a layer that what is worked out from the
    // structure reads: a parametric activation taking its width, which a
    // plan of predict may now fuse into the product before it.
    static void note_structure_change();

protected:
    Container() = default;
    // A container holding `members` in order, each appended as by append.
    // Being new, nothing holds it, so each check ends at once: building a
    // deeply nested network from a file stays linear.
    explicit Container(std::vector<std::shared_ptr<core::Layer>> members);

    // Appends `layer` unless it is empty (std::invalid_argument, "cannot add an
    // empty layer") or would make this container contain itself
    // (std::invalid_argument with `cycle_message`); nothing is appended then.
    void append(std::shared_ptr<core::Layer> layer, const char* cycle_message);

private:
    bool would_contain_itself(core::Layer& candidate);
    // Forgets one membership in `holder`.
    void forget_holder(Container* holder);

    std::vector<std::shared_ptr<core::Layer>> layers;
    // The containers holding this one, once per membership.
    std::vector<Container*> holders;
};

}  // namespace velora::layers
