// Times each activation rule's forward and backward pass on the tape, plain and
// in the parametric form, on one batch (256 x 512 unless given), and prints the
// median nanoseconds per element of each as one JSON object per line.
// bench/activations.py runs it at 1 thread and at every thread, beside
// PyTorch's own functions. The pool takes its thread count from OMP_NUM_THREADS.
#include "core/parallel.hpp"
#include "core/tape.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using Clock = std::chrono::steady_clock;
using velora::Activation;

namespace {

struct Rule {
    const char* name;
    Activation rule;
    float alpha;
};

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Median seconds of forward and of backward over `repeats` passes, after a few to warm up.
std::pair<double, double> time_passes(const Rule& r, bool parametric, const velora::Matrix& x, const velora::Matrix& g,
                                      int repeats) {
    velora::Node input(x, true), mix(velora::Matrix::Constant(1, x.cols(), 0.75f), true);
    velora::Tape tape(true);
    std::vector<double> forward, backward;
    for (int k = 0; k < repeats + 5; ++k) {
        const Clock::time_point start = Clock::now();
        velora::Node* out = tape.activation(&input, r.rule, r.alpha, parametric ? &mix : nullptr);
        const Clock::time_point middle = Clock::now();
        out->grad = g;
        const Clock::time_point before_backward = Clock::now();
        tape.backward();
        const Clock::time_point end = Clock::now();
        tape.reset();
        if (k < 5) continue;
        forward.push_back(std::chrono::duration<double>(middle - start).count());
        backward.push_back(std::chrono::duration<double>(end - before_backward).count());
    }
    return {median(forward), median(backward)};
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 256;
    const int cols = argc > 2 ? std::atoi(argv[2]) : 512;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 200;
    const velora::FixedFloatingPointMode fixed_mode;
    std::mt19937 rng(1);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    velora::Matrix x(rows, cols), g(rows, cols);
    for (Eigen::Index k = 0; k < x.size(); ++k) x.data()[k] = normal(rng);
    for (Eigen::Index k = 0; k < g.size(); ++k) g.data()[k] = normal(rng);
    const Rule rules[] = {{"relu", Activation::relu, 0.0f}, {"leaky_relu", Activation::leaky_relu, 0.01f},
                          {"tanh", Activation::tanh, 0.0f}, {"sigmoid", Activation::sigmoid, 0.0f},
                          {"gelu", Activation::gelu, 0.0f}, {"silu", Activation::silu, 0.0f},
                          {"selu", Activation::selu, 0.0f}, {"mish", Activation::mish, 0.0f}};
    const double elements = static_cast<double>(x.size());
    time_passes(rules[4], false, x, g, repeats);  // wakes the pool's workers
    for (const Rule& r : rules)
        for (const bool parametric : {false, true}) {
            const auto [forward, backward] = time_passes(r, parametric, x, g, repeats);
            std::printf(
                "{\"rule\": \"%s\", \"parametric\": %s, \"threads\": %d, \"forward_ns\": %.4f, "
                "\"backward_ns\": %.4f}\n",
                r.name, parametric ? "true" : "false", velora::thread_count(), forward / elements * 1e9,
                backward / elements * 1e9);
        }
}
