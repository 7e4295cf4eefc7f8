// Compares the gradients the tape computes for whole networks with central
// differences of the objective (loss plus penalty), evaluated in double
// precision by a reference forward pass written here from the layer formulas,
// in a training pass (dropout's masks fixed by the pass's key, the
// normalisations' statistics the batch's) or an inference pass.

#include "core/random.hpp"
#include "core/tape.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/dropout_layer.hpp"
#include "layers/normalisation_layers.hpp"
#include "layers/residual.hpp"
#include "layers/sequential.hpp"
#include "layers/walk.hpp"
#include "model/kinds.hpp"
#include "objectives/loss.hpp"
#include "objectives/regularizer.hpp"

#include "reference_activations.hpp"
#include "reference_masks.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace velora {
namespace {

using layers::DenseLayer;
using layers::Sequential;
using test::central_differences;
using MatrixD = Eigen::MatrixXd;

// The two softmax kinds use the same loss and differ only in their targets: a single 1 per row, or
// a full distribution per row.
enum class LossKind { mse, softmax_one_hot, softmax_soft };

// The key of the training passes: dropout's masks are the reference's for it.
constexpr std::uint64_t pass_seed = 0x5eed5eed12345678u;
constexpr std::uint64_t pass_step = 3;

// One step of the flattened network as the reference sees it.
struct ReferenceOp {
    enum Kind { dense, activation, dropout, batch_norm, layer_norm, enter_residual, leave_residual } kind;
    int layer;        // index into Network::layers, for a layer with arrays (a parametric activation's mix)
    double alpha;     // an activation's scalar
    Activation rule;  // an activation's rule, written out in reference_activations.hpp
    float setting;    // dropout's rate, a normalisation's epsilon
};

// A network built twice over: as engine layers (nested as the configuration
// says) and as the flat list of steps the reference runs. Steps are listed in
// the order the builder adds them, so a nested container is filled before
// anything follows it in its parent.
struct Network {
    std::shared_ptr<Sequential> root = std::make_shared<Sequential>();
    std::vector<std::shared_ptr<core::Layer>> layers;  // each distinct layer with arrays once
    std::vector<ReferenceOp> steps;

