#pragma once

#include <Eigen/Core>

#include <charconv>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace velora {

// One sample per row; every value, gradient and optimizer state is single precision.
using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Dimensions and element counts stay within a signed 32-bit range so that every
// shape can be described by two ints and every index fits one; anything larger
// (or negative) is reported as an allocation failure before storage is
// requested. Each dimension is checked on its own too: an empty matrix has no
// elements however wide it is, but its width is still handed on as an int.
inline void check_shape(Eigen::Index rows, Eigen::Index cols) {
    constexpr Eigen::Index max_elements = std::numeric_limits<std::int32_t>::max();
    if (rows < 0 || cols < 0 || rows > max_elements || cols > max_elements) throw std::bad_alloc();
    if (rows != 0 && cols > max_elements / rows) throw std::bad_alloc();
}

// Eigen keeps the storage (and its contents) when the element count is unchanged
// and otherwise frees it and takes fresh, uninitialised storage; the node arena
// depends on exactly that.
inline void resize_matrix(Matrix& m, Eigen::Index rows, Eigen::Index cols) {
    check_shape(rows, cols);
    m.resize(rows, cols);
}

// "rows x cols", as error messages name shapes.
inline std::string shape_text(Eigen::Index rows, Eigen::Index cols) {
    return std::to_string(rows) + "x" + std::to_string(cols);
}

// The shortest text that reads back as `value`, as error messages name a
// setting: 0.1, not 0.100000001.
inline std::string float_text(float value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// A request for more memory than the engine works in, refused before any is
// taken: MemoryError in Python, with the reason (pybind11 passes what() on).
class MemoryLimit : public std::bad_alloc {
public:
    explicit MemoryLimit(const std::string& reason) : reason_(reason) {}
    const char* what() const noexcept override { return reason_.what(); }

private:
    std::runtime_error reason_;  // copied without throwing, unlike a string
};

inline Matrix zero_matrix(Eigen::Index rows, Eigen::Index cols) {
    check_shape(rows, cols);
    return Matrix::Zero(rows, cols);
}

}  // namespace velora
