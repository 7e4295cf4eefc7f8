// A part of the body of one kernel variant (core/kernel_variant.hpp), which
// includes it after the variant's target pragma; not a header of its own.

namespace velora {
namespace {

// ---- layer normalisation's passes -------------------------------------------
// Row by row. A row's sums are in double, in one order that depends on its
// width alone: eight partial sums, element j going to sum j mod 8 in order of
// j, then added pairwise ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)).
// Every variant adds the same numbers in the same order; the rules are
// core/tape.cpp's.

constexpr int row_partial_sums = 8;

// Σⱼ term(j) in that order.
template <typename Term>
double row_sum(Index cols, Term&& term) {
    double partial[row_partial_sums] = {};
    Index j = 0;
    for (; j + row_partial_sums <= cols; j += row_partial_sums)
        for (int k = 0; k < row_partial_sums; ++k) partial[k] += term(j + k);
    for (int k = 0; j < cols; ++j, ++k) partial[k] += term(j);
    return ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
           ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}

// mean(i) = Σⱼ x(i, j) / cols; variance(i) = Σⱼ (x(i, j) − mean(i))² / cols
void row_moments(const float* __restrict x, Index rows, Index cols, double* __restrict mean,
                 double* __restrict variance) {
    const double count = static_cast<double>(cols);
    for (Index i = 0; i < rows; ++i) {
        const float* row = x + i * cols;
        const double m = row_sum(cols, [row](Index j) { return static_cast<double>(row[j]); }) / count;
        mean[i] = m;
        variance[i] = row_sum(cols,
                              [row, m](Index j) {
                                  const double deviation = static_cast<double>(row[j]) - m;
                                  return deviation * deviation;
                              }) /
                      count;
    }
}

// normalised = (x − mean(i))·inverse_deviation(i); out = normalised·scale(j) + shift(j)
void normalise_rows(const float* __restrict x, const float* __restrict mean, const float* __restrict inverse_deviation,
                    const float* __restrict scale, const float* __restrict shift, float* __restrict normalised,
                    float* __restrict out, Index rows, Index cols) {
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < cols; ++j) {
            const float n = (x[i * cols + j] - mean[i]) * inverse_deviation[i];
            if (normalised) normalised[i * cols + j] = n;
            out[i * cols + j] = n * scale[j] + shift[j];
        }
}

// With d(j) = g(i, j)·scale(j), m₁ = Σⱼ d(j) / cols and m₂ = Σⱼ d(j)·normalised(i, j) / cols
// (each rounded to float): grad(i, j) += inverse_deviation(i)·((d(j) − m₁) − normalised(i, j)·m₂)
void layer_norm_input_gradient(const float* __restrict g, const float* __restrict normalised,
                               const float* __restrict scale, const float* __restrict inverse_deviation,
                               float* __restrict grad, Index rows, Index cols) {
    const double count = static_cast<double>(cols);
    for (Index i = 0; i < rows; ++i) {
        const float* g_row = g + i * cols;
        const float* n_row = normalised + i * cols;
        const auto mean_d = static_cast<float>(
            row_sum(cols, [&](Index j) { return static_cast<double>(g_row[j] * scale[j]); }) / count);
        const auto mean_dn = static_cast<float>(
            row_sum(cols,
                    [&](Index j) { return static_cast<double>(g_row[j] * scale[j]) * static_cast<double>(n_row[j]); }) /
            count);
        const float factor = inverse_deviation[i];
        float* grad_row = grad + i * cols;
        for (Index j = 0; j < cols; ++j) grad_row[j] += factor * ((g_row[j] * scale[j] - mean_d) - n_row[j] * mean_dn);
    }
}

}  // namespace
}  // namespace velora
