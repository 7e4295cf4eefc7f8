/*
 * Exercises the model file format from its checksum up to saving on disk. A file is an 8-byte
 * magic, a version, its total size, a body and a CRC-32 of the bytes before it. Round-trip tests
 * encode a network, decode it and compare predictions and a second encoding. Tests of malformed
 * bodies go through a builder that computes a matching envelope, so decoding gets past the
 * checksum to the records. Where two trainings must agree bit for bit, the shared generator is
 * seeded anew before each. The on-disk tests work in a temporary folder of their own.
 */
#include "core/random.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "model/checksum.hpp"
#include "model/model_file.hpp"
#include "optim/schedule.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace velora {
namespace {

using core::Model;
using layers::DenseLayer;
using layers::LeakyReLULayer;
using layers::ReLULayer;
using layers::Sequential;
using layers::SigmoidLayer;
using layers::TanhLayer;
using test::message_of;
using test::same_bits;
using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------------------ checksum

// Bit by bit, straight from the definition.
std::uint32_t crc32_reference(const Bytes& data) {
    // Starting from all ones makes leading zero bytes change the result; starting from zero, they
    // would leave it at zero.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : data) {
        crc ^= byte;
        // The subtraction turns the low bit into a mask: 0u - 1u is all ones, so the reflected
        // polynomial is mixed in, and 0u - 0u is zero, so the step is a plain shift.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Holds the engine's crc32 against a published check value and against the slow loop above, which
// shares no table or shortcut with it.
TEST(Crc32, MatchesTheStandardCheckValueAndTheBitwiseDefinition) {
    const std::string check = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xCBF43926u);
    // With no bytes the initial all-ones value is just inverted, giving 0. The null pointer must
    // not be read when the size is 0.
    EXPECT_EQ(crc32(nullptr, 0), 0u);

    // A fixed seed and a local generator keep the 1000 bytes the same in each run, so a mismatch
    // can be reproduced.
    std::mt19937 rng(3);
    Bytes data(1000);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(crc32(data.data(), data.size()), crc32_reference(data));
    // Continuing over a second part gives the checksum of the whole.
    EXPECT_EQ(crc32(data.data() + 300, 700, crc32(data.data(), 300)), crc32(data.data(), data.size()));
}

// ------------------------------------------------------------------ round trips

struct Network {
    // Handles to the model and to the two pieces it reuses, so a test can compare the originals
    // with what a copy holds after decoding.
    std::shared_ptr<Model> model;
    std::shared_ptr<DenseLayer> shared;  // used at two places
    std::shared_ptr<Sequential> block;   // used at two places too
};

// input 3 → dense → [leaky, shared(4x4)] → relu → shared → block → dense → 2
Network build_network() {
    // The model lists five layers, with the one block object at positions 1 and 3. The 4x4 dense
    // layer is reached through that block, so a forward pass applies it twice while its weights
    // exist once. The encoder must therefore write references to one record, not two copies.
    Network net;
    net.shared = std::make_shared<DenseLayer>(4, 4);
    net.block = std::make_shared<Sequential>();
    net.block->add(std::make_shared<LeakyReLULayer>(0.2f));
    net.block->add(net.shared);
    net.model = std::make_shared<Model>();
    // Widths chain through the network: 3 to 4 here, 4 to 4 in both uses of the block, and 4 to 2
    // in the last layer. The block can stand at two places because it gives the width it takes.
    net.model->add(std::make_shared<DenseLayer>(3, 4));
    net.model->add(net.block);
    net.model->add(std::make_shared<ReLULayer>());
    net.model->add(net.block);
    net.model->add(std::make_shared<DenseLayer>(4, 2));
    return net;
}

// Inputs and targets of one training set, row for row.
struct Data {
    Matrix x, y;
};

// Gives 40 rows of 3 inputs and 2 targets, matching the network above. The generator is local and
// seeded the same on each call, so callers get identical data and the shared generator is not
// advanced.
Data make_data() {
    std::mt19937 rng(11);
    // Elements of a braced list are evaluated left to right, so x takes the first 120 values and y
    // the following ones. In a function call's arguments that order would be unspecified.
    Data d{test::random_matrix(40, 3, rng), test::random_matrix(40, 2, rng)};
    return d;
}

// Encodes to memory and decodes again without touching the disk. The byte buffer lives until
// decoding has returned, and the result is a separate model.
std::shared_ptr<Model> round_trip(Model& model) {
    const Bytes bytes = core::encode_model(model);
    return core::decode_model(bytes.data(), bytes.size());
}

// Every parameter of `expected` and `actual`, in training order, has the same bits.
void expect_same_parameters(Model& expected, Model& actual) {
    // Both models must take 3 input columns, since the predictions are compared on the shared test
    // data.
    const Data d = make_data();
    EXPECT_TRUE(same_bits(expected.predict(d.x), actual.predict(d.x)));
    // Comparing the encoded bytes reaches what predictions can't show, such as the optimizer's
    // settings, step count and moments, and which places share a layer.
    const Bytes a = core::encode_model(expected), b = core::encode_model(actual);
    EXPECT_EQ(a, b);
}

// Trains first, so the file carries non-trivial weights and optimizer state, then looks at the
// copy's structure and settings one by one as well as comparing it whole.
TEST(ModelFile, RoundTripKeepsEveryValueAndTheSharedStructure) {
    core::set_seed(5);
    Network net = build_network();
    net.model->compile(std::make_shared<core::Adam>(0.01f), std::make_shared<core::SoftmaxCrossEntropyLoss>(),
                       std::make_shared<core::L2Regularizer>(0.001f));
    const Data d = make_data();
    // Three epochs of 40 rows in batches of 8 make 3 x 5 = 15 optimizer steps, the count expected
    // of the copy at the end.
    net.model->fit(d.x, d.y, 3, 8, 0, 10, false);

    const std::shared_ptr<Model> copy = round_trip(*net.model);
    expect_same_parameters(*net.model, *copy);
    const auto& layers = copy->layers();
    ASSERT_EQ(layers.size(), 5u);
    // Compares pointers, not values: two equal but separate blocks would predict the same at first
    // and drift apart once trained.
    EXPECT_EQ(layers[1], layers[3]);
    // The casts below are unchecked, so they rely on the layer order set in build_network. The
    // size assertion stops the test before an index could run past the block's members.
    const auto& block = static_cast<Sequential&>(*layers[1]).members();
    ASSERT_EQ(block.size(), 2u);
    EXPECT_FLOAT_EQ(static_cast<LeakyReLULayer&>(*block[0]).get_alpha(), 0.2f);
    EXPECT_TRUE(same_bits(net.shared->get_weights(), static_cast<DenseLayer&>(*block[1]).get_weights()));
    // The dynamic type is checked before the cast that follows it relies on it.
    EXPECT_EQ(typeid(*copy->get_regularizer()), typeid(core::L2Regularizer));
    EXPECT_EQ(static_cast<core::L2Regularizer&>(*copy->get_regularizer()).get_l2(), 0.001f);
    EXPECT_EQ(copy->get_optimizer()->get_learning_rate(), 0.01f);
    EXPECT_EQ(static_cast<core::Adam&>(*copy->get_optimizer()).steps_taken(), 15);
}

// The optimizer's state travels: training on after a round trip gives the bits
// that training on without it gives.
TEST(ModelFile, FitContinuedAfterRoundTripMatchesFitWithoutIt) {
    // The maker is a plain function pointer, so each case gets a new optimizer with no state from
    // another. The lambdas spell out the base pointer type because a lambda converts to this
    // pointer only if its return type matches exactly.
    struct Case {
        const char* name;
        std::shared_ptr<core::Optimizer> (*optimizer)();
    };
    const Case cases[] = {
        {"adam", [] { return std::shared_ptr<core::Optimizer>(std::make_shared<core::Adam>(0.01f)); }},
        {"sgd", [] { return std::shared_ptr<core::Optimizer>(std::make_shared<core::SGD>(0.05f)); }},
        {"sgd-momentum",
         [] { return std::shared_ptr<core::Optimizer>(std::make_shared<core::SGD>(0.05f, 0.5f, false)); }},
        {"sgd-nesterov",
         [] { return std::shared_ptr<core::Optimizer>(std::make_shared<core::SGD>(0.05f, 0.9f, true)); }},
        {"adam-combined",
         [] {
             return std::shared_ptr<core::Optimizer>(std::make_shared<core::Adam>(0.01f, 0.8f, 0.99f, 1e-6f, true));
         }},
    };
    // One data set serves all cases; they differ in the optimizer, and so in the state the file
    // must carry: moments and a step count for Adam, velocities for SGD with momentum.
    const Data d = make_data();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::set_seed(9);
        Network net = build_network();
        net.model->compile(c.optimizer(), std::make_shared<core::MSELoss>(), nullptr);
        // Two epochs before the round trip give 2 x 5 = 10 steps, so there is accumulated state to
        // lose. A copy that started with fresh moments would part from the original in the three
        // epochs that follow.
        net.model->fit(d.x, d.y, 2, 8, 0, 10, false);
        const std::shared_ptr<Model> copy = round_trip(*net.model);

        // Seeding before each of the two fits gives both the same random draws. Without the second
        // call the copy would continue the sequence where the first fit left it, and the bits
        // could differ for that reason alone.
        core::set_seed(77);
        net.model->fit(d.x, d.y, 3, 8, 0, 10, false);
        core::set_seed(77);
        copy->fit(d.x, d.y, 3, 8, 0, 10, false);
        expect_same_parameters(*net.model, *copy);
    }
}

