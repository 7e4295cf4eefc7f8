#pragma once

#include <pybind11/pybind11.h>

namespace brevix_bindings {

// One routine per class group, called by the module body in registration order.
void register_objectives(pybind11::module_& m);
void register_optimizers(pybind11::module_& m);
void register_layers(pybind11::module_& m);
void register_model(pybind11::module_& m);
// Classes added since, registered after Model in this order.
void register_added_layers(pybind11::module_& m);
void register_added_objectives(pybind11::module_& m);

// Teaches threadpoolctl, when it is installed, to list and limit the products' threads.
void register_threadpool_controller();

}  // namespace brevix_bindings
