/*
 * Turns integers, floats and matrices into bytes and back, least significant byte first whatever
 * the machine's own order. ByteWriter appends to a growing buffer, and ByteReader moves a position
 * through a block of bytes, checking what remains before it reads. Both treat an array as its rows
 * and columns, each a u32, followed by its floats, so the two must change together.
 */
#include "model/byte_codec.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace velora::core {

namespace {

// Bounds each side of a matrix and also its number of elements.
constexpr std::uint64_t max_dimension = std::numeric_limits<std::int32_t>::max();

// Copies the bits with memcpy, so each value survives exactly, and lets shifts fix the byte order:
// 1.0f has the bits 0x3F800000 and is written 00 00 80 3F. The caller provides 4 * count bytes at
// out.
void encode_floats(const float* values, std::size_t count, std::uint8_t* out) {
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t bits;
        std::memcpy(&bits, &values[k], sizeof bits);
        for (int byte = 0; byte < 4; ++byte) out[4 * k + byte] = static_cast<std::uint8_t>(bits >> (8 * byte));
    }
}

void decode_floats(const std::uint8_t* in, std::size_t count, float* values) {
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t bits = 0;
        for (int byte = 0; byte < 4; ++byte) bits |= std::uint32_t{in[4 * k + byte]} << (8 * byte);
        std::memcpy(&values[k], &bits, sizeof bits);
    }
}

}  // namespace

// Takes at most 8 bytes, as a larger shift would be undefined. The two bytes 01 02 give 0x0201,
// which is 513.
std::uint64_t read_little_endian(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int byte = 0; byte < bytes; ++byte) value |= std::uint64_t{p[byte]} << (8 * byte);
    return value;
}

// Holds the elements in the matrix's storage order and no shape, so whoever reads them back must
// supply rows and columns.
std::string float_bytes(const Matrix& m) {
    std::string bytes(4 * static_cast<std::size_t>(m.size()), '\0');
    encode_floats(m.data(), static_cast<std::size_t>(m.size()), reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

Matrix matrix_from_float_bytes(std::int64_t rows, std::int64_t cols, const char* data, std::size_t size) {
    const auto max = static_cast<std::int64_t>(max_dimension);
    // Divides instead of multiplying, so the test itself cannot overflow: for 65536 × 65536, max /
    // 65536 is 32767 and the shape is refused. Zero rows skip the division.
    if (rows < 0 || cols < 0 || rows > max || cols > max || (rows != 0 && cols > max / rows))
        throw std::invalid_argument("shape " + shape_text(rows, cols) + " is not between 0 and 2147483647 elements");
    const auto expected = static_cast<std::size_t>(rows * cols) * 4;
    if (size != expected)
        throw std::invalid_argument("a " + shape_text(rows, cols) + " array needs " + std::to_string(expected) +
                                    " bytes, got " + std::to_string(size));
    Matrix m(rows, cols);
    decode_floats(reinterpret_cast<const std::uint8_t*>(data), expected / 4, m.data());
    return m;
}

// ---------------------------------------------------------------- writing

void ByteWriter::raw(const std::uint8_t* data, std::size_t size) { bytes.insert(bytes.end(), data, data + size); }

void ByteWriter::u32(std::uint32_t value) {
    for (int byte = 0; byte < 4; ++byte) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * byte)));
}

void ByteWriter::u64(std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * byte)));
}

void ByteWriter::f32(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    u32(bits);
}

void ByteWriter::f64(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    u64(bits);
}

void ByteWriter::count(std::size_t n) {
    // Refuses a count that the cast below would silently cut to 32 bits.
    if (n > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("a model file holds at most 4294967295 entries in one list");
    u32(static_cast<std::uint32_t>(n));
}

void ByteWriter::array(const Matrix& m) {
    u32(static_cast<std::uint32_t>(m.rows()));
    u32(static_cast<std::uint32_t>(m.cols()));
    // An offset and not a pointer, since resize may move the buffer.
    const std::size_t start = bytes.size();
    bytes.resize(start + 4 * static_cast<std::size_t>(m.size()));
    encode_floats(m.data(), static_cast<std::size_t>(m.size()), bytes.data() + start);
}

// Overwrites 8 bytes already written and appends nothing, so offset + 8 must not pass the end of
// the buffer.
void ByteWriter::patch_u64(std::size_t offset, std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) bytes[offset + byte] = static_cast<std::uint8_t>(value >> (8 * byte));
}

// ---------------------------------------------------------------- reading

void ByteReader::refuse(const std::string& detail) const { throw std::invalid_argument(refusal_ + detail); }

// Called before the position moves, so a read refused here leaves the position where it was.
void ByteReader::need(std::uint64_t bytes, const std::string& what) const {
    if (bytes > remaining())
        refuse(what + " needs " + std::to_string(bytes) + " bytes, only " + std::to_string(remaining()) + " remain");
}

std::uint8_t ByteReader::u8(const std::string& what) {
    need(1, what);
    return data_[position_++];
}

std::uint32_t ByteReader::u32(const std::string& what) {
    need(4, what);
    const auto value = static_cast<std::uint32_t>(read_little_endian(data_ + position_, 4));
    position_ += 4;
    return value;
}

std::uint64_t ByteReader::u64(const std::string& what) {
    need(8, what);
    const std::uint64_t value = read_little_endian(data_ + position_, 8);
    position_ += 8;
    return value;
}

float ByteReader::f32(const std::string& what) {
    const std::uint32_t bits = u32(what);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double ByteReader::f64(const std::string& what) {
    const std::uint64_t bits = u64(what);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint32_t ByteReader::count(const std::string& what, std::uint64_t entry_size) {
    const std::uint32_t n = u32(what);
    // Checks that the bytes left can hold n entries before the caller acts on the count: 3 entries
    // of 8 bytes need 24. The entries themselves are left unread.
    need(n * entry_size, std::to_string(n) + " " + what);
    return n;
}

Matrix ByteReader::array(const std::string& what) {
    const std::uint32_t rows = u32(what + " rows");
    const std::uint32_t cols = u32(what + " columns");
    // The product is taken in 64 bits, where two 32-bit sides cannot overflow it.
    if (rows > max_dimension || cols > max_dimension || std::uint64_t{rows} * cols > max_dimension)
        refuse(what + " has shape " + shape_text(rows, cols) + ", beyond 2147483647 elements");
    const std::uint64_t bytes = std::uint64_t{rows} * cols * 4;
    // Comes before the matrix is made, so a shape that the remaining bytes cannot fill allocates
    // nothing.
    need(bytes, what + " of shape " + shape_text(rows, cols));
    Matrix m(rows, cols);
    decode_floats(data_ + position_, static_cast<std::size_t>(m.size()), m.data());
    position_ += static_cast<std::size_t>(bytes);
    return m;
}

}  // namespace velora::core
