#include "core/random.hpp"

namespace velora::core {

std::mt19937& shared_rng() {
    static std::mt19937 engine{std::random_device{}()};
    return engine;
}

std::mutex& shared_rng_mutex() {
    static std::mutex mutex;
    return mutex;
}

void set_seed(std::uint32_t seed) {
    std::lock_guard<std::mutex> lock(shared_rng_mutex());
    shared_rng().seed(seed);
}

}  // namespace velora::core
