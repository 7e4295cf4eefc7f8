/*
 * Builds a Sequential from a kind's values, taking over their member list.
 */
#include "layers/sequential.hpp"

namespace velora::layers {

std::shared_ptr<core::Layer> make_sequential(core::KindValues&& values) {
    return std::make_shared<Sequential>(std::move(values.members));
}

}  // namespace velora::layers
