#include "bindings/pickling.hpp"
#include "bindings/refused_calls.hpp"
#include "bindings/registration.hpp"

#include "optim/optimizer.hpp"

#include <memory>

namespace py = pybind11;
using namespace velora::core;

namespace brevix_bindings {

namespace {

// An optimizer pickled on its own carries its settings; its progress on a
// model's parameters travels with that model.
template <typename O>
void register_optimizer(py::module_& m, const char* name, float default_rate, const char* rate_as_written) {
    py::class_<O, Optimizer, std::shared_ptr<O>> optimizer(m, name);
    explained(optimizer).init(py::init<float>(), number("learning_rate", default_rate, rate_as_written));
    optimizer.def(py::pickle(
        [](const O& self) -> py::object { return py::make_tuple(state_version, self.get_learning_rate()); },
        [name](const py::object& state) {
            const py::tuple items = checked_state(state, name, 2, "(version, learning_rate)");
            return std::make_shared<O>(float_from_state(items[1], std::string(name) + " state learning_rate"));
        }));
}

}  // namespace

void register_optimizers(py::module_& m) {
    py::class_<Optimizer, std::shared_ptr<Optimizer>>(m, "Optimizer");
    register_optimizer<SGD>(m, "SGD", 0.01f, "0.01");
    register_optimizer<Adam>(m, "Adam", 0.001f, "0.001");
}

}  // namespace brevix_bindings
