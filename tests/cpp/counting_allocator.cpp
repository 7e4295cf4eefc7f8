// Replaces malloc and its relatives for the whole process: each forwards to
// glibc's own implementation and is counted while a window is open.

#include "counting_allocator.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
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
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};

void change_held(std::int64_t change) {
    const std::int64_t now = held.fetch_add(change, std::memory_order_relaxed) + change;
    std::int64_t highest = peak.load(std::memory_order_relaxed);
    while (now > highest && !peak.compare_exchange_weak(highest, now, std::memory_order_relaxed)) {
    }
}

// `block` (null when the allocation failed) was taken for `size` bytes, in
// place of a block of `replaced_bytes`.
void* count_allocation(std::size_t size, void* block, std::size_t replaced_bytes = 0) {
    if (!counting.load(std::memory_order_relaxed)) return block;
    allocations.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(size, std::memory_order_relaxed);
    if (block)
        change_held(static_cast<std::int64_t>(malloc_usable_size(block)) - static_cast<std::int64_t>(replaced_bytes));
    return block;
}

std::size_t held_by(void* block) {
    return block && counting.load(std::memory_order_relaxed) ? malloc_usable_size(block) : 0;
}

}  // namespace

namespace velora::test {

void start_counting_allocations() {
    allocations.store(0);
    releases.store(0);
    bytes.store(0);
    held.store(0);
    peak.store(0);
    counting.store(true);
}

AllocationCounts stop_counting_allocations() {
    counting.store(false);
    return {allocations.load(), releases.load(), bytes.load(), static_cast<std::size_t>(peak.load())};
}

}  // namespace velora::test

extern "C" {

void* malloc(std::size_t size) noexcept { return count_allocation(size, __libc_malloc(size)); }

void free(void* pointer) noexcept {
    if (pointer && counting.load(std::memory_order_relaxed)) {
        releases.fetch_add(1, std::memory_order_relaxed);
        change_held(-static_cast<std::int64_t>(malloc_usable_size(pointer)));
    }
    __libc_free(pointer);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    return count_allocation(count * size, __libc_calloc(count, size));
}

void* realloc(void* pointer, std::size_t size) noexcept {
    const std::size_t replaced = held_by(pointer);
    void* block = __libc_realloc(pointer, size);
    // A failed realloc keeps the old block; a realloc to 0 may free it.
    return count_allocation(size, block, block || size == 0 ? replaced : 0);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    return count_allocation(size, __libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return count_allocation(size, __libc_memalign(alignment, size));
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* pointer = count_allocation(size, __libc_memalign(alignment, size));
    if (!pointer) return ENOMEM;
    *result = pointer;
    return 0;
}

}  // extern "C"
