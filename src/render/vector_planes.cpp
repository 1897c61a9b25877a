// Block grids, their padding, chroma grids and the per-sample vector planes.
#include "render/vector_planes.h"

#include <algorithm>

namespace qn {

// Copies the finest level's vectors from their row-by-row block list into two separate component
// grids. The strides count entries and may exceed blocksX, which leaves room at the end of each
// row for padVectorGrids.
void vectorsToGrids(const VectorFieldPyramid &vectors, int32_t blocksX, int32_t blocksY, int16_t *gridX,
                    int32_t strideX, int16_t *gridY, int32_t strideY) {
    const std::vector<VectorFieldBlock> &blocks = vectors.levels[0].blocks;
    for (int32_t r = 0; r < blocksY; r++)
        for (int32_t c = 0; c < blocksX; c++) {
            const BlockVector &v = blocks[size_t(r) * size_t(blocksX) + size_t(c)].vector;
            gridX[intptr_t(r) * strideX + c] = int16_t(v.x);
            gridY[intptr_t(r) * strideY + c] = int16_t(v.y);
        }
}

// Extends both grids in place from the real blocks to the padded size. The rows must already lie
// paddedBlocksX entries apart, and there must be at least one real block each way, because the
// last real column and row are the source of the padding.
void padVectorGrids(int16_t *gridX, int16_t *gridY, int32_t paddedBlocksX, int32_t paddedBlocksY, int32_t blocksX,
                    int32_t blocksY) {
    const intptr_t stride = paddedBlocksX;
    for (int32_t r = 0; r < blocksY && blocksX < paddedBlocksX; r++) {
        int16_t *rx = gridX + r * stride, *ry = gridY + r * stride;
        // Padding columns repeat the row's last block, but its x is limited to 0 so that they
        // never point further right. A last block of (5, 4) gives (0, 4).
        const int16_t x = std::min<int16_t>(rx[blocksX - 1], 0), y = ry[blocksX - 1];
        for (int32_t c = blocksX; c < paddedBlocksX; c++) {
            rx[c] = x;
            ry[c] = y;
        }
    }
    if (blocksY >= paddedBlocksY)
        return;
    // The last real row already has its padding columns, so the corner gets both limits: below a
    // last block of (5, 4) the new rows hold (5, 0), and (0, 0) in the corner.
    const int16_t *lastX = gridX + (blocksY - 1) * stride, *lastY = gridY + (blocksY - 1) * stride;
    for (int32_t r = blocksY; r < paddedBlocksY; r++)
        for (int32_t c = 0; c < paddedBlocksX; c++) {
            gridX[r * stride + c] = lastX[c];
            gridY[r * stride + c] = std::min<int16_t>(lastY[c], 0);
        }
}

// Same layout as padVectorGrids, but the edge bytes are repeated unchanged. Columns are filled
// first so that the rows copied afterwards are complete; both block counts must be at least 1.
void padByteGrid(uint8_t *grid, int32_t paddedBlocksX, int32_t paddedBlocksY, int32_t blocksX, int32_t blocksY) {
    const intptr_t stride = paddedBlocksX;
    for (int32_t r = 0; r < blocksY; r++)
        std::fill(grid + r * stride + blocksX, grid + (r + 1) * stride, grid[r * stride + blocksX - 1]);
    for (int32_t r = blocksY; r < paddedBlocksY; r++)
        std::copy(grid + (blocksY - 1) * stride, grid + blocksY * stride, grid + r * stride);
}

void vectorGridForChroma(const int16_t *src, int32_t gridWidth, int32_t gridHeight, int16_t *dst, int32_t chromaRatio) {
    const size_t n = size_t(gridWidth) * size_t(gridHeight);
    if (chromaRatio == 2) {
        // The arithmetic shift rounds towards minus infinity, not towards zero: 3 becomes 1 and -3
        // becomes -2.
        for (size_t i = 0; i < n; i++)
            dst[i] = int16_t(src[i] >> 1);
    } else {
        std::copy(src, src + n, dst);
    }
}

namespace {

constexpr int32_t roundUp16(int32_t v) { return (v + 15) & ~15; }

// The chroma sizes from the luma ones; false when a size leaves the range a
// resizer takes.
bool finishGeometry(VectorPlaneGeometry &g, const MVAnalysisData &record, bool padded) {
    // Both ratios divide the sizes below, so zero has to be refused first.
    if (record.chromaRatioX < 1 || record.chromaRatioY < 1)
        return false;
    g.chromaRatioX = record.chromaRatioX;
    g.chromaRatioY = record.chromaRatioY;
    g.widthUV = g.width / g.chromaRatioX;
    g.heightUV = g.height / g.chromaRatioY;
    g.paddedWidthUV = g.paddedWidth / g.chromaRatioX;
    g.paddedHeightUV = g.paddedHeight / g.chromaRatioY;
    g.hpadUV = record.hpad / g.chromaRatioX;
    g.vpadUV = record.vpad / g.chromaRatioY;
    // The limits are tested after g has been partly filled, so a caller must not use g when the
    // result is false.
    const auto fits = [](int64_t v) { return v >= 1 && v <= kResizerMaxSize; };
    if (!fits(g.paddedWidth) || !fits(g.paddedHeight) || !fits(g.width) || !fits(g.height) || !fits(g.blocksX) ||
        !fits(g.blocksY) || !fits(g.paddedBlocksX) || !fits(g.paddedBlocksY))
        return false;
    // Padded planes get rows of a multiple of 16 entries, for example 724 becomes 736; unpadded
    // planes stay tightly packed and have no row tails to clear.
    g.stride = padded ? roundUp16(g.paddedWidth) : g.paddedWidth;
    g.strideUV = padded ? roundUp16(g.paddedWidthUV) : g.paddedWidthUV;
    return true;
}

// Smallest n >= blocks with overlap + n x step >= size.
int64_t coveringBlocks(int64_t blocks, int64_t step, int64_t overlap, int64_t size) {
    if (overlap + blocks * step >= size)
        return blocks;
    // Division rounded up. With step 8, overlap 8 and size 1084, 134 blocks reach only 1080, so
    // (1084 - 8 + 7) / 8 = 135 blocks are taken, which reach 1088.
    return (size - overlap + step - 1) / step;
}

} // namespace

// Describes planes whose block grid is extended until it covers the whole frame, so paddedWidth
// and paddedHeight are never below the frame's own size.
bool paddedVectorPlaneGeometry(VectorPlaneGeometry &g, const MVAnalysisData &record) {
    g = VectorPlaneGeometry{};
    const int64_t stepX = int64_t(record.blockWidth) - record.overlapX;
    const int64_t stepY = int64_t(record.blockHeight) - record.overlapY;
    // A step below 1 must be refused before coveringBlocks divides by it.
    if (stepX < 1 || stepY < 1 || record.blocksX < 1 || record.blocksY < 1 || record.overlapX < 0 ||
        record.overlapY < 0)
        return false;
    const int64_t pbx = coveringBlocks(record.blocksX, stepX, record.overlapX, record.width);
    const int64_t pby = coveringBlocks(record.blocksY, stepY, record.overlapY, record.height);
    const int64_t pw = record.overlapX + pbx * stepX, ph = record.overlapY + pby * stepY;
    // Tested while the sizes are still 64-bit, so the narrowing to int32_t below cannot lose
    // anything.
    if (pw > kResizerMaxSize || ph > kResizerMaxSize)
        return false;
    g.width = record.width;
    g.height = record.height;
    g.blocksX = record.blocksX;
    g.blocksY = record.blocksY;
    g.paddedBlocksX = int32_t(pbx);
    g.paddedBlocksY = int32_t(pby);
    g.paddedWidth = int32_t(pw);
    g.paddedHeight = int32_t(ph);
    return finishGeometry(g, record, true);
}

// The grid and the planes keep the record's own sizes, so padVectorGrids finds nothing to add and
// blocks that fall short of the frame edge are not supplemented.
bool unpaddedVectorPlaneGeometry(VectorPlaneGeometry &g, const MVAnalysisData &record) {
    g = VectorPlaneGeometry{};
    g.width = record.width;
    g.height = record.height;
    g.blocksX = g.paddedBlocksX = record.blocksX;
    g.blocksY = g.paddedBlocksY = record.blocksY;
    g.paddedWidth = record.width;
    g.paddedHeight = record.height;
    return finishGeometry(g, record, false);
}

// Both resizers share the same padded block grid and pel and differ only in plane size. With
// withChroma false, chroma is not touched and may be null; a false result can also come from
// chroma after luma was set up.
bool vectorPlaneResizersInit(const VectorPlaneGeometry &g, int32_t pel, int32_t opt, bool withChroma,
                             BilinearResizer *luma, BilinearResizer *chroma) {
    if (!bilinearResizerInit(luma, g.paddedWidth, g.paddedHeight, g.paddedBlocksX, g.paddedBlocksY, g.width, g.height,
                             pel, opt))
        return false;
    return !withChroma || bilinearResizerInit(chroma, g.paddedWidthUV, g.paddedHeightUV, g.paddedBlocksX,
                                              g.paddedBlocksY, g.widthUV, g.heightUV, pel, opt);
}

namespace {
// The resizer writes `width` entries a row; the rest of each row up to the
// stride is zeroed, so planes handed on as frame properties carry no stale
// memory.
void clearRowTails(VectorPlane &plane, int32_t width, int32_t stride, int32_t height) {
    if (width >= stride)
        return;
    for (int32_t y = 0; y < height; y++)
        std::fill_n(plane.data() + size_t(y) * size_t(stride) + size_t(width), size_t(stride - width), int16_t(0));
}
} // namespace

// Builds the luma planes and, if chroma is given, the chroma planes from one vector field. The
// geometry must be the one the resizers were initialised with, since sizes and strides are taken
// from g without a further check.
void buildVectorPlanes(VectorPlanes &planes, const VectorPlaneGeometry &g, const VectorFieldPyramid &vectors,
                       const BilinearResizer *luma, const BilinearResizer *chroma, int32_t gridYShift) {
    const size_t gridSize = size_t(g.paddedBlocksX) * size_t(g.paddedBlocksY);
    planes.gridX.resize(gridSize);
    planes.gridY.resize(gridSize);
    vectorsToGrids(vectors, g.blocksX, g.blocksY, planes.gridX.data(), g.paddedBlocksX, planes.gridY.data(),
                   g.paddedBlocksX);
    padVectorGrids(planes.gridX.data(), planes.gridY.data(), g.paddedBlocksX, g.paddedBlocksY, g.blocksX, g.blocksY);
    // Shifted after padding, so the limit at 0 applies to the original vectors: a bottom y of 3
    // with a shift of 1 is padded as 0 and ends as 1, whereas shifting first would leave 0.
    if (gridYShift)
        for (int16_t &y : planes.gridY)
            y = int16_t(y + gridYShift);
    planes.vx.resize(size_t(g.paddedHeight) * size_t(g.stride));
    planes.vy.resize(planes.vx.size());
    // The last argument tells the horizontal component (1) from the vertical one (0), so it must
    // match the grid passed.
    luma->resizeVectorPlane(luma, planes.vx.data(), g.stride, planes.gridX.data(), g.paddedBlocksX, 1);
    luma->resizeVectorPlane(luma, planes.vy.data(), g.stride, planes.gridY.data(), g.paddedBlocksX, 0);
    clearRowTails(planes.vx, g.paddedWidth, g.stride, g.paddedHeight);
    clearRowTails(planes.vy, g.paddedWidth, g.stride, g.paddedHeight);
    // Without a chroma resizer vxUV and vyUV are left as they were, so a reused VectorPlanes may
    // still hold older ones.
    if (!chroma)
        return;
    // Chroma starts from the finished luma grids, so the padding and the field shift carry over:
    // at ratio 2 a y of 3 shifted to 4 becomes 2.
    std::vector<int16_t> chromaX(gridSize), chromaY(gridSize);
    vectorGridForChroma(planes.gridX.data(), g.paddedBlocksX, g.paddedBlocksY, chromaX.data(), g.chromaRatioX);
    vectorGridForChroma(planes.gridY.data(), g.paddedBlocksX, g.paddedBlocksY, chromaY.data(), g.chromaRatioY);
    planes.vxUV.resize(size_t(g.paddedHeightUV) * size_t(g.strideUV));
    planes.vyUV.resize(planes.vxUV.size());
    chroma->resizeVectorPlane(chroma, planes.vxUV.data(), g.strideUV, chromaX.data(), g.paddedBlocksX, 1);
    chroma->resizeVectorPlane(chroma, planes.vyUV.data(), g.strideUV, chromaY.data(), g.paddedBlocksX, 0);
    clearRowTails(planes.vxUV, g.paddedWidthUV, g.strideUV, g.paddedHeightUV);
    clearRowTails(planes.vyUV, g.paddedWidthUV, g.strideUV, g.paddedHeightUV);
}

} // namespace qn
