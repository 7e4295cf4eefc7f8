// The thread pool behind the products: every task runs exactly once, failures
// reach the caller, several callers (one inside another's task, or on other
// threads) each get all their own tasks done, tasks really run on the workers,
// every thread computes in the engine's one floating-point mode, a child made
// by fork() has workers of its own, a new thread count takes effect at the
// next job, the pool counts what it did, and a stall sends jobs to one thread
// only briefly.
#include "core/parallel.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velora {
namespace {

using test::in_a_forked_child;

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

// Sets the thread count for the scope and puts the previous one back after it.
class ThreadCount {
public:
    explicit ThreadCount(int threads) : previous_(thread_count()) { set_thread_count(threads); }
    ~ThreadCount() { set_thread_count(previous_); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

private:
    int previous_;
};

// On the pool's threads and on the caller alone, as with one thread.
TEST(Parallel, CarriesTheFirstFailureToTheCallerAfterTheRestHaveRun) {
    for (const int threads : {thread_count(), 1}) {
        const ThreadCount scope(threads);
        constexpr std::size_t count = 64;
        std::vector<std::atomic<int>> ran(count);
        auto task = [&](std::size_t index) {
            ran[index] = 1;
            if (index % 10 == 3) throw std::runtime_error("task " + std::to_string(index) + " failed");
        };
        EXPECT_THROW(run_tasks(count, task), std::runtime_error) << threads << " threads";
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(ran[i], 1) << i << ", " << threads << " threads";
        // The pool is usable afterwards.
        Tally tally(100);
        run_tasks(100, tally);
        EXPECT_TRUE(tally.each_ran_once()) << threads << " threads";
    }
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

// Tasks that each wait, up to a shared deadline, until a task has started on
// the caller's thread and another on a worker. There is one task more than the
// pool has workers, so however fast the workers claim, those waiting in theirs
// leave one for the caller. What each task computed (in the mode of the thread
// that ran it) is kept.
struct Meeting {
    struct Ran {
        bool on_caller = false;
        Results results = {};
        bool met = false;  // the other side had started by the time it stopped waiting
    };

    Meeting() : ran(static_cast<std::size_t>(thread_count())) {}

    void operator()(std::size_t i) {
        const bool on_caller = std::this_thread::get_id() == caller;
        ran[i].on_caller = on_caller;
        ran[i].results = compute();
        (on_caller ? caller_started : worker_started).store(true);
        const std::atomic<bool>& other_side = on_caller ? worker_started : caller_started;
        while (!other_side.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        ran[i].met = other_side.load();
    }
    // Every task saw the other side start: the first task to start saw it while
    // it was still running, so a worker and the caller ran tasks at once.
    bool held() const {
        return std::all_of(ran.begin(), ran.end(), [](const Ran& r) { return r.met; });
    }

    const std::thread::id caller = std::this_thread::get_id();
    const std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::atomic<bool> caller_started{false}, worker_started{false};
    std::vector<Ran> ran;
};

// A meeting held through run_tasks, or the last one tried when a few did not:
// a pool that met a stalled worker runs its jobs alone for a while.
std::unique_ptr<Meeting> meet_a_worker() {
    std::unique_ptr<Meeting> meeting;
    for (int attempt = 0; attempt < 5; ++attempt) {
        meeting = std::make_unique<Meeting>();
        run_tasks(meeting->ran.size(), *meeting);
        if (meeting->held()) break;
    }
    return meeting;
}

TEST(Parallel, AWorkerRunsATaskWhileTheCallerRunsAnother) {
    if (thread_count() < 2) GTEST_SKIP() << "one thread: the caller runs every task";
    EXPECT_TRUE(meet_a_worker()->held());
}

// The parent's workers do not exist in a child: the child starts a pool of its
// own, whose worker meets the child's caller.
TEST(Parallel, AChildForkedAfterThePoolExistsHasWorkersOfItsOwn) {
    if (thread_count() < 2) GTEST_SKIP() << "one thread: the caller runs every task";
    ASSERT_TRUE(meet_a_worker()->held());
    EXPECT_EQ(in_a_forked_child([] { return meet_a_worker()->held() ? 0 : 1; }), 0);
}

// Workers set the engine's mode themselves, at their start: a pool made by a
// thread that rounds toward zero and keeps subnormals, outside any fixed-mode
// scope, still has workers that round to nearest and flush subnormals. The
// caller's own task, outside the scope, computes in the caller's mode. (In a
// child, whose pool is made by the child's first product.)
TEST(Parallel, WorkersComputeInTheFixedModeWhateverModeThePoolWasMadeIn) {
    if (thread_count() < 2) GTEST_SKIP() << "one thread: no worker to look at";
    const int status = in_a_forked_child([] {
        std::fesetround(FE_TOWARDZERO);
        const std::unique_ptr<Meeting> meeting = meet_a_worker();
        if (!meeting->held()) return 1;
        for (const Meeting::Ran& task : meeting->ran) {
            const Results& r = task.results;
            if (task.on_caller && (r.third != third_toward_zero || r.subnormal == 0.0f)) return 2;
            if (!task.on_caller && (r.third != third_to_nearest || r.subnormal != 0.0f)) return 3;
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << "1: no worker met the caller; 2: the caller's mode did not hold; 3: the worker's "
                            "mode was not the engine's";
}

// The pool's counts, which profiles read: a job of one thread is run alone, one
// of several threads is shared, and the caller's own tasks are among its tasks.
TEST(Parallel, PoolCountsTellJobsRunAloneFromJobsShared) {
    const int status = in_a_forked_child([] {
        Tally tally(16);
        {
            const ThreadCount one(1);
            const PoolCounts before = pool_counts();
            run_tasks(16, tally);
            const PoolCounts after = pool_counts();
            if (after.alone_jobs != before.alone_jobs + 1 || after.shared_jobs != before.shared_jobs) return 1;
        }
        if (thread_count() < 2) return 0;
        const PoolCounts before = pool_counts();
        run_tasks(16, tally);
        const PoolCounts after = pool_counts();
        if (after.shared_jobs != before.shared_jobs + 1 || after.shared_tasks != before.shared_tasks + 16) return 2;
        if (after.caller_tasks - before.caller_tasks > 16) return 3;
        return 0;
    });
    EXPECT_EQ(status, 0) << "1: one thread's job was not counted alone; 2: a shared job or its tasks were not "
                            "counted; 3: the caller ran more tasks than the job had";
}

// A worker stalled (its task takes far longer than the caller's) sends the
// next jobs to the caller alone, and a lone stall only briefly: 30 ms later,
// jobs are shared again, where a fixed while of 100 ms would still run them alone.
TEST(Parallel, ALoneStallSendsJobsToOneThreadOnlyBriefly) {
    if (thread_count() < 2) GTEST_SKIP() << "one thread: no worker to stall";
    const int status = in_a_forked_child([] {
        if (!meet_a_worker()->held()) return 1;
        // A meeting's caller waits for a worker to start, which may count as a
        // stall: past the longest while alone, the next stall is a lone one.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const std::thread::id caller = std::this_thread::get_id();
        // The caller's tasks take 100 µs, long enough for a worker to take one.
        auto stall = [caller](std::size_t) {
            if (std::this_thread::get_id() != caller) return std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        const PoolCounts before = pool_counts();
        run_tasks(64, stall);
        const PoolCounts stalled = pool_counts();
        if (stalled.stalls <= before.stalls) return 2;
        Tally tally(8);
        run_tasks(8, tally);
        if (pool_counts().alone_jobs != stalled.alone_jobs + 1) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const PoolCounts later = pool_counts();
        run_tasks(8, tally);
        return pool_counts().shared_jobs == later.shared_jobs + 1 ? 0 : 4;
    });
    EXPECT_EQ(status, 0) << "1: no worker met the caller; 2: the stall was not seen; 3: the next job was shared; "
                            "4: jobs were still run alone 30 ms after a lone stall";
}

// The threads of this process, as the kernel lists them.
std::size_t process_threads() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// The threads that ran the tasks of many jobs of many tasks each.
std::set<std::thread::id> threads_of_jobs() {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    auto task = [&](std::size_t) {
        const std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
    };
    for (int job = 0; job < 200; ++job) run_tasks(64, task);
    return threads;
}

// The count this process may take at most: its CPUs (the test machines set no quota).
int cpus_allowed() {
    cpu_set_t allowed;
    EXPECT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    return CPU_COUNT(&allowed);
}

// Fewer threads: the next job ends the workers beyond the count, and no task
// runs on them; more: it starts new ones, which take tasks.
TEST(Parallel, ANewThreadCountTakesEffectAtTheNextJob) {
    const int cpus = cpus_allowed();
    if (cpus < 2) GTEST_SKIP() << "one CPU: one thread is all there is";
    const ThreadCount all(cpus);
    threads_of_jobs();
    const std::size_t with_all = process_threads();
    for (const int threads : {1, 2}) {
        if (threads == cpus) continue;
        const ThreadCount fewer(threads);
        EXPECT_EQ(thread_count(), threads);
        const std::set<std::thread::id> ran = threads_of_jobs();
        EXPECT_LE(ran.size(), static_cast<std::size_t>(threads));
        EXPECT_EQ(ran.count(std::this_thread::get_id()), 1u);
        EXPECT_EQ(process_threads(), with_all - static_cast<std::size_t>(cpus - threads)) << threads;
        if (threads > 1) {
            EXPECT_TRUE(meet_a_worker()->held());
        }
    }
    threads_of_jobs();
    EXPECT_EQ(process_threads(), with_all);
    EXPECT_TRUE(meet_a_worker()->held());
}

TEST(Parallel, TheThreadCountIsAtLeastOneAndAtMostTheCpus) {
    const int cpus = cpus_allowed();
    const ThreadCount scope(1);
    for (const int asked : {cpus, cpus + 1, 1 << 20}) {
        set_thread_count(asked);
        EXPECT_EQ(thread_count(), cpus) << asked;
    }
    for (const int refused : {0, -1}) {
        EXPECT_THROW(set_thread_count(refused), std::invalid_argument) << refused;
        EXPECT_EQ(thread_count(), cpus) << refused;
    }
    set_thread_count(1);
    EXPECT_EQ(thread_count(), 1);
}

}  // namespace
}  // namespace velora
