#include "core/parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace velora {

namespace {

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

int threads_from_environment() {
    // OpenMP's variable, which users already set to size a program's threads;
    // of a nested list ("4,2") the first level counts.
    if (const char* text = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && value > 0) return static_cast<int>(std::min(value, 1024L));
    }
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

struct FreeFloats {
    void operator()(float* p) const { std::free(p); }
};

std::unique_ptr<float[], FreeFloats> new_workspace() {
    void* memory = std::aligned_alloc(64, workspace_floats * sizeof(float));
    if (!memory) throw std::bad_alloc();
    return std::unique_ptr<float[], FreeFloats>(static_cast<float*>(memory));
}

// How long an idle worker keeps polling for the next piece of work before it
// sleeps: long enough to span the gap between most products of a training
// step, short enough not to burn a core once training stops. A worker that
// sleeps between jobs also uses less of its core's share, so the kernel is
// less likely to deschedule it in the middle of a task when another process
// wants that core.
constexpr auto worker_spin = std::chrono::microseconds(50);
// How long a caller whose last tasks are held by workers polls before it
// starts yielding its core (to them, if they share it).
constexpr auto caller_spin = std::chrono::microseconds(50);
// Tasks of one job take about the same time. A caller that, after its own
// tasks, waits for a worker's task several times longer than its own tasks
// took has met a worker the kernel descheduled or slowed, because another
// process wants that core. It then runs every job alone for a while (the
// results are the same bits either way), so a busy neighbour costs the speed
// of one thread at most, not a stall per job.
// The margin keeps a worker's late wake-up (tens of microseconds) from counting:
// a core taken by another process costs a scheduler time slice, milliseconds.
// With a margin of 20 µs, idle two-thread training of a 784-256-128-10 network
// fell back to one thread often enough to lose about a tenth of its speed.
constexpr int stalled_tasks = 3;
constexpr auto stall_margin = std::chrono::microseconds(1000);
constexpr auto alone_after_stall = std::chrono::milliseconds(100);

// A child made by fork() has none of the workers: it runs everything itself.
std::atomic<bool> forked_child{false};

class Pool {
public:
    explicit Pool(int threads) {
        workers_.reserve(static_cast<std::size_t>(threads - 1));
        for (int t = 1; t < threads; ++t) workers_.emplace_back([this] { work(); });
        // Workers take their workspace before the pool is used, so no later
        // step sees their allocations.
        std::unique_lock<std::mutex> lock(mutex_);
        started_.wait(lock, [&] { return ready_ == workers_.size(); });
    }

    void run(std::size_t count, Task task, void* context) {
        if (count == 0) return;
        if (count == 1 || workers_.empty() || forked_child.load(std::memory_order_relaxed) || running_alone() ||
            busy_.exchange(true, std::memory_order_acquire)) {
            for (std::size_t i = 0; i < count; ++i) task(context, i);
            return;
        }
        task_.store(task, std::memory_order_relaxed);
        context_.store(context, std::memory_order_relaxed);
        count_.store(count, std::memory_order_release);
        finished_.store(0, std::memory_order_relaxed);
        job_ = job_ == 0xffffffffu ? 1 : job_ + 1;  // 32 bits, and never 0, which no worker has seen
        const std::uint64_t job = job_;
        claim_.store(job << 32, std::memory_order_seq_cst);  // publishes the job
        if (sleepers_.load(std::memory_order_seq_cst) > 0) {
            // Taking the lock orders this wake-up after any worker's last look
            // at the job number, so none goes to sleep past this job.
            { std::lock_guard<std::mutex> lock(mutex_); }
            wake_.notify_all();
        }
        const auto start = std::chrono::steady_clock::now();
        const std::size_t own_tasks = run_claimed(job);
        const auto waiting_since = std::chrono::steady_clock::now();
        wait_for_claimed_tasks(count);
        const auto waited_until = std::chrono::steady_clock::now();
        if (own_tasks > 0 &&
            waited_until - waiting_since > (waiting_since - start) * stalled_tasks / own_tasks + stall_margin)
            alone_until_.store((waited_until + alone_after_stall).time_since_epoch().count(),
                               std::memory_order_relaxed);
        // Close the job before the next one sets its count: a worker that read
        // this job's number just before and a later count just after could
        // otherwise claim a task of a job that never had it.
        claim_.store((job << 32) | 0xffffffffu, std::memory_order_seq_cst);
        std::exception_ptr failure = std::move(failure_);
        failure_ = nullptr;
        failed_.store(false, std::memory_order_relaxed);
        busy_.store(false, std::memory_order_release);
        if (failure) std::rethrow_exception(failure);
    }

private:
    bool running_alone() const {
        return std::chrono::steady_clock::now().time_since_epoch().count() <
               alone_until_.load(std::memory_order_relaxed);
    }

