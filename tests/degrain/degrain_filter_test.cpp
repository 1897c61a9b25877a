// Degrain1/2/3 through the host: argument and clip checks, the weighting on
// hand-made vectors, the whole chain on a noisy panning texture, and
// invariance under opt and thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "degrain_fixture.h"
#include "plugin/blend_windows.h"

namespace qn::degraintest {
namespace {

// Runs the degrain filters inside a host core and checks error texts, exact samples and gains in
// quality. Each test gets a fresh fixture whose core has the plugin loaded. It then either lets
// makeChain produce the super clip and vectors, or writes vectors with oneLevelRecord, uniformBlob
// and handMadeVectors so that the motion and cost of the blocks are known. degrain builds the
// filter, where argument errors appear; asking for frames afterwards does the filtering. The
// hand-made cases work out their expected samples from the source frame and its neighbours.
class DegrainTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on the
    // plugin being loaded.
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }

    VSNodeRef *texturedClip(int format, int width, int height, int frames, double sigma = 0, uint32_t seed = 7) {
        // Depth and subsampling come from the core's own format entry, so the texture fits the
        // planes of whatever format is asked for.
        const VSFormat *f = core.format(format);
        return core.makeClip(format, width, height, frames,
                             pannedTexture(f->bitsPerSample, Pan{}, sigma, seed, f->subSamplingW, f->subSamplingH));
    }

    Core core;
};

// ---- creation checks: every message in the order the checks run ----

TEST_F(DegrainTest, CreationRefusesBadArgumentsAndClips) {
    VSNodeRef *clip = texturedClip(pfYUV420P8, 64, 48, 6);
    // Radius 2 gives four vector clips in the order mvbw, mvfw, mvbw2, mvfw2: even indices are
    // backward, odd ones forward. The cases below rely on this when they swap them.
    Chain c = makeChain(core, clip, 2);
    ASSERT_EQ(c.error, "");
    VSNodeRef *wide = texturedClip(pfYUV420P8, 80, 48, 6);
    Chain w = makeChain(core, wide, 1);
    ASSERT_EQ(w.error, "");
    Chain big = makeChain(core, clip, 1, {}, {{"blksize", 16}});
    ASSERT_EQ(big.error, "");
    VSNodeRef *shorter = texturedClip(pfYUV420P8, 64, 48, 5);
    VSNodeRef *deep = texturedClip(pfYUV420P10, 64, 48, 6);
    VSNodeRef *rgb = core.makeClip(pfRGB24, 64, 48, 6);
    // A record of 80 bytes, and a super clip that lacks one of its properties.
    VSNodeRef *shortRecord = core.makeClip(pfGray8, 8, 8, 6, {}, [](int, VSMap *props, const VSAPI *api) {
        const std::string bytes(80, '\1');
        api->propSetData(props, "Quarnel_MVAnalysisData", bytes.data(), int(bytes.size()), paReplace);
    });
    VSNodeRef *partialSuper = core.makeClip(pfYUV420P8, 96, 80, 6, {}, [](int, VSMap *props, const VSAPI *api) {
        // Super_levels is the key left out. The values of the others play no part, as the case
        // expects the message for a property that is not there.
        for (const char *key : {"Super_height", "Super_hpad", "Super_vpad", "Super_pel", "Super_modeyuv"})
            api->propSetInt(props, key, 1, paReplace);
    });

    struct Case {
        const char *what;
        int radius;
        Args args;
        std::string error;
    };
    // Where a case breaks several things at once, its message shows which check comes first. With
    // plane 5 the source clip is also passed as super and vectors, yet the plane error is
    // expected, so plane is tested before their properties are read. In the last case 2147483647 x
    // 2 / 3, rounded down to 1431655764, is the largest thsad whose scaled value fits in 32 signed
    // bits.
    const Case cases[] = {
        {"plane below 0", 1, degrainArgs(clip, c, 1, {{"plane", -1}}), "Degrain1: plane must be between 0 and 4 (inclusive)."},
        {"plane above 4", 3, {{"clip", clip}, {"super", clip}, {"mvbw", clip}, {"mvfw", clip}, {"mvbw2", clip},
                              {"mvfw2", clip}, {"mvbw3", clip}, {"mvfw3", clip}, {"plane", 5}},
         "Degrain3: plane must be between 0 and 4 (inclusive)."},
        {"super without Super properties", 1, {{"clip", clip}, {"super", clip}, {"mvbw", c.vectors[0]}, {"mvfw", c.vectors[1]}},
         "Degrain1: required properties not found in first frame of super clip. Maybe clip didn't come from "
         "qn.Super? Was the first frame trimmed away?"},
        {"vectors without a record", 1, {{"clip", clip}, {"super", c.super}, {"mvbw", clip}, {"mvfw", c.vectors[1]}},
         "Degrain1: Property 'Quarnel_MVAnalysisData' not found in first frame of mvbw."},
        {"super without Super_levels", 1, {{"clip", clip}, {"super", partialSuper}, {"mvbw", c.vectors[0]}, {"mvfw", c.vectors[1]}},
         "Degrain1: required properties not found in first frame of super clip. Maybe clip didn't come from "
         "qn.Super? Was the first frame trimmed away?"},
        {"record of 80 bytes", 1, {{"clip", clip}, {"super", c.super}, {"mvbw", c.vectors[0]}, {"mvfw", shortRecord}},
         "Degrain1: Property 'Quarnel_MVAnalysisData' in first frame of mvfw has wrong size (80 instead of 84)."},
        {"first record missing stops the rest", 1, {{"clip", clip}, {"super", c.super}, {"mvbw", clip}, {"mvfw", shortRecord}},
         "Degrain1: Property 'Quarnel_MVAnalysisData' not found in first frame of mvbw."},
        {"second record missing", 1, {{"clip", clip}, {"super", c.super}, {"mvbw", c.vectors[0]}, {"mvfw", clip}},
         "Degrain1: Property 'Quarnel_MVAnalysisData' not found in first frame of mvfw."},
        {"thscd1 above 16320", 1, degrainArgs(clip, c, 1, {{"thscd1", 16321}}), "Degrain1: thscd1 can be at most 16320."},
        {"records of different block size", 1, {{"clip", clip}, {"super", c.super}, {"mvbw", c.vectors[0]}, {"mvfw", big.vectors[1]}},
         "Degrain1: mvbw and mvfw have different block sizes."},
        {"forward vectors as mvbw", 1, {{"clip", clip}, {"super", c.super}, {"mvbw", c.vectors[1]}, {"mvfw", c.vectors[1]}},
         "Degrain1: mvbw must be generated with isb=True."},
        {"backward vectors as mvfw", 1, {{"clip", clip}, {"super", c.super}, {"mvbw", c.vectors[0]}, {"mvfw", c.vectors[0]}},
         "Degrain1: mvfw must be generated with isb=False."},
        {"second pair of the same delta", 2, {{"clip", clip}, {"super", c.super}, {"mvbw", c.vectors[0]}, {"mvfw", c.vectors[1]},
                                              {"mvbw2", c.vectors[0]}, {"mvfw2", c.vectors[3]}},
         "Degrain2: mvbw2 must have greater delta than mvbw."},
        {"super of another size", 1, {{"clip", clip}, {"super", w.super}, {"mvbw", c.vectors[0]}, {"mvfw", c.vectors[1]}},
         "Degrain1: wrong source or super clip frame size."},
        {"clip of another size", 1, degrainArgs(wide, c, 1), "Degrain1: wrong source or super clip frame size."},
        {"clip of another length", 1, degrainArgs(shorter, c, 1), "Degrain1: clip and super have different frame counts."},
        {"clip of another depth", 1, degrainArgs(deep, c, 1), "Degrain1: clip and mvbw have different bit depths."},
        {"RGB clip", 1, degrainArgs(rgb, c, 1),
         "Degrain1: input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant dimensions."},
        {"limit above the sample range", 1, degrainArgs(clip, c, 1, {{"limit", 256}}),
         "Degrain1: limit must be between 0 and 255 (inclusive)."},
        {"limitc below 0", 2, degrainArgs(clip, c, 2, {{"limitc", -1}}),
         "Degrain2: limitc must be between 0 and 255 (inclusive)."},
        // With thscd1 0 the threshold takes the scaling itself (8x8, 8 bits,
        // chroma of 4:2:0: times 3/2), so the largest accepted value is 1431655764.
        {"thsad overflow with thscd1 0", 1, degrainArgs(clip, c, 1, {{"thscd1", 0}, {"thsad", int64_t(3000000000)}}),
         "Degrain1: with this block size and video format, thsad must not exceed 1431655764 or some calculations "
         "would overflow."},
    };
    for (const Case &k : cases) {
        // No frame is asked for, since the refusals come at creation. EXPECT lets the remaining
        // cases run after a mismatch.
        auto r = degrain(core, k.radius, k.args);
        EXPECT_EQ(r.error, k.error) << k.what;
    }
}

