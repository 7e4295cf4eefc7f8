/*
 * Declares the residual block's kind and its class. The kind carries the factory and marks the
 * block PredictStep::combined, which the width checks and the application count read to tell it
 * from a plain container. In a forward pass the walk runs the block first and only then calls
 * combine, with the node it saved on entering.
 */
#pragma once

#include "container.hpp"

#include <memory>
#include <vector>

namespace velora::layers {

class Residual;
// Declared before the kind, whose initializer takes its address.
std::shared_ptr<core::Layer> make_residual(core::KindValues&& values);
inline constexpr core::Raised residual_raises[] = {{"TypeError", "a block that is not a brevix.Layer, None included"}};
inline constexpr core::OnnxNode residual_onnx[] = {{"Add", {"input", "members"}}};
inline constexpr core::LayerKind residual_kind{
    {"Residual",
     {"A residual block, a container of one layer: output = input + block(input). The block may be any "
      "layer, a Sequential of several among them, and must give the width it takes: Model.compile and "
      "fit refuse one that does not, naming both widths. Its parameters are its block's; the block is "
      "shared, not copied, as a Sequential's members are.",
      "Builds the block.", residual_raises},
     {},
     true},
    {},
    {},
    true,
    {10, core::model_file_blocks_version},
    "residual",
    false,
    false,
    core::PredictStep::combined,
    Activation::none,
    nullptr,
    residual_onnx,
    {},
    &make_residual,
    nullptr,
    false,
    0,
    {"block", "The layer whose output is added to the input: any brevix.Layer, a Sequential among them."},
};

// input + block(input): its one member's output with its input added back (Tape::add).
class Residual : public Container {
public:
    // Refers to the constant above, so the class and the factory share one declaration.
    static constexpr const core::LayerKind& declaration = residual_kind;
    // Throws std::invalid_argument for an empty block.
    explicit Residual(std::shared_ptr<core::Layer> block);

    Node* combine(Tape& tape, Node* input, Node* members_output) override { return tape.add(input, members_output); }
    const core::LayerKind* kind() const override { return core::exact_kind<Residual>(*this); }
};

}  // namespace velora::layers
