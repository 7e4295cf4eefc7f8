#pragma once

#include "../core/kind.hpp"
#include "../core/node.hpp"
#include "../core/product.hpp"
#include "../core/tape.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velora::core {

class Layer;
class Schedule;

// ---- a layer kind's declaration -------------------------------------------------

// What a parameter is, for the rules that treat some apart (a per-sample L2
// penalty leaves biases alone; AdamW(decay_biases=False) spares biases,
// scales and shifts): weights (an embedding's vectors and a periodic
// embedding's frequencies among them), a bias, a scale (a learned factor per
// feature or per member, a parametric activation's mix, a normalisation's
// weight) or a shift (a normalisation's bias).
enum class ParameterRole : std::uint8_t { weights, bias, scale, shift };

// A parameter or state array of a kind, by name. `onnx_vector`: ONNX takes it
// as a 1-D tensor (a row the engine holds as 1 × n). `only_with`: the flag
// setting without which a layer of the kind has no such array (a parametric
// activation's mix), or null when every layer of the kind has it.
struct ArrayDecl {
    const char* name;
    ParameterRole role = ParameterRole::weights;
    bool onnx_vector = false;
    const char* only_with = nullptr;
};

// One node of a kind's ONNX export. An input names "input" (the layer's
// input), "members" (a container's members' output), one of the kind's arrays
// or constants, or an earlier node's output; the last node's output is the
// layer's. Each attribute takes the value of a setting.
struct OnnxAttribute {
    const char* name;
    const char* setting;
};
// `only_with`, as an array's: the flag setting without which the layer has
// no such node, or null.
struct OnnxNode {
    const char* op_type;
    std::array<const char*, 5> inputs;
    const char* output = nullptr;  // the name later nodes give it; null for the last
    std::array<OnnxAttribute, 2> attributes{};
    const char* only_with = nullptr;
};
struct OnnxConstant {
    const char* name;
    float value;
};

// The ONNX nodes of a layer whose nodes depend on its settings (the columns
// an embedding takes, say), written by its kind's onnx_graph: as OnnxNode,
// with constants that are arrays of floats or of 64-bit integers, and the
// oldest operator set the nodes need.
struct OnnxGraphAttribute {
    std::string name;
    enum class Type : std::uint8_t { integer, number, integers } type;
    double value = 0.0;
    std::vector<std::int64_t> values;
};
struct OnnxGraphNode {
    std::string op_type;
    std::vector<std::string> inputs;
    std::string output;  // empty for the last
    std::vector<OnnxGraphAttribute> attributes;
};
struct OnnxGraphConstant {
    std::string name;
    std::vector<std::int64_t> shape;
    std::vector<float> floats;           // its values, for a float array
    std::vector<std::int64_t> integers;  // its values, for an int64 array
};
struct OnnxGraph {
    std::vector<OnnxGraphNode> nodes;
    std::vector<OnnxGraphConstant> constants;
    int oldest_opset = 7;
};

// How predict runs a layer of the kind (model/prediction.hpp).
enum class PredictStep : std::uint8_t {
    own,         // its forward pass, on a tape that records nothing
    product,     // a product that adds a bias: its first two parameters are the weights and the bias
    activation,  // an elementwise rule, fused into the product before it when it follows one;
                 // its one parameter, if it has one, is a per-column mix (the parametric form)
    members,     // a container whose output is its last member's
    combined,    // a container whose output is its rule (Layer::combine) on its input and its members' output
};

// What a layer of a kind is made from, as files and pickled states hold it.
struct KindValues {
    SettingValues settings;
    std::vector<Matrix> arrays;  // its parameters, then its state arrays, in their declared order
    std::vector<std::shared_ptr<Layer>> members;
};

// The layer a container of one member is built from, as its constructor
// takes it (a residual block's block); none for a container that starts empty
// and is added to.
struct BlockArgument {
    const char* name = nullptr;
    const char* doc = nullptr;
};

