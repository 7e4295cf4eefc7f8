#include "core/random.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "model/model.hpp"

#include "layer_rules.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velora {
namespace {

using core::Model;
using layers::DenseLayer;
using test::forward_by_the_rules;
using test::message_of;
using test::PassThrough;
using test::same_bits;

std::shared_ptr<core::Optimizer> sgd() { return std::make_shared<core::SGD>(0.05f); }
std::shared_ptr<core::Loss> mse() { return std::make_shared<core::MSELoss>(); }

TEST(Model, CompileNeedsAnOptimizerAndALoss) {
    struct Case {
        std::shared_ptr<core::Optimizer> optimizer;
        std::shared_ptr<core::Loss> loss;
    };
    for (const Case& c : {Case{nullptr, mse()}, Case{sgd(), nullptr}, Case{nullptr, nullptr}}) {
        Model model;
        model.add(std::make_shared<DenseLayer>(2, 1));
        EXPECT_EQ(message_of<std::invalid_argument>([&] { model.compile(c.optimizer, c.loss, nullptr); }),
                  "Optimizer and loss function must be provided.");
        // Still uncompiled.
        EXPECT_EQ(message_of<std::runtime_error>(
                      [&] { model.fit(Matrix::Zero(4, 2), Matrix::Zero(4, 1), 1, 2, 0, 1, false); }),
                  "Model must be compiled before fitting.");
    }
}

TEST(Model, FitChecksItsArgumentsInOrder) {
    Model uncompiled;
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { uncompiled.fit(Matrix::Zero(10, 2), Matrix::Zero(9, 1), 1, 0, 0, 1, false); }),
              "Model must be compiled before fitting.");

    Model model;
    model.add(std::make_shared<DenseLayer>(2, 1));
    model.compile(sgd(), mse(), nullptr);
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { model.fit(Matrix::Zero(10, 2), Matrix::Zero(9, 1), 1, 4, 0, 1, false); }),
              "Number of samples in X and y must match.");
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { model.fit(Matrix::Zero(10, 2), Matrix::Zero(10, 1), 1, 0, 0, 1, false); }),
              "batch_size must be at least 1");
}

TEST(Model, EmptyModelPredictsItsInput) {
    std::mt19937 rng(1);
    const Matrix x = test::random_matrix(5, 3, rng);
    EXPECT_TRUE(same_bits(x, Model().predict(x)));
}

// Networks that predict through one product per dense layer (bias and
// activation in its last write), layers that need the tape (an activation
// that follows no dense layer, a layer of the program's own) and any mix of
// the two give the passes' bits, across predict's blocks of 512 rows, nested
// containers included.
TEST(Model, PredictsTheBitsOfTheLayersRules) {
    core::set_seed(3);
    auto dense = [](int in, int out) { return std::make_shared<DenseLayer>(in, out); };
    auto relu = [] { return std::make_shared<layers::ReLULayer>(); };
    auto leaky = [] { return std::make_shared<layers::LeakyReLULayer>(0.1f); };
    auto tanh = [] { return std::make_shared<layers::TanhLayer>(); };
    auto sigmoid = [] { return std::make_shared<layers::SigmoidLayer>(); };
    using Leaves = std::vector<std::shared_ptr<core::Layer>>;
    const std::vector<Leaves> networks = {
        {dense(6, 40), relu(), dense(40, 33), leaky(), dense(33, 5)},
        {dense(6, 3)},
        {relu(), dense(6, 5)},
        {dense(6, 7), relu(), relu(), dense(7, 2)},
        {dense(6, 7), relu(), leaky()},
        {dense(6, 40), tanh(), dense(40, 33), sigmoid(), dense(33, 5), tanh()},
        {tanh(), dense(6, 5), sigmoid()},
        {dense(6, 7), sigmoid(), tanh(), dense(7, 2)},
        {relu(), leaky()},
        {std::make_shared<PassThrough>(), dense(6, 7), std::make_shared<PassThrough>(), relu(), leaky(), dense(7, 3),
         std::make_shared<PassThrough>()},
        {leaky(), dense(6, 4), relu(), tanh(), dense(4, 4), dense(4, 2), sigmoid()},
    };
    std::mt19937 rng(4);
    const Matrix x = test::random_matrix(1100, 6, rng, -2.0f, 2.0f);
    for (std::size_t n = 0; n < networks.size(); ++n) {
        const Leaves& leaves = networks[n];
        Model flat(leaves);
        EXPECT_TRUE(same_bits(forward_by_the_rules(leaves, x), flat.predict(x))) << "network " << n;
        // The first layer in a container of its own.
        auto nested = std::make_shared<layers::Sequential>(Leaves(leaves.begin(), leaves.begin() + 1));
        Leaves outer{nested};
        outer.insert(outer.end(), leaves.begin() + 1, leaves.end());
        Model holding_a_container(outer);
        EXPECT_TRUE(same_bits(forward_by_the_rules(leaves, x), holding_a_container.predict(x))) << "network " << n;
    }
}

