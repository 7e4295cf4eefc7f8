// A part of the body of one kernel variant (core/kernel_variant.hpp), which
// includes it after the variant's target pragma; not a header of its own.
// The passes of the tabular blocks (core/tape_blocks.cpp states their rules):
// each element's arithmetic is a fixed sequence of single correctly rounded
// operations and of the engine's own cosine and sine (core/turns.hpp), and
// every sum runs over the rows in row order, so the vector width changes nothing.

namespace velora {
namespace {

// ---- products through strides ---------------------------------------------------

void strided_product(const StridedProduct& p) {
    Product{p.dst,
            p.dst_stride,
            p.rows,
            p.cols,
            p.depth,
            {p.lhs.data, p.lhs.row_stride, p.lhs.col_stride},
            {p.rhs.data, p.rhs.row_stride, p.rhs.col_stride},
            p.accumulate,
            p.output,
            nullptr,
            false}
        .run();
}

// ---- periodic embeddings ----------------------------------------------------------

// 2π rounded to float: the factor of the angles' derivatives.
constexpr float two_pi = 6.28318530717958647692f;

// Without phases: out(i, j·2k + m) = cos(2π·t), out(i, j·2k + k + m) = sin(2π·t),
// t = c(j, m) · x(i, j). With them: out(i, j·k + m) = cos(2π·t + b(j, m)),
// sines(i, j·k + m) its sine.
void periodic_forward(const PeriodicPass& p) {
    const Index k = p.frequencies;
    const Index width = p.with_phase ? p.features * k : 2 * p.features * k;
    for (Index i = 0; i < p.rows; ++i)
        for (Index j = p.first; j < p.last; ++j) {
            const float x = p.x[i * p.x_stride + j];
            const float* __restrict c = p.c + j * k;
            if (p.with_phase) {
                const Phase* __restrict phase = p.phases + j * k;
                float* __restrict out = p.out + i * width + j * k;
                float* __restrict sines = p.sines + i * width + j * k;
                for (Index m = 0; m < k; ++m) {
                    const CosSin angle = cos_sin_turns(c[m] * x, phase[m]);
                    out[m] = static_cast<float>(angle.cos);
                    sines[m] = static_cast<float>(angle.sin);
                }
            } else {
                float* __restrict out = p.out + i * width + j * 2 * k;
                for (Index m = 0; m < k; ++m) {
                    const CosSin angle = cos_sin_turns(c[m] * x, Phase{});
                    out[m] = static_cast<float>(angle.cos);
                    out[k + m] = static_cast<float>(angle.sin);
                }
            }
        }
}

// The angle's gradient d = (−sin·g_cos + cos·g_sin)·2π, or with phases
// d = −sin·g (the phase's own) and d·2π; then c_grad(j, m) += d·2π·x(i, j)
// over the rows in order, x_grad(i, j) += Σₘ d·2π·c(j, m) in order of m.
void periodic_backward(const PeriodicPass& p) {
    const Index k = p.frequencies;
    const Index width = p.with_phase ? p.features * k : 2 * p.features * k;
    for (Index i = 0; i < p.rows; ++i)
        for (Index j = p.first; j < p.last; ++j) {
            const float x = p.x[i * p.x_stride + j];
            const float* __restrict c = p.c + j * k;
            float sum = 0.0f;
            for (Index m = 0; m < k; ++m) {
                float turn;  // the gradient of the angle in turns: 2π times the angle's
                if (p.with_phase) {
                    const Index at = i * width + j * k + m;
                    const float d = -p.sines[at] * p.g[at];
                    if (p.phase_grad) p.phase_grad[j * k + m] += d;
                    turn = d * two_pi;
                } else {
                    const Index at = i * width + j * 2 * k + m;
                    turn = (p.out[at] * p.g[at + k] - p.out[at + k] * p.g[at]) * two_pi;
                }
                if (p.c_grad) p.c_grad[j * k + m] += turn * x;
                sum += turn * c[m];
            }
            if (p.x_grad) p.x_grad[i * p.x_stride + j] += sum;
        }
}

// ---- scales per column ----------------------------------------------------------

void scale_columns_forward(const float* __restrict x, const float* __restrict s, float* __restrict out, Index rows,
                           Index cols, Index stride) {
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < cols; ++j) out[i * stride + j] = x[i * stride + j] * s[j];
}

void scale_columns_backward(const float* __restrict x, const float* __restrict s, const float* __restrict g,
                            float* __restrict x_grad, float* __restrict s_grad, Index rows, Index cols, Index stride) {
    for (Index i = 0; i < rows; ++i) {
        const float* __restrict g_row = g + i * stride;
        if (x_grad)
            for (Index j = 0; j < cols; ++j) x_grad[i * stride + j] += g_row[j] * s[j];
        if (s_grad)
            for (Index j = 0; j < cols; ++j) s_grad[j] += g_row[j] * x[i * stride + j];
    }
}

void scale_add_bias(float* __restrict out, float factor, const float* __restrict bias, Index rows, Index cols) {
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < cols; ++j) out[i * cols + j] = out[i * cols + j] * factor + bias[j];
}

void scaled_copy(float* __restrict dst, const float* __restrict src, float factor, Index size) {
    for (Index i = 0; i < size; ++i) dst[i] = src[i] * factor;
}

}  // namespace
}  // namespace velora
