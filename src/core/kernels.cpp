#include "core/kernels.hpp"

#include <cpuid.h>
#include <pthread.h>
#include <strings.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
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

constexpr std::uint64_t xcr0_sse_avx = 0x6;        // XMM and YMM state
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

// An environment variable's value as a message can quote it: its first 40
// bytes, printable ASCII as it is and any other byte as \xNN (the variable
// may hold any bytes, and the message must be text), and how many bytes it
// has when that is more.
std::string quoted(const char* value) {
    constexpr std::size_t most = 40;
    const std::size_t length = std::strlen(value);
    std::string text = "'";
    for (std::size_t i = 0; i < std::min(length, most); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    text += "'";
    if (length > most) text += "... (" + std::to_string(length) + " bytes)";
    return text;
}

// The variant BREVIX_KERNELS names, in either case (other libraries spell
// them AVX2), as an index into `variants`; the best when it is unset.
std::size_t forced_ceiling(const char* forced) {
    if (forced == nullptr) return 0;
    for (std::size_t i = 0; i < std::size(variants); ++i)
        if (strcasecmp(forced, variants[i].kernels->name) == 0) return i;
    std::string known;
    for (const Variant& v : variants) known += (known.empty() ? "" : " or ") + std::string(v.kernels->name);
    throw std::invalid_argument("BREVIX_KERNELS must be " + known + ", not " + quoted(forced));
}

bool verbose() {
    const char* value = std::getenv("BREVIX_VERBOSE");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// A forced variant is a ceiling, as other libraries' forcing variables are:
// the best runnable variant no better than the one named, so a setting meant
// for one machine never fails on a smaller one.
const Kernels& choose_kernels() {
    const std::string missing = missing_instructions();
    if (!missing.empty()) throw std::runtime_error(missing);
    const char* forced = std::getenv("BREVIX_KERNELS");
    if (forced != nullptr && *forced == '\0') forced = nullptr;
    const CpuFeatures features = detect_features();
    const Kernels* chosen = nullptr;
    for (std::size_t i = forced_ceiling(forced); i < std::size(variants) && chosen == nullptr; ++i)
        if (variants[i].runs_on(features)) chosen = variants[i].kernels;
    if (verbose()) {
        const std::string reason = forced != nullptr ? "BREVIX_KERNELS=" + std::string(forced) + "; " : "";
        std::fprintf(stderr, "brevix: %s kernels (%sthis CPU runs %s)\n", chosen->name, reason.c_str(),
                     runnable_names().c_str());
    }
    return *chosen;
}

// The kernels are chosen once, at first use, under `selection`, which fork()
// takes first: a thread that forks while another is choosing waits until the
// choice is made, so the child never inherits it half made. (Under a
// function-local static's guard, which fork() does not wait for, such a child
// waited for the guard's missing owner forever.) A choice that throws stores
// nothing, so the next call chooses again.
std::mutex selection;
std::atomic<const Kernels*> selected_kernels{nullptr};
const int selection_fork_handlers =
    pthread_atfork([] { selection.lock(); }, [] { selection.unlock(); }, [] { selection.unlock(); });

}  // namespace

std::string missing_instructions() {
    const CpuFeatures f = detect_features();
    if (runs_avx2(f)) return "";
    std::string lacks;
    for (auto [has, name] : {std::pair{f.avx, "AVX"}, {f.avx2, "AVX2"}, {f.fma, "FMA"}})
        if (!has) lacks += (lacks.empty() ? "" : ", ") + std::string(name);
    if (lacks.empty()) lacks = "the operating system's support for AVX registers (XSAVE)";
    return "brevix needs an x86-64 CPU with AVX2 and FMA instructions (Intel since 2013, AMD since 2015); this one "
           "lacks " +
           lacks;
}

std::vector<const Kernels*> built_kernels() {
    std::vector<const Kernels*> built;
    for (const Variant& v : variants) built.push_back(v.kernels);
    return built;
}

std::vector<const Kernels*> runnable_kernels() {
    std::vector<const Kernels*> runnable;
    const CpuFeatures features = detect_features();
    for (const Variant& v : variants)
        if (v.runs_on(features)) runnable.push_back(v.kernels);
    return runnable;
}

const Kernels& kernels() {
    if (const Kernels* chosen = selected_kernels.load(std::memory_order_acquire)) return *chosen;
    const std::lock_guard<std::mutex> lock(selection);
    const Kernels* chosen = selected_kernels.load(std::memory_order_relaxed);
    if (chosen == nullptr) {
        chosen = &choose_kernels();
        selected_kernels.store(chosen, std::memory_order_release);
    }
    return *chosen;
}

}  // namespace velora
