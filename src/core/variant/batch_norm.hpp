// A part of the body of one kernel variant (core/kernel_variant.hpp), which
// includes it after the variant's target pragma; not a header of its own.

namespace velora {
namespace {

// ---- batch normalisation's passes -------------------------------------------
// Column by column, over rows whose elements lie `stride` floats apart. Each
// column's sums run over the rows in row order, in double, so the vectors
// (one column per lane) change nothing; the rules are core/tape.cpp's.

// mean(j) = Σᵢ x(i, j) / rows; variance(j) = Σᵢ (x(i, j) − mean(j))² / rows
void column_moments(const float* __restrict x, Index rows, Index cols, Index stride, double* __restrict mean,
                    double* __restrict variance) {
    for (Index j = 0; j < cols; ++j) mean[j] = 0.0, variance[j] = 0.0;
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < cols; ++j) mean[j] += static_cast<double>(x[i * stride + j]);
    const double count = static_cast<double>(rows);
    for (Index j = 0; j < cols; ++j) mean[j] /= count;
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < cols; ++j) {
            const double deviation = static_cast<double>(x[i * stride + j]) - mean[j];
            variance[j] += deviation * deviation;
        }
    for (Index j = 0; j < cols; ++j) variance[j] /= count;
}

// sum_g(j) = Σᵢ g(i, j); sum_gh(j) = Σᵢ g(i, j)·h(i, j), each product exact in double
void column_sums_with_products(const float* __restrict g, const float* __restrict h, Index rows, Index cols,
                               Index stride, double* __restrict sum_g, double* __restrict sum_gh) {
    for (Index j = 0; j < cols; ++j) sum_g[j] = 0.0, sum_gh[j] = 0.0;
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < cols; ++j) {
            const double gradient = static_cast<double>(g[i * stride + j]);
            sum_g[j] += gradient;
            sum_gh[j] += gradient * static_cast<double>(h[i * stride + j]);
        }
}

// normalised = (x − mean(j))·inverse_deviation(j), kept unless null;
// out = normalised·scale(j) + shift(j)
void normalise_columns(const float* __restrict x, const float* __restrict mean,
                       const float* __restrict inverse_deviation, const float* __restrict scale,
                       const float* __restrict shift, float* __restrict normalised, float* __restrict out, Index rows,
                       Index cols, Index stride) {
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < cols; ++j) {
            const float n = (x[i * stride + j] - mean[j]) * inverse_deviation[j];
            if (normalised) normalised[i * stride + j] = n;
            out[i * stride + j] = n * scale[j] + shift[j];
        }
}

// grad(i, j) += factor(j)·((g(i, j) − mean_g(j)) − normalised(i, j)·mean_gh(j))
void batch_norm_input_gradient(const float* __restrict g, const float* __restrict normalised,
                               const float* __restrict factor, const float* __restrict mean_g,
                               const float* __restrict mean_gh, float* __restrict grad, Index rows, Index cols,
                               Index stride) {
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < cols; ++j) {
            const Index k = i * stride + j;
            grad[k] += factor[j] * ((g[k] - mean_g[j]) - normalised[k] * mean_gh[j]);
        }
}

// grad(i, j) += g(i, j)·factor(j)
void column_scaled_add(const float* __restrict g, const float* __restrict factor, float* __restrict grad, Index rows,
                       Index cols, Index stride) {
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < cols; ++j) grad[i * stride + j] += g[i * stride + j] * factor[j];
}

}  // namespace
}  // namespace velora
