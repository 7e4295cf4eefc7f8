#pragma once

#include "matrix.hpp"
#include "product.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace velora {

// The engine's vector kernels. The engine itself is compiled for the baseline
// every x86-64 CPU has; these few loops, where the time goes, are compiled once
// per instruction-set variant (src/core/kernels_<variant>.cpp, one source for
// all) and one variant is chosen at first use, the best this CPU and its
// operating system can run. Every variant computes the same bits: the products
// keep the summation contract of core/product.hpp at any vector width, and the
// elementwise passes are single correctly rounded operations.
//
// Adding a kernel: a member here, its definition in the part of
// core/variant/ it belongs to, and its address in the table at the end of
// core/kernel_variant.hpp. Adding a variant: a src/core/kernels_<variant>.cpp
// like the others (and in CMakeLists.txt), its target pragma in
// core/kernel_variant.hpp and its lanes in core/variant/lanes.hpp, its table
// below, its place and CPU test in core/kernels.cpp, and its name in the lists
// of variants of scripts/test.sh (kernel_variant_names), tests/python/conftest.py
// and scripts/mkdocs_hooks.py (the pages of each machine class's results).

// Adam's per-element constants: β₁, β₂, 1 − β₁, 1 − β₂, the learning rate
// and ε; for the combined step its size lr·√(1 − β₂ᵗ) / (1 − β₁ᵗ), in double;
// the reciprocals of the bias corrections cₖ = 1 − βₖᵗ (each rounded to
// float), in double; what each gradient element is multiplied by first (1
// without clipping) and, for the plain step, what each parameter element is
// multiplied by before its update (1 but for AdamW's decay). A product by 1
// changes no bit.
struct AdamConstants {
    float beta1, beta2, keep1, keep2, lr, epsilon;
    double step_size;
    double c1_reciprocal, c2_reciprocal;
    float gradient_scale = 1.0f;
    float decay = 1.0f;
};

// A product read and written through strides, for the products of the
// grouped operations (one per feature or per member, core/tape_blocks.cpp):
// dst = lhs · rhs, or dst += it with `accumulate`, each element by the
// summation contract of core/product.hpp, with `output`'s bias and activation
// in its last write when given. Element (r, c) of an operand is at
// data[r · row_stride + c · col_stride]; dst's rows are contiguous.
struct StridedOperand {
    const float* data;
    Eigen::Index row_stride, col_stride;
};
struct StridedProduct {
    float* dst;
    Eigen::Index dst_stride;
    Eigen::Index rows, cols, depth;
    StridedOperand lhs, rhs;
    bool accumulate;
    const LayerOutput* output;
};

// The periodic embeddings' passes (core/tape_blocks.cpp states their rules)
// over the rows of x (stride x_stride) and features [first, last) of n: the
// frequencies c (n × k) or the weights w and phases of a cosine with a phase
// (n × k), the outputs (n · 2k, or n · k, per row) and their gradients.
struct Phase;
struct PeriodicPass {
    bool with_phase;  // a cosine with a phase (k outputs a feature), or cos and sin (2k)
    const float* x;
    Eigen::Index x_stride, rows, features, frequencies;
    const float* c;       // the frequencies or weights, features × frequencies
    const Phase* phases;  // forward with a phase: the phases
    float* out;           // forward: the outputs; backward: read
    float* sines;         // with phases: the sines beside the cosines (forward writes them)
    const float* g;       // backward: the outputs' gradient
    float* x_grad;        // backward, or null
    float* c_grad;        // backward, or null
    float* phase_grad;    // backward with phases, or null
    Eigen::Index first, last;
};

// What a dropout pass keeps and drops (core/variant/dropout.hpp): the key of
// the layer application's draws, the index of the pass's first element among
// the application's elements, the bound a kept element's 32-bit draw lies
// below and what a kept element is multiplied by.
struct MaskDraw {
    std::uint64_t seed, step, application;
    std::uint64_t first_element;
    std::uint32_t keep_below;
    float scale;
};

