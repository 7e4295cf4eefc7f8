// A part of the body of one kernel variant (core/kernel_variant.hpp), which
// includes it after the variant's target pragma; not a header of its own.

namespace velora {
namespace {

// ---- Adam's update ------------------------------------------------------------

// g = g·s (the gradient's scale);  m = (1 − β₁)·g + β₁·m;  v = (g·g)·(1 − β₂) + β₂·v
// θ = θ·d − ((m / c₁) · lr) / (√(v / c₂) + ε)  (d the decay)
// Every operation is a single correctly rounded one (no contraction), so the
// vector width changes nothing. The buffers are distinct; saying so lets the
// compiler vectorise the pass. With `clear`, each gradient element is set to
// zero once read, saving the step a pass over the gradients.
//
// The divider limits this pass, so the divisions by c₁ and c₂ are products by
// their reciprocals in double, rounded to float: the same bits. A quotient
// of two floats is never halfway between two floats, and when it is not a
// float itself it lies more than 2⁻⁴⁹ of itself from any such halfway point,
// while the double product is within 2⁻⁵² of it; so both round to the same float.
template <bool clear>
void adam_pass(float* __restrict theta, float* __restrict g, float* __restrict m, float* __restrict v, Index begin,
               Index end, const AdamConstants& constants) {
    const AdamConstants c = constants;
    for (Index k = begin; k < end; ++k) {
        const float gradient = g[k] * c.gradient_scale;
        if constexpr (clear) g[k] = 0.0f;
        m[k] = c.keep1 * gradient + c.beta1 * m[k];
        v[k] = (gradient * gradient) * c.keep2 + c.beta2 * v[k];
        const auto m_hat = static_cast<float>(static_cast<double>(m[k]) * c.c1_reciprocal);
        const auto v_hat = static_cast<float>(static_cast<double>(v[k]) * c.c2_reciprocal);
        // A correctly rounded single-precision root equals the double root rounded to single.
        theta[k] = theta[k] * c.decay - (m_hat * c.lr) / (std::sqrt(v_hat) + c.epsilon);
    }
}

void adam_update(float* theta, float* g, float* m, float* v, Index begin, Index end, const AdamConstants& constants,
                 bool clear) {
    (clear ? adam_pass<true> : adam_pass<false>)(theta, g, m, v, begin, end, constants);
}

// The moments as above (no decay); then θ = θ + (−step_size·m) / (√v + ε), with √v + ε
// in float and the rest in double (exact widenings, single correctly rounded
// operations), rounded once into θ.
template <bool clear>
void adam_combined_pass(float* __restrict theta, float* __restrict g, float* __restrict m, float* __restrict v,
                        Index begin, Index end, const AdamConstants& constants) {
    const AdamConstants c = constants;
    const double step = -c.step_size;
    for (Index k = begin; k < end; ++k) {
        const float gradient = g[k] * c.gradient_scale;
        if constexpr (clear) g[k] = 0.0f;
        m[k] = c.keep1 * gradient + c.beta1 * m[k];
        v[k] = (gradient * gradient) * c.keep2 + c.beta2 * v[k];
        const float denominator = std::sqrt(v[k]) + c.epsilon;
        const double update = (step * static_cast<double>(m[k])) / static_cast<double>(denominator);
        theta[k] = static_cast<float>(static_cast<double>(theta[k]) + update);
    }
}

void adam_combined_update(float* theta, float* g, float* m, float* v, Index begin, Index end,
                          const AdamConstants& constants, bool clear) {
    (clear ? adam_combined_pass<true> : adam_combined_pass<false>)(theta, g, m, v, begin, end, constants);
}

}  // namespace
}  // namespace velora
