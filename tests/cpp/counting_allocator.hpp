#pragma once

// Counts the process's heap allocations while a window is open. The counting
// replacements of malloc and its relatives live in counting_allocator.cpp;
// operator new and Eigen both allocate through malloc, so one window sees all.

#include <cstddef>

namespace velora::test {

struct AllocationCounts {
    std::size_t allocations = 0;  // malloc, calloc, realloc and the aligned variants
    std::size_t releases = 0;     // free of a non-null pointer
    std::size_t bytes = 0;        // the sizes those allocations asked for
    // The most bytes the window's blocks held at one moment, less what it
    // released of blocks taken before it: how far the heap grew at its peak.
    // Counts blocks whole (malloc_usable_size), a few bytes over what was asked.
    std::size_t peak_bytes = 0;
};

void start_counting_allocations();
AllocationCounts stop_counting_allocations();

// The allocations made while f runs. Nothing that allocates for its own
// reasons (test assertions, traces) should run inside f.
template <typename F>
AllocationCounts count_allocations(F&& f) {
    struct Stop {
        bool done = false;
        ~Stop() {
            if (!done) stop_counting_allocations();
        }
    } stop;
    start_counting_allocations();
    f();
    stop.done = true;
    return stop_counting_allocations();
}

}  // namespace velora::test
