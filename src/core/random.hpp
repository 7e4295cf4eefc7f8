#pragma once

#include <mutex>
#include <random>

namespace velora::core {

// The one generator of the process; created on first use and seeded from the
// random device. Everything that draws from it (layer initialisation, the
// per-pass shuffle) and set_seed hold shared_rng_mutex() for the whole use, so a
// thread that seeds or builds a layer never interleaves with another's shuffle.
std::mt19937& shared_rng();
std::mutex& shared_rng_mutex();

void set_seed(std::uint32_t seed);

}  // namespace velora::core
