// Super-frame layout: level sizes, level offsets, laying a pyramid over a
// buffer, sub-sample addressing and edge padding.
#include "super/super_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace qn;

// One plane size and the sizes it must shrink to; expected[n - 1] belongs to level n, so level 0
// is not in the table.
struct LevelSizeCase {
    int size, ratio, pad;
    std::vector<int> expected; // levels 1, 2, 3
};

// Sizes shrink in units of ratio samples, rounding up only when pad is at least one unit. With 90
// and ratio 2 the 45 units go 23, 12, 6 under pad 2, giving 46, 24, 12, but 22, 11, 5 under pad 1,
// giving 44, 22, 10.
TEST(SuperLayout, LevelSizesRoundUpOnlyWithPaddingOfAChromaUnit) {
    const LevelSizeCase cases[] = {
        {64, 1, 1, {32, 16, 8}},  {45, 1, 1, {23, 12, 6}},  {45, 1, 0, {22, 11, 5}},
        {90, 2, 2, {46, 24, 12}}, {90, 2, 0, {44, 22, 10}}, {90, 2, 1, {44, 22, 10}},
        {486, 2, 16, {244, 122, 62}}, {486, 2, 1, {242, 120, 60}}, {5, 1, 16, {3, 2, 1}},
    };
    for (const auto &c : cases)
        for (int n = 1; n <= 3; n++)
            EXPECT_EQ(levelPlaneSize(c.size, n, c.ratio, c.pad), c.expected[n - 1])
                << "size " << c.size << " ratio " << c.ratio << " pad " << c.pad << " level " << n;
    // Level 0 returns the size untouched, even an odd one that is no multiple of the ratio; going
    // through units would turn 77 into 76.
    EXPECT_EQ(levelPlaneSize(77, 0, 2, 16), 77);
}

TEST(SuperLayout, LevelOffsetsOfA420Clip) {
    // 64 x 48 4:2:0, pads 16, pel 2, three levels: luma 64x48, 32x24, 16x12.
    const int pitch = 100;
    EXPECT_EQ(superFrameLevelOffset(false, 48, 0, 2, 16, pitch, 2), 0);
    // Level 0 stores pel * pel = 4 phases of 48 + 2 * 16 = 80 rows, so level 1 starts at row 320.
    EXPECT_EQ(superFrameLevelOffset(false, 48, 1, 2, 16, pitch, 2), int64_t(4 * 80) * pitch);
    // Coarser levels store a single padded plane: level 1 takes 24 + 32 = 56 rows, which puts
    // level 2 at row 376.
    EXPECT_EQ(superFrameLevelOffset(false, 48, 2, 2, 16, pitch, 2), int64_t(4 * 80 + 56) * pitch);
    // The total adds the last level's 12 + 32 = 44 rows to 376. With pel 1 it is 80 + 56 + 44 =
    // 180, and a count of zero levels needs no rows.
    EXPECT_EQ(superFrameRows(48, 3, 2, 16, 2), 420);
    EXPECT_EQ(superFrameRows(48, 3, 1, 16, 2), 180);
    EXPECT_EQ(superFrameRows(48, 0, 2, 16, 2), 0);
    // The U plane: height 24, vpad 8.
    EXPECT_EQ(superFrameLevelOffset(true, 24, 1, 2, 8, pitch, 2), int64_t(160) * pitch);
    // Chroma level 0 takes 4 * (24 + 16) = 160 rows and level 1 another 12 + 16 = 28.
    EXPECT_EQ(superFrameLevelOffset(true, 24, 2, 2, 8, pitch, 2), int64_t(188) * pitch);
}

TEST(SuperLayout, LevelOffsetsDoNotWrapForLargeFrames) {
    const int64_t offset = superFrameLevelOffset(false, 30000, 2, 4, 16, 70000, 1);
    // The result is 495544 rows of 70000 bytes, about 34.7 billion and far beyond 32 bits. The
    // cast on the first factor keeps the test's own arithmetic in 64 bits as well.
    EXPECT_EQ(offset, (int64_t(16) * 30032 + 15000 + 32) * 70000);
}