// 16-bit 4:2:0 with 128x128 blocks and chroma: thscd1 400 scales by
// 256 x 3/2 x 257 and so does thsad; 21760 is the largest accepted value.
TEST_F(DegrainTest, SadThresholdOverflowGuard) {
    VSNodeRef *clip = texturedClip(pfYUV420P16, 256, 256, 3);
    Chain c = makeChain(core, clip, 1, {}, {{"blksize", 128}, {"chroma", 1}});
    ASSERT_EQ(c.error, "");
    struct Case {
        Args extra;
        std::string error;
    };
    // The scale is 256 x 3/2 x 257 = 98688. 21760 x 98688 = 2147450880 still fits in 32 signed
    // bits, while 21761 gives 2147549568 and does not. The third case keeps thsad low so that the
    // checks get as far as thsadc.
    const Case cases[] = {
        {{{"thsad", 21760}}, ""},
        {{{"thsad", 21761}},
         "Degrain1: with this block size and video format, thsad must not exceed 21760 or some calculations would overflow."},
        {{{"thsad", 400}, {"thsadc", 30000}},
         "Degrain1: with this block size and video format, thsadc must not exceed 21760 or some calculations would overflow."},
    };
    for (const Case &k : cases)
        EXPECT_EQ(degrain(core, 1, degrainArgs(clip, c, 1, k.extra)).error, k.error);
}

// ---- the weighting, on hand-made vectors over a plain super clip ----

struct WeightCase {
    const char *what;
    bool bwValid;
    // Costs are given in 8-bit terms; the 16-bit run multiplies them by 257.
    int64_t bwSad;
    bool fwValid;
    int64_t fwSad;
    int bwWeight, fwWeight; // as passed to the kernel; the source takes the rest of 256
};

// Combine pairs the five weight cases with two depths, so the body runs ten times, with the case
// in element 0 and the bits in element 1.
class DegrainWeights : public DegrainTest, public ::testing::WithParamInterface<std::tuple<WeightCase, int>> {};

