#include "model/model_file.hpp"

#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/sequential.hpp"
#include "model/checksum.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace velora::core {

const std::uint8_t model_file_magic[model_file_magic_size] = {0x89, 'B', 'R', 'X', '\r', '\n', 0x1A, '\n'};

namespace {

using layers::ActivationKind;
using layers::ActivationLayer;
using layers::DenseLayer;
using layers::Sequential;

// The activations' kinds are their declarations' file records (layers/activation_layers.hpp).
enum LayerKind : std::uint8_t { dense = 1, sequential = 4 };
enum OptimizerKind : std::uint8_t { sgd = 1, adam = 2 };
enum LossKind : std::uint8_t {
    squared_error = 1,
    softmax_cross_entropy = 2,
    half_squared_error = 3,
    binary_cross_entropy = 4,
    poisson = 5,
};
enum RegularizerKind : std::uint8_t { no_regularizer = 0, l2 = 1 };

constexpr std::size_t header_size = model_file_magic_size + 4 + 8;
constexpr std::size_t checksum_size = 4;
constexpr std::uint64_t max_dimension = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t max_wide_step_count = std::numeric_limits<std::int64_t>::max();

void encode_floats(const float* values, std::size_t count, std::uint8_t* out) {
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t bits;
        std::memcpy(&bits, &values[k], sizeof bits);
        for (int byte = 0; byte < 4; ++byte) out[4 * k + byte] = static_cast<std::uint8_t>(bits >> (8 * byte));
    }
}

void decode_floats(const std::uint8_t* in, std::size_t count, float* values) {
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t bits = 0;
        for (int byte = 0; byte < 4; ++byte) bits |= std::uint32_t{in[4 * k + byte]} << (8 * byte);
        std::memcpy(&values[k], &bits, sizeof bits);
    }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

[[noreturn]] void too_many_applications() {
    throw std::invalid_argument("the network's forward pass would run more than " +
                                std::to_string(max_layer_applications) +
                                " layers (containers shared at many places multiply), more than a model file holds");
}

// ---------------------------------------------------------------- writing

class Writer {
public:
    void u8(std::uint8_t value) { bytes.push_back(value); }
    void u32(std::uint32_t value) {
        for (int byte = 0; byte < 4; ++byte) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * byte)));
    }
    void u64(std::uint64_t value) {
        for (int byte = 0; byte < 8; ++byte) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * byte)));
    }
    void f32(float value) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        u32(bits);
    }
    void count(std::size_t n) {
        if (n > std::numeric_limits<std::uint32_t>::max())
            throw std::invalid_argument("a model file holds at most 4294967295 entries in one list");
        u32(static_cast<std::uint32_t>(n));
    }
    void array(const Matrix& m) {
        u32(static_cast<std::uint32_t>(m.rows()));
        u32(static_cast<std::uint32_t>(m.cols()));
        const std::size_t start = bytes.size();
        bytes.resize(start + 4 * static_cast<std::size_t>(m.size()));
        encode_floats(m.data(), static_cast<std::size_t>(m.size()), bytes.data() + start);
    }

    std::vector<std::uint8_t> bytes;
};

// Every distinct layer reachable from `roots`, members before the containers
// holding them, each with its record index. Walked with an explicit stack, so
// nesting depth is bounded by memory, not by the thread's stack.
struct LayerTable {
    std::vector<Layer*> layers;
    std::unordered_map<const Layer*, std::uint32_t> index;

    void append(Layer* layer) {
        index.emplace(layer, static_cast<std::uint32_t>(layers.size()));
        layers.push_back(layer);
    }
};

