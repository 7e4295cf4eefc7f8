// The body of one kernel variant. Each src/core/kernels_<variant>.cpp defines
// its VELORA_KERNEL_VARIANT_* macro and includes this file once, so every
// variant is the same source compiled for its own instruction set. Not a
// header of its own: nothing else includes it.
//
// Only the functions defined below the target pragma are compiled for the
// variant's instructions; everything included above it (Eigen, the standard
// library) keeps the engine's baseline, so no template that baseline code
// shares can be emitted here with instructions the CPU may lack. Everything
// sits in an anonymous namespace apart from the one table, which is constant
// data: loading the library executes nothing compiled here.

#include "core/exp_log.hpp"
#include "core/kernels.hpp"
#include "core/parallel.hpp"
#include "core/product.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#if defined(VELORA_KERNEL_VARIANT_AVX512)
#pragma GCC target("avx512f,avx2,fma")
#define VELORA_KERNEL_TABLE avx512_kernels
#define VELORA_KERNEL_NAME "avx512"
#elif defined(VELORA_KERNEL_VARIANT_AVX2)
#pragma GCC target("avx2,fma")
#define VELORA_KERNEL_TABLE avx2_kernels
#define VELORA_KERNEL_NAME "avx2"
#else
#error "define the kernel variant to compile before including this file"
#endif

namespace velora {

namespace {

using Index = Eigen::Index;

// ---- vector lanes -------------------------------------------------------------
// The kernels put one destination element in each lane and give every lane its
// own chain of multiply-adds over k, so the vector width decides only how many
// elements advance together, never the order of any element's sum.

#if defined(VELORA_KERNEL_VARIANT_AVX512)
struct Lanes {
    using Vector = __m512;
    static constexpr int width = 16;
    static Vector zero() { return _mm512_setzero_ps(); }
    static Vector load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, Vector v) { _mm512_storeu_ps(p, v); }
    static Vector broadcast(float x) { return _mm512_set1_ps(x); }
    static Vector multiply_add(Vector a, Vector b, Vector c) { return _mm512_fmadd_ps(a, b, c); }
    static Vector add(Vector a, Vector b) { return _mm512_add_ps(a, b); }
    // x < 0 ? +0 : x and x > 0 ? x : alpha·x, by compare and select, as the
    // scalar rules read (NaN and −0 go through unchanged by the first).
    static Vector relu(Vector x) { return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, zero(), _CMP_LT_OQ), x, zero()); }
    static Vector leaky_relu(Vector x, Vector alpha) {
        return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, zero(), _CMP_GT_OQ), _mm512_mul_ps(alpha, x), x);
    }
};
// 12 rows × 2 vectors: 24 accumulators, two loaded vectors and a broadcast fill
// 27 of the 32 registers.
constexpr int micro_rows = 12;
constexpr int micro_vectors = 2;
#else
struct Lanes {
    using Vector = __m256;
    static constexpr int width = 8;
    static Vector zero() { return _mm256_setzero_ps(); }
    static Vector load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, Vector v) { _mm256_storeu_ps(p, v); }
    static Vector broadcast(float x) { return _mm256_set1_ps(x); }
    static Vector multiply_add(Vector a, Vector b, Vector c) { return _mm256_fmadd_ps(a, b, c); }
    static Vector add(Vector a, Vector b) { return _mm256_add_ps(a, b); }
    // x < 0 ? +0 : x and x > 0 ? x : alpha·x, by compare and select, as the
    // scalar rules read (NaN and −0 go through unchanged by the first).
    static Vector relu(Vector x) { return _mm256_blendv_ps(x, zero(), _mm256_cmp_ps(x, zero(), _CMP_LT_OQ)); }
    static Vector leaky_relu(Vector x, Vector alpha) {
        return _mm256_blendv_ps(_mm256_mul_ps(alpha, x), x, _mm256_cmp_ps(x, zero(), _CMP_GT_OQ));
    }
};
// 6 rows × 2 vectors: 12 accumulators of the 16 registers.
constexpr int micro_rows = 6;
constexpr int micro_vectors = 2;
#endif

constexpr Index micro_cols = micro_vectors * Lanes::width;

// ---- operands -----------------------------------------------------------------

