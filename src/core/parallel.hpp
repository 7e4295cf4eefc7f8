#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace velora {

// Work is cut into tasks whose number and extent the caller derives from the
// shape of the work alone, never from the number of threads, so a result never
// depends on how many threads took part or which thread ran which task.
//
// The calling thread runs tasks itself and never waits for a worker that has
// not started: tasks are claimed one at a time from a shared counter, and at
// the end the caller waits only for tasks already claimed and in progress. A
// worker that the kernel deschedules therefore delays the work by at most the
// one task it holds, where a fork-join team would wait for every member.

// Threads that may work at once, the caller included: the last count
// set_thread_count gave, else OMP_NUM_THREADS when it is set to a positive
// number, else the number of CPUs this process may run on; never more than the
// CPUs' worth of time the process has (the CPUs it may run on, or fewer when a
// cgroup CPU quota, such as a container's, grants less).
int thread_count();

// Sets that count, capped as above, for every run_tasks that starts after it:
// the pool starts or ends workers at the next job it shares out. Results are the
// same bits whatever the count. Throws std::invalid_argument below 1.
void set_thread_count(int threads);

// Calls task(context, index) for every index in [0, count), spread over the
// calling thread and the pool's workers; returns once all have finished. The
// first exception a task throws is rethrown here after the rest have run.
// When the pool is already busy with another caller's work (another Python
// thread, say), this caller runs all of its tasks itself. Allocates nothing
// once the pool has started. A child made by fork() starts a pool of its own on
// its first call: the parent's workers do not exist there.
using Task = void (*)(void* context, std::size_t index);
void run_tasks(std::size_t count, Task task, void* context);

// What the pool has done since the process started, for profiles of where a
// step's time goes: jobs of several tasks shared with the workers (their
// tasks, and those of them the caller ran itself), those the caller ran alone
// (one thread, the pool busy with another caller, or a stall met shortly
// before), the stalls that sent jobs to one thread, and the sleeping workers
// woken.
struct PoolCounts {
    std::uint64_t shared_jobs = 0;
    std::uint64_t shared_tasks = 0;
    std::uint64_t caller_tasks = 0;
    std::uint64_t alone_jobs = 0;
    std::uint64_t stalls = 0;
    std::uint64_t wakeups = 0;
};
PoolCounts pool_counts();

template <typename F>
void run_tasks(std::size_t count, F& body) {
    run_tasks(
        count, [](void* context, std::size_t index) { (*static_cast<F*>(context))(index); }, &body);
}

// body(begin, end) for consecutive pieces of [0, size), each `piece` long but
// the last, over the threads when there are several: for the elementwise
// passes, whose every element is computed on its own, so that where a piece
// ends changes nothing.
template <typename Body>
void for_each_piece(std::ptrdiff_t size, std::ptrdiff_t piece, Body&& body) {
    const std::ptrdiff_t pieces = (size + piece - 1) / piece;
    if (pieces <= 1) {
        if (size > 0) body(std::ptrdiff_t{0}, size);
        return;
    }
    auto task = [&](std::size_t p) {
        const auto begin = static_cast<std::ptrdiff_t>(p) * piece;
        body(begin, std::min(size, begin + piece));
    };
    run_tasks(static_cast<std::size_t>(pieces), task);
}

// While one exists, the calling thread computes in the engine's one
// floating-point mode, and the caller's own mode comes back when it ends; the
// pool's workers compute in it always. Every result is then the same bits
// whatever mode the caller was left in by another library, and on any thread
// count, since every thread that computes uses the same mode.
// The mode (x86's MXCSR, which governs SSE and AVX arithmetic and the C
// library's double functions that the engine calls; it uses no x87 code):
// - round to nearest, ties to even;
// - every exception masked, so no operation traps;
// - subnormal inputs treated as zero and subnormal results flushed to zero
//   (DAZ and FTZ). Training drives values towards zero (Adam's first moment of
//   a weight whose gradient is zero decays by 0.9 a step, and then stays at the
//   smallest subnormal), and every operation on a subnormal costs the processor
//   a slow assist: fit ran ten times slower after a few passes.
class FixedFloatingPointMode {
public:
    FixedFloatingPointMode();
    ~FixedFloatingPointMode();
    FixedFloatingPointMode(const FixedFloatingPointMode&) = delete;
    FixedFloatingPointMode& operator=(const FixedFloatingPointMode&) = delete;

private:
    unsigned previous_;
};

// A buffer of workspace_floats floats, 64-byte aligned, private to the calling
// thread. The pool's workers take theirs when they start and every other
// thread on its first call, so steady-state work allocates nothing.
constexpr std::size_t workspace_floats = std::size_t{1} << 17;
float* thread_workspace();

// A buffer of at least `floats` floats, 64-byte aligned, that the calling
// thread fills for the tasks it shares out (which may read it until
// run_tasks returns). Kept for the thread's next call and grown when a call
// asks for more, so steady-state work allocates nothing.
float* job_workspace(std::size_t floats);

}  // namespace velora
