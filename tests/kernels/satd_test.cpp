// SATD kernels: inputs whose value is known in closed form, for every kernel
// of every size (portable at 8 and 16 bits, every vector variant the
// processor runs), at odd addresses and pitches, and with the blocks swapped.
#include <gtest/gtest.h>

#include "kernels/satd.h"
#include "test_blocks.h"

namespace {

using namespace qn;
using qn::test::TestBlock;

// The default lets through the portable kernels and the variants that x86-64 guarantees. A new
// variant with its own instruction set needs a case here, or its kernels would be called on
// processors that lack it.
bool runnable(const SatdKernelRow &row) {
    __builtin_cpu_init();
    switch (kernelKeyVariant(row.key)) {
    case SATD_VARIANT_SSSE3: return __builtin_cpu_supports("ssse3");
    case SATD_VARIANT_SSE4: return __builtin_cpu_supports("sse4.1");
    case SATD_VARIANT_AVX: return __builtin_cpu_supports("avx");
    case SATD_VARIANT_XOP: return __builtin_cpu_supports("xop");
    case SATD_VARIANT_AVX2: return __builtin_cpu_supports("avx2");
    default: return true;
    }
}

// Sign of the 4x4 Hadamard basis pattern that makes all 16 coefficients equal.
bool hadamardPlus(int x, int y) {
    // The sign is minus where x & y, taken over the two low bits, has an odd number of ones: (1,
    // 1) and (3, 1) are minus, (3, 3) is plus. Higher bits are ignored, so the pattern repeats
    // every 4 samples and tiles larger blocks.
    return (((x & 1) & (y & 1)) ^ (((x >> 1) & 1) & ((y >> 1) & 1))) == 0;
}

struct Case {
    const char *name;
    // Source and reference sample at (x, y) for the largest sample value m.
    uint32_t (*src)(int x, int y, uint32_t m);
    uint32_t (*ref)(int x, int y, uint32_t m);
    // Expected value for a w x h block.
    uint64_t (*want)(int w, int h, uint32_t m);
};

// The expected values are half the sum of the absolute coefficients of each 4x4 block. A constant
// difference of 3 leaves one coefficient of 16 * 3 = 48, hence 24. Three columns up and one down
// gives four coefficients of 8m, hence 16m. The last two cases give 16 coefficients of 4m, hence
// 32m, which is 8160 for a 4x4 block at 8 bits.
const Case kCases[] = {
    {"identical blocks", [](int x, int y, uint32_t m) { return (x * 13 + y * 5) % (m + 1); },
     [](int x, int y, uint32_t m) { return (x * 13 + y * 5) % (m + 1); },
     [](int, int, uint32_t) { return uint64_t(0); }},
    {"constant difference", [](int, int, uint32_t m) { return m; }, [](int, int, uint32_t) { return 0u; },
     [](int w, int h, uint32_t m) { return uint64_t(w) * h * m / 2; }},
    {"constant difference of 3", [](int, int, uint32_t) { return 10u; }, [](int, int, uint32_t) { return 7u; },
     [](int w, int h, uint32_t) { return uint64_t(w) * h * 3 / 2; }},
    {"checkerboard", [](int x, int y, uint32_t m) { return (x + y) % 2 ? m : 0u; },
     [](int x, int y, uint32_t m) { return (x + y) % 2 ? 0u : m; },
     [](int w, int h, uint32_t m) { return uint64_t(w) * h * m / 2; }},
    {"three columns up, one down", [](int x, int, uint32_t m) { return x % 4 == 3 ? 0u : m; },
     [](int x, int, uint32_t m) { return x % 4 == 3 ? m : 0u; },
     [](int w, int h, uint32_t m) { return uint64_t(w) * h / 16 * 16 * m; }},
    {"Hadamard sign pattern", [](int x, int y, uint32_t m) { return hadamardPlus(x, y) ? m : 0u; },
     [](int x, int y, uint32_t m) { return hadamardPlus(x, y) ? 0u : m; },
     [](int w, int h, uint32_t m) { return 2 * uint64_t(w) * h * m; }},
    {"one of x, y mod 4 equal to 3", [](int x, int y, uint32_t m) { return (x % 4 == 3) != (y % 4 == 3) ? m : 0u; },
     [](int x, int y, uint32_t m) { return (x % 4 == 3) != (y % 4 == 3) ? 0u : m; },
     [](int w, int h, uint32_t m) { return 2 * uint64_t(w) * h * m; }},
};

struct Layout {
    // The pads are bytes added to the packed row length, and the offsets are bytes from a 64-byte
    // boundary. In the odd layout even 16-bit samples therefore start at odd addresses.
    int srcOffset, refOffset, srcPad, refPad;
    const char *name;
};
const Layout kLayouts[] = {{0, 0, 0, 0, "packed, aligned"}, {1, 3, 5, 17, "odd addresses and pitches"}};

TEST(SatdKernels, ClosedFormCasesForEveryKernel) {
    for (const SatdKernelRow &row : satdKernelRows()) {
        if (!runnable(row))
            continue;
        const auto [w, h, bytes, m] = test::keyBlock(row.key);
        for (const Layout &l : kLayouts) {
            for (const Case &c : kCases) {
                TestBlock a(w, h, bytes, intptr_t(w) * bytes + l.srcPad, l.srcOffset);
                TestBlock b(w, h, bytes, intptr_t(w) * bytes + l.refPad, l.refOffset);
                a.fill(w, h, [&](int x, int y) { return c.src(x, y, m); });
                b.fill(w, h, [&](int x, int y) { return c.ref(x, y, m); });
                const uint64_t want = c.want(w, h, m);
                EXPECT_EQ(row.kernel(a.data, a.pitch, b.data, b.pitch), want) << row.name << ": " << c.name << ", " << l.name;
                // Swapping the blocks flips the sign of all coefficients, and the sum takes their
                // magnitudes, so the same value is expected.
                EXPECT_EQ(row.kernel(b.data, b.pitch, a.data, a.pitch), want)
                    << row.name << ": " << c.name << " swapped, " << l.name;
            }
        }
    }
}

// A single differing sample gives 16 coefficients of magnitude |d|: 8 |d|,
// wherever it lies and whatever surrounds it.
TEST(SatdKernels, OneDifferingSampleCountsEightTimes) {
    for (const SatdKernelRow &row : satdKernelRows()) {
        if (!runnable(row))
            continue;
        const auto [w, h, bytes, m] = test::keyBlock(row.key);
        // Blocks above 256 samples are probed at every 37th position: 14 places in 32x16, 443 in
        // 128x128. The step is no multiple of the block width, so the probe shifts column from row
        // to row.
        const int step = w * h > 256 ? 37 : 1;
        TestBlock a(w, h, bytes, intptr_t(w) * bytes + 3, 1), b(w, h, bytes, intptr_t(w) * bytes, 0);
        auto texture = [&](int x, int y) { return uint32_t(x * 31 + y * 17) % (m + 1); };
        a.fill(w, h, texture);
        b.fill(w, h, texture);
        for (int pos = 0; pos < w * h; pos += step) {
            const int px = pos % w, py = pos / w;
            const uint32_t base = texture(px, py);
            // The replacement is the far end of the range, so the difference is at least m / 2: at
            // 8 bits a base of 127 becomes 0 and one of 126 becomes 255.
            const uint32_t other = base >= m / 2 ? 0 : m;
            b.set(px, py, other);
            const uint64_t d = base > other ? base - other : other - base;
            ASSERT_EQ(row.kernel(a.data, a.pitch, b.data, b.pitch), 8 * d) << row.name << " at (" << px << ", " << py << ")";
            // Putting the sample back keeps the blocks identical apart from the one position under
            // test.
            b.set(px, py, base);
        }
    }
}

// Samples just outside the block never count.
TEST(SatdKernels, SamplesBesideTheBlockAreNotRead) {
    for (const SatdKernelRow &row : satdKernelRows()) {
        if (!runnable(row))
            continue;
        const auto [w, h, bytes, maxSample] = test::keyBlock(row.key);
        const intptr_t pitch = intptr_t(w + 8) * bytes;
        TestBlock a(w + 8, h, bytes, pitch), b(w + 8, h, bytes, pitch);
        // Inside the block both sides hold 9. The eight columns to its right hold 200 against 0,
        // so using even one of them would make the result nonzero.
        a.fill(w + 8, h, [&](int x, int) { return x < w ? 9u : 200u; });
        b.fill(w + 8, h, [&](int x, int) { return x < w ? 9u : 0u; });
        EXPECT_EQ(row.kernel(a.data, pitch, b.data, pitch), 0u) << row.name;
    }
}

} // namespace
