// predict keeps a plan of the network and each dense layer's weights packed
// from one call to the next. Every write to the weights and every new member
// of a container must reach the next predict, and threads predicting at once
// must all get the layers' bits.
#include "core/random.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/sequential.hpp"
#include "model/model.hpp"

#include "layer_rules.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace velora {
namespace {

using core::Model;
using layers::DenseLayer;
using Leaves = std::vector<std::shared_ptr<core::Layer>>;
using test::forward_by_the_rules;
using test::in_a_forked_child;
using test::same_bits;

// Three dense layers: one row's first product is shared out between threads
// for its stream of weights (300 · 440 floats), the other two leave partial
// slivers of 37 and 5 columns. Planned, or walked when a tanh comes first.
struct Network {
    std::vector<std::shared_ptr<DenseLayer>> dense;
    Leaves leaves;
    std::shared_ptr<Model> model;
};

Network network(bool walked) {
    core::set_seed(21);
    Network n;
    n.dense = {std::make_shared<DenseLayer>(300, 440), std::make_shared<DenseLayer>(440, 37),
               std::make_shared<DenseLayer>(37, 5)};
    if (walked) n.leaves.push_back(std::make_shared<layers::TanhLayer>());
    n.leaves.insert(n.leaves.end(), {n.dense[0], std::make_shared<layers::ReLULayer>(), n.dense[1],
                                     std::make_shared<layers::LeakyReLULayer>(0.1f), n.dense[2]});
    n.model = std::make_shared<Model>(n.leaves);
    return n;
}

// One row, and 140 rows: two blocks, one for each of two threads.
std::vector<Matrix> inputs() {
    std::mt19937 rng(22);
    return {test::random_matrix(1, 300, rng), test::random_matrix(140, 300, rng)};
}

void fit_with(Model& model, std::shared_ptr<core::Optimizer> optimizer, int outputs) {
    model.compile(std::move(optimizer), std::make_shared<core::MSELoss>(), nullptr);
    std::mt19937 rng(23);
    model.fit(test::random_matrix(64, 300, rng), test::random_matrix(64, outputs, rng), 2, 16, 0.0f, 10, false);
}

Matrix shifted(const Matrix& m) { return m.array() + 0.01f; }

struct Write {
    const char* name;
    void (*apply)(Network&);
};

const Write writes[] = {
    {"set_weights_first", [](Network& n) { n.dense[0]->set_weights(shifted(n.dense[0]->get_weights())); }},
    {"set_weights_last", [](Network& n) { n.dense[2]->set_weights(shifted(n.dense[2]->get_weights())); }},
    {"set_bias", [](Network& n) { n.dense[1]->set_bias(shifted(n.dense[1]->get_bias())); }},
    {"sgd", [](Network& n) { fit_with(*n.model, std::make_shared<core::SGD>(0.05f), 5); }},
    {"sgd_momentum", [](Network& n) { fit_with(*n.model, std::make_shared<core::SGD>(0.05f, 0.9f), 5); }},
    {"sgd_nesterov", [](Network& n) { fit_with(*n.model, std::make_shared<core::SGD>(0.05f, 0.9f, true), 5); }},
    {"adam", [](Network& n) { fit_with(*n.model, std::make_shared<core::Adam>(0.01f), 5); }},
    {"adam_combined_step",
     [](Network& n) { fit_with(*n.model, std::make_shared<core::Adam>(0.01f, 0.9f, 0.999f, 1e-8f, true), 5); }},
    {"another_model_holding_the_first_layer_fits",
     [](Network& n) {
         Model other({n.dense[0]});
         fit_with(other, std::make_shared<core::SGD>(0.05f), 440);
     }},
};

void PrintTo(const Write& write, std::ostream* out) { *out << write.name; }

class EveryWrite : public ::testing::TestWithParam<std::tuple<Write, bool>> {};

// The write comes after predicts that made the plan and the packed weights.
TEST_P(EveryWrite, ReachesTheNextPredict) {
    const auto [write, walked] = GetParam();
    Network n = network(walked);
    const std::vector<Matrix> xs = inputs();
    std::vector<Matrix> before;
    for (const Matrix& x : xs) before.push_back(n.model->predict(x));
    write.apply(n);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const Matrix after = n.model->predict(xs[i]);
        EXPECT_FALSE(same_bits(before[i], after)) << "the write changed no result, so the case shows nothing";
        EXPECT_TRUE(same_bits(forward_by_the_rules(n.leaves, xs[i]), after)) << xs[i].rows() << " rows";
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, EveryWrite, ::testing::Combine(::testing::ValuesIn(writes), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<Write>(info.param).name) +
                                    (std::get<bool>(info.param) ? "_walked" : "_planned");
                         });

