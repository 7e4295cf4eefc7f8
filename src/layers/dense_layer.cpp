#include "layers/dense_layer.hpp"

#include "core/parallel.hpp"
#include "core/random.hpp"
#include "layers/walk.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace velora::layers {

namespace {

// A negative size is the caller's mistake, not a lack of memory: say so before
// anything is allocated.
int checked_input_size(int input_size, int output_size) {
    if (input_size < 0 || output_size < 0)
        throw std::invalid_argument("DenseLayer sizes must not be negative, got input_size " +
                                    std::to_string(input_size) + " and output_size " + std::to_string(output_size));
    return input_size;
}

}  // namespace

DenseLayer::DenseLayer(int input_size, int output_size)
    : weights(zero_matrix(checked_input_size(input_size, output_size), output_size), true),
      bias(zero_matrix(1, output_size), true) {
    initialise_weights();
}

// Glorot-uniform by an explicit mapping of each 32-bit draw, not a library
// distribution, so a seed gives the same weights bit for bit everywhere; in the
// engine's own rounding mode, whatever mode the caller is in.
void DenseLayer::initialise_weights() {
    const FixedFloatingPointMode fixed_mode;
    const auto fan_sum = static_cast<std::int64_t>(input_size()) + output_size();
    const float limit = std::sqrt(6.0f / static_cast<float>(fan_sum));
    const float low = -limit;
    const float high = limit;
    const float span = high - low;

    std::lock_guard<std::mutex> lock(core::shared_rng_mutex());
    std::mt19937& rng = core::shared_rng();
    float* w = weights.value.data();
    const Eigen::Index count = weights.value.size();
    for (Eigen::Index k = 0; k < count; ++k) {
        const float u = static_cast<float>(rng() >> 8) * 0x1p-24f;  // exact, in [0, 1 − 2⁻²⁴]
        w[k] = u * span + low;
    }
}

namespace {

void check_shape_is(const char* what, Eigen::Index expected_rows, Eigen::Index expected_cols, Eigen::Index rows,
                    Eigen::Index cols) {
    if (rows == expected_rows && cols == expected_cols) return;
    std::string message = std::string(what) + " must have shape (" + std::to_string(expected_rows) + ", " +
                          std::to_string(expected_cols) + "), got (" + std::to_string(rows) + ", " +
                          std::to_string(cols) + ")";
    // A 1-D array of n values arrives as n rows of one column.
    if (expected_rows == 1 && cols == 1 && rows == expected_cols && rows != 1)
        message += "; pass a 1-D bias as a row, for example b.reshape(1, -1)";
    throw std::invalid_argument(message);
}

}  // namespace

std::shared_ptr<core::Layer> make_dense(core::KindValues&& values) {
    return std::make_shared<DenseLayer>(std::move(values.arrays[0]), std::move(values.arrays[1]));
}

std::string dense_arrays_problem(const std::vector<Matrix>& arrays) {
    const Matrix& weights = arrays[0];
    const Matrix& bias = arrays[1];
    if (bias.rows() == 1 && bias.cols() == weights.cols()) return {};
    return "has a bias of shape " + shape_text(bias.rows(), bias.cols()) + " for weights of shape " +
           shape_text(weights.rows(), weights.cols()) + " (it must be 1x" + std::to_string(weights.cols()) + ")";
}

DenseLayer::DenseLayer(Matrix initial_weights, Matrix initial_bias)
    : weights(std::move(initial_weights), true), bias(std::move(initial_bias), true) {
    check_shape_is("DenseLayer bias", 1, weights.value.cols(), bias.value.rows(), bias.value.cols());
}

void DenseLayer::set_weights(const Eigen::Ref<const Matrix>& values) {
    check_shape_is("weights", weights.value.rows(), weights.value.cols(), values.rows(), values.cols());
    weights.value = values;
    ++weights.version;
}

void DenseLayer::set_bias(const Eigen::Ref<const Matrix>& values) {
    check_shape_is("bias", bias.value.rows(), bias.value.cols(), values.rows(), values.cols());
    bias.value = values;
    ++bias.version;
}

namespace {

// How many fork()s lie between the first process and this one: a child's is
// its parent's plus one, so a value recorded by a thread of any ancestor
// differs from the child's own.
std::atomic<std::uint64_t> fork_generation{0};
const int fork_generation_handler =
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });

// A caller waiting for the packer: packing a large layer takes milliseconds,
// a look at a packed copy that is current well under a microsecond.
void wait_a_little(unsigned polls) {
    if (polls < 64)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

}  // namespace

// One caller packs and the others wait for its copy, so concurrent predicts
// right after a write hold one packed copy between them, not one each. The
// wait is never for a holder a forked child could inherit: the holder is
// recorded with its process's fork generation, so a child that finds one of
// its parent's threads holding the copy (a thread the child does not have,
// which never lets go) packs a copy of its own for each call instead.
std::shared_ptr<const PackedWeights> DenseLayer::packed_weights() const {
    const std::uint64_t mine = fork_generation.load(std::memory_order_relaxed) + 1;
    for (unsigned polls = 0;; ++polls) {
        std::uint64_t holder = 0;
        if (packed_holder.compare_exchange_strong(holder, mine, std::memory_order_acquire)) break;
        if (holder != mine) return std::make_shared<const PackedWeights>(weights.value);
        wait_a_little(polls);
    }
    struct Release {
        std::atomic<std::uint64_t>& holder;
        ~Release() { holder.store(0, std::memory_order_release); }
    } release{packed_holder};
    if (!packed || packed_version != weights.version) {
        packed.reset();  // the stale copy goes before the new one is made
        packed = std::make_shared<const PackedWeights>(weights.value);
        packed_version = weights.version;
    }
    return packed;
}

Node* DenseLayer::forward(Tape& tape, Node* input) {
    core::check_takes(*this, input->value.cols());
    return tape.dense(input, &weights, &bias);
}

std::vector<Node*> DenseLayer::parameters() { return {&weights, &bias}; }

}  // namespace velora::layers
