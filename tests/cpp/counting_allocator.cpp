// Replaces malloc and its relatives for the whole process: each forwards to
// glibc's own implementation and is counted while a window is open.

#include "counting_allocator.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <malloc.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* pointer);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Constant-initialised, so usable by allocations made before main.
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> releases{0};
std::atomic<std::size_t> bytes{0};

void count_allocation(std::size_t size) {
    if (!counting.load(std::memory_order_relaxed)) return;
    allocations.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(size, std::memory_order_relaxed);
}

}  // namespace

namespace velora::test {

void start_counting_allocations() {
    allocations.store(0);
    releases.store(0);
    bytes.store(0);
    counting.store(true);
}

AllocationCounts stop_counting_allocations() {
    counting.store(false);
    return {allocations.load(), releases.load(), bytes.load()};
}

}  // namespace velora::test

extern "C" {

void* malloc(std::size_t size) noexcept {
    count_allocation(size);
    return __libc_malloc(size);
}

void free(void* pointer) noexcept {
    if (pointer && counting.load(std::memory_order_relaxed)) releases.fetch_add(1, std::memory_order_relaxed);
    __libc_free(pointer);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    count_allocation(count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) noexcept {
    count_allocation(size);
    return __libc_realloc(pointer, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    count_allocation(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    count_allocation(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    count_allocation(size);
    void* pointer = __libc_memalign(alignment, size);
    if (!pointer) return ENOMEM;
    *result = pointer;
    return 0;
}

}  // extern "C"
