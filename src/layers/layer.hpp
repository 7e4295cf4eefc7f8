#pragma once

#include "../core/node.hpp"
#include "../core/tape.hpp"

#include <vector>

namespace velora::core {

// A building block of a network: records its operations on the tape while
// mapping an input node to an output node, and lists the nodes training may change.
class Layer {
public:
    virtual ~Layer() = default;
    virtual Node* forward(Tape& tape, Node* input) = 0;
    virtual std::vector<Node*> parameters() = 0;
};

}  // namespace velora::core