// The same weights at 16 bits: thresholds and costs scale alike (by 257), and
// the weight depends only on their ratio.
TEST_P(DegrainWeights, BlocksAverageWithTheirReferences) {
    const WeightCase &k = std::get<0>(GetParam());
    const int bits = std::get<1>(GetParam());
    // 257 is 65535 / 255. The thsad argument stays at 400 for both depths, so the filter has to
    // scale it by the same factor for the weights to agree.
    const int64_t costScale = bits == 16 ? 257 : 1;
    constexpr int W = 32, H = 16, frames = 3, hpad = 8, vpad = 8;
    auto fill = [bits](int n, int, uint8_t *p, ptrdiff_t stride, int w, int h) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const int v = (x * 7 + y * 13 + n * 50) & 255;
                if (bits == 8) {
                    p[y * stride + x] = uint8_t(v);
                } else {
                    // v x 257 alone would hold the same byte twice, and swapped bytes would go
                    // unseen; the other terms make the two bytes differ. The expectation reads the
                    // samples back from the clip, so it works with what was really stored.
                    const int v16 = v * 257 - (x & 3) * 60 + 200;
                    p[y * stride + 2 * x] = uint8_t(v16);
                    p[y * stride + 2 * x + 1] = uint8_t(v16 >> 8);
                }
            }
    };
    VSNodeRef *clip = core.makeClip(bits == 8 ? pfGray8 : pfGray16, W, H, frames, fill);
    // The same padding goes into both records below, so that the vectors and the super clip
    // describe one layout.
    auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 1}, {"hpad", hpad}, {"vpad", vpad}, {"levels", 1}});
    ASSERT_TRUE(s.ok()) << s.error;
    // Backward vectors move every block by (+2, +1); forward ones by (-1, 0).
    const MVAnalysisData bw = oneLevelRecord(W, H, 8, bits, true, 1, 1, hpad, vpad);
    const MVAnalysisData fw = oneLevelRecord(W, H, 8, bits, false, 1, 1, hpad, vpad);
    // With a delta of 1 the backward reference of frame n is n + 1. The last of the three frames
    // has none, so its blocks are marked unusable; in the forward clip the same goes for frame 0.
    VSNodeRef *mvbw = handMadeVectors(core, frames, bw, [&](int n) {
        return uniformBlob(bw, k.bwValid && n < 2, 2, 1, k.bwSad * costScale);
    });
    VSNodeRef *mvfw = handMadeVectors(core, frames, fw, [&](int n) {
        return uniformBlob(fw, k.fwValid && n > 0, -1, 0, k.fwSad * costScale);
    });
    auto r = degrain(core, 1, {{"clip", clip}, {"super", s.clip}, {"mvbw", mvbw}, {"mvfw", mvfw}, {"thsad", 400}});
    ASSERT_TRUE(r.ok()) << r.error;

    // Frame 1 is the only one of the three with a neighbour on both sides, so only here can both
    // references take part.
    Frame out = core.getFrame(r.clip, 1);
    ASSERT_TRUE(out) << core.frameError(r.clip, 1);
    Frame prev = core.getFrame(clip, 0), cur = core.getFrame(clip, 1), next = core.getFrame(clip, 2);
    auto at = [](const Frame &f, int x, int y) {
        x = std::min(std::max(x, 0), W - 1); // the super clip's padding repeats the edge
        y = std::min(std::max(y, 0), H - 1);
        return int64_t(f.sample(0, x, y));
    };
    // The three weights add up to 256, so a flat area keeps its value. With 85 and 85 the source
    // gets 86, the remainder after both were rounded down.
    const int srcWeight = 256 - k.bwWeight - k.fwWeight;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // Backward vectors lead into the next frame, forward ones into the previous. Adding
            // 128, half of 256, rounds to the nearest value before the shift.
            const int64_t expect = (at(cur, x, y) * srcWeight + at(next, x + 2, y + 1) * k.bwWeight +
                                    at(prev, x - 1, y) * k.fwWeight + 128) >> 8;
            ASSERT_EQ(int64_t(out.sample(0, x, y)), expect) << k.what << " at " << x << "," << y << " bits " << bits;
        }
}

// The raw weights fit 256 x (thsad x thsad - sad x sad) / (thsad x thsad + sad x sad), rounded
// down: a sad of 200 against 400 gives 256 x 120000 / 200000 = 153. Each divisor is the sum of the
// raw weights, 256 for the source and 1, as in 153 + 256 + 256 + 1 = 666.
INSTANTIATE_TEST_SUITE_P(
    Cases, DegrainWeights,
    ::testing::Combine(::testing::Values(
        // A perfect match with the other side unusable: 256 * 256 / 513 = 127.
        WeightCase{"one perfect reference", true, 0, false, 0, 127, 0},
        // Two perfect matches: 256 each, normalised by 256 / 769 to 85.
        WeightCase{"two perfect references", true, 0, true, 0, 85, 85},
        // A cost equal to thsad weighs nothing.
        WeightCase{"cost at the threshold", true, 400, true, 400, 0, 0},
        // sad 200 of 400: raw 153, normalised with the perfect one (256):
        // 153 * 256 / 666 = 58, 256 * 256 / 666 = 98.
        WeightCase{"half the threshold beside a perfect match", true, 200, true, 0, 58, 98},
        WeightCase{"nothing usable", false, 0, false, 0, 0, 0}),
    ::testing::Values(8, 16)));

// Chroma takes the luma vector shifted down to its grid, rounding toward
// minus infinity: (-3, 3) in luma samples is (-2, 1) in 4:2:0 chroma.
TEST_F(DegrainTest, ChromaFollowsTheLumaVectorRoundedDown) {
    constexpr int W = 32, H = 16, frames = 3;
    // On a plain ramp, different vectors could lead to the same value; the product term breaks
    // that up. The plane term sets the planes apart, so that reading from the wrong one shows.
    auto fill = [](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                p[y * stride + x] = uint8_t((x * 29 + y * 17 + n * 40 + plane * 90 + (x * y) % 7) & 255);
    };
    VSNodeRef *clip = core.makeClip(pfYUV420P8, W, H, frames, fill);
    auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 1}, {"hpad", 8}, {"vpad", 8}, {"levels", 1}});
    ASSERT_TRUE(s.ok()) << s.error;
    MVAnalysisData bw = oneLevelRecord(W, H, 8, 8, true, 1, 1, 8, 8);
    MVAnalysisData fw = oneLevelRecord(W, H, 8, 8, false, 1, 1, 8, 8);
    // Ratios of 2 match the 4:2:0 clip and halve the vector for chroma. Rounding down gives -3 >>
    // 1 = -2, where a division would cut to -1 and read one column off.
    for (MVAnalysisData *r : {&bw, &fw})
        r->chromaRatioX = r->chromaRatioY = 2;
    VSNodeRef *mvbw = handMadeVectors(core, frames, bw, [&](int) { return uniformBlob(bw, true, -3, 3, 0); });
    // The forward side is unusable here, which leaves one perfect reference: 127 parts of 256 for
    // it and 129 for the source in the expectation below.
    VSNodeRef *mvfw = handMadeVectors(core, frames, fw, [&](int) { return uniformBlob(fw, false, 0, 0, 0); });
    auto r = degrain(core, 1, {{"clip", clip}, {"super", s.clip}, {"mvbw", mvbw}, {"mvfw", mvfw}});
    ASSERT_TRUE(r.ok()) << r.error;
    Frame out = core.getFrame(r.clip, 1), cur = core.getFrame(clip, 1), next = core.getFrame(clip, 2);
    ASSERT_TRUE(out) << core.frameError(r.clip, 1);
    struct Shift {
        int plane, dx, dy, w, h;
    };
    for (const Shift &k : {Shift{0, -3, 3, W, H}, Shift{1, -2, 1, W / 2, H / 2}, Shift{2, -2, 1, W / 2, H / 2}})
        for (int y = 0; y < k.h; y++)
            for (int x = 0; x < k.w; x++) {
                // Coordinates are clamped to the size of the plane at hand, because the padding of
                // each plane repeats that plane's own edge.
                const int rx = std::min(std::max(x + k.dx, 0), k.w - 1), ry = std::min(std::max(y + k.dy, 0), k.h - 1);
                const int expect = (int(cur.sample(k.plane, x, y)) * 129 + int(next.sample(k.plane, rx, ry)) * 127 + 128) >> 8;
                ASSERT_EQ(int(out.sample(k.plane, x, y)), expect) << "plane " << k.plane << " at " << x << "," << y;
            }
}

