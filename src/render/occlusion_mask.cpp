/*
 * Compares each level-0 block's vector with its right and lower neighbours and turns convergence
 * into runs of mask bytes. buildOcclusionMask clears the mask, then markRun writes along a row for
 * x and down a column for y. Overlapping runs keep the larger value, so the scan order does not
 * matter.
 */
#include "render/occlusion_mask.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qn {

uint8_t maskByte(double v) noexcept {
    if (!(v > 0.0))
        return 0;
    if (v >= 255.0)
        return 255;
    return uint8_t(v);
}

namespace {

uint8_t occlusionValue(int64_t d, double factor, double gamma) {
    if (gamma == 1.0)
        return maskByte(double(d * 255) * factor);
    return maskByte(255.0 * std::pow(double(d) * factor, gamma));
}

} // namespace

void buildOcclusionMask(const VectorFieldPyramid &pyramid, int32_t isb, int32_t blocksX, int32_t blocksY, double ml,
                        double gamma, int32_t pel, uint8_t *mask, int32_t maskPitch, int32_t time256, int32_t stepX,
                        int32_t stepY) {
    for (int32_t i = 0; i < blocksY; i++)
        std::memset(mask + intptr_t(i) * maskPitch, 0, size_t(maskPitch));
    // Scaled so that time * d / 4096 in markRun is a shift in whole blocks: with pel 2, step 8 and
    // time256 128, timeX is 2048 / 16 = 128, and d = 64 (four blocks) gives 2.
    const int64_t timeX = (int64_t(time256) * 16) / (int64_t(pel) * stepX);
    const int64_t timeY = (int64_t(time256) * 16) / (int64_t(pel) * stepY);
    // With ml 100, step 8 and pel 2 the factor is 80 / 1600 = 0.05, so d = 10 at gamma 1 gives
    // 127.5, stored as 127.
    const double factorX = 80.0 / ((ml * stepX) * pel);
    const double factorY = 80.0 / ((ml * stepY) * pel);
    const std::vector<VectorFieldBlock> &blocks = pyramid.levels[0].blocks;
    // A block at `at` converging by d on its neighbour at + 1 marks a run of
    // the `count` blocks of its line (entries `step` bytes apart from `line`).
    const auto markRun = [&](int64_t at, int64_t count, int64_t d, int64_t time, double factor, uint8_t *line,
                             intptr_t step) {
        const int64_t p = at + 1 - (time * d) / 4096;
        // With isb 1, block 5 and a shift of 2, p is 4 and bytes 4 to 6 are marked; the limit at 0
        // keeps a long run inside its line.
        const int64_t from = isb ? std::max<int64_t>(p, 0) : at;
        const int64_t to = isb ? at + 1 : std::min<int64_t>(p, count - 1);
        if (from > to)
            return;
        const uint8_t value = occlusionValue(d, factor, gamma);
        for (int64_t k = from; k <= to; k++)
            line[k * step] = std::max(line[k * step], value);
    };
    for (int32_t i = 0; i < blocksY; i++) {
        for (int32_t j = 0; j < blocksX; j++) {
            const size_t b = size_t(i) * size_t(blocksX) + size_t(j);
            const BlockVector &v = blocks[b].vector;
            if (j < blocksX - 1 && blocks[b + 1].vector.x < v.x)
                markRun(j, blocksX, int64_t(v.x) - blocks[b + 1].vector.x, timeX, factorX,
                        mask + intptr_t(i) * maskPitch, 1);
            if (i < blocksY - 1 && blocks[b + size_t(blocksX)].vector.y < v.y)
                markRun(i, blocksY, int64_t(v.y) - blocks[b + size_t(blocksX)].vector.y, timeY, factorY, mask + j,
                        maskPitch);
        }
    }
}

} // namespace qn
