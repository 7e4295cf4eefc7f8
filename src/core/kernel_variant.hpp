// The body of one kernel variant. Each src/core/kernels_<variant>.cpp defines
// its VELORA_KERNEL_VARIANT_* macro and includes this file once, so every
// variant is the same source compiled for its own instruction set. Not a
// header of its own: nothing else includes it. Its parts are files of their
// own, in core/variant/: the lanes, the elementwise passes and a layer's
// output, the products (packing, tiling, the micro-kernels), Adam's pass, the sum
// of squares of gradient clipping, dropout's masks and the normalisations'
// passes.
//
// Only the functions defined below the target pragma are compiled for the
// variant's instructions; everything included above it (Eigen, the standard
// library) keeps the engine's baseline, so no template that baseline code
// shares can be emitted here with instructions the CPU may lack. The
// activations' rules come after the pragma, and each variant instantiates
// them with lane types of its own. Everything sits in an anonymous namespace
// apart from the one table, which is constant data: loading the library
// executes nothing compiled here.

#include "core/activation_functions.hpp"
#include "core/exp_log.hpp"
#include "core/kernels.hpp"
#include "core/parallel.hpp"
#include "core/product.hpp"
#include "core/turns.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <tuple>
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

// After the pragma, so the rules compile for the variant (see there).
#include "core/activation_rules.hpp"

#include "core/variant/lanes.hpp"

#include "core/variant/elementwise.hpp"

#include "core/variant/products.hpp"

#include "core/variant/adam.hpp"

#include "core/variant/norms.hpp"

#include "core/philox.hpp"

#include "core/variant/dropout.hpp"

#include "core/variant/batch_norm.hpp"

#include "core/variant/layer_norm.hpp"

#include "core/variant/blocks.hpp"

namespace velora {

constexpr Kernels VELORA_KERNEL_TABLE = {VELORA_KERNEL_NAME,
                                         micro_rows,
                                         &variant_product_assign,
                                         &variant_product_assign_layer,
                                         &packed_floats,
                                         &pack_weights,
                                         &variant_product_add_rhs_transposed,
                                         &variant_product_add_lhs_transposed,
                                         &adam_update,
                                         &adam_combined_update,
                                         &sum_of_squares,
                                         &add_bias,
                                         &add_column_sums,
                                         &add_column_sums_strided,
                                         &add_to,
                                         &activation_forward_pass,
                                         &activation_backward_pass,
                                         &mixed_activation_forward_pass,
                                         &mixed_activation_backward_pass,
                                         &add,
                                         &add_product,
                                         &dropout_forward,
                                         &column_moments,
                                         &column_sums_with_products,
                                         &normalise_columns,
                                         &batch_norm_input_gradient,
                                         &column_scaled_add,
                                         &row_moments,
                                         &normalise_rows,
                                         &layer_norm_input_gradient,
                                         &strided_product,
                                         &periodic_forward,
                                         &periodic_backward,
                                         &scale_columns_forward,
                                         &scale_columns_backward,
                                         &scale_add_bias,
                                         &scaled_copy};

}  // namespace velora