TEST(SuperLayout, PyramidPlanesFollowTheFormat) {
    SuperFramePyramid pyr;
    superFramePyramidInit(&pyr, 3, 64, 48, 2, 16, 16, kModeAll, 1, 2, 2, 10);
    ASSERT_EQ(pyr.levelCount, 3);
    ASSERT_EQ(pyr.frames.size(), 3u);
    EXPECT_EQ(pyr.width[1], 32);
    EXPECT_EQ(pyr.height[2], 24);
    EXPECT_EQ(pyr.hpad[1], 8);
    // Level 0 luma has the full pel of 2, hence four sub-planes, a padded width of 64 + 2 * 16 =
    // 96 and a padding of 32 in half-sample units. Ten-bit samples take two bytes.
    const SuperPlane *y0 = pyr.frames[0]->planes[0].get();
    const SuperPlane *u1 = pyr.frames[1]->planes[1].get();
    const SuperPlane *v2 = pyr.frames[2]->planes[2].get();
    ASSERT_TRUE(y0 && u1 && v2);
    EXPECT_EQ(y0->subPlanes.size(), 4u);
    EXPECT_EQ(y0->paddedWidth, 96);
    EXPECT_EQ(y0->hpadPel, 32);
    EXPECT_EQ(y0->bytesPerSample, 2);
    // Levels below the finest have pel 1 whatever the pyramid's pel is. Chroma divides both the
    // level size and the padding by the ratio: 32 x 24 becomes 16 x 12, and padding 16 becomes 8.
    EXPECT_EQ(u1->pel, 1);
    EXPECT_EQ(u1->subPlanes.size(), 1u);
    EXPECT_EQ(u1->width, 16);
    EXPECT_EQ(u1->height, 12);
    EXPECT_EQ(u1->hpad, 8);
    EXPECT_EQ(v2->width, 8);
    EXPECT_EQ(v2->paddedHeight, 6 + 16);
    // Deinit must empty the frame list, because the same pyramid object is initialised again below
    // with another shape.
    superFramePyramidDeinit(&pyr);
    EXPECT_TRUE(pyr.frames.empty());

    superFramePyramidInit(&pyr, 2, 64, 48, 1, 16, 16, kModeLumaOnly, 0, 2, 2, 8);
    for (const auto &f : pyr.frames) {
        EXPECT_TRUE(f->planes[0]);
        EXPECT_FALSE(f->planes[1]);
        EXPECT_FALSE(f->planes[2]);
    }
    superFramePyramidDeinit(&pyr);
}

TEST(SuperLayout, UpdatePyramidPointsEveryPhaseAndLevel) {
    SuperFramePyramid pyr;
    superFramePyramidInit(&pyr, 3, 64, 48, 2, 16, 16, kModeAll, 0, 2, 2, 8);
    // Sized exactly for the padded planes: luma rows are 64 + 32 bytes wide, chroma rows 32 + 16,
    // and the 210 chroma rows are 160 + 28 + 22 for the three levels.
    std::vector<uint8_t> y(96 * 420), u(48 * 210), v(48 * 210);
    uint8_t *starts[3] = {y.data(), u.data(), v.data()};
    const int strides[3] = {96, 48, 48};
    // Set by hand so that the check below shows updatePyramid clearing it: samples behind a newly
    // set pointer do not count as ready.
    pyr.frames[1]->planes[0]->samplesReady = 1;
    updatePyramid(&pyr, starts, strides);
    const SuperPlane *y0 = pyr.frames[0]->planes[0].get();
    EXPECT_EQ(y0->subPlanes[3], y.data() + 3 * 96 * 80);
    // paddingOffset leads from the corner of the padded plane to the first picture sample: 16
    // bytes across and 16 rows of 96 down.
    EXPECT_EQ(y0->paddingOffset, 16 + 16 * 96);
    EXPECT_EQ(pyr.frames[1]->planes[0]->subPlanes[0], y.data() + 320 * 96);
    EXPECT_EQ(pyr.frames[1]->planes[0]->samplesReady, 0);
    EXPECT_EQ(pyr.frames[2]->planes[0]->subPlanes[0], y.data() + 376 * 96);
    EXPECT_EQ(pyr.frames[1]->planes[1]->subPlanes[0], u.data() + 160 * 48);
    EXPECT_EQ(pyr.frames[2]->planes[2]->subPlanes[0], v.data() + 188 * 48);
    EXPECT_EQ(pyr.frames[2]->planes[2]->paddingOffset, 8 + 8 * 48);

    // A null start leaves that plane alone.
    const uint8_t *readStarts[3] = {y.data(), nullptr, v.data()};
    updatePyramid(&pyr, readStarts, strides);
    EXPECT_EQ(pyr.frames[1]->planes[1]->subPlanes[0], u.data() + 160 * 48);
    superFramePyramidDeinit(&pyr);
}

