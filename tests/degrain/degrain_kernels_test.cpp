// Degrain kernels: the portable formula, vector forms against it, selection, limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "CPU/cpu.h"
#include "degrain/degrain_kernels.h"

namespace qn {
namespace {

// Fills destination buffers before a kernel runs, so a byte that no longer holds it must have been
// written.
constexpr uint8_t kCanary = 0x99;

uint32_t keyWidth(uint32_t key) { return kernelKeyWidth(key); }
uint32_t keyHeight(uint32_t key) { return kernelKeyHeight(key); }
uint32_t keyBits(uint32_t key) { return kernelKeyBits(key); }

// Tells whether this processor can execute a form. Only the AVX2 form needs asking, because
// calling it without processor support would stop the whole test program with an illegal
// instruction.
bool formRuns(DegrainForm form) {
    if (form == DegrainAvx2)
        return __builtin_cpu_supports("avx2");
    return true;
}

// One block of samples inside a larger buffer, so that reads and writes past
// the block can be seen; pitch may be negative (rows walk upward).
struct Plane {
    // origin points into this vector's heap storage. Moving a Plane keeps that storage, so origin
    // stays valid, but a copy would still point into the buffer of the Plane it was copied from.
    std::vector<uint8_t> bytes;
    int pitch = 0;
    uint8_t *origin = nullptr; // first sample of the block