LayerTable tabulate(const std::vector<std::shared_ptr<Layer>>& roots) {
    struct Frame {
        Sequential* container;
        std::size_t next;
    };
    LayerTable table;
    std::vector<Frame> stack;
    auto enter = [&](Layer* layer) {
        if (table.index.count(layer)) return;
        if (typeid(*layer) == typeid(Sequential))
            stack.push_back({static_cast<Sequential*>(layer), 0});
        else
            table.append(layer);
    };
    for (const auto& root : roots) {
        enter(root.get());
        while (!stack.empty()) {
            Frame& top = stack.back();
            const auto& members = top.container->members();
            if (top.next < members.size()) {
                enter(members[top.next++].get());
            } else {
                table.append(top.container);
                stack.pop_back();
            }
        }
    }
    if (table.layers.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("a model file holds at most 4294967295 layers");
    return table;
}

// Checks that the forward pass stays within max_layer_applications.
void check_applications(const LayerTable& table, const std::vector<std::shared_ptr<Layer>>& roots) {
    std::vector<std::uint64_t> applications(table.layers.size(), 1);
    for (std::size_t i = 0; i < table.layers.size(); ++i) {
        if (typeid(*table.layers[i]) != typeid(Sequential)) continue;
        std::uint64_t total = 0;
        for (const auto& member : static_cast<Sequential*>(table.layers[i])->members())
            total = saturating_add(total, applications[table.index.at(member.get())]);
        applications[i] = total;
    }
    std::uint64_t total = 0;
    for (const auto& root : roots) total = saturating_add(total, applications[table.index.at(root.get())]);
    if (total > max_layer_applications) too_many_applications();
}

// The declaration of the layer's activation kind, or null when it is not an
// activation of a kind the file holds.
const ActivationKind* activation_kind_of(const Layer& layer) {
    const auto* activation = dynamic_cast<const ActivationLayer*>(&layer);
    if (!activation) return nullptr;
    const auto& kinds = layers::activation_kinds();
    return std::find(kinds.begin(), kinds.end(), &activation->kind()) != kinds.end() ? &activation->kind() : nullptr;
}

[[noreturn]] void unknown_layer() {
    std::string names = "DenseLayer";
    for (const ActivationKind* kind : layers::activation_kinds()) names += std::string(", ") + kind->class_name;
    throw std::invalid_argument("a model file holds only " + names + " and Sequential layers");
}

void write_layer(Writer& out, const LayerTable& table, Layer& layer) {
    const std::type_info& type = typeid(layer);
    if (type == typeid(DenseLayer)) {
        const auto& dense_layer = static_cast<const DenseLayer&>(layer);
        out.u8(dense);
        out.array(dense_layer.get_weights());
        out.array(dense_layer.get_bias());
    } else if (const ActivationKind* kind = activation_kind_of(layer)) {
        out.u8(kind->file_record);
        if (kind->has_alpha) out.f32(static_cast<const ActivationLayer&>(layer).alpha());
    } else if (type == typeid(Sequential)) {
        const auto& members = static_cast<const Sequential&>(layer).members();
        out.u8(sequential);
        out.count(members.size());
        for (const auto& member : members) out.u32(table.index.at(member.get()));
    } else {
        unknown_layer();
    }
}

// The lowest version that holds the network's layers.
std::uint32_t layers_version(Model& model) {
    std::uint32_t version = model_file_version;
    for (const Layer* layer : *model.layers_in_use())
        if (const ActivationKind* kind = activation_kind_of(*layer))
            version = std::max(version, kind->first_file_version);
    return version;
}

// True when the optimizer has a setting besides its learning rate that is not
// the default, which only version 3 holds.
bool optimizer_needs_extended_version(const Optimizer* optimizer) {
    if (const auto* with_momentum = dynamic_cast<const SGD*>(optimizer)) return !with_momentum->has_default_settings();
    if (const auto* moments = dynamic_cast<const Adam*>(optimizer)) return !moments->has_default_settings();
    return false;
}

// The lowest version that holds the compile settings and the optimizer's state.
std::uint32_t settings_version(Model& model) {
    if (optimizer_needs_extended_version(model.get_optimizer().get())) return model_file_extended_version;
    const auto* adam = dynamic_cast<const Adam*>(model.get_optimizer().get());
    if (adam && model.optimizer_is_current() && static_cast<std::uint64_t>(adam->steps_taken()) > max_dimension)
        return model_file_wide_steps_version;
    return model_file_version;
}

// The loss's record kind; 0 for a loss the format cannot hold.
std::uint8_t loss_kind(const Loss& loss) {
    const std::type_info& type = typeid(loss);
    if (type == typeid(MSELoss)) return static_cast<const MSELoss&>(loss).half() ? half_squared_error : squared_error;
    if (type == typeid(SoftmaxCrossEntropyLoss)) return softmax_cross_entropy;
    if (type == typeid(BinaryCrossEntropyLoss)) return binary_cross_entropy;
    if (type == typeid(PoissonLoss)) return poisson;
    return 0;
}

// The lowest version that holds the loss and the regularizer.
std::uint32_t objectives_version(const Model& model) {
    const Loss* loss = model.get_loss().get();
    const Regularizer* regularizer = model.get_regularizer().get();
    const bool extended_loss = loss && loss_kind(*loss) > softmax_cross_entropy;
    const bool per_sample_l2 = regularizer && typeid(*regularizer) == typeid(L2Regularizer) &&
                               static_cast<const L2Regularizer*>(regularizer)->per_sample();
    return extended_loss || per_sample_l2 ? model_file_extended_version : model_file_version;
}

// The lowest version that holds the model.
std::uint32_t file_version(Model& model) {
    return std::max({layers_version(model), settings_version(model), objectives_version(model)});
}

// Kind and learning rate; in version 3 also the other settings.
void write_optimizer(Writer& out, const Optimizer& optimizer, std::uint32_t version) {
    const std::type_info& type = typeid(optimizer);
    if (type != typeid(SGD) && type != typeid(Adam))
        throw std::invalid_argument("a model file holds only the SGD and Adam optimizers");
    out.u8(type == typeid(SGD) ? sgd : adam);
    out.f32(optimizer.get_learning_rate());
    if (version != model_file_extended_version) return;
    if (type == typeid(SGD)) {
        const auto& settings = static_cast<const SGD&>(optimizer);
        out.f32(settings.get_momentum());
        out.u8(settings.get_nesterov() ? 1 : 0);
    } else {
        const auto& settings = static_cast<const Adam&>(optimizer);
        out.f32(settings.get_beta_1());
        out.f32(settings.get_beta_2());
        out.f32(settings.get_epsilon());
        out.u8(settings.get_combined_step() ? 1 : 0);
    }
}

// Adam's step count and moments; in version 3 also SGD's velocities.
void write_optimizer_state(Writer& out, const Optimizer& optimizer, std::uint32_t version) {
    const OptimizerState state = optimizer.state();
    if (typeid(optimizer) == typeid(Adam)) {
        const auto step_count = static_cast<std::uint64_t>(state.step_count);
        if (version == model_file_version)
            out.u32(static_cast<std::uint32_t>(step_count));
        else
            out.u64(step_count);
        out.count(state.first_moments.size());
        for (const Matrix& m : state.first_moments) out.array(m);
        for (const Matrix& m : state.second_moments) out.array(m);
    } else if (version == model_file_extended_version) {
        out.count(state.velocities.size());
        for (const Matrix& v : state.velocities) out.array(v);
    }
}

void write_compile_settings(Writer& out, Model& model, std::uint32_t version) {
    const std::shared_ptr<Optimizer>& optimizer = model.get_optimizer();
    if (!optimizer) {
        out.u8(0);
        return;
    }
    out.u8(1);
    write_optimizer(out, *optimizer, version);

    const std::uint8_t loss = loss_kind(*model.get_loss());
    if (loss == 0)
        throw std::invalid_argument(
            "a model file holds only the MSELoss, SoftmaxCrossEntropyLoss, BinaryCrossEntropyLoss and PoissonLoss "
            "losses");
    out.u8(loss);

    const Regularizer* regularizer = model.get_regularizer().get();
    if (!regularizer) {
        out.u8(no_regularizer);
    } else if (typeid(*regularizer) == typeid(L2Regularizer)) {
        const auto* penalty = static_cast<const L2Regularizer*>(regularizer);
        out.u8(l2);
        out.f32(penalty->get_l2());
        if (version == model_file_extended_version) out.u8(penalty->per_sample() ? 1 : 0);
    } else {
        throw std::invalid_argument("a model file holds only the L2Regularizer regularizer");
    }

    if (!model.optimizer_is_current()) {
        out.u8(0);
        return;
    }
    out.u8(1);
    write_optimizer_state(out, *optimizer, version);
}

// ---------------------------------------------------------------- reading

[[noreturn]] void malformed(const std::string& detail) {
    throw std::invalid_argument("model file is malformed: " + detail);
}

// Reads the body, refusing to read or allocate past its end.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t remaining() const { return size_ - position_; }

    void need(std::uint64_t bytes, const std::string& what) const {
        if (bytes > remaining())
            malformed(what + " needs " + std::to_string(bytes) + " bytes, only " + std::to_string(remaining()) +
                      " remain");
    }
    std::uint8_t u8(const std::string& what) {
        need(1, what);
        return data_[position_++];
    }
    std::uint32_t u32(const std::string& what) {
        need(4, what);
        std::uint32_t value = 0;
        for (int byte = 0; byte < 4; ++byte) value |= std::uint32_t{data_[position_++]} << (8 * byte);
        return value;
    }
    std::uint64_t u64(const std::string& what) {
        need(8, what);
        std::uint64_t value = 0;
        for (int byte = 0; byte < 8; ++byte) value |= std::uint64_t{data_[position_++]} << (8 * byte);
        return value;
    }
    float f32(const std::string& what) {
        const std::uint32_t bits = u32(what);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    // A count of entries of at least `entry_size` bytes each, checked against
    // what remains so that nothing is reserved for entries that cannot be there.
    std::uint32_t count(const std::string& what, std::uint64_t entry_size) {
        const std::uint32_t n = u32(what);
        need(n * entry_size, std::to_string(n) + " " + what);
        return n;
    }
    Matrix array(const std::string& what) {
        const std::uint32_t rows = u32(what + " rows");
        const std::uint32_t cols = u32(what + " columns");
        if (rows > max_dimension || cols > max_dimension || std::uint64_t{rows} * cols > max_dimension)
            malformed(what + " has shape " + shape_text(rows, cols) + ", beyond 2147483647 elements");
        const std::uint64_t bytes = std::uint64_t{rows} * cols * 4;
        need(bytes, what + " of shape " + shape_text(rows, cols));
        Matrix m(rows, cols);
        decode_floats(data_ + position_, static_cast<std::size_t>(m.size()), m.data());
        position_ += static_cast<std::size_t>(bytes);
        return m;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

struct ParsedLayers {
    std::vector<std::shared_ptr<Layer>> layers;
    std::vector<std::uint64_t> applications;
};

std::shared_ptr<Layer> read_dense(Reader& in, const std::string& name) {
    Matrix weights = in.array(name + " weights");
    Matrix bias = in.array(name + " bias");
    if (bias.rows() != 1 || bias.cols() != weights.cols())
        malformed(name + " has a bias of shape " + shape_text(bias.rows(), bias.cols()) + " for weights of shape " +
                  shape_text(weights.rows(), weights.cols()) + " (it must be 1x" + std::to_string(weights.cols()) +
                  ")");
    return std::make_shared<DenseLayer>(std::move(weights), std::move(bias));
}

// Members must be earlier records: that makes every structure a file can
// describe free of cycles.
std::vector<std::shared_ptr<Layer>> read_members(Reader& in, const ParsedLayers& parsed, std::size_t earlier,
                                                 const char* allowed, const std::string& name,
                                                 std::uint64_t& applications) {
    const std::uint32_t n = in.count(name + " member indices", 4);
    std::vector<std::shared_ptr<Layer>> members;
    members.reserve(n);
    applications = 0;
    const std::string index_name = name + " member index";  // built once, not once per member
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t index = in.u32(index_name);
        if (index >= earlier) malformed(name + " lists layer " + std::to_string(index) + ", which is not " + allowed);
        members.push_back(parsed.layers[index]);
        applications = saturating_add(applications, parsed.applications[index]);
    }
    if (applications > max_layer_applications) too_many_applications();
    return members;
}

// The activation layer of a record of kind `record` in a file of `version`,
// or null when no activation has that record.
std::shared_ptr<Layer> read_activation(Reader& in, std::uint8_t record, std::uint32_t version,
                                       const std::string& name) {
    for (const ActivationKind* kind : layers::activation_kinds()) {
        if (kind->file_record != record) continue;
        if (version < kind->first_file_version)
            malformed(name + " has kind " + std::to_string(record) + " (" + kind->class_name + "), which version " +
                      std::to_string(version) + " files do not hold");
        return kind->make(kind->has_alpha ? in.f32(name + " alpha") : 0.0f);
    }
    return nullptr;
}

ParsedLayers read_layers(Reader& in, std::uint32_t version) {
    // Each record takes at least its kind byte.
    const std::uint32_t n = in.count("layer records", 1);
    ParsedLayers parsed;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::string name = "layer " + std::to_string(i);
        const std::uint8_t kind = in.u8(name + " kind");
        std::uint64_t applications = 1;
        std::shared_ptr<Layer> layer;
        if (kind == dense)
            layer = read_dense(in, name + " (dense)");
        else if (kind == sequential)
            layer = std::make_shared<Sequential>(
                read_members(in, parsed, i, "an earlier layer", name + " (sequential)", applications));
        else
            layer = read_activation(in, kind, version, name);
        if (!layer) malformed(name + " has unknown kind " + std::to_string(kind));
        parsed.layers.push_back(std::move(layer));
        parsed.applications.push_back(applications);
    }
    return parsed;
}

bool read_flag(Reader& in, const std::string& what) {
    const std::uint8_t flag = in.u8(what);
    if (flag > 1) malformed(what + " is " + std::to_string(flag) + ", not 0 or 1");
    return flag == 1;
}

// A T made from settings read from a file: one its constructor refuses makes
// the file malformed, for the constructor's reason.
template <typename T, typename... Settings>
std::shared_ptr<T> made_from_file(Settings... settings) {
    try {
        return std::make_shared<T>(settings...);
    } catch (const std::invalid_argument& e) {
        malformed(e.what());
    }
}

// Version 3 holds the settings besides the learning rate; earlier versions
// mean their defaults.
std::shared_ptr<Optimizer> read_optimizer(Reader& in, std::uint32_t version) {
    const std::uint8_t kind = in.u8("optimizer kind");
    const float learning_rate = in.f32("learning rate");
    const bool extended = version == model_file_extended_version;
    if (kind == sgd) {
        if (!extended) return made_from_file<SGD>(learning_rate);
        const float momentum = in.f32("SGD momentum");
        const bool nesterov = read_flag(in, "SGD nesterov flag");
        return made_from_file<SGD>(learning_rate, momentum, nesterov);
    }
    if (kind == adam) {
        if (!extended) return made_from_file<Adam>(learning_rate);
        const float beta_1 = in.f32("Adam beta_1");
        const float beta_2 = in.f32("Adam beta_2");
        const float epsilon = in.f32("Adam epsilon");
        const bool combined_step = read_flag(in, "Adam combined_step flag");
        return made_from_file<Adam>(learning_rate, beta_1, beta_2, epsilon, combined_step);
    }
    malformed("unknown optimizer kind " + std::to_string(kind));
}

std::shared_ptr<Loss> read_loss(Reader& in, std::uint32_t version) {
    const std::uint8_t kind = in.u8("loss kind");
    if (kind == squared_error) return std::make_shared<MSELoss>();
    if (kind == softmax_cross_entropy) return std::make_shared<SoftmaxCrossEntropyLoss>();
    if (kind < half_squared_error || kind > poisson) malformed("unknown loss kind " + std::to_string(kind));
    if (version != model_file_extended_version)
        malformed("loss kind " + std::to_string(kind) + " exists only in version " +
                  std::to_string(model_file_extended_version) + " files, not in version " + std::to_string(version));
    if (kind == half_squared_error) return std::make_shared<MSELoss>(true);
    if (kind == binary_cross_entropy) return std::make_shared<BinaryCrossEntropyLoss>();
    return std::make_shared<PoissonLoss>();
}

std::shared_ptr<Regularizer> read_regularizer(Reader& in, std::uint32_t version) {
    const std::uint8_t kind = in.u8("regularizer kind");
    if (kind == no_regularizer) return nullptr;
    if (kind != l2) malformed("unknown regularizer kind " + std::to_string(kind));
    const float strength = in.f32("L2 strength");
    const bool per_sample = version == model_file_extended_version && read_flag(in, "L2 per_sample flag");
    return made_from_file<L2Regularizer>(strength, per_sample);
}

// `n` arrays, named "<what> 0", "<what> 1", ... in messages.
std::vector<Matrix> read_arrays(Reader& in, std::uint32_t n, const std::string& what) {
    std::vector<Matrix> arrays;
    arrays.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) arrays.push_back(in.array(what + " " + std::to_string(i)));
    return arrays;
}