TEST(SuperLayout, SubpelPointerSelectsPhaseAndPosition) {
    struct Case {
        int pel, x, y, phase, column, row;
    };
    // The low bits of x and y select the phase, x part plus pel times y part, and the remaining
    // bits give column and row. For pel 4 at (43, 30) that is 3 + 4 * 2 = phase 11, column 10, row
    // 7. Masking -1 and -2 also yields 3 and 2, so the negative case lands in phase 11 at (-1,
    // -1).
    const Case cases[] = {
        {1, 7, 5, 0, 7, 5},        {2, 7, 5, 3, 3, 2},     {2, 6, 5, 2, 3, 2},
        {2, 7, 4, 1, 3, 2},        {4, 43, 30, 11, 10, 7}, {4, 40, 28, 0, 10, 7},
        {4, -1, -2, 11, -1, -1}, // arithmetic shifts: left of and above the padded plane
    };
    for (const auto &c : cases) {
        for (int bytes = 1; bytes <= 2; bytes++) {
            SuperPlane plane;
            // A 20 x 10 picture with padding 4 gives phases of 18 rows, 28 samples wide, so even
            // two-byte rows fit the pitch of 100.
            superPlaneInit(&plane, 20, 10, c.pel, 4, 4, 0, bytes == 1 ? 8 : 12);
            std::vector<uint8_t> buf(size_t(c.pel * c.pel) * 18 * 100 + 400);
            updatePlane(&plane, buf.data() + 200, 100);
            // Positions count from the corner of the padded phase, not from the picture. The
            // column is scaled by the sample size, while the pitch is already in bytes.
            const uint8_t *expected =
                plane.subPlanes[c.phase] + ptrdiff_t(c.column) * bytes + ptrdiff_t(c.row) * 100;
            EXPECT_EQ(subpelPointer(&plane, c.x, c.y), expected) << "pel " << c.pel << " x " << c.x << " y " << c.y;
        }
    }
}

template <typename Sample>
void checkPadding(int hpad, int vpad, int width, int height) {
    const int pw = width + 2 * hpad, ph = height + 2 * vpad;
    const int pitch = int(pw * sizeof(Sample)) + 6; // slack after each row must stay untouched
    // The fill covers padding and slack alike, so a padding sample that was skipped and a slack
    // byte that was written both show up.
    std::vector<uint8_t> buf(size_t(pitch) * ph, 0xEE);
    auto at = [&](int c, int r) -> Sample & { return reinterpret_cast<Sample *>(buf.data() + size_t(r) * pitch)[c]; };
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            at(x + hpad, y + vpad) = Sample(1 + x * 37 + y * 101);
    if constexpr (sizeof(Sample) == 1)
        padPlane8(buf.data(), pitch, hpad, vpad, width, height);
    else
        padPlane16(buf.data(), pitch, hpad, vpad, width, height);
    for (int r = 0; r < ph; r++) {
        for (int c = 0; c < pw; c++) {
            // Clamping finds the nearest picture sample, corners included. With hpad 3 and width
            // 5, columns 0 to 2 map to 0 and columns 8 to 10 map to 4.
            const int sx = std::min(std::max(c - hpad, 0), width - 1);
            const int sy = std::min(std::max(r - vpad, 0), height - 1);
            ASSERT_EQ(at(c, r), Sample(1 + sx * 37 + sy * 101)) << "c " << c << " r " << r;
        }
        for (int b = int(pw * sizeof(Sample)); b < pitch; b++)
            ASSERT_EQ(buf[size_t(r) * pitch + b], 0xEE) << "row " << r << " slack byte " << b;
    }
}

TEST(SuperLayout, PaddingRepeatsTheNearestPictureSample) {
    // Each case is hpad, vpad, width, height. They include no padding on one axis, a single-sample
    // picture, and padding wider than the picture it repeats.
    const int cases[][4] = {{3, 2, 5, 4}, {0, 3, 6, 2}, {4, 0, 1, 1}, {16, 16, 7, 3}, {1, 1, 1, 9}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "hpad " << c[0] << " vpad " << c[1] << " " << c[2] << "x" << c[3]);
        checkPadding<uint8_t>(c[0], c[1], c[2], c[3]);
        checkPadding<uint16_t>(c[0], c[1], c[2], c[3]);
    }
}

TEST(SuperLayout, PadFrameHonoursMaskAndFlag) {
    SuperFrame frame;
    superFrameInit(&frame, 4, 4, 1, 2, 2, kModeAll, 0, 1, 1, 8);
    std::vector<uint8_t> bufs[3];
    uint8_t *bases[3];
    const int pitches[3] = {8, 8, 8};
    // Planes are 4 x 4 pictures of 9 inside a border of 0, two samples wide, so the corner byte
    // tells whether padding ran.
    for (int p = 0; p < 3; p++) {
        bufs[p].assign(64, 0);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                bufs[p][(y + 2) * 8 + x + 2] = 9;
        bases[p] = bufs[p].data();
    }
    updateFrame(&frame, bases, pitches);
    frame.planes[2]->bordersPadded = 1; // said to be done already: left alone
    padFrame(&frame, kPlaneY | kPlaneV);
    EXPECT_EQ(bufs[0][0], 9);
    EXPECT_EQ(bufs[1][0], 0);
    EXPECT_EQ(bufs[2][0], 0);
    EXPECT_EQ(frame.planes[0]->bordersPadded, 1);
    EXPECT_EQ(frame.planes[1]->bordersPadded, 0);
    // Resetting also clears the flag that was set by hand, not only those that padFrame set.
    resetFrameState(&frame);
    EXPECT_EQ(frame.planes[2]->bordersPadded, 0);
    superFrameDeinit(&frame);
    EXPECT_FALSE(frame.planes[0]);
}

} // namespace
