#include "bindings/registration.hpp"

#include "core/parallel.hpp"

#include <pybind11/eval.h>

namespace py = pybind11;

// The thread count as C functions of the module's shared object: threadpoolctl
// finds a library by the name of its file and calls such functions through ctypes.
extern "C" {

__attribute__((visibility("default"))) int brevix_get_num_threads() { return velora::thread_count(); }

// A count below 1 changes nothing and returns -1; any other returns 0.
__attribute__((visibility("default"))) int brevix_set_num_threads(int threads) {
    if (threads < 1) return -1;
    velora::set_thread_count(threads);
    return 0;
}
}

namespace brevix_bindings {

namespace {

// threadpoolctl's controllers are Python classes; this one drives the functions above through the
// handle threadpoolctl opens on the module's file. A threadpoolctl older than 3.0 takes none.
constexpr const char* controller_source = R"(
try:
    from threadpoolctl import LibController, register
except ImportError:
    LibController = register = None

if register is not None:

    class BrevixController(LibController):
        user_api = "openmp"  # the threads OMP_NUM_THREADS sizes
        internal_api = "brevix"
        filename_prefixes = ("brevix.",)
        check_symbols = ("brevix_get_num_threads", "brevix_set_num_threads")

        def get_num_threads(self):
            return self.dynlib.brevix_get_num_threads()

        def set_num_threads(self, num_threads):
            self.dynlib.brevix_set_num_threads(num_threads)

        def get_version(self):
            return version

    register(BrevixController)
)";

}  // namespace

void register_threadpool_controller() {
    py::dict scope;
    scope["__name__"] = "brevix";
    scope["__builtins__"] = py::module_::import("builtins");
    scope["version"] = BREVIX_VERSION;
    py::exec(controller_source, scope);
}

}  // namespace brevix_bindings