// A layer of a program's own that gives twice as many features as it takes.
class Widening : public core::Layer {
public:
    Node* forward(Tape& tape, Node* input) override {
        const Matrix& x = input->value;
        Node* out = tape.new_node(static_cast<int>(x.rows()), static_cast<int>(2 * x.cols()), false);
        out->value << x, x;
        return out;
    }
    std::vector<Node*> parameters() override { return {}; }
};

// The network's check of widths ends at a layer it does not know; a dense
// layer after it that does not fit what it gives is refused, not read past.
TEST(Model, PredictRefusesADenseLayerThatDoesNotFitALayerOfTheProgramsOwn) {
    auto dense = [](int in, int out) { return std::make_shared<DenseLayer>(in, out); };
    using Leaves = std::vector<std::shared_ptr<core::Layer>>;
    for (const Leaves& leaves : {Leaves{std::make_shared<Widening>(), dense(3, 2)},
                                 Leaves{std::make_shared<Widening>(), dense(3, 2), dense(2, 2)}}) {
        Model model(leaves);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { model.predict(Matrix::Ones(600, 3)); }),
                  "DenseLayer expects 3 input features, got 6");
    }
    Model fitting({std::make_shared<Widening>(), dense(6, 2)});
    EXPECT_EQ(fitting.predict(Matrix::Ones(2, 3)).cols(), 2);
}

// Fails after the backward pass has written the gradients.
class FailingRegularizer : public core::Regularizer {
public:
    double apply(const core::PenaltyScope&) override { throw std::runtime_error("penalty failed"); }
};

// A fit that fails part-way leaves the values as they were and no gradient
// behind for the next fit to build on.
TEST(Model, FailedFitLeavesTheParametersAsTheyWere) {
    struct Case {
        const char* name;
        std::shared_ptr<core::Regularizer> regularizer;
        Eigen::Index x_width;
    };
    for (const Case& c : {Case{"wrong_input_width", std::make_shared<core::L2Regularizer>(0.1f), 4},
                          Case{"failing_regularizer", std::make_shared<FailingRegularizer>(), 3}}) {
        SCOPED_TRACE(c.name);
        const auto layer = std::make_shared<DenseLayer>(3, 2);
        Model model;
        model.add(layer);
        model.compile(std::make_shared<core::Adam>(0.1f), mse(), c.regularizer);
        const Matrix weights = layer->get_weights(), bias = layer->get_bias();

        EXPECT_ANY_THROW(model.fit(Matrix::Ones(8, c.x_width), Matrix::Ones(8, 2), 3, 4, 0, 5, false));
        EXPECT_TRUE(same_bits(weights, layer->get_weights()));
        EXPECT_TRUE(same_bits(bias, layer->get_bias()));
        for (const Node* p : layer->parameters()) EXPECT_TRUE(p->grad.isZero(0.0f));
    }
}

// Adds no penalty, and fails on its call number `failing_call` (1-based).
class RegularizerFailingAtCall : public core::Regularizer {
public:
    explicit RegularizerFailingAtCall(int failing_call) : failing_call_(failing_call) {}
    double apply(const core::PenaltyScope&) override {
        if (++calls_ == failing_call_) throw std::runtime_error("penalty failed");
        return 0.0;
    }

private:
    int failing_call_;
    int calls_ = 0;
};

