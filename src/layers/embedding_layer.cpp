/*
 * Replaces listed columns of category codes by rows of one table and puts those vectors after the
 * remaining columns. Both constructors pass their lists through checked_columns, which also works
 * out where each column's categories start in the table; the table is then either drawn or taken
 * from the caller and checked for shape. forward leaves the lookup to the tape, while
 * embedding_onnx spells it out as ONNX nodes from the same column description.
 */
#include "layers/embedding_layer.hpp"

#include "layers/block_support.hpp"

#include <algorithm>
#include <numeric>

namespace velora::layers {

namespace {

// Offsets are running sums of the cardinalities: 3, 4 and 2 give offsets 0, 3 and 7 and a table of
// 9 rows, so code 2 of the second column is row 5.
EmbeddingColumns checked_columns(std::vector<int> columns, std::vector<int> cardinalities, int dim) {
    constexpr const char* kind = "EmbeddingLayer";
    if (columns.empty()) throw std::invalid_argument("EmbeddingLayer columns must list at least one column");
    if (columns.size() != cardinalities.size())
        throw std::invalid_argument("EmbeddingLayer takes one cardinality per column, got " +
                                    std::to_string(columns.size()) + " columns and " +
                                    std::to_string(cardinalities.size()) + " cardinalities");
    for (std::size_t k = 0; k < columns.size(); ++k) {
        check_at_least(kind, "columns", columns[k], 0);
        check_at_least(kind, "cardinalities", cardinalities[k], 1);
        // Searches only the entries before k, so a column is not matched against itself.
        if (std::find(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(k), columns[k]) !=
            columns.begin() + static_cast<std::ptrdiff_t>(k))
            throw std::invalid_argument("EmbeddingLayer columns lists column " + std::to_string(columns[k]) + " twice");
    }
    check_at_least(kind, "dim", dim, 1);
    // The lists are moved from here on, so the code below must read them through checked.
    EmbeddingColumns checked{std::move(columns), std::move(cardinalities), {}, dim};
    // Summed in 64 bits, so that large cardinalities cannot wrap before check_shape sees the
    // total.
    long long offset = 0;
    for (const int cardinality : checked.cardinalities) {
        // The cap keeps the cast to int in range; it takes effect only when the total is past
        // int's maximum as well.
        checked.offsets.push_back(static_cast<int>(std::min<long long>(offset, std::numeric_limits<int>::max())));
        offset += cardinality;
    }
    // The table's shape is checked as any matrix's: past the limit is a lack of memory.
    check_shape(offset, dim);
    return checked;
}

long long table_rows(const EmbeddingColumns& columns) {
    // The 0LL makes accumulate add in long long; a plain 0 would add in int and could overflow.
    return std::accumulate(columns.cardinalities.begin(), columns.cardinalities.end(), 0LL);
}

Matrix drawn_table(const EmbeddingColumns& columns) {
    Matrix table = zeros(table_rows(columns), columns.dim);
    draw_each(table, [](std::mt19937& rng) { return core::standard_normal(rng); });
    return table;
}

}  // namespace

// The table is sized from the checked columns_, so bad lists throw before any number is drawn.
EmbeddingLayer::EmbeddingLayer(std::vector<int> columns, std::vector<int> cardinalities, int dim)
    : columns_(checked_columns(std::move(columns), std::move(cardinalities), dim)),
      embeddings_(drawn_table(columns_), true) {}

EmbeddingLayer::EmbeddingLayer(std::vector<int> columns, std::vector<int> cardinalities, int dim, Matrix embeddings)
    : columns_(checked_columns(std::move(columns), std::move(cardinalities), dim)),
      embeddings_(std::move(embeddings), true) {
    // Looks at the stored node, because the embeddings argument has been moved from by now.
    check_array_shape("EmbeddingLayer", "embeddings", embeddings_.value, table_rows(columns_), columns_.dim);
}

std::shared_ptr<core::Layer> make_embedding(core::KindValues&& values) {
    // The indices follow embedding_settings: columns, cardinalities, dim. The table comes with the
    // values, so nothing is drawn.
    return std::make_shared<EmbeddingLayer>(std::move(values.settings[0].integers),
                                            std::move(values.settings[1].integers),
                                            static_cast<int>(values.settings[2]), std::move(values.arrays[0]));
}

std::optional<Eigen::Index> EmbeddingLayer::output_width(Eigen::Index width) const {
    const auto listed = static_cast<Eigen::Index>(columns_.columns.size());
    // The list is never empty after checked_columns, so max_element can be dereferenced. An input
    // too narrow to hold the highest listed column has no output width.
    if (*std::max_element(columns_.columns.begin(), columns_.columns.end()) >= width) return std::nullopt;
    // With width 5, two listed columns and dim 4, this is 5 - 2 + 2 * 4 = 11.
    return width - listed + listed * columns_.dim;
}

Node* EmbeddingLayer::forward(Tape& tape, Node* input) { return tape.embed(input, &embeddings_, columns_); }

// The kept columns as Slices between the listed ones (ends past the input's
// width are clipped, so any width works), the codes gathered and offset into
// the one table, each row's vectors flattened after them.
core::OnnxGraph embedding_onnx(const core::Layer& layer) {
    const EmbeddingColumns& columns = static_cast<const EmbeddingLayer&>(layer).columns();
    core::OnnxGraph graph;
    // Slice takes its starts and ends as inputs, as used below, from opset 10 on.
    graph.oldest_opset = 10;
    // Only the slices need ascending order; the codes are gathered in the order the columns were
    // listed, which sets the order of the vectors.
    std::vector<int> sorted = columns.columns;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> parts;
    long long start = 0;
    const auto add_slice = [&](long long from, long long to) {
        // Read before the push_back below, so the names count up from kept_0 and stay distinct.
        const std::string name = "kept_" + std::to_string(parts.size());
        graph.constants.push_back(onnx_int64s((name + "_start").c_str(), {from}));
        graph.constants.push_back(onnx_int64s((name + "_end").c_str(), {to}));
        graph.nodes.push_back({"Slice", {"input", name + "_start", name + "_end", "columns_axis"}, name, {}});
        parts.push_back(name);
    };
    graph.constants.push_back(onnx_int64s("columns_axis", {1}));
    // Listed columns 4 and 1 give the slices [0, 1) and [2, 4), and the call after the loop adds
    // [5, end). Adjacent listed columns leave no gap and so no slice.
    for (const int column : sorted) {
        if (column > start) add_slice(start, column);
        start = column + 1;
    }
    // Always added, since the input's width is not known here; the slice is empty when the last
    // input column is a listed one.
    add_slice(start, std::numeric_limits<std::int64_t>::max());
    const std::vector<std::int64_t> listed(columns.columns.begin(), columns.columns.end());
    const std::vector<std::int64_t> offsets(columns.offsets.begin(), columns.offsets.end());
    graph.constants.push_back(onnx_int64s("code_columns", listed));
    graph.constants.push_back(onnx_int64s("code_offsets", offsets));
    // In Reshape a 0 keeps the input's dimension, here the rows: two columns with dim 4 turn (n,
    // 2, 4) into (n, 8).
    graph.constants.push_back(
        onnx_int64s("vectors_shape", {0, static_cast<std::int64_t>(listed.size()) * columns.dim}));
    graph.nodes.push_back({"Gather", {"input", "code_columns"}, "codes", {onnx_int("axis", 1)}});
    // Gather accepts only integer indices, and Add needs both operands of one type, so the codes
    // are cast before the int64 offsets are added.
    graph.nodes.push_back({"Cast", {"codes"}, "integer_codes", {onnx_int("to", 7)}});  // 7: int64
    graph.nodes.push_back({"Add", {"integer_codes", "code_offsets"}, "table_rows", {}});
    // Indices of shape (n, listed) on axis 0 give vectors of shape (n, listed, dim).
    graph.nodes.push_back({"Gather", {"embeddings", "table_rows"}, "vectors", {onnx_int("axis", 0)}});
    graph.nodes.push_back({"Reshape", {"vectors", "vectors_shape"}, "flat_vectors", {}});
    parts.push_back("flat_vectors");
    graph.nodes.push_back({"Concat", parts, "", {onnx_int("axis", 1)}});
    return graph;
}

}  // namespace velora::layers