    // Leaves spare bytes on all sides: one pitch plus 32 plus offset before the block, and at
    // least one pitch plus 32 after its last row. For a 4x2 8-bit block with pitchExtra 3 and
    // offset 1, the pitch is 7, the buffer has 7 * 4 + 64 + 1 = 93 bytes and the block starts at
    // byte 40.
    Plane(int w, int h, int bytesPerSample, int pitchExtra, bool bottomUp, int offset, uint8_t fill) {
        const int rowBytes = w * bytesPerSample;
        const int absPitch = rowBytes + pitchExtra;
        bytes.assign(static_cast<std::size_t>(absPitch) * (h + 2) + 64 + offset, fill);
        uint8_t *top = bytes.data() + absPitch + 32 + offset;
        pitch = bottomUp ? -absPitch : absPitch;
        // Bottom-up, row 0 is the highest row in memory and the negative pitch walks down to top,
        // so row(y) covers the same bytes in either direction.
        origin = bottomUp ? top + static_cast<std::ptrdiff_t>(absPitch) * (h - 1) : top;
    }
    uint8_t *row(int y) { return origin + static_cast<std::ptrdiff_t>(pitch) * y; }
};

// Reads a sample as the kernels see it; two-byte samples are little-endian.
uint32_t sampleAt(Plane &p, int x, int y, int bps) {
    const uint8_t *q = p.row(y) + x * bps;
    return bps == 1 ? q[0] : static_cast<uint32_t>(q[0] | q[1] << 8);
}

// Keeps only the low bits that fit the sample and does not clamp, so callers must bring v into
// range first.
void setSample(Plane &p, int x, int y, int bps, uint32_t v) {
    uint8_t *q = p.row(y) + x * bps;
    q[0] = static_cast<uint8_t>(v);
    if (bps == 2)
        q[1] = static_cast<uint8_t>(v >> 8);
}

// Weights within the callers' guarantee: non-negative, adding up to 256.
void randomWeights(std::mt19937 &rng, int n, int &srcWeight, int *weights) {
    // What is still unassigned. Each weight takes a random part of it, divided by 1 to 3 so that
    // something tends to remain for later slots. A draw of 200 with divisor 2 gives weight 100 and
    // leaves 156; the source gets the final remainder, which makes the total exactly 256.
    int left = 256;
    for (int i = 0; i < n; i++) {
        weights[i] = static_cast<int>(rng() % (left + 1)) / (1 + static_cast<int>(rng() % 3));
        left -= weights[i];
    }
    srcWeight = left;
}

// One source block and its reference blocks. refPtr and refPitch run parallel to refs in the array
// form a kernel takes; the pointers lead into the buffers owned by refs, so the set must outlive
// the call.
struct BlockSet {
    std::vector<Plane> refs;
    Plane src;
    std::vector<const uint8_t *> refPtr;
    std::vector<int> refPitch;
};

BlockSet makeBlocks(int w, int h, int bps, int n, std::mt19937 &rng, uint32_t maxValue) {
    BlockSet s{{}, Plane(w, h, bps, 7, false, 3, 0), {}, {}};
    // Every reference gets its own pitch and start offset, and the odd ones run bottom-up, so a
    // kernel that reused one reference's pitch for another would read wrong samples.
    for (int i = 0; i < n; i++)
        s.refs.emplace_back(w, h, bps, 5 + 11 * i, (i % 2) == 1, i + 1, 0);
    // A maxValue of 0 makes every sample zero, since any number modulo 1 is 0.
    auto fill = [&](Plane &p) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                setSample(p, x, y, bps, rng() % (maxValue + 1));
    };
    fill(s.src);
    for (Plane &r : s.refs) {
        fill(r);
        s.refPtr.push_back(r.origin);
        s.refPitch.push_back(r.pitch);
    }
    return s;
}

// Pins the number of kernels per form, so adding or removing a size means changing these counts.
// The low byte of a key holds the form.
TEST(DegrainKernelTables, EveryRadiusHasTheDocumentedKeys) {
    for (int radius = 1; radius <= 3; radius++) {
        EXPECT_EQ(degrainKernelMap(radius, DegrainPortable).size(), 54u) << radius;
        EXPECT_EQ(degrainKernelMap(radius, DegrainSse2).size(), 25u) << radius;
        EXPECT_EQ(degrainKernelMap(radius, DegrainAvx2).size(), 21u) << radius;
        for (int form = 0; form < DegrainFormCount; form++)
            for (const DegrainKernelEntry &e : degrainKernelMap(radius, static_cast<DegrainForm>(form)).entries()) {
                EXPECT_EQ(e.key & 255, static_cast<uint32_t>(form));
                if (form != DegrainPortable) {
                    // Vector forms exist for 8-bit samples only and not for 2-wide blocks; the
                    // selection test below expects the portable form in those cases.
                    EXPECT_EQ(keyBits(e.key), 8u);
                    EXPECT_NE(keyWidth(e.key), 2u);
                }
                if (form == DegrainAvx2) { // the 8-wide form works on row pairs
                    EXPECT_GE(keyWidth(e.key), 8u);
                    if (keyWidth(e.key) == 8) {
                        EXPECT_EQ(keyHeight(e.key) % 2, 0u);
                    }
                }
            }
    }
}

// The portable formula on hand-made samples, for both sample widths.
TEST(DegrainPortable, FormulaCases) {
    struct Case {
        const char *what;
        int srcWeight;
        int w0, w1;
        uint32_t s, r0, r1;
        uint32_t expect8, expect16;
    };
    // Results follow (sum of sample * weight + 128) >> 8. Two halves of 10 and 13 give (1280 +
    // 1664 + 128) >> 8 = 12; a sample of 1 at weight 127 gives 255 >> 8 = 0, and at weight 128 it
    // gives 256 >> 8 = 1.
    const Case cases[] = {
        {"source weight 256 copies the source", 256, 0, 0, 77, 3, 250, 77, 77},
        {"two halves average, half up", 0, 128, 128, 9, 10, 13, 12, 12},
        {"exact half rounds up", 128, 0, 0, 1, 0, 0, 1, 1},
        {"just below half rounds down", 127, 0, 0, 1, 0, 0, 0, 0},
        {"a zero-weight slot has no influence", 200, 56, 0, 100, 200, 255, 122, 122},
        {"all at maximum stays at maximum", 86, 85, 85, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 255, 65535},
    };
    for (const Case &c : cases) {
        for (int bps : {1, 2}) {
            const uint32_t maxV = bps == 1 ? 255 : 65535;
            // Lets one table row serve both sample widths: 0xFFFFFFFF becomes 255 or 65535.
            auto clampV = [&](uint32_t v) { return v > maxV ? maxV : v; };
            Plane src(4, 2, bps, 3, false, 1, 0), r0(4, 2, bps, 0, true, 0, 0), r1(4, 2, bps, 9, false, 2, 0);
            Plane dst(4, 2, bps, 6, false, 1, kCanary);
            for (int y = 0; y < 2; y++)
                for (int x = 0; x < 4; x++) {
                    setSample(src, x, y, bps, clampV(c.s));
                    setSample(r0, x, y, bps, clampV(c.r0));
                    setSample(r1, x, y, bps, clampV(c.r1));
                }
            const uint8_t *refs[2] = {r0.origin, r1.origin};
            const int pitches[2] = {r0.pitch, r1.pitch};
            const int weights[2] = {c.w0, c.w1};
            // An opt of 0 selects the portable form whatever the processor offers.
            DegrainKernel k = findDegrainKernelFor(1, 4, 2, bps * 8, 0, 0);
            ASSERT_NE(k, nullptr);
            k(dst.origin, dst.pitch, src.origin, src.pitch, refs, pitches, c.srcWeight, weights);
            const uint32_t expect = bps == 1 ? c.expect8 : c.expect16;
            for (int y = 0; y < 2; y++)
                for (int x = 0; x < 4; x++)
                    EXPECT_EQ(sampleAt(dst, x, y, bps), expect) << c.what << " bps " << bps;
        }
    }
}

// Radius 2 and 3: four equal quarter weights average four references.
TEST(DegrainPortable, QuarterWeightsOverFourReferences) {
    for (int radius : {2, 3}) {
        const int n = 2 * radius;
        std::mt19937 rng(11);
        BlockSet b = makeBlocks(8, 4, 1, n, rng, 255);
        // Sized for radius 3. There the last two references hold random samples at weight zero, so
        // they must not affect the average.
        int weights[6] = {64, 64, 64, 64, 0, 0};
        Plane dst(8, 4, 1, 0, false, 0, kCanary);
        findDegrainKernelFor(radius, 8, 4, 8, 0, 0)(dst.origin, dst.pitch, b.src.origin, b.src.pitch,
                                                    b.refPtr.data(), b.refPitch.data(), 0, weights);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 8; x++) {
                // Starting at 2 rounds the quarter sum half up, matching the kernel: (64 * sum +
                // 128) >> 8 equals (sum + 2) >> 2.
                uint32_t sum = 2;
                for (int i = 0; i < 4; i++)
                    sum += sampleAt(b.refs[i], x, y, 1);
                EXPECT_EQ(sampleAt(dst, x, y, 1), sum >> 2) << radius << " " << x << "," << y;
            }
    }
}

