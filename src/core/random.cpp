#include "core/random.hpp"

#include <pthread.h>

#include <optional>

namespace velora::core {

namespace {

// Both constant-initialised: no hidden once-only guard that a fork could copy
// in the held state, and nothing to destroy at exit.
std::mutex rng_mutex;
std::optional<std::mt19937> engine;

const int rng_fork_handlers =
    pthread_atfork([] { rng_mutex.lock(); }, [] { rng_mutex.unlock(); }, [] { rng_mutex.unlock(); });

}  // namespace

std::mt19937& shared_rng() {
    if (!engine) engine.emplace(std::random_device{}());
    return *engine;
}

std::mutex& shared_rng_mutex() { return rng_mutex; }

void set_seed(std::uint32_t seed) {
    std::lock_guard<std::mutex> lock(shared_rng_mutex());
    shared_rng().seed(seed);
}

}  // namespace velora::core
