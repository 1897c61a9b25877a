// The luma cost of every mode on blocks whose costs are known: flat blocks
// (their transforms are exact), equal blocks, 16-bit DC terms, the largest
// block at full range; the blend's weight and arithmetic; and every block
// size and depth at opt 1 against opt 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "CPU/cpu.h"
#include "cost_modes.h"

namespace qn::test {
namespace {

struct Pattern {
    enum Kind { Flat, Checker, Noise } kind;
    uint32_t a = 0, b = 0; // Flat: a; Checker: a on even squares, b on odd; Noise: seed a, below b
    uint32_t at(int x, int y) const {
        if (kind == Flat)
            return a;
        if (kind == Checker)
            return ((x + y) & 1) ? b : a;
        uint32_t h = a * 2654435761u ^ uint32_t(x) * 40503u ^ uint32_t(y) * 9973u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        return h % b;
    }
};

Samples samplesOf(const Pattern &p, int w, int h) {
    Samples s(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            s[size_t(y) * size_t(w) + size_t(x)] = p.at(x, y);
    return s;
}

// One block's plane as the search sets it up, its transform, and a
// reference block whose rows lie apart (not packed).
struct CostBench {
    BlockSearchPlane plane;
    BlockDct dct{};
    std::vector<uint8_t> ref;
    int w, h, bits, bytes;
    bool ready;

    CostBench(int w_, int h_, int bits_, int opt) : w(w_), h(h_), bits(bits_), bytes(bits_ > 8 ? 2 : 1) {
        const uint32_t features = opt ? detectCpuFeatures() : 0;
        ready = blockSearchPlaneInit(plane, 1, 1, w, h, 1, 0, opt ? ANALYSIS_OPT : 0, features, 0, 0, 1, 1, bits);
        ready = blockDctInit(&dct, w, h, bits, opt) && ready;
        plane.dct = &dct;
        plane.srcBlock[0] = plane.srcCopy[0].get();
        plane.srcPitch[0] = plane.srcCopyPitch[0];
        plane.refPitch[0] = w * bytes + 40;
        ref.assign(size_t(plane.refPitch[0]) * size_t(h), 0);
    }
    ~CostBench() {
        blockDctDeinit(&dct);
        blockSearchPlaneDeinit(plane);
    }
    CostBench(const CostBench &) = delete;
    CostBench &operator=(const CostBench &) = delete;

    void fill(const Samples &src, const Samples &r) {
        storeSamples(src, bits, plane.srcCopy[0].get());
        for (int y = 0; y < h; ++y) {
            const Samples row(r.begin() + ptrdiff_t(y) * w, r.begin() + ptrdiff_t(y + 1) * w);
            storeSamples(row, bits, ref.data() + size_t(y) * size_t(plane.refPitch[0]));
        }
    }
    int64_t price(const CostMode &m, int32_t weight) {
        plane.dctBlendWeight = weight;
        m.prepare(plane);
        return m.cost(plane, ref.data(), 0, 0);
    }
};

constexpr int64_t kLinked = -1; // expected: worked out with the linked transform

TEST(CostModes, KnownBlocks) {
    const Pattern texture{Pattern::Noise, 7, 256}, deep{Pattern::Noise, 9, 65536};
    struct Row {
        const char *name;
        int32_t dct;
        int w, h, bits;
        Pattern src, ref;
        int32_t weight;
        int64_t expected;
        bool transformsRef;
    };
    const Row rows[] = {
        {"equal blocks, sad", 0, 8, 8, 8, texture, texture, 0, 0, false},
        {"equal blocks, dct", 1, 8, 8, 8, texture, texture, 0, 0, true},
        {"equal blocks, blend", 2, 8, 8, 8, texture, texture, 8, 0, true},
        {"equal 16-bit blocks, dct", 1, 32, 16, 16, deep, deep, 0, 0, true},
        // DC samples 128 + 3200 / 64 = 178 and 183: S 5, T 20, cost 20 x 4 / 2.
        {"flat 4x4 100 and 110, sad", 0, 4, 4, 8, {Pattern::Flat, 100}, {Pattern::Flat, 110}, 0, 160, false},
        {"flat 4x4 100 and 110, dct", 1, 4, 4, 8, {Pattern::Flat, 100}, {Pattern::Flat, 110}, 0, 40, true},
        {"flat 4x4 100 and 110, blend 8", 2, 4, 4, 8, {Pattern::Flat, 100}, {Pattern::Flat, 110}, 8, 100, true},
        {"flat 4x4 100 and 110, blend 0", 2, 4, 4, 8, {Pattern::Flat, 100}, {Pattern::Flat, 110}, 0, 160, false},
        {"flat 4x4 100 and 110, blend 16", 2, 4, 4, 8, {Pattern::Flat, 100}, {Pattern::Flat, 110}, 16, 40, true},
        // A flat block's DC sample is mid + half its value, the rest mid: a
        // difference D = 10 in the DC sample alone costs 2 x width x D.
        {"DC only, 8x8", 1, 8, 8, 8, {Pattern::Flat, 100}, {Pattern::Flat, 120}, 0, 2 * 8 * 10, true},
        {"DC only, 16x2", 1, 16, 2, 8, {Pattern::Flat, 120}, {Pattern::Flat, 100}, 0, 2 * 16 * 10, true},
        {"DC only, 64x32 10-bit", 1, 64, 32, 10, {Pattern::Flat, 900}, {Pattern::Flat, 880}, 0, 2 * 64 * 10, true},
        // DC samples 33268 and 34268: compared as words (their low bytes
        // differ by 24).
        {"16-bit DC as words", 1, 16, 16, 16, {Pattern::Flat, 1000}, {Pattern::Flat, 3000}, 0, 2 * 16 * 1000,
         true},
        // The brightest DC overflows int32 before its own scaling: the DC
        // sample saturates at 65535 against 32768, T = 4 x 32767.
        {"128x128 16-bit 65535 against 0", 1, 128, 128, 16, {Pattern::Flat, 65535}, {Pattern::Flat, 0}, 0,
         4 * 32767 * 64, true},
        {"128x128 16-bit 65535 against 0, blend 16", 2, 128, 128, 16, {Pattern::Flat, 65535}, {Pattern::Flat, 0},
         16, 4 * 32767 * 64, true},
        {"128x128 16-bit checkerboard against flat", 1, 128, 128, 16, {Pattern::Checker, 65535, 0},
         {Pattern::Flat, 0}, 0, kLinked, true},
        {"128x128 16-bit checkerboard against its inverse", 2, 128, 128, 16, {Pattern::Checker, 65535, 0},
         {Pattern::Checker, 0, 65535}, 5, kLinked, true},
        {"noise, blend 3", 2, 16, 8, 8, texture, {Pattern::Noise, 8, 256}, 3, kLinked, true},
        {"16-bit noise, dct", 1, 8, 4, 12, {Pattern::Noise, 1, 4096}, {Pattern::Noise, 2, 4096}, 0, kLinked, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        CostBench b(r.w, r.h, r.bits, 1);
        ASSERT_TRUE(b.ready);
        const Samples src = samplesOf(r.src, r.w, r.h), ref = samplesOf(r.ref, r.w, r.h);
        b.fill(src, ref);
        const size_t dctBytes = size_t(b.plane.dctBlockPitch) * size_t(r.h);
        std::memset(b.plane.refDctBlock.get(), 0x5A, dctBytes);
        const int64_t cost = b.price(costModeOf(r.dct), r.weight);
        const int64_t expected =
            r.expected == kLinked ? referenceLumaCost(r.dct, r.weight, &b.dct, src, ref) : r.expected;
        EXPECT_EQ(cost, expected);
        // At 128x128 and 16 bits T stays below 2^31 and the cost below 2^37.
        EXPECT_LT(cost, int64_t(1) << 37);
        bool untouched = true;
        for (size_t i = 0; i < dctBytes; ++i)
            untouched &= b.plane.refDctBlock.get()[i] == 0x5A;
        EXPECT_EQ(!untouched, r.transformsRef);
    }
}

TEST(CostModes, BlendWeightAndArithmetic) {
    const struct {
        int32_t mean, area, weight;
    } weights[] = {
        {-300, 64, 4}, {300, 64, 4}, {63, 64, 0}, {-63, 64, 0}, {0, 16, 0},
        {16 * 64, 64, 16}, {15 * 512 + 511, 512, 15}, {1 << 30, 16384, 16}, {-(1 << 30), 16, 16},
    };
    for (const auto &c : weights)
        EXPECT_EQ(dctBlendWeightFor(c.mean, c.area), c.weight) << c.mean << " over " << c.area;

    const struct {
        int64_t sad, dct;
        int32_t weight;
        int64_t cost;
    } blends[] = {
        {100, 200, 4, 125},  {100, 200, 3, 118},  {1001, 920, 8, 960}, {7, 0, 1, 6},
        {1000, 920, 4, 980}, {1000, 920, 16, 920}, {1000, 920, 0, 1000},
        {1073725440, 68731010880, 15, (1073725440 + 68731010880 * 15) / 16},
    };
    for (const auto &c : blends)
        EXPECT_EQ(blendedLumaCost(c.sad, c.dct, c.weight), c.cost) << c.sad << ", " << c.dct << ", w " << c.weight;
}

TEST(CostModes, EverySizeAndDepthAtOpt1AsAtOpt0) {
    // The transformed blocks are the SAD kernels' first blocks and carry no
    // slack past their last row: under the address sanitizer this also
    // shows that no vector kernel reads beyond them.
    const int sizes[][2] = {{4, 4}, {8, 4}, {8, 8}, {16, 2}, {16, 8}, {16, 16}, {32, 16}, {32, 32},
                            {64, 32}, {64, 64}, {128, 64}, {128, 128}};
    for (const auto &s : sizes) {
        for (int bits : {8, 10, 16}) {
            SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << " " << bits << "-bit");
            CostBench portable(s[0], s[1], bits, 0), vector(s[0], s[1], bits, 1);
            ASSERT_TRUE(portable.ready && vector.ready);
            const uint32_t range = 1u << bits;
            const Samples src = samplesOf({Pattern::Noise, uint32_t(s[0] + bits), range}, s[0], s[1]);
            const Samples ref = samplesOf({Pattern::Noise, uint32_t(s[1] * 3 + bits), range}, s[0], s[1]);
            portable.fill(src, ref);
            vector.fill(src, ref);
            for (const CostMode &m : kCostModes) {
                for (int32_t weight : {0, 7}) {
                    const int64_t expected = portable.price(m, weight);
                    EXPECT_EQ(vector.price(m, weight), expected) << m.name << " weight " << weight;
                    EXPECT_EQ(expected, referenceLumaCost(m.dct, weight, &portable.dct, src, ref))
                        << m.name << " weight " << weight;
                }
            }
        }
    }
}

} // namespace
} // namespace qn::test
