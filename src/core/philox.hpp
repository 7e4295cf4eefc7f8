#pragma once

// Philox4x64-10 (Salmon, Moraes, Dror and Shaw, "Parallel random numbers: as
// easy as 1, 2, 3", 2011): a keyed bijection of 256-bit counters, so the
// numbers a counter gives depend on the key and the counter alone, never on
// which thread asks, in what order, or how a batch is cut. It is the
// generator NumPy's numpy.random.Philox runs (which adds one to its counter
// before each block), so its blocks can be checked there.
//
// Integer arithmetic only, the same in the engine's baseline and in every
// kernel variant, which include it after their target pragma. Each file that
// includes it has its own copy (an unnamed namespace, and no templates), so
// the copy a variant compiles for its instructions is never the one baseline
// code calls.

#include <cstdint>

namespace velora {
namespace {

// The compilers' 128-bit integer, for the full product of two 64-bit words.
__extension__ typedef unsigned __int128 PhiloxProduct;

struct PhiloxBlock {
    std::uint64_t word[4];
};
struct PhiloxKey {
    std::uint64_t word[2];
};

// The block of `counter` under `key`.
inline PhiloxBlock philox4x64(PhiloxBlock counter, PhiloxKey key) {
    constexpr std::uint64_t multiplier_0 = 0xD2E7470EE14C6C93u;
    constexpr std::uint64_t multiplier_1 = 0xCA5A826395121157u;
    constexpr std::uint64_t key_step_0 = 0x9E3779B97F4A7C15u;  // the golden ratio's fraction
    constexpr std::uint64_t key_step_1 = 0xBB67AE8584CAA73Bu;  // √3 − 1's
    constexpr int rounds = 10;
    std::uint64_t* c = counter.word;
    for (int round = 0; round < rounds; ++round) {
        if (round > 0) {
            key.word[0] += key_step_0;
            key.word[1] += key_step_1;
        }
        const PhiloxProduct product0 = static_cast<PhiloxProduct>(multiplier_0) * c[0];
        const PhiloxProduct product1 = static_cast<PhiloxProduct>(multiplier_1) * c[2];
        const auto high0 = static_cast<std::uint64_t>(product0 >> 64), low0 = static_cast<std::uint64_t>(product0);
        const auto high1 = static_cast<std::uint64_t>(product1 >> 64), low1 = static_cast<std::uint64_t>(product1);
        const std::uint64_t next[4] = {high1 ^ c[1] ^ key.word[0], low1, high0 ^ c[3] ^ key.word[1], low0};
        for (int k = 0; k < 4; ++k) c[k] = next[k];
    }
    return counter;
}

}  // namespace
}  // namespace velora
