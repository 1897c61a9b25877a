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
    const int64_t timeX = (int64_t(time256) * 16) / (int64_t(pel) * stepX);
    const int64_t timeY = (int64_t(time256) * 16) / (int64_t(pel) * stepY);
    const double factorX = 80.0 / ((ml * stepX) * pel);
    const double factorY = 80.0 / ((ml * stepY) * pel);
    const std::vector<VectorFieldBlock> &blocks = pyramid.levels[0].blocks;
    auto raise = [](uint8_t &byte, uint8_t v) { byte = std::max(byte, v); };
    for (int32_t i = 0; i < blocksY; i++) {
        for (int32_t j = 0; j < blocksX; j++) {
            const BlockVector &v = blocks[size_t(i) * size_t(blocksX) + size_t(j)].vector;
            if (j < blocksX - 1) {
                const int64_t right = blocks[size_t(i) * size_t(blocksX) + size_t(j) + 1].vector.x;
                if (right < v.x) {
                    const int64_t d = int64_t(v.x) - right;
                    const int64_t p = j + 1 - (timeX * d) / 4096;
                    const int64_t from = isb ? std::max<int64_t>(p, 0) : j;
                    const int64_t to = isb ? j + 1 : std::min<int64_t>(p, blocksX - 1);
                    if (from <= to) {
                        const uint8_t value = occlusionValue(d, factorX, gamma);
                        for (int64_t c = from; c <= to; c++)
                            raise(mask[intptr_t(i) * maskPitch + c], value);
                    }
                }
            }
            if (i < blocksY - 1) {
                const int64_t lower = blocks[size_t(i + 1) * size_t(blocksX) + size_t(j)].vector.y;
                if (lower < v.y) {
                    const int64_t d = int64_t(v.y) - lower;
                    const int64_t p = i + 1 - (timeY * d) / 4096;
                    const int64_t from = isb ? std::max<int64_t>(p, 0) : i;
                    const int64_t to = isb ? i + 1 : std::min<int64_t>(p, blocksY - 1);
                    if (from <= to) {
                        const uint8_t value = occlusionValue(d, factorY, gamma);
                        for (int64_t r = from; r <= to; r++)
                            raise(mask[intptr_t(r) * maskPitch + j], value);
                    }
                }
            }
        }
    }
}

} // namespace qn