    int add_dense(Sequential& into, int in, int out) {
        layers.push_back(std::make_shared<DenseLayer>(in, out));
        return reuse(into, static_cast<int>(layers.size()) - 1, ReferenceOp::dense);
    }
    int reuse_dense(Sequential& into, int index) { return reuse(into, index, ReferenceOp::dense); }
    void add_activation(Sequential& into, std::shared_ptr<core::Layer> layer, Activation rule, float alpha) {
        into.add(std::move(layer));
        steps.push_back({ReferenceOp::activation, -1, static_cast<double>(alpha), rule, 0.0f});
    }
    void add_relu(Sequential& into) {
        add_activation(into, std::make_shared<layers::ReLULayer>(), Activation::relu, 0);
    }
    void add_leaky(Sequential& into, float alpha) {
        add_activation(into, std::make_shared<layers::LeakyReLULayer>(alpha), Activation::leaky_relu, alpha);
    }
    void add_tanh(Sequential& into) {
        add_activation(into, std::make_shared<layers::TanhLayer>(), Activation::tanh, 0);
    }
    void add_sigmoid(Sequential& into) {
        add_activation(into, std::make_shared<layers::SigmoidLayer>(), Activation::sigmoid, 0);
    }
    // A layer of `kind` in its parametric form, with a mix drawn from [0.2, 1.8]
    // for inputs `width` features wide.
    void add_parametric(Sequential& into, const core::LayerKind& kind, int width, std::mt19937& rng) {
        core::SettingValues settings = core::default_settings(kind);
        settings[static_cast<std::size_t>(core::setting_index(kind, "parametric"))] = 1.0;
        const float alpha = kind.rule_scalar ? static_cast<float>(settings[0]) : 0.0f;
        layers.push_back(kind.make({settings, {test::random_matrix(1, width, rng, 0.2f, 1.8f)}, {}}));
        into.add(layers.back());
        steps.push_back({ReferenceOp::activation, static_cast<int>(layers.size()) - 1, static_cast<double>(alpha),
                         kind.rule, 0.0f});
    }
    std::shared_ptr<Sequential> add_nested(Sequential& into) {
        auto nested = std::make_shared<Sequential>();
        into.add(nested);
        return nested;
    }
    void add_dropout(Sequential& into, float rate) {
        into.add(std::make_shared<layers::DropoutLayer>(rate));
        steps.push_back({ReferenceOp::dropout, -1, 0.0, Activation::none, rate});
    }
    // Scale and shift away from 1 and 0, and running statistics away from 0
    // and 1, so that every rule has something to show.
    int add_batch_norm(Sequential& into, int features, std::mt19937& rng) {
        layers.push_back(std::make_shared<layers::BatchNormLayer>(
            test::random_matrix(1, features, rng, 0.5f, 1.5f), test::random_matrix(1, features, rng, -0.5f, 0.5f),
            test::random_matrix(1, features, rng, -0.5f, 0.5f), test::random_matrix(1, features, rng, 0.5f, 2.0f), 0.1f,
            1e-3f));
        return reuse(into, static_cast<int>(layers.size()) - 1, ReferenceOp::batch_norm, 1e-3f);
    }
    int add_layer_norm(Sequential& into, int features, std::mt19937& rng) {
        layers.push_back(std::make_shared<layers::LayerNormLayer>(test::random_matrix(1, features, rng, 0.5f, 1.5f),
                                                                  test::random_matrix(1, features, rng, -0.5f, 0.5f),
                                                                  1e-3f));
        return reuse(into, static_cast<int>(layers.size()) - 1, ReferenceOp::layer_norm, 1e-3f);
    }
    // A residual block around a new Sequential, which the caller fills before end_residual.
    std::shared_ptr<Sequential> begin_residual(Sequential& into) {
        auto block = std::make_shared<Sequential>();
        into.add(std::make_shared<layers::Residual>(block));
        steps.push_back({ReferenceOp::enter_residual, -1, 0.0, Activation::none, 0.0f});
        return block;
    }
    void end_residual() { steps.push_back({ReferenceOp::leave_residual, -1, 0.0, Activation::none, 0.0f}); }
    // Adds the layer `index` again, as a step of `kind`.
    int reuse(Sequential& into, int index, ReferenceOp::Kind kind, float setting = 0.0f) {
        into.add(layers[static_cast<std::size_t>(index)]);
        steps.push_back({kind, index, 0.0, Activation::none, setting});
        return index;
    }
};

// Every array of every layer with arrays, in double: its parameters, then its state.
using Arrays = std::vector<std::vector<MatrixD>>;

struct Evaluation {
    double loss = 0.0;
    double penalty = 0.0;
    double nearest_kink = std::numeric_limits<double>::infinity();  // smallest |pre-activation|
    double total() const { return loss + penalty; }
};

// h normalised by the means and variances of its columns (by_rows false) or rows.
MatrixD normalised(const MatrixD& h, const MatrixD& mean, const MatrixD& variance, double epsilon, bool by_rows) {
    MatrixD out = h;
    for (Eigen::Index i = 0; i < h.rows(); ++i)
        for (Eigen::Index j = 0; j < h.cols(); ++j) {
            const Eigen::Index k = by_rows ? i : j;
            out(i, j) = (h(i, j) - mean(0, k)) / std::sqrt(variance(0, k) + epsilon);
        }
    return out;
}

// The mean and biased variance of each column of h, as 1 × cols rows.
std::pair<MatrixD, MatrixD> column_moments(const MatrixD& h) {
    const MatrixD mean = h.colwise().mean();
    const MatrixD variance = (h.rowwise() - mean.row(0)).array().square().colwise().mean();
    return {mean, variance};
}

MatrixD scaled_and_shifted(const MatrixD& h, const std::vector<MatrixD>& arrays) {
    MatrixD out = h;
    for (Eigen::Index i = 0; i < h.rows(); ++i) out.row(i) = h.row(i).cwiseProduct(arrays[0].row(0)) + arrays[1].row(0);
    return out;
}

Evaluation reference_objective(const Network& net, const Arrays& arrays, const MatrixD& x, const MatrixD& target,
                               LossKind loss, double l2, PassMode mode) {
    Evaluation result;
    MatrixD h = x;
    std::vector<MatrixD> residual_inputs;
    std::uint64_t application = 0;  // of the layers that draw, in forward order
    for (const ReferenceOp& step : net.steps) {
        const std::vector<MatrixD>* own = step.layer >= 0 ? &arrays[static_cast<std::size_t>(step.layer)] : nullptr;
        // The penalty covers every listed parameter, so a layer used twice counts twice.
        if (own)
            for (std::size_t k = 0; k < net.layers[static_cast<std::size_t>(step.layer)]->parameters().size(); ++k)
                result.penalty += 0.5 * l2 * (*own)[k].squaredNorm();
        switch (step.kind) {
            case ReferenceOp::dense: h = (h * (*own)[0]).rowwise() + (*own)[1].row(0); break;
            case ReferenceOp::activation: {
                // A parametric one's, v + mix(j) · (f(v) − v).
                const test::ReferenceActivation& reference = test::reference_activation(step.rule);
                for (Eigen::Index i = 0; i < h.rows(); ++i)
                    for (Eigen::Index j = 0; j < h.cols(); ++j) {
                        double& v = h(i, j);
                        if (reference.kink_at_zero) result.nearest_kink = std::min(result.nearest_kink, std::abs(v));
                        const double f = reference.exact(v, step.alpha);
                        v = own ? v + (*own)[0](0, j) * (f - v) : f;
                    }
                break;
            }
            case ReferenceOp::dropout:
                if (mode != PassMode::training) break;
                for (Eigen::Index i = 0; i < h.rows(); ++i)
                    for (Eigen::Index j = 0; j < h.cols(); ++j)  // elements count row by row
                        h(i, j) *= test::reference_mask(pass_seed, pass_step, application,
                                                        static_cast<std::uint64_t>(i * h.cols() + j), step.setting);
                ++application;
                break;
            case ReferenceOp::batch_norm: {
                const auto [mean, variance] =
                    mode == PassMode::training ? column_moments(h) : std::pair{(*own)[2], (*own)[3]};
                h = scaled_and_shifted(normalised(h, mean, variance, step.setting, false), *own);
                break;
            }
            case ReferenceOp::layer_norm: {
                const MatrixD mean = h.rowwise().mean().transpose();
                const MatrixD variance =
                    (h.colwise() - mean.row(0).transpose()).array().square().rowwise().mean().transpose();
                h = scaled_and_shifted(normalised(h, mean, variance, step.setting, true), *own);
                break;
            }
            case ReferenceOp::enter_residual: residual_inputs.push_back(h); break;
            case ReferenceOp::leave_residual:
                h += residual_inputs.back();
                residual_inputs.pop_back();
                break;
        }
    }

    const double rows = static_cast<double>(h.rows());
    if (loss == LossKind::mse) {
        result.loss = (h - target).squaredNorm() / rows;
    } else {
        double sum = 0.0;
        for (Eigen::Index i = 0; i < h.rows(); ++i) {
            const double top = h.row(i).maxCoeff();
            const double log_sum = top + std::log((h.row(i).array() - top).exp().sum());
            for (Eigen::Index j = 0; j < h.cols(); ++j) sum -= target(i, j) * (h(i, j) - log_sum);
        }
        result.loss = sum / rows;
    }
    return result;
}

// |tape − difference| ≤ 1e-3 · max(|difference|, 1e-2): relative where the
// gradient is sizeable, absolute (1e-5) where it is close to zero.
::testing::AssertionResult gradients_agree(const Matrix& tape_gradient, const MatrixD& expected) {
    if (tape_gradient.rows() != expected.rows() || tape_gradient.cols() != expected.cols())
        return ::testing::AssertionFailure() << "gradient shape " << tape_gradient.rows() << "x" << tape_gradient.cols()
                                             << ", expected " << expected.rows() << "x" << expected.cols();
    for (Eigen::Index i = 0; i < expected.rows(); ++i)
        for (Eigen::Index j = 0; j < expected.cols(); ++j) {
            const double got = tape_gradient(i, j), want = expected(i, j);
            // For an expected 2 the allowed error is 2e-3, for 0.001 it is 1e-5. The comparison is
            // negated so that a NaN on either side fails instead of passing.
            if (!(std::abs(got - want) <= 1e-3 * std::max(std::abs(want), 1e-2)))
                return ::testing::AssertionFailure()
                       << "element (" << i << ", " << j << "): tape " << got << ", central difference " << want;
        }
    return ::testing::AssertionSuccess();
}

struct Configuration {
    const char* name;
    void (*build)(Network&, std::mt19937&);
    int inputs, outputs;
    LossKind loss;
    float l2;  // 0: no regularizer
    std::uint32_t seed;
    PassMode mode = PassMode::training;
};
// GoogleTest finds this by argument-dependent lookup and prints the name for the parameter in
// place of its raw bytes.
void PrintTo(const Configuration& c, std::ostream* os) { *os << c.name; }

class GradientCheck : public ::testing::TestWithParam<Configuration> {};

TEST_P(GradientCheck, TapeGradientsMatchCentralDifferences) {
    const Configuration& c = GetParam();
    constexpr int rows = 6;
    core::set_seed(c.seed);
    Network net;
    std::mt19937 rng(c.seed + 1);
    c.build(net, rng);

    const Matrix x = test::random_matrix(rows, c.inputs, rng);
    Matrix target(rows, c.outputs);
    switch (c.loss) {
        case LossKind::mse: target = test::random_matrix(rows, c.outputs, rng); break;
        case LossKind::softmax_one_hot: {
            std::uniform_int_distribution<int> label(0, c.outputs - 1);
            target.setZero();
            for (int i = 0; i < rows; ++i) target(i, label(rng)) = 1.0f;
            break;
        }
        case LossKind::softmax_soft:
            target = test::random_matrix(rows, c.outputs, rng, 0.05f, 1.0f);
            for (int i = 0; i < rows; ++i) target.row(i) /= target.row(i).sum();
            break;
    }

    // The engine's gradients, the way a training step produces them.
    Tape tape(true, c.mode);
    tape.begin_pass(pass_seed, pass_step);
    Node* input = tape.new_node(rows, c.inputs, true);
    input->value = x;
    Node* prediction = net.root->forward(tape, input);
    std::unique_ptr<core::Loss> loss_fn;
    if (c.loss == LossKind::mse)
        loss_fn = std::make_unique<core::MSELoss>();
    else
        loss_fn = std::make_unique<core::SoftmaxCrossEntropyLoss>();
    const float loss = loss_fn->compute(prediction, target);
    tape.backward();
    float penalty = 0.0f;
    if (c.l2 != 0.0f) penalty = static_cast<float>(core::L2Regularizer(c.l2).apply({net.root->parameters(), {}, rows}));

    // The reference, from the same single-precision values.
    Arrays arrays;
    for (const auto& layer : net.layers) {
        arrays.emplace_back();
        std::vector<Node*> own = layer->parameters();
        for (Node* state : layer->state()) own.push_back(state);
        for (const Node* array : own) arrays.back().push_back(array->value.cast<double>());
    }
    MatrixD xd = x.cast<double>();
    const MatrixD td = target.cast<double>();
    const double l2 = static_cast<double>(c.l2);
    auto objective = [&] { return reference_objective(net, arrays, xd, td, c.loss, l2, c.mode).total(); };

    const Evaluation base = reference_objective(net, arrays, xd, td, c.loss, l2, c.mode);
    // A step moves a pre-activation by a few times 1e-6 at most; closer to a
    // kink than this, the difference would straddle it.
    ASSERT_GT(base.nearest_kink, 1e-5) << "a pre-activation sits on a rectifier's kink; pick another seed";
    EXPECT_NEAR(loss, base.loss, 1e-5 * std::max(1.0, base.loss));
    EXPECT_NEAR(penalty, base.penalty, 1e-5 * std::max(1.0, base.penalty));

    for (std::size_t layer = 0; layer < net.layers.size(); ++layer) {
        const std::vector<Node*> nodes = net.layers[layer]->parameters();
        for (std::size_t k = 0; k < nodes.size(); ++k)
            EXPECT_TRUE(gradients_agree(nodes[k]->grad, central_differences(arrays[layer][k], objective)))
                << net.layers[layer]->kind()->parameters[k].name << " of layer " << layer << ", "
                << core::layer_text(*net.layers[layer]);
    }
    EXPECT_TRUE(gradients_agree(input->grad, central_differences(xd, objective))) << "input";
}

void single_dense(Network& n, std::mt19937&) { n.add_dense(*n.root, 3, 2); }

void relu_between_dense(Network& n, std::mt19937&) {
    n.add_dense(*n.root, 3, 5);
    n.add_relu(*n.root);
    n.add_dense(*n.root, 5, 2);
}

void leaky_between_dense(Network& n, std::mt19937&) {
    n.add_dense(*n.root, 4, 6);
    n.add_leaky(*n.root, 0.1f);
    n.add_dense(*n.root, 6, 3);
}

void deep_relu(Network& n, std::mt19937&) {
    n.add_dense(*n.root, 2, 8);
    for (int k = 0; k < 2; ++k) {
        n.add_relu(*n.root);
        n.add_dense(*n.root, 8, 8);
    }
    n.add_relu(*n.root);
    n.add_dense(*n.root, 8, 1);
}

// root [Dense, [ReLU, Dense, Leaky, [Dense]], ReLU, Dense]
void nested(Network& n, std::mt19937&) {
    n.add_dense(*n.root, 3, 4);
    const auto inner = n.add_nested(*n.root);
    n.add_relu(*inner);
    n.add_dense(*inner, 4, 4);
    n.add_leaky(*inner, 0.05f);
    const auto innermost = n.add_nested(*inner);
    n.add_dense(*innermost, 4, 5);
    n.add_relu(*n.root);
    n.add_dense(*n.root, 5, 3);
}

// One dense layer applied twice: its gradient is the sum of both uses.
void shared_dense(Network& n, std::mt19937&) {
    const int twice = n.add_dense(*n.root, 3, 3);
    n.add_relu(*n.root);
    n.reuse_dense(*n.root, twice);
    n.add_dense(*n.root, 3, 2);
}

void shared_dense_nested(Network& n, std::mt19937&) {
    n.add_dense(*n.root, 3, 4);
    n.add_leaky(*n.root, 0.1f);
    const auto inner = n.add_nested(*n.root);
    const int twice = n.add_dense(*inner, 4, 4);
    n.add_relu(*inner);
    n.reuse_dense(*n.root, twice);
    n.add_dense(*n.root, 4, 3);
}

void tanh_between_dense(Network& n, std::mt19937&) {
    n.add_dense(*n.root, 3, 5);
    n.add_tanh(*n.root);
    n.add_dense(*n.root, 5, 2);
}

void sigmoid_between_dense(Network& n, std::mt19937&) {
    n.add_dense(*n.root, 4, 6);
    n.add_sigmoid(*n.root);
    n.add_dense(*n.root, 6, 3);
}

// root [Dense, [Tanh, Dense, Sigmoid], ReLU, Dense, Leaky, Dense, Tanh]: every
// activation kind, nested ones included, and a tanh on the output, the last
// operation before the loss.
void every_activation(Network& n, std::mt19937&) {
    n.add_dense(*n.root, 3, 5);
    const auto inner = n.add_nested(*n.root);
    n.add_tanh(*inner);
    n.add_dense(*inner, 5, 4);
    n.add_sigmoid(*inner);
    n.add_relu(*n.root);
    n.add_dense(*n.root, 4, 4);
    n.add_leaky(*n.root, 0.2f);
    n.add_dense(*n.root, 4, 3);
    n.add_tanh(*n.root);
}

// Dense, then a layer of each activation kind the engine declares, in turn,
// each with its settings at their defaults: an activation kind added later is
// checked here without a line of its own.
void each_activation_kind(Network& n, std::mt19937&) {
    n.add_dense(*n.root, 3, 4);
    for (const core::LayerKind* kind : core::layer_kinds()) {
        if (kind->predict != core::PredictStep::activation) continue;
        const core::SettingValues settings = core::default_settings(*kind);
        const float alpha =
            kind->rule_scalar
                ? static_cast<float>(settings[static_cast<std::size_t>(core::setting_index(*kind, kind->rule_scalar))])
                : 0.0f;
        n.add_activation(*n.root, kind->make({settings, {}, {}}), kind->rule, alpha);
        n.add_dense(*n.root, 4, 4);
    }
    n.add_dense(*n.root, 4, 3);
}

// The same in the parametric form, each layer's mix away from 1.
void each_activation_kind_parametric(Network& n, std::mt19937& rng) {
    n.add_dense(*n.root, 3, 4);
    for (const core::LayerKind* kind : core::layer_kinds()) {
        if (kind->predict != core::PredictStep::activation) continue;
        n.add_parametric(*n.root, *kind, 4, rng);
        n.add_dense(*n.root, 4, 4);
    }
    n.add_dense(*n.root, 4, 3);
}

// ---- the blocks of tabular networks, each in a training and an inference pass ----

void dropout_between_dense(Network& n, std::mt19937&) {
    n.add_dense(*n.root, 3, 6);
    n.add_dropout(*n.root, 0.5f);
    n.add_tanh(*n.root);
    n.add_dropout(*n.root, 0.25f);
    n.add_dense(*n.root, 6, 2);
}

void batch_norm_between_dense(Network& n, std::mt19937& rng) {
    n.add_dense(*n.root, 3, 5);
    n.add_batch_norm(*n.root, 5, rng);
    n.add_tanh(*n.root);
    n.add_dense(*n.root, 5, 3);
}

void layer_norm_between_dense(Network& n, std::mt19937& rng) {
    n.add_dense(*n.root, 3, 5);
    n.add_layer_norm(*n.root, 5, rng);
    n.add_sigmoid(*n.root);
    n.add_dense(*n.root, 5, 2);
}

// The block of "Revisiting Deep Learning Models for Tabular Data"'s ResNet,
// twice, and its head: BatchNorm, Dense, ReLU, Dropout, Dense with the input
// added back; the head BatchNorm, ReLU, Dense.
void residual_blocks(Network& n, std::mt19937& rng) {
    n.add_dense(*n.root, 3, 4);
    for (int block = 0; block < 2; ++block) {
        const auto inside = n.begin_residual(*n.root);
        n.add_batch_norm(*inside, 4, rng);
        n.add_dense(*inside, 4, 6);
        n.add_relu(*inside);
        n.add_dropout(*inside, 0.25f);
        n.add_dense(*inside, 6, 4);
        n.end_residual();
    }
    n.add_batch_norm(*n.root, 4, rng);
    n.add_relu(*n.root);
    n.add_dense(*n.root, 4, 3);
}

// A residual block inside another, and one around a layer norm shared with the
// outer block: its gradient is the sum of both uses.
void nested_residuals(Network& n, std::mt19937& rng) {
    n.add_dense(*n.root, 3, 4);
    const auto outer = n.begin_residual(*n.root);
    const int shared = n.add_layer_norm(*outer, 4, rng);
    const auto inner = n.begin_residual(*outer);
    n.add_tanh(*inner);
    n.add_dense(*inner, 4, 4);
    n.end_residual();
    n.end_residual();
    const auto around = n.begin_residual(*n.root);
    n.reuse(*around, shared, ReferenceOp::layer_norm, 1e-3f);
    n.end_residual();
    n.add_dense(*n.root, 4, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Networks, GradientCheck,
    ::testing::Values(
        Configuration{"dense_mse", single_dense, 3, 2, LossKind::mse, 0.0f, 11},
        Configuration{"dense_mse_l2", single_dense, 3, 2, LossKind::mse, 0.1f, 12},
        Configuration{"relu_mse_l2", relu_between_dense, 3, 2, LossKind::mse, 0.05f, 13},
        Configuration{"relu_softmax_one_hot", relu_between_dense, 3, 2, LossKind::softmax_one_hot, 0.0f, 14},
        Configuration{"leaky_softmax_one_hot", leaky_between_dense, 4, 3, LossKind::softmax_one_hot, 0.0f, 15},
        Configuration{"leaky_softmax_soft_l2", leaky_between_dense, 4, 3, LossKind::softmax_soft, 0.1f, 16},
        Configuration{"leaky_mse", leaky_between_dense, 4, 3, LossKind::mse, 0.0f, 17},
        Configuration{"deep_relu_mse_l2", deep_relu, 2, 1, LossKind::mse, 0.01f, 18},
        Configuration{"nested_softmax_soft", nested, 3, 3, LossKind::softmax_soft, 0.0f, 19},
        Configuration{"nested_softmax_one_hot_l2", nested, 3, 3, LossKind::softmax_one_hot, 0.02f, 20},
        Configuration{"shared_dense_mse", shared_dense, 3, 2, LossKind::mse, 0.0f, 21},
        Configuration{"shared_dense_mse_l2", shared_dense, 3, 2, LossKind::mse, 0.1f, 22},
        Configuration{"shared_nested_softmax_soft_l2", shared_dense_nested, 3, 3, LossKind::softmax_soft, 0.05f, 23},
        Configuration{"tanh_mse", tanh_between_dense, 3, 2, LossKind::mse, 0.0f, 24},
        Configuration{"tanh_softmax_one_hot_l2", tanh_between_dense, 3, 2, LossKind::softmax_one_hot, 0.05f, 25},
        Configuration{"sigmoid_mse_l2", sigmoid_between_dense, 4, 3, LossKind::mse, 0.02f, 26},
        Configuration{"sigmoid_softmax_soft", sigmoid_between_dense, 4, 3, LossKind::softmax_soft, 0.0f, 27},
        Configuration{"every_activation_mse", every_activation, 3, 3, LossKind::mse, 0.0f, 28},
        Configuration{"every_activation_softmax_one_hot_l2", every_activation, 3, 3, LossKind::softmax_one_hot, 0.01f,
                      29},
        Configuration{"each_activation_kind_mse", each_activation_kind, 3, 3, LossKind::mse, 0.0f, 30},
        Configuration{"dropout_training_mse_l2", dropout_between_dense, 3, 2, LossKind::mse, 0.05f, 31},
        Configuration{"dropout_inference_softmax", dropout_between_dense, 3, 2, LossKind::softmax_one_hot, 0.0f, 32,
                      PassMode::inference},
        Configuration{"batch_norm_training_softmax_l2", batch_norm_between_dense, 3, 3, LossKind::softmax_soft, 0.05f,
                      33},
        Configuration{"batch_norm_inference_mse", batch_norm_between_dense, 3, 3, LossKind::mse, 0.0f, 34,
                      PassMode::inference},
        Configuration{"layer_norm_mse_l2", layer_norm_between_dense, 3, 2, LossKind::mse, 0.05f, 35},
        Configuration{"residual_blocks_training_softmax", residual_blocks, 3, 3, LossKind::softmax_one_hot, 0.0f, 36},
        Configuration{"residual_blocks_inference_mse_l2", residual_blocks, 3, 3, LossKind::mse, 0.02f, 37,
                      PassMode::inference},
        Configuration{"nested_residuals_mse", nested_residuals, 3, 2, LossKind::mse, 0.0f, 38},
        Configuration{"each_activation_kind_parametric_mse", each_activation_kind_parametric, 3, 3, LossKind::mse, 0.0f,
                      39},
        Configuration{"each_activation_kind_parametric_softmax_soft_l2", each_activation_kind_parametric, 3, 3,
                      LossKind::softmax_soft, 0.05f, 40}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velora
