#include "model/checksum.hpp"

#include <array>

namespace velora {

namespace {

// The remainder of every byte value, one table lookup per byte instead of eight
// shift-and-xor rounds.
constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t remainder = byte;
        for (int bit = 0; bit < 8; ++bit)
            remainder = (remainder & 1u) ? (remainder >> 1) ^ 0xEDB88320u : remainder >> 1;
        table[byte] = remainder;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> table = make_table();

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    crc = ~crc;
    for (std::size_t k = 0; k < size; ++k) crc = table[(crc ^ data[k]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

}  // namespace velora
