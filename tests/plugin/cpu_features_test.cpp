// Feature detection fed with the answers of made-up processors.
#include "CPU/cpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

using namespace qn;

// Runs detectCpuFeatures against processors described as tables from CPUID leaf to register
// values, and compares the returned mask with the expected bits. A test fills a FakeCpu, by hand
// or through makeCpu, then calls its detect(), which passes two callbacks and the object itself as
// their context. The callbacks answer from the table, so leaves and xcr0 have to be set before
// detect() runs. The last test queries the real processor instead and compares the result with the
// compiler's builtins.
struct Regs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// A filled leaf answers even when it lies above the maximum announced in leaf 0 or 0x80000000.
// Tests use this to show that detection respects the maximum: a leaf read in spite of it would
// change the result.
struct FakeCpu {
    std::map<uint32_t, Regs> leaves;
    uint64_t xcr0 = 0;
    // detect() does not reset this, so a test that compares it needs a fresh FakeCpu and a single
    // detect() call.
    int leaf2Calls = 0;

    // Static so that it can be passed as a plain callback; the object comes back through ctx,
    // which has to be a FakeCpu.
    static void cpuid(void *ctx, uint32_t leaf, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
        FakeCpu *f = static_cast<FakeCpu *>(ctx);
        if (leaf == 2)
            f->leaf2Calls++;
        const auto it = f->leaves.find(leaf);
        // A leaf missing from the table reads as zeros in all four registers. Without an entry for
        // 0x80000000, for example, the highest extended leaf is 0.
        const Regs r = it == f->leaves.end() ? Regs{} : it->second;
        *a = r.eax;
        *b = r.ebx;
        *c = r.ecx;
        *d = r.edx;
    }
    static uint64_t xgetbv(void *ctx, uint32_t reg) {
        return reg == 0 ? static_cast<FakeCpu *>(ctx)->xcr0 : 0;
    }
    uint32_t detect() {
        return detectCpuFeatures(CpuQuery{cpuid, xgetbv, this});
    }
};

// n has to be 0 to 31. The unsigned 1 keeps bit(31) well defined, and a shift by 32 or more would
// be undefined.
constexpr uint32_t bit(int n) {
    return 1u << n;
}

// CPUID returns the vendor string in the order ebx, edx, ecx, not in register-name order.
// "GenuineIntel" is therefore split into "Genu" in ebx, "ineI" in edx and "ntel" in ecx. vendor
// needs at least 12 characters, since that many are read whatever its length.
Regs vendorLeaf(const char *vendor, uint32_t maxLeaf) {
    Regs r;
    r.eax = maxLeaf;
    std::memcpy(&r.ebx, vendor + 0, 4);
    std::memcpy(&r.edx, vendor + 4, 4);
    std::memcpy(&r.ecx, vendor + 8, 4);
    return r;
}

// Builds the eax value of leaf 1. Family 0x15, model 2 gives base family 0xF and extended family
// 6, so 0x600F20; family 6, model 23 (0x17) gives 0x10670. The model has to stay below 0x100, or
// its high part would run into the extended family bits.
uint32_t signature(uint32_t family, uint32_t model) {
    // Base family 0xF plus the extended family once above 0xF; extended model in bits 16..19.
    uint32_t baseFamily = family > 0xF ? 0xF : family;
    uint32_t extFamily = family > 0xF ? family - 0xF : 0;
    return (extFamily << 20) | ((model >> 4) << 16) | (baseFamily << 8) | ((model & 0xF) << 4);
}

constexpr uint32_t kEdxBasic = bit(15) | bit(23) | bit(25) | bit(26); // CMOV, MMX, SSE, SSE2
// CPU_FEATURE_MMXEXT has no bit of its own in kEdxBasic; the expected sets count it as soon as SSE
// is present.
constexpr uint32_t kBase = CPU_FEATURE_CMOV | CPU_FEATURE_MMX | CPU_FEATURE_MMXEXT | CPU_FEATURE_SSE | CPU_FEATURE_SSE2;

