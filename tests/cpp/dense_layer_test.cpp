/*
 * These tests pin down how DenseLayer draws its first weights from the shared random generator,
 * what its forward and backward passes compute, and how Sequential orders, nests and refuses
 * layers. The initialisation tests seed the shared generator, build layers, and compare both the
 * weights and the generator's next output with a separate std::mt19937. The later tests pass nodes
 * from a Tape through layers and compare results bit for bit. The generator is process-wide state,
 * so a test that depends on its position calls core::set_seed first.
 */
#include "core/random.hpp"
#include "core/tape.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/sequential.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velora {
namespace {

using layers::DenseLayer;
using layers::LeakyReLULayer;
using layers::ReLULayer;
using layers::Sequential;
using test::filled;
using test::message_of;
using test::same_bits;

// Takes one output from the shared generator and so moves it on; comparing that output with a
// reference shows how many draws the code before it consumed.
std::uint32_t next_draw() { return static_cast<std::uint32_t>(core::shared_rng()()); }

// The draw the shared generator would give after `skipped` draws from `seed`.
std::uint32_t draw_after(std::uint32_t seed, unsigned long long skipped) {
    // The skipped outputs are discarded and the next one returned, so draw_after(99, 12) is the
    // 13th output for seed 99 and draw_after(99, 0) the first.
    std::mt19937 reference(seed);
    reference.discard(skipped);
    return static_cast<std::uint32_t>(reference());
}

// ---- the shared generator and the initial weights -----------------------------

TEST(SharedRandom, SetSeedRestartsTheMersenneTwister) {
    // 5489 is the standard's default seed for std::mt19937. Seeding again after one draw must give
    // the first output once more, not the second.
    core::set_seed(5489);
    EXPECT_EQ(next_draw(), 3499211612u);
    core::set_seed(5489);
    EXPECT_EQ(next_draw(), 3499211612u);
}

// Fills the matrix row by row, one draw per element, and leaves rng advanced by in * out draws so
// that a second call continues the sequence. For a 4x3 layer the limit is sqrt(6/7), about 0.926.
Matrix expected_weights(std::mt19937& rng, int in, int out) {
    const float limit = std::sqrt(6.0f / static_cast<float>(in + out));
    const float low = -limit, high = limit, span = high - low;
    Matrix w(in, out);
    for (int i = 0; i < in; ++i)
        for (int j = 0; j < out; ++j) {
            // Dropping the low 8 bits leaves a 24-bit integer, which a float holds exactly, so u
            // is a multiple of 2^-24 from 0 up to 1 - 2^-24 and never rounds up to 1.
            const float u = static_cast<float>(static_cast<std::uint32_t>(rng()) >> 8) * 0x1p-24f;
            w(i, j) = u * span + low;
        }
    return w;
}

// The comparison is on bits, so a different order of draws, or another order of the float
// operations that rounds differently, fails even if the distribution stays the same.
TEST(DenseLayerInit, WeightsAreGlorotUniformFromTheSharedGeneratorBitForBit) {
    struct Case {
        std::uint32_t seed;
        int in, out;
    };
    for (const Case c : {Case{5489, 4, 3}, Case{42, 1, 7}, Case{7, 33, 17}, Case{123456789, 5, 1}}) {
        SCOPED_TRACE(::testing::Message() << "seed " << c.seed << ", " << c.in << "x" << c.out);
        std::mt19937 reference(c.seed);
        const Matrix first = expected_weights(reference, c.in, c.out);
        // The sizes are swapped, which keeps the limit (it depends on in + out) but changes the
        // shape; the same reference generator carries on from the first matrix.
        const Matrix second = expected_weights(reference, c.out, c.in);

        core::set_seed(c.seed);
        DenseLayer a(c.in, c.out);
        DenseLayer b(c.out, c.in);  // continues where the first left off
        EXPECT_TRUE(same_bits(first, a.get_weights()));
        EXPECT_TRUE(same_bits(second, b.get_weights()));
        EXPECT_TRUE(same_bits(filled(1, c.out, 0.0f), a.get_bias()));
        // Equal next outputs show that the two layers together drew exactly as often as the
        // reference, so filling the bias with zeros used no draw.
        EXPECT_EQ(next_draw(), static_cast<std::uint32_t>(reference()));
    }
}

TEST(DenseLayerInit, DrawsExactlyOncePerWeight) {
    struct Case {
        int in, out;
    };
    // A 3x4 layer must use 12 draws, so the next output is the 13th. The cases with a zero size
    // have no weights and must leave the generator at its first output, yet still report their
    // sizes.
    for (const Case c : {Case{3, 4}, Case{1, 1}, Case{10, 2}, Case{0, 0}, Case{0, 5}, Case{5, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.in << "x" << c.out);
        core::set_seed(99);
        DenseLayer layer(c.in, c.out);
        EXPECT_EQ(layer.input_size(), c.in);
        EXPECT_EQ(layer.output_size(), c.out);
        EXPECT_EQ(layer.get_weights().rows(), c.in);
        EXPECT_EQ(layer.get_weights().cols(), c.out);
        EXPECT_EQ(layer.get_bias().rows(), 1);
        EXPECT_EQ(layer.get_bias().cols(), c.out);
        // The cast comes before the multiplication, so the product is formed in unsigned long long
        // rather than int.
        EXPECT_EQ(next_draw(), draw_after(99, static_cast<unsigned long long>(c.in) * c.out));
    }
}

TEST(DenseLayerInit, ImpossibleSizesFailBeforeDrawing) {
    struct Case {
        int in, out;
        bool negative;
    };
    // 50000 x 50000 is 2.5 billion weights, more than a 32-bit int can count. In the 0 x -2 case
    // the product is 0, so a check on the product alone would miss the negative size.
    for (const Case c : {Case{50000, 50000, false}, Case{-1, 3, true}, Case{3, -1, true}, Case{0, -2, true}}) {
        SCOPED_TRACE(::testing::Message() << c.in << "x" << c.out);
        core::set_seed(99);
        if (c.negative) {
            try {
                DenseLayer(c.in, c.out);
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), ("DenseLayer sizes must not be negative, got input_size " +
                                        std::to_string(c.in) + " and output_size " + std::to_string(c.out))
                                           .c_str());
            }
        } else {
            EXPECT_THROW(DenseLayer(c.in, c.out), std::bad_alloc);
        }
        // Zero skipped draws means the seed's first output: the constructor has to fail before it
        // touches the generator, or a caller who catches the exception would get different numbers
        // afterwards.
        EXPECT_EQ(next_draw(), draw_after(99, 0));
    }
}