// Overlapped blocks: each block's average goes through its blending window
// into the accumulator, and the strips no block covers keep the source.
TEST_F(DegrainTest, OverlappedBlocksBlendThroughTheirWindows) {
    constexpr int W = 38, H = 22, frames = 3, block = 8, ov = 4;
    auto fill = [](int n, int, uint8_t *p, ptrdiff_t stride, int w, int h) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                p[y * stride + x] = uint8_t((x * 11 + y * 5 + n * 70 + (x * y) % 13) & 255);
    };
    VSNodeRef *clip = core.makeClip(pfGray8, W, H, frames, fill);
    auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 1}, {"hpad", 8}, {"vpad", 8}, {"levels", 1}});
    ASSERT_TRUE(s.ok()) << s.error;
    MVAnalysisData bw = oneLevelRecord(W, H, block, 8, true, 1, 1, 8, 8);
    MVAnalysisData fw = oneLevelRecord(W, H, block, 8, false, 1, 1, 8, 8);
    // oneLevelRecord takes no overlap, so the block counts are worked out again here to go with
    // it. Blocks advance by 4 samples, half their size.
    for (MVAnalysisData *r : {&bw, &fw}) {
        r->overlapX = r->overlapY = ov;
        r->blocksX = (W - ov) / (block - ov); // 8 columns cover 36 of 38
        r->blocksY = (H - ov) / (block - ov); // 4 rows cover 20 of 22
    }
    VSNodeRef *mvbw = handMadeVectors(core, frames, bw, [&](int) { return uniformBlob(bw, true, 2, 1, 0); });
    VSNodeRef *mvfw = handMadeVectors(core, frames, fw, [&](int) { return uniformBlob(fw, true, -1, 0, 100); });
    auto r = degrain(core, 1, {{"clip", clip}, {"super", s.clip}, {"mvbw", mvbw}, {"mvfw", mvfw}});
    ASSERT_TRUE(r.ok()) << r.error;
    Frame out = core.getFrame(r.clip, 1);
    ASSERT_TRUE(out) << core.frameError(r.clip, 1);
    Frame prev = core.getFrame(clip, 0), cur = core.getFrame(clip, 1), next = core.getFrame(clip, 2);
    auto at = [](const Frame &f, int x, int y) {
        return int(f.sample(0, std::min(std::max(x, 0), W - 1), std::min(std::max(y, 0), H - 1)));
    };
    // Raw weights 256 (sad 0) and 225 (sad 100 of 400), times 256 / 738.
    const int wb = 88, wf = 78, ws = 256 - wb - wf;
    BlendWindows windows;
    // The windows come from the plugin's own code, so the test checks how they are applied, not
    // the values in them. They must be built for the same block size and overlap as the records.
    ASSERT_TRUE(blendWindowsInit(&windows, block, block, ov, ov));
    std::vector<uint16_t> acc(size_t(W) * H, 0);
    for (int by = 0; by < bw.blocksY; by++)
        for (int bx = 0; bx < bw.blocksX; bx++) {
            // The window depends on the block's place in the grid, since a block at the border has
            // no neighbour on that side to share the weight with.
            const int16_t *win = blendWindow(windows, bx, bw.blocksX, by, bw.blocksY);
            for (int j = 0; j < block; j++)
                for (int i = 0; i < block; i++) {
                    const int x = bx * (block - ov) + i, y = by * (block - ov) + j;
                    const int v = (at(cur, x, y) * ws + at(next, x + 2, y + 1) * wb + at(prev, x - 1, y) * wf + 128) >> 8;
                    // Each product is shifted before it is added; shifting the sum instead would
                    // keep low bits that are dropped here, and results could differ by one.
                    // Together with the later shift by 5 this divides by 2048. Away from the
                    // borders four blocks meet in a sample and each loses less than one unit of
                    // 1/32, which the + 16 below more than covers.
                    acc[size_t(y) * W + x] = uint16_t(acc[size_t(y) * W + x] + ((v * win[j * block + i]) >> 6));
                }
        }
    blendWindowsDeinit(&windows);
    const int coveredW = ov + (block - ov) * bw.blocksX, coveredH = ov + (block - ov) * bw.blocksY;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // Outside the covered 36 x 20 samples the accumulator is still 0, so the source value
            // is expected there. Inside, the rounded sum is capped at the 8-bit maximum.
            const int expect = x < coveredW && y < coveredH ? std::min((acc[size_t(y) * W + x] + 16) >> 5, 255)
                                                            : at(cur, x, y);
            ASSERT_EQ(int(out.sample(0, x, y)), expect) << "at " << x << "," << y;
        }
}

