#include "bindings/pickling.hpp"
#include "bindings/refused_calls.hpp"
#include "bindings/registration.hpp"
#include "bindings/usage.hpp"

#include "layers/dense_layer.hpp"
#include "layers/walk.hpp"
#include "model/kinds.hpp"
#include "model/model_file.hpp"
#include "optim/schedule.hpp"

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <pybind11/typing.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

namespace py = pybind11;
using namespace velora::core;
using velora::Matrix;

namespace brevix_bindings {

namespace {

constexpr const char* in_use = "this Model, one of its layers or its optimizer is in use by another thread";

// The model, its network's containers and layers, and, when
// `with_optimizer`, the optimizer and every schedule a fit moves on.
std::vector<const void*> used_by(Model& model, bool with_optimizer) {
    const std::shared_ptr<const std::vector<Layer*>> layers = model.layers_in_use();
    std::vector<const void*> objects;
    objects.reserve(layers->size() + 2);
    objects.push_back(&model);
    objects.insert(objects.end(), layers->begin(), layers->end());
    if (with_optimizer && model.get_optimizer()) objects.push_back(model.get_optimizer().get());
    if (with_optimizer)
        for (const Schedule* schedule : model.schedules_in_use()) objects.push_back(schedule);
    return objects;
}

// The objects compile and add change besides the model: the optimizer, and
// every schedule they start again.
std::vector<const void*> restarted_by(Model& model, const Optimizer* optimizer) {
    std::vector<const void*> objects{&model, optimizer};
    if (optimizer)
        for (const std::shared_ptr<Schedule>& schedule : optimizer->schedules()) objects.push_back(schedule.get());
    for (const Schedule* schedule : model.schedules_in_use()) objects.push_back(schedule);
    return objects;
}

// Arguments that the functions below convert and check themselves; the
// names are what signatures show for them.
class SampleWeightArgument : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(SampleWeightArgument, py::object, [](PyObject*) { return true; })
};
class RowOrderArgument : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(RowOrderArgument, py::object, [](PyObject*) { return true; })
};
class SeedArgument : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(SeedArgument, py::object, [](PyObject*) { return true; })
};
class ValidationArgument : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(ValidationArgument, py::object, [](PyObject*) { return true; })
};

}  // namespace
}  // namespace brevix_bindings

template <>
struct pybind11::detail::handle_type_name<brevix_bindings::SampleWeightArgument> {
    static constexpr auto name = const_name("numpy.typing.ArrayLike | float");
};
template <>
struct pybind11::detail::handle_type_name<brevix_bindings::RowOrderArgument> {
    static constexpr auto name = const_name("numpy.typing.ArrayLike");
};
template <>
struct pybind11::detail::handle_type_name<brevix_bindings::SeedArgument> {
    static constexpr auto name = const_name("int | None");
};
template <>
struct pybind11::detail::handle_type_name<brevix_bindings::ValidationArgument> {
    static constexpr auto name = const_name("tuple[numpy.typing.ArrayLike, numpy.typing.ArrayLike]");
};