std::int64_t read_step_count(Reader& in, std::uint32_t version) {
    const bool wide = version != model_file_version;
    const std::uint64_t step_count = wide ? in.u64("Adam step count") : in.u32("Adam step count");
    if (step_count > (wide ? max_wide_step_count : max_dimension))
        malformed("Adam step count " + std::to_string(step_count) + " is negative");
    return static_cast<std::int64_t>(step_count);
}

OptimizerState read_optimizer_state(Reader& in, const Optimizer& optimizer, std::uint32_t version) {
    OptimizerState state;
    if (typeid(optimizer) == typeid(Adam)) {
        state.step_count = read_step_count(in, version);
        // Two arrays per parameter, each at least its 8-byte shape.
        const std::uint32_t n = in.count("Adam moment pairs", 16);
        state.first_moments = read_arrays(in, n, "Adam first moment");
        state.second_moments = read_arrays(in, n, "Adam second moment");
    } else if (version == model_file_extended_version) {
        const std::uint32_t n = in.count("SGD velocities", 8);
        state.velocities = read_arrays(in, n, "SGD velocity");
    }
    return state;
}

void read_compile_settings(Reader& in, Model& model, std::uint32_t version) {
    if (!read_flag(in, "compiled flag")) return;
    std::shared_ptr<Optimizer> optimizer = read_optimizer(in, version);
    std::shared_ptr<Loss> loss = read_loss(in, version);
    std::shared_ptr<Regularizer> regularizer = read_regularizer(in, version);
    const bool optimizer_current = read_flag(in, "optimizer state flag");
    OptimizerState state;
    if (optimizer_current) state = read_optimizer_state(in, *optimizer, version);
    try {
        model.restore_compile(std::move(optimizer), std::move(loss), std::move(regularizer), optimizer_current,
                              std::move(state));
    } catch (const std::invalid_argument& e) {
        malformed(e.what());
    }
}