// Records that no analysis writes are refused at creation with a message,
// whatever field is off; a huge delta only leaves the references unused.
TEST_F(DegrainTest, ImpossibleRecordsAreRefused) {
    constexpr int W = 32, H = 16, frames = 3;
    VSNodeRef *clip = core.makeClip(pfGray8, W, H, frames, test::noiseFill(8, 9));
    auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 1}, {"hpad", 8}, {"vpad", 8}});
    ASSERT_TRUE(s.ok()) << s.error;
    struct Case {
        const char *what;
        void (*change)(MVAnalysisData &);
        bool refused;
    };
    // Lambdas without captures convert to the plain function pointer in Case. The overlap of 6
    // comes with 5 rows, (16 - 6) / 2, so the block count fits the picture and the overlap itself
    // is what is off.
    const Case cases[] = {
        {"block width 0", [](MVAnalysisData &r) { r.blockWidth = 0; }, true},
        {"block width 3", [](MVAnalysisData &r) { r.blockWidth = 3; }, true},
        {"block height 256", [](MVAnalysisData &r) { r.blockHeight = 256; }, true},
        {"overlap of a whole block", [](MVAnalysisData &r) { r.overlapX = 8; }, true},
        {"overlap above half a block", [](MVAnalysisData &r) { r.overlapY = 6; r.blocksY = 5; }, true},
        {"negative overlap", [](MVAnalysisData &r) { r.overlapX = -1; }, true},
        {"pel 3", [](MVAnalysisData &r) { r.pel = 3; }, true},
        {"more blocks than the picture holds", [](MVAnalysisData &r) { r.blocksX = 1000; }, true},
        {"no blocks", [](MVAnalysisData &r) { r.blocksY = 0; }, false},
        {"negative block count", [](MVAnalysisData &r) { r.blocksX = -5; }, true},
        {"40 bits", [](MVAnalysisData &r) { r.bitsPerSample = 40; }, true},
        {"10 bits on an 8-bit clip", [](MVAnalysisData &r) { r.bitsPerSample = 10; }, true},
        {"chroma ratio 0", [](MVAnalysisData &r) { r.chromaRatioX = 0; }, true},
        {"no levels", [](MVAnalysisData &r) { r.levelCount = 0; }, true},
        {"a thousand levels", [](MVAnalysisData &r) { r.levelCount = 1000; }, true},
        {"negative width", [](MVAnalysisData &r) { r.width = -32; }, true},
        {"huge delta", [](MVAnalysisData &r) { r.delta = 1 << 30; }, false},
    };
    for (const Case &k : cases) {
        MVAnalysisData bw = oneLevelRecord(W, H, 8, 8, true, 1, 1, 8, 8);
        MVAnalysisData fw = oneLevelRecord(W, H, 8, 8, false, 1, 1, 8, 8);
        // Both records get the same change. With only one changed, the pair could be refused for
        // not matching each other, and the case would pass for the wrong reason.
        k.change(bw);
        k.change(fw);
        VSNodeRef *mvbw = handMadeVectors(core, frames, bw, [&](int) { return uniformBlob(bw, true, 0, 0, 0); });
        VSNodeRef *mvfw = handMadeVectors(core, frames, fw, [&](int) { return uniformBlob(fw, true, 0, 0, 0); });
        auto r = degrain(core, 1, {{"clip", clip}, {"super", s.clip}, {"mvbw", mvbw}, {"mvfw", mvfw}});
        if (k.refused) {
            // rfind from position 0 can match only at the very start, so this asks for the
            // filter's prefix and leaves the rest of the message open.
            EXPECT_EQ(r.error.rfind("Degrain1: ", 0), 0u) << k.what << ": " << r.error;
        } else {
            ASSERT_TRUE(r.ok()) << k.what << ": " << r.error;
            // With no blocks, or with references far beyond the clip's three frames, there is
            // nothing to average, so the source has to come out.
            EXPECT_EQ(test::compareFrames(core.getFrame(r.clip, 1), core.getFrame(clip, 1)), "") << k.what;
        }
    }
}

// A block larger than the picture leaves Recalculate no block to search: its
// vectors are possible and compensate nothing, and the thsad limit is shown
// at the scale of those blocks.
TEST_F(DegrainTest, VectorsWithNoBlocksLeaveTheSource) {
    VSNodeRef *clip = texturedClip(pfYUV420P8, 64, 48, 4, 4.0);
    Chain c = makeChain(core, clip, 1);
    ASSERT_EQ(c.error, "");
    VSNodeRef *none[2];
    for (int i = 0; i < 2; i++) {
        auto r = core.invoke("qn", "Recalculate",
                             {{"super", c.super}, {"vectors", c.vectors[i]}, {"blksize", 128}, {"blksizev", 64}});
        ASSERT_TRUE(r.ok()) << r.error;
        MVAnalysisData rec{};
        // The frame is a temporary that lives until the end of this statement, so the record is
        // copied out at once and no pointer into the frame is kept.
        std::memcpy(&rec, core.getFrame(r.clip, 0).propData(kMVAnalysisDataKey)->data(), sizeof rec);
        // Secures the premise: if some blocks were left, the comparison below would be looking at
        // ordinary filtering.
        ASSERT_EQ(rec.blocksX * rec.blocksY, 0);
        none[i] = r.clip;
    }
    auto r = degrain(core, 1, {{"clip", clip}, {"super", c.super}, {"mvbw", none[0]}, {"mvfw", none[1]}});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(test::compareClips(core, r.clip, clip), "");
    // thscd1 400 grows with the 128x64 blocks and the chroma by 192:
    // 400 x 2147483647 / 76800.
    r = degrain(core, 1, {{"clip", clip}, {"super", c.super}, {"mvbw", none[0]}, {"mvfw", none[1]}, {"thsad", 1 << 30}});
    // A 128x64 block has the area of 128 blocks of 8x8, and chroma adds half of that, which makes
    // 192. 2147483647 / 192 is 11184810 after rounding down, and 1 << 30 lies far above it.
    EXPECT_EQ(r.error, "Degrain1: with this block size and video format, thsad must not exceed 11184810 or some "
                       "calculations would overflow.");
}

