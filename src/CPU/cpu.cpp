// Processor feature detection from cpuid and xgetbv answers.
#include "CPU/cpu.h"

#include <cpuid.h>
#include <cstring>

namespace qn {

// Turns cpuid and xgetbv answers into one set of feature bits. All questions go through a
// CpuQuery, so the same decision code runs on the real processor or on a supplied table. Detection
// first settles the standard features, then the extended leaves, then vendor-specific corrections
// and finally the cache line size. Later steps test bits set by earlier ones, so their order
// matters.
uint32_t g_cpuFeatures = 0;

void queryCpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Sub-leaf 0 is set explicitly because leaves such as 7 also read ecx.
    __cpuid_count(leaf, 0, a, b, c, d);
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
}

uint64_t queryXcr(uint32_t reg) noexcept {
    uint32_t lo = 0, hi = 0;
    // Raw encoding of xgetbv, so this file needs no -mxsave.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(reg));
    return (uint64_t(hi) << 32) | lo;
}

void clearMmxState() noexcept {
    // The memory clobber stops the compiler from moving memory accesses across this point.
    __asm__ volatile("emms" ::: "memory");
}

namespace {

void processorCpuid(void *, uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
    queryCpuid(leaf, eax, ebx, ecx, edx);
}

uint64_t processorXgetbv(void *, uint32_t reg) {
    return queryXcr(reg);
}

struct CpuidRegs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidRegs ask(const CpuQuery &q, uint32_t leaf) {
    CpuidRegs r;
    q.cpuid(q.ctx, leaf, &r.eax, &r.ebx, &r.ecx, &r.edx);
    return r;
}

constexpr bool bit(uint32_t v, int n) {
    return (v >> n) & 1u;
}

bool inList(uint8_t b, const uint8_t *list, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (list[i] == b)
            return true;
    return false;
}

// Line size from the leaf-2 cache descriptors; 0 when none names one.
uint32_t lineSizeFromDescriptors(const CpuQuery &q) {
    static constexpr uint8_t lines32[] = {0x0A, 0x0C, 0x41, 0x42, 0x43, 0x44, 0x45, 0x82, 0x83, 0x84, 0x85};
    static constexpr uint8_t lines64[] = {0x22, 0x23, 0x25, 0x29, 0x2C, 0x46, 0x47, 0x49, 0x60, 0x66,
                                          0x67, 0x68, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7F, 0x86, 0x87};
    // If several descriptors match, the last one examined decides.
    uint32_t size = 0;
    uint32_t calls = 0;
    uint32_t count = 0;
    // The count of calls to make comes from the latest answer.
    do {
        CpuidRegs r = ask(q, 2);
        count = r.eax & 0xFF;
        calls++;
        // The low byte of eax is the call count, so it is cleared before the bytes are read as
        // descriptors.
        r.eax &= ~0xFFu;
        const uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
        for (uint32_t v : regs) {
            // A set bit 31 means the register holds no valid descriptors.
            if (bit(v, 31) || v == 0)
                continue;
            while (v) {
                const uint8_t b = uint8_t(v & 0xFF);
                if (b) {
                    if (inList(b, lines32, sizeof lines32))
                        size = 32;
                    if (inList(b, lines64, sizeof lines64))
                        size = 64;
                }
                v >>= 8;
            }
        }
    } while (calls < count);
    return size;
}

} // namespace

CpuQuery processorCpuQuery() noexcept {
    return CpuQuery{processorCpuid, processorXgetbv, nullptr};
}

