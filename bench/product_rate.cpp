// Prints the float matrix-product rate of this build (same flags, kernels and
// threads as the engine) and its fraction of the machine's FMA peak.
//   product_rate [rows depth cols [rounds]]
// Rounds alternate the peak probe and the product, so that a machine whose
// speed drifts affects both alike; the figures are medians over the rounds.
// gflops and fraction_of_peak use elapsed time; cpu_fraction divides by the
// CPU time of all the process's threads instead (waiting threads' polling
// included), which a machine shared with other work disturbs far less.
// The thread count is the engine's (OMP_NUM_THREADS, else the CPUs allowed).
#include "core/parallel.hpp"
#include "core/product.hpp"

#include "peak_probe.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 256;
    const int depth = argc > 2 ? std::atoi(argv[2]) : 1024;
    const int cols = argc > 3 ? std::atoi(argv[3]) : 1024;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 41;
    const int threads = velora::thread_count();
    const velora::Matrix a = velora::Matrix::Random(rows, depth);
    const velora::Matrix b = velora::Matrix::Random(depth, cols);
    velora::Matrix c(rows, cols);
    const double flops = 2.0 * rows * depth * cols;
    // About 10 ms of products per round, the probe about as long.
    const int repeats = std::max(1, static_cast<int>(0.01 * 100e9 / flops));

    velora::product_assign(c, a, b);  // warms the threads and their workspaces
    std::vector<double> peaks, rates, fractions, cpu_fractions;
    for (int round = 0; round < rounds; ++round) {
        const double peak = velora::bench::probe_peak_per_core(threads, 400'000);
        std::vector<double> seconds, cpu;
        for (int r = 0; r < repeats; ++r) {
            const double cpu_start = velora::bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
            const auto start = std::chrono::steady_clock::now();
            velora::product_assign(c, a, b);
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            cpu.push_back(velora::bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start);
        }
        const double rate = flops / median(seconds) / 1e9;
        peaks.push_back(peak);
        rates.push_back(rate);
        fractions.push_back(rate / (peak * threads));
        cpu_fractions.push_back(flops / median(cpu) / 1e9 / peak);
    }
    std::printf("%d %d %d threads=%d gflops=%.2f peak_per_core=%.2f fraction_of_peak=%.3f cpu_fraction=%.3f\n", rows,
                depth, cols, threads, median(rates), median(peaks), median(fractions), median(cpu_fractions));
    return c(0, 0) == 12345.0f;  // keeps the product from being optimised away
}