// ---- DenseLayer forward and parameters ----------------------------------------

TEST(DenseLayer, RejectsAnInputOfTheWrongWidth) {
    DenseLayer layer(4, 2);
    Tape tape(true);
    // Rows are samples and columns are features, so only the 5 is wrong for a layer with 4 inputs;
    // the 3 rows are fine.
    Node* input = tape.new_node(3, 5, false);
    input->value.setZero();
    EXPECT_EQ(message_of<std::invalid_argument>([&] { layer.forward(tape, input); }),
              "DenseLayer expects 4 input features, got 5");
    // The width is checked before anything is recorded, so a rejected call leaves no entry for a
    // later backward to run.
    EXPECT_TRUE(tape.entries().empty());
}

// The two parameter nodes are the ones forward reads and backward writes.
TEST(DenseLayer, ParametersAreTheWeightAndBiasNodesTheTapeUses) {
    DenseLayer layer(2, 3);
    const std::vector<Node*> params = layer.parameters();
    ASSERT_EQ(params.size(), 2u);
    Node* weights = params[0];
    Node* bias = params[1];
    EXPECT_TRUE(weights->requires_grad);
    EXPECT_TRUE(bias->requires_grad);
    EXPECT_TRUE(same_bits(layer.get_weights(), weights->value));
    EXPECT_TRUE(same_bits(layer.get_bias(), bias->value));
    // Gradients exist from construction, in the shape of their values and filled with zeros. The
    // exact gradients expected at the end of this test rely on that start.
    EXPECT_TRUE(same_bits(filled(2, 3, 0.0f), weights->grad));
    EXPECT_TRUE(same_bits(filled(1, 3, 0.0f), bias->grad));
    // Comparing the vectors compares node addresses, so a second call must list the same nodes in
    // the same order and not fresh ones.
    EXPECT_EQ(layer.parameters(), params);

    // Writing through the nodes must change what forward uses. The first input row {1, 1} gives
    // {3, 1, -1} from the weights, and adding the bias gives {13, 21, 29}; the row {0, 2} gives
    // {4, 2, 0} and then {14, 22, 30}.
    weights->value = Matrix{{1, 0, -1}, {2, 1, 0}};
    bias->value = Matrix{{10, 20, 30}};
    Tape tape(true);
    Node* input = tape.new_node(2, 2, false);
    input->value = Matrix{{1, 1}, {0, 2}};
    Node* out = layer.forward(tape, input);
    EXPECT_TRUE(same_bits((Matrix{{13, 21, 29}, {14, 22, 30}}), out->value));
    EXPECT_TRUE(same_bits(weights->value, layer.get_weights()));

    // The output gradient is set by hand in place of a loss. The second weight row then gets 1*{1,
    // 2, 3} + 2*{4, 5, 6} = {9, 12, 15}, as the second input column is {1, 2}.
    out->grad = Matrix{{1, 2, 3}, {4, 5, 6}};
    tape.backward();
    // weights gain inputᵀ·G, bias the column sums of G
    EXPECT_TRUE(same_bits((Matrix{{1, 2, 3}, {9, 12, 15}}), weights->grad));
    EXPECT_TRUE(same_bits((Matrix{{5, 7, 9}}), bias->grad));
}

