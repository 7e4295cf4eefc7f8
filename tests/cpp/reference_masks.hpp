#pragma once

// Dropout's masks written out from their rule, for the tests that hold the
// tape's masks against them: element e of a layer application takes the
// 32-bit half e mod 2 of word (e mod 8) / 2 of Philox4x64-10's block for
// counter (e / 8, step, application, 0) under key (seed, 0), and is kept when
// that half is below round((1 − rate) · 2³²). philox_test.cpp holds the
// generator against NumPy's.

#include "core/philox.hpp"

#include <cmath>
#include <cstdint>

namespace velora::test {

inline std::uint32_t reference_draw(std::uint64_t seed, std::uint64_t step, std::uint64_t application,
                                    std::uint64_t element) {
    const PhiloxBlock block = philox4x64({{element / 8, step, application, 0}}, {{seed, 0}});
    const std::uint64_t word = block.word[(element % 8) / 2];
    return static_cast<std::uint32_t>(element % 2 == 0 ? word : word >> 32);
}

// What element `element` of the application is multiplied by: 1 / (1 − rate)
// in float when kept, else 0.
inline float reference_mask(std::uint64_t seed, std::uint64_t step, std::uint64_t application, std::uint64_t element,
                            float rate) {
    const double keep_below = std::floor((1.0 - static_cast<double>(rate)) * 4294967296.0 + 0.5);
    const bool kept = static_cast<double>(reference_draw(seed, step, application, element)) < keep_below;
    return kept ? 1.0f / static_cast<float>(1.0 - static_cast<double>(rate)) : 0.0f;
}

}  // namespace velora::test
