// Occlusion masks from hand-made fields: which blocks a converging pair
// marks for each direction and time, the value forms and the wide arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "render/occlusion_mask.h"
#include "render_fixture.h"

namespace qn {
namespace {

using test::handMadeField;
using test::Vec;

// ml 100, step 8, pel 1: factor 0.1, so a difference d marks 25.5 x d.
std::vector<uint8_t> mask(const VectorFieldPyramid &f, int bx, int by, int isb, int time256, double gamma = 1.0,
                          double ml = 100.0) {
    std::vector<uint8_t> m(size_t(bx) * size_t(by), 77);
    buildOcclusionMask(f, isb, bx, by, ml, gamma, 1, m.data(), bx, time256, 8, 8);
    return m;
}

TEST(OcclusionMask, RunsByDirectionAndTime) {
    // Block 1 moves 8 right, its right neighbour stays: d = 8, value 204.
    const VectorFieldPyramid f = handMadeField(4, 1, {{0, 0}, {8, 0}, {0, 0}, {0, 0}});
    struct Case {
        int isb, time256;
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
        {1, 0, {0, 0, 204, 0}},   // T = 0: the neighbour alone
        {0, 0, {0, 204, 204, 0}}, // T = 0: the block and its neighbour
        // time 256: timeX 512, T = 1; isb 1 marks j .. j + 1, isb 0 the block alone.
        {1, 256, {0, 204, 204, 0}},
        {0, 256, {0, 204, 0, 0}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mask(f, 4, 1, c.isb, c.time256), c.want) << "isb " << c.isb << " time " << c.time256;
    // A large difference: isb 1 marks T + 1 blocks ending at j + 1, cut at
    // column 0; isb 0 marks nothing.
    const VectorFieldPyramid far = handMadeField(4, 1, {{0, 0}, {64, 0}, {0, 0}, {0, 0}});
    EXPECT_EQ(mask(far, 4, 1, 1, 256), (std::vector<uint8_t>{255, 255, 255, 0}));
    EXPECT_EQ(mask(far, 4, 1, 0, 256), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(OcclusionMask, VerticalRunsAndNoTestsAtTheLastRowAndColumn) {
    // 2 x 3: block (0, 0) moves down by 4 onto (0, 1); the last column and
    // the last row have no neighbour to converge with.
    const VectorFieldPyramid f = handMadeField(2, 3, {{0, 4}, {9, 0}, {0, 0}, {0, 0}, {5, 9}, {0, 0}});
    const std::vector<uint8_t> m = mask(f, 2, 3, 0, 0);
    // Column 0 converges downward from row 0 (d 4: 102 on rows 0 and 1);
    // row 2 converges rightward (d 5: 127 on both its blocks). (1, 0)'s
    // x of 9 has no right neighbour and (0, 2)'s y of 9 no lower one.
    EXPECT_EQ(m, (std::vector<uint8_t>{102, 0, 102, 0, 127, 127}));
}

TEST(OcclusionMask, NonConvergingFieldsLeaveZero) {
    const VectorFieldPyramid f = handMadeField(3, 2, {{-5, -5}, {0, 0}, {7, 1}, {-5, 2}, {0, 3}, {9, 9}});
    EXPECT_EQ(mask(f, 3, 2, 1, 128), std::vector<uint8_t>(6, 0));
}

TEST(OcclusionMask, OverlappingRunsKeepTheLargestValue) {
    const VectorFieldPyramid f = handMadeField(3, 1, {{4, 0}, {2, 0}, {0, 0}});
    // (0 -> 1): d 2, 51 on columns 0, 1; (1 -> 2): d 2, 51 on 1, 2.
    EXPECT_EQ(mask(f, 3, 1, 0, 0), (std::vector<uint8_t>{51, 51, 51}));
    const VectorFieldPyramid g = handMadeField(3, 1, {{4, 0}, {0, 0}, {-6, 0}});
    EXPECT_EQ(mask(g, 3, 1, 0, 0), (std::vector<uint8_t>{102, 153, 153}));
}

TEST(OcclusionMask, GammaOtherThanOneTakesThePowerForm) {
    const VectorFieldPyramid f = handMadeField(2, 1, {{8, 0}, {0, 0}});
    EXPECT_EQ(mask(f, 2, 1, 1, 0, 2.0)[1], 163);  // 255 x 0.8^2 = 163.2
    EXPECT_EQ(mask(f, 2, 1, 1, 0, 0.0)[1], 255);  // pow(x, 0) = 1
    EXPECT_EQ(mask(f, 2, 1, 1, 0, 1.0)[1], 204);
    // A negative scale gives negative products: limited to 0.
    EXPECT_EQ(mask(f, 2, 1, 1, 0, 1.0, -100.0)[1], 0);
}

TEST(OcclusionMask, ExtremeVectorsDoNotOverflow) {
    // A damaged blob's components: their difference needs 33 bits, and
    // d x 255 and timeX x d more. In 32 bits d would turn negative.
    const int32_t hi = std::numeric_limits<int32_t>::max(), lo = std::numeric_limits<int32_t>::min();
    const VectorFieldPyramid f = handMadeField(3, 2, {{0, hi}, {hi, 0}, {lo, 0}, {0, lo}, {0, 0}, {0, 0}});
    EXPECT_EQ(mask(f, 3, 2, 1, 256), (std::vector<uint8_t>{255, 255, 255, 255, 0, 0}));
    EXPECT_EQ(mask(f, 3, 2, 0, 0), (std::vector<uint8_t>{255, 255, 255, 255, 0, 0}));
}

} // namespace
} // namespace qn