// ---- Sequential ---------------------------------------------------------------

TEST(Sequential, EmptyContainerPassesItsInputNodeThrough) {
    Sequential empty;
    Tape tape(true);
    Node* input = tape.new_node(2, 3, true);
    // The very same node comes back, not a copy, so nothing needs recording on the tape.
    EXPECT_EQ(empty.forward(tape, input), input);
    EXPECT_TRUE(empty.parameters().empty());
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(tape.entries().empty());
}

// Joins the layers' parameter lists in the order given and keeps repeats, so a layer passed twice
// contributes its nodes twice.
std::vector<Node*> params_of(std::initializer_list<std::shared_ptr<DenseLayer>> layers) {
    std::vector<Node*> result;
    for (const auto& layer : layers)
        for (Node* p : layer->parameters()) result.push_back(p);
    return result;
}

// A layer that holds a Sequential of its own, so walks run inside walks.
class Wrapper : public core::Layer {
public:
    // The wrapper is not a Sequential itself, so a container holding it can reach the inner leaves
    // only through the two overridden methods.
    explicit Wrapper(std::shared_ptr<Sequential> inner_) : inner(std::move(inner_)) {}
    Node* forward(Tape& tape, Node* input) override { return inner->forward(tape, input); }
    std::vector<Node*> parameters() override { return inner->parameters(); }

private:
    std::shared_ptr<Sequential> inner;
};

// Nested containers run their leaves in order, as if flattened. Sizes chain
// 2 → 3 → 4 → 5 → 1, so running any dense layer out of order would throw.
TEST(Sequential, ParametersAndForwardFollowTheFlattenedOrder) {
    // The cases below share these layer objects, so each network and its leaf-by-leaf reference
    // run on the same weights and can be compared exactly.
    const auto a = std::make_shared<DenseLayer>(2, 3);
    const auto b = std::make_shared<DenseLayer>(3, 4);
    const auto c = std::make_shared<DenseLayer>(4, 5);
    const auto d = std::make_shared<DenseLayer>(5, 1);
    const auto relu = std::make_shared<ReLULayer>();
    const auto leaky = std::make_shared<LeakyReLULayer>(0.1f);
    using Layers = std::vector<std::shared_ptr<core::Layer>>;

    struct Case {
        const char* name;
        std::shared_ptr<Sequential> network;
        Layers leaves;  // the order the network must run its layers in
    };
    std::vector<Case> cases;
    {
        auto flat = std::make_shared<Sequential>();
        for (const auto& layer : Layers{a, relu, b, c, leaky, d}) flat->add(layer);
        cases.push_back({"flat", flat, {a, relu, b, c, leaky, d}});
    }
    {
        auto inner = std::make_shared<Sequential>();
        inner->add(b);
        inner->add(std::make_shared<Sequential>());  // an empty container adds nothing
        inner->add(relu);
        inner->add(c);
        auto outer = std::make_shared<Sequential>();
        outer->add(a);
        outer->add(inner);
        outer->add(d);
        cases.push_back({"nested", outer, {a, b, relu, c, d}});
    }
    {
        // Here c lies inside deepest, deepest inside middle, and middle behind the wrapper, so the
        // outer walk has to finish a whole inner walk before it goes on to d.
        auto deepest = std::make_shared<Sequential>();
        deepest->add(c);
        auto middle = std::make_shared<Sequential>();
        middle->add(b);
        middle->add(deepest);
        middle->add(leaky);
        auto outer = std::make_shared<Sequential>();
        outer->add(a);
        outer->add(std::make_shared<Wrapper>(middle));
        outer->add(d);
        cases.push_back({"inside_a_custom_layer", outer, {a, b, c, leaky, d}});
    }
    {
        auto first = std::make_shared<Sequential>();
        first->add(a);
        auto rest = std::make_shared<Sequential>();
        rest->add(b);
        rest->add(c);
        rest->add(d);
        // This outer container has no leaf of its own; its order comes entirely from the
        // containers it holds.
        auto outer = std::make_shared<Sequential>();
        outer->add(first);
        outer->add(rest);
        cases.push_back({"only_containers", outer, {a, b, c, d}});
    }

    std::mt19937 rng(3);
    const Matrix x = test::random_matrix(4, 2, rng);
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        std::vector<Node*> expected_params;
        // The reference calls each leaf directly and hands its output to the next, with no
        // container involved.
        Tape reference_tape(false);
        Node* expected = reference_tape.new_node(4, 2, false);
        expected->value = x;
        for (const auto& leaf : test_case.leaves) {
            for (Node* p : leaf->parameters()) expected_params.push_back(p);
            expected = leaf->forward(reference_tape, expected);
        }
        // Node addresses are compared, so both the identity and the order of the parameters must
        // match the flattened list.
        EXPECT_EQ(test_case.network->parameters(), expected_params);

        Tape tape(false);
        Node* input = tape.new_node(4, 2, false);
        input->value = x;
        EXPECT_TRUE(same_bits(expected->value, test_case.network->forward(tape, input)->value));
    }
}

