// The pool: who writes what, and in what order.
//
// One job at a time belongs to the caller that set `busy_` (exchange true,
// acquire); any other caller meanwhile runs its tasks alone. The owner alone
// writes the job: `task_`, `context_`, `count_`, `finished_ = 0` and the job
// number `job_` (never 0, which no worker has seen), then publishes it with
// one seq_cst store of `claim_` = (job number << 32 | 0).
// Workers read the job description only after loading a new job number from
// `claim_` (acquire), so they see the owner's writes before it.
//
// `claim_` is the one claim counter: job number in the high half, next task
// in the low half. Everybody claims with a compare-exchange that keeps the job
// number and adds one, and only while the next task is below `count_`; a
// claimer holding a stale job number fails the exchange. After every task has
// finished the owner closes the job, storing (job << 32 | 0xffffffff), and only
// then clears `busy_` (release); the next owner writes `count_` after that. So a
// worker that read this job's number just before the closing cannot pair it
// with a later job's count: its exchange fails, or the count it reads is this
// job's, and it never claims a task of a job that did not have it.
//
// `finished_` counts finished tasks (acq_rel increment by whoever ran one); the
// owner waits until it equals `count_`. The first failing task sets `failed_`
// (exchange) and writes `failure_` before its increment; the owner reads it
// after the wait and resets both before it clears `busy_`.
//
// Sleeping: a worker that found no new job for `worker_spin` takes `mutex_`,
// adds itself to `sleepers_` (seq_cst), and waits on `wake_` until the job
// number in `claim_` differs from the last it saw. The owner, after publishing,
// reads `sleepers_` (seq_cst); if any sleep it takes and drops `mutex_`, so
// every worker that counted itself has reached its wait, and wakes one at a
// time as many as the job has tasks for besides its own (more would only poll
// for nothing). Either a worker's check sees the new job, or the owner sees it
// counted and can wake it: none falls asleep unseen just as a job is published.
// A sleeper left asleep takes no part in this job.
//
// `alone_until_`: written by an owner that met a stalled worker (which also
// keeps `alone_for_` and `alone_ended_`, read by later owners only), read by every
// caller (relaxed; a late read only runs one more job shared or alone).
//
// The number of workers: `workers_` is written by the constructor and then only
// by an owner, before it publishes its job, when thread_count() asks for
// another number. To add workers it starts them and waits, on `started_`, until
// `ready_` (under `mutex_`: each worker adds itself once its workspace exists,
// and takes itself off as it ends) counts them all. To end the last ones it
// stores their first index in `retire_from_` (release), publishes a job
// number with no task (seq_cst), wakes every sleeper and joins them: a worker
// that loads a new job number reads `retire_from_` after it (acquire) and ends
// when its index is past it. Only an owner then stores `retire_from_` again.
//
// fork(): the pool is made under `pool_creation`, which fork() takes first, so
// the child has a whole pool or none; the child then drops the parent's pool
// (its workers do not exist there) and makes its own on first use.

#include "core/parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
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

int cpus_allowed() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}


// CPUs' worth of time a cgroup quota grants (rounded up) in `directory` or the
// nearest of its parents that sets one; 0 when none does. Version 2 keeps
// "quota period" in cpu.max, version 1 the two in files of their own; an
// unlimited quota reads "max" or -1.
long cgroup_quota(std::string directory, bool version_2) {
    for (;;) {
        long quota = 0, period = 0;
        if (version_2) {
            std::ifstream file(directory + "/cpu.max");
            std::string text;
            if (file >> text >> period && text != "max") quota = std::strtol(text.c_str(), nullptr, 10);
        } else {
            std::ifstream(directory + "/cpu.cfs_quota_us") >> quota;
            std::ifstream(directory + "/cpu.cfs_period_us") >> period;
        }
        if (quota > 0 && period > 0) return (quota + period - 1) / period;
        const auto slash = directory.rfind('/');
        if (slash == std::string::npos || slash < std::string("/sys/fs/cgroup").size()) return 0;
        directory.resize(slash);
    }
}

