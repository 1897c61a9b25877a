// BlockFPS per-block combination: one output block from the two
// motion-compensated blocks (B along the backward vector, F along the
// forward one), the two unmoved source blocks (N later, P earlier) and three
// byte masks, in one of nine modes.
//
// Modes: 0 time blend of B and F; 1 median of P, N and that blend; 2 median
// of B, F and the unmoved time blend; 3 and 6 the blend of B and F with each
// side swapped for the other where its mask is high; 4 and 7 that result
// moved towards the unmoved blend by the combined mask; 5 and 8 the combined
// mask itself, scaled to the sample depth. 3..5 and 6..8 differ only in the
// masks the caller builds (occlusion or block costs).
#pragma once

#include <cstdint>

namespace qn {

inline constexpr int kBlockFpsModeCount = 9;

// (dst, dstPitch, B, bPitch, F, fPitch, N, nPitch, P, pPitch, mB, maskPitch,
// mF, C, width, height, time256, mode, bitsPerSample). Pitches in bytes; the
// three masks share maskPitch. time256 in 1..255; a mode above 8 writes
// nothing. No checks.
using BlockFpsResultFunction = void(uint8_t *dst, int32_t dstPitch, const uint8_t *b, int32_t bPitch,
                                    const uint8_t *f, int32_t fPitch, const uint8_t *n, int32_t nPitch,
                                    const uint8_t *p, int32_t pPitch, const uint8_t *maskB, int32_t maskPitch,
                                    const uint8_t *maskF, const uint8_t *maskC, int32_t width, int32_t height,
                                    int32_t time256, int32_t mode, int32_t bitsPerSample) noexcept;
using BlockFpsResultKernel = BlockFpsResultFunction *;

// 8-bit samples (bitsPerSample is not read), and 9- to 16-bit samples in
// 16-bit words at any address.
BlockFpsResultFunction blockFpsResult8, blockFpsResult16;
// The same with AVX2, eight samples a step; results identical.
BlockFpsResultFunction blockFpsResult8Avx2, blockFpsResult16Avx2;

// The portable routine for the sample width, or with opt the AVX2 one when
// this processor has it (reads g_cpuFeatures).
BlockFpsResultKernel selectBlockFpsResultKernel(int bitsPerSample, int opt) noexcept;

} // namespace qn