// The direction tests all run and the last failing one names the message:
// absolute references first, then per pair the isb of the backward and the
// forward clip and the growth of their deltas.
TEST_F(DegrainTest, DirectionChecksReportTheLastFailingTest) {
    constexpr int W = 32, H = 16, frames = 4;
    VSNodeRef *clip = core.makeClip(pfGray8, W, H, frames, test::noiseFill(8, 4));
    auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 1}, {"hpad", 8}, {"vpad", 8}});
    ASSERT_TRUE(s.ok()) << s.error;
    struct Clip {
        bool isb;
        int delta;
    };
    struct Case {
        const char *what;
        std::vector<Clip> clips; // mvbw, mvfw, mvbw2, mvfw2, mvbw3, mvfw3
        std::string error;
    };
    // In the fifth case mvfw2 has the wrong isb and mvbw2 does not exceed mvbw; the delta text
    // wins, which puts a pair's isb tests before its delta tests. In the last case mvbw2 fails on
    // its delta too, but mvbw3 belongs to a later pair and its isb text replaces the earlier one.
    const Case cases[] = {
        {"sound pair", {{true, 1}, {false, 1}}, ""},
        {"absolute backward reference", {{true, 0}, {false, 1}},
         "Degrain1: cannot use motion vectors with absolute frame references."},
        {"absolute reference and wrong isb: isb wins", {{false, 0}, {false, 1}},
         "Degrain1: mvbw must be generated with isb=True."},
        {"both isb wrong: the forward text comes last", {{false, 1}, {true, 1}},
         "Degrain1: mvfw must be generated with isb=False."},
        {"wrong isb of mvfw2 before the delta of mvbw2", {{true, 1}, {false, 1}, {true, 1}, {true, 2}},
         "Degrain2: mvbw2 must have greater delta than mvbw."},
        {"smaller forward delta", {{true, 1}, {false, 2}, {true, 2}, {false, 1}},
         "Degrain2: mvfw2 must have greater delta than mvfw."},
        {"third pair: forward delta after backward isb",
         {{true, 1}, {false, 1}, {true, 2}, {false, 2}, {false, 3}, {false, 2}},
         "Degrain3: mvfw3 must have greater delta than mvfw2."},
        {"third pair: a later pair's isb after an earlier delta",
         {{true, 1}, {false, 1}, {true, 1}, {false, 2}, {false, 3}, {false, 3}},
         "Degrain3: mvbw3 must be generated with isb=True."},
    };
    for (const Case &k : cases) {
        const int radius = int(k.clips.size()) / 2;
        Args args = {{"clip", clip}, {"super", s.clip}};
        for (size_t i = 0; i < k.clips.size(); i++) {
            const MVAnalysisData rec = oneLevelRecord(W, H, 8, 8, k.clips[i].isb, k.clips[i].delta, 1, 8, 8);
            // rec ends with each turn of the loop, while the filter is built after the loop, so
            // the callback holds its own copy instead of a reference.
            args.push_back({vectorsName(int(i)), handMadeVectors(core, frames, rec, [rec](int) {
                                return uniformBlob(rec, false, 0, 0, 0);
                            })});
        }
        EXPECT_EQ(degrain(core, radius, args).error, k.error) << k.what;
    }
}

// ---- vectors frames that cannot be read ----

TEST_F(DegrainTest, FramesWithUnreadableVectorsFail) {
    constexpr int W = 32, H = 16, frames = 4;
    VSNodeRef *clip = core.makeClip(pfGray8, W, H, frames, test::noiseFill(8, 3));
    auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 1}, {"hpad", 8}, {"vpad", 8}});
    ASSERT_TRUE(s.ok()) << s.error;
    const MVAnalysisData bw = oneLevelRecord(W, H, 8, 8, true, 1, 1, 8, 8);
    const MVAnalysisData fw = oneLevelRecord(W, H, 8, 8, false, 1, 1, 8, 8);
    // The return type is spelled out because the lambda returns both a string literal and a
    // std::string, from which no common type is deduced.
    VSNodeRef *mvbw = handMadeVectors(core, frames, bw, [&](int n) -> std::string {
        std::string b = uniformBlob(bw, true, 0, 0, 0);
        if (n == 1)
            return ""; // no blob at all
        if (n == 2) {  // cut short, its size word saying so
            b.resize(b.size() - 16);
            // The size word is brought in line with the shorter length, so that the frame fails
            // for the content cut off and not because two lengths disagree.
            writeBlobInt32(reinterpret_cast<uint8_t *>(b.data()), int32_t(b.size()));
        }
        return b;
    });
    VSNodeRef *mvfw = handMadeVectors(core, frames, fw, [&](int) { return uniformBlob(fw, true, 0, 0, 0); });
    auto r = degrain(core, 1, {{"clip", clip}, {"super", s.clip}, {"mvbw", mvbw}, {"mvfw", mvfw}});
    // Creation has to succeed here: it reads the record from the first frame, and the unreadable
    // blobs come only in frames 1 and 2.
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(core.frameError(r.clip, 0), "");
    EXPECT_NE(core.frameError(r.clip, 1).find("Degrain1: frame 1 of mvbw: property 'Quarnel_vectors' not found"),
              std::string::npos)
        << core.frameError(r.clip, 1);
    EXPECT_NE(core.frameError(r.clip, 2).find("Degrain1: frame 2 of mvbw: "), std::string::npos)
        << core.frameError(r.clip, 2);
    // An error stays with its own frame, so frame 3 still works after two failures. Its backward
    // reference would be frame 4, past the end, and that is no error either.
    EXPECT_EQ(core.frameError(r.clip, 3), "");
}