struct LayerKind : Declaration {
    Span<ArrayDecl> parameters;  // in the order parameters() lists them
    Span<ArrayDecl> state;       // in the order state() lists them
    bool container;              // its members are layers (members())
    FileRecord file;
    const char* file_name;  // how a model file's messages name the record ("dense"), or null
    bool differs_in_training;
    bool draws_random;  // draws from its tape's random key (Tape::next_random_key)
    PredictStep predict;
    Activation rule;          // PredictStep::activation's rule
    const char* rule_scalar;  // the setting the rule takes as its scalar (a slope), or null
    Span<OnnxNode> onnx;
    Span<OnnxConstant> onnx_constants;
    // A layer of the kind from what a file or a pickled state holds; throws
    // std::invalid_argument for values that do not fit together.
    std::shared_ptr<Layer> (*make)(KindValues&& values);
    // How a file's arrays for the kind fail to fit together, in the words of
    // its messages ("has a bias of shape 1x2 for weights of shape 2x3"), or
    // empty; null for a kind whose arrays always fit.
    std::string (*arrays_problem)(const std::vector<Matrix>& arrays);
    // While training, a row's output depends on the other rows of its batch
    // (statistics over the batch, which need at least two rows): fit refuses
    // a batch of one row before its first step, and loss_and_gradients in
    // training mode takes all of X as one batch.
    bool batch_statistics = false;
    // The arrays of its output's size its tape operations keep besides the
    // output and its gradient (dropout's mask, a normalisation's normalised
    // input), for the memory bound of loss_and_gradients.
    int saved_arrays = 0;
    BlockArgument block = {};
    // The setting that says how many members its output holds of each input
    // row (EnsembleLayer's k), or null for a layer that keeps its rows: its
    // output is the input repeated, member by member (every row for member
    // 0, then every row for member 1, ...), and fit, loss_and_gradients and
    // predict read the network's output as that many members' (model/model.hpp).
    const char* members_setting = nullptr;
    // Its ONNX nodes when its settings shape them, in place of `onnx`, and
    // what the manual's table says of them; null for a kind whose nodes are `onnx`.
    OnnxGraph (*onnx_graph)(const Layer& layer) = nullptr;
    const char* onnx_summary = nullptr;
    // Whether its forward pass may refuse rows of its input (RowError: an
    // embedding's codes), so that fit runs every row through the network
    // before its first step.
    bool refuses_rows = false;
};

// Whether a layer of `kind` whose settings are `values` has what is declared
// `only_with` the flag setting so named: always for null.
inline bool held_with(const LayerKind& kind, const char* only_with, const SettingValues& values) {
    return !only_with || values[static_cast<std::size_t>(setting_index(kind, only_with))] != 0.0;
}

// The parameters (then, with `state`, the state arrays) a layer of `kind`
// whose settings are `values` has, in their declared order.
inline std::vector<const ArrayDecl*> arrays_held(const LayerKind& kind, const SettingValues& values,
                                                 bool state = true) {
    std::vector<const ArrayDecl*> held;
    for (const Span<ArrayDecl>& arrays : {kind.parameters, state ? kind.state : Span<ArrayDecl>{}})
        for (const ArrayDecl& array : arrays)
            if (held_with(kind, array.only_with, values)) held.push_back(&array);
    return held;
}

// ---- the layer ---------------------------------------------------------------------

// A building block of a network: records its operations on the tape while
// mapping an input node to an output node, and lists the nodes training may
// change. A layer of a kind the engine declares says so (kind()); a layer of a
// program's own needs only forward and parameters: fit and predict take it,
// and files, pickles and the ONNX export refuse it by name.
class Layer {
public:
    virtual ~Layer() = default;
    virtual Node* forward(Tape& tape, Node* input) = 0;
    // Every parameter training changes through it: a container's are its
    // members', in the order its forward pass applies them.
    virtual std::vector<Node*> parameters() = 0;

    // Its kind's declaration, or null.
    virtual const LayerKind* kind() const { return nullptr; }
    // The values of its kind's settings, in their order.
    virtual SettingValues settings() const { return {}; }
    // The arrays it keeps besides its parameters (running statistics, say),
    // in the order its kind declares them.
    virtual std::vector<Node*> state() { return {}; }
    // A container's layers, in the order its forward pass applies them; none
    // for any other layer. A container's forward pass is the walk through them
    // (layers/walk.hpp), each applied to the output of the one before, and
    // then its rule below.
    virtual const std::vector<std::shared_ptr<Layer>>& members() const;
    // A container's output from its input and its members' output, where the
    // walk leaves it: their output itself, unless its kind's predict step is
    // PredictStep::combined (a residual block adds its input).
    virtual Node* combine(Tape&, Node*, Node* members_output) { return members_output; }

