// BlockFPS block results: the values each mode gives at 8, 10 and 16 bits,
// the mode pairs that share formulas, and the walk over rows and pitches.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "render/blockfps_result.h"

namespace qn {
namespace {

// Feeds small hand-built blocks to the block result kernels and compares the output with known
// values, with a second call, or with the canary. Block owns a guarded buffer, Inputs groups the
// seven source blocks of one call, and run spreads them over the kernel's argument list. A test
// fills an Inputs, makes a destination Block, calls run and reads the result back through get.
// Destinations keep the default canary fill, because onlyBlockWritten takes a changed byte outside
// the block for a stray write.
constexpr uint8_t kCanary = 0x99;

// A block inside a larger buffer with its own pitch, so that writes outside
// the block show.
struct Block {
    // Room for h + 2 rows and 64 bytes. The origin lies one row and 16 bytes in, which leaves a
    // row and 48 bytes behind the block.
    std::vector<uint8_t> bytes;
    int pitch;
    int bps;
    // Points into bytes, so it is set after bytes and pitch. A copied Block would still point into
    // the first one's buffer; pass blocks by reference.
    uint8_t *origin;
    Block(int w, int h, int bytesPerSample, int pitchExtra, uint8_t fill = kCanary)
        : bytes(static_cast<std::size_t>(w * bytesPerSample + pitchExtra) * (h + 2) + 64, fill),
          pitch(w * bytesPerSample + pitchExtra), bps(bytesPerSample),
          origin(bytes.data() + pitch + 16) {}
    uint32_t get(int x, int y) const {
        // Read byte by byte, low byte first, because odd pitches put 16-bit rows at odd distances
        // from the origin: 5 samples of 2 bytes plus 3 make a pitch of 13.
        const uint8_t *q = origin + y * pitch + x * bps;
        return bps == 1 ? q[0] : uint32_t(q[0] | q[1] << 8);
    }
    void set(int x, int y, uint32_t v) {
        uint8_t *q = origin + y * pitch + x * bps;
        q[0] = uint8_t(v);
        if (bps == 2)
            q[1] = uint8_t(v >> 8);
    }
    void fill(int w, int h, uint32_t v) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                set(x, y, v);
    }
};

struct Inputs {
    // The four sample blocks differ in pitch, so a step taken from the wrong one lands on other
    // samples or on canary bytes. The last three hold one byte per sample at every depth.
    Block b, f, n, p, mb, mf, mc;
    Inputs(int w, int h, int bps)
        : b(w, h, bps, 3), f(w, h, bps, 5), n(w, h, bps, 7), p(w, h, bps, 9), mb(w, h, 1, 11), mf(w, h, 1, 11),
          mc(w, h, 1, 11) {}
};

// mB, mF and C share one pitch in the routine's contract.
void run(Block &dst, Inputs &in, int w, int h, int t, int mode, int bits) {
    // 10 and 12 bits also go through the 16-bit kernel, which learns the depth from bits. A failed
    // assertion here leaves only run, not the calling test.
    const auto kernel = bits == 8 ? blockFpsResult8 : blockFpsResult16;
    ASSERT_EQ(in.mb.pitch, in.mf.pitch);
    ASSERT_EQ(in.mb.pitch, in.mc.pitch);
    kernel(dst.origin, dst.pitch, in.b.origin, in.b.pitch, in.f.origin, in.f.pitch, in.n.origin, in.n.pitch,
           in.p.origin, in.p.pitch, in.mb.origin, in.mb.pitch, in.mf.origin, in.mc.origin, w, h, t, mode, bits);
}

// Every sample outside the w x h block still holds the canary.
bool onlyBlockWritten(const Block &dst, int w, int h) {
    for (std::size_t i = 0; i < dst.bytes.size(); i++) {
        const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(i) - (dst.origin - dst.bytes.data());
        // The sign has to be tested first: division truncates toward zero, so off = -1 would give
        // row 0 and remainder -1 and count as inside.
        const bool inside = off >= 0 && off / dst.pitch < h && off % dst.pitch < w * dst.bps;
        if (!inside && dst.bytes[i] != kCanary)
            return false;
    }
    return true;
}

struct ValueCase {
    const char *what;
    int mode;
    std::vector<int> bits;
    uint32_t B, F, N, P, mB, mF, C;
    std::vector<int> times;
    uint32_t expected; // at 8 bits; kScaled marks C << (bits - 8)
};

// No sample of 16 bits or fewer can reach this value, so it cannot collide with a real
// expectation.
constexpr uint32_t kScaled = 0xffffffffu;

TEST(BlockFpsResult, ModeValues) {
    // Samples are not scaled with the depth, so one expected value serves 8, 10 and 16 bits. In
    // the half C case, dropping either + 255 gives 125 instead of 126: (201 x 64 + 100 x 192) >> 8
    // is 125, and so is (126 x 128 + 125 x 127) >> 8. The swap case trades the weights: (100 x 64
    // + 200 x 192) >> 8 = 175.
    const std::vector<ValueCase> cases = {
        {"mode 0: (200 x 64 + 100 x 192) >> 8", 0, {8, 10, 16}, 200, 100, 0, 0, 0, 0, 0, {64}, 125},
        {"mode 1 clips the blend of 200 into P..N", 1, {8, 10, 16}, 200, 200, 20, 10, 0, 0, 0, {64, 128}, 20},
        {"mode 2: median of 50, 60 and a blend of 100", 2, {8, 10, 16}, 50, 60, 100, 100, 0, 0, 0, {1, 200}, 60},
        {"mode 3, zero masks: the mode 0 blend", 3, {8}, 200, 100, 0, 0, 0, 0, 0, {64}, 125},
        {"mode 6, zero masks: the mode 0 blend", 6, {8}, 200, 100, 0, 0, 0, 0, 0, {64}, 125},
        {"mode 3, full backward mask takes F", 3, {8}, 200, 100, 0, 0, 255, 0, 0, {1, 128, 255}, 100},
        {"mode 3, full forward mask takes B", 3, {8}, 200, 100, 0, 0, 0, 255, 0, {1, 128, 255}, 200},
        {"mode 3, both full masks: the sides swap", 3, {8}, 200, 100, 0, 0, 255, 255, 0, {64}, 175},
        {"mode 4, full C: the unmoved blend", 4, {8}, 7, 250, 200, 100, 40, 90, 255, {64}, 125},
        {"mode 7, full C: the unmoved blend", 7, {8}, 7, 250, 200, 100, 40, 90, 255, {64}, 125},
        {"mode 4, zero C: mode 3's result", 4, {8}, 200, 100, 9, 9, 255, 0, 0, {64}, 100},
        // S = (201 x 64 + 100 x 192 + 255) >> 8 = 126, D = 125: (126 x 128 + 125 x 127 + 255) >> 8.
        {"mode 4, half C: both rounding terms", 4, {8, 10, 16}, 200, 100, 201, 100, 0, 0, 128, {64}, 126},
        {"mode 5 shows C", 5, {8, 10, 16}, 1, 2, 3, 4, 0, 0, 200, {64}, kScaled},
        {"mode 8 shows C", 8, {8, 10, 16}, 1, 2, 3, 4, 0, 0, 255, {64}, kScaled},
        {"mode 5, C 0", 5, {8, 10}, 1, 2, 3, 4, 0, 0, 0, {64}, 0},
    };
    for (const ValueCase &c : cases)
        for (int bits : c.bits)
            for (int t : c.times) {
                SCOPED_TRACE(testing::Message() << c.what << ", " << bits << " bits, t " << t);
                const int w = 5, h = 3, bps = bits == 8 ? 1 : 2;
                Inputs in(w, h, bps);
                in.b.fill(w, h, c.B);
                in.f.fill(w, h, c.F);
                in.n.fill(w, h, c.N);
                in.p.fill(w, h, c.P);
                in.mb.fill(w, h, c.mB);
                in.mf.fill(w, h, c.mF);
                in.mc.fill(w, h, c.C);
                Block dst(w, h, bps, 6);
                run(dst, in, w, h, t, c.mode, bits);
                // C stays a byte while the output has the full depth: 200 becomes 800 at 10 bits
                // and 51200 at 16.
                const uint32_t want = c.expected == kScaled ? c.C << (bits - 8) : c.expected;
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++)
                        ASSERT_EQ(dst.get(x, y), want) << "at " << x << "," << y;
                EXPECT_TRUE(onlyBlockWritten(dst, w, h));
            }
}

