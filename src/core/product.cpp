#include "core/product.hpp"

#include <omp.h>

#include <algorithm>
#include <exception>

namespace velora {

namespace {

// Below this many multiply-adds a product runs on the calling thread alone:
// waking a second thread costs more than it saves.
constexpr double min_parallel_multiply_adds = 1.0e6;

// Column blocks start on a multiple of this many floats, so every thread's
// block of a row-major destination stays aligned for the vector kernels.
constexpr Eigen::Index column_alignment = 16;

struct Span {
    Eigen::Index start, size;
};

// Eigen's blocked kernel packs its operands into two buffers per product and,
// left to itself, takes them from the heap once they pass its stack limit: a
// malloc and free per product, which in a worker thread's arena means fresh
// pages faulted in every time (it halved the speed of medium layers). Here
// each thread keeps its buffers and reuses them; they only ever grow.
class ScratchBlocking : public Eigen::internal::level3_blocking<float, float> {
public:
    // The blocking Eigen itself would choose for a row-major destination.
    ScratchBlocking(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth) {
        m_mc = cols;
        m_nc = rows;
        m_kc = depth;
        Eigen::internal::computeProductBlockingSizes<float, float, 1>(m_kc, m_mc, m_nc, Eigen::Index(1));
        const Eigen::Index size_a = align(m_kc * m_mc), size_b = m_kc * m_nc;
        float* buffer = scratch(size_a + size_b);
        m_blockA = buffer;
        m_blockB = buffer + size_a;
    }

private:
    static Eigen::Index align(Eigen::Index floats) { return (floats + 15) / 16 * 16; }

    static float* scratch(Eigen::Index floats) {
        thread_local Eigen::Matrix<float, Eigen::Dynamic, 1> buffer;
        if (buffer.size() < floats) buffer.resize(floats);
        return buffer.data();
    }
};

// Where Eigen would use its blocked kernel (not a matrix-vector or a small
// coefficient-wise product), the same kernel with the same blocking, so the
// result is bit for bit Eigen's. `*_order` say how each operand is stored.
bool uses_blocked_kernel(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth) {
    return rows > 1 && cols > 1 && depth > 0 && rows + cols + depth >= EIGEN_GEMM_TO_COEFFBASED_THRESHOLD;
}

template <int lhs_order, int rhs_order>
void add_blocked_product(float* result, Eigen::Index result_stride, Eigen::Index rows, Eigen::Index cols,
                         Eigen::Index depth, const float* lhs, Eigen::Index lhs_stride, const float* rhs,
                         Eigen::Index rhs_stride) {
    ScratchBlocking blocking(rows, cols, depth);
    Eigen::internal::general_matrix_matrix_product<Eigen::Index, float, lhs_order, false, float, rhs_order, false,
                                                   Eigen::RowMajor, 1>::run(rows, cols, depth, lhs, lhs_stride, rhs,
                                                                            rhs_stride, result, 1, result_stride, 1.0f,
                                                                            blocking);
}

// The part of [0, extent) that thread `t` of `threads` computes: contiguous,
// as even as the alignment allows, and a pure function of the shape and the
// thread count, so results are the same on every run.
Span share(Eigen::Index extent, int t, int threads, Eigen::Index alignment) {
    const Eigen::Index units = (extent + alignment - 1) / alignment;
    const Eigen::Index begin = std::min(extent, units * t / threads * alignment);
    const Eigen::Index end = std::min(extent, units * (t + 1) / threads * alignment);
    return {begin, end - begin};
}

// Splits the destination of a product into one block of rows or columns per
// thread and has each thread compute its block with the single-threaded
// kernel. Compared with the library's own threading this starts the threads
// once per product, not once per panel, and duplicates only the packing of the
// smaller operand. `block(rows, cols)` computes the block given as two spans;
// The dimension to split is chosen from the shape.
template <typename Block>
void run_product(Eigen::Index rows, Eigen::Index depth, Eigen::Index cols, Block&& block) {
    const double multiply_adds = static_cast<double>(rows) * static_cast<double>(depth) * static_cast<double>(cols);
    const int threads = omp_get_max_threads();
    if (threads == 1 || omp_in_parallel()) {
        block(Span{0, rows}, Span{0, cols});
        return;
    }
    if (multiply_adds < min_parallel_multiply_adds) {
        // Eigen would thread this product by its own, much lower threshold;
        // capping the calling thread's team size keeps it on this thread.
        struct RestoreThreads {
            int threads;
            ~RestoreThreads() { omp_set_num_threads(threads); }
        } restore{threads};
        omp_set_num_threads(1);
        block(Span{0, rows}, Span{0, cols});
        return;
    }
    // Split the longer side of the destination: each thread then re-packs only
    // the operand that runs along the shorter one.
    const bool split_rows = rows >= cols;
    // An exception must not leave a parallel region; the first one is carried out.
    std::exception_ptr failure;
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        const int team = omp_get_num_threads();
        try {
            if (split_rows) {
                const Span part = share(rows, t, team, 1);
                if (part.size > 0) block(part, Span{0, cols});
            } else {
                const Span part = share(cols, t, team, column_alignment);
                if (part.size > 0) block(Span{0, rows}, part);
            }
        } catch (...) {
#pragma omp critical(brevix_product_failure)
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Inside a parallel region Eigen runs every product on the calling thread, so
// each block below is computed by one thread with the serial kernel.

void product_assign(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    run_product(lhs.rows(), lhs.cols(), rhs.cols(), [&](Span r, Span c) {
        auto part = dst.block(r.start, c.start, r.size, c.size);
        if (!uses_blocked_kernel(r.size, c.size, lhs.cols())) {
            part.noalias() = lhs.middleRows(r.start, r.size) * rhs.middleCols(c.start, c.size);
            return;
        }
        part.setZero();
        add_blocked_product<Eigen::RowMajor, Eigen::RowMajor>(
            part.data(), dst.cols(), r.size, c.size, lhs.cols(), lhs.data() + r.start * lhs.outerStride(),
            lhs.outerStride(), rhs.data() + c.start, rhs.outerStride());
    });
}

void product_add_rhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    run_product(lhs.rows(), lhs.cols(), rhs.rows(), [&](Span r, Span c) {
        auto part = dst.block(r.start, c.start, r.size, c.size);
        if (!uses_blocked_kernel(r.size, c.size, lhs.cols())) {
            part.noalias() += lhs.middleRows(r.start, r.size) * rhs.middleRows(c.start, c.size).transpose();
            return;
        }
        // Rows of the right operand, read as columns of its transpose.
        add_blocked_product<Eigen::RowMajor, Eigen::ColMajor>(
            part.data(), dst.cols(), r.size, c.size, lhs.cols(), lhs.data() + r.start * lhs.outerStride(),
            lhs.outerStride(), rhs.data() + c.start * rhs.outerStride(), rhs.outerStride());
    });
}

void product_add_lhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    run_product(lhs.cols(), lhs.rows(), rhs.cols(), [&](Span r, Span c) {
        auto part = dst.block(r.start, c.start, r.size, c.size);
        if (!uses_blocked_kernel(r.size, c.size, lhs.rows())) {
            part.noalias() += lhs.middleCols(r.start, r.size).transpose() * rhs.middleCols(c.start, c.size);
            return;
        }
        // Columns of the left operand, read as rows of its transpose.
        add_blocked_product<Eigen::ColMajor, Eigen::RowMajor>(
            part.data(), dst.cols(), r.size, c.size, lhs.rows(), lhs.data() + r.start, lhs.outerStride(),
            rhs.data() + c.start, rhs.outerStride());
    });
}

}  // namespace velora