// A matrix read through strides: element (r, c) is at data[r * row_stride + c * col_stride].
struct Operand {
    const float* data;
    Index row_stride, col_stride;
};

// Copies depth [k0, k0 + depth) and columns [col, col + cols) of `rhs` into
// slivers of micro_cols columns, each k-major and padded with zeros, so the
// kernel loads whole vectors from one contiguous stream.
void pack_rhs(float* packed, const Operand& rhs, Index k0, Index depth, Index col, Index cols) {
    for (Index j0 = 0; j0 < cols; j0 += micro_cols) {
        const Index width = std::min(micro_cols, cols - j0);
        float* sliver = packed + j0 * depth;
        if (rhs.col_stride == 1 && width == micro_cols) {
            for (Index k = 0; k < depth; ++k) {
                const float* source = rhs.data + (k0 + k) * rhs.row_stride + col + j0;
#pragma GCC unroll 16
                for (int v = 0; v < micro_vectors; ++v)
                    Lanes::store(sliver + k * micro_cols + v * Lanes::width, Lanes::load(source + v * Lanes::width));
            }
        } else if (rhs.col_stride == 1) {
            for (Index k = 0; k < depth; ++k) {
                const float* source = rhs.data + (k0 + k) * rhs.row_stride + col + j0;
                float* target = sliver + k * micro_cols;
                for (Index j = 0; j < micro_cols; ++j) target[j] = j < width ? source[j] : 0.0f;
            }
        } else {  // rows contiguous: a transposed operand
            for (Index k = 0; k < depth; ++k) {
                const float* source = rhs.data + (col + j0) * rhs.col_stride + (k0 + k) * rhs.row_stride;
                float* target = sliver + k * micro_cols;
                for (Index j = 0; j < micro_cols; ++j) target[j] = j < width ? source[j * rhs.col_stride] : 0.0f;
            }
        }
    }
}

// ---- a layer's output ----
// The bias and activation of core/product.hpp's LayerOutput, applied to a
// finished element, or to `width` finished elements whose biases start at `bias`.

float layer_output(float x, float bias, const LayerOutput& output) {
    const float affine = x + bias;
    switch (output.activation) {
        case Activation::relu: return affine < 0.0f ? 0.0f : affine;
        case Activation::leaky_relu: return affine > 0.0f ? affine : output.alpha * affine;
        case Activation::tanh: return hyperbolic_tangent(affine);
        case Activation::sigmoid: return logistic(affine);
        case Activation::none: break;
    }
    return affine;
}

// f applied to every lane, through memory: the function is straight-line
// code, so the loop becomes vector code of the variant's width.
template <float (*f)(float)>
Lanes::Vector each_lane(Lanes::Vector x) {
    alignas(64) float lanes[Lanes::width];
    Lanes::store(lanes, x);
    for (float& lane : lanes) lane = f(lane);
    return Lanes::load(lanes);
}

Lanes::Vector layer_output(Lanes::Vector x, const float* bias, const LayerOutput& output) {
    const Lanes::Vector affine = Lanes::add(x, Lanes::load(bias));
    switch (output.activation) {
        case Activation::relu: return Lanes::relu(affine);
        case Activation::leaky_relu: return Lanes::leaky_relu(affine, Lanes::broadcast(output.alpha));
        case Activation::tanh: return each_lane<hyperbolic_tangent>(affine);
        case Activation::sigmoid: return each_lane<logistic>(affine);
        case Activation::none: break;
    }
    return affine;
}

// Columns rounded up to whole slivers.
Index padded_cols(Index cols) { return (cols + micro_cols - 1) / micro_cols * micro_cols; }

// ---- micro-kernel -------------------------------------------------------------

// One depth block of a rows × (vectors · width) piece of the destination:
// each element's block sum, from +0 and in order of k, then added to the
// element (to +0 when !accumulate). Only the first `cols` columns are written.
// With `output` (the last depth block of a layer's product), the element's bias
// and activation are applied before it is stored; its bias pointer is the piece's.
// The left operand is read where it lies, element (r, k) at lhs[r * stride + k],
// or at lhs[k * stride + r] when `lhs_transposed`. The right operand's row k
// starts at rhs[k * rhs_stride]: a packed sliver, or the operand itself where
// its rows are contiguous.
template <int rows, int vectors, bool lhs_transposed>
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
            const float x = lhs_transposed ? lhs[k * lhs_stride + r] : lhs[r * lhs_stride + k];
            const Vector a = Lanes::broadcast(x);