// When the optimizer was handed another model's parameters since, the next fit
// starts it afresh; a loaded copy must do the same.
TEST(ModelFile, AnOptimizerSteppingAnotherModelStartsAfreshAfterLoadingToo) {
    // Drives one Adam object through two models. Compiling the second hands it other parameters,
    // so its state no longer belongs to the first, and the file has to record that fact rather
    // than the state of the wrong model.
    const Data d = make_data();
    core::set_seed(4);
    Network net = build_network();
    auto adam = std::make_shared<core::Adam>(0.01f);
    net.model->compile(adam, std::make_shared<core::MSELoss>(), nullptr);
    net.model->fit(d.x, d.y, 2, 8, 0, 10, false);
    Model other;
    other.add(std::make_shared<DenseLayer>(3, 2));
    other.compile(adam, std::make_shared<core::MSELoss>(), nullptr);
    // Asserted first because the rest proves nothing unless the original has really lost its claim
    // on the optimizer.
    ASSERT_FALSE(net.model->optimizer_is_current());

    const std::shared_ptr<Model> copy = round_trip(*net.model);
    EXPECT_FALSE(copy->optimizer_is_current());
    // Equal seeds again, so that the two restarted trainings can differ only through what was
    // loaded.
    core::set_seed(1);
    net.model->fit(d.x, d.y, 2, 8, 0, 10, false);
    core::set_seed(1);
    copy->fit(d.x, d.y, 2, 8, 0, 10, false);
    expect_same_parameters(*net.model, *copy);
}

// A model saved before compile must come back with no optimizer at all, not with a default one, so
// that fitting it gives the same error as fitting any uncompiled model.
TEST(ModelFile, UncompiledModelLoadsUncompiled) {
    core::set_seed(2);
    Network net = build_network();
    const std::shared_ptr<Model> copy = round_trip(*net.model);
    expect_same_parameters(*net.model, *copy);
    EXPECT_EQ(copy->get_optimizer(), nullptr);
    EXPECT_EQ(
        message_of<std::runtime_error>([&] { copy->fit(Matrix::Zero(2, 3), Matrix::Zero(2, 2), 1, 1, 0, 1, false); }),
        "Model must be compiled before fitting.");

    // The smallest case: no layers and nothing compiled still makes a valid file.
    const std::shared_ptr<Model> empty = round_trip(*std::make_shared<Model>());
    EXPECT_TRUE(empty->layers().empty());
}

// Decoding builds dense layers, yet it must not use up random numbers for weights it is about to
// overwrite; otherwise loading a model would change the results of seeded code that runs after it.
TEST(ModelFile, LoadingDrawsNothingFromTheSharedGenerator) {
    Network net = build_network();
    const Bytes bytes = core::encode_model(*net.model);
    // Seeded after building and encoding, so that decoding is the one step between the seed and
    // the draw compared below.
    core::set_seed(123);
    core::decode_model(bytes.data(), bytes.size());
    std::mt19937 fresh(123);
    // The generator is shared by the process, so it is read under its mutex. If decoding had drawn
    // even one number, this draw would be the second of the sequence rather than the first.
    std::lock_guard<std::mutex> lock(core::shared_rng_mutex());
    EXPECT_EQ(core::shared_rng()(), fresh());
}

// Passes its input through and has no parameters. It does not override kind(), so the encoder has
// no record byte to write for it.
class CustomLayer : public core::Layer {
public:
    Node* forward(Tape&, Node* input) override { return input; }
    std::vector<Node*> parameters() override { return {}; }
};

// Encoding must throw instead of leaving the layer out, since a file without it would load as a
// different network.
TEST(ModelFile, RefusesToWriteKindsItCannotHold) {
    Model model;
    model.add(std::make_shared<CustomLayer>());
    EXPECT_NE(message_of<std::invalid_argument>([&] { core::encode_model(model); }).find("holds only DenseLayer"),
              std::string::npos);
}

// ------------------------------------------------------------------ damaged files

std::string decode_error(const Bytes& bytes) {
    // Gives the text of the std::invalid_argument that decoding throws. The tests below take an
    // empty result to mean that the bytes were not refused.
    return message_of<std::invalid_argument>([&] { core::decode_model(bytes.data(), bytes.size()); });
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Produces a valid file to damage. One epoch of 40 rows in batches of 20 is two Adam steps, so the
// file holds moments and a regularizer besides the layers, and damage can fall in any of those
// records.
Bytes saved_network() {
    core::set_seed(8);
    Network net = build_network();
    net.model->compile(std::make_shared<core::Adam>(0.01f), std::make_shared<core::MSELoss>(),
                       std::make_shared<core::L2Regularizer>(0.01f));
    const Data d = make_data();
    net.model->fit(d.x, d.y, 1, 20, 0, 10, false);
    return core::encode_model(*net.model);
}

// Damages one part of the envelope at a time and expects the message for that part, which also
// pins the order of the checks.
TEST(ModelFile, EnvelopeErrorsNameWhatIsWrong) {
    const Bytes good = saved_network();
    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;
    };
    Bytes bad_magic = good, future = good, flipped = good, appended = good, truncated = good;
    bad_magic[1] = 'X';
    // Byte 8 is the lowest byte of the version, right after the magic. The checksum is left as it
    // was, so the version must be judged before the checksum for this message to appear.
    future[8] = 5;
    // Halfway through the file lies the body, so the magic, version and size stay intact and the
    // checksum is what notices the change.
    flipped[good.size() / 2] ^= 0x10;
    // The size field still gives the old length, so one byte too many or too few is told apart
    // from a checksum mismatch.
    appended.push_back(0);
    truncated.resize(good.size() - 1);
    // The five letters of the text case are shorter than the magic and still count as bad magic:
    // the bytes present are compared before the length is. An empty file or a bare magic matches
    // as far as it goes and so is truncated.
    const Case cases[] = {
        {"bad_magic", bad_magic, "not a brevix model file (bad magic bytes)"},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, "bad magic"},
        {"empty", Bytes{}, "truncated"},
        {"magic_only", Bytes(core::model_file_magic, core::model_file_magic + 8), "truncated"},
        {"future_version", future, "unsupported model file version 5 (this brevix reads versions 1 to 4)"},
        {"bit_flip", flipped, "checksum mismatch"},
        {"appended", appended, "1 unexpected bytes after its end"},
        {"truncated", truncated, "truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = decode_error(c.bytes);
        EXPECT_TRUE(contains(message, c.message)) << message;
    }
}

