// Splits one training step of a dense network into its phases and prints the
// median time of each, to see where a step's time goes, and how many jobs a
// step hands to the pool's workers (and how many it ran alone, and the stalls
// that sent it to one thread). A network of one output trains on the squared
// error, any other on softmax cross-entropy. OMP_NUM_THREADS sets the threads.
#include "core/parallel.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/sequential.hpp"
#include "objectives/loss.hpp"
#include "optim/optimizer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    const int batch = argc > 1 ? std::atoi(argv[1]) : 64;
    if (sizes.size() < 2) sizes = {784, 256, 128, 10};

    velora::layers::Sequential network;
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
        if (i) network.add(std::make_shared<velora::layers::ReLULayer>());
        network.add(std::make_shared<velora::layers::DenseLayer>(sizes[i], sizes[i + 1]));
    }
    velora::core::Adam adam(0.001f);
    const std::vector<velora::Node*> params = network.parameters();
    adam.set_parameters(params);
    velora::core::SoftmaxCrossEntropyLoss cross_entropy;
    velora::core::MSELoss squared_error;
    velora::core::Loss& loss = sizes.back() == 1 ? static_cast<velora::core::Loss&>(squared_error) : cross_entropy;
    const velora::Matrix X = velora::Matrix::Random(batch, sizes.front());
    velora::Matrix Y = velora::Matrix::Zero(batch, sizes.back());
    for (int i = 0; i < batch; ++i) Y(i, i % sizes.back()) = 1.0f;

    velora::Tape tape(true);
    // "adam" updates the parameters and clears their gradients, as fit does.
    const char* names[] = {"copy", "forward", "loss", "backward", "adam", "reset"};
    std::vector<double> phase[6];
    constexpr int steps = 400, warm_up = 50;
    velora::PoolCounts before;
    for (int step = 0; step < steps; ++step) {
        if (step == warm_up) before = velora::pool_counts();
        Clock::time_point t[7];
        t[0] = Clock::now();
        velora::Node* input = tape.new_node(batch, sizes.front(), false);
        input->value = X;
        velora::Node* target = tape.new_node(batch, sizes.back(), false);
        target->value = Y;
        t[1] = Clock::now();
        velora::Node* prediction = network.forward(tape, input);
        t[2] = Clock::now();
        loss.compute(prediction, target->value);
        t[3] = Clock::now();
        tape.backward();
        t[4] = Clock::now();
        adam.step_and_clear_gradients();
        t[5] = Clock::now();
        tape.reset();
        t[6] = Clock::now();
        if (step >= warm_up)
            for (int k = 0; k < 6; ++k) phase[k].push_back(std::chrono::duration<double>(t[k + 1] - t[k]).count());
    }
    double total = 0;
    for (int k = 0; k < 6; ++k) {
        std::sort(phase[k].begin(), phase[k].end());
        const double median = phase[k][phase[k].size() / 2] * 1e6;
        total += median;
        std::printf("%-9s %8.1f us\n", names[k], median);
    }
    std::printf("%-9s %8.1f us  (%.0f samples/s)\n", "step", total, batch / total * 1e6);
    const velora::PoolCounts after = velora::pool_counts();
    const auto per_step = [&](std::uint64_t a, std::uint64_t b) {
        return static_cast<double>(a - b) / (steps - warm_up);
    };
    std::printf(
        "threads %d: per step %.1f jobs shared (%.1f tasks, %.1f of them run by the caller), %.1f run alone, "
        "%.2f workers woken; %.3f stalls\n",
        velora::thread_count(), per_step(after.shared_jobs, before.shared_jobs),
        per_step(after.shared_tasks, before.shared_tasks), per_step(after.caller_tasks, before.caller_tasks),
        per_step(after.alone_jobs, before.alone_jobs), per_step(after.wakeups, before.wakeups),
        per_step(after.stalls, before.stalls));
}
