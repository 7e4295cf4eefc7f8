#pragma once

// What the tabular blocks' layers share: their refusals of bad settings,
// their initial draws from the shared generator, and the pieces of the ONNX
// nodes their settings shape.

#include "../core/parallel.hpp"
#include "../core/random.hpp"
#include "layer.hpp"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velora::layers {

// std::invalid_argument "EmbeddingLayer dim must be at least 1, got 0" unless
// low ≤ value.
inline void check_at_least(const char* kind, const char* setting, long long value, long long low) {
    if (value < low)
        throw std::invalid_argument(std::string(kind) + " " + setting + " must be at least " + std::to_string(low) +
                                    ", got " + std::to_string(value));
}

// A float setting that must be finite and above zero, and normal: the engine
// computes with subnormal floats as zeros.
inline void check_positive(const char* kind, const char* setting, float value) {
    if (value >= std::numeric_limits<float>::min() && value <= std::numeric_limits<float>::max()) return;
    char text[32];
    const std::string given(text, std::to_chars(text, text + sizeof text, value).ptr);
    throw std::invalid_argument(std::string(kind) + " " + setting +
                                " must be a finite number from 1.17549435e-38 (the smallest normal float32) up, got " +
                                given);
}

// rows × cols elements, refused as an allocation failure past the engine's limit.
inline Matrix zeros(long long rows, long long cols) { return zero_matrix(rows, cols); }

// Fills `m` element by element, in row-major order, with draw(rng) from the
// shared generator, in the engine's rounding mode.
template <typename Draw>
void draw_each(Matrix& m, Draw&& draw) {
    const FixedFloatingPointMode fixed_mode;
    std::lock_guard<std::mutex> lock(core::shared_rng_mutex());
    std::mt19937& rng = core::shared_rng();
    for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = draw(rng);
}

// U[−bound, bound): PyTorch's default initialisation of a linear layer of
// fan_in inputs, bound = 1/√fan_in, and tabm's and rtdl's.
inline void draw_rsqrt_uniform(Matrix& m, long long fan_in) {
    const float bound = static_cast<float>(1.0 / std::sqrt(static_cast<double>(fan_in)));
    draw_each(m, [bound](std::mt19937& rng) { return core::uniform_between(rng, -bound, bound); });
}

// Checks that `array` has the shape a file or a pickled state must give it.
inline void check_array_shape(const char* kind, const char* array, const Matrix& m, Eigen::Index rows,
                              Eigen::Index cols) {
    if (m.rows() != rows || m.cols() != cols)
        throw std::invalid_argument(std::string(kind) + " " + array + " must have shape " + shape_text(rows, cols) +
                                    ", got " + shape_text(m.rows(), m.cols()));
}

// ---- ONNX nodes shaped by settings ----------------------------------------------

inline core::OnnxGraphAttribute onnx_int(const char* name, long long value) {
    return {name, core::OnnxGraphAttribute::Type::integer, static_cast<double>(value), {}};
}
inline core::OnnxGraphAttribute onnx_float(const char* name, double value) {
    return {name, core::OnnxGraphAttribute::Type::number, value, {}};
}
inline core::OnnxGraphAttribute onnx_ints(const char* name, std::vector<std::int64_t> values) {
    return {name, core::OnnxGraphAttribute::Type::integers, 0.0, std::move(values)};
}
// A constant int64 vector.
inline core::OnnxGraphConstant onnx_int64s(const char* name, std::vector<std::int64_t> values) {
    const auto size = static_cast<std::int64_t>(values.size());
    return {name, {size}, {}, std::move(values)};
}
inline core::OnnxGraphConstant onnx_floats(const char* name, std::vector<std::int64_t> shape,
                                           std::vector<float> values) {
    return {name, std::move(shape), std::move(values), {}};
}

}  // namespace velora::layers
