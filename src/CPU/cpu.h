// Processor feature detection: one 32-bit set of feature bits, filled once by
// the plugin entry point and only read afterwards (kernel selectors test it).
#pragma once

#include <cstdint>

namespace qn {

inline constexpr uint32_t CPU_FEATURE_CMOV = 0x1;
inline constexpr uint32_t CPU_FEATURE_MMX = 0x2;
inline constexpr uint32_t CPU_FEATURE_MMXEXT = 0x4;
inline constexpr uint32_t CPU_FEATURE_SSE = 0x8;
inline constexpr uint32_t CPU_FEATURE_SSE2 = 0x10;
inline constexpr uint32_t CPU_FEATURE_SSE3 = 0x20;
inline constexpr uint32_t X264_CPU_SSSE3 = 0x40;
inline constexpr uint32_t X264_CPU_SSE4 = 0x80;
inline constexpr uint32_t CPU_FEATURE_SSE42 = 0x100;
inline constexpr uint32_t CPU_FEATURE_LZCNT = 0x200;
inline constexpr uint32_t CPU_FEATURE_AVX = 0x400;
inline constexpr uint32_t CPU_FEATURE_XOP = 0x800;
inline constexpr uint32_t CPU_FEATURE_FMA4 = 0x1000;
inline constexpr uint32_t CPU_FEATURE_FMA3 = 0x2000;
inline constexpr uint32_t CPU_FEATURE_AVX2 = 0x4000;
inline constexpr uint32_t CPU_FEATURE_CACHELINE_32 = 0x20000;
inline constexpr uint32_t CPU_FEATURE_CACHELINE_64 = 0x40000;
// Marks without a name of their own: nothing tests them, they only travel in
// the stored set (and so in the analysis record of every vectors frame).
inline constexpr uint32_t CPU_MARK_BIT19 = 0x80000;
inline constexpr uint32_t CPU_MARK_BIT20 = 0x100000;
inline constexpr uint32_t CPU_MARK_BIT21 = 0x200000;
inline constexpr uint32_t CPU_MARK_BIT23 = 0x800000;
inline constexpr uint32_t CPU_MARK_BIT24 = 0x1000000;
inline constexpr uint32_t CPU_MARK_BIT25 = 0x2000000;
inline constexpr uint32_t CPU_MARK_BIT26 = 0x4000000;

// 0 until the entry point stores the detected set; never written afterwards
// (tests may set it before they select kernels).
extern uint32_t g_cpuFeatures;

// Where detection gets its answers from. The real processor by default; tests
// feed a table of answers instead. cpuid is always asked with sub-leaf 0.
struct CpuQuery {
    void (*cpuid)(void *ctx, uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
    uint64_t (*xgetbv)(void *ctx, uint32_t reg);
    void *ctx;
};

// Executes cpuid (leaf in eax, sub-leaf 0) and stores eax, ebx, ecx, edx.
void queryCpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) noexcept;
// Content of an extended control register (xgetbv): edx high, eax low.
uint64_t queryXcr(uint32_t reg) noexcept;
// The processor itself as a CpuQuery.
CpuQuery processorCpuQuery() noexcept;

uint32_t detectCpuFeatures(const CpuQuery &query) noexcept;
uint32_t detectCpuFeatures() noexcept;

// emms: leaves the MMX state so that x87 code may run again. Called after
// code that may have used kernels working in MMX registers.
void clearMmxState() noexcept;

} // namespace qn