// Whatever the damage, the answer is std::invalid_argument: never a crash, a
// read out of bounds (the sanitizer build runs this), or another exception.
TEST(ModelFile, EveryTruncationAndEveryBitFlipIsRefused) {
    // The loops below copy and decode the file once per byte or per bit, so the work grows with
    // the square of its size. That is why the saved network is a small one.
    const Bytes good = saved_network();
    for (std::size_t size = 0; size < good.size(); ++size) {
        // Sizes run from 0 to one byte short of the whole, so the cuts fall inside the magic, the
        // version, the size, the body and the checksum in turn.
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(decode_error(cut).empty()) << "cut to " << size;
    }
    for (std::size_t at = 0; at < good.size(); ++at)
        for (int bit = 0; bit < 8; ++bit) {
            Bytes damaged = good;
            // One bit differs per attempt. A CRC-32 changes with any single-bit error in the bytes
            // it covers, and a flip in the stored checksum makes it disagree with the computed
            // one.
            damaged[at] ^= static_cast<std::uint8_t>(1u << bit);
            EXPECT_FALSE(decode_error(damaged).empty()) << "byte " << at << " bit " << bit;
        }
    // Four extra bytes are as long as a checksum, so a reader that looked for the checksum at the
    // end of the buffer instead of where the size field puts it would be caught.
    for (std::size_t extra : {1, 4, 100}) {
        Bytes longer = good;
        longer.resize(good.size() + extra, 0xAB);
        EXPECT_FALSE(decode_error(longer).empty()) << extra << " bytes appended";
    }
}