std::string hex(std::uint32_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "0x00000000";
    for (int k = 0; k < 8; ++k) text[9 - k] = digits[(value >> (4 * k)) & 0xFu];
    return text;
}

std::uint64_t read_le(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int byte = 0; byte < bytes; ++byte) value |= std::uint64_t{p[byte]} << (8 * byte);
    return value;
}

// Magic, version and declared size, in that order, so the message names the
// first thing that is wrong; `data` holds the first `seen` bytes of a file of
// `size` bytes (at least its header, when it is that long). Returns the version.
std::uint32_t check_header(const std::uint8_t* data, std::size_t seen, std::uint64_t size) {
    const std::size_t magic_seen = std::min(seen, model_file_magic_size);
    // std::equal, not memcmp: an empty buffer may come with a null pointer.
    if (!std::equal(data, data + magic_seen, model_file_magic))
        throw std::invalid_argument("not a brevix model file (bad magic bytes)");
    if (size < header_size + checksum_size)
        throw std::invalid_argument("model file is truncated: " + std::to_string(size) +
                                    " bytes, shorter than its header and checksum");
    const auto version = static_cast<std::uint32_t>(read_le(data + model_file_magic_size, 4));
    if (version < model_file_version || version > model_file_extended_version)
        throw std::invalid_argument("unsupported model file version " + std::to_string(version) +
                                    " (this brevix reads versions " + std::to_string(model_file_version) + " to " +
                                    std::to_string(model_file_extended_version) + ")");
    const std::uint64_t declared = read_le(data + model_file_magic_size + 4, 8);
    if (declared > size)
        throw std::invalid_argument("model file is truncated: " + std::to_string(size) + " bytes of " +
                                    std::to_string(declared));
    if (declared < size)
        throw std::invalid_argument("model file has " + std::to_string(size - declared) +
                                    " unexpected bytes after its end");
    return version;
}

