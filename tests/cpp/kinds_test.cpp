// The declarations of the kinds, the one walk of a layer tree, and what the
// tape tells a layer of the pass it runs in.

#include "core/random.hpp"
#include "layers/walk.hpp"
#include "model/kinds.hpp"
#include "model/model.hpp"
#include "model/model_file.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velora {
namespace {

using core::Layer;
using core::WalkStep;
using layers::DenseLayer;
using layers::ReLULayer;
using layers::Sequential;
using test::filled;

std::shared_ptr<Sequential> sequential(std::vector<std::shared_ptr<Layer>> members) {
    return std::make_shared<Sequential>(std::move(members));
}

// ---- the declarations --------------------------------------------------------

// Within a category, every record byte is one kind's; a kind's records and
// settings come no earlier than the format's first version.
template <typename Kind>
void expect_records_apart(const std::vector<const Kind*>& kinds,
                          std::vector<core::FileRecord> (*records)(const Kind&)) {
    std::set<int> bytes;
    for (const Kind* kind : kinds)
        for (const core::FileRecord& record : records(*kind)) {
            EXPECT_TRUE(bytes.insert(record.record).second) << kind->class_name << " record " << int(record.record);
            EXPECT_GE(record.first_version, core::model_file_version) << kind->class_name;
            EXPECT_LE(record.first_version, core::model_file_blocks_version) << kind->class_name;
        }
}

template <typename Kind>
std::vector<core::FileRecord> one_record(const Kind& kind) {
    return {kind.file};
}

TEST(Kinds, EachRecordByteIsOneKindsWithinItsCategory) {
    expect_records_apart(core::layer_kinds(), &one_record<core::LayerKind>);
    expect_records_apart(core::regularizer_kinds(), &one_record<core::RegularizerKind>);
    expect_records_apart(core::optimizer_kinds(), &one_record<core::OptimizerKind>);
    expect_records_apart(core::schedule_kinds(), &one_record<core::ScheduleKind>);
    expect_records_apart(
        core::loss_kinds(),
        +[](const core::LossKind& kind) { return std::vector<core::FileRecord>(kind.file.begin(), kind.file.end()); });
}

// A kind made from its settings at their defaults is of that kind and reports
// those settings: what files and pickles rely on to write it back.
template <typename Kind>
void expect_made_at_defaults(const std::vector<const Kind*>& kinds) {
    for (const Kind* kind : kinds) {
        SCOPED_TRACE(kind->class_name);
        const auto made = kind->make(core::default_settings(*kind));
        EXPECT_EQ(made->kind(), kind);
        EXPECT_EQ(made->settings(), core::default_settings(*kind));
    }
}

TEST(Kinds, AKindMadeFromItsDefaultsReportsThem) {
    expect_made_at_defaults(core::loss_kinds());
    expect_made_at_defaults(core::regularizer_kinds());
    expect_made_at_defaults(core::optimizer_kinds());
    for (const core::LayerKind* kind : core::layer_kinds()) {
        if (kind->parameters.size() > 0 || kind->container) continue;  // made from arrays or members
        const bool all_defaulted = std::all_of(kind->settings.begin(), kind->settings.end(),
                                               [](const core::Setting& s) { return s.has_default(); });
        if (!all_defaulted) continue;  // a setting the caller must give (an ensemble's k)
        SCOPED_TRACE(kind->class_name);
        const auto made = kind->make({core::default_settings(*kind), {}, {}});
        EXPECT_EQ(made->kind(), kind);
        EXPECT_EQ(made->settings(), core::default_settings(*kind));
    }
}

// A class derived from a kind's may compute something else: it is a kind of
// the program's own, which fit and predict take and the file refuses by name.
class DoubledDense : public DenseLayer {
public:
    using DenseLayer::DenseLayer;
    Node* forward(Tape& tape, Node* input) override {
        Node* out = DenseLayer::forward(tape, input);
        return tape.add_bias(out, out);
    }
};

TEST(Kinds, AClassDerivedFromAKindsHasNoKind) {
    core::set_seed(1);
    auto derived = std::make_shared<DoubledDense>(2, 3);
    EXPECT_EQ(derived->kind(), nullptr);
    EXPECT_EQ(DenseLayer(2, 3).kind(), &layers::dense_kind);
    core::Model model;
    model.add(derived);
    const Matrix x = filled(4, 2, 0.5f);
    Matrix expected = x * derived->get_weights();  // the bias is zero
    const Matrix first_row = expected.row(0);
    expected.rowwise() += first_row.row(0);
    EXPECT_TRUE(expected.isApprox(model.predict(x)));
    EXPECT_TRUE(test::message_of<std::invalid_argument>([&] {
                    core::encode_model(model);
                }).find("holds only DenseLayer") != std::string::npos);
}

// ---- the walk ------------------------------------------------------------------

std::vector<std::pair<WalkStep, const Layer*>> steps_of(Layer& container) {
    std::vector<std::pair<WalkStep, const Layer*>> steps;
    auto record = [&](WalkStep step, const std::shared_ptr<Layer>& layer) {
        steps.emplace_back(step, layer.get());
        return true;
    };
    core::walk_forward(container, record);
    return steps;
}

TEST(Walk, EntersAndLeavesEachContainerWhereItStands) {
    auto relu = std::make_shared<ReLULayer>();
    auto dense = std::make_shared<DenseLayer>(2, 2);
    auto inner = sequential({relu});
    auto empty = sequential({});
    auto outer = sequential({dense, inner, empty, inner, relu});
    const std::vector<std::pair<WalkStep, const Layer*>> expected = {
        {WalkStep::apply, dense.get()}, {WalkStep::enter, inner.get()}, {WalkStep::apply, relu.get()},
        {WalkStep::leave, inner.get()}, {WalkStep::enter, empty.get()}, {WalkStep::leave, empty.get()},
        {WalkStep::enter, inner.get()}, {WalkStep::apply, relu.get()},  {WalkStep::leave, inner.get()},
        {WalkStep::apply, relu.get()},
    };
    EXPECT_EQ(steps_of(*outer), expected);

    // A visit that returns false ends the walk there.
    std::size_t visits = 0;
    auto three = [&](WalkStep, const std::shared_ptr<Layer>&) { return ++visits < 3; };
    core::walk_forward(*outer, three);
    EXPECT_EQ(visits, 3u);
}

TEST(Walk, ListsEachDistinctLayerOnceMembersBeforeTheirContainers) {
    auto relu = std::make_shared<ReLULayer>();
    auto inner = sequential({relu, relu});
    auto outer = sequential({inner, relu, inner});
    const std::vector<Layer*> expected = {relu.get(), inner.get(), outer.get()};
    EXPECT_EQ(core::distinct_layers({outer, relu}), expected);
}

// Each container counts once, however many places hold it: a chain of blocks
// holding the one before twice applies 2ⁿ layers, counted in n steps, exactly
// up to the limit and beyond it.
TEST(Walk, CountsApplicationsContainerByContainer) {
    std::shared_ptr<Layer> block = std::make_shared<ReLULayer>();
    for (int level = 1; level <= 21; ++level) {
        block = sequential({block, block});
        EXPECT_EQ(core::count_applications({block}), std::uint64_t{1} << level) << level;
    }
    std::shared_ptr<Layer> at_limit = block->members()[0];
    EXPECT_EQ(core::count_applications({at_limit}), core::max_layer_applications);
    EXPECT_EQ(core::count_applications({at_limit, std::make_shared<ReLULayer>()}), core::max_layer_applications + 1);
    EXPECT_EQ(core::add_applications(~std::uint64_t{0}, 2), ~std::uint64_t{0});
}

// A layer of a program's own whose output width only running it tells.
class Opaque : public Layer {
public:
    Node* forward(Tape&, Node* input) override { return input; }
    std::vector<Node*> parameters() override { return {}; }
};

const Matrix& mix_of(Layer& layer) { return layer.parameters()[0]->value; }

// A model gives a parametric layer the width of its input where the layers
// tell it at compile, the data's when it first trains otherwise (a predict
// before then changes nothing, computing with a mix of ones), and refuses by
// name a layer whose width only running the network would tell; an optimizer
// handed the mix before it had its width is handed it again.
TEST(Walk, ShapesParametersWhereTheWidthsAreKnown) {
    core::set_seed(2);
    auto after_dense = std::make_shared<layers::GELULayer>(true);
    auto first = std::make_shared<layers::SiLULayer>(true);
    core::Model model;
    for (std::shared_ptr<Layer> layer : std::vector<std::shared_ptr<Layer>>{
             first, std::make_shared<DenseLayer>(3, 5), after_dense, std::make_shared<DenseLayer>(5, 2)})
        model.add(layer);
    model.compile(std::make_shared<core::Adam>(0.01f), std::make_shared<core::MSELoss>(), nullptr);
    EXPECT_TRUE(mix_of(*after_dense).isApprox(Matrix::Ones(1, 5)));
    EXPECT_TRUE(first->awaits_width());
    EXPECT_TRUE(model.optimizer_is_current());

    const Matrix x = filled(4, 3, 0.5f), y = filled(4, 2, 1.0f);
    const Matrix predicted = model.predict(x);
    EXPECT_TRUE(first->awaits_width());
    model.loss_and_gradients(x, y);
    EXPECT_TRUE(mix_of(*first).isApprox(Matrix::Ones(1, 3)));
    EXPECT_TRUE(test::same_bits(predicted, model.predict(x)));
    EXPECT_FALSE(model.optimizer_is_current());  // its state for the mix is 1 x 0
    model.fit(x, y, 2, 2, 0.0f, 10, false);
    EXPECT_TRUE(model.optimizer_is_current());
    EXPECT_FALSE(mix_of(*first).isApprox(Matrix::Ones(1, 3)));

    core::Model hidden;
    hidden.add(std::make_shared<DenseLayer>(3, 4));
    hidden.add(std::make_shared<Opaque>());
    hidden.add(std::make_shared<layers::MishLayer>(true));
    hidden.compile(std::make_shared<core::SGD>(0.1f), std::make_shared<core::MSELoss>(), nullptr);
    EXPECT_EQ(test::message_of<std::invalid_argument>([&] { hidden.fit(x, filled(4, 4, 1.0f), 1, 2, 0.0f, 1, false); }),
              "layer 3, MishLayer(parametric=True), takes its parameters' width from its input, which the network "
              "does not tell before it runs: layer 2, a layer of the program's own, does not say the width it "
              "gives");

    // A residual block gives the width it takes, though a layer inside it does not say its own.
    core::Model residual;
    auto after_residual = std::make_shared<layers::MishLayer>(true);
    residual.add(std::make_shared<DenseLayer>(3, 4));
    residual.add(std::make_shared<layers::Residual>(std::make_shared<Opaque>()));
    residual.add(after_residual);
    residual.compile(std::make_shared<core::SGD>(0.1f), std::make_shared<core::MSELoss>(), nullptr);
    residual.fit(x, filled(4, 4, 1.0f), 1, 2, 0.0f, 1, false);
    EXPECT_EQ(mix_of(*after_residual).cols(), 4);
}

// ---- the pass a layer runs in ------------------------------------------------

TEST(Tape, ARecordingTapeTrainsAndAnyOtherInfers) {
    EXPECT_EQ(Tape(true).mode(), PassMode::training);
    EXPECT_EQ(Tape(false).mode(), PassMode::inference);
    EXPECT_EQ(Tape(false, PassMode::training).mode(), PassMode::training);
}

// A layer of a kind that draws random numbers: it records the keys it is given.
struct KeyRecord {
    PassMode mode;
    RandomKey key;
};
class Drawing;
std::shared_ptr<Layer> make_drawing(core::KindValues&&) { return nullptr; }
constexpr core::LayerKind drawing_kind{{"Drawing", {"A test kind that draws.", ""}, {}, false},
                                       {},
                                       {},
                                       false,
                                       {200, 1},
                                       nullptr,
                                       true,
                                       true,
                                       core::PredictStep::own,
                                       Activation::none,
                                       nullptr,
                                       {},
                                       {},
                                       &make_drawing,
                                       nullptr};
class Drawing : public Layer {
public:
    Node* forward(Tape& tape, Node* input) override {
        records.push_back({tape.mode(), tape.next_random_key()});
        return input;
    }
    std::vector<Node*> parameters() override { return {}; }
    const core::LayerKind* kind() const override { return &drawing_kind; }
    std::vector<KeyRecord> records;
};

// fit keys each pass by a seed drawn once per fit, the step and the
// application, and draws that seed only for a network that draws.
TEST(Tape, FitKeysTheDrawsOfAKindThatDrawsAndDrawsNothingForOthers) {
    auto drawing = std::make_shared<Drawing>();
    auto dense = std::make_shared<DenseLayer>(2, 2);
    core::Model model;
    model.add(drawing);
    model.add(dense);
    model.add(drawing);
    model.compile(std::make_shared<core::SGD>(0.1f), std::make_shared<core::MSELoss>(), nullptr);
    const Matrix x = filled(6, 2, 1.0f);
    core::set_seed(3);
    model.fit(x, x, 1, 3, 0.0f, 10, false, core::FitOptions{false, {}, {}, {}, false});
    const std::uint32_t next_draw = core::shared_rng()();

    // The probe that checks the data's fit runs first, inferring, with no key.
    ASSERT_EQ(drawing->records.size(), 2u + 4u);
    EXPECT_EQ(drawing->records[0].mode, PassMode::inference);
    std::mt19937 expected(3);
    const std::uint64_t high = expected();
    const std::uint64_t seed = high << 32 | expected();
    for (std::size_t k = 2; k < drawing->records.size(); ++k) {
        const KeyRecord& r = drawing->records[k];
        EXPECT_EQ(r.mode, PassMode::training);
        EXPECT_EQ(r.key.seed, seed);
        EXPECT_EQ(r.key.step, (k - 2) / 2);
        EXPECT_EQ(r.key.application, (k - 2) % 2);
    }
    EXPECT_EQ(next_draw, expected());

    // Without a layer that draws, fit leaves the generator as it found it.
    core::Model plain;
    plain.add(std::make_shared<DenseLayer>(2, 2));
    plain.compile(std::make_shared<core::SGD>(0.1f), std::make_shared<core::MSELoss>(), nullptr);
    core::set_seed(3);
    plain.fit(x, x, 1, 3, 0.0f, 10, false, core::FitOptions{false, {}, {}, {}, false});
    EXPECT_EQ(core::shared_rng()(), std::mt19937(3)());
}

}  // namespace
}  // namespace velora
