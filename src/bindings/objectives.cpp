#include "bindings/registration.hpp"

#include "objectives/loss.hpp"
#include "objectives/regularizer.hpp"

#include <memory>

namespace py = pybind11;
using namespace velora::core;

namespace brevix_bindings {

void register_objectives(py::module_& m) {
    py::class_<Loss, std::shared_ptr<Loss>>(m, "Loss");
    py::class_<MSELoss, Loss, std::shared_ptr<MSELoss>>(m, "MSELoss").def(py::init<>());
    py::class_<SoftmaxCrossEntropyLoss, Loss, std::shared_ptr<SoftmaxCrossEntropyLoss>>(m, "SoftmaxCrossEntropyLoss")
        .def(py::init<>());

    py::class_<Regularizer, std::shared_ptr<Regularizer>>(m, "Regularizer");
    py::class_<L2Regularizer, Regularizer, std::shared_ptr<L2Regularizer>>(m, "L2Regularizer")
        .def(py::init<float>(), py::arg("l2") = 0.0001f);
}

}  // namespace brevix_bindings