// Builds files whose envelope is intact, so the body's own checks are reached.
class FileBuilder {
public:
    // Collects the body alone; seal() adds the envelope. The version given here goes into the
    // envelope and does not alter what the other methods write, so the caller must lay out the
    // body as that version has it.
    explicit FileBuilder(std::uint32_t version_ = core::model_file_version) : version(version_) {}
    // Like the other writers, appends to the body and returns the builder, so a record can be
    // written as one chain in file order.
    FileBuilder& u8(std::uint8_t v) {
        body.push_back(v);
        return *this;
    }
    FileBuilder& u32(std::uint32_t v) {
        // Lowest byte first, whatever the machine's own byte order: 0x80000001 becomes 01 00 00
        // 80.
        for (int b = 0; b < 4; ++b) body.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        return *this;
    }
    FileBuilder& u64(std::uint64_t v) {
        for (int b = 0; b < 8; ++b) body.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        return *this;
    }
    FileBuilder& f32(float v) {
        // Copies the bit pattern instead of converting the value, so NaN, infinity and subnormal
        // numbers reach the file unchanged.
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    // Writes the shape and then rows x cols values of 0.5. Cases that need other values, or a
    // shape without its data, write the two counts with u32 instead.
    FileBuilder& array(std::uint32_t rows, std::uint32_t cols) {
        u32(rows).u32(cols);
        // The product is taken in 64 bits; two large 32-bit counts would otherwise wrap to a small
        // number and write too few values.
        for (std::uint64_t k = 0; k < std::uint64_t{rows} * cols; ++k) f32(0.5f);
        return *this;
    }
    // Kind byte 1, the weights, then a bias of one row as wide as the output. For dense(2, 3) that
    // is 1 + (8 + 24) + (8 + 12) = 53 bytes. Version 4 expects two learning-rate factors after it,
    // which the caller appends.
    FileBuilder& dense(std::uint32_t in, std::uint32_t out) { return u8(1).array(in, out).array(1, out); }
    // A count followed by that many layer indices. The same layout serves a container's members
    // and the list of the network's own layers, where an index may repeat to share a layer.
    FileBuilder& members(std::vector<std::uint32_t> indices) {
        u32(static_cast<std::uint32_t>(indices.size()));
        for (std::uint32_t i : indices) u32(i);
        return *this;
    }
    // Wraps the body without changing the builder. The version lands at byte 8, the size at byte
    // 12 and the body at byte 20.
    Bytes seal() const {
        Bytes file(core::model_file_magic, core::model_file_magic + 8);
        // The size is that of the complete file, including the size field itself and the 4
        // checksum bytes still to come: an empty body gives 24.
        const std::uint64_t size = 8 + 4 + 8 + body.size() + 4;
        for (int b = 0; b < 4; ++b) file.push_back(static_cast<std::uint8_t>(version >> (8 * b)));
        for (int b = 0; b < 8; ++b) file.push_back(static_cast<std::uint8_t>(size >> (8 * b)));
        file.insert(file.end(), body.begin(), body.end());
        // Computed last, over everything written so far, so the magic, version and size are
        // covered along with the body.
        const std::uint32_t crc = crc32(file.data(), file.size());
        for (int b = 0; b < 4; ++b) file.push_back(static_cast<std::uint8_t>(crc >> (8 * b)));
        return file;
    }

private:
    std::uint32_t version;
    Bytes body;
};

// One dense layer 2x3 as the whole network, compiled with Adam: the moments
// that follow must fit it.
FileBuilder adam_model_header(std::uint32_t version = core::model_file_version) {
    FileBuilder f(version);
    // In order: one layer record, the network's list, compiled flag 1, optimizer kind 2 with its
    // learning rate, loss kind 1, no regularizer, and a closing 1 after which the optimizer's
    // state is read. The caller must append the step count, the number of moment pairs and the
    // moments.
    f.u32(1).dense(2, 3).members({0}).u8(1).u8(2).f32(0.01f).u8(1).u8(0).u8(1);
    return f;
}

// One dense layer 2x3 compiled with SGD in a version 3 file; the velocities follow.
FileBuilder sgd_model_header(float momentum, std::uint8_t nesterov = 0) {
    FileBuilder f(core::model_file_extended_version);
    // Version 3 adds the momentum and the nesterov byte after SGD's learning rate. The flag is a
    // raw byte so that a test can pass a value other than 0 or 1. What follows is a count of
    // velocities and one array for each.
    f.u32(1).dense(2, 3).members({0}).u8(1).u8(1).f32(0.01f).f32(momentum).u8(nesterov).u8(1).u8(0).u8(1);
    return f;
}

// The same with Adam and its settings; the step count and moments follow.
FileBuilder adam_settings_header(float beta_2, std::uint8_t combined_step = 1) {
    FileBuilder f(core::model_file_extended_version);
    // Adam's settings stand in the order learning rate, beta_1, beta_2, epsilon, combined step.
    // Most are fixed at values unlike the usual ones, so a reader that fell back to defaults would
    // be noticed.
    f.u32(1).dense(2, 3).members({0}).u8(1).u8(2).f32(0.01f).f32(0.5f).f32(beta_2).f32(1e-3f).u8(combined_step);
    f.u8(1).u8(0).u8(1);
    return f;
}

// Guards the refusal tests further down: if the builder's layout were wrong, malformed cases could
// be refused for the wrong reason.
TEST(ModelFile, BuiltFilesDecode) {
    // The builder itself writes what the engine reads.
    const Bytes plain = FileBuilder().u32(2).dense(2, 3).u8(2).members({0, 1, 0}).u8(0).seal();
    // Two records are listed as 0, 1, 0, so the network has three places and the dense layer fills
    // two. The file is only decoded, not run; a dense layer giving 3 values could not feed itself
    // 2.
    EXPECT_EQ(core::decode_model(plain.data(), plain.size())->layers().size(), 3u);
    // Step count 4, then 2 moment pairs: both first moments, weights before bias, followed by both
    // second moments in the same order.
    const Bytes adam = adam_model_header().u32(4).u32(2).array(2, 3).array(1, 3).array(2, 3).array(1, 3).seal();
    EXPECT_EQ(static_cast<core::Adam&>(*core::decode_model(adam.data(), adam.size())->get_optimizer()).steps_taken(),
              4);
    // The count 2^40 has nothing but zeros in its low 32 bits, so reading just those would give 0
    // and fail the check below.
    const Bytes wide = adam_model_header(core::model_file_wide_steps_version)
                           .u64(std::uint64_t{1} << 40)
                           .u32(2)
                           .array(2, 3)
                           .array(1, 3)
                           .array(2, 3)
                           .array(1, 3)
                           .seal();
    EXPECT_EQ(static_cast<core::Adam&>(*core::decode_model(wide.data(), wide.size())->get_optimizer()).steps_taken(),
              std::int64_t{1} << 40);
    const Bytes sgd = sgd_model_header(0.25f, 1).u32(2).array(2, 3).array(1, 3).seal();
    // Held in a variable because the optimizer reference taken next points into this model and is
    // used over several statements.
    const std::shared_ptr<Model> with_velocities = core::decode_model(sgd.data(), sgd.size());
    const auto& sgd_read = static_cast<core::SGD&>(*with_velocities->get_optimizer());
    EXPECT_EQ(sgd_read.get_momentum(), 0.25f);
    EXPECT_TRUE(sgd_read.get_nesterov());
    // Group 0 holds the velocities and entry 1 belongs to the second parameter, the bias, hence
    // the shape 1x3.
    EXPECT_TRUE(same_bits(Matrix::Constant(1, 3, 0.5f), sgd_read.state().arrays.at(0).at(1)));
    const Bytes adam_settings =
        adam_settings_header(0.75f).u64(3).u32(2).array(2, 3).array(1, 3).array(2, 3).array(1, 3).seal();
    // Kept alive for the reads below, as with the SGD model. The values 0.5, 0.75 and 1e-3f are
    // compared exactly, since the file stores the float's bits.
    const std::shared_ptr<Model> with_settings = core::decode_model(adam_settings.data(), adam_settings.size());
    const auto& adam_read = static_cast<core::Adam&>(*with_settings->get_optimizer());
    EXPECT_EQ(adam_read.get_beta_1(), 0.5f);
    EXPECT_EQ(adam_read.get_beta_2(), 0.75f);
    EXPECT_EQ(adam_read.get_epsilon(), 1e-3f);
    EXPECT_TRUE(adam_read.get_combined_step());
    EXPECT_EQ(adam_read.steps_taken(), 3);
}

// Every layer kind and the first version that holds it: an activation of
// version 3 is refused in an older file, by name, before anything of it is read.
TEST(ModelFile, LayerKindsNeedTheirVersion) {
    // The record byte, the oldest version allowed to hold it, and the class name that the refusal
    // must mention.
    struct Case {
        std::uint8_t kind;
        std::uint32_t first_version;
        const char* name;
    };
    const Case cases[] = {{2, 1, "ReLULayer"},
                          {3, 1, "LeakyReLULayer"},
                          {5, 3, "TanhLayer"},
                          {6, 3, "SigmoidLayer"},
                          {7, 4, "DropoutLayer"}};
    for (const Case& c : cases) {
        // Tries each kind in versions 1 to 4, so both sides of its first version are covered.
        // Tanh, for example, must be refused in 1 and 2 and read in 3 and 4.
        for (std::uint32_t version = 1; version <= core::model_file_blocks_version; ++version) {
            SCOPED_TRACE(std::string(c.name) + " in version " + std::to_string(version));
            FileBuilder f(version);
            // A version 4 body opens with its list of schedules, ahead of the layer count. Without
            // this zero the layer count would be read as the number of schedules.
            if (version >= core::model_file_blocks_version) f.u32(0);  // no schedules
            f.u32(1).u8(c.kind);
            // LeakyReLU stores its alpha here and dropout its rate; 0.25 is valid for both and
            // exact in binary. The other kinds store no setting of this sort.
            if (c.kind == 3 || c.kind == 7) f.f32(0.25f);
            if (c.kind == 7 && version >= core::model_file_blocks_version) f.u32(0);  // its schedule: none
            if (c.kind != 7 && version >= core::model_file_blocks_version) f.u8(0);   // parametric: false
            const Bytes bytes = f.members({0}).u8(0).seal();
            // Compared as a whole message rather than in part, because the kind number, the class
            // name and the version must all be right.
            if (version < c.first_version) {
                EXPECT_EQ(decode_error(bytes), "model file is malformed: layer 0 has kind " + std::to_string(c.kind) +
                                                   " (" + c.name + "), which version " + std::to_string(version) +
                                                   " files do not hold");
                continue;
            }
            const std::shared_ptr<Model> model = core::decode_model(bytes.data(), bytes.size());
            const auto& layer = *model->layers().at(0);
            // Both sides would be C strings, and comparing those compares addresses; making one a
            // std::string compares the text.
            EXPECT_EQ(layer.kind()->class_name, std::string(c.name));
            if (c.kind == 3) {
                EXPECT_EQ(static_cast<const LeakyReLULayer&>(layer).get_alpha(), 0.25f);
            }
        }
    }
}

// Well-sealed files whose contents are wrong: each is refused with a message
// naming the fault, and no length is trusted before it is checked against the
// bytes that remain.
TEST(ModelFile, MalformedContentsAreRefusedByName) {
    // The message is a part of the expected text, specific enough to show that the intended check
    // refused the bytes and not an earlier one.
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // Counts are checked against the remaining bytes at their smallest possible size. 40000 x
    // 50000 floats need 8000000000 bytes, a number that must not be worked out in 32 bits; 100
    // moment pairs need 100 x 2 x 8 = 1600 bytes for their shapes alone, and 100 velocities 800.
    // In the variance case the last array is written by hand, since array() can only fill in 0.5.
    const Case cases[] = {
        {"unknown_layer_kind", FileBuilder().u32(1).u8(250).members({0}).u8(0).seal(), "layer 0 has unknown kind 250"},
        {"member_not_earlier", FileBuilder().u32(1).u8(4).members({0}).members({0}).u8(0).seal(),
         "layer 0 (sequential) lists layer 0, which is not an earlier layer"},
        {"root_out_of_range", FileBuilder().u32(1).u8(2).members({1}).u8(0).seal(),
         "the network lists layer 1, which is not a layer of the file"},
        {"bias_shape", FileBuilder().u32(1).u8(1).array(2, 3).array(1, 2).members({0}).u8(0).seal(),
         "layer 0 (dense) has a bias of shape 1x2 for weights of shape 2x3"},
        {"huge_array", FileBuilder().u32(1).u8(1).u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).seal(),
         "beyond 2147483647 elements"},
        {"array_longer_than_file", FileBuilder().u32(1).u8(1).u32(40000).u32(50000).seal(),
         "layer 0 (dense) weights of shape 40000x50000 needs 8000000000 bytes, only 0 remain"},
        {"layer_count_beyond_file", FileBuilder().u32(0x7FFFFFFFu).seal(),
         "2147483647 layer records needs 2147483647 bytes"},
        {"member_count_beyond_file", FileBuilder().u32(1).u8(4).u32(1000000).seal(),
         "1000000 layer 0 (sequential) member indices"},
        {"compiled_flag", FileBuilder().u32(0).members({}).u8(2).seal(), "compiled flag is 2, not 0 or 1"},
        {"optimizer_kind", FileBuilder().u32(0).members({}).u8(1).u8(7).f32(1).seal(), "unknown optimizer kind 7"},
        {"loss_kind", FileBuilder().u32(0).members({}).u8(1).u8(1).f32(1).u8(0).seal(), "unknown loss kind 0"},
        {"regularizer_kind", FileBuilder().u32(0).members({}).u8(1).u8(1).f32(1).u8(1).u8(3).seal(),
         "unknown regularizer kind 3"},
        {"negative_step_count", adam_model_header().u32(0x80000000u).u32(0).seal(),
         "step count 2147483648 is negative"},
        {"negative_wide_step_count",
         adam_model_header(core::model_file_wide_steps_version).u64(std::uint64_t{1} << 63).u32(0).seal(),
         "step count 9223372036854775808 is negative"},
        {"wide_step_count_cut_short", adam_model_header(core::model_file_wide_steps_version).u32(5).seal(),
         "Adam step count needs 8 bytes, only 4 remain"},
        {"moment_count", adam_model_header().u32(1).u32(1).array(2, 3).array(2, 3).seal(),
         "Adam state holds 1 first moments for 2 parameters"},
        {"moment_shape", adam_model_header().u32(1).u32(2).array(3, 2).array(1, 3).array(2, 3).array(1, 3).seal(),
         "Adam first moment 0 has shape 3x2, its parameter 2x3"},
        {"moment_pairs_beyond_file", adam_model_header().u32(1).u32(100).seal(),
         "100 Adam moment pairs needs 1600 bytes"},
        {"trailing_record_bytes", FileBuilder().u32(0).members({}).u8(0).u8(0).seal(),
         "1 bytes follow the model's last record"},
        {"missing_compile_block", FileBuilder().u32(0).members({}).seal(),
         "compiled flag needs 1 bytes, only 0 remain"},
        {"sgd_momentum", sgd_model_header(1.5f).u32(0).seal(), "SGD momentum must be in [0, 1], got 1.5"},
        {"sgd_nesterov_flag", sgd_model_header(0.5f, 2).u32(0).seal(), "SGD nesterov flag is 2, not 0 or 1"},
        {"velocity_count", sgd_model_header(0.5f).u32(1).array(2, 3).seal(),
         "SGD state holds 1 velocities for 2 parameters"},
        {"velocity_shape", sgd_model_header(0.5f).u32(2).array(2, 3).array(3, 1).seal(),
         "SGD velocity 1 has shape 3x1, its parameter 1x3"},
        {"velocities_without_momentum", sgd_model_header(0.0f, 1).u32(2).array(2, 3).array(1, 3).seal(),
         "SGD without momentum keeps no velocities, but the state holds 2"},
        {"velocities_beyond_file", sgd_model_header(0.5f).u32(100).seal(), "100 SGD velocities needs 800 bytes"},
        {"adam_beta_2", adam_settings_header(1.0f).u64(0).u32(0).seal(),
         "Adam beta_2 must be in [0, 1) as a float32, got 1"},
        {"adam_combined_flag", adam_settings_header(0.5f, 7).u64(0).u32(0).seal(),
         "Adam combined_step flag is 7, not 0 or 1"},
        // Settings that would train nothing but NaN, in the files of every version.
        {"learning_rate", FileBuilder().u32(1).dense(2, 3).members({0}).u8(1).u8(2).f32(-0.5f).u8(1).u8(0).u8(0).seal(),
         "Adam learning_rate must be finite and not negative as a float32, got -0.5"},
        {"l2_strength", FileBuilder().u32(0).members({}).u8(1).u8(1).f32(0.1f).u8(1).u8(1).f32(-1.0f).u8(0).seal(),
         "L2Regularizer l2 must be finite and not negative as a float32, got -1"},
        {"adam_subnormal_epsilon",
         FileBuilder(core::model_file_extended_version)
             .u32(0)
             .members({})
             .u8(1)
             .u8(2)
             .f32(0.01f)
             .f32(0.5f)
             .f32(0.5f)
             .f32(1e-40f)
             .u8(0)
             .u8(1)
             .u8(0)
             .u8(0)
             .seal(),
         "Adam epsilon must be at least 1.1754944e-38, the smallest normal float32"},
        // Version 4 files: no schedules, then the layers, each with its schedule
        // references after its settings and its learning-rate factors after its arrays.
        {"dropout_rate",
         FileBuilder(core::model_file_blocks_version).u32(0).u32(1).u8(7).f32(1.0f).u32(0).members({0}).u8(0).seal(),
         "DropoutLayer rate must be in [0, 1), got 1"},
        {"batch_norm_shapes",
         FileBuilder(core::model_file_blocks_version)
             .u32(0)
             .u32(1)
             .u8(8)
             .f32(0.1f)
             .f32(1e-5f)
             .array(1, 3)
             .array(1, 3)
             .array(1, 2)
             .array(1, 3)
             .members({0})
             .u8(0)
             .seal(),
         "layer 0 (batch normalisation) has a running_mean of shape 1x2 for a scale of shape 1x3 (it must be 1x3)"},
        {"batch_norm_variance",
         FileBuilder(core::model_file_blocks_version)
             .u32(0)
             .u32(1)
             .u8(8)
             .f32(0.1f)
             .f32(1e-5f)
             .array(1, 2)
             .array(1, 2)
             .array(1, 2)
             .u32(1)
             .u32(2)
             .f32(0.5f)
             .f32(-1.0f)
             .members({0})
             .u8(0)
             .seal(),
         "layer 0 (batch normalisation) has a running_variance of -1 at feature 1 (a variance is at least 0)"},
        {"layer_norm_epsilon",
         FileBuilder(core::model_file_blocks_version)
             .u32(0)
             .u32(1)
             .u8(9)
             .f32(1e-40f)
             .array(1, 2)
             .array(1, 2)
             .f32(1.0f)
             .f32(1.0f)
             .members({0})
             .u8(0)
             .seal(),
         "LayerNormLayer epsilon must be at least 1.1754944e-38, the smallest normal float32"},
        {"residual_blocks",
         FileBuilder(core::model_file_blocks_version)
             .u32(0)
             .u32(2)
             .u8(2)
             .u8(0)  // parametric: false
             .u8(10)
             .members({0, 0})
             .members({1})
             .u8(0)
             .seal(),
         "a Residual holds one block, not 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = decode_error(c.bytes);
        // The prefix shows that the envelope was accepted and the body refused. Envelope faults
        // are worded differently.
        EXPECT_TRUE(contains(message, "model file is malformed: ")) << message;
        EXPECT_TRUE(contains(message, c.message)) << message;
    }
}

// A residual block's addition counts as an application: a chain of 2²⁰
// nested residual blocks around one layer is one application too many.
TEST(ModelFile, NestedResidualBlocksCountTheirAdditions) {
    // The innermost ReLU runs once and each of the 1048576 residual blocks adds one application,
    // which gives 1048577, one over the limit.
    const std::uint32_t levels = 1u << 20;
    FileBuilder f(core::model_file_blocks_version);
    f.u32(0).u32(levels + 1).u8(2).u8(0);  // a ReLULayer, not parametric
    // Record 0 is the ReLU and record level + 1 wraps record level, so each block refers to an
    // earlier one, as the format demands. A block takes 9 bytes, which makes the file a little
    // over 9 MB.
    for (std::uint32_t level = 0; level < levels; ++level) f.u8(10).members({level});
    // The last index is the outermost block, the one layer the network lists itself.
    f.members({levels}).u8(0);
    EXPECT_TRUE(contains(decode_error(f.seal()), "would run more than 1048576 layers"));
}

// ---- version 4: schedules and learning-rate factors ---------------------------------

// A version 4 file: `schedules` (a StepDecay(step_size, gamma) at `step`, each)
// before the layers, one dense layer 2x3 whose factors follow its arrays,
// compiled with SGD whose schedule is the file's schedule `reference`.
struct Version4 {
    // The cases further down fill these fields by position, so their order matters: steps, step
    // size, reference, then the two factors. Fields left out keep these defaults, which together
    // make a valid file.
    std::vector<std::uint64_t> steps = {3};
    int step_size = 2;
    // References count from one, and 0 stands for no schedule, so 1 is the first in the list and 2
    // is already past the end of a list of one.
    std::uint32_t reference = 1;
    float weights_factor = 1.0f, bias_factor = 0.1f;

