#include "core/product.hpp"

#include <omp.h>

namespace velora {

namespace {

// Eigen splits any product above roughly 50000 multiply-adds over every OpenMP
// thread, but waking a second thread costs several microseconds here, more
// than a small product takes on one core. Products below this size run on the
// calling thread alone; the split is a pure function of the shape, so results
// stay the same from run to run.
constexpr double min_parallel_multiply_adds = 4.0e6;

// Runs `product` with the calling thread's OpenMP team size capped at one when
// the product is too small to gain from a second thread. The cap is the calling
// thread's own setting, so concurrent callers do not disturb each other.
template <typename Product>
void run_product(Eigen::Index rows, Eigen::Index depth, Eigen::Index cols, Product&& product) {
    const double multiply_adds = static_cast<double>(rows) * static_cast<double>(depth) * static_cast<double>(cols);
    const int threads = omp_get_max_threads();
    if (threads == 1 || multiply_adds >= min_parallel_multiply_adds) {
        product();
        return;
    }
    struct RestoreThreads {
        int threads;
        ~RestoreThreads() { omp_set_num_threads(threads); }
    } restore{threads};
    omp_set_num_threads(1);
    product();
}

}  // namespace

void product_assign(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    run_product(lhs.rows(), lhs.cols(), rhs.cols(), [&] { dst.noalias() = lhs * rhs; });
}

void product_add_rhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    run_product(lhs.rows(), lhs.cols(), rhs.rows(), [&] { dst.noalias() += lhs * rhs.transpose(); });
}

void product_add_lhs_transposed(Matrix& dst, const Eigen::Ref<const Matrix>& lhs, const Eigen::Ref<const Matrix>& rhs) {
    run_product(lhs.cols(), lhs.rows(), rhs.cols(), [&] { dst.noalias() += lhs.transpose() * rhs; });
}

}  // namespace velora
