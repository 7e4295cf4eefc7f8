#include "bindings/registration.hpp"

#include "core/random.hpp"
#include "layers/layer.hpp"

#include <memory>

namespace py = pybind11;

PYBIND11_MODULE(brevix, m) {
    m.doc() = "C++ Core Engine for Brevane";
    m.def("set_seed", &velora::core::set_seed, py::arg("seed"), "Seed Brevane's shared random number generator.");
    py::class_<velora::core::Layer, std::shared_ptr<velora::core::Layer>>(m, "Layer");
    brevix_bindings::register_objectives(m);
    brevix_bindings::register_optimizers(m);
    brevix_bindings::register_layers(m);
    brevix_bindings::register_model(m);
}
