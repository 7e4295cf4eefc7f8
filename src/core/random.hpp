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

// Draws from a generator by explicit mappings of its 32-bit outputs, not by a
// library's distributions, so that a seed gives the same values bit for bit
// everywhere; each uses only the engine's own arithmetic.
// U[0, 1): 24 random bits, exactly.
float uniform_unit(std::mt19937& rng);
// U[low, high): uniform_unit scaled, as DenseLayer's Glorot draws are.
float uniform_between(std::mt19937& rng, float low, float high);
// N(0, 1) by Box and Muller's transform (two draws, one value).
float standard_normal(std::mt19937& rng);
// N(0, 1) drawn again until it lies in [−limit, limit].
float truncated_normal(std::mt19937& rng, float limit);
// Exponential(1): −ln u with u in (0, 1].
float standard_exponential(std::mt19937& rng);
// −1 or +1, each with probability ½.
float random_sign(std::mt19937& rng);
// An integer in [0, n), every one equally likely (n ≥ 1).
std::uint64_t uniform_index(std::mt19937& rng, std::uint64_t n);

}  // namespace velora::core