// The header, then the checksum. Returns the version.
std::uint32_t check_envelope(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t version = check_header(data, size, size);
    const auto stored = static_cast<std::uint32_t>(read_le(data + size - checksum_size, 4));
    const std::uint32_t computed = crc32(data, size - checksum_size);
    if (stored != computed)
        throw std::invalid_argument("model file checksum mismatch (stored " + hex(stored) + ", computed " +
                                    hex(computed) + "): the file is corrupt");
    return version;
}

// ---------------------------------------------------------------- files

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Where the symbolic link `link` leads; a relative destination is relative to
// the link's folder.
std::string link_destination(const std::string& link) {
    char destination[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), destination, sizeof destination);
    if (n < 0) {
        const int error = errno;
        throw FileError(error, "cannot read the symbolic link " + link, link);
    }
    if (static_cast<std::size_t>(n) == sizeof destination)
        throw FileError(ENAMETOOLONG, "the symbolic link " + link + " leads to too long a name", link);
    const std::string text(destination, static_cast<std::size_t>(n));
    const std::size_t slash = link.find_last_of('/');
    if (slash == std::string::npos || (!text.empty() && text.front() == '/')) return text;
    return link.substr(0, slash + 1) + text;
}

// The file a save replaces or creates, found as open() would find it.
struct SaveTarget {
    std::string path;  // the path given, or where its symbolic links lead
    bool exists = false;
    mode_t mode = 0;  // the existing file's permission bits
};

