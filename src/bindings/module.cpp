#include "bindings/pickling.hpp"
#include "bindings/refused_calls.hpp"
#include "bindings/registration.hpp"

#include "core/kernels.hpp"
#include "core/parallel.hpp"
#include "core/random.hpp"
#include "layers/layer.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace py = pybind11;

namespace {

// An integer argument that pybind11 does not convert: its own integer conversion
// would truncate a NumPy float.
class Integer : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(Integer, py::object, brevix_bindings::is_integer)
};

void seed_shared_generator(const Integer& seed) {
    const auto value = py::reinterpret_steal<py::int_>(PyNumber_Index(seed.ptr()));
    if (value < py::int_(0) || value > py::int_(4294967295ULL))
        throw py::type_error("set_seed(): seed must be an int in 0 ... 4294967295, got " +
                             py::repr(value).cast<std::string>().substr(0, 30) + ".");
    velora::core::set_seed(value.cast<std::uint32_t>());
}

// Any count from 1 up: the engine caps it at the CPUs the process has.
void set_thread_count(const Integer& n) {
    const auto value = py::reinterpret_steal<py::int_>(PyNumber_Index(n.ptr()));
    if (value < py::int_(1))
        throw py::value_error("set_num_threads(): n must be at least 1, got " +
                              py::repr(value).cast<std::string>().substr(0, 30) + ".");
    const bool beyond_int = value > py::int_(std::numeric_limits<int>::max());
    velora::set_thread_count(beyond_int ? std::numeric_limits<int>::max() : value.cast<int>());
}

}  // namespace

// Shown as "int" in signatures, like the integers it stands for.
template <>
struct pybind11::detail::handle_type_name<Integer> {
    static constexpr auto name = const_name("int");
};

PYBIND11_MODULE(brevix, m) {
    // Every product needs AVX2 and FMA: a CPU without them is refused here,
    // by name, rather than stopped by an illegal instruction later.
    if (const std::string missing = velora::missing_instructions(); !missing.empty()) throw py::import_error(missing);
    m.doc() = "C++ Core Engine for Brevane";
    m.attr("__version__") = BREVIX_VERSION;
    brevix_bindings::def_explained(m, "set_seed", "Seed Brevane's shared random number generator.",
                                   &seed_shared_generator, brevix_bindings::integer("seed"));
    brevix_bindings::def_explained(m, "get_num_threads",
                                   "The number of threads brevix's products may use, the caller's included.",
                                   &velora::thread_count);
    brevix_bindings::def_explained(m, "set_num_threads",
                                   "Set the number of threads brevix's products may use from the next product on.",
                                   &set_thread_count, brevix_bindings::integer("n"));
    py::class_<velora::core::Layer, std::shared_ptr<velora::core::Layer>>(m, "Layer");
    brevix_bindings::register_kinds(m, false);
    brevix_bindings::register_model(m);
    brevix_bindings::register_kinds(m, true);
    brevix_bindings::define_layer_methods();
    brevix_bindings::complete_classes(m);
    brevix_bindings::register_threadpool_controller();
}
