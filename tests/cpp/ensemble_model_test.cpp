// A model holding the tabular blocks: an ensemble's prediction is its
// members' outputs combined as the loss says, on every block size predict
// takes; an NTK layer behind an ensemble is initialised from the rows that
// reach it; a refused code is named by the row of X. (The blocks themselves
// are checked in block_gradients_test.cpp, and against the reference packages
// in tests/python/test_blocks.py.)

#include "core/random.hpp"
#include "core/tape.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/embedding_layer.hpp"
#include "layers/ensemble_layers.hpp"
#include "layers/ntk_dense_layer.hpp"
#include "model/model.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace velora {
namespace {

using core::Model;

std::shared_ptr<Model> ensemble(int k, std::shared_ptr<core::Loss> loss) {
    auto model = std::make_shared<Model>();
    model->add(std::make_shared<layers::EnsembleLayer>(k));
    model->add(std::make_shared<layers::MemberScale>(k, 3, std::vector<int>{}, false));
    model->add(std::make_shared<layers::NTKDenseLayer>(3, 6));
    model->add(std::make_shared<layers::ReLULayer>());
    model->add(std::make_shared<layers::MemberDense>(k, 6, 2));
    model->compile(std::make_shared<core::Adam>(0.01f), std::move(loss), nullptr);
    return model;
}

TEST(EnsembleModel, PredictCombinesTheMembersOutputsAsTheLossSays) {
    core::set_seed(3);
    std::mt19937 rng(4);
    const Matrix X = test::random_matrix(1300, 3, rng), y = test::random_matrix(1300, 2, rng, 0.0f, 1.0f);
    for (const auto& loss : std::vector<std::shared_ptr<core::Loss>>{
             std::make_shared<core::MSELoss>(), std::make_shared<core::BinaryCrossEntropyLoss>()}) {
        const std::shared_ptr<Model> model = ensemble(4, loss);
        model->fit(X, y, 2, 64, 0.0f, 10, false);
        Tape tape(false);
        Node* members = model->network().forward(tape, tape.node_holding(X));
        ASSERT_EQ(members->value.rows(), 4 * X.rows());
        Matrix expected(X.rows(), 2);
        core::combine_members(loss->member_mean(), members->value, 4, expected);
        // Predict's blocks of rows give every row the bits of the whole pass.
        EXPECT_TRUE(test::same_bits(expected, model->predict(X)));
        EXPECT_TRUE(test::same_bits(Matrix(expected.topRows(1)), model->predict(X.topRows(1))));
    }
}

TEST(EnsembleModel, AnNTKLayerBehindAnEnsembleIsInitialisedFromTheMembersRows) {
    core::set_seed(5);
    std::mt19937 rng(6);
    const Matrix X = test::random_matrix(2500, 3, rng), y = test::random_matrix(2500, 2, rng);
    const std::shared_ptr<Model> model = ensemble(3, std::make_shared<core::MSELoss>());
    auto& ntk = static_cast<layers::NTKDenseLayer&>(*model->layers()[2]);
    ASSERT_FALSE(ntk.initialised());
    model->compile(std::make_shared<core::Adam>(0.0f), std::make_shared<core::MSELoss>(), nullptr);
    model->fit(X, y, 1, 256, 0.0f, 10, false);
    EXPECT_TRUE(ntk.initialised());
    // Its pre-activations over every member's rows have unit spread.
    Tape tape(false);
    Node* before = tape.node_holding(X);
    for (std::size_t i = 0; i < 2; ++i) before = model->layers()[i]->forward(tape, before);
    Node* z = ntk.forward(tape, before);
    for (Eigen::Index u = 0; u < z->value.cols(); ++u) {
        const Eigen::ArrayXd column = z->value.col(u).cast<double>().array();
        const double spread = std::sqrt((column - column.mean()).square().mean());
        EXPECT_NEAR(spread, 1.0, 1e-4) << "column " << u;
    }
}

TEST(EnsembleModel, ARefusedCodeIsNamedByTheRowOfX) {
    std::mt19937 rng(7);
    Matrix X = test::random_matrix(3000, 2, rng), y = test::random_matrix(3000, 1, rng);
    for (Eigen::Index i = 0; i < X.rows(); ++i) X(i, 1) = static_cast<float>(i % 3);
    X(2049, 1) = 3.0f;
    Model model;
    model.add(std::make_shared<layers::EmbeddingLayer>(std::vector<int>{1}, std::vector<int>{3}, 2));
    model.add(std::make_shared<layers::DenseLayer>(3, 1));
    model.compile(std::make_shared<core::SGD>(0.01f), std::make_shared<core::MSELoss>(), nullptr);
    const std::string expected =
        "EmbeddingLayer: row 2049, column 1 holds 3, which is not one of the column's codes (an integer from 0 to 2)";
    EXPECT_EQ(test::message_of<std::invalid_argument>([&] { model.fit(X, y, 1, 32, 0.0f, 10, false); }), expected);
    EXPECT_EQ(test::message_of<std::invalid_argument>([&] { model.predict(X); }), expected);
    EXPECT_EQ(test::message_of<std::invalid_argument>([&] { model.loss_and_gradients(X, y); }), expected);
}

}  // namespace
}  // namespace velora
