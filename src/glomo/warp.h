// Resampling of one plane through a global-motion transform: every
// destination sample (x, y) reads the source at (dxc + dxx*x + dxy*y,
// dyc + dyx*x + dyy*y), by nearest sample, bilinear (1/32 phases) or bicubic
// (1/256 phases) interpolation, with per-edge mirroring or a fill value for
// positions outside the source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "glomo/glomo_motion.h"

namespace qn {

// Mirror bits, one per frame edge.
enum WarpMirror : int32_t {
    MirrorTop = 1,
    MirrorBottom = 2,
    MirrorLeft = 4,
    MirrorRight = 8,
};

// dst, src: first sample of two different planes of the same size and pitch
// (bytes). fill: value written where the position lies outside and is not
// reflected; a negative fill leaves such samples as they were. blur: longest
// run of samples averaged for a mirrored column (translation and separable
// transforms only; 0: the reflected sample alone). work: warpWorkBytes(width)
// bytes owned by the caller, content irrelevant. pixelMax bounds the bicubic
// results. Samples are bytes (8-bit kernels) or 16-bit values (any depth
// 9..16).
using WarpPlaneKernel = void (*)(uint8_t *dst, const uint8_t *src, int32_t pitch, int32_t width, int32_t height,
                                 const MotionTransform *transform, int32_t mirror, int32_t fill, int32_t *work,
                                 int32_t blur, int32_t pixelMax);

inline constexpr size_t warpWorkBytes(int32_t width) noexcept {
    return 8 * size_t(width > 0 ? width : 0) + 17424;
}

// 8-bit subpixel 0, 1, 2, then 16-bit subpixel 0, 1, 2.
extern const WarpPlaneKernel warpKernelTable[6];

// The kernel for subpixel 0..2 and a bit depth (every depth but 8 takes the
// 16-bit members).
inline WarpPlaneKernel selectWarpKernel(int subpixel, int bitsPerSample) noexcept {
    return warpKernelTable[(bitsPerSample == 8 ? 0 : 3) + subpixel];
}

} // namespace qn