TEST(Sequential, ALayerAddedTwiceIsListedTwice) {
    const auto a = std::make_shared<DenseLayer>(3, 3);
    Sequential twice;
    twice.add(a);
    twice.add(a);
    EXPECT_EQ(twice.size(), 2u);
    // The expected list is weights, bias, weights, bias of the one layer. Code that walks the
    // parameters therefore meets each of its nodes once per use.
    EXPECT_EQ(twice.parameters(), params_of({a, a}));
}

TEST(Sequential, RejectsAnEmptyPointer) {
    Sequential network;
    EXPECT_THROW(network.add(nullptr), std::invalid_argument);
    EXPECT_EQ(network.size(), 0u);
}

// Adding a container that is, or transitively holds, the receiver would make
// every walk endless; it is refused and nothing is appended.
TEST(Sequential, RefusesToContainItself) {
    auto outer = std::make_shared<Sequential>();
    auto middle = std::make_shared<Sequential>();
    auto inner = std::make_shared<Sequential>();
    // The starting state is outer holding a dense layer and middle, and middle holding inner, so
    // the cases cover a cycle of length zero, one and two levels up.
    outer->add(std::make_shared<DenseLayer>(2, 2));
    outer->add(middle);
    middle->add(inner);

    struct Case {
        const char* name;
        std::shared_ptr<Sequential> receiver;
        std::shared_ptr<Sequential> added;
    };
    for (const Case& c : {Case{"itself", outer, outer}, Case{"its_direct_container", middle, outer},
                          Case{"its_outermost_container", inner, outer}, Case{"the_empty_itself", inner, inner}}) {
        SCOPED_TRACE(c.name);
        const std::size_t size_before = c.receiver->size();
        EXPECT_EQ(message_of<std::invalid_argument>([&] { c.receiver->add(c.added); }),
                  "a Sequential cannot contain itself");
        EXPECT_EQ(c.receiver->size(), size_before);
    }
    // Sharing a container in two places is not a cycle.
    outer->add(inner);
    // The three entries are the dense layer, middle and inner. Only the dense layer has
    // parameters, its weights and bias, hence 2 below.
    EXPECT_EQ(outer->size(), 3u);
    EXPECT_EQ(outer->parameters().size(), 2u);
}

// A chain of nested containers, built from the outside in (each add receives a
// fresh container) or from the inside out (each add hands over the whole chain
// so far); returns the outermost and innermost containers.
std::pair<std::shared_ptr<Sequential>, std::shared_ptr<Sequential>> chain(int depth, bool outside_in) {
    // With depth 3 and outside_in, first holds the second container, which holds the third, and
    // last ends as the innermost. Otherwise each new container wraps the previous one and last
    // ends as the outermost, which is why the returned pair is swapped. A depth of 1 returns the
    // same container twice.
    auto first = std::make_shared<Sequential>();
    std::shared_ptr<Sequential> last = first;
    for (int level = 1; level < depth; ++level) {
        auto next = std::make_shared<Sequential>();
        if (outside_in)
            last->add(next);
        else
            next->add(last);
        last = next;
    }
    if (outside_in) return {first, last};
    return {last, first};
}

