/*
 * Adds the Python methods of layer classes that are already registered, and turns a container into
 * its list of walk steps. `describe` reads a layer's kind declaration, its settings and its arrays
 * side by side, matching them by position, and returns plain dicts, lists and NumPy copies. The
 * learning-rate methods use the same pairing of declared names with the layer's own nodes. Calls
 * that read or write layer data claim the objects through a `UsageLease` held to the end of the
 * work, while the helpers beneath them claim nothing and rely on their caller's lease.
 */
#include "bindings/pickling.hpp"
#include "bindings/refused_calls.hpp"
#include "bindings/registration.hpp"
#include "bindings/usage.hpp"

#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/sequential.hpp"
#include "layers/walk.hpp"

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

namespace py = pybind11;
using velora::Matrix;
using namespace velora::core;
using velora::Node;
using velora::layers::DenseLayer;
using velora::layers::LeakyReLULayer;
using velora::layers::Sequential;

namespace brevix_bindings {

namespace {

// Built once at load and kept for the life of the module, so a claim does not assemble its message
// again.
const std::string dense_in_use = in_use_message("DenseLayer");
const std::string sequential_in_use = in_use_message("Sequential");

// A copy taken while no other thread is training the layer.
Matrix read_while_idle(const DenseLayer& layer, const Matrix& (DenseLayer::*read)() const) {
    const UsageLease lease(Access::read, being_trained_message("DenseLayer"), {&layer});
    // The getter yields a reference, and the return by value copies the matrix before `lease` is
    // destroyed. Returning the reference itself would let the caller read the layer after the
    // claim had ended.
    return (layer.*read)();
}

// Values copied in while no other thread trains or predicts with the layer.
void write_while_idle(DenseLayer& layer, void (DenseLayer::*write)(const Eigen::Ref<const Matrix>&),
                      const Eigen::Ref<const Matrix>& values) {
    const UsageLease lease(Access::write, dense_in_use, {&layer});
    (layer.*write)(values);
}

// {name: the array's copy} for the held arrays `names` (those of `arrays`
// from `first` on), in their order.
py::dict arrays_by_name(const std::vector<const ArrayDecl*>& names, const std::vector<Node*>& arrays,
                        std::size_t first) {
    py::dict named;
    // `names[k]` is paired with `arrays[first + k]` with no bounds check, so `arrays` must hold at
    // least `first + names.size()` nodes. The explicit `Matrix(...)` makes a temporary that the
    // NumPy array takes over, so later training does not change the values handed out.
    for (std::size_t k = 0; k < names.size(); ++k) named[names[k]->name] = py::cast(Matrix(arrays[first + k]->value));
    return named;
}

// The nodes and constants a layer's settings shape (LayerKind::onnx_graph),
// as onnx_description gives the declared ones: constants as NumPy arrays.
void describe_graph(const OnnxGraph& graph, py::list& nodes, py::dict& constants) {
    const py::module_ numpy = py::module_::import("numpy");
    for (const OnnxGraphNode& node : graph.nodes) {
        py::dict attributes;
        for (const OnnxGraphAttribute& attribute : node.attributes) {
            switch (attribute.type) {
                case OnnxGraphAttribute::Type::integer:
                    // Integer and number attributes share the field `value`; the cast is what
                    // makes this one a Python int.
                    attributes[attribute.name.c_str()] = static_cast<std::int64_t>(attribute.value);
                    break;
                case OnnxGraphAttribute::Type::number: attributes[attribute.name.c_str()] = attribute.value; break;
                case OnnxGraphAttribute::Type::integers:
                    attributes[attribute.name.c_str()] = py::cast(attribute.values);
                    break;
            }
        }
        py::dict described;
        described["op_type"] = node.op_type;
        described["inputs"] = py::cast(node.inputs);
        // An empty name becomes None, the same form a null output takes in `onnx_description`, so
        // a reader has one case to test.
        described["output"] = node.output.empty() ? py::object(py::none()) : py::object(py::str(node.output));
        described["attributes"] = attributes;
        nodes.append(described);
    }
    for (const OnnxGraphConstant& constant : graph.constants) {
        // Integers win when both lists are filled, and a constant with neither becomes an empty
        // int64 array. The dtype is given explicitly because NumPy would make float64 of Python
        // floats.
        const py::object values = constant.integers.empty() && !constant.floats.empty()
                                      ? numpy.attr("array")(py::cast(constant.floats), "float32")
                                      : numpy.attr("array")(py::cast(constant.integers), "int64");
        // The values must fit the shape or NumPy raises: six values go into {2, 3}, and a single
        // value with an empty shape becomes a 0-d array. A name that is already in `constants` is
        // replaced.
        constants[constant.name.c_str()] = values.attr("reshape")(py::cast(constant.shape));
    }
}

// Collects the nodes the kind declares, then lets the layer's own graph, if its kind has one,
// append to the same list and dict. It takes no lease; `describe` holds one across the call.
py::dict onnx_description(Layer& layer, const LayerKind& kind, const SettingValues& settings) {
    py::list nodes;
    for (const OnnxNode& node : kind.onnx) {
        if (!held_with(kind, node.only_with, settings)) continue;
        py::list inputs;
        // Null slots are dropped, so the list holds just the named inputs and is shorter than the
        // declared row when slots are unused.
        for (const char* input : node.inputs)
            if (input) inputs.append(input);
        py::dict attributes;
        for (const OnnxAttribute& attribute : node.attributes)
            if (attribute.name) {
                // An attribute names the setting it takes its value from. The index found in the
                // kind's declaration also serves for `settings`, because the two run in the same
                // order.
                const auto i = static_cast<std::size_t>(setting_index(kind, attribute.setting));
                attributes[attribute.name] = setting_object(kind.settings[i], settings[i]);
            }
        py::dict described;
        described["op_type"] = node.op_type;
        described["inputs"] = inputs;
        described["output"] = node.output ? py::object(py::str(node.output)) : py::object(py::none());
        described["attributes"] = attributes;
        nodes.append(described);
    }
    py::dict constants;
    for (const OnnxConstant& constant : kind.onnx_constants) constants[constant.name] = constant.value;
    // The value for a kind without a graph function. A graph's own figure replaces it and no
    // maximum is taken, so that figure has to hold for the declared nodes as well.
    int oldest_opset = 7;
    if (kind.onnx_graph) {
        const OnnxGraph graph = kind.onnx_graph(layer);
        describe_graph(graph, nodes, constants);
        oldest_opset = graph.oldest_opset;
    }
    py::list vectors;
    for (const ArrayDecl* array : arrays_held(kind, settings))
        if (array->onnx_vector) vectors.append(array->name);
    py::dict onnx;
    onnx["nodes"] = nodes;
    onnx["constants"] = constants;
    onnx["vectors"] = vectors;
    onnx["oldest_opset"] = oldest_opset;
    return onnx;
}

// Everything a reader outside the engine (brevix_onnx) needs of a layer, from
// its kind's declaration.
py::dict describe(Layer& self) {
    const LayerKind* kind = self.kind();
    if (!kind) throw py::type_error("this layer is of a kind of a C++ program's own, which no declaration describes");
    // Taken before the settings and arrays are read and held until the return, so the whole
    // description shows one state of the layer.
    const auto lease = layer_read_lease(self);
    py::dict described;
    described["kind"] = kind->class_name;
    const SettingValues values = self.settings();
    py::dict settings;
    for (std::size_t i = 0; i < values.size(); ++i)
        settings[kind->settings[i].name] = setting_object(kind->settings[i], values[i]);
    described["settings"] = settings;
    // The layer's parameters come first in `arrays`, then its state, and `held` follows the same
    // order. With two parameters and three held arrays, the state names are `held[2]` onwards and
    // their values start at `arrays[2]`.
    const std::vector<Node*> arrays = own_arrays(self);
    const std::vector<const ArrayDecl*> parameters = arrays_held(*kind, values, false);
    const std::vector<const ArrayDecl*> held = arrays_held(*kind, values);
    described["parameters"] = arrays_by_name(parameters, arrays, 0);
    described["state"] = arrays_by_name({held.begin() + static_cast<std::ptrdiff_t>(parameters.size()), held.end()},
                                        arrays, parameters.size());
    // None marks a layer that is not a container; a container without members gives an empty list
    // instead.
    described["members"] = kind->container ? py::object(py::cast(self.members())) : py::object(py::none());
    const std::optional<Eigen::Index> takes = self.input_width();
    described["input_width"] = takes ? py::object(py::int_(*takes)) : py::object(py::none());
    described["output_width"] =
        takes && !kind->container ? py::object(py::int_(*self.output_width(*takes))) : py::object(py::none());
    // A layer that takes any width gives it widened by a constant (an embedding's
    // vectors, 0 for an activation), for inputs wide enough for it.
    constexpr Eigen::Index wide_enough = Eigen::Index{1} << 30;
    // The probe width is subtracted again below: an output width of 2^30 + 4 gives `widens_by` 4,
    // and an unchanged width gives 0. A layer with a fixed input width, or a container, gives
    // None.
    const std::optional<Eigen::Index> widened =
        takes || kind->container ? std::nullopt : self.output_width(wide_enough);
    described["widens_by"] = widened ? py::object(py::int_(*widened - wide_enough)) : py::object(py::none());
    described["onnx"] = onnx_description(self, *kind, values);
    described["ensemble_members"] =
        kind->members_setting
            ? static_cast<std::int64_t>(values[static_cast<std::size_t>(setting_index(*kind, kind->members_setting))])
            : 1;
    return described;
}

// "'weights' and 'bias'": the names of a kind's parameters, for messages.
std::string parameter_names(const LayerKind& kind) {
    std::string names;
    // Three names come out as "'a', 'b' and 'c'": nothing before the first, " and " before the
    // last, a comma before those between. The declared parameters are listed, whether or not a
    // given layer holds them.
    for (std::size_t k = 0; k < kind.parameters.size(); ++k)
        names += std::string(k == 0                            ? ""
                             : k + 1 == kind.parameters.size() ? " and "
                                                               : ", ") +
                 "'" + kind.parameters[k].name + "'";
    return names;
}

// {parameter name: its learning-rate factor}, in the declared order, of the
// parameters the layer has (a parametric activation's mix only with
// parametric=True).
py::dict lr_factors(Layer& self) {
    if (!self.kind())
        throw py::type_error("this layer is of a kind of a C++ program's own, which no declaration describes");
    const auto lease = layer_read_lease(self);
    py::dict factors;
    const std::vector<Node*> parameters = own_parameters(self);
    const std::vector<const ArrayDecl*> names = arrays_held(*self.kind(), self.settings(), false);
    // `own_parameters` and `arrays_held` must agree in order and length, since one index serves
    // both. The float32 widens to a Python float, so a factor set as 0.1 reads back as
    // 0.10000000149011612.
    for (std::size_t k = 0; k < parameters.size(); ++k) factors[names[k]->name] = py::float_(parameters[k]->lr_factor);
    return factors;
}

// The factor is a float32, finite and not negative, like every setting; it
// changes no value, so predict's packed weights stay as they are.
void set_lr_factor(Layer& self, const std::string& parameter, float factor) {
    if (!self.kind())
        throw py::type_error("this layer is of a kind of a C++ program's own, which no declaration describes");
    const LayerKind& kind = *self.kind();
    const std::string owner = kind.class_name;
    // Ends at `kind.parameters.size()` when no declared parameter has this name; the search below
    // relies on that value.
    std::size_t k = 0;
    while (k < kind.parameters.size() && parameter != kind.parameters[k].name) ++k;
    // A kind may have a parameter only with a flag set (a parametric activation's mix).
    const std::vector<const ArrayDecl*> held = arrays_held(kind, self.settings(), false);
    const char* flag = kind.parameters.size() > 0 ? kind.parameters[0].only_with : nullptr;
    if (held.empty())
        throw py::value_error(owner + " has no parameters" +
                              (kind.container ? "; set the factors of its members' parameters"
                               : flag
                                   ? " unless " + std::string(flag) + "=True, which gives it " + parameter_names(kind)
                                   : std::string()));
    // Compares addresses, not names: `held` points into `kind.parameters`, which is why `kind` is
    // a reference and not a copy. An unknown name searches for a null pointer and ends as not
    // found, as does a declared parameter this layer does not hold.
    const auto place = std::find(held.begin(), held.end(), k < kind.parameters.size() ? &kind.parameters[k] : nullptr);
    if (place == held.end())
        throw py::value_error(owner + " has no parameter '" + parameter + "'; its parameters are " +
                              parameter_names(kind));
    // Written as a negated range test so that NaN, which fails every comparison, is refused too;
    // `factor < 0 || factor > max` would let it through. Zero is accepted.
    if (!(factor >= 0.0f && factor <= std::numeric_limits<float>::max()))
        throw py::value_error(owner + " lr_factor must be finite and not negative as a float32, got " +
                              std::string(py::str(py::float_(factor))));
    const UsageLease lease(Access::write, in_use_message(owner), {&self});
    // The index is the place among the held parameters, not `k`. If the first declared parameter
    // is not held, the second has `k` = 1 but sits at 0 in `own_parameters`.
    own_parameters(self)[static_cast<std::size_t>(place - held.begin())]->lr_factor = factor;
}

}  // namespace

// Claims nothing itself: callers hold a read lease on the container and the layers below it until
// the list is complete.
py::list walk_of(Layer& container) {
    // Counted before a step is listed, because sharing makes the list grow far beyond the number
    // of objects: thirty nested containers, each holding the next one twice and the last a layer
    // twice, apply it 2^30 times.
    const std::uint64_t applications = count_applications(container.members());
    if (applications > max_layer_applications)
        throw py::value_error("the network's forward pass applies " + std::to_string(applications) +
                              " layers, more than the " + std::to_string(max_layer_applications) +
                              " a walk takes (containers shared at many places multiply)");
    py::list steps;
    auto append = [&steps](WalkStep step, const std::shared_ptr<Layer>& layer) {
        // Indexed by the numeric value of `WalkStep`, so this order must match the enum's.
        static const char* const names[] = {"enter", "apply", "leave"};
        steps.append(py::make_tuple(names[static_cast<int>(step)], py::cast(layer)));
        return true;
    };
    walk_forward(container, append);
    return steps;
}

namespace {

// The class registered for C.
template <typename C, typename... Base>
py::class_<C, Base..., std::shared_ptr<C>> registered() {
    // Looks up the existing Python type and raises if C has not been registered. Nothing new is
    // registered, so methods defined through the result extend the class Python already knows.
    return py::reinterpret_borrow<py::object>(py::type::of<C>());
}

}  // namespace

// Must run after the layer classes are registered, since `registered` looks each of them up. What
// is defined on `Layer` reaches the derived classes through Python inheritance.
void define_layer_methods() {
    auto layer = registered<Layer>();
    explained(layer)
        .def("describe", &describe)
        .def("get_lr_factors", &lr_factors)
        .def("set_lr_factor", &set_lr_factor, text("parameter"), number("factor"));

    auto dense = registered<DenseLayer, Layer>();
    explained(dense)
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
                // Both arrays are copied, so the layer does not depend on the caller's memory. No
                // lease is needed, as no other thread can reach the layer before it is returned.
                return std::make_shared<DenseLayer>(Matrix(weights), Matrix(bias));
            },
            array("weights"), array("bias"));

    auto leaky = registered<LeakyReLULayer, Layer>();
    explained(leaky).def("get_alpha", &LeakyReLULayer::get_alpha);

    auto sequential = registered<Sequential, Layer>();
    const py::handle layer_class = py::type::of<Layer>();
    explained(sequential)
        .def(
            "add",
            [](Sequential& self, std::shared_ptr<Layer> member) {
                // None arrives as a null pointer, and is refused before anything is claimed or
                // changed.
                if (!member) throw py::type_error("Sequential.add() needs a layer, got None");
                const UsageLease lease(Access::write, sequential_in_use, {&self});
                self.add(std::move(member));
            },
            instance("layer", layer_class))
        .def("get_layers", &Sequential::members)
        .def("walk", [](Sequential& self) {
            // The claim covers the container and the layers below it, since the walk goes through
            // nested containers as well. `distinct_layers` names a layer shared at several places
            // once.
            std::vector<const void*> used{&self};
            for (const Layer* member : distinct_layers(self.members())) used.push_back(member);
            const UsageLease lease(Access::read, sequential_in_use, std::move(used));
            return walk_of(self);
        });
}

}  // namespace brevix_bindings
