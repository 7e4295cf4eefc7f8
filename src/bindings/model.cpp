#include "bindings/registration.hpp"
#include "bindings/usage.hpp"

#include "model/model.hpp"

#include <pybind11/eigen.h>

#include <memory>

namespace py = pybind11;
using namespace velora::core;
using velora::Matrix;

namespace brevix_bindings {

namespace {

constexpr const char* in_use = "this Model, one of its layers or its optimizer is in use by another thread";

// The model, its network's containers and layers, and the optimizer when `with_optimizer`.
std::vector<const void*> used_by(Model& model, bool with_optimizer) {
    std::vector<const void*> objects{&model};
    for (const Layer* layer : model.layers_in_use()) objects.push_back(layer);
    if (with_optimizer && model.compiled_optimizer()) objects.push_back(model.compiled_optimizer());
    return objects;
}

// The claims are made under the interpreter lock, so no other Python thread
// can change the network while it is listed; the work then runs without it.
void fit(Model& self, const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y, int epochs,
         int batch_size, float tol, int n_iter_no_change, bool verbose) {
    const UsageLease lease(Access::write, in_use, used_by(self, true));
    const py::gil_scoped_release unlocked;
    self.fit(X, y, epochs, batch_size, tol, n_iter_no_change, verbose);
}

Matrix predict(Model& self, const Eigen::Ref<const Matrix>& X) {
    const UsageLease lease(Access::read, in_use, used_by(self, false));
    const py::gil_scoped_release unlocked;
    return self.predict(X);
}

}  // namespace

void register_model(py::module_& m) {
    py::class_<Model, std::shared_ptr<Model>>(m, "Model")
        .def(py::init<>())
        .def(
            "add",
            [](Model& self, std::shared_ptr<Layer> layer) {
                if (!layer) throw py::type_error("Model.add() needs a layer, got None");
                const UsageLease lease(Access::write, in_use, {&self, self.compiled_optimizer()});
                self.add(std::move(layer));
            },
            py::arg("layer"))
        .def(
            "compile",
            [](Model& self, std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
               std::shared_ptr<Regularizer> regularizer) {
                // A missing optimizer or loss is refused by compile itself, before any claim.
                const UsageLease lease(Access::write, in_use,
                                       optimizer && loss_fn ? std::vector<const void*>{&self, optimizer.get()}
                                                            : std::vector<const void*>{});
                self.compile(std::move(optimizer), std::move(loss_fn), std::move(regularizer));
            },
            py::arg("optimizer"), py::arg("loss_fn"),
             py::arg("regularizer") = py::none())
        // noconvert on the counts: an int parameter takes only true integers
        // (Python ints, NumPy integers), never a float to truncate.
        .def("fit", &fit, py::arg("X"), py::arg("y"), py::arg("epochs").noconvert(),
             py::arg("batch_size").noconvert() = 32, py::arg("tol") = 0.0001f,
             py::arg("n_iter_no_change").noconvert() = 10, py::arg("verbose") = true)
        .def("predict", &predict, py::arg("X"));
}

}  // namespace brevix_bindings