    Bytes bytes() const {
        FileBuilder f(core::model_file_blocks_version);
        f.u32(static_cast<std::uint32_t>(steps.size()));
        // Kind 5, the step size, a gamma of 0.5 and the current step in 64 bits. An empty steps
        // list writes no records, just the count 0.
        for (const std::uint64_t step : steps) f.u8(5).u32(static_cast<std::uint32_t>(step_size)).f32(0.5f).u64(step);
        // The factors come after both of the layer's arrays, the weights' first and then the
        // bias's.
        f.u32(1).dense(2, 3).f32(weights_factor).f32(bias_factor).members({0});
        // The reference to the schedule closes SGD's settings, ahead of the loss kind.
        f.u8(1).u8(1).f32(0.1f).f32(0.0f).u8(0).f32(std::numeric_limits<float>::infinity()).u32(reference);
        // Loss kind 1, no regularizer, and a 0 in place of the flag that announces optimizer
        // state, so the file ends here.
        return f.u8(1).u8(0).u8(0).seal();
    }
};

// Reads the default file, checks the schedule and the factors, then encodes again. Equal bytes at
// the end show that nothing was dropped or normalised on the way.
TEST(ModelFile, Version4HoldsSchedulesAndLearningRateFactors) {
    const Bytes bytes = Version4{}.bytes();
    const std::shared_ptr<Model> model = core::decode_model(bytes.data(), bytes.size());
    const auto& schedules = model->get_optimizer()->schedules();
    ASSERT_EQ(schedules.size(), 1u);
    // A cast to a reference throws std::bad_cast if the schedule is of another class, which fails
    // the test instead of reading the wrong object.
    const auto& decay = dynamic_cast<const core::StepDecay&>(*schedules[0]);
    EXPECT_EQ(decay.steps_taken(), 3);
    EXPECT_EQ(decay.value(1.0), 0.5);  // step 3 of steps of 2: one decay
    const std::vector<Node*> parameters = model->layers()[0]->parameters();
    EXPECT_EQ(parameters[0]->lr_factor, 1.0f);
    EXPECT_EQ(parameters[1]->lr_factor, 0.1f);
    EXPECT_EQ(core::encode_model(*model), bytes);  // written back as read
}

TEST(ModelFile, Version4ContentsThatCannotBeAreRefusedByName) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        Version4 file;
        const char* message;
    };
    // Each entry changes as little as possible from a valid file. A step of 2^60 fits the 64-bit
    // field but lies above 2^53, where a double no longer holds every whole number.
    const Case cases[] = {
        {"reference_beyond_the_list", {{3}, 2, 2}, "SGD schedule is schedule 2, but the file lists 1"},
        {"reference_to_none_listed", {{}, 2, 1}, "SGD schedule is schedule 1, but the file lists 0"},
        {"negative_factor",
         {{3}, 2, 1, -1.0f},
         "layer 0 (dense) weights learning-rate factor must be finite and not "
         "negative, got -1"},
        {"nan_factor",
         {{3}, 2, 1, 1.0f, nan},
         "layer 0 (dense) bias learning-rate factor must be finite and not "
         "negative, got nan"},
        {"step_past_a_whole_double",
         {{std::uint64_t{1} << 60}, 2, 1},
         "StepDecay step must be a whole number in 0 ... 2**53"},
        {"schedule_setting", {{3}, 0, 1}, "StepDecay step_size must be at least 1, got 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = decode_error(c.file.bytes());
        EXPECT_TRUE(contains(message, "model file is malformed: ")) << message;
        EXPECT_TRUE(contains(message, c.message)) << message;
    }
    // A schedule record is a version 4 one, and a cut schedules list is refused before it is read.
    FileBuilder unknown(core::model_file_blocks_version);
    // One schedule is announced and its kind byte is 9. Nothing needs to follow, because the kind
    // is refused before any setting is read.
    EXPECT_TRUE(contains(decode_error(unknown.u32(1).u8(9).seal()), "unknown schedule kind 9"));
    FileBuilder cut(core::model_file_blocks_version);
    // A schedule takes at least its kind byte, so 1000 of them need at least 1000 bytes and the
    // count alone is enough to refuse the file.
    EXPECT_TRUE(contains(decode_error(cut.u32(1000).seal()), "1000 schedules needs 1000 bytes"));
}