struct Kernels {
    const char* name;  // "avx512", "avx2"
    int micro_rows;    // the rows of its products' micro-kernel, which callers may size blocks by
    // The products of core/product.hpp.
    void (*product_assign)(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs);
    // packed_rhs: rhs as pack_weights packed it, or null; shared: whether the
    // pool's workers may take part.
    void (*product_assign_layer)(Eigen::Ref<Matrix> dst, const Eigen::Ref<const Matrix>& lhs,
                                 const Eigen::Ref<const Matrix>& rhs, const LayerOutput& output,
                                 const float* packed_rhs, bool shared);
    // A right operand of depth × cols packed whole, as the products read it,
    // into packed_floats(depth, cols) floats.
    Eigen::Index (*packed_floats)(Eigen::Index depth, Eigen::Index cols);
    void (*pack_weights)(float* packed, const Eigen::Ref<const Matrix>& rhs);
    void (*product_add_rhs_transposed)(Matrix& dst, const Eigen::Ref<const Matrix>& lhs,
                                       const Eigen::Ref<const Matrix>& rhs);
    void (*product_add_lhs_transposed)(Matrix& dst, const Eigen::Ref<const Matrix>& lhs,
                                       const Eigen::Ref<const Matrix>& rhs);
    // Adam's update of elements [begin, end) of one parameter, its gradient and
    // moments; with `clear`, each gradient element is set to zero once read.
    void (*adam_update)(float* theta, float* gradient, float* first, float* second, Eigen::Index begin,
                        Eigen::Index end, const AdamConstants& constants, bool clear);
    // The same with the bias corrections folded into the step size (optim/optimizer.hpp).
    void (*adam_combined_update)(float* theta, float* gradient, float* first, float* second, Eigen::Index begin,
                                 Eigen::Index end, const AdamConstants& constants, bool clear);
    // Σ x[k]², in double, summed in the same order by every variant.
    double (*sum_of_squares)(const float* x, Eigen::Index size);
    // The tape's elementwise passes (core/tape.cpp states their rules), on
    // contiguous row-major data: out = x + bias in every row; destination +=
    // the column sums of g; target += addend.
    void (*add_bias)(const float* x, const float* bias, float* out, Eigen::Index rows, Eigen::Index cols);
    void (*add_column_sums)(float* destination, const float* g, Eigen::Index rows, Eigen::Index cols);
    // The same for `cols` columns of rows `stride` floats apart (a block of wider rows).
    void (*add_column_sums_strided)(float* destination, const float* g, Eigen::Index rows, Eigen::Index cols,
                                    Eigen::Index stride);
    void (*add_to)(float* target, const float* addend, Eigen::Index size);
    // An activation's forward rule, out = f(in) with its scalar alpha, and its
    // backward rule, grad += its term from g and the input x or, for a rule
    // that reads it, the output y (core/activation_rules.hpp).
    void (*activation_forward)(Activation rule, const float* in, float alpha, float* out, Eigen::Index size);
    void (*activation_backward)(Activation rule, const float* x, const float* y, const float* g, float alpha,
                                float* grad, Eigen::Index size);
    // The parametric form on `width` columns of rows × width elements, each
    // row `stride` floats after the one before, a mix per column:
    // out = x + mix · (f(x) − x), and f(x) into `activated` unless it is null;
    // backward, x_grad += g + mix · (t − g) with t the rule's term, and
    // mix_grad(j) += the column sum of g · (f(x) − x) over the rows in order,
    // each unless null (core/tape.cpp states the rules).
    void (*mixed_activation_forward)(Activation rule, const float* in, float alpha, const float* mix, float* activated,
                                     float* out, Eigen::Index rows, Eigen::Index width, Eigen::Index stride);
    void (*mixed_activation_backward)(Activation rule, const float* x, const float* activated, const float* g,
                                      float alpha, const float* mix, float* x_grad, float* mix_grad, Eigen::Index rows,
                                      Eigen::Index width, Eigen::Index stride);
    // out = a + b; grad += g · factor, element by element.
    void (*add)(const float* a, const float* b, float* out, Eigen::Index size);
    void (*add_product)(float* grad, const float* g, const float* factor, Eigen::Index size);
    // Dropout's forward pass over `size` consecutive elements: out = x · m,
    // mask = m, with m the draw's scale or 0 (core/variant/dropout.hpp).
    void (*dropout_forward)(const float* x, float* out, float* mask, Eigen::Index size, const MaskDraw& draw);
    // The normalisations' passes (core/variant/batch_norm.hpp and
    // layer_norm.hpp) over rows x cols elements whose rows lie `stride` floats
    // apart. Statistics are in double, each sum in an order fixed by the shape.
    void (*column_moments)(const float* x, Eigen::Index rows, Eigen::Index cols, Eigen::Index stride, double* mean,
                           double* variance);
    void (*column_sums_with_products)(const float* g, const float* h, Eigen::Index rows, Eigen::Index cols,
                                      Eigen::Index stride, double* sum_g, double* sum_gh);
    void (*normalise_columns)(const float* x, const float* mean, const float* inverse_deviation, const float* scale,
                              const float* shift, float* normalised, float* out, Eigen::Index rows, Eigen::Index cols,
                              Eigen::Index stride);
    void (*batch_norm_input_gradient)(const float* g, const float* normalised, const float* factor, const float* mean_g,
                                      const float* mean_gh, float* grad, Eigen::Index rows, Eigen::Index cols,
                                      Eigen::Index stride);
    void (*column_scaled_add)(const float* g, const float* factor, float* grad, Eigen::Index rows, Eigen::Index cols,
                              Eigen::Index stride);
    void (*row_moments)(const float* x, Eigen::Index rows, Eigen::Index cols, double* mean, double* variance);
    void (*normalise_rows)(const float* x, const float* mean, const float* inverse_deviation, const float* scale,
                           const float* shift, float* normalised, float* out, Eigen::Index rows, Eigen::Index cols);
    void (*layer_norm_input_gradient)(const float* g, const float* normalised, const float* scale,
                                      const float* inverse_deviation, float* grad, Eigen::Index rows,
                                      Eigen::Index cols);
    // A product through strides, on the calling thread alone.
    void (*strided_product)(const StridedProduct& product);
    // The periodic embeddings' forward and backward passes.
    void (*periodic_forward)(const PeriodicPass& pass);
    void (*periodic_backward)(const PeriodicPass& pass);
    // A scale per column, of `groups` rows each (core/tape_blocks.cpp's
    // scale_columns): out = x · s row by row; and its backward, x_grad += g · s
    // and s_grad += the column sums of g · x over the rows, in row order
    // (either may be null). x, g, out and x_grad have rows of `stride` floats.
    void (*scale_columns_forward)(const float* x, const float* s, float* out, Eigen::Index rows, Eigen::Index cols,
                                  Eigen::Index stride);
    void (*scale_columns_backward)(const float* x, const float* s, const float* g, float* x_grad, float* s_grad,
                                   Eigen::Index rows, Eigen::Index cols, Eigen::Index stride);
    // out = out · factor + bias in every row; dst = src · factor.
    void (*scale_add_bias)(float* out, float factor, const float* bias, Eigen::Index rows, Eigen::Index cols);
    void (*scaled_copy)(float* dst, const float* src, float factor, Eigen::Index size);
};

// Every variant of the build, best first.
extern const Kernels avx512_kernels;
extern const Kernels avx2_kernels;

// What this CPU lacks to run the engine at all (AVX2 and FMA, with the
// operating system saving the vector registers), as a sentence; empty when it
// has everything. Executes only CPUID and XGETBV.
std::string missing_instructions();

// Every variant of the build, best first, whether this CPU runs it or not.
std::vector<const Kernels*> built_kernels();

// The variants this CPU and its operating system can run, best first.
std::vector<const Kernels*> runnable_kernels();

// The kernels in use, chosen at the first call: the best runnable variant, or
// the best one no better than BREVIX_KERNELS names (avx512, avx2, in either
// case; unset or empty: no limit). With
// BREVIX_VERBOSE set to a value other than 0, the choice is written once to
// standard error. Throws std::runtime_error when this CPU cannot run the
// engine, std::invalid_argument for a BREVIX_KERNELS it does not know.
const Kernels& kernels();

}  // namespace velora
