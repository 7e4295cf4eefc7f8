#include "bindings/registration.hpp"

#include "optim/optimizer.hpp"

#include <memory>

namespace py = pybind11;
using namespace velora::core;

namespace brevix_bindings {

void register_optimizers(py::module_& m) {
    py::class_<Optimizer, std::shared_ptr<Optimizer>>(m, "Optimizer");
    py::class_<SGD, Optimizer, std::shared_ptr<SGD>>(m, "SGD").def(py::init<float>(), py::arg("learning_rate") = 0.01f);
    py::class_<Adam, Optimizer, std::shared_ptr<Adam>>(m, "Adam")
        .def(py::init<float>(), py::arg("learning_rate") = 0.001f);
}

}  // namespace brevix_bindings