// A processor of the given vendor with CMOV, MMX, SSE and SSE2, and leaf-1 ecx bits.
FakeCpu makeCpu(const char *vendor, uint32_t maxLeaf, uint32_t family, uint32_t model, uint32_t ecx1,
                uint32_t ebx1 = 0) {
    FakeCpu f;
    f.leaves[0] = vendorLeaf(vendor, maxLeaf);
    f.leaves[1] = Regs{signature(family, model), ebx1, ecx1, kEdxBasic};
    // Announces leaf 0x80000001 without filling it, so it reads as zeros until a test sets it.
    // Leaf 0x80000006 stays out of range unless a test also raises this maximum.
    f.leaves[0x80000000u] = Regs{0x80000001u, 0, 0, 0};
    return f;
}

constexpr uint32_t kOsxsaveAvx = bit(27) | bit(28) | bit(12); // OSXSAVE, AVX, FMA

// Fills leaf 1 in each case, so with a highest basic leaf of 0 the result is 0 only if detection
// stops before reading it. Missing MMX also clears the whole result, whereas missing CMOV keeps
// the early bits and drops the later ones.
TEST(CpuFeatures, EarlyExits) {
    struct Case {
        const char *what;
        uint32_t maxLeaf;
        uint32_t edx1;
        uint32_t ecx1;
        uint32_t expected;
    };
    const Case cases[] = {
        {"highest basic leaf 0", 0, kEdxBasic, bit(0), 0},
        {"no MMX", 1, bit(15) | bit(25) | bit(26), bit(0) | bit(9), 0},
        {"MMX and SSE without CMOV, SSE2 and SSE3 ignored", 1, bit(23) | bit(25) | bit(26), bit(0) | bit(9), 0xE},
        {"MMX alone without CMOV", 1, bit(23), 0, 0x2},
    };
    for (const Case &c : cases) {
        // makeCpu would fix edx of leaf 1 to kEdxBasic, and these cases need to vary it.
        FakeCpu f;
        f.leaves[0] = vendorLeaf("GenuineIntel", c.maxLeaf);
        f.leaves[1] = Regs{signature(6, 15), 0, c.ecx1, c.edx1};
        EXPECT_EQ(f.detect(), c.expected) << c.what;
    }
}

TEST(CpuFeatures, VectorStateNeedsOperatingSystemSupport) {
    struct Case {
        const char *what;
        uint32_t maxLeaf;
        uint32_t ecx1;
        uint64_t xcr0;
        uint32_t expectAvxBits;
    };
    // Used both as an expectation and as a mask on the result, so bits such as SSE4.2 or LZCNT,
    // which these processors also report, do not disturb the comparison.
    const uint32_t all = CPU_FEATURE_AVX | CPU_FEATURE_FMA3 | CPU_FEATURE_AVX2 | CPU_FEATURE_XOP | CPU_FEATURE_FMA4;
    // XCR0 bits 1 and 2 must both be set: 0x7 passes, while 0x5 lacks bit 1 and 0x3 lacks bit 2,
    // and either loss removes the whole group. In the last case the AVX bit alone is missing,
    // which costs AVX, XOP and FMA4 but leaves FMA3 and AVX2.
    const Case cases[] = {
        {"everything saved", 7, kOsxsaveAvx, 0x7, all},
        {"XCR0 without bit 1", 7, kOsxsaveAvx, 0x5, 0},
        {"XCR0 without bit 2", 7, kOsxsaveAvx, 0x3, 0},
        {"no OSXSAVE", 7, bit(28) | bit(12), 0x7, 0},
        {"highest basic leaf 6: no AVX2", 6, kOsxsaveAvx, 0x7, all & ~CPU_FEATURE_AVX2},
        {"FMA without AVX still counts", 7, bit(27) | bit(12), 0x7, CPU_FEATURE_FMA3 | CPU_FEATURE_AVX2},
    };
    for (const Case &c : cases) {
        FakeCpu f = makeCpu("AuthenticAMD", c.maxLeaf, 0x15, 2, c.ecx1 | bit(0) | bit(20));
        f.xcr0 = c.xcr0;
        // Bit 5 of ebx is AVX2. The leaf is filled even when the highest basic leaf is 6, so that
        // case fails if detection reads past the maximum.
        f.leaves[7] = Regs{0, bit(5), 0, 0};
        // In ecx, bit 5 is LZCNT, bit 11 XOP and bit 16 FMA4.
        f.leaves[0x80000001u] = Regs{0, 0, bit(5) | bit(11) | bit(16), 0};
        EXPECT_EQ(f.detect() & all, c.expectAvxBits) << c.what;
    }
}