    // The width of input it takes, or none when it takes any.
    virtual std::optional<Eigen::Index> input_width() const { return std::nullopt; }
    // The width of its output for an input `width` features wide, or none when
    // only running it tells.
    virtual std::optional<Eigen::Index> output_width(Eigen::Index) const { return std::nullopt; }

    // A product step's weights packed as predict's products read them, kept
    // between calls (PredictStep::product); null for any other layer.
    virtual std::shared_ptr<const PackedWeights> packed_weights() const { return nullptr; }

    // A layer whose parameters take the width of its input (a parametric
    // activation's mix, one per feature) waits for that width until the
    // network's widths are known (layers/walk.hpp, shape_parameters: at a
    // compile, fit or loss_and_gradients, never a predict, which only reads),
    // and then takes it, once. Any other layer waits for nothing.
    virtual bool awaits_width() const { return false; }
    virtual void take_width(Eigen::Index) {}
    // The schedules in its kind's slots (Declaration::schedules), in their
    // order, each null for none; none for a kind without slots.
    virtual std::vector<std::shared_ptr<Schedule>> schedules() const { return {}; }
    // Throws std::invalid_argument, changing nothing, unless there is one per
    // slot of its kind (nulls included). Not while a fit trains the layer.
    virtual void set_schedules(std::vector<std::shared_ptr<Schedule>> schedules);

    // Its initialisation from the training rows, for a layer whose starting
    // values depend on them; null for any other.
    virtual class InitialisedFromData* initialised_from_data() { return nullptr; }
};

// A layer whose starting values are worked out from the training rows as
// they arrive at it (NTKDenseLayer's, as RealMLP initialises its layers). At
// the start of the first fit of a model holding it, the model draws what it
// needs (begin), runs the training rows through the network in inference
// mode a block at a time, in order, while the layer watches every row that
// reaches it, and then lets it set its values (finish); model/model.cpp says
// when. It records that it is initialised among its settings, so that a
// saved, loaded, pickled or refitted layer is not initialised again.
class InitialisedFromData {
public:
    virtual ~InitialisedFromData() = default;
    virtual bool initialised() const = 0;
    // `rows` rows will reach it; it draws from `rng`, the shared generator,
    // whose lock the caller holds, and then watches its inputs.
    virtual void begin(std::uint64_t rows, std::mt19937& rng) = 0;
    // Stops watching and sets its values from what it saw; it is initialised.
    virtual void finish() = 0;
    // Stops watching without changing anything (a failed pass).
    virtual void abandon() = 0;
};

inline void Layer::set_schedules(std::vector<std::shared_ptr<Schedule>> schedules) {
    if (!schedules.empty())
        throw std::invalid_argument("this layer takes no schedules, but " + std::to_string(schedules.size()) +
                                    " were given");
}

inline const std::vector<std::shared_ptr<Layer>>& Layer::members() const {
    static const std::vector<std::shared_ptr<Layer>> none;
    return none;
}

// Whether `layer` is a container of a declared kind, whose members a walk enters.
inline bool is_container(const Layer& layer) { return layer.kind() && layer.kind()->container; }

// The parameters a layer of a declared kind holds itself, in their declared
// order (a container holds none).
inline std::vector<Node*> own_parameters(Layer& layer) {
    return layer.kind()->parameters.size() > 0 ? layer.parameters() : std::vector<Node*>{};
}

// The arrays a layer of a declared kind holds itself: its kind's parameters,
// then its state arrays, in their declared order (a container holds none).
inline std::vector<Node*> own_arrays(Layer& layer) {
    std::vector<Node*> arrays = own_parameters(layer);
    for (Node* array : layer.state()) arrays.push_back(array);
    return arrays;
}

// Whether a layer of a declared kind has a parameter of its own whose
// learning-rate factor is not 1.
inline bool has_lr_factors(Layer& layer) {
    for (const Node* parameter : own_parameters(layer))
        if (parameter->lr_factor != 1.0f) return true;
    return false;
}

}  // namespace velora::core
