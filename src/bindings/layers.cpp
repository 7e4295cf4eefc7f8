#include "bindings/registration.hpp"
#include "bindings/usage.hpp"

#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/sequential.hpp"

#include <pybind11/eigen.h>

#include <memory>

namespace py = pybind11;
using velora::core::Layer;
using namespace velora::layers;
using velora::Matrix;

namespace brevix_bindings {

namespace {

constexpr const char* being_trained = "this DenseLayer is being trained by another thread";
constexpr const char* sequential_in_use = "this Sequential is in use by another thread";

// A copy taken while no other thread is training the layer.
Matrix read_while_idle(const DenseLayer& layer, const Matrix& (DenseLayer::*read)() const) {
    const UsageLease lease(Access::read, being_trained, {&layer});
    return (layer.*read)();
}

}  // namespace

void register_layers(py::module_& m) {
    py::class_<DenseLayer, Layer, std::shared_ptr<DenseLayer>>(m, "DenseLayer")
        // Unnamed, so the sizes go by position only; noconvert keeps NumPy floats
        // from being truncated to ints.
        .def(py::init<int, int>(), py::arg().noconvert(), py::arg().noconvert())
        .def("get_weights", [](const DenseLayer& self) { return read_while_idle(self, &DenseLayer::get_weights); })
        .def("get_bias", [](const DenseLayer& self) { return read_while_idle(self, &DenseLayer::get_bias); });
    py::class_<ReLULayer, Layer, std::shared_ptr<ReLULayer>>(m, "ReLULayer").def(py::init<>());
    py::class_<LeakyReLULayer, Layer, std::shared_ptr<LeakyReLULayer>>(m, "LeakyReLULayer")
        .def(py::init<float>(), py::arg("alpha") = 0.01f);
    py::class_<Sequential, Layer, std::shared_ptr<Sequential>>(m, "Sequential")
        .def(py::init<>())
        .def(
            "add",
            [](Sequential& self, std::shared_ptr<Layer> layer) {
                if (!layer) throw py::type_error("Sequential.add() needs a layer, got None");
                const UsageLease lease(Access::write, sequential_in_use, {&self});
                self.add(std::move(layer));
            },
            py::arg("layer"));
}

}  // namespace brevix_bindings
