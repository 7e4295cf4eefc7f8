// Steady-state training must not touch the heap: the tape's arena, the entry
// list and every parameter's storage are reused from one batch to the next.
// The networks are small enough that Eigen's products stay below the sizes at
// which Eigen takes heap memory for its own blocking.

#include "core/random.hpp"
#include "core/tape.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/sequential.hpp"
#include "objectives/loss.hpp"
#include "objectives/regularizer.hpp"
#include "optim/optimizer.hpp"

#include "counting_allocator.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace velora {
namespace {

using test::AllocationCounts;
using test::count_allocations;

// The counter must see every way memory is taken, or a zero below means nothing.
TEST(CountingAllocator, SeesEveryAllocationFunction) {
    void* volatile kept = nullptr;  // every block escapes, so no call can be optimised away
    const AllocationCounts counts = count_allocations([&] {
        kept = std::malloc(16);
        kept = std::realloc(kept, 4096);
        std::free(kept);
        kept = std::calloc(4, 8);
        std::free(kept);
        kept = std::aligned_alloc(64, 128);
        std::free(kept);
        void* aligned = nullptr;
        if (posix_memalign(&aligned, 64, 128) == 0) kept = aligned;
        std::free(kept);
        kept = memalign(64, 128);
        std::free(kept);
        int* number = new int(5);
        kept = number;
        delete number;
        Matrix m = Matrix::Zero(40, 40);
        kept = m.data();
    });
    EXPECT_EQ(counts.allocations, 8u);
    EXPECT_EQ(counts.releases, 7u);
}

TEST(SteadyState, RecordAndResetCyclesAllocateOnlyTheFirstTime) {
    core::set_seed(3);
    layers::DenseLayer layer(8, 32);
    std::mt19937 rng(4);
    const Matrix batch = test::random_matrix(32, 8, rng);
    Tape tape(true);

    std::array<AllocationCounts, 5> cycles;
    for (AllocationCounts& cycle : cycles)
        cycle = count_allocations([&] {
            Node* input = tape.new_node(32, 8, false);
            input->value = batch;
            layer.forward(tape, input);
            tape.reset();
        });
    EXPECT_GT(cycles[0].allocations, 0u);
    for (std::size_t k = 1; k < cycles.size(); ++k) {
        EXPECT_EQ(cycles[k].allocations, 0u) << "cycle " << k;
        EXPECT_EQ(cycles[k].releases, 0u) << "cycle " << k;
    }
}

enum class LossKind { mse, softmax };
enum class OptimizerKind { sgd, adam };

struct StepCase {
    const char* name;
    std::vector<int> sizes;  // dense layer widths, an activation between each pair
    bool leaky;              // LeakyReLU instead of ReLU
    int batch;
    LossKind loss;
    OptimizerKind optimizer;
    bool l2;
    std::size_t allowed;  // the softmax loss keeps three arrays of batch length
};
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class SteadyStateTraining : public ::testing::TestWithParam<StepCase> {};

TEST_P(SteadyStateTraining, StepsAfterTheFirstAllocateNothingElse) {
    const StepCase& c = GetParam();
    constexpr int steps = 6;
    const int batch = c.batch;
    core::set_seed(5);
    layers::Sequential network;
    for (std::size_t i = 0; i + 1 < c.sizes.size(); ++i) {
        if (i > 0) {
            if (c.leaky)
                network.add(std::make_shared<layers::LeakyReLULayer>(0.01f));
            else
                network.add(std::make_shared<layers::ReLULayer>());
        }
        network.add(std::make_shared<layers::DenseLayer>(c.sizes[i], c.sizes[i + 1]));
    }
    const int inputs = c.sizes.front(), outputs = c.sizes.back();

    std::mt19937 rng(6);
    const Matrix x = test::random_matrix(batch * steps, inputs, rng);
    Matrix y = test::random_matrix(batch * steps, outputs, rng, 0.0f, 1.0f);
    if (c.loss == LossKind::softmax)
        for (Eigen::Index i = 0; i < y.rows(); ++i) y.row(i) /= y.row(i).sum();

    std::unique_ptr<core::Loss> loss;
    if (c.loss == LossKind::mse)
        loss = std::make_unique<core::MSELoss>();
    else
        loss = std::make_unique<core::SoftmaxCrossEntropyLoss>();
    std::unique_ptr<core::Optimizer> optimizer;
    if (c.optimizer == OptimizerKind::sgd)
        optimizer = std::make_unique<core::SGD>(0.01f);
    else
        optimizer = std::make_unique<core::Adam>(0.001f);
    core::L2Regularizer regularizer(0.01f);
    const std::vector<Node*> params = network.parameters();
    optimizer->set_parameters(params);
    Tape tape(true);

    std::array<AllocationCounts, steps> counts;
    std::array<float, steps> losses;
    for (int step = 0; step < steps; ++step)
        counts[static_cast<std::size_t>(step)] = count_allocations([&] {
            Node* input = tape.new_node(batch, inputs, false);
            input->value = x.middleRows(step * batch, batch);
            Node* target = tape.new_node(batch, outputs, false);
            target->value = y.middleRows(step * batch, batch);
            Node* prediction = network.forward(tape, input);
            float objective = loss->compute(prediction, target->value);
            tape.backward();
            if (c.l2) objective += regularizer.apply(params);
            optimizer->step();
            for (Node* p : params)
                if (p->requires_grad) p->grad.setZero();
            tape.reset();
            losses[static_cast<std::size_t>(step)] = objective;
        });

    EXPECT_GT(counts[0].allocations, 0u);
    for (std::size_t k = 1; k < counts.size(); ++k) {
        EXPECT_LE(counts[k].allocations, c.allowed) << "step " << k;
        EXPECT_EQ(counts[k].releases, counts[k].allocations) << "step " << k;
        EXPECT_TRUE(std::isfinite(losses[k])) << "step " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SteadyStateTraining,
    ::testing::Values(
        StepCase{"relu_mse_sgd", {8, 32, 1}, false, 32, LossKind::mse, OptimizerKind::sgd, false, 0},
        StepCase{"relu_mse_adam_l2", {8, 32, 1}, false, 32, LossKind::mse, OptimizerKind::adam, true, 0},
        StepCase{"leaky_softmax_sgd_l2", {20, 16, 10}, true, 32, LossKind::softmax, OptimizerKind::sgd, true, 3},
        StepCase{"leaky_softmax_adam", {20, 16, 10}, true, 32, LossKind::softmax, OptimizerKind::adam, false, 3},
        // The benchmark's tiny regression and its MNIST-size classifier, whose
        // products and Adam passes run on several threads, and whose first-layer
        // product packs panels larger than Eigen would put on the stack.
        StepCase{"tiny_regression", {8, 32, 32, 1}, false, 32, LossKind::mse, OptimizerKind::sgd, false, 0},
        StepCase{
            "mnist_size_classifier", {784, 256, 128, 10}, false, 64, LossKind::softmax, OptimizerKind::adam, false, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velora