#pragma GCC unroll 16
            for (int v = 0; v < vectors; ++v) sum[r][v] = Lanes::multiply_add(a, b[v], sum[r][v]);
        }
    }

    if (cols == vectors * width) {
#pragma GCC unroll 16
        for (int r = 0; r < rows; ++r)
#pragma GCC unroll 16
            for (int v = 0; v < vectors; ++v) {
                float* target = dst + r * dst_stride + v * width;
                const Vector before = accumulate ? Lanes::load(target) : Lanes::zero();
                const Vector value = Lanes::add(before, sum[r][v]);
                Lanes::store(target, output ? layer_output(value, output->bias + v * width, *output) : value);
            }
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
            target[j] = output ? layer_output(value, output->bias[j], *output) : value;
        }
    }
}

using MicroKernel = void (*)(Index, const float*, Index, const float*, Index, float*, Index, Index, bool,
                             const LayerOutput*);

template <bool lhs_transposed, int rows, int... vectors>
constexpr auto kernel_row(std::integer_sequence<int, vectors...>) {
    return std::array<MicroKernel, sizeof...(vectors)>{&micro_kernel<rows, vectors + 1, lhs_transposed>...};
}

template <bool lhs_transposed, int... rows>
constexpr auto kernel_table(std::integer_sequence<int, rows...>) {
    return std::array<std::array<MicroKernel, micro_vectors>, sizeof...(rows)>{
        kernel_row<lhs_transposed, rows + 1>(std::make_integer_sequence<int, micro_vectors>{})...};
}

// kernels[lhs transposed][rows − 1][vectors − 1]: one family for every piece,
// down to one row.
constexpr std::array<std::array<std::array<MicroKernel, micro_vectors>, micro_rows>, 2> kernels = {
    kernel_table<false>(std::make_integer_sequence<int, micro_rows>{}),
    kernel_table<true>(std::make_integer_sequence<int, micro_rows>{})};

// One row against four slivers at once: with a single row the micro-kernel
// would hold only two chains of multiply-adds, too few to cover their latency.
constexpr Index wide_cols = 4 * micro_cols;
constexpr std::array<MicroKernel, 2> wide_kernels = {&micro_kernel<1, 4 * micro_vectors, false>,
                                                     &micro_kernel<1, 4 * micro_vectors, true>};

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
// which is read where it lies.
constexpr Index tiles_wanted = 8;
Index tile_cols_for(Index rows, Index tile_rows, Index cols, Index depth, bool shared) {
    const Index row_tiles = (rows + tile_rows - 1) / tile_rows;
    Index width = max_tile_cols;
    if (!shared || !worth_sharing(rows, cols, depth)) return width;
    if (!enough_multiply_adds(rows, cols, depth))  // shared for its stream: halves
        return std::min(width, ((cols + 1) / 2 + micro_cols - 1) / micro_cols * micro_cols);
    while (width > min_tile_cols && row_tiles * ((cols + width - 1) / width) < tiles_wanted) width /= 2;
    return width;
}

struct Product {
    float* dst;
    Index dst_stride;
    Index rows, cols, depth;
    Operand lhs, rhs;
    bool accumulate;
    const LayerOutput* output;  // a layer's bias and activation, or none
    const float* packed_whole;  // the right operand as pack_weights packed it, or null
    bool shared = true;         // whether the pool's workers may take tiles
    Index tile_rows = tile_rows_for(rows);
    Index tile_cols = tile_cols_for(rows, tile_rows, cols, depth, shared);

    Index row_tiles() const { return (rows + tile_rows - 1) / tile_rows; }
    Index col_tiles() const { return (cols + tile_cols - 1) / tile_cols; }