// A parametric activation's mix reaches the next predict: a predict before the
// mix has its width computes with ones (walked), one after the model gives it
// its width fuses it into the product before it (planned), and a fit's steps
// reach the one after.
TEST(PredictionCache, AParametricActivationsMixReachesTheNextPredict) {
    core::set_seed(27);
    auto first = std::make_shared<DenseLayer>(6, 7), second = std::make_shared<DenseLayer>(7, 3);
    auto gelu = std::make_shared<layers::GELULayer>(true);
    const Leaves leaves{first, gelu, second};
    Model model(leaves);
    std::mt19937 rng(28);
    const Matrix x = test::random_matrix(200, 6, rng);
    EXPECT_TRUE(same_bits(forward_by_the_rules(leaves, x), model.predict(x)));
    EXPECT_TRUE(gelu->awaits_width());
    model.compile(std::make_shared<core::Adam>(0.05f), std::make_shared<core::MSELoss>(), nullptr);
    EXPECT_FALSE(gelu->awaits_width());
    EXPECT_TRUE(same_bits(forward_by_the_rules(leaves, x), model.predict(x)));
    model.fit(x, test::random_matrix(200, 3, rng), 2, 50, 0.0f, 10, false);
    EXPECT_FALSE(gelu->parameters()[0]->value.isApprox(Matrix::Ones(1, 7)));
    EXPECT_TRUE(same_bits(forward_by_the_rules(leaves, x), model.predict(x)));
}

// A container's new member reaches the next predict of every model holding
// it, the plan giving way to the walk once a layer cannot be planned.
TEST(PredictionCache, ANewMemberReachesTheNextPredict) {
    core::set_seed(25);
    auto first = std::make_shared<DenseLayer>(6, 7), second = std::make_shared<DenseLayer>(7, 3);
    auto relu = std::make_shared<layers::ReLULayer>();
    auto leaky = std::make_shared<layers::LeakyReLULayer>(0.1f);
    auto nested = std::make_shared<layers::Sequential>(Leaves{first});
    Model model({nested, relu});
    Model other({nested});
    std::mt19937 rng(26);
    const Matrix x = test::random_matrix(200, 6, rng);
    EXPECT_TRUE(same_bits(forward_by_the_rules({first, relu}, x), model.predict(x)));
    EXPECT_TRUE(same_bits(forward_by_the_rules({first}, x), other.predict(x)));

    nested->add(second);
    EXPECT_TRUE(same_bits(forward_by_the_rules({first, second, relu}, x), model.predict(x)));
    EXPECT_TRUE(same_bits(forward_by_the_rules({first, second}, x), other.predict(x)));

    model.add(leaky);  // follows an activation: walked from now on
    EXPECT_TRUE(same_bits(forward_by_the_rules({first, second, relu, leaky}, x), model.predict(x)));
}