// Containers shared at many places multiply the layers a forward pass runs: 21
// levels of "this block twice" are a few hundred bytes describing two million
// layer runs. Such a network is refused both ways.
TEST(ModelFile, NetworksThatExpandBeyondTheLimitAreRefused) {
    FileBuilder f;
    const std::uint32_t levels = 21;
    f.u32(levels + 1).u8(2);
    // Record level + 1 lists record level twice, doubling the count: 2, 4, 8 and so on up to 2^21
    // = 2097152 after 21 levels, twice the limit. At 13 bytes a level the records take 273 bytes,
    // so file size says nothing about the work described.
    for (std::uint32_t level = 0; level < levels; ++level) f.u8(4).members({level, level});
    f.members({levels}).u8(0);
    EXPECT_TRUE(contains(decode_error(f.seal()), "would run more than 1048576 layers"));

    // Builds the same shape in memory. Each new block keeps the previous one alive through its two
    // members, so the variable can be moved on to the outer one.
    auto block = std::make_shared<Sequential>();
    block->add(std::make_shared<ReLULayer>());
    for (std::uint32_t level = 0; level < levels; ++level) {
        auto doubled = std::make_shared<Sequential>();
        doubled->add(block);
        doubled->add(block);
        block = doubled;
    }
    Model model;
    model.add(block);
    // Adding the block to a model is accepted; the limit is enforced on encoding, so that no file
    // is written which decoding would then refuse.
    EXPECT_TRUE(contains(message_of<std::invalid_argument>([&] { core::encode_model(model); }),
                         "would run more than 1048576 layers"));
}

// Deep nesting is read and written without recursion and in linear time.
TEST(ModelFile, DeeplyNestedNetworksRoundTrip) {
    auto inner = std::make_shared<Sequential>();
    inner->add(std::make_shared<LeakyReLULayer>(0.5f));
    // Each level holds a single member, so despite 100000 levels the network applies one layer.
    // Plain containers do not count as applications, unlike residual blocks, and the limit is not
    // reached.
    for (int level = 0; level < 100000; ++level)
        inner = std::make_shared<Sequential>(std::vector<std::shared_ptr<core::Layer>>{inner});
    Model model;
    model.add(inner);
    const std::shared_ptr<Model> copy = round_trip(model);
    const Matrix x = Matrix::Constant(1, 2, -2.0f);
    // A negative input makes the innermost layer matter: -2 x 0.5 = -1, whereas a positive one
    // would pass through unchanged and hide a lost layer or alpha.
    EXPECT_TRUE(same_bits(Matrix::Constant(1, 2, -1.0f), copy->predict(x)));
}