    // Claims the next task of job `job`; false once they are all claimed or
    // the job is over. A worker that arrives late finds another job number
    // and takes nothing, so a finished job can never be touched again.
    bool claim(std::uint64_t job, std::size_t& index) {
        std::uint64_t current = claim_.load(std::memory_order_acquire);
        for (;;) {
            if ((current >> 32) != job) return false;
            const std::size_t next = static_cast<std::size_t>(current & 0xffffffffu);
            // Acquire: a count of a later job comes with the closing of this one.
            if (next >= count_.load(std::memory_order_acquire)) return false;
            if (claim_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
                index = next;
                return true;
            }
        }
    }

    // Runs tasks of `job` until none is left to claim; returns how many it ran.
    std::size_t run_claimed(std::uint64_t job) {
        std::size_t index, ran = 0;
        while (claim(job, index)) {
            ++ran;
            try {
                task_.load(std::memory_order_relaxed)(context_.load(std::memory_order_relaxed), index);
            } catch (...) {
                if (!failed_.exchange(true, std::memory_order_relaxed)) failure_ = std::current_exception();
            }
            finished_.fetch_add(1, std::memory_order_acq_rel);
        }
        return ran;
    }

    // Every task is claimed by now; those still running are held by threads
    // that are running them.
    void wait_for_claimed_tasks(std::size_t count) {
        const auto start = std::chrono::steady_clock::now();
        for (unsigned polls = 0; finished_.load(std::memory_order_acquire) != count; ++polls) {
            if (polls < 64 || std::chrono::steady_clock::now() - start < caller_spin)
                pause_briefly();
            else
                std::this_thread::yield();
        }
    }

    void work() {
        const FlushSubnormals flushed;
        thread_workspace();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++ready_;
        }
        started_.notify_one();
        std::uint64_t seen = 0;
        for (;;) {
            std::uint64_t job = claim_.load(std::memory_order_acquire) >> 32;
            if (job == seen) job = wait_for_job(seen);
            seen = job;
            run_claimed(job);
        }
    }

    // The next job number after `seen`.
    std::uint64_t wait_for_job(std::uint64_t seen) {
        const auto start = std::chrono::steady_clock::now();
        for (unsigned polls = 0;; ++polls) {
            const std::uint64_t job = claim_.load(std::memory_order_acquire) >> 32;
            if (job != seen) return job;
            if (polls % 64 == 63 && std::chrono::steady_clock::now() - start > worker_spin) break;
            pause_briefly();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        std::uint64_t job;
        wake_.wait(lock, [&] {
            job = claim_.load(std::memory_order_seq_cst) >> 32;
            return job != seen;
        });
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        return job;
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, started_;
    std::size_t ready_ = 0;
    std::atomic<int> sleepers_{0};
    std::atomic<std::chrono::steady_clock::rep> alone_until_{0};

    // One job at a time: its owner, number, claim counter (job number in the
    // high half, next task in the low half) and description.
    std::atomic<bool> busy_{false};
    std::uint64_t job_ = 0;
    std::atomic<std::uint64_t> claim_{0};
    std::atomic<Task> task_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> finished_{0};
    std::atomic<bool> failed_{false};
    std::exception_ptr failure_;
};

// Never destroyed: its workers run until the process ends, and nothing waits
// for them at exit.
Pool& pool() {
    static Pool* const instance = [] {
        pthread_atfork(nullptr, nullptr, [] { forked_child.store(true, std::memory_order_relaxed); });
        return new Pool(thread_count());
    }();
    return *instance;
}

}  // namespace

#if defined(__x86_64__) || defined(__i386__)
// MXCSR's flush-to-zero (bit 15) and denormals-are-zero (bit 6).
constexpr unsigned flush_bits = 0x8040;
FlushSubnormals::FlushSubnormals() : previous_(_mm_getcsr()) { _mm_setcsr(previous_ | flush_bits); }
FlushSubnormals::~FlushSubnormals() { _mm_setcsr(previous_); }
#else
FlushSubnormals::FlushSubnormals() : previous_(0) {}
FlushSubnormals::~FlushSubnormals() = default;
#endif

int thread_count() {
    static const int threads = threads_from_environment();
    return threads;
}

void run_tasks(std::size_t count, Task task, void* context) {
    if (count > 0xffffffffu) throw std::length_error("run_tasks: too many tasks");
    pool().run(count, task, context);
}

float* thread_workspace() {
    thread_local const std::unique_ptr<float[], FreeFloats> workspace = new_workspace();
    return workspace.get();
}

}  // namespace velora