// Weights of 255 out of 256: with 16-bit words a full-range sample loses a
// step, and at 10 bits the largest sample gives 1020.
TEST(BlockFpsResult, SideSwapScalesFullSamplesBy255Over256) {
    struct Case {
        int bits;
        uint32_t sample, expected;
    };
    // The three results fit (v x 255 + 255) >> 8: 65535 gives 65280, 1023 gives 1020 and 255 stays
    // 255.
    for (const Case &c : {Case{16, 65535, 65280}, Case{10, 1023, 1020}, Case{8, 255, 255}})
        for (int mode : {3, 6}) {
            SCOPED_TRACE(testing::Message() << c.bits << " bits, mode " << mode);
            const int bps = c.bits == 8 ? 1 : 2;
            Inputs in(4, 2, bps);
            in.b.fill(4, 2, c.sample);
            in.f.fill(4, 2, c.sample);
            in.mb.fill(4, 2, 0);
            in.mf.fill(4, 2, 0);
            in.mc.fill(4, 2, 0);
            Block dst(4, 2, bps, 2);
            run(dst, in, 4, 2, 77, mode, c.bits);
            for (int y = 0; y < 2; y++)
                for (int x = 0; x < 4; x++)
                    ASSERT_EQ(dst.get(x, y), c.expected);
        }
}