// Zero weights that never move (learning rate 0) predict 0 for targets of ones
// in two columns, so every pass's loss is exactly 2: a record's length counts
// the passes run and its values are known without the engine.
TEST(Model, EpochLossesRecordThePassesOfTheLatestFit) {
    const auto layer = std::make_shared<DenseLayer>(3, 2);
    layer->set_weights(Matrix::Zero(3, 2));
    Model model;
    model.add(layer);
    model.compile(std::make_shared<core::SGD>(0.0f), mse(), nullptr);
    const Matrix x = Matrix::Ones(4, 3), y = Matrix::Ones(4, 2);
    EXPECT_TRUE(model.epoch_losses().empty());

    model.fit(x, y, 3, 4, 0.0f, 10, false);
    EXPECT_EQ(model.epoch_losses(), std::vector<float>({2.0f, 2.0f, 2.0f}));
    EXPECT_EQ(model.per_sample_epoch_losses(), model.epoch_losses());
    // Early stopping: the first pass improves on +infinity, the second does not.
    model.fit(x, y, 5, 4, 0.0f, 1, false);
    EXPECT_EQ(model.epoch_losses(), std::vector<float>({2.0f, 2.0f}));

    // Refused, or no pass run: the record stays.
    EXPECT_ANY_THROW(model.fit(x, Matrix::Ones(3, 2), 5, 4, 0.0f, 10, false));
    EXPECT_ANY_THROW(model.fit(Matrix::Ones(4, 5), y, 5, 4, 0.0f, 10, false));
    model.fit(x, y, 0, 4, 0.0f, 10, false);
    EXPECT_EQ(model.epoch_losses().size(), 2u);

    // Failing in the fourth pass (one batch per pass): the three completed passes remain.
    model.compile(std::make_shared<core::SGD>(0.0f), mse(), std::make_shared<RegularizerFailingAtCall>(4));
    EXPECT_ANY_THROW(model.fit(x, y, 10, 4, 0.0f, 10, false));
    EXPECT_EQ(model.epoch_losses(), std::vector<float>({2.0f, 2.0f, 2.0f}));
    EXPECT_EQ(model.per_sample_epoch_losses(), model.epoch_losses());
}

// Two passes of momentum SGD from the same start, the penalty replaced between
// them or not. Replacing it by an equal one must give the bits of keeping it (the
// velocities carry over, where compile would restart them); removing it must
// change the second step.
TEST(Model, SetRegularizerKeepsTheOptimizersState) {
    const Matrix x = (Matrix(4, 2) << 1, 2, -1, 0.5f, 0.25f, -3, 2, 1).finished();
    const Matrix y = (Matrix(4, 1) << 1, -1, 0.5f, 2).finished();
    const Matrix start_weights = (Matrix(2, 1) << 0.3f, -0.7f).finished();
    core::FitOptions in_order;
    in_order.shuffle = false;
    const auto penalty = [] { return std::make_shared<core::L2Regularizer>(0.5f, true); };
    struct Case {
        const char* name;
        bool replace;
        std::shared_ptr<core::Regularizer> replacement;
        bool same_as_kept;
    };
    Matrix kept;
    for (const Case& c : {Case{"kept", false, nullptr, true}, Case{"replaced_by_an_equal_one", true, penalty(), true},
                          Case{"removed", true, nullptr, false}}) {
        SCOPED_TRACE(c.name);
        const auto layer = std::make_shared<DenseLayer>(start_weights, Matrix::Zero(1, 1));
        Model model;
        model.add(layer);
        model.compile(std::make_shared<core::SGD>(0.1f, 0.9f), mse(), penalty());
        model.fit(x, y, 1, 4, 0.0f, 10, false, in_order);
        if (c.replace) model.set_regularizer(c.replacement);
        model.fit(x, y, 1, 4, 0.0f, 10, false, in_order);
        if (kept.size() == 0) kept = layer->get_weights();
        EXPECT_EQ(static_cast<bool>(same_bits(kept, layer->get_weights())), c.same_as_kept);
    }

    Model uncompiled;
    uncompiled.add(std::make_shared<DenseLayer>(start_weights, Matrix::Zero(1, 1)));
    EXPECT_EQ(message_of<std::runtime_error>([&] { uncompiled.set_regularizer(penalty()); }),
              "Model must be compiled before its regularizer is replaced.");
}

// ---- sample weights and row orders ---------------------------------------------

