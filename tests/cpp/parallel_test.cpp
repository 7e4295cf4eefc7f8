// The thread pool behind the products: every task runs exactly once, failures
// reach the caller, and several callers (one inside another's task, or on
// other threads) each get all their own tasks done.
#include "core/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velora {
namespace {

// Each task adds its index + 1 into its own slot; a slot holding anything else
// shows a task that ran twice or never.
struct Tally {
    explicit Tally(std::size_t count) : slots(count) {}
    void operator()(std::size_t index) { slots[index].fetch_add(index + 1, std::memory_order_relaxed); }
    bool each_ran_once() const {
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (slots[i].load() != i + 1) return false;
        return true;
    }
    std::vector<std::atomic<std::size_t>> slots;
};

TEST(Parallel, RunsEveryTaskExactlyOnce) {
    for (std::size_t count : {0u, 1u, 2u, 7u, 1000u}) {
        for (int repeat = 0; repeat < 20; ++repeat) {
            Tally tally(count);
            run_tasks(count, tally);
            ASSERT_TRUE(tally.each_ran_once()) << count << " tasks, repeat " << repeat;
        }
    }
}

TEST(Parallel, CarriesTheFirstFailureToTheCallerAfterTheRestHaveRun) {
    constexpr std::size_t count = 64;
    std::vector<std::atomic<int>> ran(count);
    auto task = [&](std::size_t index) {
        ran[index] = 1;
        if (index % 10 == 3) throw std::runtime_error("task " + std::to_string(index) + " failed");
    };
    EXPECT_THROW(run_tasks(count, task), std::runtime_error);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(ran[i], 1) << i;
    // The pool is usable afterwards.
    Tally tally(100);
    run_tasks(100, tally);
    EXPECT_TRUE(tally.each_ran_once());
}

TEST(Parallel, TasksMayRunTasksOfTheirOwn) {
    constexpr std::size_t outer = 8, inner = 50;
    std::vector<Tally> tallies;
    tallies.reserve(outer);
    for (std::size_t i = 0; i < outer; ++i) tallies.emplace_back(inner);
    auto task = [&](std::size_t index) { run_tasks(inner, tallies[index]); };
    run_tasks(outer, task);
    for (const Tally& tally : tallies) EXPECT_TRUE(tally.each_ran_once());
}

TEST(Parallel, CallersOnSeveralThreadsEachGetTheirTasksDone) {
    constexpr int callers = 4, jobs = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&] {
            for (int j = 0; j < jobs; ++j) {
                Tally tally(static_cast<std::size_t>(j % 37));
                run_tasks(tally.slots.size(), tally);
                if (!tally.each_ran_once()) ++failures;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(Parallel, ThreadWorkspaceIsAlignedAndPrivateToTheThread) {
    float* mine = thread_workspace();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mine) % 64, 0u);
    EXPECT_EQ(thread_workspace(), mine);
    float* other = nullptr;
    std::thread([&] { other = thread_workspace(); }).join();
    EXPECT_NE(other, mine);
}

// Subnormal results are zero inside the scope on the calling thread and on
// every worker, whichever runs a task, and the caller's own mode comes back.
TEST(Parallel, SubnormalsFlushToZeroInsideTheScopeOnEveryThread) {
    volatile float tiny = 1e-30f, scale = 1e-10f;  // the product, 1e-40, is subnormal
    ASSERT_NE(tiny * scale, 0.0f);
    {
        const FlushSubnormals flushed;
        EXPECT_EQ(tiny * scale, 0.0f);
        std::vector<float> products(64, -1.0f);
        auto task = [&](std::size_t i) {
            volatile float t = tiny;
            products[i] = t * scale;
        };
        run_tasks(products.size(), task);
        for (const float product : products) EXPECT_EQ(product, 0.0f);
    }
    EXPECT_NE(tiny * scale, 0.0f);
}

}  // namespace
}  // namespace velora