// A network holding tanh or the logistic anywhere is written as version 3 (it
// round-trips, and predicts the same bits), whatever follows it; one without
// either keeps version 1.
TEST(ModelFile, TheLayersChooseTheVersion) {
    using Leaves = std::vector<std::shared_ptr<core::Layer>>;
    // Short makers that keep the table readable. The cases build their layers once, and the seed
    // set just before fixes the weights they draw.
    auto dense = [](int in, int out) { return std::make_shared<DenseLayer>(in, out); };
    auto nested = [](Leaves members) { return std::make_shared<Sequential>(std::move(members)); };
    struct Case {
        const char* name;
        Leaves leaves;
        // One byte is enough: it is compared with the lowest byte of the file's version field.
        std::uint8_t version;
    };
    core::set_seed(6);
    const Case cases[] = {
        {"rectifiers",
         {dense(3, 4), std::make_shared<ReLULayer>(), dense(4, 4), std::make_shared<LeakyReLULayer>(0.5f)},
         1},
        {"tanh", {dense(3, 4), std::make_shared<TanhLayer>(), dense(4, 2)}, 3},
        // A version-3 activation before a version-1 one: the highest version counts, not the last.
        {"tanh_before_a_rectifier",
         {dense(3, 4), std::make_shared<TanhLayer>(), dense(4, 4), std::make_shared<ReLULayer>(), dense(4, 2)},
         3},
        {"sigmoid_nested", {dense(3, 4), nested({nested({std::make_shared<SigmoidLayer>()})}), dense(4, 2)}, 3},
    };
    std::mt19937 rng(7);
    // The range covers both signs, so the rectifiers' negative side takes part in the comparison
    // as well.
    const Matrix x = test::random_matrix(9, 3, rng, -3.0f, 3.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model(c.leaves);
        const Bytes bytes = core::encode_model(model);
        EXPECT_EQ(bytes[8], c.version);
        const std::shared_ptr<Model> copy = core::decode_model(bytes.data(), bytes.size());
        EXPECT_TRUE(same_bits(model.predict(x), copy->predict(x)));
        // The copy must choose the same version again and write identical bytes, so saving a
        // loaded model does not change its format.
        EXPECT_EQ(core::encode_model(*copy), bytes);
    }
}

// One dense layer compiled with Adam at `step_count`.
std::shared_ptr<Model> adam_model(std::int64_t step_count) {
    // The fixed seed gives equal weights on each call, so two such models differ in their step
    // count alone.
    core::set_seed(4);
    auto model = std::make_shared<Model>();
    model->add(std::make_shared<DenseLayer>(2, 3));
    const Matrix w = Matrix::Constant(2, 3, 0.5f), b = Matrix::Constant(1, 3, 0.25f);
    // Puts the step count and the moments in directly, since counts around 2^31 can't be reached
    // by training in a test. The first list holds the first moments, the second the second
    // moments, and w and b have the shapes of the weights and the bias.
    model->restore_compile(std::make_shared<core::Adam>(0.01f), std::make_shared<core::MSELoss>(), nullptr, true,
                           {step_count, {{w, b}, {w, b}}});
    return model;
}

// A file stays version 1 while Adam's step count fits its 31 bits; past them
// it is version 2 with a 64-bit count, which readers of version 1 refuse as
// unsupported. The count survives either way.
TEST(ModelFile, TheStepCountChoosesTheVersion) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t step_count;
        std::uint8_t version;
    };
    // 2147483647 is 2^31 - 1, the last count version 1 can hold, and the next one switches to
    // version 2. The largest 64-bit value checks that nothing is lost at the far end.
    const Case cases[] = {{0, 1}, {2147483647, 1}, {2147483648, 2}, {max, 2}};
    const std::size_t version_1_size = core::encode_model(*adam_model(0)).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step_count);
        const std::shared_ptr<Model> model = adam_model(c.step_count);
        const Bytes bytes = core::encode_model(*model);
        EXPECT_EQ(bytes[8], c.version);
        // The moments and weights take the same room in both versions; the step count alone grows,
        // from 4 to 8 bytes.
        EXPECT_EQ(bytes.size(), version_1_size + (c.version == 1 ? 0 : 4));
        const std::shared_ptr<Model> copy = core::decode_model(bytes.data(), bytes.size());
        EXPECT_EQ(static_cast<core::Adam&>(*copy->get_optimizer()).steps_taken(), c.step_count);
        EXPECT_EQ(core::encode_model(*copy), bytes);
    }
}

// Settings besides the learning rate make the file version 3 and survive it;
// without them the file stays the version it was, byte for byte.
TEST(ModelFile, OptimizerSettingsChooseTheVersion) {
    struct Case {
        const char* name;
        std::shared_ptr<core::Optimizer> optimizer;
        std::uint8_t version;
    };
    // A setting matters even where it has no effect on training: nesterov without momentum changes
    // no step but must come back as set, so it too needs version 3. The plain Adam and SGD entries
    // show that the defaults do not.
    const Case cases[] = {
        {"sgd", std::make_shared<core::SGD>(0.1f), 1},
        {"sgd-nesterov-without-momentum", std::make_shared<core::SGD>(0.1f, 0.0f, true), 3},
        {"sgd-momentum", std::make_shared<core::SGD>(0.1f, 1.0f), 3},
        {"adam", std::make_shared<core::Adam>(0.1f), 1},
        {"adam-combined", std::make_shared<core::Adam>(0.1f, 0.9f, 0.999f, 1e-8f, true), 3},
        {"adam-beta-1", std::make_shared<core::Adam>(0.1f, 0.0f), 3},
        {"adam-epsilon", std::make_shared<core::Adam>(0.1f, 0.9f, 0.999f, 1e-7f), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::set_seed(6);
        Model model;
        model.add(std::make_shared<DenseLayer>(3, 2));
        model.compile(c.optimizer, std::make_shared<core::MSELoss>(), nullptr);
        const Data d = make_data();
        // A short training fills the moments or velocities, so the chosen version has to carry
        // state as well as settings.
        model.fit(d.x, d.y, 1, 16, 0, 10, false);
        const Bytes bytes = core::encode_model(model);
        EXPECT_EQ(bytes[8], c.version);
        const std::shared_ptr<Model> copy = core::decode_model(bytes.data(), bytes.size());
        const core::Optimizer& read = *copy->get_optimizer();
        // The casts below are unchecked and depend on this, so a mismatch ends the test here.
        ASSERT_EQ(typeid(read), typeid(*c.optimizer));
        // The table holds SGD and Adam, and the other branch takes whatever is not SGD to be Adam.
        // Another optimizer in the table needs a branch of its own.
        if (const auto* sgd = dynamic_cast<const core::SGD*>(c.optimizer.get())) {
            const auto& sgd_read = static_cast<const core::SGD&>(read);
            EXPECT_EQ(sgd_read.get_momentum(), sgd->get_momentum());
            EXPECT_EQ(sgd_read.get_nesterov(), sgd->get_nesterov());
        } else {
            const auto& adam = static_cast<const core::Adam&>(*c.optimizer);
            const auto& adam_read = static_cast<const core::Adam&>(read);
            EXPECT_EQ(adam_read.get_beta_1(), adam.get_beta_1());
            EXPECT_EQ(adam_read.get_beta_2(), adam.get_beta_2());
            EXPECT_EQ(adam_read.get_epsilon(), adam.get_epsilon());
            EXPECT_EQ(adam_read.get_combined_step(), adam.get_combined_step());
        }
        EXPECT_EQ(core::encode_model(*copy), bytes);
    }
}

// ------------------------------------------------------------------ files

class ModelFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test processes that run at the same time out of
        // each other's folders.
        directory =
            std::filesystem::temp_directory_path() / ("brevix_model_file_test_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was cut short may have left a folder under the same name, and the tests
        // compare the exact contents, so it starts empty.
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
    }
    // Runs after a failed assertion too. Symbolic links are removed as links, without following
    // them.
    void TearDown() override { std::filesystem::remove_all(directory); }

    // Lists one level, without entering subfolders. The order of a directory iterator is
    // unspecified, so a caller expecting more than one entry must sort the result.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            found.push_back(entry.path().filename().string());
        return found;
    }

    std::filesystem::path directory;
};

TEST_F(ModelFileOnDisk, SaveReplacesTheFileWholeAndLeavesNothingElse) {
    const std::string path = (directory / "model.brx").string();
    {
        // The inner scope closes the stream, so the old text is on the file before the save
        // replaces it.
        std::ofstream old(path);
        old << "an older file";
    }
    core::set_seed(3);
    Network net = build_network();
    core::save_model(*net.model, path);
    // A single entry shows that whatever temporary file the save may use is gone afterwards.
    EXPECT_EQ(names(), std::vector<std::string>{"model.brx"});
    const std::shared_ptr<Model> copy = core::load_model(path);
    expect_same_parameters(*net.model, *copy);
}

