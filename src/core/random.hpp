#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace velora::core {

// The one generator of the process; created on first use and seeded from the
// random device. Everything that draws from it (layer initialisation, the
// per-pass shuffle) and set_seed hold shared_rng_mutex() for the whole use, so a
// thread that seeds or builds a layer never interleaves with another's shuffle.
// shared_rng() may be called only with that mutex held.
//
// fork() takes the mutex before it copies the process and gives it back in
// both processes after, so a child never starts with it held by a thread that
// does not exist there: a fork waits for a draw in progress on another thread,
// which is short (one shuffle or one layer's weights).
std::mt19937& shared_rng();
std::mutex& shared_rng_mutex();

void set_seed(std::uint32_t seed);

}  // namespace velora::core
