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
#include "probe_cost.h"

namespace qn::test {
namespace {

struct Pattern {
    enum Kind { Flat, Checker, Noise, Dot, Bent } kind;
    // Flat: a; Checker: a on even squares, b on odd; Noise: seed a, below b;
    // Dot: a at the first sample, b elsewhere; Bent: in every 4x4 tile, b
    // where the bits of x and y share an odd number of ones, a elsewhere
    // (a + or - pattern whose Hadamard coefficients all have one magnitude).
    // plus is added to every sample.
    uint32_t a = 0, b = 0, plus = 0;
    uint32_t at(int x, int y) const { return plus + base(x, y); }
    uint32_t base(int x, int y) const {
        if (kind == Flat)
            return a;
        if (kind == Bent)
            return (((x & y) ^ ((x & y) >> 1)) & 1) ? b : a;
        if (kind == Dot)
            return x == 0 && y == 0 ? a : b;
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
        // The adaptive modes: equal luma sums keep the SAD untransformed.
        {"equal blocks, adaptive dct", 3, 8, 8, 8, texture, texture, 0, 0, false},
        {"equal blocks, adaptive mix", 4, 8, 8, 8, texture, texture, 0, 0, false},
        {"sums 0 and 0, adaptive dct", 3, 4, 4, 8, {Pattern::Flat, 0}, {Pattern::Flat, 0}, 0, 0, false},
        {"sums 0 and 0, adaptive mix", 4, 4, 4, 8, {Pattern::Flat, 0}, {Pattern::Flat, 0}, 0, 0, false},
        {"sums 0 and 1, adaptive dct", 3, 4, 4, 8, {Pattern::Flat, 0}, {Pattern::Dot, 1, 0}, 0, kLinked, true},
        {"sums 1 and 0, adaptive mix", 4, 4, 4, 8, {Pattern::Dot, 1, 0}, {Pattern::Flat, 0}, 0, kLinked, true},
        // Sums a + 15 b of 4x4 blocks: 1000 against 1064 differ by exactly
        // 2064 >> 5; against 1066 by more. The dot alone differs: SAD 64.
        {"sums 1000 and 1064, adaptive dct", 3, 4, 4, 8, {Pattern::Dot, 70, 62}, {Pattern::Dot, 134, 62}, 0, 64,
         false},
        {"sums 1000 and 1066, adaptive dct", 3, 4, 4, 8, {Pattern::Dot, 70, 62}, {Pattern::Dot, 136, 62}, 0, kLinked,
         true},
        // 8x8: 8000 against 8400 (limit 512) and 8600 (limit 518).
        {"8x8 sums 8000 and 8400, adaptive dct", 3, 8, 8, 8, {Pattern::Flat, 125}, {Pattern::Dot, 147, 131}, 0, 400,
         false},
        {"8x8 sums 8000 and 8600, adaptive dct", 3, 8, 8, 8, {Pattern::Flat, 125}, {Pattern::Dot, 158, 134}, 0,
         kLinked, true},
        // 3300 against 3100 differ by exactly 6400 >> 5; 3301 by more, in
        // either order.
        {"sums 3300 and 3100, adaptive mix", 4, 4, 4, 8, {Pattern::Dot, 210, 206}, {Pattern::Dot, 10, 206}, 0, 200,
         false},
        {"sums 3301 and 3100, adaptive mix", 4, 4, 4, 8, {Pattern::Dot, 211, 206}, {Pattern::Dot, 10, 206}, 0,
         kLinked, true},
        {"sums 3100 and 3301, adaptive mix", 4, 4, 4, 8, {Pattern::Dot, 10, 206}, {Pattern::Dot, 211, 206}, 0,
         kLinked, true},
        // Flat 4x4 100 and 110: SAD 160, DC samples 178 and 183.
        {"flat 4x4 100 and 110, adaptive dct", 3, 4, 4, 8, {Pattern::Flat, 100}, {Pattern::Flat, 110}, 0,
         160 / 2 + 5 * 4 / 4, true},
        {"flat 4x4 100 and 110, adaptive mix", 4, 4, 4, 8, {Pattern::Flat, 100}, {Pattern::Flat, 110}, 0,
         20 / 4 + 160 / 4 + 20 / 8, true},
        // The largest block at full range: the two sums' total only just
        // fits int32, and the gate stays closed.
        {"128x128 16-bit 65535 both, adaptive dct", 3, 128, 128, 16, {Pattern::Flat, 65535}, {Pattern::Flat, 65535},
         0, 0, false},
        {"128x128 16-bit 65535 both, adaptive mix", 4, 128, 128, 16, {Pattern::Flat, 65535}, {Pattern::Flat, 65535},
         0, 0, false},
        // Against 0 it opens: SAD 65535 x 16384, transform SAD 32767 (the DC).
        {"128x128 16-bit 65535 against 0, adaptive dct", 3, 128, 128, 16, {Pattern::Flat, 65535}, {Pattern::Flat, 0},
         0, int64_t(65535) * 16384 / 2 + int64_t(32767) * 128 / 4, true},
        {"128x128 16-bit 65535 against 0, adaptive mix", 4, 128, 128, 16, {Pattern::Flat, 65535}, {Pattern::Flat, 0},
         0, int64_t(32767) * 128 / 4 + int64_t(65535) * 16384 / 4 + int64_t(32767) * 128 / 8, true},
        {"128x128 16-bit checkerboard against flat, adaptive mix", 4, 128, 128, 16, {Pattern::Checker, 65535, 0},
         {Pattern::Flat, 0}, 0, kLinked, true},
        {"16x2 noise against brighter noise, adaptive dct", 3, 16, 2, 8, {Pattern::Noise, 3, 128},
         {Pattern::Noise, 4, 256}, 0, kLinked, true},
        // The SATD: 0 for equal blocks; an offset d in every sample is the
        // DC coefficient 16 |d| of each 4x4 tile, n |d| / 2 in all; one
        // sample apart by e gives 16 coefficients of |e|, 8 |e|.
        {"equal blocks, satd", 5, 8, 8, 8, texture, texture, 0, 0, false},
        {"equal 16-bit blocks, satd", 5, 32, 16, 16, deep, deep, 0, 0, false},
        {"flat 4x4 100 and 110, satd", 5, 4, 4, 8, {Pattern::Flat, 100}, {Pattern::Flat, 110}, 0, 16 * 10 / 2,
         false},
        {"noise 9 above itself, 16x16 satd", 5, 16, 16, 8, {Pattern::Noise, 7, 200, 9}, {Pattern::Noise, 7, 200},
         0, 256 * 9 / 2, false},
        {"16-bit noise 1000 below itself, 32x16 satd", 5, 32, 16, 16, {Pattern::Noise, 5, 60000},
         {Pattern::Noise, 5, 60000, 1000}, 0, 512 * 1000 / 2, false},
        {"one sample 37 apart, 8x8 satd", 5, 8, 8, 8, {Pattern::Dot, 87, 50}, {Pattern::Flat, 50}, 0, 8 * 37, false},
        {"one 16-bit sample 40000 apart, 16x8 satd", 5, 16, 8, 16, {Pattern::Flat, 1000}, {Pattern::Dot, 41000, 1000},
         0, 8 * 40000, false},
        // Differences of +-65535 whose coefficients are all 4 x 65535: the
        // total comes within 2^15 of 2^31 and nothing may wrap.
        {"128x128 16-bit bent differences, satd", 5, 128, 128, 16, {Pattern::Bent, 65535, 0},
         {Pattern::Bent, 0, 65535}, 0, 2147450880, false},
        {"noise, satd", 5, 16, 8, 8, texture, {Pattern::Noise, 8, 256}, 0, kLinked, false},
        {"12-bit noise, 8x4 satd", 5, 8, 4, 12, {Pattern::Noise, 1, 4096}, {Pattern::Noise, 2, 4096}, 0, kLinked,
         false},
        // The SAD and SATD blend: SAD 160 and SATD 80.
        {"flat 4x4 100 and 110, satd blend 0", 6, 4, 4, 8, {Pattern::Flat, 100}, {Pattern::Flat, 110}, 0, 160,
         false},
        {"flat 4x4 100 and 110, satd blend 8", 6, 4, 4, 8, {Pattern::Flat, 100}, {Pattern::Flat, 110}, 8, 120,
         false},
        {"flat 4x4 100 and 110, satd blend 16", 6, 4, 4, 8, {Pattern::Flat, 100}, {Pattern::Flat, 110}, 16, 80,
         false},
        {"128x128 16-bit bent differences, satd blend 16", 6, 128, 128, 16, {Pattern::Bent, 65535, 0},
         {Pattern::Bent, 0, 65535}, 16, 2147450880, false},
        {"128x128 16-bit bent differences, satd blend 5", 6, 128, 128, 16, {Pattern::Bent, 65535, 0},
         {Pattern::Bent, 0, 65535}, 5, kLinked, false},
        {"noise, satd blend 5", 6, 16, 8, 8, texture, {Pattern::Noise, 8, 256}, 5, kLinked, false},
        // The even mix behind the luma-sum gate: sums 330 and 310 differ by
        // exactly 640 >> 5 (the SAD, 20), 331 and 310 by more (SAD 21 and
        // SATD 48 mixed).
        {"sums 330 and 310, even mix", 7, 4, 4, 8, {Pattern::Dot, 30, 20}, {Pattern::Dot, 25, 19}, 0, 20, false},
        {"sums 331 and 310, even mix", 7, 4, 4, 8, {Pattern::Dot, 31, 20}, {Pattern::Dot, 25, 19}, 0, 10 + 24, false},
        {"sums 310 and 331, even mix", 7, 4, 4, 8, {Pattern::Dot, 25, 19}, {Pattern::Dot, 31, 20}, 0, 10 + 24, false},
        {"equal blocks, even mix", 7, 8, 8, 8, texture, texture, 0, 0, false},
        // The largest sums: 65535 against 65534 keeps the SAD (16384); the
        // bent pair's sums differ (10 and 6 samples of 65535 a tile).
        {"128x128 16-bit 65535 against 65534, even mix", 7, 128, 128, 16, {Pattern::Flat, 65535},
         {Pattern::Flat, 65534}, 0, 16384, false},
        {"128x128 16-bit bent differences, even mix", 7, 128, 128, 16, {Pattern::Bent, 65535, 0},
         {Pattern::Bent, 0, 65535}, 0, int64_t(65535) * 16384 / 2 + 2147450880 / 2, false},
        {"noise against brighter noise, even mix", 7, 16, 8, 8, {Pattern::Noise, 3, 128}, {Pattern::Noise, 4, 256},
         0, kLinked, false},
        {"16-bit noise, even mix", 7, 8, 8, 16, {Pattern::Noise, 1, 65536}, {Pattern::Noise, 2, 65536}, 0, kLinked,
         false},
        // The SATD modes: equal blocks cost nothing at any weight.
        {"equal blocks, satd-weighted", 8, 8, 8, 8, texture, texture, 0, 0, false},
        {"equal blocks, half blend 16", 9, 8, 8, 8, texture, texture, 16, 0, false},
        {"equal blocks, sad-weighted", 10, 8, 8, 8, texture, texture, 0, 0, false},
        {"equal 16-bit blocks, half blend 8", 9, 32, 16, 16, deep, deep, 8, 0, false},
        // The largest block at full range: the two sums' total only just
        // fits int32 and the gates stay closed.
        {"128x128 16-bit 65535 both, satd-weighted", 8, 128, 128, 16, {Pattern::Flat, 65535},
         {Pattern::Flat, 65535}, 0, 0, false},
        {"128x128 16-bit 65535 both, half blend 16", 9, 128, 128, 16, {Pattern::Flat, 65535},
         {Pattern::Flat, 65535}, 16, 0, false},
        {"128x128 16-bit 65535 both, sad-weighted", 10, 128, 128, 16, {Pattern::Flat, 65535},
         {Pattern::Flat, 65535}, 0, 0, false},
        // Against 0 the gates open: SAD 65535 x 16384 = 1073725440, and each
        // 4x4 tile's only coefficient 16 x 65535, halved: SATD 536862720.
        {"128x128 16-bit 65535 against 0, satd-weighted", 8, 128, 128, 16, {Pattern::Flat, 65535},
         {Pattern::Flat, 0}, 0, 268431360 + 268431360 + 134215680, false},
        {"128x128 16-bit 65535 against 0, half blend 16", 9, 128, 128, 16, {Pattern::Flat, 65535},
         {Pattern::Flat, 0}, 16, (1073725440 + 536862720) / 2, false},
        {"128x128 16-bit 65535 against 0, half blend 1", 9, 128, 128, 16, {Pattern::Flat, 65535},
         {Pattern::Flat, 0}, 1, 1073725440, false},
        {"128x128 16-bit 65535 against 0, sad-weighted", 10, 128, 128, 16, {Pattern::Flat, 65535},
         {Pattern::Flat, 0}, 0, 536862720 + 268431360 + 134215680, false},
        {"flat 4x4 100 and 110, satd-weighted", 8, 4, 4, 8, {Pattern::Flat, 100}, {Pattern::Flat, 110}, 0,
         160 / 4 + 80 / 2 + 80 / 4, false},
        {"noise against brighter noise, satd-weighted", 8, 16, 8, 8, {Pattern::Noise, 3, 128},
         {Pattern::Noise, 4, 256}, 0, kLinked, false},
        {"noise against brighter noise, sad-weighted", 10, 8, 8, 10, {Pattern::Noise, 5, 700},
         {Pattern::Noise, 6, 1024}, 0, kLinked, false},
        {"16-bit noise, half blend 5", 9, 16, 16, 16, deep, {Pattern::Noise, 11, 65536}, 5, kLinked, false},
        {"128x128 16-bit checkerboard against flat, satd-weighted", 8, 128, 128, 16, {Pattern::Checker, 65535, 0},
         {Pattern::Flat, 0}, 0, kLinked, false},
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
        // The SAD and SATD blend: the same sixteenths, the SATD in the place
        // of the DCT cost; the re-search's weight 8 truncates.
        {1000, 600, 7, 825}, {101, 50, 3, 91}, {333, 4290000000, 16, 4290000000}, {5, 6, 8, 5}, {100, 37, 8, 68},
        {4294967295, 4294967295, 9, 4294967295},
    };
    for (const auto &c : blends)
        EXPECT_EQ(blendedLumaCost(c.sad, c.dct, c.weight), c.cost) << c.sad << ", " << c.dct << ", w " << c.weight;
}

TEST(CostModes, LumaGateAndAdaptiveMixes) {
    const struct {
        int32_t a, b;
        bool differ;
    } gates[] = {
        {1000, 1064, false}, {1000, 1066, true}, {8000, 8400, false}, {8000, 8600, true},
        {3300, 3100, false}, {3301, 3100, true}, {3100, 3301, true},  {0, 0, false},
        {0, 1, true},        {31, 0, true},      {32, 0, true},       {33, 1, true},
        {1073725440, 1073725440, false},         {1073725440, 0, true},
        {1073725440, 1040187392, false}, // difference 33538048 against 2113912832 >> 5 = 66059776
    };
    for (const auto &g : gates)
        EXPECT_EQ(lumaSumsDiffer(g.a, g.b, 5), g.differ) << g.a << " against " << g.b;

    // (sad, dctSad, width) -> dct 3 and dct 4 costs, (sad, satd) -> dct 7's;
    // pnew gives a pattern point's total at lambda 0.
    const struct {
        int32_t dct;
        int64_t sad, dctSad;
        int32_t width;
        int64_t cost;
        int32_t pnew;
        int64_t total;
    } mixes[] = {
        {3, 1001, 250, 8, 1000, 0, 1000},
        {3, 7, 3, 8, 9, 0, 9}, // the odd SAD loses its last bit
        {3, 0, 1, 4, 1, 256, 2},
        {4, 1203, 250, 8, 1050, 0, 1050},
        {4, 1203, 251, 4, 676, 0, 676}, // one division (3t + 2 sad) / 8 would give 677
        {4, 1003, 7, 8, 271, 50, 323},
        {4, 3, 1, 4, 1, 0, 1},
        {4, 1073725440, 1073725440, 128, 34359214080 + 268431360 + 17179607040, 0, 0}, // held wide
        // Each halved before the sum: (3 + 5) / 2 would be 4, (5 + 7) / 2 6.
        {7, 3, 5, 0, 3, 0, 0},
        {7, 7, 7, 0, 6, 0, 0},
        {7, 5, 7, 0, 5, 64, 6},
        {7, 4294967295, 4294967295, 0, 4294967294, 0, 0},
    };
    for (const auto &m : mixes) {
        SCOPED_TRACE(testing::Message() << "dct " << m.dct << " sad " << m.sad << " dctSad " << m.dctSad << " width "
                                        << m.width);
        const int64_t cost = m.dct == 3   ? adaptiveDctMix(m.sad, m.dctSad, m.width)
                             : m.dct == 4 ? adaptiveDctMixWide(m.sad, m.dctSad, m.width)
                                          : adaptiveMixCost(m.sad, m.dctSad);
        EXPECT_EQ(cost, m.cost);
        if (m.total == 0)
            continue;
        ProbePlane pp([&](int32_t, int32_t) { return cost; });
        pp.plane.pnew = m.pnew;
        pp.plane.bestCost = INT64_MAX / 16;
        EXPECT_TRUE((tryPoint<ProbeCost, 1>(pp.plane, 1, 0)));
        EXPECT_EQ(pp.plane.bestCost, m.total);
        EXPECT_EQ(pp.plane.best.sad, m.cost);
    }
}

// An open gate's pattern point may be turned down on the mix's floor before
// its reference block is transformed: the floor never exceeds the mix, is
// what a turned-down point is priced at, and the transform is skipped then.
template <class Cost>
void expectFloorBelowTheMix(CostBench &b, const Samples &src, const Samples &ref) {
    SCOPED_TRACE(testing::Message() << "dct " << Cost::dctMode);
    b.fill(src, ref);
    Cost::prepareBlock(b.plane);
    const int64_t cost = Cost::lumaCost(b.plane, b.ref.data(), 0, 0);
    int64_t floor = -1;
    const size_t dctBytes = size_t(b.plane.dctBlockPitch) * size_t(b.h);
    std::memset(b.plane.refDctBlock.get(), 0x5A, dctBytes);
    const int64_t turnedDown = Cost::lumaCostUnless(b.plane, b.ref.data(), 0, 0, [&](int64_t f) {
        floor = f;
        return true;
    });
    ASSERT_GE(floor, 0) << "the gate stayed closed";
    EXPECT_EQ(turnedDown, floor);
    EXPECT_LE(floor, cost);
    EXPECT_GE(floor, samplesSad(src, ref) / 4);
    bool untouched = true;
    for (size_t i = 0; i < dctBytes; ++i)
        untouched &= b.plane.refDctBlock.get()[i] == 0x5A;
    EXPECT_TRUE(untouched);
    // Kept, the point is priced in full.
    EXPECT_EQ(Cost::lumaCostUnless(b.plane, b.ref.data(), 0, 0, [](int64_t) { return false; }), cost);
}

TEST(CostModes, AdaptiveFloorsNeverExceedTheMix) {
    const struct {
        int w, h, bits;
        Pattern src, ref;
    } cases[] = {
        // Noise against brighter noise, flat against flat, a fine checker
        // against a flat block (a large transformed SAD).
        {8, 8, 8, {Pattern::Noise, 11, 128}, {Pattern::Noise, 12, 256}},
        {16, 2, 8, {Pattern::Noise, 13, 256}, {Pattern::Noise, 14, 128}},
        {4, 4, 8, {Pattern::Flat, 100}, {Pattern::Flat, 110}},
        {32, 16, 10, {Pattern::Noise, 15, 1024}, {Pattern::Noise, 16, 600}},
        {128, 128, 16, {Pattern::Checker, 65535, 0}, {Pattern::Flat, 0}},
        {8, 8, 8, {Pattern::Checker, 255, 0}, {Pattern::Flat, 200}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.bits << "-bit");
        CostBench b(c.w, c.h, c.bits, 1);
        ASSERT_TRUE(b.ready);
        const Samples src = samplesOf(c.src, c.w, c.h), ref = samplesOf(c.ref, c.w, c.h);
        expectFloorBelowTheMix<AdaptiveDctCost>(b, src, ref);
        expectFloorBelowTheMix<AdaptiveDctMixCost>(b, src, ref);
        if (c.h == 2) // no SATD of 16x2 blocks
            continue;
        expectFloorBelowTheMix<EvenMixCost>(b, src, ref);
        expectFloorBelowTheMix<SatdWeightedCost>(b, src, ref);
        if (referenceGateOpens(src, ref, 4))
            expectFloorBelowTheMix<SadWeightedCost>(b, src, ref);
        // The half-weight blend has no gate: any weight above 1 floors.
        b.plane.dctBlendWeight = 9;
        expectFloorBelowTheMix<HalfBlendCost>(b, src, ref);
        b.plane.dctBlendWeight = 0;
    }
}

// Kernels that return scripted values: the luma sum tells the source block
// from a reference block by its address; the SATD calls are counted.
struct ScriptedKernels {
    static inline const uint8_t *source = nullptr;
    static inline uint32_t srcSum = 0, refSum = 0, sad = 0, satd = 0, chroma = 0;
    static inline int satdCalls = 0;
    static uint32_t lumaSum(const uint8_t *p, intptr_t) { return p == source ? srcSum : refSum; }
    static uint32_t sadOf(const uint8_t *, intptr_t, const uint8_t *, intptr_t) { return sad; }
    static uint32_t satdOf(const uint8_t *, intptr_t, const uint8_t *, intptr_t) {
        ++satdCalls;
        return satd;
    }
    static uint32_t chromaOf(const uint8_t *, intptr_t, const uint8_t *, intptr_t) { return chroma; }
};

// A probe plane (every reference block at one dummy sample) priced by the
// scripted kernels.
struct ScriptedPlane {
    ProbePlane pp{[](int32_t, int32_t) -> int64_t { return 0; }};
    uint8_t sourceSample = 0;
    BlockSearchPlane &plane = pp.plane;
    ScriptedPlane(uint32_t srcSum, uint32_t refSum, uint32_t sad, uint32_t satd) {
        ScriptedKernels::source = &sourceSample;
        ScriptedKernels::srcSum = srcSum;
        ScriptedKernels::refSum = refSum;
        ScriptedKernels::sad = sad;
        ScriptedKernels::satd = satd;
        ScriptedKernels::satdCalls = 0;
        plane.srcBlock[0] = &sourceSample;
        plane.lumaSumKernel = ScriptedKernels::lumaSum;
        plane.sadKernel = ScriptedKernels::sadOf;
        plane.satdKernel = ScriptedKernels::satdOf;
        plane.sadKernelChroma = ScriptedKernels::chromaOf;
    }
};

TEST(CostModes, SatdModesGateAndMixTheirTerms) {
    const struct {
        int32_t dct;
        uint32_t srcSum, refSum, sad, satd;
        int32_t weight;
        int64_t cost;
        bool satdRuns;
    } rows[] = {
        // dct 8: the gate at (S + R) >> 5, then a quarter SAD, three quarters SATD.
        {8, 300, 340, 100, 203, 0, 25 + 101 + 50, true},
        {8, 320, 340, 100, 203, 0, 100, false},
        {8, 320, 341, 100, 203, 0, 176, true},
        {8, 341, 320, 100, 203, 0, 176, true},
        {8, 300, 340, 3, 3, 0, 1, true}, // not (3 + 3 x 3) / 4
        {8, 0, 0, 50, 900, 16, 50, false},
        // dct 9: no gate; half the weight, from 2 on.
        {9, 0, 0, 40, 63, 16, 51, true},
        {9, 0, 0, 40, 63, 5, 42, true},
        {9, 0, 0, 40, 63, 3, 41, true},
        {9, 0, 0, 40, 63, 2, 41, true},
        {9, 0, 0, 40, 63, 1, 40, false},
        {9, 0, 0, 40, 63, 0, 40, false},
        {9, 300, 340, 100, 60, 8, 90, true},
        {9, 0, 0, 1000, 3000, 9, 1500, true},
        {9, 0, 0, 5, 0, 8, 3, true},
        {9, 0, 0, 7, 8, 16, 7, true},
        // dct 10: the gate at (S + R) >> 4, then three quarters SAD, a quarter SATD.
        {10, 15, 17, 37, 50, 0, 37, false},
        {10, 14, 17, 37, 50, 0, 39, true},
        {10, 1000, 1200, 37, 50, 0, 18 + 9 + 12, true},
        {10, 1000, 1200, 7, 9, 0, 3 + 1 + 2, true},
        {10, 0, 0, 37, 50, 8, 37, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "dct " << r.dct << " sums " << r.srcSum << "/" << r.refSum << " sad "
                                        << r.sad << " satd " << r.satd << " w " << r.weight);
        ScriptedPlane sp(r.srcSum, r.refSum, r.sad, r.satd);
        sp.plane.dctBlendWeight = r.weight;
        const CostMode &m = costModeOf(r.dct);
        m.prepare(sp.plane);
        EXPECT_EQ(m.cost(sp.plane, &sp.pp.sample, 0, 0), r.cost);
        EXPECT_EQ(ScriptedKernels::satdCalls, r.satdRuns ? 1 : 0);
    }
}

template <class Cost>
bool tryScripted(BlockSearchPlane &plane) {
    return tryPoint<Cost, 1>(plane, 1, 0);
}

TEST(CostModes, SatdModesTurnDownAPointByItsFloorBeforeTheSatd) {
    // A pattern point of sad 100 whose SATD, at least half its SAD, decides:
    // a best below the mix's floor needs no SATD, one between floor and cost
    // runs it and still turns the point down.
    const struct {
        int32_t dct, weight;
        int64_t bestCost;
        bool accepted, satdRuns;
    } rows[] = {
        {8, 0, 62, false, false}, // floor 25 + 25 + 12
        {8, 0, 63, false, true},  {8, 0, 177, true, true}, {8, 0, 176, false, true},
        {10, 0, 87, false, false}, // floor 50 + 25 + 12
        {10, 0, 88, false, true}, {10, 0, 126, true, true}, {10, 0, 125, false, true},
        {9, 8, 87, false, false}, // floor (1200 + 50 x 4) / 16, cost 2012 / 16
        {9, 8, 88, false, true},  {9, 8, 134, true, true},  {9, 1, 101, true, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "dct " << r.dct << " best " << r.bestCost);
        // Luma sums 300 and 341 open both gates; satd 203.
        ScriptedPlane sp(300, 341, 100, 203);
        sp.plane.dctBlendWeight = r.weight;
        sp.plane.bestCost = r.bestCost;
        costModeOf(r.dct).prepare(sp.plane);
        const bool accepted = r.dct == 8    ? tryScripted<SatdWeightedCost>(sp.plane)
                              : r.dct == 9 ? tryScripted<HalfBlendCost>(sp.plane)
                                           : tryScripted<SadWeightedCost>(sp.plane);
        EXPECT_EQ(accepted, r.accepted);
        EXPECT_EQ(ScriptedKernels::satdCalls, r.satdRuns ? 1 : 0);
    }
}

TEST(CostModes, PenaltyFallsApartOnPatternPointsAndWholeOnAnchors) {
    // Luma 100 (equal sums keep every gate shut) and chroma 30 + 30 with
    // penalty 50: 100 + 19 + 60 + 11 as a pattern point, 160 + 31 as an anchor.
    ScriptedPlane pattern(500, 500, 100, 7), anchor(500, 500, 100, 7);
    for (ScriptedPlane *sp : {&pattern, &anchor}) {
        sp->plane.chroma = 1;
        sp->plane.chromaShiftX = sp->plane.chromaShiftY = 1;
        sp->plane.pnew = 50;
        sp->plane.bestCost = INT64_MAX / 16;
    }
    ScriptedKernels::chroma = 30;
    SadWeightedCost::prepareBlock(pattern.plane);
    ASSERT_TRUE((tryPoint<SadWeightedCost, 1>(pattern.plane, 2, -1)));
    EXPECT_EQ(pattern.plane.bestCost, 190);
    EXPECT_EQ(pattern.plane.best.sad, 160);
    SadWeightedCost::prepareBlock(anchor.plane);
    evaluateStartCandidate<SadWeightedCost, 1>(anchor.plane, 2, -1, 1, 0, 50, true);
    EXPECT_EQ(anchor.plane.bestCost, 191);
    EXPECT_EQ(anchor.plane.best.sad, 160);
    ScriptedKernels::chroma = 0;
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
            if (portable.plane.satdKernel) {
                // The SATD modes' floor: the SATD is at least half the SAD.
                BlockSearchPlane &p = portable.plane;
                const int64_t sad = p.sadKernel(p.srcBlock[0], p.srcPitch[0], portable.ref.data(), p.refPitch[0]);
                EXPECT_GE(satdLumaCost(p, portable.ref.data()), satdFloor(sad));
            }
            for (const CostMode &m : kCostModes) {
                if (m.usesSatd && s[1] == 2)
                    continue; // refused at creation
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
