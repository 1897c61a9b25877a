// The create-time set-up shared by vectors consumers, without a host: the
// threshold scaling, the record comparison, the SAD threshold and the format
// and size checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "analysis/vectors_clip.h"

namespace qn {
namespace {

// Builds a record from only the fields these tests vary; `r{}` zeroes the rest, so overlap and
// padding are 0. Width and height are the block size times the block count, exact only because
// blocks don't overlap: `record(8, 8, true, 2, 2, 16, 15)` describes a 128x120 frame.
MVAnalysisData record(int block, int bits, bool chroma, int ratioX, int ratioY, int blocksX, int blocksY) {
    MVAnalysisData r{};
    r.blockWidth = r.blockHeight = block;
    r.pel = 2;
    r.levelCount = 1;
    r.delta = 1;
    r.analysisFlags = chroma ? ANALYSIS_CHROMA : 0;
    r.blocksX = blocksX;
    r.blocksY = blocksY;
    r.width = block * blocksX;
    r.height = block * blocksY;
    r.bitsPerSample = bits;
    r.chromaRatioX = ratioX;
    r.chromaRatioY = ratioY;
    return r;
}

TEST(SceneChangeThresholds, ScaleByBlockChromaAndDepth) {
    struct Case {
        int64_t thscd1;
        int32_t thscd2;
        MVAnalysisData rec;
        int64_t expect1;
        int32_t expect2;
    };
    // The first threshold scales with block area relative to 8x8, with chroma samples and with
    // peak value. For 8x8 blocks at 4:2:0, chroma adds half: 400 * 1.5 = 600, and at 10 bits 600 *
    // 1023 / 255 rounds to 2407. The second is a share of the block count out of 256, rounded
    // down: 130 * 240 / 256 = 121. The -99 is what adding a half and then truncating toward zero
    // gives for -100.
    const Case cases[] = {
        {400, 130, record(8, 8, true, 2, 2, 16, 15), 600, 121},
        {400, 130, record(8, 10, true, 2, 2, 16, 15), 2407, 121},
        {400, 130, record(16, 8, false, 1, 1, 240, 135), 1600, 16453},
        {400, 130, record(8, 8, true, 1, 1, 4, 4), 1200, 8},
        {400, 130, record(8, 16, false, 1, 1, 4, 4), 102800, 8},
        {16320, 0, record(8, 8, false, 1, 1, 4, 4), 16320, 0},
        {-100, 130, record(8, 8, false, 1, 1, 4, 4), -99, 8},
    };
    for (const Case &c : cases) {
        // Starts empty for each case, since text left in the buffer would make the scaling skip
        // its work.
        char errorText[kErrorTextSize] = {};
        int64_t t1 = c.thscd1;
        int32_t t2 = c.thscd2;
        scaleSceneChangeThresholds(t1, t2, c.rec, "Degrain1", errorText);
        EXPECT_STREQ(errorText, "");
        EXPECT_EQ(t1, c.expect1) << c.thscd1 << " bits " << c.rec.bitsPerSample;
        EXPECT_EQ(t2, c.expect2) << c.thscd2;
    }
}

TEST(SceneChangeThresholds, TooLargeOrAfterAFailureLeavesThemAlone) {
    const MVAnalysisData r = record(8, 8, false, 1, 1, 4, 4);
    char errorText[kErrorTextSize] = {};
    // One above the limit: 16320 is 255 * 64, the largest SAD of an 8x8 block at 8 bits, and the
    // table above accepts it.
    int64_t t1 = 16321;
    int32_t t2 = 130;
    scaleSceneChangeThresholds(t1, t2, r, "Compensate", errorText);
    EXPECT_STREQ(errorText, "Compensate: thscd1 can be at most 16320.");
    EXPECT_EQ(t1, 16321);
    EXPECT_EQ(t2, 130);

    // A message already in the buffer must survive and stop the call. Had the scaling run, the
    // 16x16 blocks would have turned 400 into 1600.
    std::strcpy(errorText, "earlier failure");
    t1 = 400;
    scaleSceneChangeThresholds(t1, t2, record(16, 8, false, 1, 1, 4, 4), "Compensate", errorText);
    EXPECT_STREQ(errorText, "earlier failure");
    EXPECT_EQ(t1, 400);

    // Far below zero stays representable instead of overflowing.
    errorText[0] = 0;
    t1 = INT64_MIN;
    scaleSceneChangeThresholds(t1, t2, record(128, 16, true, 2, 2, 4, 4), "Compensate", errorText);
    EXPECT_STREQ(errorText, "");
    // Only the sign is checked, so the test doesn't depend on the exact value a threshold this low
    // ends up with.
    EXPECT_LT(t1, 0);
}

TEST(AnalysisDataMatch, TheLastDifferingFieldNamesTheMessage) {
    const MVAnalysisData base = record(8, 8, true, 2, 2, 16, 15);
    struct Case {
        const char *what;
        void (*change)(MVAnalysisData &);
        const char *message;
    };
    // Where two fields differ, the later comparison overwrites the earlier message: width gives
    // way to bit depth, block size to pel, and horizontal subsampling to vertical. Reordering the
    // comparisons would change these texts. The last row alters fields that may differ between
    // vectors clips used together, so it expects no message.
    const Case cases[] = {
        {"same", [](MVAnalysisData &) {}, ""},
        {"width", [](MVAnalysisData &r) { r.width++; }, "Degrain2: mvbw and mvfw2 have different widths."},
        {"width and depth", [](MVAnalysisData &r) { r.width++; r.bitsPerSample = 10; },
         "Degrain2: mvbw and mvfw2 have different bit depths."},
        {"block and pel", [](MVAnalysisData &r) { r.blockHeight = 4; r.pel = 4; },
         "Degrain2: mvbw and mvfw2 have different pel precision."},
        {"overlap", [](MVAnalysisData &r) { r.overlapY = 2; }, "Degrain2: mvbw and mvfw2 have different overlap."},
        {"ratios", [](MVAnalysisData &r) { r.chromaRatioX = 1; r.chromaRatioY = 1; },
         "Degrain2: mvbw and mvfw2 have different vertical subsampling."},
        {"fields not compared", [](MVAnalysisData &r) { r.delta = 5; r.isb = 1; r.blocksX = 3; r.hpad = 9; r.levelCount = 4; }, ""},
    };
    for (const Case &c : cases) {
        MVAnalysisData other = base;
        c.change(other);
        char errorText[kErrorTextSize] = {};
        checkAnalysisDataMatch(base, other, "Degrain2", "mvbw", "mvfw2", errorText);
        EXPECT_STREQ(errorText, c.message) << c.what;
    }
}

TEST(SadThreshold, FollowsThscd1OrScalesByItself) {
    struct Case {
        int64_t thsad, userThscd1, scaledThscd1;
        MVAnalysisData rec;
        int64_t expect;
    };
    // With a nonzero thscd1, thsad is scaled by the same ratio: 1000 * 450 / 300 = 1500. With
    // thscd1 at 0 there is no ratio to take, so block size and depth are applied directly: 400 *
    // 1023 / 255 = 1604.7, rounded to 1605.
    const Case cases[] = {
        {400, 400, 600, record(8, 8, true, 2, 2, 4, 4), 600},
        {1000, 300, 450, record(8, 8, true, 2, 2, 4, 4), 1500},
        {400, 0, 0, record(8, 8, false, 1, 1, 4, 4), 400},
        {400, 0, 0, record(8, 10, false, 1, 1, 4, 4), 1605},
        {INT64_MAX, 400, 600, record(8, 8, true, 2, 2, 4, 4), INT64_MAX}, // saturates, no overflow
    };
    for (const Case &c : cases)
        EXPECT_EQ(scaleSadThreshold(c.thsad, c.userThscd1, c.scaledThscd1, c.rec), c.expect) << c.thsad;
}

// The number the overflow message shows: userThscd1 * 2147483647 / scaled,
// or, with thscd1 0, the largest thsad that the scaling keeps below the limit.
TEST(SadThreshold, LargestAcceptedValue) {
    const MVAnalysisData big = record(128, 16, true, 2, 2, 2, 2);
    // 128x128 is 256 times the area of 8x8, 4:2:0 chroma adds half and 16 bits multiply by 65535 /
    // 255 = 257, giving 39475200. Then 400 * 2147483647 / 39475200 is 21760.3, rounded down to
    // 21760. The `LL` keeps the product in 64 bits.
    const int64_t scaled = 400LL * 256 * 3 / 2 * 257;
    EXPECT_EQ(largestUnscaledSadThreshold(400, scaled, big), 21760);
    const MVAnalysisData plain = record(8, 8, false, 1, 1, 4, 4);
    EXPECT_EQ(largestUnscaledSadThreshold(0, 0, plain), 2147483646);
    // Checks the boundary from both sides: the returned value must scale to below the limit and
    // the next integer must reach it, so a result that is merely small enough fails too.
    for (const MVAnalysisData &r : {plain, big, record(4, 10, true, 2, 1, 4, 4)}) {
        const int64_t n = largestUnscaledSadThreshold(0, 0, r);
        EXPECT_LT(scaleToBlockAndDepth(n, r), 2147483647);
        EXPECT_GE(scaleToBlockAndDepth(n + 1, r), 2147483647);
    }
}

TEST(ClipFormat, AcceptedFormats) {
    struct Case {
        int colorFamily, sampleType, bits, ssw, ssh;
        bool accepted;
    };
    // Integer YUV or gray passes, here from 8 to 16 bits and with subsampling of at most 1 per
    // direction. Each rejected row breaks one of those conditions.
    const Case cases[] = {
        {cmYUV, stInteger, 8, 1, 1, true},   {cmYUV, stInteger, 16, 0, 1, true}, {cmGray, stInteger, 12, 0, 0, true},
        {cmYUV, stFloat, 32, 0, 0, false},   {cmYUV, stInteger, 8, 2, 0, false}, {cmYUV, stInteger, 20, 0, 0, false},
        {cmRGB, stInteger, 8, 0, 0, false},
    };
    for (const Case &c : cases) {
        VSFormat f{};
        f.colorFamily = c.colorFamily;
        f.sampleType = c.sampleType;
        f.bitsPerSample = c.bits;
        f.subSamplingW = c.ssw;
        f.subSamplingH = c.ssh;
        VSVideoInfo vi{};
        vi.format = &f;
        vi.width = 64;
        vi.height = 48;
        EXPECT_EQ(isAcceptedClipFormat(&vi), c.accepted) << c.colorFamily << " " << c.bits << " " << c.ssw;
        // VapourSynth marks a clip of variable size with zero dimensions, which must be refused
        // even when its format is acceptable.
        vi.width = 0;
        vi.height = 0;
        EXPECT_FALSE(isAcceptedClipFormat(&vi));
    }
    // The format pointer stays null, VapourSynth's mark for a variable format, so the fixed
    // dimensions alone must not be enough.
    VSVideoInfo variable{};
    variable.width = 64;
    variable.height = 48;
    EXPECT_FALSE(isConstantVideoFormat(&variable));
}

TEST(FrameSizes, ClipSuperAndRecordAgree) {
    MVAnalysisData r = record(8, 8, false, 1, 1, 8, 6);
    // The frame is larger than the 64x48 its blocks cover, so the sizes compared must be those of
    // the frame and not of the block grid.
    r.width = 66;
    r.height = 50;
    r.pel = 2;
    SuperClipProperties props;
    props.height = 50;
    props.hpad = 8;
    props.pel = 2;
    VSVideoInfo clip{}, super{};
    clip.width = 66;
    clip.height = 50;
    // The clip's width plus padding on both sides: 66 + 2 * 8 = 82.
    super.width = 82;
    super.height = 300;
    // The unchanged set must pass first; otherwise the failures below could not be put down to the
    // single change each case makes.
    EXPECT_TRUE(checkFrameSizes(props, &super, &clip, r));
    struct Case {
        const char *what;
        void (*change)(SuperClipProperties &, VSVideoInfo &, VSVideoInfo &);
    };
    // The height beyond 32 bits would become 50 again if narrowed to 32 bits, and so match; it has
    // to be compared at full width. The clip width of 64 equals what the blocks cover but still
    // differs from the record's 66.
    const Case cases[] = {
        {"super one sample narrower", [](SuperClipProperties &, VSVideoInfo &s, VSVideoInfo &) { s.width--; }},
        {"Super_height", [](SuperClipProperties &p, VSVideoInfo &, VSVideoInfo &) { p.height = 49; }},
        {"Super_height beyond 32 bits",
         [](SuperClipProperties &p, VSVideoInfo &, VSVideoInfo &) { p.height = (int64_t(1) << 32) + 50; }},
        {"clip height", [](SuperClipProperties &, VSVideoInfo &, VSVideoInfo &c) { c.height = 52; }},
        {"clip width", [](SuperClipProperties &, VSVideoInfo &, VSVideoInfo &c) { c.width = 64; }},
        {"pel", [](SuperClipProperties &p, VSVideoInfo &, VSVideoInfo &) { p.pel = 1; }},
    };
    for (const Case &c : cases) {
        SuperClipProperties p = props;
        VSVideoInfo s = super, k = clip;
        c.change(p, s, k);
        EXPECT_FALSE(checkFrameSizes(p, &s, &k, r)) << c.what;
    }
}

} // namespace
} // namespace qn
