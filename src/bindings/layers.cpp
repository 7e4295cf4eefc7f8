/*
 * Exposes the engine's layers to Python as classes held by shared_ptr, so a layer can belong to a
 * network and to Python variables at once. The DenseLayer accessors, Sequential.add and the
 * functions that write the pickled state of both first claim the object through a UsageLease,
 * which lasts until the call has its result. Pickled states are tuples led by a version, and the
 * matching from-state functions check them before building a new object. The activations share one
 * template driven by an ActivationKind, and register_layers and register_added_layers attach it
 * all to the module.
 */
#include "bindings/pickling.hpp"
#include "bindings/refused_calls.hpp"
#include "bindings/registration.hpp"
#include "bindings/usage.hpp"

#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/sequential.hpp"

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <memory>

namespace py = pybind11;
using velora::core::Layer;
using namespace velora::layers;
using velora::Matrix;

namespace brevix_bindings {

namespace {

constexpr const char* being_trained = "this DenseLayer is being trained by another thread";
constexpr const char* dense_in_use = "this DenseLayer is in use by another thread";
constexpr const char* sequential_in_use = "this Sequential is in use by another thread";

// A copy taken while no other thread is training the layer.
Matrix read_while_idle(const DenseLayer& layer, const Matrix& (DenseLayer::*read)() const) {
    // The lease must outlive the copy: the getter returns a reference into the layer, and the
    // Matrix returned here is built from it before the lease is destroyed.
    const UsageLease lease(Access::read, being_trained, {&layer});
    return (layer.*read)();
}

// Values copied in while no other thread trains or predicts with the layer.
void write_while_idle(DenseLayer& layer, void (DenseLayer::*write)(const Eigen::Ref<const Matrix>&),
                      const Eigen::Ref<const Matrix>& values) {
    // A write conflicts with predictions as well as training, hence the broader message than the
    // one reads use.
    const UsageLease lease(Access::write, dense_in_use, {&layer});
    (layer.*write)(values);
}

py::object dense_state(const DenseLayer& self) {
    // One lease covers both matrices, so the state can't pair weights from before a training step
    // with a bias from after it.
    const UsageLease lease(Access::read, being_trained, {&self});
    return py::make_tuple(state_version, matrix_state(self.get_weights()), matrix_state(self.get_bias()));
}

std::shared_ptr<DenseLayer> dense_from_state(const py::object& state) {
    // Three items including the version at index 0, so the matrices are read from 1 and 2, in the
    // order dense_state writes them.
    const py::tuple items = checked_state(state, "DenseLayer", 3, "(version, weights, bias)");
    return std::make_shared<DenseLayer>(matrix_from_state(items[1], "DenseLayer state weights"),
                                        matrix_from_state(items[2], "DenseLayer state bias"));
}

py::object sequential_state(const Sequential& self) {
    const UsageLease lease(Access::read, sequential_in_use, {&self});
    py::list members;
    // Casting the shared_ptr yields the Python object already wrapping that layer, if there is
    // one, so a layer added twice is pickled once and comes back as one shared layer.
    for (const auto& member : self.members()) members.append(py::cast(member));
    return py::make_tuple(state_version, members);
}

// The class of an activation kind, with what its declaration decides: its
// name, its pickled state, (version,) or (version, alpha) for a kind with a
// slope, and the ONNX operator brevix_onnx exports it as, in the private class
// attribute _onnx_operator: (operator, the attribute taking get_alpha() or None).
// The caller declares the constructor.
template <typename Concrete>
py::class_<Concrete, Layer, std::shared_ptr<Concrete>> activation_class(py::module_& m, const ActivationKind& kind) {
    py::class_<Concrete, Layer, std::shared_ptr<Concrete>> cls(m, kind.class_name);
    // Both lambdas keep a reference to kind and run long after this function returns, so kind must
    // live as long as the module; a temporary must not be passed.
    cls.def(py::pickle(
        [&kind](const Concrete& self) -> py::object {
            return kind.has_alpha ? py::make_tuple(state_version, self.alpha()) : py::make_tuple(state_version);
        },
        [&kind](const py::object& state) {
            const std::string name = kind.class_name;
            // The expected length counts the version: 2 items for a kind with a slope, 1 without,
            // so items[1] is read only when it exists.
            const py::tuple items = kind.has_alpha ? checked_state(state, kind.class_name, 2, "(version, alpha)")
                                                   : checked_state(state, kind.class_name, 1, "(version,)");
            const float alpha = kind.has_alpha ? float_from_state(items[1], name + " state alpha") : 0.0f;
            // The cast is unchecked: Concrete must be the class that kind.make builds, a pairing
            // each caller states when it names both.
            return std::static_pointer_cast<Concrete>(kind.make(alpha));
        }));
    // Both branches are spelled as py::object because the conditional needs one common type for a
    // str and None.
    const py::object alpha_attribute =
        kind.onnx_alpha_attribute ? py::object(py::str(kind.onnx_alpha_attribute)) : py::object(py::none());
    cls.attr("_onnx_operator") = py::make_tuple(kind.onnx_operator, alpha_attribute);
    return cls;
}

std::shared_ptr<Sequential> sequential_from_state(const py::object& state) {
    const py::tuple items = checked_state(state, "Sequential", 2, "(version, layers)");
    const std::size_t n = sequence_length(items[1], "Sequential state layers");
    std::vector<std::shared_ptr<Layer>> members;
    members.reserve(n);
    // Members are rebuilt in order, and the index goes into the error text so that a bad entry in
    // a long list can be found.
    for (std::size_t i = 0; i < n; ++i)
        members.push_back(
            object_from_state<Layer>(items[1][py::int_(i)], "Layer", "Sequential state layer " + std::to_string(i)));
    return std::make_shared<Sequential>(std::move(members));
}

}  // namespace

void register_layers(py::module_& m) {
    // Layer must be registered before this runs: the type lookup here, and the classes below that
    // name it as their base, fail otherwise.
    const py::handle layer_class = py::type::of<Layer>();
    py::class_<DenseLayer, Layer, std::shared_ptr<DenseLayer>> dense(m, "DenseLayer");
    explained(dense)
        .init_by_position(py::init<int, int>(), integer("input_size"), integer("output_size"))
        .def("get_weights", [](const DenseLayer& self) { return read_while_idle(self, &DenseLayer::get_weights); })
        .def("get_bias", [](const DenseLayer& self) { return read_while_idle(self, &DenseLayer::get_bias); })
        .def(
            "set_weights",
            [](DenseLayer& self, const Eigen::Ref<const Matrix>& W) {
                write_while_idle(self, &DenseLayer::set_weights, W);
            },
            array("W"))
        .def(
            "set_bias",
            [](DenseLayer& self, const Eigen::Ref<const Matrix>& b) {
                write_while_idle(self, &DenseLayer::set_bias, b);
            },
            array("b"))
        // Weights given by the caller (another library's initialisation, say) draw nothing.
        .def_static(
            "from_parameters",
            [](const Eigen::Ref<const Matrix>& weights, const Eigen::Ref<const Matrix>& bias) {
                // Matrix(...) copies the caller's arrays, so the layer owns its parameters and
                // later changes to those arrays don't reach it.
                return std::make_shared<DenseLayer>(Matrix(weights), Matrix(bias));
            },
            array("weights"), array("bias"));
    dense.def(py::pickle(&dense_state, &dense_from_state));
    auto relu = activation_class<ReLULayer>(m, relu_kind);
    explained(relu).init(py::init<>());
    auto leaky = activation_class<LeakyReLULayer>(m, leaky_relu_kind);
    explained(leaky)
        .init(py::init<float>(), number("alpha", 0.01f, "0.01"))
        .def("get_alpha", &LeakyReLULayer::get_alpha);
    py::class_<Sequential, Layer, std::shared_ptr<Sequential>> sequential(m, "Sequential");
    copy_deeply_on_copy(sequential);
    explained(sequential).init(py::init<>());
    sequential.def(py::pickle(&sequential_state, &sequential_from_state));
    explained(sequential)
        .def(
            "add",
            [](Sequential& self, std::shared_ptr<Layer> layer) {
                // pybind11 turns None into a null shared_ptr, which is refused here before the
                // lease is taken and before it could enter the member list.
                if (!layer) throw py::type_error("Sequential.add() needs a layer, got None");
                // Only the container is claimed, not the layer being added, since its member list
                // is what changes.
                const UsageLease lease(Access::write, sequential_in_use, {&self});
                self.add(std::move(layer));
            },
            instance("layer", layer_class))
        .def("get_layers", &Sequential::members);
}

// After Model, so the classes that came first keep their places.
void register_added_layers(py::module_& m) {
    auto tanh = activation_class<TanhLayer>(m, tanh_kind);
    explained(tanh).init(py::init<>());
    auto sigmoid = activation_class<SigmoidLayer>(m, sigmoid_kind);
    explained(sigmoid).init(py::init<>());
}

}  // namespace brevix_bindings
