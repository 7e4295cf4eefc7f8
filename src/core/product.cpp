#include "core/product.hpp"

#include <omp.h>

#include <algorithm>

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
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        const int team = omp_get_num_threads();
        if (split_rows) {
            const Span part = share(rows, t, team, 1);
            if (part.size > 0) block(part, Span{0, cols});
        } else {
            const Span part = share(cols, t, team, column_alignment);
            if (part.size > 0) block(Span{0, rows}, part);
        }
    }
}

}  // namespace

// Inside a parallel region Eigen runs every product on the calling thread, so
// each block below is computed by one thread with the serial kernel.

void product_assign(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    run_product(lhs.rows(), lhs.cols(), rhs.cols(), [&](Span r, Span c) {
        dst.block(r.start, c.start, r.size, c.size).noalias() =
            lhs.middleRows(r.start, r.size) * rhs.middleCols(c.start, c.size);
    });
}

void product_add_rhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    run_product(lhs.rows(), lhs.cols(), rhs.rows(), [&](Span r, Span c) {
        dst.block(r.start, c.start, r.size, c.size).noalias() +=
            lhs.middleRows(r.start, r.size) * rhs.middleRows(c.start, c.size).transpose();
    });
}

void product_add_lhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    run_product(lhs.cols(), lhs.rows(), rhs.cols(), [&](Span r, Span c) {
        dst.block(r.start, c.start, r.size, c.size).noalias() +=
            lhs.middleCols(r.start, r.size).transpose() * rhs.middleCols(c.start, c.size);
    });
}

}  // namespace velora
