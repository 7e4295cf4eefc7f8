#include "core/kernels.hpp"

#include <cpuid.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace velora {

namespace {

// What the variants need from the processor (CPUID) and from the operating
// system, which must save and restore the wider registers on every context
// switch (XCR0, read with XGETBV only once CPUID says the OS enabled it).
struct CpuFeatures {
    bool avx = false, avx2 = false, fma = false, avx512f = false;
    bool os_saves_avx = false, os_saves_avx512 = false;
};

constexpr std::uint64_t xcr0_sse_avx = 0x6;         // XMM and YMM state
constexpr std::uint64_t xcr0_avx512 = 0xe0 | 0x6;  // and the opmask, ZMM_Hi256 and Hi16_ZMM state

std::uint64_t read_xcr0() {
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t{high} << 32) | low;
}

CpuFeatures detect_features() {
    CpuFeatures f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    f.fma = (ecx & bit_FMA) != 0;
    f.avx = (ecx & bit_AVX) != 0;
    const bool os_enabled_xsave = (ecx & bit_OSXSAVE) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        f.avx2 = (ebx & bit_AVX2) != 0;
        f.avx512f = (ebx & bit_AVX512F) != 0;
    }
    if (os_enabled_xsave) {
        const std::uint64_t xcr0 = read_xcr0();
        f.os_saves_avx = (xcr0 & xcr0_sse_avx) == xcr0_sse_avx;
        f.os_saves_avx512 = (xcr0 & xcr0_avx512) == xcr0_avx512;
    }
    return f;
}

const CpuFeatures& features() {
    static const CpuFeatures detected = detect_features();
    return detected;
}

bool runs_avx2(const CpuFeatures& f) { return f.avx && f.avx2 && f.fma && f.os_saves_avx; }
bool runs_avx512(const CpuFeatures& f) { return runs_avx2(f) && f.avx512f && f.os_saves_avx512; }

// Every variant of the build, best first, with what it needs.
struct Variant {
    const Kernels* kernels;
    bool (*runs_on)(const CpuFeatures&);
};
constexpr Variant variants[] = {{&avx512_kernels, runs_avx512}, {&avx2_kernels, runs_avx2}};

std::string runnable_names() {
    std::string names;
    for (const Kernels* k : runnable_kernels()) names += (names.empty() ? "" : ", ") + std::string(k->name);
    return names;
}

const Kernels& choose_kernels() {
    const std::string missing = missing_instructions();
    if (!missing.empty()) throw std::runtime_error(missing);
    const std::vector<const Kernels*> runnable = runnable_kernels();
    const char* forced = std::getenv("BREVIX_KERNELS");
    const Kernels* chosen = runnable.front();
    if (forced != nullptr && *forced != '\0') {
        // A ceiling, as other libraries' forcing variables are: the best
        // variant no better than the one named, so a setting meant for one
        // machine never fails on a smaller one.
        std::size_t named = std::size(variants);
        for (std::size_t i = 0; i < std::size(variants); ++i)
            if (std::strcmp(forced, variants[i].kernels->name) == 0) named = i;
        if (named == std::size(variants))
            throw std::invalid_argument(std::string("BREVIX_KERNELS must be avx512 or avx2, not '") + forced + "'");
        for (std::size_t i = std::size(variants); i-- > named;)
            if (variants[i].runs_on(features())) chosen = variants[i].kernels;
    }
    const char* verbose = std::getenv("BREVIX_VERBOSE");
    if (verbose != nullptr && *verbose != '\0' && std::strcmp(verbose, "0") != 0)
        std::fprintf(stderr, "brevix: %s kernels (%s%sthis CPU runs %s)\n", chosen->name,
                     forced != nullptr ? "BREVIX_KERNELS=" : "", forced != nullptr ? (std::string(forced) + "; ").c_str() : "",
                     runnable_names().c_str());
    return *chosen;
}

}  // namespace

std::string missing_instructions() {
    const CpuFeatures& f = features();
    if (runs_avx2(f)) return "";
    std::string lacks;
    for (auto [has, name] : {std::pair{f.avx, "AVX"}, {f.avx2, "AVX2"}, {f.fma, "FMA"}})
        if (!has) lacks += (lacks.empty() ? "" : ", ") + std::string(name);
    if (lacks.empty()) lacks = "the operating system's support for AVX registers (XSAVE)";
    return "brevix needs an x86-64 CPU with AVX2 and FMA instructions (Intel since 2013, AMD since 2015); this one "
           "lacks " +
           lacks;
}

std::vector<const Kernels*> runnable_kernels() {
    std::vector<const Kernels*> runnable;
    for (const Variant& v : variants)
        if (v.runs_on(features())) runnable.push_back(v.kernels);
    return runnable;
}

const Kernels& kernels() {
    static const Kernels& chosen = choose_kernels();
    return chosen;
}

}  // namespace velora
