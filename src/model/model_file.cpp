#include "model/model_file.hpp"

#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/sequential.hpp"
#include "model/byte_codec.hpp"
#include "model/checksum.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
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

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

[[noreturn]] void too_many_applications() {
    throw std::invalid_argument("the network's forward pass would run more than " +
                                std::to_string(max_layer_applications) +
                                " layers (containers shared at many places multiply), more than a model file holds");
}

// ---------------------------------------------------------------- writing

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

void write_layer(ByteWriter& out, const LayerTable& table, Layer& layer) {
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
void write_optimizer(ByteWriter& out, const Optimizer& optimizer, std::uint32_t version) {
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
void write_optimizer_state(ByteWriter& out, const Optimizer& optimizer, std::uint32_t version) {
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

void write_compile_settings(ByteWriter& out, Model& model, std::uint32_t version) {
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

constexpr const char* malformed_prefix = "model file is malformed: ";

[[noreturn]] void malformed(const std::string& detail) { throw std::invalid_argument(malformed_prefix + detail); }

struct ParsedLayers {
    std::vector<std::shared_ptr<Layer>> layers;
    std::vector<std::uint64_t> applications;
};

std::shared_ptr<Layer> read_dense(ByteReader& in, const std::string& name) {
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
std::vector<std::shared_ptr<Layer>> read_members(ByteReader& in, const ParsedLayers& parsed, std::size_t earlier,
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
std::shared_ptr<Layer> read_activation(ByteReader& in, std::uint8_t record, std::uint32_t version,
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

ParsedLayers read_layers(ByteReader& in, std::uint32_t version) {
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

bool read_flag(ByteReader& in, const std::string& what) {
    const std::uint8_t flag = in.u8(what);
    if (flag > 1) malformed(what + " is " + std::to_string(flag) + ", not 0 or 1");
    return flag == 1;
}

// Version 3 holds the settings besides the learning rate; earlier versions
// mean their defaults.
std::shared_ptr<Optimizer> read_optimizer(ByteReader& in, std::uint32_t version) {
    const std::uint8_t kind = in.u8("optimizer kind");
    const float learning_rate = in.f32("learning rate");
    const bool extended = version == model_file_extended_version;
    if (kind == sgd) {
        if (!extended) return std::make_shared<SGD>(learning_rate);
        const float momentum = in.f32("SGD momentum");
        const bool nesterov = read_flag(in, "SGD nesterov flag");
        try {
            return std::make_shared<SGD>(learning_rate, momentum, nesterov);
        } catch (const std::invalid_argument& e) {
            malformed(e.what());
        }
    }
    if (kind == adam) {
        if (!extended) return std::make_shared<Adam>(learning_rate);
        const float beta_1 = in.f32("Adam beta_1");
        const float beta_2 = in.f32("Adam beta_2");
        const float epsilon = in.f32("Adam epsilon");
        const bool combined_step = read_flag(in, "Adam combined_step flag");
        try {
            return std::make_shared<Adam>(learning_rate, beta_1, beta_2, epsilon, combined_step);
        } catch (const std::invalid_argument& e) {
            malformed(e.what());
        }
    }
    malformed("unknown optimizer kind " + std::to_string(kind));
}

std::shared_ptr<Loss> read_loss(ByteReader& in, std::uint32_t version) {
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

std::shared_ptr<Regularizer> read_regularizer(ByteReader& in, std::uint32_t version) {
    const std::uint8_t kind = in.u8("regularizer kind");
    if (kind == no_regularizer) return nullptr;
    if (kind != l2) malformed("unknown regularizer kind " + std::to_string(kind));
    const float strength = in.f32("L2 strength");
    const bool per_sample = version == model_file_extended_version && read_flag(in, "L2 per_sample flag");
    return std::make_shared<L2Regularizer>(strength, per_sample);
}

// `n` arrays, named "<what> 0", "<what> 1", ... in messages.
std::vector<Matrix> read_arrays(ByteReader& in, std::uint32_t n, const std::string& what) {
    std::vector<Matrix> arrays;
    arrays.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) arrays.push_back(in.array(what + " " + std::to_string(i)));
    return arrays;
}

std::int64_t read_step_count(ByteReader& in, std::uint32_t version) {
    const bool wide = version != model_file_version;
    const std::uint64_t step_count = wide ? in.u64("Adam step count") : in.u32("Adam step count");
    if (step_count > (wide ? max_wide_step_count : max_dimension))
        malformed("Adam step count " + std::to_string(step_count) + " is negative");
    return static_cast<std::int64_t>(step_count);
}

OptimizerState read_optimizer_state(ByteReader& in, const Optimizer& optimizer, std::uint32_t version) {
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

void read_compile_settings(ByteReader& in, Model& model, std::uint32_t version) {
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
    const auto version = static_cast<std::uint32_t>(read_little_endian(data + model_file_magic_size, 4));
    if (version < model_file_version || version > model_file_extended_version)
        throw std::invalid_argument("unsupported model file version " + std::to_string(version) +
                                    " (this brevix reads versions " + std::to_string(model_file_version) + " to " +
                                    std::to_string(model_file_extended_version) + ")");
    const std::uint64_t declared = read_little_endian(data + model_file_magic_size + 4, 8);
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
    const auto stored = static_cast<std::uint32_t>(read_little_endian(data + size - checksum_size, 4));
    const std::uint32_t computed = crc32(data, size - checksum_size);
    if (stored != computed)
        throw std::invalid_argument("model file checksum mismatch (stored " + hex(stored) + ", computed " +
                                    hex(computed) + "): the file is corrupt");
    return version;
}

}  // namespace

std::vector<std::uint8_t> encode_model(Model& model) {
    const LayerTable table = tabulate(model.layers());
    check_applications(table, model.layers());
    const std::uint32_t version = file_version(model);
    ByteWriter out;
    out.raw(model_file_magic, model_file_magic_size);
    out.u32(version);
    out.u64(0);  // the size, filled in below
    out.count(table.layers.size());
    for (Layer* layer : table.layers) write_layer(out, table, *layer);
    out.count(model.layers().size());
    for (const auto& layer : model.layers()) out.u32(table.index.at(layer.get()));
    write_compile_settings(out, model, version);

    out.patch_u64(model_file_magic_size + 4, out.bytes.size() + checksum_size);
    out.u32(crc32(out.bytes.data(), out.bytes.size()));
    return std::move(out.bytes);
}

std::shared_ptr<Model> decode_model(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t version = check_envelope(data, size);
    ByteReader in(data + header_size, size - header_size - checksum_size, malformed_prefix);
    const ParsedLayers parsed = read_layers(in, version);
    std::uint64_t applications = 0;
    std::vector<std::shared_ptr<Layer>> network =
        read_members(in, parsed, parsed.layers.size(), "a layer of the file", "the network", applications);
    auto model = std::make_shared<Model>(std::move(network));
    read_compile_settings(in, *model, version);
    if (in.remaining() != 0) malformed(std::to_string(in.remaining()) + " bytes follow the model's last record");
    return model;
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

}  // namespace velora::core
