#pragma once

#include "../core/matrix.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velora::core {

// Little-endian bytes of numbers and float32 arrays, as model files and
// pickled states hold them.

// A matrix's elements as little-endian float32 bytes in row-major order, and
// back. matrix_from_float_bytes throws std::invalid_argument unless both
// dimensions and their product lie in 0 … 2147483647 and `size` is exactly 4
// bytes per element.
std::string float_bytes(const Matrix& m);
Matrix matrix_from_float_bytes(std::int64_t rows, std::int64_t cols, const char* data, std::size_t size);

// Appends numbers, counts and arrays to a growing buffer.
class ByteWriter {
public:
    void u8(std::uint8_t value) { bytes.push_back(value); }
    void raw(const std::uint8_t* data, std::size_t size);
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    void f32(float value);
    void f64(double value);
    // A u32 count; std::invalid_argument beyond it.
    void count(std::size_t n);
    // u32 rows, u32 cols, then the elements as float32 in row-major order.
    void array(const Matrix& m);
    // Overwrites the 8 bytes at `offset` with `value`.
    void patch_u64(std::size_t offset, std::uint64_t value);

    std::vector<std::uint8_t> bytes;
};

// Reads what ByteWriter writes, refusing to read or allocate past the end:
// every failure is a std::invalid_argument whose message starts with
// `refusal` and names `what` was being read.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size, std::string refusal)
        : data_(data), size_(size), refusal_(std::move(refusal)) {}

    std::size_t remaining() const { return size_ - position_; }
    [[noreturn]] void refuse(const std::string& detail) const;
    void need(std::uint64_t bytes, const std::string& what) const;
    std::uint8_t u8(const std::string& what);
    std::uint32_t u32(const std::string& what);
    std::uint64_t u64(const std::string& what);
    float f32(const std::string& what);
    double f64(const std::string& what);
    // A count of entries of at least `entry_size` bytes each, checked against
    // what remains so that nothing is reserved for entries that cannot be there.
    std::uint32_t count(const std::string& what, std::uint64_t entry_size);
    Matrix array(const std::string& what);

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    std::string refusal_;
};

// The `bytes` (1 to 8) little-endian bytes at p as a number.
std::uint64_t read_little_endian(const std::uint8_t* p, int bytes);

}  // namespace velora::core
