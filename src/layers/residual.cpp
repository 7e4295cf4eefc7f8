/*
 * Builds a Residual from a kind's values, moving the one member it finds there into the new
 * container.
 */
#include "layers/residual.hpp"

#include <stdexcept>
#include <string>

namespace velora::layers {

std::shared_ptr<core::Layer> make_residual(core::KindValues&& values) {
    // Comes before members[0], which an empty list does not have.
    if (values.members.size() != 1)
        throw std::invalid_argument("a Residual holds one block, not " + std::to_string(values.members.size()));
    return std::make_shared<Residual>(std::move(values.members[0]));
}

Residual::Residual(std::shared_ptr<core::Layer> block) : Container({std::move(block)}) {}

}  // namespace velora::layers