// Compares the complete mask, so an extra bit fails a case just as a missing one does.
TEST(CpuFeatures, WholeSets) {
    struct Case {
        const char *what;
        FakeCpu cpu;
        uint32_t expected;
    };
    // Leaf 1 stays at family 0xF, model 1 in all AMD cases while extEax varies. The marks that
    // differ between family sums 0x10, 0x14 and 0x16 therefore have to follow eax of leaf
    // 0x80000001.
    auto amd = [](uint32_t extEax, uint32_t extEcx, uint32_t extEdx, uint32_t ecx1) {
        FakeCpu f = makeCpu("AuthenticAMD", 1, 0xF, 1, ecx1);
        f.leaves[0x80000001u] = Regs{extEax, 0, extEcx, extEdx};
        f.leaves[0x80000006u] = Regs{0, 0, 64, 0}; // never read for this vendor
        f.leaves[0x80000000u].eax = 0x80000006u;
        return f;
    };
    // With a highest basic leaf of 1 and no leaf 0x80000006, ebx of leaf 1 is the only source for
    // the line size here.
    auto intel = [](uint32_t model, uint32_t ecx1, uint32_t ebx1) { return makeCpu("GenuineIntel", 1, 6, model, ecx1, ebx1); };
    // Bits 8..15 of ebx hold the line size in units of 8 bytes: 8 stands for 64, 4 for 32 and 16
    // for 128.
    const uint32_t clflush64 = 8u << 8, clflush32 = 4u << 8, clflush128 = 16u << 8;
    const Case cases[] = {
        // Old AMD without LZCNT: the vendor marks, SSE2 without SSSE3 or SSE4a.
        {"AMD K8", amd(signature(0xF, 1), 0, bit(22), bit(0)), kBase | CPU_FEATURE_SSE3 | 0x800000 | 0x80000},
        {"AMD LZCNT and SSE4a, family sum 0x10", amd(signature(0x10, 2), bit(5) | bit(6), 0, bit(0)),
         kBase | CPU_FEATURE_SSE3 | CPU_FEATURE_LZCNT | 0x100000},
        {"AMD SSE4a, family sum 0x14", amd(signature(0x14, 1), bit(5) | bit(6), 0, 0),
         kBase | CPU_FEATURE_LZCNT | 0x80000 | 0x4000000},
        {"AMD SSE4a, family sum 0x16", amd(signature(0x16, 0), bit(5) | bit(6), 0, bit(9)),
         kBase | X264_CPU_SSSE3 | CPU_FEATURE_LZCNT | 0x100000 | 0x2000000},
        // Intel: cache line from leaf 1 unless SSE4.2 is present.
        {"Intel model 15 (SSSE3, no SSE4.1), 64-byte line", intel(15, bit(0) | bit(9), clflush64),
         kBase | CPU_FEATURE_SSE3 | X264_CPU_SSSE3 | 0x100000 | 0x200000 | CPU_FEATURE_CACHELINE_64},
        {"Intel model 23 (SSE4.1), 32-byte line", intel(23, bit(0) | bit(9) | bit(19), clflush32),
         kBase | CPU_FEATURE_SSE3 | X264_CPU_SSSE3 | X264_CPU_SSE4 | 0x100000 | CPU_FEATURE_CACHELINE_32},
        {"Intel model 15 at 128 bytes: no line bit", intel(15, bit(0), clflush128), kBase | CPU_FEATURE_SSE3},
        {"Intel with SSE4.2: no line bit", intel(26, bit(0) | bit(9) | bit(19) | bit(20), clflush64),
         kBase | CPU_FEATURE_SSE3 | X264_CPU_SSSE3 | X264_CPU_SSE4 | CPU_FEATURE_SSE42 | 0x100000},
        {"Intel model 28", intel(28, bit(0) | bit(9), clflush64),
         kBase | CPU_FEATURE_SSE3 | X264_CPU_SSSE3 | 0x100000 | 0x800000 | 0x1000000 | 0x2000000 |
             CPU_FEATURE_CACHELINE_64},
        {"Intel model 14 loses SSE2 and SSE3", intel(14, bit(0), clflush64),
         CPU_FEATURE_CMOV | CPU_FEATURE_MMX | CPU_FEATURE_MMXEXT | CPU_FEATURE_SSE | CPU_FEATURE_CACHELINE_64},
        // A model 9 claiming SSSE3 and SSE4.1 does not end the process: those go too.
        {"Intel model 9 claiming SSSE3 and SSE4.1", intel(9, bit(0) | bit(9) | bit(19), clflush64),
         CPU_FEATURE_CMOV | CPU_FEATURE_MMX | CPU_FEATURE_MMXEXT | CPU_FEATURE_SSE | 0x100000 |
             CPU_FEATURE_CACHELINE_64},
        {"Intel model 13, no line size anywhere", intel(13, 0, 0),
         CPU_FEATURE_CMOV | CPU_FEATURE_MMX | CPU_FEATURE_MMXEXT | CPU_FEATURE_SSE},
        {"Intel family 15 ignores the model rules", makeCpu("GenuineIntel", 1, 0xF, 14, bit(0), clflush64),
         kBase | CPU_FEATURE_SSE3 | CPU_FEATURE_CACHELINE_64},
        {"Cyrix looks up the line size", makeCpu("CyrixInstead", 1, 6, 14, bit(0), clflush32),
         kBase | CPU_FEATURE_SSE3 | CPU_FEATURE_CACHELINE_32},
        {"other vendors stop before the line size", makeCpu("HygonGenuine", 1, 0x18, 0, bit(0), clflush64),
         kBase | CPU_FEATURE_SSE3},
    };
    // Copies each case because detect() is not const and the table is.
    for (Case c : cases)
        EXPECT_EQ(c.cpu.detect(), c.expected) << c.what;
}