// Each failure names the file or folder at fault: the folder a save cannot
// create its file in, not the file. A pipe or a device is refused without a
// read, so neither a pipe without a writer nor an endless /dev/zero can hang.
TEST_F(ModelFileOnDisk, FileErrorsNameWhatIsAtFault) {
    Model model;
    const std::string missing_folder = (directory / "no" / "such").string();
    const std::string plain = (directory / "plain").string();
    const std::string pipe = (directory / "pipe").string();
    const std::string missing_file = (directory / "absent.brx").string();
    // The unnamed stream is closed at the end of this statement, which leaves a complete ordinary
    // file for the cases below.
    std::ofstream(plain) << "a file, not a folder";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // What to run, the errno value it should report, the path it should blame and the words it
    // should use. The actions capture the paths above by reference and are run within this test.
    struct Case {
        const char* name;
        std::function<void()> action;
        int error;
        std::string at_fault;
        const char* reason;
    };
    // A save that fails because of its folder blames the folder: under the ordinary file the error
    // is ENOTDIR with that file as the path. A pipe and a device have no errno of their own here
    // and are reported as EINVAL.
    const Case cases[] = {
        {"save_into_missing_folder", [&] { core::save_model(model, missing_folder + "/model.brx"); }, ENOENT,
         missing_folder, "No such folder"},
        {"save_under_a_file", [&] { core::save_model(model, plain + "/model.brx"); }, ENOTDIR, plain,
         "Not a directory"},
        {"save_over_a_folder", [&] { core::save_model(model, directory.string()); }, EISDIR, directory.string(),
         "Is a directory"},
        {"save_over_a_pipe", [&] { core::save_model(model, pipe); }, EINVAL, pipe, "Not a regular file"},
        {"load_missing_file", [&] { core::load_model(missing_file); }, ENOENT, missing_file,
         "No such file or directory"},
        {"load_a_folder", [&] { core::load_model(directory.string()); }, EISDIR, directory.string(), "Is a directory"},
        {"load_a_pipe", [&] { core::load_model(pipe); }, EINVAL, pipe, "Not a regular file"},
        {"load_a_device", [&] { core::load_model("/dev/zero"); }, EINVAL, "/dev/zero", "Not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.action();
            // Reached when the action returned normally. It records a failure without ending the
            // test, so the remaining cases still run.
            ADD_FAILURE() << "threw nothing";
        } catch (const core::FileError& e) {
            EXPECT_EQ(e.code().value(), c.error) << e.what();
            EXPECT_EQ(e.path(), c.at_fault) << e.what();
            EXPECT_EQ(e.reason(), c.reason) << e.what();
        }
    }
    // The folder holds just what the test itself put there, so the failed saves left no partial or
    // temporary file behind.
    std::vector<std::string> left = names();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"pipe", "plain"}));
}

// Restores the process's umask when it goes.
struct ScopedUmask {
    // umask() returns the old mask as it sets the new one, which is how it is learned for the
    // destructor. The mask belongs to the whole process, so files created by other threads are
    // affected meanwhile.
    explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous); }
    mode_t previous;
};

void write_file(const std::filesystem::path& path, mode_t mode) {
    std::ofstream(path) << "an older file";
    // Set after creation, because the mode of a new file is reduced by the umask: under 027 a
    // wanted 0666 would come out as 0640.
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// A save replaces what the caller's name leads to and keeps what the caller
// set up: a replaced file's permissions (a new file gets 0666 less the umask),
// symbolic links (the file they lead to is replaced), and names up to the
// 255-byte limit, which a temporary name of the target's name plus a suffix passed.
TEST_F(ModelFileOnDisk, SaveKeepsPermissionsLinksAndLongNames) {
    // The object needs a name to last until the end of the test; an unnamed one would restore the
    // mask at once. With 027 a new file gets 0666 less 027, that is 0640.
    const ScopedUmask umask(027);
    // One byte under the limit, so the name itself is valid but adding two more bytes would not
    // be.
    const std::string long_name(254, 'n');
    // prepare sets up the folder, save_as is the name handed to the save, and replaced is where
    // the bytes must end up. The two differ exactly in the cases that go through a link.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> prepare;
        std::string save_as, replaced;
        mode_t mode;
        std::vector<std::string> entries;  // what the folder holds after, in name order
    };
    const Case cases[] = {
        {"new_file", [](const auto&) {}, "m.brx", "m.brx", 0640, {"m.brx"}},
        {"private_file", [](const auto& at) { write_file(at / "m.brx", 0600); }, "m.brx", "m.brx", 0600, {"m.brx"}},
        // Wider than the umask allows, and kept so: the caller chose it.
        {"shared_file", [](const auto& at) { write_file(at / "m.brx", 0666); }, "m.brx", "m.brx", 0666, {"m.brx"}},
        {"symlink",
         [](const auto& at) {
             write_file(at / "real.brx", 0600);
             // A relative target is resolved from the link's own folder, not from the process's
             // working directory.
             std::filesystem::create_symlink("real.brx", at / "link.brx");
         },
         "link.brx",
         "real.brx",
         0600,
         {"link.brx", "real.brx"}},
        {"links_into_another_folder",
         [](const auto& at) {
             std::filesystem::create_directory(at / "inner");
             // Mode 0604 gives others a right that the umask of 027 would take away, so finding it
             // afterwards shows it was carried over from the old file.
             write_file(at / "inner" / "real.brx", 0604);
             // The first hop is relative and the second, below, is absolute, so resolving the
             // chain has to handle both kinds. The file it ends at lies in another folder than the
             // links.
             std::filesystem::create_symlink("inner/real.brx", at / "hop.brx");
             std::filesystem::create_symlink(at / "hop.brx", at / "link.brx");
         },
         "link.brx",
         "inner/real.brx",
         0604,
         {"hop.brx", "inner", "link.brx"}},
        {"dangling_symlink",
         [](const auto& at) { std::filesystem::create_symlink("made.brx", at / "link.brx"); },
         "link.brx",
         "made.brx",
         0640,
         {"link.brx", "made.brx"}},
        {"name_of_254_bytes", [](const auto&) {}, long_name, long_name, 0640, {long_name}},
    };
    core::set_seed(6);
    Model model;
    model.add(std::make_shared<DenseLayer>(2, 3));
    // Encoded once before the saves; each case must produce these same bytes.
    const Bytes expected = core::encode_model(model);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, so the list of entries compared at the end contains nothing from
        // the others.
        const std::filesystem::path folder = directory / c.name;
        std::filesystem::create_directory(folder);
        c.prepare(folder);
        core::save_model(model, (folder / c.save_as).string());

        // Loads through the final path rather than the link, which shows the data went to the file
        // the link leads to.
        EXPECT_EQ(core::encode_model(*core::load_model((folder / c.replaced).string())), expected);
        // The saved name must still be a link where it was one, and must not have become one
        // otherwise.
        EXPECT_EQ(std::filesystem::is_symlink(folder / c.save_as), c.save_as != c.replaced);
        struct stat info {};
        // lstat looks at the entry itself. With stat, a link left at this path would be followed
        // and pass as a regular file.
        ASSERT_EQ(::lstat((folder / c.replaced).c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // Drops the file type bits and keeps the nine permission bits.
        EXPECT_EQ(info.st_mode & 0777, c.mode);
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            entries.push_back(entry.path().filename().string());
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, c.entries);
    }
}

// The custom layer makes encoding throw. The folder must stay empty, so neither the target nor a
// temporary file may be created before the encoding has succeeded.
TEST_F(ModelFileOnDisk, AFailedEncodeTouchesNoFile) {
    const std::string path = (directory / "model.brx").string();
    Model model;
    model.add(std::make_shared<CustomLayer>());
    EXPECT_THROW(core::save_model(model, path), std::invalid_argument);
    EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace velora