// A vector that leads far outside the padded reference takes no part, and
// nothing outside the super frame is read.
TEST_F(DegrainTest, VectorsOutsideThePaddedPlaneAreIgnored) {
    constexpr int W = 32, H = 16, frames = 3;
    VSNodeRef *clip = core.makeClip(pfGray8, W, H, frames, test::noiseFill(8, 5));
    auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 1}, {"hpad", 8}, {"vpad", 8}});
    ASSERT_TRUE(s.ok()) << s.error;
    const MVAnalysisData bw = oneLevelRecord(W, H, 8, 8, true, 1, 1, 8, 8);
    const MVAnalysisData fw = oneLevelRecord(W, H, 8, 8, false, 1, 1, 8, 8);
    // A sad of 0 would earn the full raw weight, so only their position can keep these references
    // out of the average.
    VSNodeRef *mvbw = handMadeVectors(core, frames, bw, [&](int) { return uniformBlob(bw, true, 100000, -3000, 0); });
    VSNodeRef *mvfw = handMadeVectors(core, frames, fw, [&](int) { return uniformBlob(fw, true, -9000, 0, 0); });
    auto r = degrain(core, 1, {{"clip", clip}, {"super", s.clip}, {"mvbw", mvbw}, {"mvfw", mvfw}});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(test::compareFrames(core.getFrame(r.clip, 1), core.getFrame(clip, 1)), "");
}

// One reference leading outside the padded plane and the other inside: the
// one inside gets all the weight the references get, exactly as when the
// outside one is unusable from the start; with and without overlap.
TEST_F(DegrainTest, AReferenceOutsideThePlaneLeavesItsShareToTheOthers) {
    constexpr int W = 32, H = 16, frames = 3;
    VSNodeRef *clip = core.makeClip(pfGray8, W, H, frames, test::noiseFill(8, 7));
    auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 1}, {"hpad", 8}, {"vpad", 8}});
    ASSERT_TRUE(s.ok()) << s.error;
    for (int overlap : {0, 4}) {
        SCOPED_TRACE("overlap " + std::to_string(overlap));
        MVAnalysisData bw = oneLevelRecord(W, H, 8, 8, true, 1, 1, 8, 8);
        MVAnalysisData fw = oneLevelRecord(W, H, 8, 8, false, 1, 1, 8, 8);
        // An overlap of 0 gives 4 x 2 blocks and one of 4 gives 7 x 3; both cover the whole 32 x
        // 16 picture.
        for (MVAnalysisData *r : {&bw, &fw}) {
            r->overlapX = r->overlapY = overlap;
            r->blocksX = (W - overlap) / (8 - overlap);
            r->blocksY = (H - overlap) / (8 - overlap);
        }
        VSNodeRef *mvbw = handMadeVectors(core, frames, bw, [&](int) { return uniformBlob(bw, true, 1, -1, 120); });
        VSNodeRef *outside = handMadeVectors(core, frames, fw, [&](int) { return uniformBlob(fw, true, -9000, 0, 120); });
        VSNodeRef *unusable = handMadeVectors(core, frames, fw, [&](int) { return uniformBlob(fw, false, 0, 0, 120); });
        auto a = degrain(core, 1, {{"clip", clip}, {"super", s.clip}, {"mvbw", mvbw}, {"mvfw", outside}});
        auto b = degrain(core, 1, {{"clip", clip}, {"super", s.clip}, {"mvbw", mvbw}, {"mvfw", unusable}});
        ASSERT_TRUE(a.ok()) << a.error;
        ASSERT_TRUE(b.ok()) << b.error;
        // A sad of 120 against 400 gives a raw weight of 213. Alone beside the source it becomes
        // 213 x 256 / 470 = 116. If the outside reference still counted in the divisor it would be
        // 213 x 256 / 683 = 79, and the frames would differ.
        EXPECT_EQ(test::compareFrames(core.getFrame(a.clip, 1), core.getFrame(b.clip, 1)), "");
        // Without this the test would also pass if both filters merely copied their input.
        EXPECT_NE(test::compareFrames(core.getFrame(a.clip, 1), core.getFrame(clip, 1)), "");
    }
}

// ---- the whole chain ----

// Noise of sigma 8 on a texture panning by half a sample: each radius gains
// over the last, and over the noisy input. A perfect match then costs about
// 870 per 8x8 block with chroma, so the thresholds sit above that.
TEST_F(DegrainTest, EachRadiusRaisesThePsnr) {
    struct Case {
        int format;
        int overlap;
    };
    const Case cases[] = {{pfYUV420P8, 4}, {pfYUV422P10, 0}, {pfYUV444P16, 2}};
    const int frames = 8;
    for (const Case &k : cases) {
        SCOPED_TRACE("format " + std::to_string(k.format) + " overlap " + std::to_string(k.overlap));
        VSNodeRef *clean = texturedClip(k.format, 160, 128, frames);
        VSNodeRef *noisy = texturedClip(k.format, 160, 128, frames, 8.0, 1234);
        // The vectors are searched on the noisy clip; the clean one serves only as the yardstick
        // for psnr. With pel 2 a vector can express the pan of half a sample exactly.
        Chain c = makeChain(core, noisy, 3, {{"pel", 2}}, {{"blksize", 8}, {"overlap", k.overlap}});
        ASSERT_EQ(c.error, "");
        // Index 0 holds the input, so out[radius] goes with the number in the filter's name.
        VSNodeRef *out[4] = {noisy};
        for (int radius = 1; radius <= 3; radius++) {
            auto r = degrain(core, radius, degrainArgs(noisy, c, radius, {{"thsad", 1500}, {"thscd1", 800}}));
            ASSERT_TRUE(r.ok()) << r.error;
            out[radius] = r.clip;
        }
        // Luma gains with every radius. Subsampled chroma takes the luma
        // vectors rounded down to its grid, so there only the gain over the
        // noisy input is asked for.
        for (int plane = 0; plane < 3; plane++) {
            const double before = psnr(core, noisy, clean, plane);
            // Starts from the noisy input, so radius 1 is measured against that and each later
            // radius against the one before. Three luma steps of more than 0.5 dB therefore add up
            // to more than 1.5 dB.
            double last = before;
            for (int radius = 1; radius <= 3; radius++) {
                const double now = psnr(core, out[radius], clean, plane);
                if (plane == 0)
                    EXPECT_GT(now, last + 0.5) << "Degrain" << radius;
                else
                    EXPECT_GT(now, before + 1.5) << "Degrain" << radius << " plane " << plane;
                last = now;
            }
        }
    }
}