// Every member of every form against a scalar reference of the formula, with
// random samples, pitches of all signs, odd offsets and a canary around the
// destination; vector forms also with weights outside the guarantee.
TEST(DegrainKernels, EveryMemberMatchesTheFormula) {
    // The fixed seed repeats the same data on each run. A skipped form draws no numbers, so the
    // blocks that follow differ between processors with and without AVX2.
    std::mt19937 rng(20261221);
    for (int radius = 1; radius <= 3; radius++) {
        const int n = 2 * radius;
        for (int form = 0; form < DegrainFormCount; form++) {
            if (!formRuns(static_cast<DegrainForm>(form)))
                continue;
            for (const DegrainKernelEntry &e : degrainKernelMap(radius, static_cast<DegrainForm>(form)).entries()) {
                const int w = static_cast<int>(keyWidth(e.key)), h = static_cast<int>(keyHeight(e.key));
                const int bps = keyBits(e.key) / 8;
                const uint32_t maxV = bps == 1 ? 255 : 65535;
                // Trial 0 is plain random data, 1 adds a bottom-up destination, 2 sets all samples
                // to the maximum and 3 sets them all to zero.
                for (int trial = 0; trial < 4; trial++) {
                    BlockSet b = makeBlocks(w, h, bps, n, rng, trial == 3 ? 0 : maxV);
                    // With weights adding up to 256, an 8-bit sum peaks at 255 * 256 + 128 =
                    // 65408, just inside an unsigned 16-bit lane.
                    if (trial == 2) { // every sample at the maximum: the 16-bit lanes must not wrap
                        std::vector<Plane *> all{&b.src};
                        for (Plane &r : b.refs)
                            all.push_back(&r);
                        for (Plane *p : all)
                            for (int y = 0; y < h; y++)
                                for (int x = 0; x < w; x++)
                                    setSample(*p, x, y, bps, maxV);
                    }
                    int srcWeight = 0, weights[6] = {};
                    randomWeights(rng, n, srcWeight, weights);
                    // Weights range from -3000 to 66999. The samples of this trial are all zero,
                    // so the expected result is 128 >> 8 = 0 whatever the weights are.
                    if (trial == 3 && form != DegrainPortable) { // outside the guarantee
                        srcWeight = static_cast<int>(rng() % 70000) - 3000;
                        for (int i = 0; i < n; i++)
                            weights[i] = static_cast<int>(rng() % 70000) - 3000;
                    }
                    Plane dst(w, h, bps, 13, trial == 1, 5, kCanary);
                    e.fn(dst.origin, dst.pitch, b.src.origin, b.src.pitch, b.refPtr.data(), b.refPitch.data(),
                             srcWeight, weights);
                    bool ok = true;
                    for (int y = 0; y < h && ok; y++)
                        for (int x = 0; x < w && ok; x++) {
                            // Unsigned arithmetic keeps negative weights well defined, wrapping
                            // modulo 2^32. Weights within the guarantee never reach the mask
                            // below, as even 65535 * 256 + 128 shifts down to 65535.
                            uint32_t sum = sampleAt(b.src, x, y, bps) * static_cast<uint32_t>(srcWeight) + 128;
                            for (int i = 0; i < n; i++)
                                sum += sampleAt(b.refs[i], x, y, bps) * static_cast<uint32_t>(weights[i]);
                            const uint32_t expect = (sum >> 8) & maxV;
                            if (sampleAt(dst, x, y, bps) != expect) {
                                ADD_FAILURE() << "radius " << radius << " form " << form << " " << w << "x" << h
                                              << " bits " << bps * 8 << " trial " << trial << " at " << x << ","
                                              << y << ": " << sampleAt(dst, x, y, bps) << " != " << expect;
                                // Ends both loops, so a broken kernel reports one sample per trial
                                // instead of the whole block.
                                ok = false;
                            }
                        }
                    // Nothing outside the destination block changed.
                    std::size_t touched = 0;
                    // Counts changed bytes in the whole buffer, then in the block alone; equal
                    // counts mean none lie outside. A result byte that happens to equal the canary
                    // is missed by both counts, so they still agree.
                    for (uint8_t v : dst.bytes)
                        touched += v != kCanary;
                    std::size_t inside = 0;
                    for (int y = 0; y < h; y++)
                        for (int x = 0; x < w * bps; x++)
                            inside += dst.row(y)[x] != kCanary;
                    EXPECT_EQ(touched, inside) << "write outside the block: radius " << radius << " form " << form
                                               << " " << w << "x" << h << " bits " << bps * 8;
                }
            }
        }
    }
}

