// The bilinear resizer: its coefficient tables, the byte and vector kernels
// in both forms (the vector form where the processor has it), the clamping
// of vector components and the one-entry grids.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "render/bilinear_resizer.h"

namespace qn {
namespace {

std::vector<std::pair<int, int>> coefficients(int dst, int src) {
    std::vector<int32_t> index(static_cast<size_t>(dst)), weight(static_cast<size_t>(dst));
    computeResizeCoefficients(index.data(), weight.data(), dst, src);
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < dst; i++)
        out.push_back({index[size_t(i)], weight[size_t(i)]});
    return out;
}

TEST(ResizeCoefficients, StretchTables) {
    const std::vector<std::pair<int, int>> fourTo16 = {
        {0, 0},     {0, 0},     {0, 2048},  {0, 6144},  {0, 10240}, {0, 14336}, {1, 2048},  {1, 6144},
        {1, 10240}, {1, 14336}, {2, 2048},  {2, 6144},  {2, 10240}, {2, 14336}, {2, 16384}, {2, 16384}};
    EXPECT_EQ(coefficients(16, 4), fourTo16);
    const std::vector<std::pair<int, int>> twoTo4 = {{0, 0}, {0, 4096}, {0, 12288}, {0, 16384}};
    EXPECT_EQ(coefficients(4, 2), twoTo4);
    // Equal counts: each output is its own source.
    const std::vector<std::pair<int, int>> same = coefficients(7, 7);
    for (int i = 0; i < 7; i++) {
        const auto [index, weight] = same[size_t(i)];
        EXPECT_EQ(index + (weight == 16384 ? 1 : 0), i) << i;
        EXPECT_TRUE(weight == 0 || weight == 16384) << i;
    }
}

TEST(ResizeCoefficients, OneSourceNeverNamesASecond) {
    // Without the special case the outputs right of the middle would name
    // index -1 with full weight: a read before the grid.
    for (int dst : {1, 2, 5, 16})
        for (const auto &[index, weight] : coefficients(dst, 1)) {
            EXPECT_EQ(index, 0) << dst;
            EXPECT_EQ(weight, 0) << dst;
        }
}

// Each form this processor runs.
std::vector<ResizerForm> forms() {
    std::vector<ResizerForm> f = {ResizerForm::Portable};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        f.push_back(ResizerForm::Avx2);
    return f;
}
const char *formName(ResizerForm f) { return f == ResizerForm::Avx2 ? "avx2" : "portable"; }

struct Resizer {
    BilinearResizer r;
    Resizer(int dw, int dh, int sw, int sh, int lw, int lh, int pel, ResizerForm form) {
        EXPECT_TRUE(bilinearResizerInitForm(&r, dw, dh, sw, sh, lw, lh, pel, form));
    }
    ~Resizer() { bilinearResizerDeinit(&r); }
};

TEST(ResizePlane, FourEntriesToSixteenSamples) {
    const uint8_t grid[4] = {200, 40, 90, 17};
    for (ResizerForm form : forms()) {
        SCOPED_TRACE(formName(form));
        Resizer z(16, 1, 4, 1, 16, 1, 1, form);
        uint8_t out[16] = {};
        z.r.resizePlane(&z.r, out, 16, grid, 4);
        EXPECT_EQ(out[0], 200);
        EXPECT_EQ(out[1], 200);
        EXPECT_EQ(out[2], (200 * 14336 + 40 * 2048 + 8192) >> 14);
        EXPECT_EQ(out[14], 17);
        EXPECT_EQ(out[15], 17);
    }
}

TEST(ResizePlane, SizesThatAreNotGroupsOfSixteen) {
    // Rows of 37 from grids of 19 by 3: both passes end in a short group.
    std::vector<uint8_t> grid(19 * 3);
    for (size_t i = 0; i < grid.size(); i++)
        grid[i] = uint8_t(i * 37 + 11);
    std::vector<std::vector<uint8_t>> outs;
    for (ResizerForm form : forms()) {
        Resizer z(37, 5, 19, 3, 37, 5, 1, form);
        std::vector<uint8_t> out(37 * 5);
        z.r.resizePlane(&z.r, out.data(), 37, grid.data(), 19);
        outs.push_back(out);
    }
    // Row 0 of the output takes source row 0 alone, column 0 source column 0.
    EXPECT_EQ(outs[0][0], grid[0]);
    EXPECT_EQ(outs[0][36], grid[18]);
    for (size_t k = 1; k < outs.size(); k++)
        EXPECT_EQ(outs[k], outs[0]);
}

TEST(ResizeVectorPlane, ClampsSoEveryVectorPointsIntoTheFrame) {
    // A grid resized to its own size keeps its values: only the clamp acts.
    // 104 columns over a frame 100 wide at pel 2.
    std::vector<int16_t> grid(104, 3);
    grid[0] = -3;
    grid[50] = -32768;
    grid[51] = 32767;
    grid[99] = 5;
    grid[100] = 7;
    grid[103] = 4;
    for (ResizerForm form : forms()) {
        SCOPED_TRACE(formName(form));
        Resizer z(104, 1, 104, 1, 100, 1, 2, form);
        std::vector<int16_t> out(104);
        z.r.resizeVectorPlane(&z.r, out.data(), 104, grid.data(), 104, 1);
        EXPECT_EQ(out[0], 0);      // -3 would point left of column 0
        EXPECT_EQ(out[1], 3);
        EXPECT_EQ(out[50], -100);  // far outside: as far left as the frame goes
        EXPECT_EQ(out[51], 97);    // and as far right (2 x 100 - 1 - 2 x 51)
        EXPECT_EQ(out[99], 1);     // 5 would point past 2 x 100 - 1
        EXPECT_EQ(out[100], -1);   // padding: at most -1
        EXPECT_EQ(out[103], -7);   // 2 x 100 - 1 - 2 x 103
        for (int j = 0; j < 104; j++) {
            EXPECT_GE(2 * j + out[size_t(j)], 0) << j;
            EXPECT_LE(2 * j + out[size_t(j)], 199) << j;
        }
    }
}

TEST(ResizeVectorPlane, YComponentsClampByRow) {
    // One column, 6 rows over a frame 4 high at pel 4: every row's bound.
    const int16_t grid[6] = {-1, 20, 20, 20, 20, 20};
    for (ResizerForm form : forms()) {
        SCOPED_TRACE(formName(form));
        Resizer z(1, 6, 1, 6, 1, 4, 4, form);
        int16_t out[6] = {};
        z.r.resizeVectorPlane(&z.r, out, 1, grid, 1, 0);
        const int16_t want[6] = {0, 11, 7, 3, -1, -5};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(out[i], want[i]) << i;
    }
}

TEST(ResizeVectorPlane, OneEntryGridFillsThePlane) {
    // The grid is allocated to its exact size, so a read of a second entry
    // (weight 0) would be caught by the sanitizer build.
    for (ResizerForm form : forms()) {
        SCOPED_TRACE(formName(form));
        const auto one = std::make_unique<int16_t[]>(1);
        one[0] = -6;
        Resizer z(33, 17, 1, 1, 40, 40, 1, form);
        std::vector<int16_t> out(33 * 17);
        z.r.resizeVectorPlane(&z.r, out.data(), 33, one.get(), 1, 1);
        for (int j = 0; j < 33; j++)
            EXPECT_EQ(out[size_t(j)], j < 6 ? -j : -6) << j;
        const auto byte = std::make_unique<uint8_t[]>(1);
        byte[0] = 201;
        std::vector<uint8_t> bytes(33 * 17);
        z.r.resizePlane(&z.r, bytes.data(), 33, byte.get(), 1);
        for (uint8_t b : bytes)
            ASSERT_EQ(b, 201);
        // A grid one entry high but several wide, and one wide but several high.
        const auto row = std::make_unique<uint8_t[]>(3);
        row[0] = 0, row[1] = 100, row[2] = 200;
        Resizer wide(12, 9, 3, 1, 12, 9, 1, form);
        wide.r.resizePlane(&wide.r, bytes.data(), 12, row.get(), 3);
        EXPECT_EQ(bytes[12 * 8 + 11], 200);
        Resizer tall(9, 12, 1, 3, 9, 12, 1, form);
        tall.r.resizePlane(&tall.r, bytes.data(), 9, row.get(), 1);
        EXPECT_EQ(bytes[9 * 11 + 8], 200);
    }
}

TEST(BilinearResizer, RefusesSizesAndPelItCannotServe) {
    BilinearResizer r;
    EXPECT_FALSE(bilinearResizerInit(&r, 0, 4, 1, 1, 4, 4, 1, 0));
    EXPECT_FALSE(bilinearResizerInit(&r, 4, 4, 1, 1, 4, 4, 3, 0));
    EXPECT_FALSE(bilinearResizerInit(&r, kResizerMaxSize + 1, 4, 1, 1, 4, 4, 1, 0));
    EXPECT_EQ(r.resizePlane, nullptr);
    ASSERT_TRUE(bilinearResizerInit(&r, 8, 4, 2, 2, 8, 4, 2, 0));
    EXPECT_EQ(r.resizePlane, &resizePlane8);
    EXPECT_FALSE(r.packedWeights);
    bilinearResizerDeinit(&r);
    EXPECT_EQ(r.dstWidth, 0);
    EXPECT_TRUE(r.columnWeight.empty());
}

} // namespace
} // namespace qn