// Threads predicting with one model at once, starting before its plan and
// packed weights exist, all get the layers' bits, while another thread trains
// a model that shares nothing with it.
TEST(PredictionCache, ThreadsPredictingAtOnceAllGetTheLayersBits) {
    Network n = network(false);
    Network unrelated = network(false);
    const std::vector<Matrix> xs = inputs();
    std::vector<Matrix> expected;
    for (const Matrix& x : xs) expected.push_back(forward_by_the_rules(n.leaves, x));

    constexpr int predicting = 4, calls = 12;
    std::atomic<bool> go{false};
    std::vector<int> wrong(predicting, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < predicting; ++t)
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int call = 0; call < calls; ++call) {
                const std::size_t i = static_cast<std::size_t>(t + call) % xs.size();
                if (!same_bits(expected[i], n.model->predict(xs[i]))) ++wrong[static_cast<std::size_t>(t)];
            }
        });
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int fit = 0; fit < 3; ++fit) fit_with(*unrelated.model, std::make_shared<core::Adam>(0.01f), 5);
    });
    go = true;
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < predicting; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

// One packed copy, kept from call to call; a write to the weights, by a
// setter or an optimizer's step, makes the next call pack them afresh. The
// bias is not packed.
TEST(PredictionCache, ADenseLayerKeepsOnePackedCopyUntilItsWeightsChange) {
    DenseLayer layer(40, 50);
    const std::shared_ptr<const PackedWeights> first = layer.packed_weights();
    EXPECT_EQ(first, layer.packed_weights());
    layer.set_bias(Matrix::Ones(1, 50));
    EXPECT_EQ(first, layer.packed_weights());
    layer.set_weights(layer.get_weights());
    const std::shared_ptr<const PackedWeights> second = layer.packed_weights();
    EXPECT_NE(first, second);

    core::SGD sgd(0.1f);
    sgd.set_parameters(layer.parameters());
    sgd.step();
    EXPECT_NE(second, layer.packed_weights());
}

// Threads asking at once right after a write share one packed copy: one packs
// it while the others wait, instead of each packing a copy of its own (twelve
// threads predicting with a 256 MB layer held 3 GB).
TEST(PredictionCache, ThreadsAskingAtOnceAfterAWriteShareOnePackedCopy) {
    DenseLayer layer(1024, 1024);
    constexpr std::size_t callers = 8;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        layer.set_weights(layer.get_weights());
        std::vector<std::shared_ptr<const PackedWeights>> got(callers);
        std::atomic<std::size_t> ready{0};
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < callers; ++t)
            threads.emplace_back([&, t] {
                ++ready;
                while (ready < callers) std::this_thread::yield();
                got[t] = layer.packed_weights();
            });
        for (std::thread& thread : threads) thread.join();
        for (const std::shared_ptr<const PackedWeights>& copy : got) EXPECT_EQ(copy, got[0]);
        EXPECT_EQ(got[0], layer.packed_weights());
    }
}

// A child forked while another thread is making a cached value (its lock
// held, by a thread the child does not have) still gets the value.
TEST(PredictionCache, AChildForkedWhileAValueIsMadeStillGetsOne) {
    layers::StructureCache<int> cache;
    std::atomic<bool> making{false};
    std::thread maker([&] {
        cache.get([&] {
            making = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return std::make_shared<const int>(1);
        });
    });
    while (!making) std::this_thread::yield();
    EXPECT_EQ(in_a_forked_child([&] { return *cache.get([] { return std::make_shared<const int>(2); }) == 2 ? 0 : 1; }),
              0);
    maker.join();
    EXPECT_EQ(*cache.get([] { return std::make_shared<const int>(3); }), 1);

    // A dense layer's packed weights: the children fork while a thread packs
    // a large layer's weights afresh again and again.
    DenseLayer layer(1024, 1024);
    std::atomic<bool> stop{false};
    std::thread packer([&] {
        while (!stop) {
            layer.set_weights(layer.get_weights());
            layer.packed_weights();
        }
    });
    for (int child = 0; child < 10; ++child) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_EQ(in_a_forked_child([&] { return layer.packed_weights() ? 0 : 1; }), 0) << "child " << child;
    }
    stop = true;
    packer.join();
}

}  // namespace
}  // namespace velora
