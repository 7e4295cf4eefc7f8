// A part of the body of one kernel variant (core/kernel_variant.hpp), which
// includes it after the variant's target pragma; not a header of its own.

namespace velora {
namespace {

// ---- operands -----------------------------------------------------------------

// A matrix read through strides: element (r, c) is at data[r * row_stride + c * col_stride].
struct Operand {
    const float* data;
    Index row_stride, col_stride;
};

// Eight rows of eight floats transposed in place: v[t][u] becomes v[u][t].
void transpose_8x8(__m256 v[8]) {
    __m256 pairs[8], quads[8];
    for (int t = 0; t < 8; t += 2) {
        pairs[t] = _mm256_unpacklo_ps(v[t], v[t + 1]);
        pairs[t + 1] = _mm256_unpackhi_ps(v[t], v[t + 1]);
    }
    for (int t = 0; t < 8; t += 4) {
        quads[t] = _mm256_shuffle_ps(pairs[t], pairs[t + 2], _MM_SHUFFLE(1, 0, 1, 0));
        quads[t + 1] = _mm256_shuffle_ps(pairs[t], pairs[t + 2], _MM_SHUFFLE(3, 2, 3, 2));
        quads[t + 2] = _mm256_shuffle_ps(pairs[t + 1], pairs[t + 3], _MM_SHUFFLE(1, 0, 1, 0));
        quads[t + 3] = _mm256_shuffle_ps(pairs[t + 1], pairs[t + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int t = 0; t < 4; ++t) {
        v[t] = _mm256_permute2f128_ps(quads[t], quads[t + 4], 0x20);
        v[t + 4] = _mm256_permute2f128_ps(quads[t], quads[t + 4], 0x31);
    }
}

// A sliver of a transposed operand, whose sliver column j is the contiguous
// run source[j * stride + k]: read along those runs in blocks of 8 × 8
// transposed in registers. (Read across them, the runs of a 1024-wide operand
// lie 4 KB apart and evict each other from the cache.)
void pack_transposed_sliver(float* sliver, const float* source, Index stride, Index depth, Index width) {
    const Index whole_depth = depth / 8 * 8, whole_width = width / 8 * 8;
    for (Index j = 0; j < whole_width; j += 8)
        for (Index k = 0; k < whole_depth; k += 8) {
            __m256 v[8];
            for (int t = 0; t < 8; ++t) v[t] = _mm256_loadu_ps(source + (j + t) * stride + k);
            transpose_8x8(v);
            for (int t = 0; t < 8; ++t) _mm256_storeu_ps(sliver + (k + t) * micro_cols + j, v[t]);
        }
    for (Index k = 0; k < depth; ++k)
        for (Index j = k < whole_depth ? whole_width : 0; j < micro_cols; ++j)
            sliver[k * micro_cols + j] = j < width ? source[j * stride + k] : 0.0f;
}

// Copies depth [k0, k0 + depth) and columns [col, col + cols) of `rhs` into
// slivers of micro_cols columns, each k-major and padded with zeros, so the
// kernel loads whole vectors from one contiguous stream.
void pack_rhs(float* packed, const Operand& rhs, Index k0, Index depth, Index col, Index cols) {
    if (rhs.col_stride != 1) {  // rows contiguous: a transposed operand
        for (Index j0 = 0; j0 < cols; j0 += micro_cols)
            pack_transposed_sliver(packed + j0 * depth, rhs.data + (col + j0) * rhs.col_stride + k0 * rhs.row_stride,
                                   rhs.col_stride, depth, std::min(micro_cols, cols - j0));
        return;
    }
    // Row by row, each read whole, so the hardware sees one stream per row.
    const Index whole_cols = cols / micro_cols * micro_cols;
    for (Index k = 0; k < depth; ++k) {
        const float* source = rhs.data + (k0 + k) * rhs.row_stride + col;
        for (Index j0 = 0; j0 < whole_cols; j0 += micro_cols) {
            float* target = packed + j0 * depth + k * micro_cols;
#pragma GCC unroll 16
            for (int v = 0; v < micro_vectors; ++v)
                Lanes::store(target + v * Lanes::width, Lanes::load(source + j0 + v * Lanes::width));
        }
        if (whole_cols < cols) {
            float* target = packed + whole_cols * depth + k * micro_cols;
            for (Index j = 0; j < micro_cols; ++j) target[j] = whole_cols + j < cols ? source[whole_cols + j] : 0.0f;
        }
    }
}

// Columns rounded up to whole slivers.
Index padded_cols(Index cols) { return (cols + micro_cols - 1) / micro_cols * micro_cols; }

// ---- micro-kernel -------------------------------------------------------------

// Where a micro-kernel reads the left operand's element (r, k).
enum class LhsLayout {
    rows,     // lhs[r * stride + k]: an operand's own rows, where they lie
    columns,  // lhs[k * stride + r]: a transposed operand where it lies, or a panel packed k-major
    panel,    // lhs[r * panel_stride + k]: rows packed with the fixed stride below
};
constexpr int lhs_layouts = 3;

// The rows of a packed panel lie a depth block and a cache line apart, so that
// they fall in different cache sets: rows 4 KB apart, as a 1024-wide
// operand's are, share one set and evict each other while the kernel reads them.
constexpr Index panel_stride = product_depth_block + 16;

template <LhsLayout layout>
float lhs_at(const float* lhs, Index stride, int r, Index k) {
    if constexpr (layout == LhsLayout::rows)
        return lhs[r * stride + k];
    else if constexpr (layout == LhsLayout::columns)
        return lhs[k * stride + r];
    else
        return lhs[r * panel_stride + k];
}

// Each element of a whole piece added to the destination's (to +0 when
// !accumulate), then finished (finish(value, column)) and stored.
template <int rows, int vectors, typename Finish>
[[gnu::always_inline]] inline void store_sums(const Lanes::Vector (&sum)[rows][vectors], float* dst, Index dst_stride,
                                              bool accumulate, Finish&& finish) {
#pragma GCC unroll 16
    for (int r = 0; r < rows; ++r)
#pragma GCC unroll 16
        for (int v = 0; v < vectors; ++v) {
            float* target = dst + r * dst_stride + v * Lanes::width;
            const Lanes::Vector before = accumulate ? Lanes::load(target) : Lanes::zero();
            Lanes::store(target, finish(Lanes::add(before, sum[r][v]), Index{v} * Lanes::width));
        }
}

// One depth block of a rows × (vectors · width) piece of the destination:
// each element's block sum, from +0 and in order of k, then added to the
// element (to +0 when !accumulate). Only the first `cols` columns are written.
// With `output` (the last depth block of a layer's product), the element's bias
// and activation are applied before it is stored; its bias and mix pointers are the piece's.
// The left operand's element (r, k) is read as `layout` says. The right
// operand's row k starts at rhs[k * rhs_stride]: a packed sliver, or the
// operand itself where its rows are contiguous.
template <int rows, int vectors, LhsLayout layout>
void micro_kernel(Index depth, const float* lhs, Index lhs_stride, const float* rhs, Index rhs_stride, float* dst,
                  Index dst_stride, Index cols, bool accumulate, const LayerOutput* output) {
    using Vector = Lanes::Vector;
    constexpr int width = Lanes::width;
    Vector sum[rows][vectors];
#pragma GCC unroll 16
    for (int r = 0; r < rows; ++r)
#pragma GCC unroll 16
        for (int v = 0; v < vectors; ++v) sum[r][v] = Lanes::zero();

            // Unrolled so that the loop's own counting steals fewer issue slots from
            // the multiply-adds.
#pragma GCC unroll 4
    for (Index k = 0; k < depth; ++k) {
        Vector b[vectors];
#pragma GCC unroll 16
        for (int v = 0; v < vectors; ++v) b[v] = Lanes::load(rhs + k * rhs_stride + v * width);
#pragma GCC unroll 16
        for (int r = 0; r < rows; ++r) {
            const Vector a = Lanes::broadcast(lhs_at<layout>(lhs, lhs_stride, r, k));
#pragma GCC unroll 16
            for (int v = 0; v < vectors; ++v) sum[r][v] = Lanes::multiply_add(a, b[v], sum[r][v]);
        }
    }

    if (cols == vectors * width) {
        // Whether the piece takes a parametric activation's mix is decided here,
        // once: a test at every store costs the products of every other layer.
        if (output && output->mix)
            store_sums<rows, vectors>(sum, dst, dst_stride, accumulate, [output](Vector value, Index column) {
                return mixed_layer_output(value, *output, column);
            });
        else
            store_sums<rows, vectors>(sum, dst, dst_stride, accumulate, [output](Vector value, Index column) {
                return output ? layer_output(value, *output, column) : value;
            });
        return;
    }
    // The last, partial columns: the same additions, one lane at a time.
    alignas(64) float spilled[vectors * width];
#pragma GCC unroll 16
    for (int r = 0; r < rows; ++r) {
#pragma GCC unroll 16
        for (int v = 0; v < vectors; ++v) Lanes::store(spilled + v * width, sum[r][v]);
        float* target = dst + r * dst_stride;
        for (Index j = 0; j < cols; ++j) {
            const float value = (accumulate ? target[j] : 0.0f) + spilled[j];
            target[j] = output ? layer_output(value, *output, j) : value;
        }
    }
}

using MicroKernel = void (*)(Index, const float*, Index, const float*, Index, float*, Index, Index, bool,
                             const LayerOutput*);

template <LhsLayout layout, int rows, int... vectors>
constexpr auto kernel_row(std::integer_sequence<int, vectors...>) {
    return std::array<MicroKernel, sizeof...(vectors)>{&micro_kernel<rows, vectors + 1, layout>...};
}

template <LhsLayout layout, int... rows>
constexpr auto kernel_table(std::integer_sequence<int, rows...>) {
    return std::array<std::array<MicroKernel, micro_vectors>, sizeof...(rows)>{
        kernel_row<layout, rows + 1>(std::make_integer_sequence<int, micro_vectors>{})...};
}

// kernels[layout][rows − 1][vectors − 1]: one family for every piece, down to one row.
using KernelFamily = std::array<std::array<MicroKernel, micro_vectors>, micro_rows>;
constexpr std::array<KernelFamily, lhs_layouts> kernels = {
    kernel_table<LhsLayout::rows>(std::make_integer_sequence<int, micro_rows>{}),
    kernel_table<LhsLayout::columns>(std::make_integer_sequence<int, micro_rows>{}),
    kernel_table<LhsLayout::panel>(std::make_integer_sequence<int, micro_rows>{})};

MicroKernel kernel_for(LhsLayout layout, Index rows, Index vectors) {
    return kernels[static_cast<std::size_t>(layout)][static_cast<std::size_t>(rows - 1)]
                  [static_cast<std::size_t>(vectors - 1)];
}

// One row against four slivers at once: with a single row the micro-kernel
// would hold only two chains of multiply-adds, too few to cover their latency.
// Only for a left operand read where it lies.
constexpr Index wide_cols = 4 * micro_cols;
MicroKernel wide_kernel_for(LhsLayout layout) {
    return layout == LhsLayout::rows ? &micro_kernel<1, 4 * micro_vectors, LhsLayout::rows>
                                     : &micro_kernel<1, 4 * micro_vectors, LhsLayout::columns>;
}

// ---- the left operand packed ----------------------------------------------------
// A product of many rows packs its left operand once, before its tiles, into
// panels of micro_rows rows, one per depth block, each micro_rows ·
// panel_stride floats: then each kernel reads its rows from one small,
// contiguous panel, where reading them in place meant a pointer per row (more
// than the registers hold) and, for wide operands, rows that evict each other.

constexpr Index packed_panel_floats = micro_rows * panel_stride;

// The layout a packed left operand is read in: an operand's rows are copied
// row by row, a transposed operand's (contiguous along the rows) k by k.
LhsLayout packed_layout(bool lhs_transposed) { return lhs_transposed ? LhsLayout::columns : LhsLayout::panel; }

// Rows [row, row + height) and depth [k0, k0 + depth) of `lhs` into `panel`,
// in packed_layout; a panel's rows beyond `height` are left as they are, and
// no kernel reads them.
void pack_lhs(float* panel, const Operand& lhs, bool lhs_transposed, Index row, Index height, Index k0, Index depth) {
    if (!lhs_transposed) {
        for (Index r = 0; r < height; ++r)
            std::copy_n(lhs.data + (row + r) * lhs.row_stride + k0, depth, panel + r * panel_stride);
        return;
    }
    for (Index k = 0; k < depth; ++k) {
        const float* source = lhs.data + (k0 + k) * lhs.col_stride + row;
        float* target = panel + k * micro_rows;
        if (height == micro_rows) {
#pragma GCC unroll 16
            for (int r = 0; r < micro_rows; ++r) target[r] = source[r];
        } else {
            for (Index r = 0; r < height; ++r) target[r] = source[r];
        }
    }
}

// A product packs its left operand a part of at most this many floats at a
// time (about a 256 × 1024 operand), in a buffer its calling thread keeps.
constexpr Index max_packed_lhs_floats = Index{1} << 19;

// ---- tiles --------------------------------------------------------------------

// The destination is cut into tiles by its shape alone. Any thread may compute
// any tile: the contract makes each element's value independent of which tile
// and thread computed it. Each tile packs its own part of the right operand,
// so tall tiles pack it fewer times over; rows are shared evenly between the
// row tiles, a whole number of micro-kernel heights each.
constexpr Index max_tile_rows = micro_rows * 22;
constexpr Index max_tile_cols = 256;
constexpr Index min_tile_cols = 64;
static_assert(max_tile_cols % micro_cols == 0 && min_tile_cols % micro_cols == 0, "tiles hold whole slivers");
static_assert(product_depth_block * max_tile_cols <= static_cast<Index>(workspace_floats),
              "a tile's packed right operand must fit the thread's workspace");

Index tile_rows_for(Index rows) {
    const Index row_tiles = (rows + max_tile_rows - 1) / max_tile_rows;
    const Index even_share = (rows + row_tiles - 1) / std::max<Index>(row_tiles, 1);
    return std::max<Index>(micro_rows, (even_share + micro_rows - 1) / micro_rows * micro_rows);
}

// Below this many multiply-adds a product runs on the calling thread alone:
// handing out its tiles costs more than it saves.
constexpr double min_parallel_multiply_adds = 1 << 20;

bool enough_multiply_adds(Index rows, Index cols, Index depth) {
    return static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(depth) >=
           min_parallel_multiply_adds;
}

// A product of a few rows is bound by streaming its right operand from the
// cache, not by its multiply-adds. Once that operand is large, its column
// halves go to two threads: the caller claims the first tile as it hands the
// product out, so from call to call each half streams from the same core's
// cache.
constexpr double min_shared_stream_floats = 1 << 17;

bool streams_large_rhs(Index rows, Index cols, Index depth) {
    return rows <= 2 * micro_rows && static_cast<double>(cols) * static_cast<double>(depth) >= min_shared_stream_floats;
}

bool worth_sharing(Index rows, Index cols, Index depth) {
    return enough_multiply_adds(rows, cols, depth) || streams_large_rhs(rows, cols, depth);
}

// Products with few row tiles get narrower column tiles, so that they too are
// shared out; a narrower tile costs only more passes over the left operand,
// which is read where it lies. Large products want more tiles than that, so
// that the last round of tiles leaves few cores of a many-core machine idle:
// a deep product of a small destination (a layer's weight gradient over many
// rows, an ensemble's batch) would otherwise have a few long tiles, and a
// product of a billion multiply-adds a few dozen. Their row tiles are
// shortened too (tile_rows_for_shape below). Each tile packs its part of the
// right operand unless the product packs it once for all (packs_rhs_once).
constexpr Index tiles_wanted = 8;
constexpr Index deep_product_depth = 2048;
constexpr Index deep_tiles_wanted = 32;
constexpr double large_multiply_adds = 0x1p30;
constexpr Index large_tiles_wanted = 128;

Index wanted_tiles(Index rows, Index cols, Index depth) {
    if (static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(depth) >= large_multiply_adds)
        return large_tiles_wanted;
    return depth >= deep_product_depth ? deep_tiles_wanted : tiles_wanted;
}

Index tile_cols_for(Index rows, Index tile_rows, Index cols, Index depth, bool shared) {
    const Index row_tiles = (rows + tile_rows - 1) / tile_rows;
    Index width = max_tile_cols;
    if (!shared || !worth_sharing(rows, cols, depth)) return width;
    if (!enough_multiply_adds(rows, cols, depth))  // shared for its stream: halves
        return std::min(width, ((cols + 1) / 2 + micro_cols - 1) / micro_cols * micro_cols);
    const Index wanted = wanted_tiles(rows, cols, depth);
    while (width > min_tile_cols && row_tiles * ((cols + width - 1) / width) < wanted) width /= 2;
    return width;
}

// The row tiles of a product that wants more tiles than the narrowest columns
// give, shortened down to four micro-kernel heights until they do.
Index tile_rows_for_shape(Index rows, Index cols, Index depth, bool shared) {
    Index tile_rows = tile_rows_for(rows);
    const Index wanted = wanted_tiles(rows, cols, depth);
    if (!shared || wanted == tiles_wanted || !worth_sharing(rows, cols, depth)) return tile_rows;
    const Index col_tiles = (cols + min_tile_cols - 1) / min_tile_cols;
    while (tile_rows > 4 * micro_rows && ((rows + tile_rows - 1) / tile_rows) * col_tiles < wanted)
        tile_rows = std::max<Index>(4 * micro_rows, (tile_rows / 2 + micro_rows - 1) / micro_rows * micro_rows);
    return tile_rows;
}

Index packed_floats(Index depth, Index cols);

struct Product {
    float* dst;
    Index dst_stride;
    Index rows, cols, depth;
    Operand lhs, rhs;
    bool accumulate;
    const LayerOutput* output;  // a layer's bias and activation, or none
    const float* packed_whole;  // the right operand as pack_weights packed it, or null
    bool shared = true;         // whether the pool's workers may take tiles
    Index tile_rows = tile_rows_for_shape(rows, cols, depth, shared);
    Index tile_cols = tile_cols_for(rows, tile_rows, cols, depth, shared);
    // The left operand packed (pack_lhs_panels), or null: read where it lies.
    float* packed_lhs = nullptr;

    Index row_tiles() const { return (rows + tile_rows - 1) / tile_rows; }
    Index col_tiles() const { return (cols + tile_cols - 1) / tile_cols; }
    Index depth_blocks() const { return (depth + product_depth_block - 1) / product_depth_block; }
    bool lhs_transposed() const { return lhs.row_stride == 1 && lhs.col_stride != 1; }

    // The packed panel of rows [row, row + micro_rows) and the depth block starting at k0.
    float* lhs_panel(Index row, Index k0) const {
        return packed_lhs + (row / micro_rows * depth_blocks() + k0 / product_depth_block) * packed_panel_floats;
    }

    void compute_tile(Index tile) const {
        const Index row = tile % row_tiles() * tile_rows, col = tile / row_tiles() * tile_cols;
        const Index tile_height = std::min(tile_rows, rows - row), tile_width = std::min(tile_cols, cols - col);
        float* packed_rhs = thread_workspace();
        const LhsLayout layout =
            packed_lhs ? packed_layout(lhs_transposed()) : (lhs_transposed() ? LhsLayout::columns : LhsLayout::rows);
        const bool rhs_in_place = reads_rhs_in_place();
        // Read in place, whole slivers only; a last, partial one is packed
        // (or read from the copy packed ahead).
        const Index in_place_cols = rhs_in_place ? tile_width / micro_cols * micro_cols : 0;
        const bool packed_ahead = packed_whole != nullptr;
        for (Index k0 = 0; k0 < depth; k0 += product_depth_block) {
            const Index block = std::min(product_depth_block, depth - k0);
            const bool add_to_dst = accumulate || k0 > 0;
            const bool last_block = k0 + block == depth;
            // The layer's output, for the piece of columns starting at tile column j.
            LayerOutput piece_output{};
            auto output_at = [&](Index j) -> const LayerOutput* {
                if (!output || !last_block) return nullptr;
                piece_output = *output;
                piece_output.bias = output->bias + col + j;
                if (output->mix) piece_output.mix = output->mix + col + j;
                return &piece_output;
            };
            // The sliver at tile column j is at slivers + (j - first_sliver) * block.
            const float* slivers = packed_rhs;
            Index first_sliver = in_place_cols;
            if (packed_ahead) {
                slivers = packed_whole + k0 * padded_cols(cols) + col * block;
                first_sliver = 0;
            } else if (in_place_cols < tile_width) {
                pack_rhs(packed_rhs, rhs, k0, block, col + in_place_cols, tile_width - in_place_cols);
            }
            for (Index i = 0; i < tile_height; i += micro_rows) {
                const Index height = std::min<Index>(micro_rows, tile_height - i);
                const float* lhs_rows =
                    packed_lhs ? lhs_panel(row + i, k0) : &lhs.data[(row + i) * lhs.row_stride + k0 * lhs.col_stride];
                const Index lhs_stride = packed_lhs ? micro_rows : lhs_transposed() ? lhs.col_stride : lhs.row_stride;
                float* dst_panel = dst + (row + i) * dst_stride + col;
                Index j = 0;
                if (rhs_in_place) {
                    const float* rhs_panel = rhs.data + k0 * rhs.row_stride + col;
                    if (height == 1 && !packed_lhs)
                        for (; j + wide_cols <= tile_width; j += wide_cols)
                            wide_kernel_for(layout)(block, lhs_rows, lhs_stride, rhs_panel + j, rhs.row_stride,
                                                    dst_panel + j, dst_stride, wide_cols, add_to_dst, output_at(j));
                    for (; j + micro_cols <= tile_width; j += micro_cols)
                        kernel_for(layout, height, micro_vectors)(block, lhs_rows, lhs_stride, rhs_panel + j,
                                                                  rhs.row_stride, dst_panel + j, dst_stride, micro_cols,
                                                                  add_to_dst, output_at(j));
                }
                for (; j < tile_width; j += micro_cols) {
                    const Index width = std::min(micro_cols, tile_width - j);
                    const Index vectors = (width + Lanes::width - 1) / Lanes::width;
                    const float* sliver = slivers + (j - first_sliver) * block;
                    kernel_for(layout, height, vectors)(block, lhs_rows, lhs_stride, sliver, micro_cols, dst_panel + j,
                                                        dst_stride, width, add_to_dst, output_at(j));
                }
            }
        }
    }

    // Where the kernels read the right operand's slivers in place, whole
    // slivers only, and pack a last, partial one: in a product of a few rows,
    // which reads each packed element only a few times, so that packing costs
    // about as much as the multiply-adds; and in one of a few dozen rows when
    // those of the right operand lie at most 1 KB apart, several to a page,
    // where the hardware fetches them ahead as it does a packed sliver
    // (copying them cost a 64-row product a tenth of its time). Rows further
    // apart are each a page of their own, and at 4 KB also fall into a few
    // cache sets: read in place, a 256 × 1024 × 1024 product ran at half speed.
    // Products of more rows keep packing, as each packed sliver, contiguous,
    // stays in the first-level cache for more of the rows that read it.
    bool reads_rhs_in_place() const {
        return rhs.col_stride == 1 &&
               (rows <= 2 * micro_rows || (rows <= 6 * micro_rows && rhs.row_stride <= max_in_place_stride));
    }
    static constexpr Index max_in_place_stride = 1024 / sizeof(float);
    // A left operand whose rows (or, transposed, columns) lie a multiple of
    // 2 KB apart has them in a few cache sets, where the kernel's dozen rows
    // evict each other; it is packed. Any other is read where it lies, which
    // saves the copy.
    bool packs_lhs() const {
        const Index stride = lhs_transposed() ? lhs.col_stride : lhs.row_stride;
        return rows > 2 * micro_rows && stride % aliasing_stride == 0;
    }
    static constexpr Index aliasing_stride = 2048 / sizeof(float);

    // A product of several row tiles packs its right operand once, for every
    // tile, where each tile would pack its part again (as pack_weights packs
    // it ahead), unless it is read in place or would take more than this.
    static constexpr Index max_packed_rhs_floats = Index{1} << 24;
    bool packs_rhs_once() const {
        return packed_whole == nullptr && row_tiles() > 1 && !reads_rhs_in_place() &&
               packed_floats(depth, cols) <= max_packed_rhs_floats;
    }
    // Each depth block's slivers, a task each, into `packed`, which the tiles then read.
    void pack_rhs_whole(float* packed) {
        const Index padded = padded_cols(cols);
        share(depth_blocks(), [&](Index b) {
            const Index k0 = b * product_depth_block;
            pack_rhs(packed + k0 * padded, rhs, k0, std::min(product_depth_block, depth - k0), 0, cols);
        });
        packed_whole = packed;
    }

    // Panels of the left operand that one packing task copies.
    static constexpr Index panels_per_task = 4;
    Index panels() const { return (rows + micro_rows - 1) / micro_rows; }
    void pack_lhs_panels(Index task) const {
        for (Index p = task * panels_per_task; p < std::min(panels(), (task + 1) * panels_per_task); ++p)
            for (Index k0 = 0; k0 < depth; k0 += product_depth_block)
                pack_lhs(lhs_panel(p * micro_rows, k0), lhs, lhs_transposed(), p * micro_rows,
                         std::min<Index>(micro_rows, rows - p * micro_rows), k0,
                         std::min(product_depth_block, depth - k0));
    }

    // Runs body(t) for every t in [0, count), shared over the threads when
    // the product is worth it.
    template <typename Body>
    void share(Index count, Body body) const {
        if (count == 1 || !shared || !worth_sharing(rows, cols, depth)) {
            for (Index t = 0; t < count; ++t) body(t);
            return;
        }
        auto task = [&body](std::size_t t) { body(static_cast<Index>(t)); };
        run_tasks(static_cast<std::size_t>(count), task);
    }

    void compute_tiles() const {
        share(row_tiles() * col_tiles(), [this](Index tile) { compute_tile(tile); });
    }

    // The rows [start, start + count) of this product, as a product of their own.
    Product part(Index start, Index count) const {
        const Operand lhs_rows{lhs.data + start * lhs.row_stride, lhs.row_stride, lhs.col_stride};
        return Product{dst + start * dst_stride,
                       dst_stride,
                       count,
                       cols,
                       depth,
                       lhs_rows,
                       rhs,
                       accumulate,
                       output,
                       packed_whole,
                       shared};
    }

    void run() {
        if (rows == 0 || cols == 0) return;
        if (depth == 0) {
            for (Index i = 0; i < rows; ++i) {
                float* row = dst + i * dst_stride;
                if (!accumulate) std::fill(row, row + cols, 0.0f);
                if (output)
                    for (Index j = 0; j < cols; ++j) row[j] = layer_output(row[j], *output, j);
            }
            return;
        }
        // Rows in parts whose packed left operand fits the bound, a whole number of panels each.
        const Index part_panels = std::max<Index>(1, max_packed_lhs_floats / (depth_blocks() * packed_panel_floats));
        const Index part_rows = std::min(rows, part_panels * micro_rows);
        const Index lhs_floats =
            packs_lhs() ? (part_rows + micro_rows - 1) / micro_rows * depth_blocks() * packed_panel_floats : 0;
        const Index rhs_floats = packs_rhs_once() ? packed_floats(depth, cols) : 0;
        if (lhs_floats + rhs_floats == 0) {
            compute_tiles();
            return;
        }
        float* buffer = job_workspace(static_cast<std::size_t>(lhs_floats + rhs_floats));
        if (rhs_floats > 0) pack_rhs_whole(buffer + lhs_floats);
        if (lhs_floats == 0) {
            compute_tiles();
            return;
        }
        for (Index start = 0; start < rows; start += part_rows) {
            Product piece = part(start, std::min(part_rows, rows - start));
            piece.packed_lhs = buffer;
            piece.share((piece.panels() + panels_per_task - 1) / panels_per_task,
                        [&piece](Index task) { piece.pack_lhs_panels(task); });
            piece.compute_tiles();
        }
    }
};

Operand as_is(const Eigen::Ref<const Matrix>& m) { return {m.data(), m.outerStride(), 1}; }
Operand transposed(const Eigen::Ref<const Matrix>& m) { return {m.data(), 1, m.outerStride()}; }

void variant_product_assign(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    Product{dst.data(), dst.cols(), lhs.rows(), rhs.cols(), lhs.cols(), as_is(lhs), as_is(rhs), false, nullptr, nullptr}
        .run();
}

void variant_product_assign_layer(Eigen::Ref<Matrix> dst, const Eigen::Ref<const Matrix>& lhs,
                                  const Eigen::Ref<const Matrix>& rhs, const LayerOutput& output,
                                  const float* packed_rhs, bool shared) {
    Product{dst.data(), dst.outerStride(), lhs.rows(), rhs.cols(), lhs.cols(), as_is(lhs), as_is(rhs),
            false,      &output,           packed_rhs, shared}
        .run();
}

// Every depth block's slivers across all the columns, one block after the
// other: the sliver of columns [j, j + micro_cols) of the block starting at k0
// is at k0 · padded_cols(cols) + j · (the block's depth).
Index packed_floats(Index depth, Index cols) { return depth * padded_cols(cols); }

void pack_weights(float* packed, const Eigen::Ref<const Matrix>& rhs) {
    for (Index k0 = 0; k0 < rhs.rows(); k0 += product_depth_block)
        pack_rhs(packed + k0 * padded_cols(rhs.cols()), as_is(rhs), k0, std::min(product_depth_block, rhs.rows() - k0),
                 0, rhs.cols());
}

void variant_product_add_rhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs,
                                        const Eigen::Ref<const Matrix>& rhs) {
    Product{dst.data(), dst.cols(),      lhs.rows(), rhs.rows(), lhs.cols(),
            as_is(lhs), transposed(rhs), true,       nullptr,    nullptr}
        .run();
}

void variant_product_add_lhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs,
                                        const Eigen::Ref<const Matrix>& rhs) {
    Product{dst.data(),      dst.cols(), lhs.cols(), rhs.cols(), lhs.rows(),
            transposed(lhs), as_is(rhs), true,       nullptr,    nullptr}
        .run();
}


}  // namespace
}  // namespace velora
