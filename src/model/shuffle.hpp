#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace velora::core {

// An integer in [0, m) from 32-bit draws, unbiased by rejection. The exact
// acceptance rule is part of what makes a seed reproduce the same orders.
std::uint32_t uniform_index(std::mt19937& rng, std::uint32_t m);

// Forward Fisher–Yates: for i = 1 … n−1, swap order[i] with order[uniform_index(i + 1)].
void shuffle_order(std::mt19937& rng, std::vector<std::int32_t>& order);

}  // namespace velora::core
