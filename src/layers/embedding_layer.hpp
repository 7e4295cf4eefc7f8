/*
 * Declares the layer that turns category codes into learned vectors, along with the tables
 * describing its settings, errors, parameter array, builder and ONNX export. The layer holds two
 * things: the checked column description and one table node whose rows that description indexes.
 * Settings, output width, forward pass and export all work from the column description, so it must
 * keep agreeing with the table's shape.
 */
#pragma once

#include "layer.hpp"

#include <memory>
#include <vector>

namespace velora::layers {

class EmbeddingLayer;
// Declared ahead of embedding_kind, which stores its address, as is embedding_onnx below.
std::shared_ptr<core::Layer> make_embedding(core::KindValues&& values);
// The order is shared with settings() and with the indices make_embedding reads; moving an entry
// means changing all three.
inline constexpr core::Setting embedding_settings[] = {
    core::integers("columns")
        .held_from(core::model_file_blocks_version, 1)
        .described("The input columns holding category codes, a list of distinct ints >= 0, in the order "
                   "their vectors follow the other columns in the output."),
    core::integers("cardinalities")
        .held_from(core::model_file_blocks_version, 1)
        .described("The number of categories of each listed column, a list of ints >= 1 as long as columns: "
                   "its codes are 0 ... cardinality - 1."),
    core::integer("dim")
        .held_from(core::model_file_blocks_version, 1)
        .described("The length of each category's learned vector, an int >= 1."),
};
inline constexpr core::Raised embedding_raises[] = {
    {"TypeError", "columns or cardinalities that are not lists of ints, or a dim that is not an int"},
    {"ValueError",
     "no columns, columns and cardinalities of different lengths, a column listed twice or below 0, a "
     "cardinality or a dim below 1"},
    {"MemoryError", "more than 2147483647 values in the table, or memory running out"},
};
// The name is also the tensor name embedding_onnx gathers from, so the two must change together.
inline constexpr core::ArrayDecl embedding_parameters[] = {{"embeddings", core::ParameterRole::weights, false}};
core::OnnxGraph embedding_onnx(const core::Layer& layer);
// Filled by position, so the placeholders between the used entries must stay. The entry after
// make_embedding, where MemberDense puts a check of its arrays, is null here: the table's right
// shape depends on the settings, and the constructor compares the two.
inline constexpr core::LayerKind embedding_kind{
    {"EmbeddingLayer",
     {"Learned vectors for categorical columns: each listed input column holds integer codes 0 ... "
      "cardinality - 1, and each code is replaced by its category's learned vector of dim values.\n\n"
      "The output is the input's other columns, as they are and in their order, followed by the vectors "
      "of the listed columns in the order columns lists them (RealMLP puts categorical embeddings after "
      "the other features): an input of width w gives w - len(columns) + len(columns) * dim features. "
      "The vectors are one table, embeddings, of shape (sum(cardinalities), dim): column k's category c "
      "is row sum(cardinalities[:k]) + c. They start N(0, 1), as PyTorch's nn.Embedding and pytabkit's, "
      "drawn from the shared generator (see set_seed). The codes have no gradient.\n\n"
      "fit, predict and loss_and_gradients refuse, with a ValueError naming the row of X, the column "
      "and the value, a code that is not an integer in range (a fraction, a negative number, NaN, an "
      "infinity, a category past the last); fit checks every row before its first step.",
      "Builds the layer and draws its table.", embedding_raises},
     embedding_settings,
     true},
    embedding_parameters,
    {},
    false,
    {11, core::model_file_blocks_version},
    "embedding",
    false,
    false,
    core::PredictStep::own,
    Activation::none,
    nullptr,
    {},
    {},
    &make_embedding,
    nullptr,
    false,
    0,
    {},
    nullptr,
    &embedding_onnx,
    "`Slice`s of the other columns, `Gather`(input) of the code columns, `Cast` to int64, `Add` of each "
    "column's offset, `Gather`(embeddings), `Reshape`, `Concat`",
    true,
};

// The input's columns but the listed ones, then a table row per listed
// column's code (EmbeddingColumns, core/tape.hpp).
class EmbeddingLayer : public core::Layer {
public:
    // A reference to the shared table, so instances carry no copy of it.
    static constexpr const core::LayerKind& declaration = embedding_kind;
    EmbeddingLayer(std::vector<int> columns, std::vector<int> cardinalities, int dim);
    // A layer holding this table, of sum(cardinalities) rows of dim values.
    EmbeddingLayer(std::vector<int> columns, std::vector<int> cardinalities, int dim, Matrix embeddings);

    Node* forward(Tape& tape, Node* input) override;
    // Exposes the member itself, not a copy, so the pointer is good only while this layer lives.
    std::vector<Node*> parameters() override { return {&embeddings_}; }
    const core::LayerKind* kind() const override { return core::exact_kind<EmbeddingLayer>(*this); }
    // dim travels as a double, which holds every 32-bit int exactly.
    core::SettingValues settings() const override {
        return {columns_.columns, columns_.cardinalities, double(columns_.dim)};
    }
    // Gives nullopt when a listed column lies outside an input of this width.
    std::optional<Eigen::Index> output_width(Eigen::Index width) const override;

    // Lets embedding_onnx read the lists and offsets that forward hands to the tape.
    const EmbeddingColumns& columns() const { return columns_; }

private:
    // Must stay declared before embeddings_: members are initialised in this order, and the
    // drawing constructor sizes the table from columns_.
    EmbeddingColumns columns_;
    // One row per category of every listed column, dim values wide; both constructors ensure this
    // shape.
    Node embeddings_;
};

}  // namespace velora::layers
