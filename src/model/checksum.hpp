#pragma once

#include <cstddef>
#include <cstdint>

namespace velora {

// CRC-32 as zlib, PNG and Ethernet compute it (reflected polynomial 0xEDB88320,
// initial value and final xor 0xFFFFFFFF): crc32("123456789") is 0xCBF43926.
// Pass the previous result as `crc` to continue over more bytes.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);

}  // namespace velora