struct WeightCase {
    const char* name;
    core::SampleWeightInput given;
    const char* message;  // empty: taken
};

// One weight per row of 3, or the message scikit-learn's _check_sample_weight gives.
TEST(SampleWeights, AreTakenAndRefusedAsScikitLearnTakesAndRefusesThem) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<WeightCase> cases = {
        {"per_row", {false, {1, -2, 0}, {3}}, ""},
        {"scalar", {true, {0.5}, {}}, ""},
        {"nan_first", {false, {inf, nan, 1}, {3}}, "Input sample_weight contains NaN."},
        {"infinity",
         {false, {1, 1, -inf}, {3}, "float32"},
         "Input sample_weight contains infinity or a value too large for dtype('float32')."},
        {"three_dims_before_nan",
         {false, {nan, 1, 1}, {3, 1, 1}},
         "Found array with dim 3, while dim <= 2 is required."},
        {"no_rows", {false, {}, {0}}, "Found array with 0 sample(s) (shape=(0,)) while a minimum of 1 is required."},
        {"no_columns",
         {false, {}, {3, 0}},
         "Found array with 0 feature(s) (shape=(3, 0)) while a minimum of 1 is required."},
        {"two_dims",
         {false, {1, 1, 1}, {3, 1}},
         "Sample weights must be 1D array or scalar, got 2D array. Expected either a scalar value or a 1D array "
         "of length 3."},
        {"zero_dims",
         {false, {1}, {}},
         "Sample weights must be 1D array or scalar, got 0D array. Expected either a scalar value or a 1D array "
         "of length 3."},
        {"too_short", {false, {1, 1}, {2}}, "sample_weight.shape == (2,), expected (3,)!"},
        {"all_zero", {false, {0, -0.0, 0}, {3}}, "Sample weights must contain at least one non-zero number."},
        {"zero_scalar", {true, {0}, {}}, "Sample weights must contain at least one non-zero number."},
        {"nan_scalar", {true, {nan}, {}}, "sample_weight must be a finite number, got nan"},
        {"values_not_of_the_shape", {false, {1, 1}, {3}}, "sample weights of shape (3,) cannot hold 2 values"},
        // brevix's own: a loss divides by the weights' sum.
        {"magnitudes_sum_to_the_largest_double",
         {false, {std::numeric_limits<double>::max() / 2, -std::numeric_limits<double>::max() / 2, 0}, {3}},
         ""},
        {"magnitudes_overflow",
         {false, {1e308, -1e308, 1}, {3}},
         "Sample weights must add up within float64's range, but their magnitudes sum to inf; scale them down."},
    };
    for (const WeightCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.message == '\0') {
            const std::vector<double> weights = core::check_sample_weights(c.given, 3);
            EXPECT_EQ(weights, c.given.scalar ? std::vector<double>(3, c.given.values[0]) : c.given.values);
        } else {
            EXPECT_EQ(message_of<std::invalid_argument>([&] { core::check_sample_weights(c.given, 3); }), c.message);
        }
    }
}

TEST(RowOrder, MustListEveryRowOnce) {
    core::check_row_order({2, 0, 1}, 3);
    core::check_row_order({}, 0);
    const std::vector<std::pair<std::vector<std::int64_t>, const char*>> refused = {
        {{0, 1}, "order must list each of the 3 rows once, but it has 2 entries"},
        {{0, 1, 3}, "order[2] is 3, not a row index in 0 ... 2"},
        {{0, -1, 2}, "order[1] is -1, not a row index in 0 ... 2"},
        {{1, 0, 1}, "order lists row 1 twice, at order[0] and order[2]; it must list each row once"},
    };
    for (const auto& [order, message] : refused)
        EXPECT_EQ(message_of<std::invalid_argument>([&] { core::check_row_order(order, 3); }), message);
}

