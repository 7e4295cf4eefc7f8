// Prints the float matrix-product rate of this build (same flags, kernels and
// threads as the engine) and its fraction of the machine's FMA peak.
//   product_rate [rows depth cols [rounds [kind]]]
// kind: assign (dst = a·b, the default), rhs_transposed (dst += a·bᵀ),
// lhs_transposed (dst += aᵀ·b), or eigen: Eigen's own a·b on one thread, with
// its own blocking and summation order, the order-free reference the
// contract's cost is measured against.
// Rounds alternate the peak probe and the product, so that a machine whose
// speed drifts affects both alike; the figures are medians over the rounds.
// gflops and fraction_of_peak use elapsed time; cpu_fraction divides by the
// CPU time of all the process's threads instead (waiting threads' polling
// included), which a machine shared with other work disturbs far less. The
// *_p90 figures are the upper decile over the rounds.
// The thread count is the engine's (OMP_NUM_THREADS, else the CPUs allowed).
#include "core/parallel.hpp"
#include "core/product.hpp"

#include "peak_probe.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}
double median(const std::vector<double>& values) { return quantile(values, 0.5); }

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 256;
    const int depth = argc > 2 ? std::atoi(argv[2]) : 1024;
    const int cols = argc > 3 ? std::atoi(argv[3]) : 1024;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 61;
    const std::string kind = argc > 5 ? argv[5] : "assign";
    const bool eigen = kind == "eigen";
    const int threads = eigen ? 1 : velora::thread_count();
    // Operands stored as each kind of product reads them.
    const velora::Matrix a =
        kind == "lhs_transposed" ? velora::Matrix::Random(depth, rows) : velora::Matrix::Random(rows, depth);
    const velora::Matrix b =
        kind == "rhs_transposed" ? velora::Matrix::Random(cols, depth) : velora::Matrix::Random(depth, cols);
    velora::Matrix c = velora::Matrix::Zero(rows, cols);
    auto product = [&] {
        if (eigen)
            c.noalias() = a * b;
        else if (kind == "rhs_transposed")
            velora::product_add_rhs_transposed(c, a, b);
        else if (kind == "lhs_transposed")
            velora::product_add_lhs_transposed(c, a, b);
        else
            velora::product_assign(c, a, b);
    };
    const double flops = 2.0 * rows * depth * cols;
    // About 5 ms of products per round, the probe about as long.
    const int repeats = std::max(1, static_cast<int>(0.005 * 100e9 / flops));

    product();  // warms the threads and their workspaces
    std::vector<double> peaks, rates, fractions, cpu_fractions;
    for (int round = 0; round < rounds; ++round) {
        const double peak = velora::bench::probe_peak_per_core(threads, 200'000);
        std::vector<double> seconds, cpu;
        for (int r = 0; r < repeats; ++r) {
            const double cpu_start = velora::bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
            const auto start = std::chrono::steady_clock::now();
            product();
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            cpu.push_back(velora::bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start);
        }
        const double rate = flops / median(seconds) / 1e9;
        peaks.push_back(peak);
        rates.push_back(rate);
        fractions.push_back(rate / (peak * threads));
        cpu_fractions.push_back(flops / median(cpu) / 1e9 / peak);
    }
    // The upper decile of the rounds shows the rate when the machine leaves the
    // process alone; the median, what a busy shared machine gives.
    // gflops comes last: the benchmark reads the number after "gflops=".
    std::printf(
        "%s %d %d %d threads=%d peak_per_core=%.2f fraction_of_peak=%.3f cpu_fraction=%.3f "
        "fraction_of_peak_p90=%.3f cpu_fraction_p90=%.3f gflops=%.2f\n",
        kind.c_str(), rows, depth, cols, threads, median(peaks), median(fractions), median(cpu_fractions),
        quantile(fractions, 0.9), quantile(cpu_fractions, 0.9), median(rates));
    return c(0, 0) == 12345.0f;  // keeps the product from being optimised away
}