TEST(CpuFeatures, AmdMmxExtensionsWithoutSse) {
    FakeCpu f;
    f.leaves[0] = vendorLeaf("AuthenticAMD", 1);
    f.leaves[1] = Regs{signature(6, 1), 0, 0, bit(15) | bit(23)}; // CMOV and MMX only
    f.leaves[0x80000000u] = Regs{0x80000001u, 0, 0, 0};
    // Bit 22 of edx is the only source of MMXEXT here, since leaf 1 reports no SSE. Bit 5 of ecx
    // adds LZCNT.
    f.leaves[0x80000001u] = Regs{0, 0, bit(5), bit(22)};
    EXPECT_EQ(f.detect(), CPU_FEATURE_CMOV | CPU_FEATURE_MMX | CPU_FEATURE_MMXEXT | CPU_FEATURE_LZCNT);
}

// The sources are asked in the order leaf 1, extended leaf 6, leaf 2, and the first that gives a
// size settles it even if no bit exists for that size. A 128 from leaf 1 thus yields no bit and
// leaves the other two unasked.
TEST(CpuFeatures, LineSizeFallbacks) {
    struct Case {
        const char *what;
        uint32_t maxBasic;
        uint32_t ext6ecx; // 0: no leaf 0x80000006
        Regs leaf2;
        uint32_t expectedLine; // the cache-line bits expected
        // The low byte of eax in leaf 2 says how often to query it: 0x0A leads to 10 calls, and 0
        // still leads to one.
        int leaf2Calls;
        uint32_t leaf1Ebx = 0; // line size / 8 in bits 8..15
    };
    // Where several sources hold a value, they disagree on purpose. In the first case leaf 2 would
    // give 32, so the expected 64 can only come from extended leaf 6.
    const Case cases[] = {
        {"extended leaf 6 gives 64", 2, 64, Regs{0x01, 0x0A, 0, 0}, CPU_FEATURE_CACHELINE_64, 0},
        {"extended leaf 6 gives 128: the probe is not asked", 2, 128, Regs{0x01, 0x2C, 0, 0}, 0, 0},
        {"probe: 64-byte descriptor", 2, 0, Regs{0x01, 0x2C, 0, 0}, CPU_FEATURE_CACHELINE_64, 1},
        {"probe: last match wins (32 after 64)", 2, 0, Regs{0x01, 0x2C, 0, 0x0A}, CPU_FEATURE_CACHELINE_32, 1},
        {"probe: last match wins (64 after 32)", 2, 0, Regs{0x01, 0x0A, 0x66, 0}, CPU_FEATURE_CACHELINE_64, 1},
        {"probe: register with bit 31 set is skipped", 2, 0, Regs{0x01, 0x8000002Cu, 0, 0}, 0, 1},
        {"probe: the call count byte is no descriptor", 2, 0, Regs{0x0A, 0, 0, 0}, 0, 10},
        {"probe: zero bytes below a descriptor are passed over", 2, 0, Regs{0x01, 0x2C000000u, 0, 0},
         CPU_FEATURE_CACHELINE_64, 1},
        {"probe: descriptor in the upper bytes of eax", 2, 0, Regs{0x0A000001u, 0, 0, 0}, CPU_FEATURE_CACHELINE_32, 1},
        {"no probe below basic leaf 2", 1, 0, Regs{0x01, 0x2C, 0, 0}, 0, 0},
        {"probe: a call count of 0 still makes one call", 2, 0, Regs{0x00, 0x2C, 0, 0}, CPU_FEATURE_CACHELINE_64, 1},
        {"leaf 1 gives 128: neither later source is asked", 2, 64, Regs{0x01, 0x2C, 0, 0}, 0, 0, 16u << 8},
    };
    for (const Case &c : cases) {
        // The zero ecx keeps SSE4.2 off; with it the line size would not be looked up at all.
        FakeCpu f = makeCpu("GenuineIntel", c.maxBasic, 6, 15, 0, c.leaf1Ebx);
        if (c.ext6ecx) {
            f.leaves[0x80000000u].eax = 0x80000006u;
            f.leaves[0x80000006u] = Regs{0, 0, c.ext6ecx, 0};
        }
        f.leaves[2] = c.leaf2;
        const uint32_t got = f.detect();
        EXPECT_EQ(got & (CPU_FEATURE_CACHELINE_32 | CPU_FEATURE_CACHELINE_64), c.expectedLine) << c.what;
        EXPECT_EQ(f.leaf2Calls, c.leaf2Calls) << c.what;
    }
}

