/*
 * Puts a list of indices into a random order in place, drawing one bounded integer per position.
 */
#include "model/shuffle.hpp"

#include <utility>

namespace velora::core {

std::uint32_t uniform_index(std::mt19937& rng, std::uint32_t m) {
    constexpr std::uint32_t max = 4294967295u;
    for (;;) {
        const std::uint32_t r = static_cast<std::uint32_t>(rng());
        // With m = 10, max / m is 429496729 and max % m is 5, so draws from 4294967290 up are
        // redrawn.
        if (r / m < max / m || max % m == m - 1) return r % m;
    }
}

void shuffle_order(std::mt19937& rng, std::vector<std::int32_t>& order) {
    for (std::size_t i = 1; i < order.size(); ++i) {
        const std::size_t j = uniform_index(rng, static_cast<std::uint32_t>(i + 1));
        if (j != i) std::swap(order[i], order[j]);
    }
}

}  // namespace velora::core