namespace brevix_bindings {
namespace {

// None, a number for every row, or an array of weights, as the engine's rule
// takes them: arrays as float64 (a float32 array keeps its name for the
// messages), the conversions scikit-learn makes before its checks.
std::optional<SampleWeightInput> sample_weights_from(const py::object& given) {
    if (given.is_none()) return std::nullopt;
    SampleWeightInput weights;
    const py::module_ numpy = py::module_::import("numpy");
    const py::module_ numbers = py::module_::import("numbers");
    if (py::isinstance(given, numbers.attr("Number"))) {
        if (py::isinstance(given, numbers.attr("Complex")) && !py::isinstance(given, numbers.attr("Real")))
            throw py::value_error("Complex data not supported: sample_weight must be a real number or an array");
        weights.scalar = true;
        weights.values = {py::float_(given).cast<double>()};
        return weights;
    }
    const py::object array = numpy.attr("asarray")(given);
    const std::string kind = py::str(array.attr("dtype").attr("kind"));
    if (kind == "c") throw py::value_error("Complex data not supported: sample_weight must hold real numbers");
    if (py::str(array.attr("dtype")).equal(py::str("float32"))) weights.dtype = "float32";
    const auto values =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(numpy.attr("asarray")(array, "float64"));
    if (!values) throw py::error_already_set();
    for (const py::handle extent : py::tuple(array.attr("shape"))) weights.shape.push_back(extent.cast<std::int64_t>());
    weights.values.assign(values.data(), values.data() + values.size());
    return weights;
}

// None, or a 1-D array of row indices.
std::optional<std::vector<std::int64_t>> row_order_from(const py::object& given) {
    if (given.is_none()) return std::nullopt;
    const py::module_ numpy = py::module_::import("numpy");
    py::object array = numpy.attr("asarray")(given);
    const int dims = array.attr("ndim").cast<int>();
    if (dims != 1)
        throw py::value_error("order must be a 1-D array of row indices, got a " + std::to_string(dims) + "-D array");
    std::vector<std::int64_t> order;
    if (py::len(array) == 0) return order;
    const std::string kind = py::str(array.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u")
        throw py::value_error("order must hold integers, the row indices, got an array of dtype " +
                              std::string(py::str(array.attr("dtype"))));
    // Indices past the largest int64 are no row index either; they stay past every row.
    if (py::str(array.attr("dtype")).equal(py::str("uint64")))
        array = numpy.attr("minimum")(array, numpy.attr("uint64")(std::numeric_limits<std::int64_t>::max()));
    const auto indices = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(array);
    if (!indices) throw py::error_already_set();
    order.assign(indices.data(), indices.data() + indices.size());
    return order;
}

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// An array as the module's array arguments take it: float32, C-contiguous
// (converted once, or the caller's own when it already is), 1-D or 2-D.
FloatArray float_array(py::handle given, const std::string& name) {
    if (const std::string problem = array_argument_problem(given, name); !problem.empty())
        throw py::type_error("Model.fit(): " + problem);
    FloatArray array = FloatArray::ensure(given);
    if (!array) throw py::error_already_set();
    return array;
}

// The array's elements as a matrix, n values of 1-D as n rows of one.
Eigen::Map<const Matrix> matrix_view(const FloatArray& array) {
    const Eigen::Index rows = array.ndim() == 0 ? 0 : array.shape(0);
    const Eigen::Index cols = array.ndim() == 2 ? array.shape(1) : 1;
    return {array.data(), rows, cols};
}

// validation_data as fit takes it: a pair (X_val, y_val) of arrays.
std::pair<FloatArray, FloatArray> validation_arrays(const ValidationArgument& given) {
    if (!py::isinstance<py::tuple>(given) && !py::isinstance<py::list>(given))
        throw py::type_error("Model.fit(): validation_data must be a tuple (X_val, y_val) of two arrays, got " +
                             std::string(py::str(py::type::handle_of(given).attr("__name__"))));
    if (py::len(given) != 2)
        throw py::type_error("Model.fit(): validation_data must be a tuple (X_val, y_val) of two arrays, got " +
                             std::to_string(py::len(given)) + " items");
    return {float_array(given[py::int_(0)], "X_val"), float_array(given[py::int_(1)], "y_val")};
}

// A seed argument of `method`: an int of 64 bits.
std::uint64_t seed_value(const py::object& seed, const std::string& method) {
    if (PyBool_Check(seed.ptr()) || !is_integer(seed.ptr()))
        throw py::type_error(method + "(): seed must be an int in 0 ... 18446744073709551615 or None, got " +
                             std::string(py::str(py::type::handle_of(seed).attr("__name__"))));
    const auto value = py::reinterpret_steal<py::int_>(PyNumber_Index(seed.ptr()));
    if (value < py::int_(0) || value > py::int_(std::numeric_limits<std::uint64_t>::max()))
        throw py::value_error(method + "(): seed must be an int in 0 ... 18446744073709551615, got " +
                              py::repr(value).cast<std::string>().substr(0, 30));
    return value.cast<std::uint64_t>();
}

// The claims are made under the interpreter lock, so no other Python thread
// can change the network while it is listed; the work then runs without it.
// The model holds everything fit changes; a process forked meanwhile keeps it.
// The validation arrays stay referenced here while the fit reads them.
void fit(const std::shared_ptr<Model>& self, const Eigen::Ref<const Matrix>& X, const Eigen::Ref<const Matrix>& y,
         int epochs, int batch_size, float tol, int n_iter_no_change, bool verbose, bool shuffle,
         const RowOrderArgument& order, const SampleWeightArgument& sample_weight,
         const ValidationArgument& validation_data, const SampleWeightArgument& validation_sample_weight,
         bool restore_best, const SeedArgument& seed) {
    FitOptions options;
    if (!seed.is_none()) options.seed = seed_value(seed, "Model.fit");
    options.shuffle = shuffle;
    options.order = row_order_from(order);
    options.sample_weight = sample_weights_from(sample_weight);
    options.restore_best = restore_best;
    std::optional<std::pair<FloatArray, FloatArray>> validation;
    if (!validation_data.is_none()) {
        validation = validation_arrays(validation_data);
        options.validation.emplace(ValidationData{matrix_view(validation->first), matrix_view(validation->second),
                                                  sample_weights_from(validation_sample_weight)});
    } else if (!validation_sample_weight.is_none()) {
        throw py::value_error("Model.fit(): validation_sample_weight needs validation_data");
    }
    const UsageLease lease(Access::write, in_use, used_by(*self, true), self);
    const py::gil_scoped_release unlocked;
    self->fit(X, y, epochs, batch_size, tol, n_iter_no_change, verbose, options);
}

// (layer, one gradient per parameter of the layer, in its order).
using LayerGradientTuple = py::typing::Tuple<py::object, py::ellipsis>;
using ObjectiveTuple = py::typing::Tuple<float, py::typing::List<LayerGradientTuple>>;

// The pass loss_and_gradients runs: inference, or training with the masks of
// `seed`, an int of 64 bits, or of one the engine draws when it is None.
ObjectivePass objective_pass(bool training, const py::object& seed) {
    ObjectivePass pass;
    if (training) pass.mode = velora::PassMode::training;
    if (seed.is_none()) return pass;
    if (!training)
        throw py::value_error(
            "Model.loss_and_gradients(): seed is for training=True, whose dropout masks it keys; "
            "an inference pass draws nothing");
    pass.seed = seed_value(seed, "Model.loss_and_gradients");
    return pass;
}

// Writes only the parameters' gradients, which it leaves at zero again: the
// layers are claimed for writing, the optimizer not at all.
ObjectiveTuple loss_and_gradients(const std::shared_ptr<Model>& self, const Eigen::Ref<const Matrix>& X,
                                  const Eigen::Ref<const Matrix>& y, const SampleWeightArgument& sample_weight,
                                  bool training, const SeedArgument& seed) {
    const std::optional<SampleWeightInput> weights = sample_weights_from(sample_weight);
    const ObjectivePass pass = objective_pass(training, seed);
    ObjectiveGradients result;
    {
        const UsageLease lease(Access::write, in_use, used_by(*self, false), self);
        const py::gil_scoped_release unlocked;
        result = self->loss_and_gradients(X, y, weights, pass);
    }
    // (layer, one gradient per parameter in its order): a dense layer's weights', then its bias's.
    py::list layers;
    for (LayerGradients& layer : result.layers) {
        py::list entry;
        entry.append(py::cast(layer.layer));
        for (Matrix& gradient : layer.parameters) entry.append(py::cast(std::move(gradient)));
        layers.append(py::tuple(entry));
    }
    return ObjectiveTuple(py::make_tuple(result.loss, layers));
}

Matrix predict(Model& self, const Eigen::Ref<const Matrix>& X) {
    const UsageLease lease(Access::read, in_use, used_by(self, false));
    const py::gil_scoped_release unlocked;
    return self.predict(X);
}

// Read under a lease: a fit running on this model in another thread is writing it.
py::typing::List<float> epoch_losses(Model& self, bool per_sample) {
    const UsageLease lease(Access::read, in_use, {&self});
    py::typing::List<float> losses;
    for (const float loss : per_sample ? self.per_sample_epoch_losses() : self.epoch_losses()) losses.append(loss);
    return losses;
}

py::typing::List<float> validation_losses(Model& self) {
    const UsageLease lease(Access::read, in_use, {&self});
    py::typing::List<float> losses;
    for (const float loss : self.validation_losses()) losses.append(loss);
    return losses;
}

// An OSError of the errno's own subclass (FileNotFoundError, PermissionError, ...) naming the
// file or folder at fault, which for a save into a missing folder is the folder.
[[noreturn]] void raise_os_error(const FileError& error) {
    const auto filename = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(error.path().c_str()));
    const py::object exception =
        py::module_::import("builtins").attr("OSError")(error.code().value(), error.reason(), filename);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

void save(Model& self, const std::filesystem::path& path) {
    const UsageLease lease(Access::read, in_use, used_by(self, true));
    try {
        const py::gil_scoped_release unlocked;
        save_model(self, path.string());
    } catch (const FileError& error) {
        raise_os_error(error);
    }
}

// Another file of brevix's, written as save writes a model's (the ONNX
// exporter's): whole or not at all, never into a pipe or a device.
void replace_file_with(const std::filesystem::path& path, const py::bytes& data) {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) != 0) throw py::error_already_set();
    try {
        // The bytes object is immutable and the caller holds it.
        const py::gil_scoped_release unlocked;
        replace_file(path.string(), reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(size));
    } catch (const FileError& error) {
        raise_os_error(error);
    }
}

std::shared_ptr<Model> load(const std::filesystem::path& path) {
    try {
        const py::gil_scoped_release unlocked;
        return load_model(path.string());
    } catch (const FileError& error) {
        raise_os_error(error);
    }
}

py::list matrix_states(const std::vector<Matrix>& matrices) {
    py::list states;
    for (const Matrix& m : matrices) states.append(matrix_state(m));
    return states;
}

// (version, layers, optimizer, loss_fn, regularizer, optimizer_state). The
// layers, optimizer, loss and regularizer are the Python objects themselves, so
// pickle keeps one object for one shared across a network, or across several
// models and layers pickled together. optimizer_state is None unless the
// optimizer steps exactly this model's parameters (the next fit would start it
// afresh otherwise); then it is the optimizer's step count, if its kind counts
// steps, and its lists of state arrays that the version holds, as its kind
// declares them: () for SGD without momentum, (velocities,) for SGD with
// momentum and (step_count, first_moments, second_moments) for Adam. The
// version is the lowest that holds the state: 2 for a step count past
// 2147483647, a list's first version for a list that is not empty (3 for
// velocities).
py::object model_state(Model& self) {
    const UsageLease lease(Access::read, in_use, used_by(self, true));
    py::list layers;
    for (const auto& layer : self.layers()) layers.append(py::cast(layer));
    py::object optimizer_state = py::none();
    std::int64_t version = state_version;
    if (self.optimizer_is_current()) {
        const OptimizerKind& kind = *self.get_optimizer()->kind();
        const OptimizerState state = self.get_optimizer()->state();
        if (kind.counts_steps && state.step_count > std::numeric_limits<std::int32_t>::max())
            version = wide_steps_state_version;
        for (std::size_t k = 0; k < kind.state.size(); ++k)
            if (!state.arrays[k].empty()) version = std::max(version, kind.state[k].first_pickle_version);
        py::list items;
        if (kind.counts_steps) items.append(state.step_count);
        for (std::size_t k = 0; k < kind.state.size(); ++k)
            if (kind.state[k].first_pickle_version <= version) items.append(matrix_states(state.arrays[k]));
        optimizer_state = py::tuple(items);
    }
    return py::make_tuple(version, layers, py::cast(self.get_optimizer()), py::cast(self.get_loss()),
                          py::cast(self.get_regularizer()), optimizer_state);
}

std::vector<Matrix> matrices_from_state(py::handle list, const std::string& what) {
    const std::size_t n = sequence_length(list, what);
    std::vector<Matrix> matrices;
    matrices.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        matrices.push_back(matrix_from_state(list[py::int_(i)], what + " " + std::to_string(i)));
    return matrices;
}

// The optimizer state of a Model's state of `version`, for an optimizer of
// `kind`: its step count, then the lists held from version 1, then those held
// since a later version, which the state leaves out when they were empty.
OptimizerState optimizer_state_from(py::handle item, const OptimizerKind& kind, std::int64_t version) {
    const std::string name = kind.class_name;
    std::vector<std::string> required;
    if (kind.counts_steps) required.push_back("step_count");
    std::vector<std::size_t> lists, later;
    for (std::size_t k = 0; k < kind.state.size(); ++k) {
        if (kind.state[k].first_pickle_version == state_version) {
            required.push_back(kind.state[k].name);
            lists.push_back(k);
        } else if (kind.state[k].first_pickle_version <= version) {
            later.push_back(k);
        }
    }
    const std::size_t without = required.size(), with = required.size() + later.size();
    if (!py::isinstance<py::tuple>(item) || (py::len(item) != without && (later.empty() || py::len(item) != with))) {
        auto form = [&](std::size_t count) {
            std::string text = "(";
            for (std::size_t i = 0; i < count; ++i)
                text +=
                    (i ? ", " : "") + (i < without ? required[i] : std::string(kind.state[later[i - without]].name));
            return text + (count == 1 ? ",)" : ")");
        };
        const std::string accepted = later.empty() && without > 0
                                         ? "a tuple " + form(without)
                                         : form(without) + (later.empty() ? "" : ", " + form(with)) + " or None";
        throw py::type_error("Model state optimizer_state for " + name + " must be " + accepted);
    }
    const auto parts = py::reinterpret_borrow<py::tuple>(item);
    if (parts.size() == with) lists.insert(lists.end(), later.begin(), later.end());
    OptimizerState state;
    std::size_t next = 0;
    if (kind.counts_steps) {
        const std::int64_t steps = int_from_state(parts[next++], "Model state " + name + " step_count");
        const std::int64_t most = version < wide_steps_state_version ? std::numeric_limits<std::int32_t>::max()
                                                                     : std::numeric_limits<std::int64_t>::max();
        if (steps < 0 || steps > most)
            throw py::value_error("Model state " + name + " step_count must be in 0 ... " + std::to_string(most) +
                                  ", got " + std::to_string(steps));
        state.step_count = steps;
    }
    state.arrays.resize(kind.state.size());
    for (const std::size_t k : lists)
        state.arrays[k] = matrices_from_state(parts[next++], "Model state " + name + " " + kind.state[k].singular);
    return state;
}

// The newest version of a Model's state: the wide step count's, or the newest
// first version of a list of any optimizer's state.
std::int64_t newest_model_state_version() {
    std::int64_t newest = wide_steps_state_version;
    for (const OptimizerKind* kind : optimizer_kinds())
        for (const StateList& list : kind->state) newest = std::max(newest, list.first_pickle_version);
    return newest;
}

std::shared_ptr<Model> model_from_state(const py::object& state) {
    const auto [items, version] = checked_versioned_state(
        state, "Model", 6, "(version, layers, optimizer, loss_fn, regularizer, optimizer_state)",
        newest_model_state_version());
    const std::size_t n = sequence_length(items[1], "Model state layers");
    std::vector<std::shared_ptr<Layer>> layers;
    layers.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        layers.push_back(
            object_from_state<Layer>(items[1][py::int_(i)], "Layer", "Model state layer " + std::to_string(i)));
    auto model = std::make_shared<Model>(std::move(layers));

    const py::handle optimizer_item = items[2], loss_item = items[3], regularizer_item = items[4], progress = items[5];
    if (optimizer_item.is_none() && loss_item.is_none()) {
        if (!regularizer_item.is_none() || !progress.is_none())
            throw py::value_error("Model state has a regularizer or an optimizer state but no optimizer and loss_fn");
        return model;
    }
    if (optimizer_item.is_none() || loss_item.is_none())
        throw py::value_error("Model state needs both an optimizer and a loss_fn, or neither");
    auto optimizer = object_from_state<Optimizer>(optimizer_item, "Optimizer", "Model state optimizer");
    auto loss_fn = object_from_state<Loss>(loss_item, "Loss", "Model state loss_fn");
    std::shared_ptr<Regularizer> regularizer;
    if (!regularizer_item.is_none())
        regularizer = object_from_state<Regularizer>(regularizer_item, "Regularizer", "Model state regularizer");
    OptimizerState optimizer_state;
    if (!progress.is_none()) optimizer_state = optimizer_state_from(progress, *optimizer->kind(), version);
    // Resuming hands the optimizer this model's parameters: not while another thread trains with it.
    const UsageLease lease(Access::write, in_use, {optimizer.get()});
    model->restore_compile(std::move(optimizer), std::move(loss_fn), std::move(regularizer), !progress.is_none(),
                           std::move(optimizer_state));
    return model;
}

}  // namespace

