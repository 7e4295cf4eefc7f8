/*
 * Binds the optimizers with their constructors, guarded access to the learning rate, and pickling.
 * Each state function writes a short or a long tuple, and its counterpart checks the tuple against
 * the layout of its version before rebuilding through the engine constructor. The order of the
 * items is the contract between the two, and it follows the order of the constructor's arguments.
 */
#include "bindings/pickling.hpp"
#include "bindings/refused_calls.hpp"
#include "bindings/registration.hpp"
#include "bindings/usage.hpp"

#include "optim/optimizer.hpp"

#include <memory>
#include <string>

namespace py = pybind11;
using namespace velora::core;

namespace brevix_bindings {

namespace {

// An optimizer pickled on its own carries its settings: version 1 the learning
// rate alone, version 2 the others after it, only when one is not its default.
// Its progress on a model's parameters travels with that model.
py::object sgd_state(const SGD& self) {
    if (self.has_default_settings()) return py::make_tuple(state_version, self.get_learning_rate());
    return py::make_tuple(settings_state_version, self.get_learning_rate(), self.get_momentum(), self.get_nesterov());
}

std::shared_ptr<SGD> sgd_from_state(const py::object& state) {
    // A layout's place in the list is its version: the first is version 1, the second version 2,
    // and the list's length is the newest version accepted. So (2, 0.1, 0.9, True) must have 4
    // items, while (1, 0.1, 0.9) is refused for having 3 instead of 2.
    const auto [items, version] = checked_state_of_versions(
        state, "SGD", {{2, "(version, learning_rate)"}, {4, "(version, learning_rate, momentum, nesterov)"}});
    const float learning_rate = float_from_state(items[1], "SGD state learning_rate");
    // Returns before items[2] and items[3] are touched, since a version 1 tuple ends at index 1.
    // The engine constructor supplies the other settings.
    if (version == state_version) return std::make_shared<SGD>(learning_rate);
    return std::make_shared<SGD>(learning_rate, float_from_state(items[2], "SGD state momentum"),
                                 flag_from_state(items[3], "SGD state nesterov"));
}

py::object adam_state(const Adam& self) {
    if (self.has_default_settings()) return py::make_tuple(state_version, self.get_learning_rate());
    // A new setting here changes the tuple's size, so the size 6 in adam_from_state and the
    // indices read there must change with it.
    return py::make_tuple(settings_state_version, self.get_learning_rate(), self.get_beta_1(), self.get_beta_2(),
                          self.get_epsilon(), self.get_combined_step());
}

std::shared_ptr<Adam> adam_from_state(const py::object& state) {
    // Six items are the version and five settings; the sizes are checked here, so the reads up to
    // items[5] below stay in range.
    const auto [items, version] = checked_state_of_versions(
        state, "Adam",
        {{2, "(version, learning_rate)"}, {6, "(version, learning_rate, beta_1, beta_2, epsilon, combined_step)"}});
    const float learning_rate = float_from_state(items[1], "Adam state learning_rate");
    if (version == state_version) return std::make_shared<Adam>(learning_rate);
    return std::make_shared<Adam>(
        learning_rate, float_from_state(items[2], "Adam state beta_1"), float_from_state(items[3], "Adam state beta_2"),
        float_from_state(items[4], "Adam state epsilon"), flag_from_state(items[5], "Adam state combined_step"));
}

// The learning rate is read and changed only while no fit steps with the
// optimizer; its state stays as it is.
template <typename O>
void register_learning_rate(py::class_<O, Optimizer, std::shared_ptr<O>>& optimizer, const char* in_use) {
    explained(optimizer)
        .def("get_learning_rate",
             [in_use](const O& self) {
                 // The lease is a named local so that it lasts until the lambda returns, covering
                 // the read; an unnamed temporary would end at its own semicolon.
                 const UsageLease lease(Access::read, in_use, {&self});
                 return self.get_learning_rate();
             })
        .def(
            "set_learning_rate",
            [in_use](O& self, float value) {
                // Taken as a write, unlike the getter's read, and before the value changes, so a
                // lease that throws leaves the old rate in place.
                const UsageLease lease(Access::write, in_use, {&self});
                self.set_learning_rate(value);
            },
            number("value"));
}

}  // namespace

// Must run before complete_classes, which wraps the __init__ and __setstate__ that it finds on the
// classes bound here.
void register_optimizers(py::module_& m) {
    py::class_<Optimizer, std::shared_ptr<Optimizer>>(m, "Optimizer");

    py::class_<SGD, Optimizer, std::shared_ptr<SGD>> sgd(m, "SGD");
    // The annotations follow the order of py::init's parameters. The text "0.01" repeats the
    // default beside it, so change both together.
    explained(sgd).init(py::init<float, float, bool>(), number("learning_rate", 0.01f, "0.01"), keyword_only(),
                        number("momentum", 0.0f, "0.0"), flag("nesterov", false));
    register_learning_rate(sgd, "this SGD is in use by another thread");
    sgd.def(py::pickle(&sgd_state, &sgd_from_state));

    py::class_<Adam, Optimizer, std::shared_ptr<Adam>> adam(m, "Adam");
    explained(adam).init(py::init<float, float, float, float, bool>(), number("learning_rate", 0.001f, "0.001"),
                         keyword_only(), number("beta_1", Adam::default_beta_1, "0.9"),
                         number("beta_2", Adam::default_beta_2, "0.999"),
                         number("epsilon", Adam::default_epsilon, "1e-8"), flag("combined_step", false));
    register_learning_rate(adam, "this Adam is in use by another thread");
    adam.def(py::pickle(&adam_state, &adam_from_state));
}

}  // namespace brevix_bindings
