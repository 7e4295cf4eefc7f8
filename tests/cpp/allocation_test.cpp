// Steady-state training must not touch the heap: the tape's arena, the entry
// list and every parameter's storage are reused from one batch to the next.
// The networks are small enough that Eigen's products stay below the sizes at
// which Eigen takes heap memory for its own blocking.

#include "core/parallel.hpp"
#include "core/random.hpp"
#include "core/tape.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/dropout_layer.hpp"
#include "layers/normalisation_layers.hpp"
#include "layers/residual.hpp"
#include "layers/sequential.hpp"
#include "model/checksum.hpp"
#include "model/model_file.hpp"
#include "objectives/loss.hpp"
#include "objectives/regularizer.hpp"
#include "optim/optimizer.hpp"

#include "counting_allocator.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    // Eigen may ask for a little more than the matrix's 6400 bytes, to align it.
    EXPECT_GE(counts.bytes, 16u + 4096 + 32 + 3 * 128 + sizeof(int) + 6400);
    EXPECT_LE(counts.bytes, 16u + 4096 + 32 + 3 * 128 + sizeof(int) + 6400 + 64);
}

TEST(CountingAllocator, PeakIsTheMostHeldAtOnce) {
    void* volatile kept = nullptr;
    const AllocationCounts counts = count_allocations([&] {
        void* first = std::malloc(1000);
        kept = first;
        void* second = std::malloc(100);
        kept = second;
        second = std::realloc(second, 3000);
        kept = second;
        std::free(first);
        std::free(second);
        kept = std::malloc(2000);
        std::free(kept);
    });
    // Whole blocks are counted: a few bytes over each size asked.
    EXPECT_GE(counts.peak_bytes, 4000u);
    EXPECT_LE(counts.peak_bytes, 4000u + 64);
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
            if (c.l2) objective += static_cast<float>(regularizer.apply({params, {}, static_cast<double>(batch)}));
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

// The blocks of tabular networks train allocation-free too: a residual block
// of batch normalisation, dropout and dense layers, then a layer normalisation,
// wide enough that their passes go to the threads in pieces.
TEST(SteadyStateTraining, TheBlocksOfTabularNetworksAllocateNothingAfterTheFirstStep) {
    constexpr int steps = 6, batch = 64, width = 300;
    core::set_seed(7);
    auto block = std::make_shared<layers::Sequential>();
    block->add(std::make_shared<layers::BatchNormLayer>(width, 0.1f, 1e-5f));
    block->add(std::make_shared<layers::DenseLayer>(width, width));
    block->add(std::make_shared<layers::ReLULayer>());
    block->add(std::make_shared<layers::DropoutLayer>(0.25f));
    layers::Sequential network;
    network.add(std::make_shared<layers::DenseLayer>(8, width));
    network.add(std::make_shared<layers::Residual>(block));
    network.add(std::make_shared<layers::LayerNormLayer>(width, 1e-5f));
    network.add(std::make_shared<layers::DenseLayer>(width, 2));
    std::mt19937 rng(8);
    const Matrix x = test::random_matrix(batch * steps, 8, rng);
    const Matrix y = test::random_matrix(batch * steps, 2, rng);
    core::MSELoss loss;
    core::Adam optimizer(0.001f);
    optimizer.set_parameters(network.parameters());
    Tape tape(true, PassMode::training, LayerState::updated);

    std::array<AllocationCounts, steps> counts;
    for (int step = 0; step < steps; ++step)
        counts[static_cast<std::size_t>(step)] = count_allocations([&] {
            tape.begin_pass(9, static_cast<std::uint64_t>(step));
            Node* input = tape.node_holding(x.middleRows(step * batch, batch));
            loss.compute(network.forward(tape, input), y.middleRows(step * batch, batch));
            tape.backward();
            optimizer.step_and_clear_gradients();
            tape.reset();
        });
    EXPECT_GT(counts[0].allocations, 0u);
    for (std::size_t k = 1; k < counts.size(); ++k) {
        EXPECT_EQ(counts[k].allocations, 0u) << "step " << k;
        EXPECT_EQ(counts[k].releases, 0u) << "step " << k;
    }
}

// ------------------------------------------------------------------ building networks

using Bytes = std::vector<std::uint8_t>;

void put_u32(Bytes& out, std::uint64_t value, int bytes = 4) {
    for (int b = 0; b < bytes; ++b) out.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
}

// A version 1 model file around `body` (layer records, network, compile block).
Bytes sealed(const Bytes& body) {
    Bytes file(core::model_file_magic, core::model_file_magic + core::model_file_magic_size);
    put_u32(file, core::model_file_version);
    put_u32(file, file.size() + 8 + body.size() + 4, 8);
    file.insert(file.end(), body.begin(), body.end());
    put_u32(file, crc32(file.data(), file.size()));
    return file;
}

void put_indices(Bytes& out, std::uint32_t count, std::uint32_t index) {
    put_u32(out, count);
    for (std::uint32_t k = 0; k < count; ++k) put_u32(out, index);
}

enum class Repeated { relu_in_network, container_in_network, relu_in_container, relu_added, container_added };

struct RepeatCase {
    const char* name;
    Repeated shape;
    std::uint32_t members;
};
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

// One layer listed `members` times, by a file (the network's own list, or a
// container record's) or by as many calls of add.
class RepeatedMembers : public ::testing::TestWithParam<RepeatCase> {
protected:
    Bytes file() const {
        const RepeatCase& c = GetParam();
        Bytes body;
        const bool in_network = c.shape != Repeated::relu_in_container;
        put_u32(body, c.shape == Repeated::relu_in_network ? 1 : 2);  // layer records
        body.push_back(2);                                            // 0: ReLU
        if (c.shape == Repeated::container_in_network) {
            body.push_back(4);  // 1: a container holding record 0
            put_indices(body, 1, 0);
        } else if (c.shape == Repeated::relu_in_container) {
            body.push_back(4);  // 1: a container listing record 0 many times
            put_indices(body, c.members, 0);
        }
        if (in_network)
            put_indices(body, c.members, c.shape == Repeated::relu_in_network ? 0 : 1);
        else
            put_indices(body, 1, 1);
        body.push_back(0);  // not compiled
        return sealed(body);
    }
};

// Growing a list by one copy of the whole list per member made such networks
// quadratic to load, unpickle or build; amortised growth copies each member a
// few times. Counted as bytes asked of the allocator: a few pointers per
// member, plus the check against cycles when the member is a container,
// whatever the count; the quadratic growth asked for 8 bytes per member per member.
TEST_P(RepeatedMembers, CopyEachMemberABoundedNumberOfTimes) {
    const RepeatCase& c = GetParam();
    const bool added = c.shape == Repeated::relu_added || c.shape == Repeated::container_added;
    const Bytes bytes = added ? Bytes{} : file();
    std::shared_ptr<core::Model> model;
    auto network = std::make_shared<layers::Sequential>();
    std::shared_ptr<core::Layer> member = std::make_shared<layers::ReLULayer>();
    if (c.shape == Repeated::container_added)
        member = std::make_shared<layers::Sequential>(std::vector<std::shared_ptr<core::Layer>>{member});

    const AllocationCounts counts = count_allocations([&] {
        if (added)
            for (std::uint32_t k = 0; k < c.members; ++k) network->add(member);
        else
            model = core::decode_model(bytes.data(), bytes.size());
    });
    if (!added) {
        ASSERT_EQ(model->predict(Matrix::Constant(1, 1, -1.0f))(0, 0), 0.0f);
    }
    const std::size_t bytes_per_member = 512;
    EXPECT_LE(counts.bytes, bytes_per_member * c.members + 65536);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatedMembers,
    ::testing::Values(RepeatCase{"relu_in_network_2e14", Repeated::relu_in_network, 1u << 14},
                      RepeatCase{"relu_in_network_2e16", Repeated::relu_in_network, 1u << 16},
                      RepeatCase{"container_in_network_2e14", Repeated::container_in_network, 1u << 14},
                      RepeatCase{"container_in_network_2e16", Repeated::container_in_network, 1u << 16},
                      RepeatCase{"relu_in_container_2e16", Repeated::relu_in_container, 1u << 16},
                      RepeatCase{"relu_added_2e16", Repeated::relu_added, 1u << 16},
                      RepeatCase{"container_added_2e16", Repeated::container_added, 1u << 16}),
    [](const auto& info) { return std::string(info.param.name); });

// A load takes one buffer of the file's size and reads the file into it: no
// growing buffer that is copied as the file comes in.
TEST(ModelFileLoad, ReadsTheFileIntoOneBufferOfItsSize) {
    core::set_seed(2);
    core::Model model;
    model.add(std::make_shared<layers::DenseLayer>(512, 512));
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("brevix_allocation_test_" + std::to_string(::getpid()) + ".brx");
    core::save_model(model, path.string());
    const std::size_t file_size = std::filesystem::file_size(path);

    std::shared_ptr<core::Model> loaded;
    const AllocationCounts counts = count_allocations([&] { loaded = core::load_model(path.string()); });
    std::filesystem::remove(path);
    // The buffer; the weights and the bias decoded from it, and their gradients;
    // a little bookkeeping.
    const std::size_t parameters = 4 * (512 * 512 + 512);
    EXPECT_GE(counts.bytes, file_size + 2 * parameters);
    EXPECT_LE(counts.bytes, file_size + 2 * parameters + 16384);
    EXPECT_EQ(loaded->layers().size(), 1u);
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

std::shared_ptr<layers::Sequential> holding(std::vector<std::shared_ptr<core::Layer>> members) {
    return std::make_shared<layers::Sequential>(std::move(members));
}

// A dense layer and two rectifiers (the second follows no dense layer, so it
// runs through a tape), applied 3 · 2⁸ times through eight containers that
// each hold the one below twice.
std::shared_ptr<layers::Sequential> shared_containers() {
    auto network = holding({std::make_shared<layers::DenseLayer>(64, 64), std::make_shared<layers::ReLULayer>(),
                            std::make_shared<layers::ReLULayer>()});
    for (int level = 0; level < 8; ++level) network = holding({network, network});
    return network;
}

// One DenseLayer(512, 512) used 24 times, each use followed by a rectifier.
std::shared_ptr<layers::Sequential> shared_dense() {
    const auto dense = std::make_shared<layers::DenseLayer>(512, 512);
    std::vector<std::shared_ptr<core::Layer>> members;
    for (int use = 0; use < 24; ++use) {
        members.push_back(dense);
        members.push_back(std::make_shared<layers::ReLULayer>());
    }
    return holding(members);
}

struct PredictMemoryCase {
    const char* name;
    std::shared_ptr<layers::Sequential> (*network)();
    Eigen::Index width;            // of the widest layer, which is also the last
    Eigen::Index distinct_floats;  // the weights of the distinct dense layers
    Eigen::Index rows;
};

class PredictMemory : public ::testing::TestWithParam<PredictMemoryCase> {};

// predict holds one layer's input and output at a time for each block of
// rows in progress, however many layers it applies and however often it
// applies one: the heap grows by the result, a few blocks of rows of the
// widest layer (walked networks go a block of up to 512 rows at a time,
// planned ones a block of up to 132 rows per thread) and, at the first call,
// each distinct dense layer's weights packed once, which it keeps for the
// next calls. (Holding a buffer per layer application, a model file of a few
// hundred bytes asked for 137 GB; packing per use, a shared layer asked for
// its weights once per use.)
TEST_P(PredictMemory, HeapGrowsByTheResultAFewBlocksOfTheWidestLayerAndThePackedWeights) {
    const PredictMemoryCase& c = GetParam();
    core::set_seed(5);
    std::mt19937 rng(6);
    const Matrix x = test::random_matrix(c.rows, c.width, rng, -1.0f, 1.0f);
    core::Model({c.network()}).predict(x);  // the pool and the threads' workspaces exist
    core::Model model({c.network()});
    Matrix result;
    const AllocationCounts first = count_allocations([&] { result = model.predict(x); });
    const AllocationCounts next = count_allocations([&] { result = model.predict(x); });
    const auto floats = [](Eigen::Index n) { return static_cast<std::size_t>(n) * sizeof(float); };
    const std::size_t walked = 4 * floats(std::min<Eigen::Index>(c.rows, 512) * c.width);
    const std::size_t planned = static_cast<std::size_t>(thread_count()) * 2 * floats(132 * c.width);
    const std::size_t bound = floats(c.rows * c.width) + std::max(walked, planned) + 65536;
    EXPECT_LE(first.peak_bytes, bound + floats(c.distinct_floats));
    EXPECT_LE(next.peak_bytes, bound);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PredictMemory,
    ::testing::Values(PredictMemoryCase{"shared_containers_one_block", shared_containers, 64, 64 * 64, 512},
                      PredictMemoryCase{"shared_containers_three_blocks", shared_containers, 64, 64 * 64, 1100},
                      PredictMemoryCase{"shared_dense_one_block", shared_dense, 512, 512 * 512, 512},
                      PredictMemoryCase{"shared_dense_two_blocks", shared_dense, 512, 512 * 512, 513}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velora
