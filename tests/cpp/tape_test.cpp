/*
 * Exercises a gradient tape from its node storage up to its gradients. Operations take output
 * nodes from an arena that reset() rewinds, compute values at once, and leave an entry when an
 * operand requires a gradient; backward() then adds to each wanted gradient, starting from what
 * the test put in the last output's grad. Small cases with hand-worked matrices check the
 * individual operations, while the activation kernels, the shared-out passes and dense are
 * compared bit for bit with plain loops or with the separate operations they replace. The order
 * inside a test matters: forward first, then the upstream gradient, then backward(). Input nodes
 * are often locals outside the arena, so they have to outlive the tape's use of them.
 */
#include "core/tape.hpp"

#include "core/activation_rules.hpp"
#include "core/exp_log.hpp"
#include "core/kernels.hpp"
#include "core/parallel.hpp"

#include "reference_activations.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace velora {
namespace {

using test::filled;
using test::identical;
using test::message_of;
using test::same_bits;

// The operations the cases below apply, each through its own Tape method.
enum class Op { matmul, add_bias, relu, leaky_relu, tanh, sigmoid };

// Lets one parameterized test drive every operation. The one-operand operations ignore b, and
// alpha reaches leaky_relu alone, so cases may pass an empty matrix and 0 for what they do not
// use.
Node* apply(Tape& tape, Op kind, Node* a, Node* b, float alpha) {
    switch (kind) {
        case Op::matmul: return tape.matmul(a, b);
        case Op::add_bias: return tape.add_bias(a, b);
        case Op::relu: return tape.relu(a);
        case Op::leaky_relu: return tape.leaky_relu(a, alpha);
        case Op::tanh: return tape.tanh(a);
        case Op::sigmoid: return tape.sigmoid(a);
    }
    // Reached only if kind holds a value outside the enumerators, since each of them returns
    // above.
    return nullptr;
}

// Tells the backward test whether b takes part, and so whether it makes sense to vary which
// operand wants a gradient. A new two-operand Op has to be added here, or its b gradient goes
// unchecked.
bool binary(Op kind) { return kind == Op::matmul || kind == Op::add_bias; }

// The kind and rule of the entry an operation records.
std::pair<OpKind, Activation> recorded_as(Op kind) {
    // The four activations share one entry kind and differ by rule, so a test has to compare the
    // pair: the kind alone would not notice tanh recorded as sigmoid.
    switch (kind) {
        case Op::matmul: return {OpKind::matmul, Activation::none};
        case Op::add_bias: return {OpKind::add_bias, Activation::none};
        case Op::relu: return {OpKind::activation, Activation::relu};
        case Op::leaky_relu: return {OpKind::activation, Activation::leaky_relu};
        case Op::tanh: return {OpKind::activation, Activation::tanh};
        case Op::sigmoid: return {OpKind::activation, Activation::sigmoid};
    }
    return {};
}

// ---- the arena ----------------------------------------------------------------

TEST(TapeArena, HandsOutTheSameNodesInTheSameOrderAfterReset) {
    Tape tape(true);
    std::vector<Node*> first;
    // Alternates the gradient request, and the second round below inverts it and changes the shape
    // as well, so that a node's place in the order is shown to depend on neither.
    for (int k = 0; k < 5; ++k) first.push_back(tape.new_node(2, 3, k % 2 == 0));
    EXPECT_EQ(tape.in_use(), 5u);

    tape.reset();
    EXPECT_EQ(tape.in_use(), 0u);
    EXPECT_TRUE(tape.entries().empty());
    // Pointer equality is the point: the k-th request after a reset gets the k-th node again, and
    // five requests leave the arena at five nodes rather than ten.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(tape.new_node(4, 1, k % 2 == 1), first[k]) << "node " << k;
    EXPECT_EQ(tape.arena_size(), 5u);

    // Asking for more than any earlier batch grows the arena without moving the old nodes.
    Node* extra = tape.new_node(1, 1, false);
    EXPECT_EQ(std::count(first.begin(), first.end(), extra), 0);
    EXPECT_EQ(tape.arena_size(), 6u);
    // Reads through a pointer taken before the arena grew. The 4 is the shape of the second round,
    // so the old node is still in place and still holds its latest shape.
    EXPECT_EQ(first[0]->value.rows(), 4);
}

// Two shapes for the same node, before and after a reset, and whether the second should find the
// first one's buffers in place.
struct ReshapeCase {
    const char* name;
    int rows1, cols1, rows2, cols2;
    bool keeps_storage;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures;
// without it the struct would be shown as raw bytes.
void PrintTo(const ReshapeCase& c, std::ostream* os) { *os << c.name; }

class TapeReshape : public ::testing::TestWithParam<ReshapeCase> {};

// A reused node keeps its storage exactly when the element count is unchanged,
// takes the new shape either way, and hands out a zero gradient even though the
// previous batch left one behind.
TEST_P(TapeReshape, StorageFollowsTheElementCountAndGradientStartsAtZero) {
    const ReshapeCase& c = GetParam();
    Tape tape(true);
    Node* node = tape.new_node(c.rows1, c.cols1, true);
    // Both fills are nonzero so that leftovers show: a gradient of 7 that survived the reset would
    // fail the comparison with zeros below.
    node->value.setConstant(3.0f);
    node->grad.setConstant(7.0f);
    const float* value_storage = node->value.data();
    const float* grad_storage = node->grad.data();
    tape.reset();

    Node* again = tape.new_node(c.rows2, c.cols2, true);
    ASSERT_EQ(again, node);
    EXPECT_EQ(again->value.rows(), c.rows2);
    EXPECT_EQ(again->value.cols(), c.cols2);
    EXPECT_TRUE(again->requires_grad);
    EXPECT_TRUE(same_bits(filled(c.rows2, c.cols2, 0.0f), again->grad));
    // Compares addresses, not contents. Going from 3x4 to 2x6 keeps 12 elements and must keep the
    // buffer, while 30x40 needs 1200 and must get another one. Value and gradient follow the same
    // rule.
    EXPECT_EQ(again->value.data() == value_storage, c.keeps_storage);
    EXPECT_EQ(again->grad.data() == grad_storage, c.keeps_storage);
}

// The lambda's result becomes part of the test's name, so case names must be unique within the
// suite and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TapeReshape,
                         ::testing::Values(ReshapeCase{"same_shape", 3, 4, 3, 4, true},
                                           ReshapeCase{"same_count_new_shape", 3, 4, 2, 6, true},
                                           ReshapeCase{"row_to_column", 1, 12, 12, 1, true},
                                           ReshapeCase{"larger_count", 3, 4, 30, 40, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Clearing a gradient costs a pass over its elements, and a node that does not require one skips
// it. Its grad therefore holds stale numbers from an earlier batch, and code must look at
// requires_grad before reading it.
TEST(TapeArena, NodeHandedOutWithoutGradientKeepsItsOldGradient) {
    Tape tape(true);
    Node* node = tape.new_node(2, 2, true);
    node->grad << 1.0f, -2.0f, 3.0f, -4.0f;
    const Matrix left_behind = node->grad;
    tape.reset();

    Node* again = tape.new_node(2, 2, false);
    ASSERT_EQ(again, node);
    EXPECT_FALSE(again->requires_grad);
    EXPECT_TRUE(same_bits(left_behind, again->grad));
}

// The flag is the conjunction of what the tape allows and what the caller asks, worked out afresh
// each time a node is handed out.
TEST(TapeArena, RequiresGradOnlyWhenTheTapeRecordsGradients) {
    for (const bool enabled : {true, false})
        for (const bool requested : {true, false}) {
            Tape tape(enabled);
            const bool fresh = tape.new_node(2, 3, requested)->requires_grad;
            tape.reset();
            // Gives the node the opposite request in between, so that a flag merely left over from
            // the first use cannot pass for a correct one in the third.
            tape.new_node(2, 3, !requested);
            tape.reset();
            const bool reused = tape.new_node(2, 3, requested)->requires_grad;
            SCOPED_TRACE(::testing::Message() << "grad_enabled=" << enabled << " requested=" << requested);
            EXPECT_EQ(fresh, enabled && requested);
            EXPECT_EQ(reused, enabled && requested);
        }
}

// 46341 is the smallest side whose square is out of range: 46341 · 46341 = 2147488281, above
// 2147483647, while 46340 squared still fits. 0x-1 has a product of zero, so it is caught only if
// the sign of each dimension is checked and not just the element count.
TEST(TapeArena, ShapesBeyondThe32BitElementRangeOrNegativeAreAllocationFailures) {
    struct Case {
        int rows, cols;
    };
    for (const Case c : {Case{50000, 50000}, Case{46341, 46341}, Case{-1, 3}, Case{3, -1}, Case{0, -1}}) {
        // A fresh tape for each case makes the two zero counts below exact: a refused shape
        // neither takes a node nor leaves one in the arena.
        Tape tape(true);
        EXPECT_THROW(tape.new_node(c.rows, c.cols, false), std::bad_alloc) << c.rows << "x" << c.cols;
        EXPECT_EQ(tape.in_use(), 0u);
        EXPECT_EQ(tape.arena_size(), 0u);
    }
    // The limit applies to an operation's output as well.
    Tape tape(true);
    // Each operand holds 50000 elements and is fine by itself; their product would hold
    // 2500000000. The count of 2 afterwards shows that the failed output did not use up a node.
    Node* column = tape.new_node(50000, 1, false);
    Node* row = tape.new_node(1, 50000, false);
    EXPECT_THROW(tape.matmul(column, row), std::bad_alloc);
    EXPECT_EQ(tape.in_use(), 2u);
}

// Each dimension must fit an int on its own, also when the other is 0 and the
// matrix holds nothing: code past the check keeps dimensions in ints.
TEST(MatrixShape, EachDimensionMustFitTheSigned32BitRange) {
    // Held as Eigen::Index, which is wider than int here, so that largest + 1 below is a real
    // value and not a signed overflow.
    constexpr Eigen::Index largest = 2147483647;
    struct Case {
        Eigen::Index rows, cols;
        bool fits;
    };
    // The two cases built on 1 << 32 would turn into 0 and 5 if narrowed to an int first, and then
    // look valid, so the check has to come before any narrowing. The last case has dimensions that
    // fit but 2 · 1073741824 = 2147483648 elements, one too many.
    for (const Case c :
         {Case{0, largest, true}, Case{largest, 0, true}, Case{1, largest, true}, Case{largest, 1, true},
          Case{0, largest + 1, false}, Case{largest + 1, 0, false}, Case{0, Eigen::Index{1} << 32, false},
          Case{(Eigen::Index{1} << 32) + 5, 0, false}, Case{2, largest / 2 + 1, false}}) {
        SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.cols);
        if (c.fits)
            EXPECT_NO_THROW(check_shape(c.rows, c.cols));
        else
            EXPECT_THROW(check_shape(c.rows, c.cols), std::bad_alloc);
    }
}

// ---- recording ----------------------------------------------------------------

struct RecordCase {
    const char* name;
    bool grad_enabled;
    bool input_requires_grad;
    bool weight_requires_grad;
    // Expected outcome: true when the tape records gradients and at least one of the two operands
    // requires one.
    bool recorded;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class TapeRecording : public ::testing::TestWithParam<RecordCase> {};

// The value is checked in each case, the entry only where one is due, since recording must not
// influence the result.
TEST_P(TapeRecording, RecordsOnlyWhenAnInputRequiresAGradient) {
    const RecordCase& c = GetParam();
    Tape tape(c.grad_enabled);
    Node* x = tape.new_node(2, 3, c.input_requires_grad);
    x->value.setConstant(1.0f);
    // A node outside the arena, as a weight that lives across batches would be. The entry keeps
    // its address, so it must not move or die while the tape may still run backward.
    Node w(filled(3, 4, 0.5f), c.weight_requires_grad);

    Node* out = tape.matmul(x, &w);
    // Each output element is a sum over the inner dimension: 3 · (1 · 0.5) = 1.5.
    EXPECT_TRUE(same_bits(filled(2, 4, 1.5f), out->value));
    EXPECT_EQ(out->requires_grad, c.recorded);
    if (!c.recorded) {
        EXPECT_TRUE(tape.entries().empty());
        return;
    }
    ASSERT_EQ(tape.entries().size(), 1u);
    const TapeEntry& entry = tape.entries()[0];
    EXPECT_EQ(entry.kind, OpKind::matmul);
    EXPECT_EQ(entry.a, x);
    EXPECT_EQ(entry.b, &w);
    EXPECT_EQ(entry.out, out);
    // The output's gradient must start at zero, because whatever uses the output adds its share to
    // it instead of assigning.
    EXPECT_TRUE(same_bits(filled(2, 4, 0.0f), out->grad));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TapeRecording,
    ::testing::Values(RecordCase{"nothing_requires_grad", true, false, false, false},
                      RecordCase{"only_weight", true, false, true, true},
                      RecordCase{"only_input", true, true, false, true}, RecordCase{"both", true, true, true, true},
                      RecordCase{"grad_disabled_tape_with_trainable_weight", false, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TapeRecording, HoldsMoreEntriesThanItReservesAndRunsThemAll) {
    // Has to stay above the number of entries a tape reserves in advance, or the growth this test
    // is about would go untested.
    constexpr int operations = 12000;
    Tape tape(true);
    Node x(filled(1, 1, 0.0f), true);
    Node bias(filled(1, 1, 0.0f), true);
    Node* current = &x;
    // One long chain: each output is the next operation's input, and the same bias is added at
    // every link. Backward must therefore visit the entries from last to first, or a link would
    // pass on a gradient it has not yet received.
    for (int k = 0; k < operations; ++k) current = tape.add_bias(current, &bias);
    ASSERT_EQ(tape.entries().size(), static_cast<std::size_t>(operations));

    current->grad.setConstant(1.0f);
    tape.backward();
    EXPECT_EQ(x.grad(0, 0), 1.0f);
    // The upstream 1 passes through each link unchanged and reaches the shared bias once per link,
    // which gives 12000. Whole numbers of this size are exact in a float, so plain equality is
    // right.
    EXPECT_EQ(bias.grad(0, 0), static_cast<float>(operations));

    // The second batch of the same length reuses the whole arena.
    tape.reset();
    // Starts again from x: current still points at the last arena node of the first batch, which
    // the new batch will hand out again.
    current = &x;
    for (int k = 0; k < operations; ++k) current = tape.add_bias(current, &bias);
    // Each add_bias takes one node for its output, and x and bias live outside the arena, so a
    // second batch of equal length needs no further nodes.
    EXPECT_EQ(tape.arena_size(), static_cast<std::size_t>(operations));
}

// ---- forward values -----------------------------------------------------------

struct ForwardCase {
    const char* name;
    Op kind;
    // For one-operand operations b is an empty matrix that apply() does not pass on.
    Matrix a, b;
    float alpha;
    Matrix expected;
};
void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

class TapeForward : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(TapeForward, ComputesTheOperation) {
    const ForwardCase& c = GetParam();
    // Values must be the same whether or not the tape records, so each case runs both ways.
    for (const bool enabled : {false, true}) {
        Tape tape(enabled);
        Node a(c.a, false);
        Node b(c.b, false);
        Node* out = apply(tape, c.kind, &a, &b, c.alpha);
        EXPECT_TRUE(identical(c.expected, out->value)) << "grad_enabled=" << enabled;
    }
}

const float quiet_nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Expected values are worked by hand; in matmul the first element is 1 · 3 + 2 · 4 = 11. An empty
// inner dimension is a sum over nothing, hence 2x3 zeros and not an error. The leaky_relu
// expectation is written as -2.0f * 0.01f so that it rounds as a float product does. For sigmoid,
// e^-40 is too small to move 1 and e^-200 is below the smallest float, which makes 1 and 0 exact.
INSTANTIATE_TEST_SUITE_P(
    Cases, TapeForward,
    ::testing::Values(
        ForwardCase{"matmul", Op::matmul, Matrix{{1, 2}, {0, -1}}, Matrix{{3, 1}, {4, -2}}, 0.0f,
                    Matrix{{11, -3}, {-4, 2}}},
        ForwardCase{"matmul_empty_inner", Op::matmul, Matrix(2, 0), Matrix(0, 3), 0.0f, filled(2, 3, 0.0f)},
        ForwardCase{"add_bias", Op::add_bias, filled(2, 3, 0.0f), Matrix{{1, 2, 3}}, 0.0f,
                    Matrix{{1, 2, 3}, {1, 2, 3}}},
        // Only the first row of a taller bias is used.
        ForwardCase{"add_bias_first_row", Op::add_bias, Matrix{{1, 1}}, Matrix{{1, 2}, {10, 20}}, 0.0f, Matrix{{2, 3}}},
        ForwardCase{"relu", Op::relu, Matrix{{-1.5f, 0.0f, -0.0f, 2.0f, quiet_nan}}, Matrix(), 0.0f,
                    Matrix{{0.0f, 0.0f, -0.0f, 2.0f, quiet_nan}}},
        ForwardCase{"leaky_relu", Op::leaky_relu, Matrix{{-2, 0, 3}}, Matrix(), 0.01f,
                    Matrix{{-2.0f * 0.01f, 0.0f, 3.0f}}},
        ForwardCase{"leaky_relu_negative_zero_and_nan", Op::leaky_relu, Matrix{{-0.0f, quiet_nan}}, Matrix(), 0.5f,
                    Matrix{{-0.0f, quiet_nan}}},
        // Where the float results are exact: odd, saturating, NaN through.
        ForwardCase{"tanh", Op::tanh, Matrix{{0.0f, -0.0f, 12.0f, -12.0f, inf, quiet_nan}}, Matrix(), 0.0f,
                    Matrix{{0.0f, -0.0f, 1.0f, -1.0f, 1.0f, quiet_nan}}},
        ForwardCase{"sigmoid", Op::sigmoid, Matrix{{0.0f, -0.0f, 40.0f, -200.0f, -inf, quiet_nan}}, Matrix(), 0.0f,
                    Matrix{{0.5f, 0.5f, 1.0f, 0.0f, 0.0f, quiet_nan}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- backward rules -----------------------------------------------------------

struct BackwardCase {
    const char* name;
    Op kind;
    Matrix a, b;
    float alpha;
    // Stands in for the gradient that later operations would have left in the output, so it must
    // have the output's shape.
    Matrix upstream;
    Matrix a_gain, b_gain;  // what one backward pass adds to each input's gradient
};
void PrintTo(const BackwardCase& c, std::ostream* os) { *os << c.name; }

class TapeBackward : public ::testing::TestWithParam<BackwardCase> {};

// Every input that requires a gradient gains its share on each backward pass
// (added to what is there), and an input that does not is never written.
TEST_P(TapeBackward, AddsEachInputsShareToGradientsThatAreWanted) {
    const BackwardCase& c = GetParam();
    struct Wanted {
        bool a, b;
    };
    // The combination with neither wanted is left out because such an operation records nothing,
    // and the check for exactly one entry would fail.
    std::vector<Wanted> combinations{{true, true}, {true, false}, {false, true}};
    if (!binary(c.kind)) combinations = {{true, false}};

    for (const Wanted wanted : combinations) {
        SCOPED_TRACE(::testing::Message() << "a wanted=" << wanted.a << " b wanted=" << wanted.b);
        // Starts from 0.25 and not zero, so that a rule that assigns instead of adding is caught.
        const Matrix a_before = filled(c.a.rows(), c.a.cols(), 0.25f);
        const Matrix b_before = filled(c.b.rows(), c.b.cols(), 0.25f);
        Node a(c.a, wanted.a);
        Node b(c.b, wanted.b);
        a.grad = a_before;
        b.grad = b_before;  // present but unwanted when b does not require a gradient

        Tape tape(true);
        Node* out = apply(tape, c.kind, &a, &b, c.alpha);
        ASSERT_EQ(tape.entries().size(), 1u);
        EXPECT_EQ(std::make_pair(tape.entries()[0].kind, tape.entries()[0].rule), recorded_as(c.kind));
        // Must follow the forward call, since handing out the output node sets its gradient to
        // zero.
        out->grad = c.upstream;

        tape.backward();
        EXPECT_TRUE(same_bits(wanted.a ? Matrix(a_before + c.a_gain) : a_before, a.grad));
        EXPECT_TRUE(same_bits(wanted.b ? Matrix(b_before + c.b_gain) : b_before, b.grad));

        // Runs again without a reset: the entry and the upstream gradient are still there, so each
        // wanted gradient gains the same share once more. In the matmul case the first element of
        // a.grad goes from 0.25 to 3.25 and then to 6.25.
        tape.backward();
        // Adding twice the gain in one step gives the same bits as adding it twice only because
        // the cases use values that floats hold exactly. A new case with awkward fractions could
        // fail here through rounding alone.
        EXPECT_TRUE(same_bits(wanted.a ? Matrix(a_before + 2.0f * c.a_gain) : a_before, a.grad));
        EXPECT_TRUE(same_bits(wanted.b ? Matrix(b_before + 2.0f * c.b_gain) : b_before, b.grad));
        // Backward reads the output's gradient and must leave it intact, or the second pass would
        // have started from something else.
        EXPECT_TRUE(same_bits(c.upstream, out->grad));
    }
}

// A gradient wider than one block of the column sums: G(i, j) = i + 1 + j/2,
// so column j sums to 6 + 3j/2 over three rows.
BackwardCase wide_add_bias() {
    const int rows = 3, cols = 37;
    Matrix g(rows, cols), sums(1, cols);
    for (int j = 0; j < cols; ++j) {
        // Whole numbers and halves this small are exact in a float, so the column sums have the
        // same bits in whatever order they are added. The last column, j = 36, holds 19, 20 and 21
        // and sums to 60.
        for (int i = 0; i < rows; ++i) g(i, j) = static_cast<float>(i + 1) + 0.5f * static_cast<float>(j);
        sums(0, j) = 6.0f + 1.5f * static_cast<float>(j);
    }
    // The first g is the upstream gradient and the second is a's gain: adding a bias passes the
    // gradient to a unchanged, while the bias, used by every row, collects the column sums.
    return {"add_bias_wide", Op::add_bias, filled(rows, cols, 1.0f), filled(1, cols, 0.0f), 0.0f, g, g, sums};
}

// In matmul_two_rows b gains 1 · 1 + 3 · 2 = 7 and 2 · 1 + 4 · 2 = 10. The add_bias gains are
// column sums, 1 + 3 and 2 + 4. An input of exactly 0 counts as the negative side: relu passes
// nothing there and leaky_relu passes alpha times the gradient, a convention the middle elements
// of those cases pin down.
INSTANTIATE_TEST_SUITE_P(
    Cases, TapeBackward,
    ::testing::Values(BackwardCase{"matmul", Op::matmul, Matrix{{1, 2}}, Matrix{{3}, {4}}, 0.0f, Matrix{{1}},
                                   Matrix{{3, 4}}, Matrix{{1}, {2}}},
                      // a·b = [[1·1 + 2·(−1)], [3·1 + 4·(−1)]]; a gains G·bᵀ, b gains aᵀ·G.
                      BackwardCase{"matmul_two_rows", Op::matmul, Matrix{{1, 2}, {3, 4}}, Matrix{{1}, {-1}}, 0.0f,
                                   Matrix{{1}, {2}}, Matrix{{1, -1}, {2, -2}}, Matrix{{7}, {10}}},
                      BackwardCase{"add_bias", Op::add_bias, filled(2, 2, 0.0f), Matrix{{5, 6}}, 0.0f,
                                   Matrix{{1, 2}, {3, 4}}, Matrix{{1, 2}, {3, 4}}, Matrix{{4, 6}}},
                      wide_add_bias(),
                      BackwardCase{"relu", Op::relu, Matrix{{-1, 0, 2}}, Matrix(), 0.0f, Matrix{{5, 5, 5}},
                                   Matrix{{0, 0, 5}}, Matrix()},
                      BackwardCase{"leaky_relu", Op::leaky_relu, Matrix{{-1, 0, 2}}, Matrix(), 0.1f, Matrix{{5, 5, 5}},
                                   Matrix{{0.1f * 5.0f, 0.1f * 5.0f, 5.0f}}, Matrix()},
                      // Outputs 0 and ±1: G · (1 − y²) is G, then 0.
                      BackwardCase{"tanh", Op::tanh, Matrix{{0, 12, -12}}, Matrix(), 0.0f, Matrix{{5, 5, 5}},
                                   Matrix{{5, 0, 0}}, Matrix()},
                      // Outputs ½, 1 and 0: (G · y) · (1 − y) is G / 4, then 0.
                      BackwardCase{"sigmoid", Op::sigmoid, Matrix{{0, 40, -200}}, Matrix(), 0.0f, Matrix{{5, 5, 5}},
                                   Matrix{{1.25f, 0, 0}}, Matrix()}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the elementwise kernels of every variant ---------------------------------

// Each variant's activation passes give the bits of their scalar rules, as
// plain loops write them, whatever the vector width: at lengths around it,
// with the special values among random ones.
class ActivationKernels : public ::testing::TestWithParam<const Kernels*> {};

// Guards the tests below, which loop over the reference rows: a rule added to ActivationRules
// without a row would otherwise go untested without any failure.
TEST(ReferenceActivations, HaveARowForEveryRule) {
    std::set<int> rules;
    for (const test::ReferenceActivation& row : test::reference_activations()) rules.insert(static_cast<int>(row.rule));
    std::size_t declared = 0;
    // Only the types in the tuple matter; each contributes 1 if its rule is in the set and 0 if
    // not. The sum reaches the tuple's size when no rule lacks a row.
    std::apply([&](auto... rule) { declared = (0 + ... + rules.count(static_cast<int>(decltype(rule)::rule))); },
               ActivationRules{});
    EXPECT_EQ(declared, std::tuple_size_v<ActivationRules>) << "a rule of ActivationRules has no reference row";
    // The reverse direction: a row for a rule that ActivationRules does not list makes the set
    // larger than the tuple.
    EXPECT_EQ(rules.size(), std::tuple_size_v<ActivationRules>);
}

TEST_P(ActivationKernels, GiveTheBitsOfTheScalarRules) {
    // A variant that cannot run on this machine is reported as skipped instead of being called.
    if (!test::runs_here(GetParam())) GTEST_SKIP() << test::not_runnable(GetParam());
    const Kernels& k = *GetParam();
    // A fixed seed, so that a failure shows up again with the same numbers on the next run.
    std::mt19937 rng(21);
    for (const test::ReferenceActivation& r : test::reference_activations()) {
        // Lengths just below, at and just above 8 and 16 reach both the full-vector loop and the
        // leftover elements of a kernel; 33 and 100 take several vectors first.
        for (const Eigen::Index size : {1, 7, 8, 15, 16, 17, 33, 100}) {
            SCOPED_TRACE(std::string(r.name) + ", size " + std::to_string(size));
            Matrix x = test::random_matrix(1, size, rng, -12.0f, 12.0f);
            const float special[] = {0.0f, -0.0f, quiet_nan, inf, -inf, 1e-30f, -5e-39f};
            // Steps by three to scatter the special values over different vector lanes: at size 7
            // they land at 0, 3, 6, 2, 5, 1 and 4. The last one, -5e-39, is a subnormal float.
            // Short inputs take as many of them as they have elements.
            for (Eigen::Index i = 0; i < size && i < 7; ++i) x(0, 3 * i % size) = special[i];
            const Matrix g = test::random_matrix(1, size, rng);
            const Matrix before = test::random_matrix(1, size, rng);
            const float alpha = 0.3f;

            // Both gradients start from the same random contents, because the backward kernel adds
            // to the buffer it is given.
            Matrix out(1, size), expected(1, size), grad = before, expected_grad = before;
            k.activation_forward(r.rule, x.data(), alpha, out.data(), size);
            k.activation_backward(r.rule, x.data(), out.data(), g.data(), alpha, grad.data(), size);
            for (Eigen::Index i = 0; i < size; ++i) {
                // The reference backward gets the reference output and the kernel gets its own, so
                // a wrong forward result can show up in the gradient comparison too.
                expected(0, i) = r.forward(x(0, i), alpha);
                expected_grad(0, i) += r.backward(x(0, i), expected(0, i), g(0, i), alpha);
            }
            EXPECT_TRUE(same_bits(expected, out));
            EXPECT_TRUE(same_bits(expected_grad, grad));
        }
    }
}

// The parametric form by the rules of core/tape.cpp, as plain loops: the
// output, f(x) kept, x's gradient, and the mix's column sums over the rows
// in order from +0, added to what the gradient held.
struct ParametricReference {
    Matrix out, activated, x_grad, mix_grad;
};

// The two gradients come in by value: they are the contents before the pass, and the copies become
// the accumulated result while the caller keeps the originals for comparison.
ParametricReference parametric_by_loops(const test::ReferenceActivation& r, const Matrix& x, const Matrix& mix,
                                        const Matrix& g, float alpha, Matrix x_grad, Matrix mix_grad) {
    ParametricReference expected{Matrix(x.rows(), x.cols()), Matrix(x.rows(), x.cols()), std::move(x_grad),
                                 std::move(mix_grad)};
    for (Eigen::Index j = 0; j < x.cols(); ++j) {
        // Summed apart and added to the held gradient once at the end. Float addition is not
        // associative, so adding the terms straight onto mix_grad could round differently and lose
        // the bit-for-bit match.
        float sum = 0.0f;
        for (Eigen::Index i = 0; i < x.rows(); ++i) {
            const float f = r.forward(x(i, j), alpha);
            expected.activated(i, j) = f;
            // With relu, x = -2 and a mix of 0.25, f is 0 and the output is -2 + 0.25 · (0 + 2) =
            // -1.5. The equivalent (1 - mix) · x + mix · f would round differently, so the shape
            // of the expression is part of the contract.
            expected.out(i, j) = x(i, j) + mix(0, j) * (f - x(i, j));
            const float term = r.backward(x(i, j), f, g(i, j), alpha);
            // Continuing that example with g = 4: term is 0, so x gains 4 + 0.25 · (0 - 4) = 3,
            // the slope 0.75 times g, and the mix's sum gains 4 · (0 + 2) = 8.
            expected.x_grad(i, j) += g(i, j) + mix(0, j) * (term - g(i, j));
            sum += g(i, j) * (f - x(i, j));
        }
        expected.mix_grad(0, j) += sum;
    }
    return expected;
}

// Each variant's parametric passes give the bits of the loops, on columns of
// a wider matrix, whatever the vector width.
TEST_P(ActivationKernels, GiveTheBitsOfTheParametricFormAsPlainLoops) {
    if (!test::runs_here(GetParam())) GTEST_SKIP() << test::not_runnable(GetParam());
    const Kernels& k = *GetParam();
    std::mt19937 rng(22);
    for (const test::ReferenceActivation& r : test::reference_activations()) {
        for (const Eigen::Index width : {1, 7, 16, 33, 70}) {
            SCOPED_TRACE(std::string(r.name) + ", width " + std::to_string(width));
            // The kernels work on the first width columns of rows that are stride long. The three
            // extra columns are there to catch reads or writes that run past the width.
            constexpr Eigen::Index rows = 5, margin = 3;
            const Eigen::Index stride = width + margin;
            Matrix x = test::random_matrix(rows, stride, rng, -12.0f, 12.0f);
            // The NaN sits in the first column, where it must carry through to the mix's sum, and
            // the negative zero in the last column inside the width, where leftover elements are
            // handled.
            x(0, 0) = quiet_nan;
            x(1, width - 1) = -0.0f;
            const Matrix g = test::random_matrix(rows, stride, rng), mix = test::random_matrix(1, width, rng);
            const Matrix x_grad = test::random_matrix(rows, stride, rng), mix_grad = test::random_matrix(1, width, rng);
            const float alpha = 0.3f;
            // The loops see just the leading columns, so nothing in the margin can reach the
            // expected values.
            const ParametricReference expected = parametric_by_loops(r, x.leftCols(width), mix, g.leftCols(width),
                                                                     alpha, x_grad.leftCols(width), mix_grad);

            Matrix out = Matrix::Constant(rows, stride, 7.0f), activated = out, got_x_grad = x_grad,
                   got_mix_grad = mix_grad;
            // Has to run before the backward kernel, which reads the f(x) stored here in activated
            // instead of computing it again.
            k.mixed_activation_forward(r.rule, x.data(), alpha, mix.data(), activated.data(), out.data(), rows, width,
                                       stride);
            k.mixed_activation_backward(r.rule, x.data(), activated.data(), g.data(), alpha, mix.data(),
                                        got_x_grad.data(), got_mix_grad.data(), rows, width, stride);
            EXPECT_TRUE(same_bits(expected.out, out.leftCols(width)));
            EXPECT_TRUE(same_bits(expected.activated, activated.leftCols(width)));
            EXPECT_TRUE(same_bits(expected.x_grad, got_x_grad.leftCols(width)));
            EXPECT_TRUE(same_bits(expected.mix_grad, got_mix_grad));
            // The margin must still hold the 7 it was filled with, and in the gradient its
            // original random numbers: a full-width vector store at the end of a row would
            // overwrite them.
            EXPECT_TRUE((out.rightCols(margin).array() == 7.0f).all());
            EXPECT_TRUE(same_bits(x_grad.rightCols(margin), got_x_grad.rightCols(margin)));
        }
    }
}

// The parameter is a pointer to a variant's kernel table, dereferenced when the test runs, and the
// table's own name labels the case.
INSTANTIATE_TEST_SUITE_P(Variants, ActivationKernels, ::testing::ValuesIn(built_kernels()),
                         [](const auto& info) { return std::string(info.param->name); });

// ---- the activations on the tape, large enough to share out ---------------------

// A pass large enough to go to the pool's threads, in tasks by elements or by
// blocks of columns, has the bits of the loops: the plain form and the
// parametric one, with every gradient wanted and with one of them alone. (In
// the engine's floating-point mode, which the pool's workers compute in.)
TEST(TapeActivation, PassesSharedOutHaveTheBitsOfPlainLoops) {
    // Comes before any arithmetic and stays for the whole test, because the reference loops run on
    // this thread and have to treat floats as the workers do.
    const FixedFloatingPointMode fixed_mode;
    constexpr Eigen::Index rows = 300, cols = 200;  // 60000 elements, four blocks of columns
    std::mt19937 rng(23);
    // Drawn once and copied into the nodes of every run, so gradients accumulated in one run
    // cannot leak into the next.
    const Matrix x0 = test::random_matrix(rows, cols, rng, -12.0f, 12.0f), g = test::random_matrix(rows, cols, rng);
    const Matrix mix0 = test::random_matrix(1, cols, rng);
    const Matrix x_grad0 = test::random_matrix(rows, cols, rng), mix_grad0 = test::random_matrix(1, cols, rng);
    for (const test::ReferenceActivation& r : test::reference_activations()) {
        SCOPED_TRACE(r.name);
        const float alpha = 0.3f;
        {
            Node x(x0, true);
            x.grad = x_grad0;
            Tape tape(true);
            Node* out = tape.activation(&x, r.rule, alpha);
            out->grad = g;
            tape.backward();
            Matrix expected = x0, expected_grad = x_grad0;
            // Walks the storage in order instead of by row and column, which is fine because each
            // element depends on its own inputs alone and all the matrices share one shape.
            for (Eigen::Index k = 0; k < x0.size(); ++k) {
                expected.data()[k] = r.forward(x0.data()[k], alpha);
                expected_grad.data()[k] += r.backward(x0.data()[k], expected.data()[k], g.data()[k], alpha);
            }
            EXPECT_TRUE(same_bits(expected, out->value));
            EXPECT_TRUE(same_bits(expected_grad, x.grad));
        }
        // One reference serves the three combinations below, as wanting fewer gradients must not
        // change the output or the gradient that remains.
        const ParametricReference expected = parametric_by_loops(r, x0, mix0, g, alpha, x_grad0, mix_grad0);
        // Each gradient is also asked for alone, since backward then has to leave out the other's
        // work and still produce the same bits. Neither wanted would record nothing, which is the
        // next test's subject.
        for (const auto& [x_wanted, mix_wanted] : {std::pair{true, true}, {true, false}, {false, true}}) {
            Node x(x0, x_wanted), mix(mix0, mix_wanted);
            x.grad = x_grad0;
            mix.grad = mix_grad0;
            Tape tape(true);
            Node* out = tape.activation(&x, r.rule, alpha, &mix);
            ASSERT_EQ(tape.entries().size(), 1u);
            EXPECT_EQ(tape.entries()[0].mix, &mix);
            out->grad = g;
            tape.backward();
            EXPECT_TRUE(same_bits(expected.out, out->value));
            // An unwanted gradient is compared with its starting contents, so a stray write shows
            // up.
            EXPECT_TRUE(same_bits(x_wanted ? expected.x_grad : x_grad0, x.grad));
            EXPECT_TRUE(same_bits(mix_wanted ? expected.mix_grad : mix_grad0, mix.grad));
        }
    }
}

// Without a gradient wanted, the parametric form records nothing and keeps no
// f(x); a mix that is not one row as wide as x is refused.
TEST(TapeActivation, ParametricFormRecordsOnlyWhatABackwardPassNeedsAndRefusesAMixOfAnotherWidth) {
    // The tape itself records gradients; it is the two operands that do not ask for any, which is
    // enough for no entry to be made.
    Node x(filled(2, 3, 0.5f), false), mix(filled(1, 3, 2.0f), false);
    Tape tape(true);
    const std::size_t arena = tape.in_use();
    Node* out = tape.activation(&x, Activation::relu, 0.0f, &mix);
    EXPECT_TRUE(tape.entries().empty());
    // One node more than before: the output and nothing else.
    EXPECT_EQ(tape.in_use(), arena + 1);
    EXPECT_TRUE(same_bits(filled(2, 3, 0.5f), out->value));  // 0.5 + 2 · (0.5 − 0.5)
    // One mix has the wrong width, the other the right width but two rows. A taller bias is
    // accepted by add_bias, which uses its first row; a taller mix is an error.
    Node narrow(filled(1, 2, 1.0f), true), tall(filled(2, 3, 1.0f), true);
    for (Node* wrong : {&narrow, &tall})
        EXPECT_EQ(message_of<std::invalid_argument>([&] { tape.activation(&x, Activation::relu, 0.0f, wrong); }),
                  "activation: a mix of shape " + shape_text(wrong->value.rows(), wrong->value.cols()) +
                      " cannot be applied to a 2x3 matrix");
}

// ---- dense: matmul and add_bias in one ----------------------------------------

struct DenseCase {
    const char* name;
    int rows, inputs, outputs;
    // Whether x requires a gradient; w and b do in every case. The false case is that of a layer
    // fed directly with data.
    bool x_wanted;
};
void PrintTo(const DenseCase& c, std::ostream* os) { *os << c.name; }

class TapeDense : public ::testing::TestWithParam<DenseCase> {};

// The output and every gradient have the bits of the two operations it
// replaces, with gradients already holding values, and an upstream gradient
// holding −0, +0 and NaN (which the two operations pass through +0 + G).
TEST_P(TapeDense, HasTheBitsOfMatmulThenAddBias) {
    const DenseCase& c = GetParam();
    std::mt19937 rng(31);
    const Matrix x0 = test::random_matrix(c.rows, c.inputs, rng), w0 = test::random_matrix(c.inputs, c.outputs, rng);
    const Matrix b0 = test::random_matrix(1, c.outputs, rng);
    Matrix upstream = test::random_matrix(c.rows, c.outputs, rng);
    // Every fifth element becomes a zero of alternating sign: +0 at 0, -0 at 5, +0 at 10.
    for (Eigen::Index k = 0; k < upstream.size(); k += 5) upstream.data()[k] = k % 2 ? -0.0f : 0.0f;
    // Replaces the zero at the start. The NaN spreads to row 0 of x's gradient and to column 0 of
    // the other two, which leaves the rest of each gradient as ordinary numbers to compare.
    upstream(0, 0) = quiet_nan;
    const Matrix x_grad = test::random_matrix(c.rows, c.inputs, rng);
    const Matrix w_grad = test::random_matrix(c.inputs, c.outputs, rng),
                 b_grad = test::random_matrix(1, c.outputs, rng);

    // Owns the operands of one run. The tape's entries hold their addresses, so a Run has to stay
    // where it is from the forward call until backward has finished; both are declared ahead of
    // the tapes and outlive them.
    struct Run {
        Node x, w, b;
        Node* out = nullptr;
    };
    Run fused{Node(x0, c.x_wanted), Node(w0, true), Node(b0, true)};
    Run apart{Node(x0, c.x_wanted), Node(w0, true), Node(b0, true)};
    for (Run* run : {&fused, &apart}) {
        run->x.grad = x_grad;
        run->w.grad = w_grad;
        run->b.grad = b_grad;
    }
    Tape fused_tape(true), apart_tape(true);
    fused.out = fused_tape.dense(&fused.x, &fused.w, &fused.b);
    // The intermediate product is a node with a zeroed gradient, to which add_bias adds G before
    // matmul reads it. As +0 + -0 is +0, a -0 upstream does not survive that step, and dense has
    // to give the same bits without having such a node.
    apart.out = apart_tape.add_bias(apart_tape.matmul(&apart.x, &apart.w), &apart.b);
    ASSERT_EQ(fused_tape.entries().size(), 1u);
    EXPECT_EQ(fused_tape.entries()[0].kind, OpKind::dense);
    EXPECT_TRUE(same_bits(apart.out->value, fused.out->value));

    // Set after both forward calls, because a newly handed out output has its gradient cleared.
    fused.out->grad = apart.out->grad = upstream;
    fused_tape.backward();
    apart_tape.backward();
    EXPECT_TRUE(same_bits(apart.x.grad, fused.x.grad));
    EXPECT_TRUE(same_bits(apart.w.grad, fused.w.grad));
    EXPECT_TRUE(same_bits(apart.b.grad, fused.b.grad));
    // Agreement between the two runs would not notice both of them writing an unwanted gradient,
    // so this compares with the starting contents.
    if (!c.x_wanted) {
        EXPECT_TRUE(same_bits(x_grad, fused.x.grad));
    }
}

// Shapes that take each of the products' paths: a few rows, rows read in
// place, a left operand packed (rows 2 KB apart) and split over threads.
INSTANTIATE_TEST_SUITE_P(Cases, TapeDense,
                         ::testing::Values(DenseCase{"one_row", 1, 7, 5, true}, DenseCase{"small", 13, 30, 20, true},
                                           DenseCase{"first_layer", 64, 300, 70, false},
                                           DenseCase{"wide", 100, 512, 512, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A fused operation has two ways to mismatch. Here x · w is 2x4, which a bias three wide does not
// fit, and with tall_w the inner dimensions are 3 and 4.
TEST(TapeDense, RejectsMismatchedShapesNamingThem) {
    Tape tape(true);
    Node x(filled(2, 3, 1.0f), true), w(filled(3, 4, 1.0f), true), narrow_bias(filled(1, 3, 1.0f), true);
    Node tall_w(filled(4, 4, 1.0f), true), bias(filled(1, 4, 1.0f), true);
    const std::string bias_message = message_of<std::invalid_argument>([&] { tape.dense(&x, &w, &narrow_bias); });
    EXPECT_NE(bias_message.find("dense: a bias of shape 1x3 cannot be added to a 2x4 matrix"), std::string::npos)
        << bias_message;
    const std::string product_message = message_of<std::invalid_argument>([&] { tape.dense(&x, &tall_w, &bias); });
    EXPECT_NE(product_message.find("2x3"), std::string::npos) << product_message;
    EXPECT_NE(product_message.find("4x4"), std::string::npos) << product_message;
    // Neither failure may leave a node in use or an entry behind, so the tape remains usable after
    // the caller catches the exception.
    EXPECT_EQ(tape.in_use(), 0u);
    EXPECT_TRUE(tape.entries().empty());
}

// ---- shape checks -------------------------------------------------------------

struct ShapeErrorCase {
    const char* name;
    Op kind;
    int a_rows, a_cols, b_rows, b_cols;
    // The texts to look for in the message, rows first. Only these are matched, so the wording
    // around them is free to change.
    const char* a_shape;
    const char* b_shape;
};
void PrintTo(const ShapeErrorCase& c, std::ostream* os) { *os << c.name; }

class TapeShapeErrors : public ::testing::TestWithParam<ShapeErrorCase> {};

// Both operands require gradients, so a successful call would have recorded an entry; the empty
// list below therefore says something about the failure.
TEST_P(TapeShapeErrors, RejectsMismatchedShapesNamingBoth) {
    const ShapeErrorCase& c = GetParam();
    Tape tape(true);
    Node a(filled(c.a_rows, c.a_cols, 1.0f), true);
    Node b(filled(c.b_rows, c.b_cols, 1.0f), true);
    const std::string message = message_of<std::invalid_argument>([&] { apply(tape, c.kind, &a, &b, 0.0f); });
    EXPECT_NE(message.find(c.a_shape), std::string::npos) << message;
    EXPECT_NE(message.find(c.b_shape), std::string::npos) << message;
    EXPECT_EQ(tape.in_use(), 0u);
    EXPECT_TRUE(tape.entries().empty());
}

// matmul_transposed has equal shapes and must still fail, as the inner dimensions are 3 and 2.
// bias_without_rows has the right width but no first row to add, which marks the lower limit of
// the rule that a bias may have spare rows.
INSTANTIATE_TEST_SUITE_P(Cases, TapeShapeErrors,
                         ::testing::Values(ShapeErrorCase{"matmul_inner", Op::matmul, 2, 3, 4, 5, "2x3", "4x5"},
                                           ShapeErrorCase{"matmul_transposed", Op::matmul, 2, 3, 2, 3, "2x3", "2x3"},
                                           ShapeErrorCase{"bias_too_wide", Op::add_bias, 2, 3, 1, 4, "2x3", "1x4"},
                                           ShapeErrorCase{"bias_too_narrow", Op::add_bias, 2, 3, 1, 2, "2x3", "1x2"},
                                           ShapeErrorCase{"bias_without_rows", Op::add_bias, 2, 3, 0, 3, "2x3", "0x3"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velora
