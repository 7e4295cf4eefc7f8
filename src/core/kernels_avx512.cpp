// The kernels for CPUs with AVX-512 (16 lanes).
#define VELORA_KERNEL_VARIANT_AVX512
#include "core/kernel_variant.hpp"