TEST(BlockFpsResult, ModeOutsideRangeWritesNothing) {
    for (int bits : {8, 16})
        for (int mode : {9, -1, 1000}) {
            const int bps = bits == 8 ? 1 : 2;
            Inputs in(4, 4, bps);
            for (Block *b : {&in.b, &in.f, &in.n, &in.p, &in.mb, &in.mf, &in.mc})
                b->fill(4, 4, 1);
            Block dst(4, 4, bps, 0);
            run(dst, in, 4, 4, 100, mode, bits);
            // With a width and height of 0 no byte counts as inside, so the whole buffer has to
            // hold the canary, the 4 x 4 area included.
            EXPECT_TRUE(onlyBlockWritten(dst, 0, 0)) << "mode " << mode << ", " << bits << " bits";
        }
}

// Every sample of a block with its own pitches equals the same routine on that
// one sample alone: rows and columns are walked with the right pitch each.
TEST(BlockFpsResult, EachInputWalksItsOwnPitch) {
    // The standard fixes the sequence of mt19937 but not that of the distributions, so the plain
    // modulo below gives the same inputs with every library.
    std::mt19937 rng(16);
    for (int bits : {8, 10, 16})
        for (int mode = 0; mode < kBlockFpsModeCount; mode++) {
            SCOPED_TRACE(testing::Message() << bits << " bits, mode " << mode);
            const int w = 7, h = 5, bps = bits == 8 ? 1 : 2;
            const uint32_t maxSample = (1u << bits) - 1;
            Inputs in(w, h, bps);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    for (Block *b : {&in.b, &in.f, &in.n, &in.p})
                        b->set(x, y, rng() % (maxSample + 1));
                    for (Block *b : {&in.mb, &in.mf, &in.mc})
                        b->set(x, y, rng() % 256);
                }
            const int t = 1 + int(rng() % 255);
            Block dst(w, h, bps, 4);
            run(dst, in, w, h, t, mode, bits);
            EXPECT_TRUE(onlyBlockWritten(dst, w, h));
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    Inputs one(1, 1, bps);
                    one.b.set(0, 0, in.b.get(x, y));
                    one.f.set(0, 0, in.f.get(x, y));
                    one.n.set(0, 0, in.n.get(x, y));
                    one.p.set(0, 0, in.p.get(x, y));
                    one.mb.set(0, 0, in.mb.get(x, y));
                    one.mf.set(0, 0, in.mf.get(x, y));
                    one.mc.set(0, 0, in.mc.get(x, y));
                    Block single(1, 1, bps, 0);
                    // With one row and one column the pitches have no effect on what is read, so
                    // this call gives the result for exactly the samples copied above.
                    run(single, one, 1, 1, t, mode, bits);
                    ASSERT_EQ(dst.get(x, y), single.get(0, 0)) << "at " << x << "," << y;
                    ASSERT_LE(dst.get(x, y), maxSample);
                }
        }
}

// Modes 3..5 and 6..8 run the same formulas on whatever masks they are given.
TEST(BlockFpsResult, OcclusionAndCostModesShareFormulas) {
    std::mt19937 rng(6);
    for (int bits : {8, 12})
        for (int mode = 3; mode <= 5; mode++) {
            const int w = 8, h = 4, bps = bits == 8 ? 1 : 2;
            Inputs in(w, h, bps);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    for (Block *b : {&in.b, &in.f, &in.n, &in.p})
                        b->set(x, y, rng() % (1u << bits));
                    for (Block *b : {&in.mb, &in.mf, &in.mc})
                        b->set(x, y, rng() % 256);
                }
            Block a(w, h, bps, 0), b(w, h, bps, 0);
            run(a, in, w, h, 90, mode, bits);
            run(b, in, w, h, 90, mode + 3, bits);
            // Both buffers have the same size and fill, so this compares the guard areas along
            // with the block.
            EXPECT_EQ(a.bytes, b.bytes) << "modes " << mode << " and " << mode + 3 << ", " << bits << " bits";
        }
}

} // namespace
} // namespace qn