    void compute_tile(Index tile) const {
        const Index row = tile % row_tiles() * tile_rows, col = tile / row_tiles() * tile_cols;
        const Index tile_height = std::min(tile_rows, rows - row), tile_width = std::min(tile_cols, cols - col);
        float* packed_rhs = thread_workspace();
        const bool lhs_transposed = lhs.row_stride == 1 && lhs.col_stride != 1;
        const Index lhs_stride = lhs_transposed ? lhs.col_stride : lhs.row_stride;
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
                const float* lhs_panel = &lhs.data[(row + i) * lhs.row_stride + k0 * lhs.col_stride];
                float* dst_panel = dst + (row + i) * dst_stride + col;
                Index j = 0;
                if (rhs_in_place) {
                    const float* rhs_panel = rhs.data + k0 * rhs.row_stride + col;
                    if (height == 1)
                        for (; j + wide_cols <= tile_width; j += wide_cols)
                            wide_kernels[lhs_transposed](block, lhs_panel, lhs_stride, rhs_panel + j, rhs.row_stride,
                                                         dst_panel + j, dst_stride, wide_cols, add_to_dst,
                                                         output_at(j));
                    for (; j + micro_cols <= tile_width; j += micro_cols)
                        kernels[lhs_transposed][height - 1][micro_vectors - 1](
                            block, lhs_panel, lhs_stride, rhs_panel + j, rhs.row_stride, dst_panel + j, dst_stride,
                            micro_cols, add_to_dst, output_at(j));
                }
                for (; j < tile_width; j += micro_cols) {
                    const Index width = std::min(micro_cols, tile_width - j);
                    const Index vectors = (width + Lanes::width - 1) / Lanes::width;
                    const float* sliver = slivers + (j - first_sliver) * block;
                    kernels[lhs_transposed][height - 1][vectors - 1](block, lhs_panel, lhs_stride, sliver, micro_cols,
                                                                     dst_panel + j, dst_stride, width, add_to_dst,
                                                                     output_at(j));
                }
            }
        }
    }

    // A product of a few rows reads each packed element only a few times, so
    // packing would cost about as much as the multiply-adds; it reads whole
    // slivers of the right operand where they lie instead, and packs only a
    // last, partial one.
    bool reads_rhs_in_place() const { return rhs.col_stride == 1 && rows <= 2 * micro_rows; }

    void run() {
        if (rows == 0 || cols == 0) return;
        if (depth == 0) {
            for (Index i = 0; i < rows; ++i) {
                float* row = dst + i * dst_stride;
                if (!accumulate) std::fill(row, row + cols, 0.0f);
                if (output)
                    for (Index j = 0; j < cols; ++j) row[j] = layer_output(row[j], output->bias[j], *output);
            }
            return;
        }
        const Index tiles = row_tiles() * col_tiles();
        if (tiles == 1 || !shared || !worth_sharing(rows, cols, depth)) {
            for (Index t = 0; t < tiles; ++t) compute_tile(t);
            return;
        }
        auto task = [this](std::size_t t) { compute_tile(static_cast<Index>(t)); };
        run_tasks(static_cast<std::size_t>(tiles), task);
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

// ---- Adam's update ------------------------------------------------------------

// m = (1 − β₁)·g + β₁·m;  v = (g·g)·(1 − β₂) + β₂·v
// θ −= ((m / c₁) · lr) / (√(v / c₂) + ε)
// Every operation is a single correctly rounded one (no contraction), so the
// vector width changes nothing. The buffers are distinct; saying so lets the
// compiler vectorise the pass.
void adam_update(float* __restrict theta, const float* __restrict g, float* __restrict m, float* __restrict v,
                 Index begin, Index end, const AdamConstants& constants) {
    const AdamConstants c = constants;
    for (Index k = begin; k < end; ++k) {
        m[k] = c.keep1 * g[k] + c.beta1 * m[k];
        v[k] = (g[k] * g[k]) * c.keep2 + c.beta2 * v[k];
        const float m_hat = m[k] / c.c1;
        const float v_hat = v[k] / c.c2;
        // A correctly rounded single-precision root equals the double root rounded to single.
        theta[k] = theta[k] - (m_hat * c.lr) / (std::sqrt(v_hat) + c.epsilon);
    }
}

// The moments as above; then θ = θ + (−step_size·m) / (√v + ε), with √v + ε
// in float and the rest in double (exact widenings, single correctly rounded
// operations), rounded once into θ.
void adam_combined_update(float* __restrict theta, const float* __restrict g, float* __restrict m, float* __restrict v,
                          Index begin, Index end, const AdamConstants& constants) {
    const AdamConstants c = constants;
    const double step = -c.step_size;
    for (Index k = begin; k < end; ++k) {
        m[k] = c.keep1 * g[k] + c.beta1 * m[k];
        v[k] = (g[k] * g[k]) * c.keep2 + c.beta2 * v[k];
        const float denominator = std::sqrt(v[k]) + c.epsilon;
        const double update = (step * static_cast<double>(m[k])) / static_cast<double>(denominator);
        theta[k] = static_cast<float>(static_cast<double>(theta[k]) + update);
    }
}

// ---- the tape's elementwise passes ----------------------------------------------
// One operation per element, so the vector width changes nothing; the forward
// and backward rules are stated beside them in core/tape.cpp.

// out(i, j) = x(i, j) + bias(j)
void add_bias(const float* __restrict x, const float* __restrict bias, float* __restrict out, Index rows, Index cols) {
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < cols; ++j) out[i * cols + j] = x[i * cols + j] + bias[j];
}