// A container limited to two CPUs' worth of time by a quota still sees every
// CPU of its host in its affinity mask. Looks for the quota where
// /proc/self/cgroup places this process, under the usual mount points.
long cgroup_cpu_quota() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // "0::/path" (version 2) or "4:cpu,cpuacct:/path" (version 1)
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        long quota = 0;
        if (controllers.empty())
            quota = cgroup_quota("/sys/fs/cgroup" + path, true);
        else if (("," + controllers + ",").find(",cpu,") != std::string::npos)
            quota = cgroup_quota("/sys/fs/cgroup/" + controllers + path, false);
        if (quota > 0) return quota;
    }
    return 0;
}

// Threads that can compute at the same moment: the CPUs this process may run
// on, fewer when a quota grants less time than that.
int usable_cpus() {
    const long quota = cgroup_cpu_quota();
    const int cpus = cpus_allowed();
    return quota > 0 ? static_cast<int>(std::min<long>(cpus, quota)) : cpus;
}

// More threads than that would only take turns on the same CPUs: a worker the
// kernel deschedules while it holds a task stalls the whole job, and on two
// CPUs a small fit that took 0.05 s on 2 threads took 4.5 s on 1000.
int threads_from_environment() {
    // OpenMP's variable, which users already set to size a program's threads;
    // of a nested list ("4,2") the first level counts.
    if (const char* text = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && value > 0) return static_cast<int>(std::min<long>(value, usable_cpus()));
    }
    return usable_cpus();
}

struct FreeFloats {
    void operator()(float* p) const { std::free(p); }
};

std::unique_ptr<float[], FreeFloats> new_floats(std::size_t floats) {
    // aligned_alloc wants a whole number of alignments.
    void* memory = std::aligned_alloc(64, (floats * sizeof(float) + 63) / 64 * 64);
    if (!memory) throw std::bad_alloc();
    return std::unique_ptr<float[], FreeFloats>(static_cast<float*>(memory));
}

std::unique_ptr<float[], FreeFloats> new_workspace() { return new_floats(workspace_floats); }

// How long an idle worker keeps polling for the next piece of work before it
// sleeps: longer than the gaps between the jobs of a training step (the
// serial parts: the loss, small products, a batch's gathering), so that a
// step's jobs find their workers awake, since waking a sleeping thread costs
// tens of microseconds, as long as a tile; short enough not to burn a core for
// long once training stops, or to keep a core from another process between fits.
constexpr auto worker_spin = std::chrono::microseconds(1000);
// How long a caller whose last tasks are held by workers polls before it
// starts yielding its core (to them, if they share it).
constexpr auto caller_spin = std::chrono::microseconds(50);
// Tasks of one job take about the same time. A caller that, after its own
// tasks, waits for a worker's task several times longer than its own tasks
// took has met a worker the kernel descheduled or slowed, because another
// process wants that core. It then runs every job alone for a while (the
// results are the same bits either way), so a busy neighbour costs the speed
// of one thread at most, not a stall per job. The while is short after a lone
// stall and doubles with each stall met soon after the last while ended: on a
// machine where other work takes a core now and then, a fit of many threads
// meets a stall every few dozen steps, and a fixed 100 ms kept it on one thread
// most of the time.
// The margin keeps a worker's late wake-up (tens of microseconds) from counting:
// a core taken by another process costs a scheduler time slice, milliseconds.
// With a margin of 20 µs, idle two-thread training of a 784-256-128-10 network
// fell back to one thread often enough to lose about a tenth of its speed.
constexpr int stalled_tasks = 3;
constexpr auto stall_margin = std::chrono::microseconds(1000);
constexpr auto shortest_alone = std::chrono::milliseconds(5);
constexpr auto longest_alone = std::chrono::milliseconds(100);

// x86's MXCSR: every exception masked (bits 7-12), round to nearest (bits
// 13-14 clear), flush-to-zero (bit 15) and denormals-are-zero (bit 6).
constexpr unsigned fixed_mxcsr = 0x1f80 | 0x8040;

void use_fixed_mode() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(fixed_mxcsr);
#endif
}

// pool_counts(): each field is added to by whoever does what it counts, relaxed,
// as the counts only inform profiles.
struct Counters {
    std::atomic<std::uint64_t> shared_jobs{0}, shared_tasks{0}, caller_tasks{0}, alone_jobs{0}, stalls{0}, wakeups{0};
};
Counters counters;

void tally(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
}

