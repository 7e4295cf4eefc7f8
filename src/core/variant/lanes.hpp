// A part of the body of one kernel variant (core/kernel_variant.hpp), which
// includes it after the variant's target pragma; not a header of its own.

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
    using Mask = __mmask16;
    static constexpr int width = 16;
    static Vector zero() { return _mm512_setzero_ps(); }
    static Vector load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, Vector v) { _mm512_storeu_ps(p, v); }
    static Vector broadcast(float x) { return _mm512_set1_ps(x); }
    static Vector multiply_add(Vector a, Vector b, Vector c) { return _mm512_fmadd_ps(a, b, c); }
    static Vector add(Vector a, Vector b) { return _mm512_add_ps(a, b); }
    static Vector subtract(Vector a, Vector b) { return _mm512_sub_ps(a, b); }
    static Vector multiply(Vector a, Vector b) { return _mm512_mul_ps(a, b); }
    // Ordered comparisons: false where either side is NaN, as the scalar ones.
    static Mask less(Vector a, Vector b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
    static Mask greater(Vector a, Vector b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
    static Vector select(Mask mask, Vector then, Vector otherwise) {
        return _mm512_mask_blend_ps(mask, otherwise, then);
    }
    template <float (*f)(float)>
    static Vector each(Vector x);
};
// 12 rows × 2 vectors: 24 accumulators, two loaded vectors and a broadcast fill
// 27 of the 32 registers.
constexpr int micro_rows = 12;
constexpr int micro_vectors = 2;
#else
struct Lanes {
    using Vector = __m256;
    using Mask = __m256;
    static constexpr int width = 8;
    static Vector zero() { return _mm256_setzero_ps(); }
    static Vector load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, Vector v) { _mm256_storeu_ps(p, v); }
    static Vector broadcast(float x) { return _mm256_set1_ps(x); }
    static Vector multiply_add(Vector a, Vector b, Vector c) { return _mm256_fmadd_ps(a, b, c); }
    static Vector add(Vector a, Vector b) { return _mm256_add_ps(a, b); }
    static Vector subtract(Vector a, Vector b) { return _mm256_sub_ps(a, b); }
    static Vector multiply(Vector a, Vector b) { return _mm256_mul_ps(a, b); }
    // Ordered comparisons: false where either side is NaN, as the scalar ones.
    static Mask less(Vector a, Vector b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static Mask greater(Vector a, Vector b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static Vector select(Mask mask, Vector then, Vector otherwise) { return _mm256_blendv_ps(otherwise, then, mask); }
    template <float (*f)(float)>
    static Vector each(Vector x);
};
// 6 rows × 2 vectors: 12 accumulators of the 16 registers.
constexpr int micro_rows = 6;
constexpr int micro_vectors = 2;
#endif

// f applied to every lane, through memory: the function is straight-line
// code, so the loop becomes vector code of the variant's width. Kept out of
// line: a product's last write holds every rule's case, and these bodies
// inlined there slow the products of every other rule.
template <float (*f)(float)>
[[gnu::noinline]] Lanes::Vector Lanes::each(Vector x) {
    alignas(64) float lanes[width];
    store(lanes, x);
    for (float& lane : lanes) lane = f(lane);
    return load(lanes);
}

// One float, as this variant's own lane type (core/activation_rules.hpp).
struct VariantTag;
using OneLane = ScalarLanes<VariantTag>;

constexpr Index micro_cols = micro_vectors * Lanes::width;

}  // namespace
}  // namespace velora