// Scene change everywhere, or limit 0: the output is the input.
TEST_F(DegrainTest, UnusableVectorsOrLimitZeroLeaveTheInput) {
    VSNodeRef *noisy = texturedClip(pfYUV420P8, 96, 64, 5, 8.0, 99);
    Chain plain = makeChain(core, noisy, 2);
    Chain overlapped = makeChain(core, noisy, 2, {}, {{"overlap", 4}});
    // The joined text is empty only if both chains were built without an error.
    ASSERT_EQ(plain.error + overlapped.error, "");
    struct Case {
        const char *what;
        const Chain *chain;
        Args extra;
    };
    // With both scene change thresholds at 0, the noisy blocks all cost too much and the
    // references are dropped. The second case gives limit alone and still expects unchanged
    // chroma, so limitc has to follow limit when it is left out. The third turns chroma off, so
    // its planes must arrive as plain copies.
    const Case cases[] = {
        {"every block over thscd1", &plain, {{"thscd1", 0}, {"thscd2", 0}}},
        {"limit 0", &overlapped, {{"limit", 0}}},
        {"limit 0 for luma, chroma not processed", &plain, {{"limit", 0}, {"plane", 0}}},
    };
    for (const Case &k : cases) {
        auto r = degrain(core, 2, degrainArgs(noisy, *k.chain, 2, k.extra));
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(test::compareClips(core, r.clip, noisy), "") << k.what;
    }
}

// Planes left out by "plane" are copied; processed planes change; opt 0 and
// opt 1 give the same bytes, for every format and with and without overlap.
TEST_F(DegrainTest, PlaneModesFormatsAndOpt) {
    struct Case {
        int format;
        int plane;
        int overlap;
        int radius;
        int pel;
    };
    const Case cases[] = {
        {pfYUV420P8, 4, 0, 1, 2},  {pfYUV420P8, 0, 4, 2, 1},  {pfYUV420P8, 3, 2, 3, 4},  {pfYUV422P8, 1, 4, 1, 2},
        {pfYUV444P8, 2, 0, 2, 4},  {pfYUV440P8, 4, 4, 1, 2},  {pfGray8, 4, 4, 2, 1},     {pfYUV420P10, 4, 4, 1, 4},
        {pfYUV444P16, 3, 0, 2, 2}, {pfGray16, 0, 2, 1, 2},    {pfYUV422P10, 4, 0, 3, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE("format " + std::to_string(k.format) + " plane " + std::to_string(k.plane) + " overlap " +
                     std::to_string(k.overlap) + " radius " + std::to_string(k.radius) + " pel " + std::to_string(k.pel));
        VSNodeRef *noisy = texturedClip(k.format, 64, 48, 5, 6.0, 17);
        Chain c = makeChain(core, noisy, k.radius, {{"pel", k.pel}}, {{"overlap", k.overlap}});
        ASSERT_EQ(c.error, "");
        const Args common = {{"plane", k.plane}, {"thsad", 1500}, {"thscd1", 800}};
        Args fastArgs = common, slowArgs = common;
        fastArgs.push_back({"opt", 1});
        slowArgs.push_back({"opt", 0});
        auto fast = degrain(core, k.radius, degrainArgs(noisy, c, k.radius, fastArgs));
        auto slow = degrain(core, k.radius, degrainArgs(noisy, c, k.radius, slowArgs));
        ASSERT_TRUE(fast.ok() && slow.ok()) << fast.error << slow.error;
        EXPECT_EQ(test::compareClips(core, fast.clip, slow.clip), "");
        // Indexed by the plane argument, with bit p for plane p: 0, 1 and 2 pick a single plane, 3
        // picks both chroma planes (2 + 4 = 6) and 4 picks all three (7). A gray clip has one
        // plane, so only bit 0 is looked at.
        const int mask[5] = {1, 2, 4, 6, 7};
        // Frame 2 is the middle of five, so up to radius 2 every reference exists. At radius 3 the
        // outermost pair would be frames -1 and 5, outside the clip, and the nearer ones have to
        // bring about the change.
        Frame in = core.getFrame(noisy, 2), out = core.getFrame(fast.clip, 2);
        ASSERT_TRUE(out) << core.frameError(fast.clip, 2);
        for (int p = 0; p < in.numPlanes(); p++) {
            bool same = true;
            // Only the picture width is compared, not the filler bytes up to the stride, and the
            // loop stops at the first row that differs.
            for (int y = 0; y < in.height(p) && same; y++)
                same = std::memcmp(in.row(p, y), out.row(p, y), size_t(in.width(p)) * in.format()->bytesPerSample) == 0;
            EXPECT_EQ(same, !(mask[k.plane] & (1 << p))) << "plane " << p;
        }
    }
}

// One thread and many give the same bytes.
TEST_F(DegrainTest, ThreadCountDoesNotChangeTheResult) {
    // The parameter hides the fixture's core, and the plugin is loaded again because SetUp loaded
    // it only into that one. The checks are EXPECT because the ASSERT macros return without a
    // value, which a lambda that returns hashes does not allow.
    auto run = [&](Core &core) {
        EXPECT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
        // texturedClip would create the clip on the fixture's core, so the texture is made
        // directly here, with the 4:2:0 subsampling shifts of 1 and 1.
        VSNodeRef *noisy = core.makeClip(pfYUV420P8, 96, 64, 8,
                                         pannedTexture(8, Pan{}, 8.0, 3, 1, 1));
        Chain c = makeChain(core, noisy, 2, {{"pel", 2}}, {{"overlap", 4}});
        EXPECT_EQ(c.error, "");
        auto r = degrain(core, 2, degrainArgs(noisy, c, 2, {{"thsad", 1500}, {"thscd1", 800}}));
        EXPECT_TRUE(r.ok()) << r.error;
        std::vector<uint64_t> hashes;
        for (int n = 0; n < 8; n++)
            hashes.push_back(test::frameHash(core.getFrame(r.clip, n)));
        return hashes;
    };
    Core one(1), many(8);
    // The vectors hold one hash per frame in frame order, so a mismatch also shows which frame
    // differs.
    EXPECT_EQ(run(one), run(many));
}

} // namespace
} // namespace qn::degraintest