TEST(DegrainSelection, FormsByRadiusSizeBitsOptAndProcessor) {
    struct Case {
        int radius;
        uint32_t w, h, bits;
        int opt;
        uint32_t cpu;
        DegrainForm expect;
    };
    // With AVX2 present, 4-wide and 8x1 blocks still go to SSE2, while 2-wide and 16-bit blocks go
    // to the portable form.
    const Case cases[] = {
        {2, 16, 16, 8, 1, 0, DegrainSse2},
        {2, 16, 16, 8, 1, CPU_FEATURE_AVX2, DegrainAvx2},
        {2, 16, 16, 8, 0, CPU_FEATURE_AVX2, DegrainPortable},
        {1, 4, 2, 8, 1, CPU_FEATURE_AVX2, DegrainSse2},
        {3, 8, 1, 8, 1, CPU_FEATURE_AVX2, DegrainSse2},
        {1, 8, 2, 8, 1, CPU_FEATURE_AVX2, DegrainAvx2},
        {1, 2, 4, 8, 1, CPU_FEATURE_AVX2, DegrainPortable},
        {3, 2, 2, 8, 1, 0, DegrainPortable},
        {1, 16, 16, 16, 1, CPU_FEATURE_AVX2, DegrainPortable},
        {3, 128, 128, 16, 1, 0, DegrainPortable},
    };
    for (const Case &c : cases) {
        const DegrainKernel got = findDegrainKernelFor(c.radius, c.w, c.h, c.bits, c.opt, c.cpu);
        // Looks the expected function up in the table of its form and compares pointers only. No
        // kernel is called, so the AVX2 rows can be checked on any processor.
        DegrainKernel expect = nullptr;
        for (const DegrainKernelEntry &e : degrainKernelMap(c.radius, c.expect).entries())
            if (e.key == kernelKey(c.w, c.h, c.bits, c.expect))
                expect = e.fn;
        // Without this, a kernel absent from both the table and the selection would compare equal
        // as null.
        ASSERT_NE(expect, nullptr);
        EXPECT_EQ(got, expect) << "radius " << c.radius << " " << c.w << "x" << c.h << " bits " << c.bits << " opt "
                               << c.opt << " cpu " << c.cpu;
    }
    // Sizes without a kernel and radii outside 1 to 3 yield null, which callers have to handle.
    EXPECT_EQ(findDegrainKernelFor(1, 3, 3, 8, 1, 0), nullptr);
    EXPECT_EQ(findDegrainKernelFor(4, 8, 8, 8, 0, 0), nullptr);
    EXPECT_EQ(findDegrainKernelFor(0, 8, 8, 8, 0, 0), nullptr);
}

