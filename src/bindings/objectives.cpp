/*
 * Binds the losses and regularizers as Python classes held by shared_ptr, each concrete class with
 * a constructor and a pickle pair. Settings that have a default other than the first are written
 * only when set, so a plain object keeps the short version 1 state. On loading, the version item
 * picks the expected tuple size before any setting is read.
 */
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
    // The lambda keeps the pointer `name`, not a copy of the text, so callers must pass a string
    // that lives as long as the module, such as a literal.
    loss.def(py::pickle([](const L&) -> py::object { return py::make_tuple(state_version); },
                        [name](const py::object& state) {
                            checked_state(state, name, 1, "(version,)");
                            return std::make_shared<L>();
                        }));
}

// The items of the state of an object whose version 1 state holds its first
// settings and whose version 2 appends the others; its version decides its size.
VersionedState settings_state(py::handle state, const char* owner, std::size_t size, const char* layout,
                              std::size_t extended_size, const char* extended_layout) {
    // Only the choice of layout happens here; refusals are left to checked_versioned_state. For
    // L2Regularizer, (2, 0.5, True) is held to 3 items and (1, 0.5) to 2. A non-tuple, an empty
    // tuple or an unknown version such as 3 falls to the short layout and is refused by the call
    // below.
    const bool extended = py::isinstance<py::tuple>(state) && py::len(state) >= 1 &&
                          py::int_(settings_state_version).equal(py::reinterpret_borrow<py::tuple>(state)[0]);
    return checked_versioned_state(state, owner, extended ? extended_size : size, extended ? extended_layout : layout,
                                   settings_state_version);
}

bool flag_from_state(py::handle item, const std::string& what) {
    // Stricter than Python truth: 1, 0 and None are refused.
    if (!PyBool_Check(item.ptr()))
        throw py::type_error(what + " must be a bool, got " +
                             std::string(py::str(py::type::handle_of(item).attr("__name__"))));
    return item.ptr() == Py_True;
}

// (1,), or (2, half) when half is set.
void register_squared_error(py::module_& m) {
    py::class_<MSELoss, Loss, std::shared_ptr<MSELoss>> loss(m, "MSELoss");
    explained(loss).init(py::init<bool>(), keyword_only(), flag("half", false));
    loss.def(py::pickle(
        [](const MSELoss& self) -> py::object {
            return self.half() ? py::make_tuple(settings_state_version, true) : py::make_tuple(state_version);
        },
        [](const py::object& state) {
            const auto [items, version] = settings_state(state, "MSELoss", 1, "(version,)", 2, "(version, half)");
            // The version test must come first: a version 1 state has no items[1] to read, and &&
            // then gives half = false.
            return std::make_shared<MSELoss>(version == settings_state_version &&
                                             flag_from_state(items[1], "MSELoss state half"));
        }));
}

// (1, l2), or (2, l2, per_sample) when per_sample is set.
void register_l2(py::module_& m) {
    py::class_<L2Regularizer, Regularizer, std::shared_ptr<L2Regularizer>> l2(m, "L2Regularizer");
    explained(l2).init(py::init<float, bool>(), number("l2", 0.0001f, "1e-4"), keyword_only(),
                       flag("per_sample", false));
    l2.def(py::pickle(
        [](const L2Regularizer& self) -> py::object {
            // The flag is written as a literal true because this branch runs only when it is set;
            // a state (2, l2, False) still loads.
            if (self.per_sample()) return py::make_tuple(settings_state_version, self.get_l2(), true);
            return py::make_tuple(state_version, self.get_l2());
        },
        [](const py::object& state) {
            const auto [items, version] =
                settings_state(state, "L2Regularizer", 2, "(version, l2)", 3, "(version, l2, per_sample)");
            // Both layouts hold l2 at index 1, so it is read before the version matters. It must
            // be a Python float: (1, 1) is refused.
            const float strength = float_from_state(items[1], "L2Regularizer state l2");
            return std::make_shared<L2Regularizer>(
                strength,
                version == settings_state_version && flag_from_state(items[2], "L2Regularizer state per_sample"));
        }));
}

}  // namespace

void register_objectives(py::module_& m) {
    // The base goes first: pybind11 refuses to bind a class whose base is not yet registered.
    py::class_<Loss, std::shared_ptr<Loss>>(m, "Loss");
    register_squared_error(m);
    register_loss<SoftmaxCrossEntropyLoss>(m, "SoftmaxCrossEntropyLoss");

    py::class_<Regularizer, std::shared_ptr<Regularizer>>(m, "Regularizer");
    register_l2(m);
}

// Needs Loss already bound, so it must run after register_objectives.
void register_added_objectives(py::module_& m) {
    register_loss<BinaryCrossEntropyLoss>(m, "BinaryCrossEntropyLoss");
    register_loss<PoissonLoss>(m, "PoissonLoss");
}

}  // namespace brevix_bindings
