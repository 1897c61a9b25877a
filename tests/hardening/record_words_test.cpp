// Analysis records as a frame may carry them: any 32-bit word in any field.
// The record helpers refuse impossible ones without overflowing on the way.
#include "analysis/vector_field.h"
#include "analysis/vectors_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

qn::MVAnalysisData plainRecord() {
    qn::MVAnalysisData r{};
    r.blockWidth = r.blockHeight = 8;
    r.pel = 2;
    r.levelCount = 3;
    r.delta = 1;
    r.width = 64;
    r.height = 48;
    r.blocksX = 8;
    r.blocksY = 6;
    r.bitsPerSample = 8;
    r.chromaRatioX = r.chromaRatioY = 2;
    r.hpad = r.vpad = 8;
    return r;
}

struct Words {
    const char *what;
    int32_t blockWidth, overlapX, blocksX, level;
};

// Steps and widths at the ends of the 32-bit range, where the level-size
// rule's differences and products leave 32 bits.
const Words kWords[] = {
    {"block width at the minimum, overlap positive", INT_MIN, 1, 4, 1},
    {"overlap at the minimum", 8, INT_MIN, 4, 1},
    {"block width at the maximum, overlap negative", INT_MAX, -1, 4, 1},
    {"huge step and block count", INT_MAX, INT_MIN + 1, INT_MAX, 1},
    {"negative block count with huge step", INT_MAX, INT_MIN + 1, INT_MIN, 2},
    {"step of one from very negative sizes", INT_MIN + 1, INT_MIN, INT_MAX, 1},
    {"coarse level of a negative overlap", INT_MIN + 2, INT_MIN, 1000, 31},
};

// Block counts whose product overflows when turned into bytes.
TEST(RecordWords, BlobSizeOfHugeBlockCountsRefused) {
    const int32_t counts[][2] = {{INT_MAX, INT_MAX}, {INT_MAX, 2}, {1 << 16, 1 << 16}, {1 << 14, 1 << 13}};
    for (const auto &c : counts) {
        qn::MVAnalysisData r = plainRecord();
        r.levelCount = 1;
        r.blocksX = c[0];
        r.blocksY = c[1];
        EXPECT_EQ(qn::vectorsBlobSizeFromRecord(r), -1) << c[0] << "x" << c[1];
        std::string why;
        EXPECT_FALSE(qn::analysisDataPlausible(r, why)) << c[0] << "x" << c[1];
    }
}

// No blocks in one direction leave a blob of no vectors: the other count is
// still bounded by what a level record can hold, so no product of it (the
// divided record's doubled counts among them) leaves 32 bits.
TEST(RecordWords, CountBesideNoBlocksStaysBounded) {
    const int32_t counts[][3] = {{INT_MAX, 0, 0}, {0, 1 << 28, 0}, {(INT_MAX / 16) + 1, 0, 0},
                                 {INT_MAX / 16, 0, 1}, {1, 0, 1}, {0, 0, 1}};
    for (const auto &c : counts) {
        qn::MVAnalysisData r = plainRecord();
        r.levelCount = 1;
        r.blocksX = c[0];
        r.blocksY = c[1];
        std::string why;
        EXPECT_EQ(qn::analysisDataPlausible(r, why), c[2] != 0) << c[0] << "x" << c[1] << ": " << why;
        if (c[2]) {
            EXPECT_EQ(qn::vectorsBlobSizeFromRecord(r), 8 + 4) << c[0] << "x" << c[1];
        }
    }
}

TEST(RecordWords, LevelRuleAndBlobSizeRefuseWithoutOverflow) {
    for (const Words &w : kWords) {
        SCOPED_TRACE(w.what);
        qn::MVAnalysisData r = plainRecord();
        r.blockWidth = w.blockWidth;
        r.overlapX = w.overlapX;
        r.blocksX = w.blocksX;
        int32_t bx = -7, by = -7;
        qn::levelBlockCounts(r, w.level, bx, by);  // any answer, but computed soundly
        EXPECT_EQ(qn::vectorsBlobSizeFromRecord(r), -1);
        std::string why;
        EXPECT_FALSE(qn::analysisDataPlausible(r, why));
        EXPECT_FALSE(why.empty());
        qn::VectorFieldPyramid field;
        EXPECT_FALSE(qn::vectorFieldPyramidInit(field, r));
        qn::vectorFieldPyramidDeinit(field);
    }
}

// Consumers scale their thresholds by the record of frame 0 before they
// check it; a record of absurd words must come through that unscaled.
TEST(RecordWords, ThresholdScalingLeavesImpossibleRecordsAlone) {
    struct Case {
        const char *what;
        int32_t blockWidth, blockHeight, blocksX, blocksY;
    };
    const Case cases[] = {
        {"block width of 2^30", 1 << 30, 8, 8, 6},
        {"negative block size", -8, INT_MIN, 8, 6},
        {"block counts at the maximum", 8, 8, INT_MAX, INT_MAX},
        {"block counts at the minimum", 8, 8, INT_MIN, INT_MIN},
    };
    for (const Case &c : cases) {
        qn::MVAnalysisData r = plainRecord();
        r.analysisFlags = qn::ANALYSIS_CHROMA;
        r.blockWidth = c.blockWidth;
        r.blockHeight = c.blockHeight;
        r.blocksX = c.blocksX;
        r.blocksY = c.blocksY;
        int64_t thscd1 = 16320;
        int32_t thscd2 = INT_MAX;
        std::string error;
        EXPECT_TRUE(qn::scaleSceneChangeThresholds(thscd1, thscd2, r, "Degrain1", error)) << c.what;
        EXPECT_EQ(thscd1, 16320) << c.what;
        EXPECT_EQ(thscd2, INT_MAX) << c.what;
    }
    // A plausible record is scaled, and a too large thscd1 is still refused first.
    qn::MVAnalysisData r = plainRecord();
    int64_t thscd1 = 400;
    int32_t thscd2 = 130;
    std::string error;
    ASSERT_TRUE(qn::scaleSceneChangeThresholds(thscd1, thscd2, r, "Degrain1", error));
    EXPECT_EQ(thscd1, 400);
    EXPECT_EQ(thscd2, 48 * 130 / 256);
    r.blockWidth = 1 << 30;
    thscd1 = 16321;
    EXPECT_FALSE(qn::scaleSceneChangeThresholds(thscd1, thscd2, r, "Degrain1", error));
    EXPECT_EQ(error, "Degrain1: thscd1 can be at most 16320.");
}

TEST(RecordWords, PlainRecordKeepsItsLevelCounts) {
    const qn::MVAnalysisData r = plainRecord();
    const int32_t expected[][2] = {{8, 6}, {4, 3}, {2, 1}};
    for (int level = 0; level < 3; level++) {
        int32_t bx = 0, by = 0;
        ASSERT_TRUE(qn::levelBlockCounts(r, level, bx, by));
        EXPECT_EQ(bx, expected[level][0]) << "level " << level;
        EXPECT_EQ(by, expected[level][1]) << "level " << level;
    }
    EXPECT_EQ(qn::vectorsBlobSizeFromRecord(r), 8 + (16 * 48 + 4) + (16 * 12 + 4) + (16 * 2 + 4));
}

} // namespace
