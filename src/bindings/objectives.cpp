#include "bindings/pickling.hpp"
#include "bindings/refused_calls.hpp"
#include "bindings/registration.hpp"

#include "objectives/loss.hpp"
#include "objectives/regularizer.hpp"

#include <memory>

namespace py = pybind11;
using namespace velora::core;

namespace brevix_bindings {

namespace {

// Losses hold no settings: their state is the version alone.
template <typename L>
void register_loss(py::module_& m, const char* name) {
    py::class_<L, Loss, std::shared_ptr<L>> loss(m, name);
    explained(loss).init(py::init<>());
    loss.def(py::pickle([](const L&) -> py::object { return py::make_tuple(state_version); },
                        [name](const py::object& state) {
                            checked_state(state, name, 1, "(version,)");
                            return std::make_shared<L>();
                        }));
}

}  // namespace

void register_objectives(py::module_& m) {
    py::class_<Loss, std::shared_ptr<Loss>>(m, "Loss");
    register_loss<MSELoss>(m, "MSELoss");
    register_loss<SoftmaxCrossEntropyLoss>(m, "SoftmaxCrossEntropyLoss");

    py::class_<Regularizer, std::shared_ptr<Regularizer>>(m, "Regularizer");
    py::class_<L2Regularizer, Regularizer, std::shared_ptr<L2Regularizer>> l2(m, "L2Regularizer");
    explained(l2).init(py::init<float>(), number("l2", 0.0001f, "1e-4"));
    l2.def(
        py::pickle([](const L2Regularizer& self) -> py::object { return py::make_tuple(state_version, self.get_l2()); },
                   [](const py::object& state) {
                       const py::tuple items = checked_state(state, "L2Regularizer", 2, "(version, l2)");
                       return std::make_shared<L2Regularizer>(float_from_state(items[1], "L2Regularizer state l2"));
                   }));
}

}  // namespace brevix_bindings
