#include "render/flow_kernels.h"

namespace qn {

namespace {

constexpr int pelShift(int32_t pel) { return pel == 4 ? 2 : pel == 2 ? 1 : 0; }

template <typename T>
void flowPull(uint8_t *dstBytes, intptr_t dstPitch, const uint8_t *srcBytes, intptr_t srcPitch, const int16_t *vx,
              intptr_t vxPitch, const int16_t *vy, intptr_t vyPitch, int32_t width, int32_t height, int32_t time256,
              int32_t pel) noexcept {
    const intptr_t sp = srcPitch / intptr_t(sizeof(T)), dp = dstPitch / intptr_t(sizeof(T));
    const T *src = reinterpret_cast<const T *>(srcBytes);
    T *dst = reinterpret_cast<T *>(dstBytes);
    for (int32_t y = 0; y < height; y++) {
        const int16_t *rx = vx + y * vxPitch, *ry = vy + y * vyPitch;
        T *d = dst + y * dp;
        for (int32_t x = 0; x < width; x++) {
            // The scaled vector rounded to nearest, halves upward.
            const intptr_t row = intptr_t(pel) * y + ((time256 * ry[x] + 128) >> 8);
            const intptr_t col = intptr_t(pel) * x + ((time256 * rx[x] + 128) >> 8);
            d[x] = src[row * sp + col];
        }
    }
}

template <typename T>
void flowPush(uint8_t *dstBytes, intptr_t dstPitch, const uint8_t *srcBytes, intptr_t srcPitch, const int16_t *vx,
              intptr_t vxPitch, const int16_t *vy, intptr_t vyPitch, int32_t width, int32_t height, int32_t time256,
              int32_t pel) noexcept {
    const intptr_t sp = srcPitch / intptr_t(sizeof(T)), dp = dstPitch / intptr_t(sizeof(T));
    const T *src = reinterpret_cast<const T *>(srcBytes);
    T *dst = reinterpret_cast<T *>(dstBytes);
    const int s = pelShift(pel);
    const int32_t half = 128 << s;
    for (int32_t y = 0; y < height; y++) {
        const int16_t *rx = vx + y * vxPitch, *ry = vy + y * vyPitch;
        const T *srow = src + intptr_t(pel) * y * sp;
        for (int32_t x = 0; x < width; x++) {
            // The vector scaled by -time, in whole samples, halves upward.
            const int32_t dy = (half - time256 * ry[x]) >> (s + 8);
            const int32_t dx = (half - time256 * rx[x]) >> (s + 8);
            const int32_t ty = y + dy, tx = x + dx;
            if (ty >= 0 && ty < height && tx >= 0 && tx < width)
                dst[intptr_t(ty) * dp + tx] = srow[intptr_t(pel) * x];
        }
    }
}

} // namespace

void flowPull8(uint8_t *dst, intptr_t dstPitch, const uint8_t *src, intptr_t srcPitch, const int16_t *vx,
               intptr_t vxPitch, const int16_t *vy, intptr_t vyPitch, int32_t width, int32_t height, int32_t time256,
               int32_t pel) noexcept {
    flowPull<uint8_t>(dst, dstPitch, src, srcPitch, vx, vxPitch, vy, vyPitch, width, height, time256, pel);
}
void flowPull16(uint8_t *dst, intptr_t dstPitch, const uint8_t *src, intptr_t srcPitch, const int16_t *vx,
                intptr_t vxPitch, const int16_t *vy, intptr_t vyPitch, int32_t width, int32_t height, int32_t time256,
                int32_t pel) noexcept {
    flowPull<uint16_t>(dst, dstPitch, src, srcPitch, vx, vxPitch, vy, vyPitch, width, height, time256, pel);
}
void flowPush8(uint8_t *dst, intptr_t dstPitch, const uint8_t *src, intptr_t srcPitch, const int16_t *vx,
               intptr_t vxPitch, const int16_t *vy, intptr_t vyPitch, int32_t width, int32_t height, int32_t time256,
               int32_t pel) noexcept {
    flowPush<uint8_t>(dst, dstPitch, src, srcPitch, vx, vxPitch, vy, vyPitch, width, height, time256, pel);
}
void flowPush16(uint8_t *dst, intptr_t dstPitch, const uint8_t *src, intptr_t srcPitch, const int16_t *vx,
                intptr_t vxPitch, const int16_t *vy, intptr_t vyPitch, int32_t width, int32_t height, int32_t time256,
                int32_t pel) noexcept {
    flowPush<uint16_t>(dst, dstPitch, src, srcPitch, vx, vxPitch, vy, vyPitch, width, height, time256, pel);
}

FlowKernel selectFlowKernel(int bytesPerSample, int mode) noexcept {
    if (bytesPerSample == 1)
        return mode ? flowPush8 : flowPull8;
    return mode ? flowPush16 : flowPull16;
}

} // namespace qn
