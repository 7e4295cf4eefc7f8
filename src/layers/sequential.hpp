#pragma once

#include "layers/layer.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace velora::layers {

// An ordered list of layers that is itself a layer. Members are shared with
// Python and with any other container holding them; the list only grows.
class Sequential : public core::Layer {
public:
    Sequential() = default;
    Sequential(const Sequential&) = delete;
    Sequential& operator=(const Sequential&) = delete;
    ~Sequential() override;

    // Refuses an empty pointer and a layer that would make this container
    // contain itself; nothing is appended then.
    void add(std::shared_ptr<core::Layer> layer);

    Node* forward(Tape& tape, Node* input) override;
    std::vector<Node*> parameters() override;

    std::size_t size() const { return layers.size(); }

    // Calls visit on this container and on every layer nested in it, each once
    // and each before its own members are read.
    void visit_all(const std::function<void(core::Layer&)>& visit);

private:
    bool reachable_from(core::Layer& start);
    template <typename Visit>
    void for_each_leaf(Visit&& visit);

    std::vector<std::shared_ptr<core::Layer>> layers;
};

}  // namespace velora::layers