// Half a million levels would need far more than a default 8 MiB thread stack
// if any walk or the destructor recursed once per level, and hours if the
// check against cycles walked the whole chain at every add.
TEST(Sequential, DeepNestingWorksForForwardParametersAndDestruction) {
    for (const bool outside_in : {true, false}) {
        for (const int depth : {5000, 500000}) {
            SCOPED_TRACE(std::string(outside_in ? "outside in, " : "inside out, ") + std::to_string(depth));
            auto [root, bottom] = chain(depth, outside_in);
            // The one leaf sits at the very bottom, so forward and parameters must go through all
            // levels to reach it.
            bottom->add(std::make_shared<DenseLayer>(3, 2));
            // The receiver is the innermost container and the argument the outermost, so finding
            // this cycle takes a search across the full depth.
            EXPECT_EQ(message_of<std::invalid_argument>([&] { bottom->add(root); }),
                      "a Sequential cannot contain itself");
            // Dropping this pointer leaves the chain owned through root alone, so that resetting
            // root below really destroys every level.
            bottom.reset();
            const std::vector<Node*> params = root->parameters();
            ASSERT_EQ(params.size(), 2u);
            // With all weights 1, a zero bias and three inputs of 2, each output is 3 * 2 * 1 = 6.
            params[0]->value.setConstant(1.0f);

            Tape tape(true);
            Node* input = tape.new_node(1, 3, false);
            input->value.setConstant(2.0f);
            const Node* out = root->forward(tape, input);
            EXPECT_TRUE(same_bits(filled(1, 2, 6.0f), out->value));
            root.reset();  // destroys the whole chain
        }
    }
}

// The check searches upwards through the containers holding the receiver, so
// those must stay exact as holders come and go.
TEST(Sequential, CycleCheckFollowsHoldersAsTheyComeAndGo) {
    auto shared = std::make_shared<Sequential>();
    auto keeper = std::make_shared<Sequential>();
    // From here on keeper is a holder of shared, and the passing container below becomes a second
    // one for the length of its block.
    keeper->add(shared);
    {
        auto passing = std::make_shared<Sequential>();
        passing->add(shared);
        passing->add(shared);
    }  // the holder that held it twice is gone; adding it back now is no cycle
    auto fresh = std::make_shared<Sequential>();
    fresh->add(keeper);
    // After passing is destroyed, the upward search from shared must no longer visit it, while
    // keeper, and fresh above it, must still be found.
    EXPECT_NO_THROW(shared->add(std::make_shared<Sequential>()));
    for (const auto& outer : {keeper, fresh})
        EXPECT_EQ(message_of<std::invalid_argument>([&] { shared->add(outer); }), "a Sequential cannot contain itself");
    // This drops only the local pointer. The container lives on inside fresh, so the path from
    // shared up to fresh is still intact.
    keeper.reset();  // still held by fresh
    EXPECT_EQ(message_of<std::invalid_argument>([&] { shared->add(fresh); }), "a Sequential cannot contain itself");
    fresh.reset();  // now nothing holds `shared`
    auto again = std::make_shared<Sequential>();
    again->add(shared);
    EXPECT_EQ(again->size(), 1u);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { shared->add(again); }), "a Sequential cannot contain itself");

    // A container built around its members (as when loading) is a holder like any other.
    auto built = std::make_shared<Sequential>(std::vector<std::shared_ptr<core::Layer>>{shared, shared});
    EXPECT_EQ(message_of<std::invalid_argument>([&] { shared->add(built); }), "a Sequential cannot contain itself");
    // The list constructor refuses a null element even after a valid one. The failed container
    // must not stay behind as a holder of shared.
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  Sequential refused({shared, nullptr});
              }),
              "cannot add an empty layer");
    again.reset();
    // built holds shared twice and is now its only holder; losing another holder must not have
    // removed it from the search.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { shared->add(built); }), "a Sequential cannot contain itself");
    built.reset();  // nothing holds `shared` now
    EXPECT_NO_THROW(shared->add(std::make_shared<Sequential>()));
}

}  // namespace
}  // namespace velora