uint32_t detectCpuFeatures(const CpuQuery &q) noexcept {
    uint32_t cpu = 0;

    // Twelve characters are filled in the order ebx, edx, ecx; the remaining zeros terminate the
    // string for strcmp.
    char vendor[16];
    std::memset(vendor, 0, sizeof vendor);
    const CpuidRegs leaf0 = ask(q, 0);
    std::memcpy(vendor + 0, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    const uint32_t maxBasic = leaf0.eax;
    if (maxBasic == 0)
        return 0;

    const CpuidRegs leaf1 = ask(q, 1);
    if (!bit(leaf1.edx, 23))
        return 0;
    cpu |= CPU_FEATURE_MMX;
    if (bit(leaf1.edx, 25))
        cpu |= CPU_FEATURE_MMXEXT | CPU_FEATURE_SSE;
    // Without CMOV nothing further is examined, so the result holds at most the MMX and first SSE
    // bits.
    if (!bit(leaf1.edx, 15))
        return cpu;

    cpu |= CPU_FEATURE_CMOV;
    if (bit(leaf1.edx, 26))
        cpu |= CPU_FEATURE_SSE2;
    if (bit(leaf1.ecx, 0))
        cpu |= CPU_FEATURE_SSE3;
    if (bit(leaf1.ecx, 9))
        cpu |= X264_CPU_SSSE3;
    if (bit(leaf1.ecx, 19))
        cpu |= X264_CPU_SSE4;
    if (bit(leaf1.ecx, 20))
        cpu |= CPU_FEATURE_SSE42;

    // The vector state must be saved by the operating system (XMM and YMM).
    if (bit(leaf1.ecx, 27) && (q.xgetbv(q.ctx, 0) & 6) == 6) {
        // xgetbv runs only after bit 27 is seen, since it faults otherwise. Mask 6 needs both the
        // XMM and YMM state bits.
        if (bit(leaf1.ecx, 28))
            cpu |= CPU_FEATURE_AVX;
        if (bit(leaf1.ecx, 12))
            cpu |= CPU_FEATURE_FMA3;
        // Leaves above the reported maximum do not give meaningful answers, so leaf 7 is asked
        // only when it exists.
        if (maxBasic >= 7) {
            const CpuidRegs leaf7 = ask(q, 7);
            if (bit(leaf7.ebx, 5))
                cpu |= CPU_FEATURE_AVX2;
        }
    }

    if (cpu & X264_CPU_SSSE3)
        cpu |= CPU_MARK_BIT20;

    const bool amd = std::strcmp(vendor, "AuthenticAMD") == 0;
    // The extended range reports its own maximum, independent of maxBasic.
    const uint32_t maxExtended = ask(q, 0x80000000u).eax;
    if (maxExtended >= 0x80000001u) {
        const CpuidRegs ext1 = ask(q, 0x80000001u);
        if (bit(ext1.ecx, 5))
            cpu |= CPU_FEATURE_LZCNT;
        if (bit(ext1.ecx, 6)) {
            cpu |= CPU_MARK_BIT20;
            // Base plus extended family: eax 0x00500F10 gives 0xF + 5 = 0x14.
            const uint32_t family = ((ext1.eax >> 8) & 0xF) + ((ext1.eax >> 20) & 0xFF);
            if (family == 0x14) {
                cpu &= ~CPU_MARK_BIT20;
                cpu |= CPU_MARK_BIT19 | CPU_MARK_BIT26;
            } else if (family == 0x16) {
                cpu |= CPU_MARK_BIT25;
            }
        }
        // Both use the AVX register state, so they depend on the operating system check already
        // made for AVX.
        if (cpu & CPU_FEATURE_AVX) {
            if (bit(ext1.ecx, 11))
                cpu |= CPU_FEATURE_XOP;
            if (bit(ext1.ecx, 16))
                cpu |= CPU_FEATURE_FMA4;
        }
        if (amd) {
            if (bit(ext1.edx, 22))
                cpu |= CPU_FEATURE_MMXEXT;
            if (!(cpu & CPU_FEATURE_LZCNT))
                cpu |= CPU_MARK_BIT23;
            // Reads mark 20, so it must follow the code above that sets or clears it.
            if ((cpu & CPU_FEATURE_SSE2) && !(cpu & CPU_MARK_BIT20))
                cpu |= CPU_MARK_BIT19;
        }
    }

    if (std::strcmp(vendor, "GenuineIntel") == 0) {
        const CpuidRegs again = ask(q, 1);
        const uint32_t family = ((again.eax >> 8) & 0xF) + ((again.eax >> 20) & 0xFF);
        // The extended model supplies the high four bits: eax 0x106C2 gives 12 + 16 = 28.
        const uint32_t model = ((again.eax >> 4) & 0xF) + ((again.eax >> 12) & 0xF0);
        if (family == 6) {
            if (model == 9 || model == 13 || model == 14) {
                // These cores have no usable SSE2/SSE3 for our kernels and
                // cannot have SSSE3 or SSE4.1 either; a processor claiming
                // otherwise loses those bits too instead of ending the process.
                cpu &= ~(CPU_FEATURE_SSE2 | CPU_FEATURE_SSE3 | X264_CPU_SSSE3 | X264_CPU_SSE4);
            } else if (model == 28) {
                cpu |= CPU_MARK_BIT23 | CPU_MARK_BIT24 | CPU_MARK_BIT25;
            } else if ((cpu & X264_CPU_SSSE3) && !(cpu & X264_CPU_SSE4) && model < 23) {
                cpu |= CPU_MARK_BIT21;
            }
        }
    } else if (std::strcmp(vendor, "CyrixInstead") != 0) {
        // Other vendors leave here, so they never receive a cache line bit.
        return cpu;
    }

    if (cpu & CPU_FEATURE_SSE42)
        return cpu;
    // The field counts units of 8 bytes, so 8 means 64. The next two sources are tried only while
    // the size is still 0.
    uint32_t line = ((leaf1.ebx >> 8) & 0xFF) * 8;
    if (line == 0 && maxExtended >= 0x80000006u)
        line = ask(q, 0x80000006u).ecx & 0xFF;
    if (line == 0 && maxBasic >= 2)
        line = lineSizeFromDescriptors(q);
    // Any other size, including an unknown one, sets neither bit.
    if (line == 32)
        cpu |= CPU_FEATURE_CACHELINE_32;
    else if (line == 64)
        cpu |= CPU_FEATURE_CACHELINE_64;
    return cpu;
}

uint32_t detectCpuFeatures() noexcept {
    return detectCpuFeatures(processorCpuQuery());
}

} // namespace qn
