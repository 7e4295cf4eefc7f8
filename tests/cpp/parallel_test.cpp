// The thread pool behind the products: every task runs exactly once, failures
// reach the caller, several callers (one inside another's task, or on other
// threads) each get all their own tasks done, and every thread computes in the
// engine's one floating-point mode.
#include "core/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <cstdint>
#include <iterator>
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

// Back-to-back jobs of different sizes: a worker that is late for one job must
// never claim a task of the next one with the first one's counter (nor a task
// index the next job does not have). Each job's tasks check their index against
// their own job's count and tally themselves.
TEST(Parallel, BackToBackJobsOfDifferentSizesRunExactlyTheirOwnTasks) {
    constexpr std::size_t counts[] = {2, 37, 3, 1000, 5, 64, 2, 9, 300, 4};
    std::atomic<int> out_of_range{0};
    for (int round = 0; round < 3000; ++round) {
        const std::size_t count = counts[round % std::size(counts)];
        Tally tally(count);
        auto task = [&](std::size_t index) {
            if (index >= count)
                ++out_of_range;
            else
                tally(index);
        };
        run_tasks(count, task);
        ASSERT_EQ(out_of_range.load(), 0) << "round " << round << ", " << count << " tasks";
        ASSERT_TRUE(tally.each_ran_once()) << "round " << round << ", " << count << " tasks";
    }
}

// What a thread computes inside the scope, and after it: 1/3 rounded, and a
// subnormal product (1e-30 × 1e-10 = 1e-40).
struct Results {
    float third, subnormal;
};
Results compute() {
    volatile float one = 1.0f, three = 3.0f, tiny = 1e-30f, scale = 1e-10f;
    return {one / three, tiny * scale};
}
constexpr float third_to_nearest = 0x1.555556p-2f, third_toward_zero = 0x1.555554p-2f;

// Inside the scope every thread, the caller and whichever worker runs a task,
// rounds to nearest and flushes subnormals to zero, whatever the caller's mode
// was; the caller's own mode comes back after it.
TEST(Parallel, InsideTheFixedModeEveryThreadRoundsToNearestAndFlushesSubnormals) {
    struct Case {
        int caller_rounding;
        float third_outside;
    };
    for (const Case c : {Case{FE_TONEAREST, third_to_nearest}, Case{FE_TOWARDZERO, third_toward_zero},
                         Case{FE_DOWNWARD, third_toward_zero}}) {
        ASSERT_EQ(std::fesetround(c.caller_rounding), 0);
        EXPECT_EQ(compute().third, c.third_outside);
        ASSERT_NE(compute().subnormal, 0.0f);
        {
            const FixedFloatingPointMode fixed_mode;
            EXPECT_EQ(compute().third, third_to_nearest) << c.caller_rounding;
            EXPECT_EQ(compute().subnormal, 0.0f);
            std::vector<Results> results(64, Results{-1.0f, -1.0f});
            auto task = [&](std::size_t i) { results[i] = compute(); };
            run_tasks(results.size(), task);
            for (const Results& r : results) {
                EXPECT_EQ(r.third, third_to_nearest) << c.caller_rounding;
                EXPECT_EQ(r.subnormal, 0.0f);
            }
        }
        EXPECT_EQ(std::fegetround(), c.caller_rounding);
        EXPECT_EQ(compute().third, c.third_outside);
        EXPECT_NE(compute().subnormal, 0.0f);
    }
    std::fesetround(FE_TONEAREST);
}

}  // namespace
}  // namespace velora