// destination(j) += Σᵢ g(i, j), each column summed over the rows in row order,
// a block of columns at a time, so the rows are read contiguously.
void add_column_sums(float* __restrict destination, const float* __restrict g, Index rows, Index cols) {
    constexpr Index block = 64;
    for (Index j0 = 0; j0 < cols; j0 += block) {
        const Index width = std::min(block, cols - j0);
        float sums[block] = {};
        for (Index i = 0; i < rows; ++i) {
            const float* row = g + i * cols + j0;
            for (Index j = 0; j < width; ++j) sums[j] += row[j];
        }
        for (Index j = 0; j < width; ++j) destination[j0 + j] += sums[j];
    }
}

void add_to(float* __restrict target, const float* __restrict addend, Index size) {
    for (Index i = 0; i < size; ++i) target[i] = target[i] + addend[i];
}

void relu_forward(const float* __restrict in, float* __restrict out, Index size) {
    for (Index i = 0; i < size; ++i) out[i] = in[i] < 0.0f ? 0.0f : in[i];
}

void relu_backward(const float* __restrict in, const float* __restrict g, float* __restrict grad, Index size) {
    for (Index i = 0; i < size; ++i) grad[i] += in[i] > 0.0f ? g[i] : 0.0f;
}

void leaky_relu_forward(const float* __restrict in, float alpha, float* __restrict out, Index size) {
    for (Index i = 0; i < size; ++i) out[i] = in[i] > 0.0f ? in[i] : alpha * in[i];
}

void leaky_relu_backward(const float* __restrict in, const float* __restrict g, float alpha, float* __restrict grad,
                         Index size) {
    for (Index i = 0; i < size; ++i) grad[i] += in[i] > 0.0f ? g[i] : alpha * g[i];
}

void tanh_forward(const float* __restrict in, float* __restrict out, Index size) {
    for (Index i = 0; i < size; ++i) out[i] = hyperbolic_tangent(in[i]);
}

// y is the forward pass's output.
void tanh_backward(const float* __restrict y, const float* __restrict g, float* __restrict grad, Index size) {
    for (Index i = 0; i < size; ++i) grad[i] += g[i] * (1.0f - y[i] * y[i]);
}

void sigmoid_forward(const float* __restrict in, float* __restrict out, Index size) {
    for (Index i = 0; i < size; ++i) out[i] = logistic(in[i]);
}

void sigmoid_backward(const float* __restrict y, const float* __restrict g, float* __restrict grad, Index size) {
    for (Index i = 0; i < size; ++i) grad[i] += (g[i] * y[i]) * (1.0f - y[i]);
}

}  // namespace

constexpr Kernels VELORA_KERNEL_TABLE = {VELORA_KERNEL_NAME,
                                         &variant_product_assign,
                                         &variant_product_assign_layer,
                                         &packed_floats,
                                         &pack_weights,
                                         &variant_product_add_rhs_transposed,
                                         &variant_product_add_lhs_transposed,
                                         &adam_update,
                                         &adam_combined_update,
                                         &add_bias,
                                         &add_column_sums,
                                         &add_to,
                                         &relu_forward,
                                         &relu_backward,
                                         &leaky_relu_forward,
                                         &leaky_relu_backward,
                                         &tanh_forward,
                                         &tanh_backward,
                                         &sigmoid_forward,
                                         &sigmoid_backward};

}  // namespace velora
