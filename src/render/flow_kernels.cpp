/*
 * Moves the samples of one plane along per-sample vectors scaled by time256 / 256, in one of two
 * directions. The pull form computes a source position for each output sample and reads it, so the
 * whole output is filled. The push form sends each source sample to a computed output position, so
 * some outputs may be written twice and others not at all. Both take byte pitches for the sample
 * planes and entry pitches for the vectors, and share one signature so that selectFlowKernel can
 * return either.
 */
#include "render/flow_kernels.h"

#include <type_traits>

namespace qn {

namespace {

constexpr int pelShift(int32_t pel) { return pel == 4 ? 2 : pel == 2 ? 1 : 0; }

// Pel and a whole-vector time as constants: the common cases run without
// a multiply per component.
template <typename T, int Pel, bool Whole>
void flowPullRows(T *dst, intptr_t dp, const T *src, intptr_t sp, const int16_t *vx, intptr_t vxPitch,
                  const int16_t *vy, intptr_t vyPitch, int32_t width, int32_t height, int32_t time256) noexcept {
    for (int32_t y = 0; y < height; y++) {
        const int16_t *rx = vx + y * vxPitch, *ry = vy + y * vyPitch;
        // The source has Pel times the rows and columns of the output, so output row y starts at
        // source row Pel * y.
        const T *row = src + intptr_t(Pel) * y * sp;
        T *d = dst + y * dp;
        for (int32_t x = 0; x < width; x++) {
            // The scaled vector rounded to nearest, halves upward.
            const int32_t dy = Whole ? ry[x] : (time256 * ry[x] + 128) >> 8;
            // With time256 = 128, a component of 3 gives 512 >> 8 = 2 and -3 gives -256 >> 8 = -1.
            const int32_t dx = Whole ? rx[x] : (time256 * rx[x] + 128) >> 8;
            // There is no clamp, so the scaled vector must land inside the memory of the source
            // plane.
            d[x] = row[intptr_t(dy) * sp + intptr_t(Pel) * x + dx];
        }
    }
}

template <typename T>
void flowPull(uint8_t *dstBytes, intptr_t dstPitch, const uint8_t *srcBytes, intptr_t srcPitch, const int16_t *vx,
              intptr_t vxPitch, const int16_t *vy, intptr_t vyPitch, int32_t width, int32_t height, int32_t time256,
              int32_t pel) noexcept {
    const intptr_t sp = srcPitch / intptr_t(sizeof(T)), dp = dstPitch / intptr_t(sizeof(T));
    const T *src = reinterpret_cast<const T *>(srcBytes);
    T *dst = reinterpret_cast<T *>(dstBytes);
    // (256 v + 128) >> 8 is v: time 100 takes the vector whole.
    const bool whole = time256 == 256;
    // The pel arrives as a type, which lets the generic lambda use its value as a template
    // argument.
    const auto run = [&](auto pelConstant) {
        constexpr int P = decltype(pelConstant)::value;
        if (whole)
            flowPullRows<T, P, true>(dst, dp, src, sp, vx, vxPitch, vy, vyPitch, width, height, time256);
        else
            flowPullRows<T, P, false>(dst, dp, src, sp, vx, vxPitch, vy, vyPitch, width, height, time256);
    };
    if (pel == 4)
        run(std::integral_constant<int, 4>{});
    else if (pel == 2)
        run(std::integral_constant<int, 2>{});
    else
        run(std::integral_constant<int, 1>{});
}

// Scans in row order and overwrites, so when two samples land on one position the later one stays.
// Positions that nothing reaches keep what dst held before the call.
template <typename T>
void flowPush(uint8_t *dstBytes, intptr_t dstPitch, const uint8_t *srcBytes, intptr_t srcPitch, const int16_t *vx,
              intptr_t vxPitch, const int16_t *vy, intptr_t vyPitch, int32_t width, int32_t height, int32_t time256,
              int32_t pel) noexcept {
    const intptr_t sp = srcPitch / intptr_t(sizeof(T)), dp = dstPitch / intptr_t(sizeof(T));
    const T *src = reinterpret_cast<const T *>(srcBytes);
    T *dst = reinterpret_cast<T *>(dstBytes);
    const int s = pelShift(pel);
    // Half of the divisor 256 * pel used by the shifts below. For pel 2 at time256 = 256, a
    // component of 3 gives (256 - 768) >> 9 = -1, which is -1.5 rounded upward.
    const int32_t half = 128 << s;
    for (int32_t y = 0; y < height; y++) {
        const int16_t *rx = vx + y * vxPitch, *ry = vy + y * vyPitch;
        const T *srow = src + intptr_t(pel) * y * sp;
        for (int32_t x = 0; x < width; x++) {
            // The vector scaled by -time, in whole samples, halves upward.
            const int32_t dy = (half - time256 * ry[x]) >> (s + 8);
            const int32_t dx = (half - time256 * rx[x]) >> (s + 8);
            const int32_t ty = y + dy, tx = x + dx;
            // Targets outside the picture are dropped, not clamped, so they do not pile up on the
            // border.
            if (ty >= 0 && ty < height && tx >= 0 && tx < width)
                dst[intptr_t(ty) * dp + tx] = srow[intptr_t(pel) * x];
        }
    }
}

} // namespace

// A nonzero mode selects push and zero selects pull. Sample sizes other than one byte are handled
// as 16-bit.
FlowKernel selectFlowKernel(int bytesPerSample, int mode) noexcept {
    if (bytesPerSample == 1)
        return mode ? flowPush<uint8_t> : flowPull<uint8_t>;
    return mode ? flowPush<uint16_t> : flowPull<uint16_t>;
}

} // namespace qn