SaveTarget save_target(const std::string& given) {
    constexpr int max_links = 40;  // as the kernel allows in one lookup
    SaveTarget target{given};
    for (int links = 0;; ++links) {
        struct stat info {};
        if (::lstat(target.path.c_str(), &info) != 0) {
            // A new file; a missing folder is named when no file can be made in it.
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR) return target;
            throw FileError(error, "cannot save " + target.path, target.path);
        }
        if (S_ISLNK(info.st_mode)) {
            if (links == max_links) throw FileError(ELOOP, "cannot save " + given, given);
            target.path = link_destination(target.path);
        } else if (S_ISDIR(info.st_mode)) {
            throw FileError(EISDIR, "cannot save " + given + ": " + target.path + " is a folder", target.path);
        } else if (!S_ISREG(info.st_mode)) {
            // Replacing a device or a pipe with a regular file is never what was meant.
            throw FileError(EINVAL, "cannot save " + given + ": " + target.path + " is not a regular file", target.path,
                            "Not a regular file");
        } else {
            target.exists = true;
            target.mode = info.st_mode & 0777;
            return target;
        }
    }
}

// The folder a save writes in, held open: every name the save makes there is
// short and relative to it, so a target whose path lies close to PATH_MAX
// still gets a temporary file beside it. Opened for lookups alone, which a
// folder one may write in but not list still allows.
class SaveFolder {
public:
    explicit SaveFolder(std::string target)
        : target_(std::move(target)),
          path_(folder_of(target_)),
          fd_(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) {
            const int error = errno;
            if (error == ENOENT)
                throw FileError(error, "cannot save " + target_ + ": the folder " + path_ + " does not exist", path_,
                                "No such folder");
            throw FileError(error, "cannot create a file in " + path_ + " to save " + target_, path_);
        }
    }
    ~SaveFolder() { ::close(fd_); }
    SaveFolder(const SaveFolder&) = delete;
    SaveFolder& operator=(const SaveFolder&) = delete;

    int fd() const { return fd_; }
    const std::string& target() const { return target_; }
    // The target's name in the folder.
    std::string target_name() const { return target_.substr(target_.find_last_of('/') + 1); }
    [[noreturn]] void cannot_create(int error) const {
        throw FileError(error, "cannot create a file in " + path_ + " to save " + target_, path_);
    }

    // Makes a rename in the folder survive a crash. The new file is already
    // whole and in place, and some file systems cannot sync a folder, so this
    // is best effort.
    void sync() const {
        const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        ::fsync(fd);
        ::close(fd);
    }

    void remove_abandoned_temporaries() const;

private:
    std::string target_;
    std::string path_;
    int fd_;
};

// A fresh temporary file name: ".brevix-<pid>-<number>.tmp", naming the
// process that made it.
std::string temporary_name() {
    static std::atomic<unsigned> counter{0};
    return ".brevix-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
}

// The process named by a temporary file's name, or 0 for any other name.
pid_t temporary_owner(const char* name) {
    constexpr std::string_view prefix = ".brevix-", suffix = ".tmp";
    std::string_view rest(name);
    if (rest.substr(0, prefix.size()) != prefix) return 0;
    rest.remove_prefix(prefix.size());
    const auto digits = [&rest] {
        std::size_t n = 0;
        while (n < rest.size() && n < 10 && rest[n] >= '0' && rest[n] <= '9') ++n;
        const std::string_view taken = rest.substr(0, n);
        rest.remove_prefix(n);
        return taken;
    };
    const std::string_view pid = digits();
    if (pid.empty() || rest.empty() || rest.front() != '-') return 0;
    rest.remove_prefix(1);
    if (digits().empty() || rest != suffix) return 0;
    const long value = std::strtol(std::string(pid).c_str(), nullptr, 10);
    return value > 0 && value <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(value) : 0;
}

