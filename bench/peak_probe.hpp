#pragma once

// The machine's fused multiply-add peak at its widest vector (product_rate is
// compiled for this machine's CPU, whatever the engine's build): a loop
// of independent multiply-adds on registers only, enough of them in flight to
// cover the instruction's latency on every FMA port. Products are reported as a
// fraction of it.

#include <immintrin.h>

#include <time.h>

#include <thread>
#include <vector>

namespace velora::bench {

#if defined(__AVX512F__)
using ProbeVector = __m512;
inline ProbeVector probe_set(float x) { return _mm512_set1_ps(x); }
inline ProbeVector probe_fma(ProbeVector a, ProbeVector b, ProbeVector c) { return _mm512_fmadd_ps(a, b, c); }
inline float probe_first(ProbeVector v) { return _mm512_cvtss_f32(v); }
#elif defined(__FMA__)
using ProbeVector = __m256;
inline ProbeVector probe_set(float x) { return _mm256_set1_ps(x); }
inline ProbeVector probe_fma(ProbeVector a, ProbeVector b, ProbeVector c) { return _mm256_fmadd_ps(a, b, c); }
inline float probe_first(ProbeVector v) { return _mm256_cvtss_f32(v); }
#else
// No FMA instruction: a multiply and an add per lane count as one multiply-add.
using ProbeVector = __m128;
inline ProbeVector probe_set(float x) { return _mm_set1_ps(x); }
inline ProbeVector probe_fma(ProbeVector a, ProbeVector b, ProbeVector c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
inline float probe_first(ProbeVector v) { return _mm_cvtss_f32(v); }
#endif
constexpr int probe_lanes = sizeof(ProbeVector) / sizeof(float);

// CPU seconds of `clock`: on a machine shared with other work, time the kernel
// gives to others does not count.
inline double cpu_seconds(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// GFLOP/s per CPU second of one thread running `iterations` rounds of 12
// independent chains.
inline double probe_one_thread(long iterations, float* sink) {
    ProbeVector acc[12];
    for (int i = 0; i < 12; ++i) acc[i] = probe_set(1.0f + 0.001f * static_cast<float>(i));
    ProbeVector scale = probe_set(0.999999f), shift = probe_set(1.0e-7f);
    const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (long n = 0; n < iterations; ++n) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) acc[i] = probe_fma(acc[i], scale, shift);
        // Keeps the chains in registers and the loop from being folded away.
        asm volatile(""
                     : "+v"(acc[0]), "+v"(acc[1]), "+v"(acc[2]), "+v"(acc[3]), "+v"(acc[4]), "+v"(acc[5]), "+v"(acc[6]),
                       "+v"(acc[7]), "+v"(acc[8]), "+v"(acc[9]), "+v"(acc[10]), "+v"(acc[11]));
        // The factors too, or the compiler reloads them from memory in every multiply-add.
        asm volatile("" : "+v"(scale), "+v"(shift));
    }
    const double seconds = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    float total = 0.0f;
    for (int i = 0; i < 12; ++i) total += probe_first(acc[i]);
    *sink = total;
    return 2.0 * probe_lanes * 12.0 * static_cast<double>(iterations) / seconds / 1e9;
}

// Mean GFLOP/s per core (per CPU second) with `threads` threads probing at once.
inline double probe_peak_per_core(int threads, long iterations = 20'000'000) {
    std::vector<double> rates(static_cast<std::size_t>(threads));
    std::vector<float> sinks(static_cast<std::size_t>(threads));
    std::vector<std::thread> team;
    for (int t = 1; t < threads; ++t) team.emplace_back([&, t] { rates[t] = probe_one_thread(iterations, &sinks[t]); });
    rates[0] = probe_one_thread(iterations, &sinks[0]);
    for (std::thread& thread : team) thread.join();
    double sum = 0.0;
    for (double r : rates) sum += r;
    return sum / threads;
}

}  // namespace velora::bench