TEST(DegrainLimit, KernelsClampAroundTheSource) {
    std::mt19937 rng(5);
    struct Case {
        LimitKernel kernel;
        int bps;
        uint32_t maxV;
        int64_t limit;
        int width;
    };
    // Widths such as 37 and 33 are not multiples of 16, so the SSE2 kernel also has to handle a
    // row's leftover samples. A limit equal to the maximum value must leave the destination
    // unchanged.
    const Case cases[] = {
        {limitDeviation8, 1, 255, 0, 37},       {limitDeviation8Sse2, 1, 255, 0, 37},
        {limitDeviation8, 1, 255, 3, 16},       {limitDeviation8Sse2, 1, 255, 3, 16},
        {limitDeviation8Sse2, 1, 255, 254, 33}, {limitDeviation8, 1, 255, 255, 5},
        {limitDeviation16, 2, 1023, 0, 9},      {limitDeviation16, 2, 1023, 40, 21},
        {limitDeviation16, 2, 65535, 65535, 7},
    };
    for (const Case &c : cases) {
        const int h = 5;
        Plane src(c.width, h, c.bps, 32, false, 0, 0), dst(c.width, h, c.bps, 32, false, 0, kCanary);
        // The kernel overwrites dst in place, so its inputs are kept here, row by row without
        // padding, to compute the expected values.
        std::vector<uint32_t> before;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < c.width; x++) {
                setSample(src, x, y, c.bps, rng() % (c.maxV + 1));
                // Keep some samples at the range ends so that the bounds saturate.
                const uint32_t d = (x % 5 == 0) ? 0 : (x % 5 == 1) ? c.maxV : rng() % (c.maxV + 1);
                setSample(dst, x, y, c.bps, d);
                before.push_back(d);
            }
        c.kernel(dst.origin, dst.pitch, src.origin, src.pitch, c.width, h, c.limit);
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < c.width; x++) {
                const int64_t s = sampleAt(src, x, y, c.bps);
                const int64_t d = before[y * c.width + x];
                // Signed 64-bit values let s - limit go below zero without wrapping. With s = 10
                // and limit 3, d = 0 becomes 7 and d = 255 becomes 13. The result stays in sample
                // range because both s and d are.
                const int64_t expect = std::min(std::max(d, s - c.limit), s + c.limit);
                EXPECT_EQ(sampleAt(dst, x, y, c.bps), expect) << "limit " << c.limit << " at " << x << "," << y;
            }
            // The 32 extra pitch bytes guarantee that this byte is padding and not the next row's
            // first sample.
            EXPECT_EQ(dst.row(y)[c.width * c.bps], kCanary) << "wrote past the row, limit " << c.limit;
        }
    }
}

} // namespace
} // namespace qn
