#include "bindings/registration.hpp"

#include "model/model.hpp"

#include <pybind11/eigen.h>

#include <memory>

namespace py = pybind11;
using namespace velora::core;

namespace brevix_bindings {

void register_model(py::module_& m) {
    py::class_<Model, std::shared_ptr<Model>>(m, "Model")
        .def(py::init<>())
        .def(
            "add",
            [](Model& self, std::shared_ptr<Layer> layer) {
                if (!layer) throw py::type_error("Model.add() needs a layer, got None");
                self.add(std::move(layer));
            },
            py::arg("layer"))
        .def("compile", &Model::compile, py::arg("optimizer"), py::arg("loss_fn"),
             py::arg("regularizer") = py::none())
        // noconvert on the counts: an int parameter takes only true integers
        // (Python ints, NumPy integers), never a float to truncate.
        .def("fit", &Model::fit, py::arg("X"), py::arg("y"), py::arg("epochs").noconvert(),
             py::arg("batch_size").noconvert() = 32, py::arg("tol") = 0.0001f,
             py::arg("n_iter_no_change").noconvert() = 10, py::arg("verbose") = true,
             py::call_guard<py::gil_scoped_release>())
        .def("predict", &Model::predict, py::arg("X"), py::call_guard<py::gil_scoped_release>());
}

}  // namespace brevix_bindings
