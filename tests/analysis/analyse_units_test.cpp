// The small rules Analyse and Recalculate build on: reference frames, the
// field shift between a frame pair, and the rescaling of thresholds.
#include <gtest/gtest.h>

#include <limits>

#include "analysis/analyse.h"
#include "analysis/analysis_common.h"

namespace qn {
namespace {

TEST(AnalyseRules, ReferenceFrame) {
    struct Case {
        int32_t n, delta, isb, frames, ref;
    };
    const Case cases[] = {
        {0, 1, 0, 10, -1}, {1, 1, 0, 10, 0},  {8, 2, 1, 10, -1}, {7, 2, 1, 10, 9},
        {5, 0, 0, 10, 0},  {5, -3, 1, 10, 3}, {0, 0, 0, 1, 0},
        {2147483000, 2000, 1, std::numeric_limits<int32_t>::max(), -1}, // no wrap past the end
    };
    for (const Case &c : cases)
        EXPECT_EQ(analysisReferenceFrame(c.n, c.delta, c.isb, c.frames), c.ref) << c.n << " " << c.delta;
}

TEST(AnalyseRules, FieldShift) {
    struct Case {
        int32_t fields, pel, delta, parity, refParity, shift;
    };
    const Case cases[] = {
        {1, 2, 1, 1, 0, 1},  {1, 2, 1, 0, 1, -1}, {1, 2, 1, 1, 1, 0}, {1, 2, 2, 1, 0, 0},
        {1, 4, 1, 1, 0, 2},  {1, 4, 3, 0, 1, -2}, {1, 1, 1, 1, 0, 0}, {0, 2, 1, 1, 0, 0},
        {1, 2, -1, 1, 0, 1}, // an odd absolute reference shifts too
    };
    for (const Case &c : cases)
        EXPECT_EQ(fieldShiftFor(c.fields, c.pel, c.delta, c.parity, c.refParity), c.shift)
            << c.fields << " pel " << c.pel << " delta " << c.delta << " " << c.parity << c.refParity;
}

TEST(AnalyseRules, RescaleToDepth) {
    struct Case {
        int64_t value;
        int32_t bits;
        int32_t scaled;
    };
    const Case cases[] = {
        {1000, 8, 1000},
        {1000, 10, 4012},
        {400, 16, 102800},
        {0, 16, 0},
        // Huge arguments saturate instead of wrapping to a negative weight.
        {std::numeric_limits<int32_t>::max(), 16, std::numeric_limits<int32_t>::max()},
        {std::numeric_limits<int32_t>::min(), 16, std::numeric_limits<int32_t>::min()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rescaleToDepth(c.value, c.bits), c.scaled) << c.value << " at " << c.bits;
}

TEST(AnalyseRules, LumaBlockSizes) {
    int accepted = 0;
    for (int w : {2, 4, 8, 16, 32, 64, 128})
        for (int h : {1, 2, 4, 8, 16, 32, 64, 128})
            accepted += isLumaBlockSize(w, h);
    EXPECT_EQ(accepted, 12);
    EXPECT_TRUE(isLumaBlockSize(16, 2));
    EXPECT_FALSE(isLumaBlockSize(4, 8));
}

} // namespace
} // namespace qn