// Bad options, and a fit that could only take steps of nothing, or none, are
// refused before anything trains or is drawn; a fit that can step is taken.
TEST(Model, FitRefusesBadOptionsAndFitsThatWouldTrainNothingBeforeTraining) {
    const auto weighted = [](std::vector<double> weights, bool shuffle, std::vector<std::int64_t> order = {}) {
        core::FitOptions options;
        options.shuffle = shuffle;
        if (!order.empty()) options.order = std::move(order);
        options.sample_weight = core::SampleWeightInput{false, weights, {static_cast<std::int64_t>(weights.size())}};
        return options;
    };
    core::FitOptions short_order;
    short_order.order = std::vector<std::int64_t>{0, 1, 2};
    const std::string no_step = "the sample weights of every batch sum to zero, so no batch would take a step";
    struct Case {
        const char* name;
        Eigen::Index rows;
        int batch_size;
        core::FitOptions options;
        std::string refusal;  // empty: trains
    };
    const Case cases[] = {
        {"order_of_three_rows", 4, 2, short_order, "order must list each of the 4 rows once, but it has 3 entries"},
        {"weights_of_three_rows", 4, 2, weighted({1, 1, 1}, true), "sample_weight.shape == (3,), expected (4,)!"},
        {"no_rows", 0, 2, {}, "X has no rows; a fit needs at least one to train on"},
        {"every_batch_weighs_zero_in_order", 4, 2, weighted({1, -1, 1, -1}, false), no_step},
        {"every_batch_weighs_zero_in_the_given_order", 4, 2, weighted({1, 1, -1, -1}, true, {0, 2, 3, 1}), no_step},
        {"one_shuffled_batch_of_every_row_weighs_zero", 4, 4, weighted({1, -1, 1, -1}, true), no_step},
        {"weights_overflow", 4, 2, weighted({1e308, 1e308, 1, 1}, false),
         "Sample weights must add up within float64's range, but their magnitudes sum to inf; scale them down."},
        {"one_batch_of_two_weighs_zero", 4, 2, weighted({1, -1, 1, 1}, false), ""},
        {"shuffled_batches_may_step", 4, 2, weighted({1, -1, 1, -1}, true), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::set_seed(9);
        const auto layer = std::make_shared<DenseLayer>(2, 1);
        Model model;
        model.add(layer);
        model.compile(sgd(), mse(), nullptr);
        const Matrix weights = layer->get_weights();
        const Matrix x = Matrix::Ones(c.rows, 2), y = Matrix::Ones(c.rows, 1);
        if (c.refusal.empty()) {
            model.fit(x, y, 3, c.batch_size, 0, 5, false, c.options);
            EXPECT_FALSE(same_bits(weights, layer->get_weights()));
            continue;
        }
        EXPECT_EQ(message_of<std::invalid_argument>([&] { model.fit(x, y, 3, c.batch_size, 0, 5, false, c.options); }),
                  c.refusal);
        EXPECT_TRUE(same_bits(weights, layer->get_weights()));
        EXPECT_TRUE(model.epoch_losses().empty());
        std::mt19937 expected(9);
        expected.discard(2);  // the layer's two weights
        const std::lock_guard<std::mutex> lock(core::shared_rng_mutex());
        EXPECT_EQ(core::shared_rng()(), expected());
    }
}

// Weights +1, −1, +1, −1 in shuffled batches of two: a pass whose batches each
// pair +1 with −1 steps nothing and has no loss, NaN in both records; a pass
// pairing equal weights reports the loss of its rows (1 each: the weights stay
// 0 at a learning rate of 0).
TEST(Model, AShuffledPassThatStepsNothingHasNaNLosses) {
    core::set_seed(3);
    const auto layer = std::make_shared<DenseLayer>(Matrix::Zero(2, 1), Matrix::Zero(1, 1));
    Model model;
    model.add(layer);
    model.compile(std::make_shared<core::SGD>(0.0f), mse(), nullptr);
    core::FitOptions options;
    options.sample_weight = core::SampleWeightInput{false, {1, -1, 1, -1}, {4}};
    model.fit(Matrix::Ones(4, 2), Matrix::Ones(4, 1), 30, 2, 0, 100, false, options);
    ASSERT_EQ(model.epoch_losses().size(), 30u);
    int stepped = 0, idle = 0;
    for (std::size_t pass = 0; pass < 30; ++pass) {
        const float mean = model.epoch_losses()[pass], per_sample = model.per_sample_epoch_losses()[pass];
        if (std::isnan(mean)) {
            ++idle;
            EXPECT_TRUE(std::isnan(per_sample)) << "pass " << pass;
        } else {
            ++stepped;
            EXPECT_EQ(mean, 1.0f) << "pass " << pass;
            EXPECT_FALSE(std::isnan(per_sample)) << "pass " << pass;
        }
    }
    EXPECT_GT(stepped, 0);
    EXPECT_GT(idle, 0);
}

// A container applying `leaf` 2^levels times, through `levels` nested containers.
std::shared_ptr<layers::Sequential> doubled(std::shared_ptr<core::Layer> leaf, int levels) {
    auto block = std::make_shared<layers::Sequential>();
    block->add(std::move(leaf));
    for (int level = 0; level < levels; ++level) {
        auto outer = std::make_shared<layers::Sequential>();
        outer->add(block);
        outer->add(block);
        block = outer;
    }
    return block;
}

// loss_and_gradients works through 1024 rows at a time, fewer where their
// forward pass would hold more than 1 GiB: 4 bytes of each row's input, and 8
// (an output with its gradient) for each width a layer application gives. A
// few hundred bytes of shared containers apply a layer a million times.
TEST(Model, LossAndGradientsTakeAsManyRowsAtATimeAsFitAGibibyte) {
    constexpr std::uint64_t gibibyte = std::uint64_t{1} << 30;
    const auto rows_for = [&](std::uint64_t bytes_per_row) {
        return static_cast<Eigen::Index>(std::min<std::uint64_t>(1024, gibibyte / bytes_per_row));
    };
    layers::Sequential empty;
    // A row of exactly 1 MiB fits 1024 times; 4 bytes more, 1023 times.
    EXPECT_EQ(core::objective_rows_per_block(empty, 1 << 18), 1024);
    EXPECT_EQ(core::objective_rows_per_block(empty, (1 << 18) + 1), 1023);

    layers::Sequential small;
    small.add(std::make_shared<DenseLayer>(4, 8));
    small.add(std::make_shared<layers::ReLULayer>());
    small.add(std::make_shared<DenseLayer>(8, 2));
    EXPECT_EQ(core::objective_rows_per_block(small, 4), 1024);

    // 2^10 applications of a rectifier on 256 features, after a dense layer of 256 outputs.
    layers::Sequential wide;
    wide.add(std::make_shared<DenseLayer>(3, 256));
    wide.add(doubled(std::make_shared<layers::ReLULayer>(), 10));
    EXPECT_EQ(core::objective_rows_per_block(wide, 3), rows_for(3 * 4 + (1 + 1024) * 256 * 8));

    // 2^20 applications on 200 features need 1.6 GB for one row: refused before anything is made.
    layers::Sequential deep;
    deep.add(doubled(std::make_shared<layers::ReLULayer>(), 20));
    EXPECT_EQ(core::objective_rows_per_block(deep, 64), rows_for(64 * 4 + (std::uint64_t{1} << 20) * 64 * 8));
    EXPECT_EQ(message_of<std::bad_alloc>([&] { core::objective_rows_per_block(deep, 200); }),
              "loss_and_gradients needs 1677722400 bytes for each row of X: its forward pass applies 1048576 "
              "layers and keeps each output with its gradient, more than the 1073741824 bytes it works in "
              "(containers shared at many places multiply the applications)");
}

float mean_squared_error(Model& model, const Matrix& x, const Matrix& y) {
    return (model.predict(x) - y).squaredNorm() / static_cast<float>(x.rows());
}

TEST(Model, TrainingReducesTheLoss) {
    core::set_seed(2024);
    std::mt19937 rng(7);
    const Matrix x = test::random_matrix(64, 2, rng);
    Matrix y(64, 1);
    for (int i = 0; i < 64; ++i) y(i, 0) = x(i, 0) * x(i, 0) - 0.5f * x(i, 1);

    // Compiled before the layers are added: they must be trained all the same.
    Model model;
    model.compile(std::make_shared<core::Adam>(0.01f), mse(), nullptr);
    model.add(std::make_shared<DenseLayer>(2, 16));
    model.add(std::make_shared<layers::ReLULayer>());
    model.add(std::make_shared<DenseLayer>(16, 1));

    const float before = mean_squared_error(model, x, y);
    model.fit(x, y, 200, 16, 0.0f, 1000, false);
    const float after = mean_squared_error(model, x, y);
    EXPECT_LT(after, 0.2f * before) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace velora