void register_model(py::module_& m) {
    py::class_<Model, std::shared_ptr<Model>> model(m, "Model");
    copy_deeply_on_copy(model);
    explained(model)
        .init(py::init<>())
        .def(
            "add",
            [](Model& self, std::shared_ptr<Layer> layer) {
                if (!layer) throw py::type_error("Model.add() needs a layer, got None");
                const UsageLease lease(Access::write, in_use, restarted_by(self, self.get_optimizer().get()));
                self.add(std::move(layer));
            },
            instance("layer", py::type::of<Layer>()))
        .def("get_layers", &Model::layers)
        .def(
            "compile",
            [](Model& self, std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
               std::shared_ptr<Regularizer> regularizer) {
                // A missing optimizer or loss is refused by compile itself, before any claim.
                const UsageLease lease(
                    Access::write, in_use,
                    optimizer && loss_fn ? restarted_by(self, optimizer.get()) : std::vector<const void*>{});
                self.compile(std::move(optimizer), std::move(loss_fn), std::move(regularizer));
            },
            instance("optimizer", py::type::of<Optimizer>()), instance("loss_fn", py::type::of<Loss>()),
            instance_or_none("regularizer", py::type::of<Regularizer>()))
        .def(
            "set_regularizer",
            [](Model& self, std::shared_ptr<Regularizer> regularizer) {
                const UsageLease lease(Access::write, in_use, {&self});
                self.set_regularizer(std::move(regularizer));
            },
            instance_or_none("regularizer", py::type::of<Regularizer>()))
        .def("fit", &fit, array("X"), array("y"), integer("epochs"), integer("batch_size", 32),
             number("tol", 0.0001f, "1e-4"), integer("n_iter_no_change", 10), flag("verbose", true),
             flag("shuffle", true), anything_or_none("order", "1-D integer array or None"),
             anything_or_none("sample_weight", "array, float or None"), keyword_only(),
             anything_or_none("validation_data", "(X_val, y_val) or None"),
             anything_or_none("validation_sample_weight", "array, float or None"), flag("restore_best", false),
             anything_or_none("seed", "int or None"))
        .def("predict", &predict, array("X"))
        .def("epoch_losses", &epoch_losses, flag("per_sample", false))
        .def("validation_losses", &validation_losses)
        .def("loss_and_gradients", &loss_and_gradients, array("X"), array("y"),
             anything_or_none("sample_weight", "array, float or None"), keyword_only(), flag("training", false),
             anything_or_none("seed", "int or None"))
        .def("walk",
             [](Model& self) {
                 const UsageLease lease(Access::read, in_use, used_by(self, false));
                 return walk_of(self.network());
             })
        .def("_member_mean",
             [](Model& self) -> py::object {
                 const UsageLease lease(Access::read, in_use, used_by(self, false));
                 const std::optional<MemberMean> mean = self.member_mean();
                 if (!mean) return py::none();
                 static const char* const means[] = {"outputs", "softmax", "logistic", "exponential"};
                 return py::str(means[static_cast<int>(*mean)]);
             })
        .def("save", &save, path("path"))
        .def_static("load", &load, path("path"));
    model.def(py::pickle(&model_state, &model_from_state));
    m.def("_replace_file", &replace_file_with, py::arg("path"), py::arg("data"),
          "Writes data to path as Model.save writes a model file (for brevix_onnx).");
    // brevix_onnx exports no larger network than a model file holds, and asks the limit here.
    m.attr("_max_layer_applications") = max_layer_applications;
}

}  // namespace brevix_bindings