// A save killed between making its temporary file and renaming it leaves the
// file behind; later saves in the folder remove such files once their process
// is gone. A file something wrote in the last hour stays: it may belong to a
// live process of another machine or container sharing the folder, whose
// number means nothing here. Best effort, like the folder's sync.
constexpr time_t abandoned_after_seconds = 3600;

void SaveFolder::remove_abandoned_temporaries() const {
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return;
    }
    const time_t now = ::time(nullptr);
    const pid_t own = ::getpid();
    while (const dirent* entry = ::readdir(listing)) {
        const pid_t owner = temporary_owner(entry->d_name);
        if (owner == 0 || owner == own || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        struct stat info {};
        if (::fstatat(fd_, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        if (now - info.st_mtime >= abandoned_after_seconds) ::unlinkat(fd_, entry->d_name, 0);
    }
    ::closedir(listing);
}

// The temporary file of a save, in the target's folder. Where the file system
// allows, it has no name until it is whole (O_TMPFILE), so a save killed on
// the way leaves nothing behind; it then gets a temporary name just before the
// rename. Elsewhere it has a temporary name from the start, removed again
// unless it was renamed into place. Either name is short and of its own (the
// target's name plus a suffix could pass the 255-byte limit).
class TemporaryFile {
public:
    // 0666 less the umask, as for any new file.
    explicit TemporaryFile(const SaveFolder& folder) : folder_(folder) {
        // Naming an unnamed file goes through /proc/self/fd.
        if (::access("/proc/self/fd", X_OK) == 0)
            fd_ = ::openat(folder_.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ >= 0) return;
        fd_ = under_a_fresh_name([&](const char* name) {
            return ::openat(folder_.fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        });
        if (fd_ < 0) folder_.cannot_create(errno);
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!name_.empty()) ::unlinkat(folder_.fd(), name_.c_str(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void keep_mode(mode_t mode) {
        if (::fchmod(fd_, mode) != 0) fail("cannot keep the permissions of");
    }
    void write_all(const std::uint8_t* data, std::size_t size) {
        std::size_t written = 0;
        while (written < size) {
            const std::size_t chunk = std::min<std::size_t>(size - written, std::size_t{1} << 30);
            const ssize_t n = ::write(fd_, data + written, chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot write");
            written += static_cast<std::size_t>(n);
        }
    }
    // Flushed to the disk before the rename, so the name never points at a
    // file whose contents are still only in the page cache.
    void sync_and_rename() {
        if (::fsync(fd_) != 0) fail("cannot flush to the disk");
        if (name_.empty()) {
            const std::string unnamed = "/proc/self/fd/" + std::to_string(fd_);
            if (under_a_fresh_name([&](const char* name) {
                    return ::linkat(AT_FDCWD, unnamed.c_str(), folder_.fd(), name, AT_SYMLINK_FOLLOW);
                }) < 0)
                fail("cannot replace");
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail("cannot close");
        if (::renameat(folder_.fd(), name_.c_str(), folder_.fd(), folder_.target_name().c_str()) != 0)
            fail("cannot replace");
        name_.clear();
    }

private:
    // Calls make(name) with fresh temporary names until one is not taken yet
    // and keeps that name; returns what make returned, -1 with errno set when
    // it failed otherwise.
    template <typename Make>
    int under_a_fresh_name(Make make) {
        for (int attempt = 0;; ++attempt) {
            name_ = temporary_name();
            const int result = make(name_.c_str());
            if (result >= 0) return result;
            if (errno != EEXIST || attempt == 100) {
                const int error = errno;
                name_.clear();
                errno = error;
                return result;
            }
        }
    }

    // The temporary file's name means nothing to the caller; the file being saved does.
    [[noreturn]] void fail(const char* action) const {
        const int error = errno;
        throw FileError(error, std::string(action) + " " + folder_.target(), folder_.target());
    }

    const SaveFolder& folder_;
    std::string name_;  // empty while the file has no name of its own
    int fd_ = -1;
};

class InputFile {
public:
    // Non-blocking, so that opening a pipe waits for no writer; reads are made
    // only once the file is known to be regular.
    explicit InputFile(std::string path)
        : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {
        if (fd_ < 0) fail("cannot open");
    }
    ~InputFile() { ::close(fd_); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The size of a regular file. A device or a pipe is refused: /dev/zero
    // and its kind never end, so reading to the end would exhaust memory.
    std::uint64_t regular_size() const {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) fail("cannot read");
        if (S_ISDIR(info.st_mode)) throw FileError(EISDIR, "cannot load " + path_ + ": it is a folder", path_);
        if (!S_ISREG(info.st_mode))
            throw FileError(EINVAL, "cannot load " + path_ + ": not a regular file", path_, "Not a regular file");
        return static_cast<std::uint64_t>(info.st_size);
    }
    // Up to `count` bytes; fewer only where the file ends (it may have shrunk).
    std::size_t read(std::uint8_t* out, std::size_t count) const {
        std::size_t done = 0;
        while (done < count) {
            const std::size_t chunk = std::min<std::size_t>(count - done, std::size_t{1} << 30);
            const ssize_t n = ::read(fd_, out + done, chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot read");
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

private:
    [[noreturn]] void fail(const char* action) const {
        const int error = errno;
        throw FileError(error, std::string(action) + " " + path_, path_);
    }

    std::string path_;
    int fd_;
};

}  // namespace

std::vector<std::uint8_t> encode_model(Model& model) {
    const LayerTable table = tabulate(model.layers());
    check_applications(table, model.layers());
    const std::uint32_t version = file_version(model);
    Writer out;
    out.bytes.insert(out.bytes.end(), model_file_magic, model_file_magic + model_file_magic_size);
    out.u32(version);
    out.u64(0);  // the size, filled in below
    out.count(table.layers.size());
    for (Layer* layer : table.layers) write_layer(out, table, *layer);
    out.count(model.layers().size());
    for (const auto& layer : model.layers()) out.u32(table.index.at(layer.get()));
    write_compile_settings(out, model, version);

    const std::uint64_t size = out.bytes.size() + checksum_size;
    for (int byte = 0; byte < 8; ++byte)
        out.bytes[model_file_magic_size + 4 + byte] = static_cast<std::uint8_t>(size >> (8 * byte));
    out.u32(crc32(out.bytes.data(), out.bytes.size()));
    return std::move(out.bytes);
}

std::shared_ptr<Model> decode_model(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t version = check_envelope(data, size);
    Reader in(data + header_size, size - header_size - checksum_size);
    const ParsedLayers parsed = read_layers(in, version);
    std::uint64_t applications = 0;
    std::vector<std::shared_ptr<Layer>> network =
        read_members(in, parsed, parsed.layers.size(), "a layer of the file", "the network", applications);
    auto model = std::make_shared<Model>(std::move(network));
    read_compile_settings(in, *model, version);
    if (in.remaining() != 0) malformed(std::to_string(in.remaining()) + " bytes follow the model's last record");
    return model;
}

FileError::FileError(int code, const std::string& what, std::string path, std::string reason)
    : std::system_error(code, std::generic_category(), what), path_(std::move(path)), reason_(std::move(reason)) {
    if (reason_.empty()) reason_ = this->code().message();
}

void replace_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const SaveTarget target = save_target(path);
    const SaveFolder folder(target.path);
    TemporaryFile file(folder);
    if (target.exists) file.keep_mode(target.mode);
    file.write_all(data, size);
    file.sync_and_rename();
    folder.sync();
    folder.remove_abandoned_temporaries();
}

void save_model(Model& model, const std::string& path) {
    const std::vector<std::uint8_t> bytes = encode_model(model);
    replace_file(path, bytes.data(), bytes.size());
}

// One buffer of the file's size, filled straight from the file. The header
// is read and checked first, so that a file that is not a model, or not of
// the size it declares, is refused before that buffer is taken.
std::shared_ptr<Model> load_model(const std::string& path) {
    const InputFile file(path);
    const std::uint64_t size = file.regular_size();
    std::uint8_t header[header_size];
    const std::size_t seen = file.read(header, static_cast<std::size_t>(std::min<std::uint64_t>(size, header_size)));
    // Fewer bytes than the header when the file has shrunk since its size was read.
    check_header(header, seen, seen < header_size ? seen : size);
    if (size > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    const std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[static_cast<std::size_t>(size)]);
    std::copy(header, header + header_size, bytes.get());
    const std::size_t rest = file.read(bytes.get() + header_size, static_cast<std::size_t>(size) - header_size);
    return decode_model(bytes.get(), header_size + rest);
}

std::string float_bytes(const Matrix& m) {
    std::string bytes(4 * static_cast<std::size_t>(m.size()), '\0');
    encode_floats(m.data(), static_cast<std::size_t>(m.size()), reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

Matrix matrix_from_float_bytes(std::int64_t rows, std::int64_t cols, const char* data, std::size_t size) {
    const auto max = static_cast<std::int64_t>(max_dimension);
    if (rows < 0 || cols < 0 || rows > max || cols > max || (rows != 0 && cols > max / rows))
        throw std::invalid_argument("shape " + shape_text(rows, cols) + " is not between 0 and 2147483647 elements");
    const auto expected = static_cast<std::size_t>(rows * cols) * 4;
    if (size != expected)
        throw std::invalid_argument("a " + shape_text(rows, cols) + " array needs " + std::to_string(expected) +
                                    " bytes, got " + std::to_string(size));
    Matrix m(rows, cols);
    decode_floats(reinterpret_cast<const std::uint8_t*>(data), expected / 4, m.data());
    return m;
}

}  // namespace velora::core
