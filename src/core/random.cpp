#include "core/random.hpp"

#include "core/exp_log.hpp"
#include "core/turns.hpp"

#include <pthread.h>

#include <cmath>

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

namespace velora::core {

float uniform_unit(std::mt19937& rng) { return static_cast<float>(rng() >> 8) * 0x1p-24f; }

float uniform_between(std::mt19937& rng, float low, float high) { return uniform_unit(rng) * (high - low) + low; }

// u in (0, 1] for the logarithm, v in [0, 1) for the angle; the square root
// is a single correctly rounded operation.
float standard_normal(std::mt19937& rng) {
    const float u = 1.0f - uniform_unit(rng);
    const float v = uniform_unit(rng);
    return std::sqrt(-2.0f * logarithm(u)) * cos_turns(v);
}

float truncated_normal(std::mt19937& rng, float limit) {
    for (;;) {
        const float z = standard_normal(rng);
        if (z >= -limit && z <= limit) return z;
    }
}

float standard_exponential(std::mt19937& rng) { return -logarithm(1.0f - uniform_unit(rng)); }

float random_sign(std::mt19937& rng) { return (rng() >> 31) != 0 ? 1.0f : -1.0f; }

// Two draws make 64 bits; those of the last, partial run of n are drawn again.
std::uint64_t uniform_index(std::mt19937& rng, std::uint64_t n) {
    const std::uint64_t limit = ~std::uint64_t{0} - ~std::uint64_t{0} % n;
    for (;;) {
        const std::uint64_t high = rng();
        const std::uint64_t value = high << 32 | rng();
        if (value < limit) return value % n;
    }
}

}  // namespace velora::core
