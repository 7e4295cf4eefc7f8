// Prints the float matrix-product rate of this build (same flags, same Eigen,
// same threading policy as the engine), for the benchmark's reference line.
#include "core/product.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 256;
    const int depth = argc > 2 ? std::atoi(argv[2]) : 1024;
    const int cols = argc > 3 ? std::atoi(argv[3]) : 1024;
    const velora::Matrix a = velora::Matrix::Random(rows, depth);
    const velora::Matrix b = velora::Matrix::Random(depth, cols);
    velora::Matrix c(rows, cols);

    std::vector<double> seconds;
    for (int repeat = 0; repeat < 25; ++repeat) {
        const auto start = std::chrono::steady_clock::now();
        velora::product_assign(c, a, b);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    const double flops = 2.0 * rows * depth * cols;
    std::printf("%d %d %d threads=%d gflops=%.2f\n", rows, depth, cols, omp_get_max_threads(),
                flops / seconds[seconds.size() / 2] / 1e9);
    return c(0, 0) == 12345.0f;  // keeps the product from being optimised away
}
