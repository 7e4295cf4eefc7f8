#pragma once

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

// Threads that may work at once, the caller included: OMP_NUM_THREADS when it
// is set to a positive number, else the number of CPUs this process may run on.
int thread_count();

// Calls task(context, index) for every index in [0, count), spread over the
// calling thread and the pool's workers; returns once all have finished. The
// first exception a task throws is rethrown here after the rest have run.
// When the pool is already busy with another caller's work (another Python
// thread, say), this caller runs all of its tasks itself. Allocates nothing.
using Task = void (*)(void* context, std::size_t index);
void run_tasks(std::size_t count, Task task, void* context);

template <typename F>
void run_tasks(std::size_t count, F& body) {
    run_tasks(
        count, [](void* context, std::size_t index) { (*static_cast<F*>(context))(index); }, &body);
}

// While one exists, the calling thread treats subnormal inputs as zero and
// flushes subnormal results to zero (x86's DAZ and FTZ); the previous mode is
// restored when it ends. The pool's workers run in this mode always. Training
// drives values towards zero (Adam's first moment of a weight whose gradient
// is zero decays by 0.9 a step, and then stays at the smallest subnormal),
// and every operation on a subnormal costs the processor a slow assist: fit
// ran ten times slower after a few passes. One mode on every thread keeps the
// results the same on any thread count.
class FlushSubnormals {
public:
    FlushSubnormals();
    ~FlushSubnormals();
    FlushSubnormals(const FlushSubnormals&) = delete;
    FlushSubnormals& operator=(const FlushSubnormals&) = delete;

private:
    unsigned previous_;
};

// A buffer of workspace_floats floats, 64-byte aligned, private to the calling
// thread. The pool's workers take theirs when they start and every other
// thread on its first call, so steady-state work allocates nothing.
constexpr std::size_t workspace_floats = std::size_t{1} << 17;
float* thread_workspace();

}  // namespace velora