// Runs every task on the calling thread, rethrowing the first failure after
// the rest have run, as a shared job does.
void run_alone(std::size_t count, Task task, void* context) {
    std::exception_ptr failure;
    for (std::size_t i = 0; i < count; ++i) {
        try {
            task(context, i);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

class Pool {
public:
    explicit Pool(int threads) { start_workers(static_cast<std::size_t>(threads - 1)); }

    void run(std::size_t count, Task task, void* context) {
        if (count == 0) return;
        if (count == 1) return run_alone(count, task, context);
        if (busy_.exchange(true, std::memory_order_acquire)) {
            tally(counters.alone_jobs);
            return run_alone(count, task, context);
        }
        try {
            keep_workers(static_cast<std::size_t>(thread_count() - 1));
        } catch (...) {
            // A thread the system would not start: the pool stays usable.
            busy_.store(false, std::memory_order_release);
            throw;
        }
        if (workers_.empty() || running_alone()) {
            busy_.store(false, std::memory_order_release);
            tally(counters.alone_jobs);
            return run_alone(count, task, context);
        }
        task_.store(task, std::memory_order_relaxed);
        context_.store(context, std::memory_order_relaxed);
        count_.store(count, std::memory_order_release);
        finished_.store(0, std::memory_order_relaxed);
        const std::uint64_t job = next_job();
        claim_.store(job << 32, std::memory_order_seq_cst);  // publishes the job
        tally(counters.shared_jobs);
        if (const int sleepers = sleepers_.load(std::memory_order_seq_cst); sleepers > 0) {
            // Taking the lock orders this wake-up after any worker's last look
            // at the job number, so none goes to sleep past this job.
            { std::lock_guard<std::mutex> lock(mutex_); }
            // Workers still polling take tasks too; waking more than the job
            // has tasks for would only have them poll for nothing.
            const std::size_t helpers = std::min(count - 1, workers_.size());
            const std::size_t woken = std::min(helpers, static_cast<std::size_t>(sleepers));
            for (std::size_t w = 0; w < woken; ++w) wake_.notify_one();
            tally(counters.wakeups, woken);
        }
        const auto start = std::chrono::steady_clock::now();
        const std::size_t own_tasks = run_claimed(job);
        tally(counters.shared_tasks, count);
        tally(counters.caller_tasks, own_tasks);
        const auto waiting_since = std::chrono::steady_clock::now();
        wait_for_claimed_tasks(count);
        const auto waited_until = std::chrono::steady_clock::now();
        if (own_tasks > 0 &&
            waited_until - waiting_since > (waiting_since - start) * stalled_tasks / own_tasks + stall_margin) {
            run_alone_after_stall(waited_until);
            tally(counters.stalls);
        }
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
    // Owner only.
    void run_alone_after_stall(std::chrono::steady_clock::time_point now) {
        const bool soon_after = now - alone_ended_ < longest_alone;
        alone_for_ = soon_after ? std::min<std::chrono::steady_clock::duration>(2 * alone_for_, longest_alone)
                                : std::chrono::steady_clock::duration(shortest_alone);
        alone_ended_ = now + alone_for_;
        alone_until_.store(alone_ended_.time_since_epoch().count(), std::memory_order_relaxed);
    }

    bool running_alone() const {
        return std::chrono::steady_clock::now().time_since_epoch().count() <
               alone_until_.load(std::memory_order_relaxed);
    }

    // The owner's next job number: 32 bits, and never 0, which no worker has seen.
    std::uint64_t next_job() {
        job_ = job_ == 0xffffffffu ? 1 : job_ + 1;
        return job_;
    }

    // Starts workers up to `wanted`; returns once each has its workspace, so
    // no later step sees their allocations.
    void start_workers(std::size_t wanted) {
        workers_.reserve(wanted);
        for (std::size_t index = workers_.size(); index < wanted; ++index)
            workers_.emplace_back([this, index] { work(index); });
        std::unique_lock<std::mutex> lock(mutex_);
        started_.wait(lock, [&] { return ready_ == workers_.size(); });
    }

    // Owner only, before its job is published: `wanted` workers from here on.
    void keep_workers(std::size_t wanted) {
        if (wanted > workers_.size()) return start_workers(wanted);
        if (wanted == workers_.size()) return;
        retire_from_.store(wanted, std::memory_order_release);
        const std::uint64_t job = next_job();
        claim_.store((job << 32) | 0xffffffffu, std::memory_order_seq_cst);  // a job number, no task
        { std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_all();
        for (std::size_t index = wanted; index < workers_.size(); ++index) workers_[index].join();
        workers_.resize(wanted);
        retire_from_.store(no_retirement, std::memory_order_relaxed);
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

    void work(std::size_t index) {
        use_fixed_mode();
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
            if (index >= retire_from_.load(std::memory_order_acquire)) break;
            seen = job;
            run_claimed(job);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --ready_;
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

    static constexpr std::size_t no_retirement = ~std::size_t{0};

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, started_;
    std::size_t ready_ = 0;
    std::atomic<std::size_t> retire_from_{no_retirement};
    std::atomic<int> sleepers_{0};
    std::atomic<std::chrono::steady_clock::rep> alone_until_{0};
    // The last while alone and its end: written and read by owners only.
    std::chrono::steady_clock::duration alone_for_{shortest_alone};
    std::chrono::steady_clock::time_point alone_ended_{};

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

// The process's pool, made on first use. Never destroyed: its workers run
// until the process ends, and nothing waits for them at exit. Made under
// `pool_creation`, which fork() also takes (see below), so a child never
// inherits a pool half made.
std::mutex pool_creation;
std::atomic<Pool*> current_pool{nullptr};

Pool& pool() {
    if (Pool* made = current_pool.load(std::memory_order_acquire)) return *made;
    std::lock_guard<std::mutex> lock(pool_creation);
    Pool* made = current_pool.load(std::memory_order_relaxed);
    if (!made) {
        made = new Pool(thread_count());
        current_pool.store(made, std::memory_order_release);
    }
    return *made;
}

// A child made by fork() has only the thread that forked: the parent's pool,
// whose workers are gone and whose lock one of them may have held, is left as
// it is, and the child makes a pool of its own when it first needs one.
const int pool_fork_handlers = pthread_atfork([] { pool_creation.lock(); }, [] { pool_creation.unlock(); },
                                              [] {
                                                  current_pool.store(nullptr, std::memory_order_relaxed);
                                                  pool_creation.unlock();
                                              });

}  // namespace

#if defined(__x86_64__) || defined(__i386__)
FixedFloatingPointMode::FixedFloatingPointMode() : previous_(_mm_getcsr()) { _mm_setcsr(fixed_mxcsr); }
FixedFloatingPointMode::~FixedFloatingPointMode() { _mm_setcsr(previous_); }
#else
FixedFloatingPointMode::FixedFloatingPointMode() : previous_(0) {}
FixedFloatingPointMode::~FixedFloatingPointMode() = default;
#endif

// The count thread_count() gives: from the environment until set_thread_count changes it.
std::atomic<int>& asked_thread_count() {
    static std::atomic<int> threads{threads_from_environment()};
    return threads;
}

int thread_count() { return asked_thread_count().load(std::memory_order_relaxed); }

void set_thread_count(int threads) {
    if (threads < 1) throw std::invalid_argument("the thread count must be at least 1, got " + std::to_string(threads));
    asked_thread_count().store(std::min(threads, usable_cpus()), std::memory_order_relaxed);
}

void run_tasks(std::size_t count, Task task, void* context) {
    if (count > 0xffffffffu) throw std::length_error("run_tasks: too many tasks");
    pool().run(count, task, context);
}

PoolCounts pool_counts() {
    PoolCounts now;
    now.shared_jobs = counters.shared_jobs.load(std::memory_order_relaxed);
    now.shared_tasks = counters.shared_tasks.load(std::memory_order_relaxed);
    now.caller_tasks = counters.caller_tasks.load(std::memory_order_relaxed);
    now.alone_jobs = counters.alone_jobs.load(std::memory_order_relaxed);
    now.stalls = counters.stalls.load(std::memory_order_relaxed);
    now.wakeups = counters.wakeups.load(std::memory_order_relaxed);
    return now;
}

float* thread_workspace() {
    thread_local const std::unique_ptr<float[], FreeFloats> workspace = new_workspace();
    return workspace.get();
}

float* job_workspace(std::size_t floats) {
    thread_local std::unique_ptr<float[], FreeFloats> buffer;
    thread_local std::size_t capacity = 0;
    if (floats > capacity) {
        buffer.reset();  // the old one first: both need not fit at once
        capacity = 0;
        buffer = new_floats(floats);
        capacity = floats;
    }
    return buffer.get();
}

}  // namespace velora
