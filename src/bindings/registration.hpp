#pragma once

#include "layers/layer.hpp"

#include <pybind11/pybind11.h>

namespace brevix_bindings {

// Called by the module body in this order.
// The class of every declared kind (model/kinds.hpp) that registers before
// Model, or after it, each after its category's base: its constructor, typed
// and documented by its settings, its pickled state and, in the private class
// attribute _declaration, what the stubs say of it.
void register_kinds(pybind11::module_& m, bool after_model);
void register_model(pybind11::module_& m);
// What the layer classes have besides: describe() on every layer, the dense
// layer's parameters, the leaky rectifier's slope, the container's members.
void define_layer_methods();

// [(step, layer), ...] through the forward pass of the container's members,
// step "enter", "apply" or "leave" as in layers/walk.hpp; ValueError for a pass
// of more than max_layer_applications layers.
pybind11::list walk_of(velora::core::Layer& container);

// Teaches threadpoolctl, when it is installed, to list and limit the products' threads.
void register_threadpool_controller();

}  // namespace brevix_bindings
