// The kernels for CPUs with AVX2 and FMA (8 lanes).
#define VELORA_KERNEL_VARIANT_AVX2
#include "core/kernel_variant.hpp"