TEST(CpuFeatures, ThisProcessorAgreesWithTheCompiler) {
    const uint32_t cpu = detectCpuFeatures();
    // Has to run before the table below is built, because __builtin_cpu_supports reads the data it
    // sets up.
    __builtin_cpu_init();
    struct Case {
        uint32_t bit;
        bool has;
        const char *name;
    };
    // __builtin_cpu_supports takes only string literals, so the answers are collected here rather
    // than in the loop. It returns an int that may be any non-zero value, hence the conversion to
    // bool.
    const Case cases[] = {
        {CPU_FEATURE_MMX, bool(__builtin_cpu_supports("mmx")), "mmx"},
        {CPU_FEATURE_SSE, bool(__builtin_cpu_supports("sse")), "sse"},
        {CPU_FEATURE_SSE3, bool(__builtin_cpu_supports("sse3")), "sse3"},
        {X264_CPU_SSSE3, bool(__builtin_cpu_supports("ssse3")), "ssse3"},
        {X264_CPU_SSE4, bool(__builtin_cpu_supports("sse4.1")), "sse4.1"},
        {CPU_FEATURE_SSE42, bool(__builtin_cpu_supports("sse4.2")), "sse4.2"},
        {CPU_FEATURE_AVX, bool(__builtin_cpu_supports("avx")), "avx"},
        {CPU_FEATURE_AVX2, bool(__builtin_cpu_supports("avx2")), "avx2"},
        {CPU_FEATURE_XOP, bool(__builtin_cpu_supports("xop")), "xop"},
        {CPU_FEATURE_FMA3, bool(__builtin_cpu_supports("fma")), "fma"},
    };
    for (const Case &c : cases)
        EXPECT_EQ((cpu & c.bit) != 0, c.has) << c.name;
    // Bits that are never set.
    EXPECT_EQ(cpu & (0x8000u | 0x10000u | 0x400000u | 0xF8000000u), 0u);
}

} // namespace
