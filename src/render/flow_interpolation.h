// Per-sample interpolation between an earlier and a later frame: every output
// sample fetches one sample of the earlier frame along the forward field and
// one of the later frame along the backward field, each scaled by the
// distance in time, and mixes them under two occlusion masks. Three kinds:
//   A  masked blend;
//   B  masked blend with the zero-motion samples mixed in where both masks
//      mark occlusion;
//   C  masked blend with a median against second-order fetches.
// Each kind exists for 8-bit and 16-bit samples, portable and AVX2; the AVX2
// forms give exactly the portable results.
//
// And blendFrames: the two frames mixed by time alone, for unusable vectors.
#pragma once

#include <cstdint>

namespace qn {

// One plane's inputs. The source planes are the finest planes (pel times the
// plane's width and height) of the two frames, addressed at their first
// picture sample and sharing one pitch; a position in 1/pel units addresses a
// sample directly. The field planes cover at least width x height and share
// fieldStride (int16 entries for the vector planes, bytes for the masks).
// Every vector, added to pel times its own position, points inside the
// finest picture; the kernels do not clamp.
struct FlowInterpolationArgs {
    uint8_t *dst = nullptr;
    intptr_t dstPitch = 0; // bytes
    const uint8_t *nextPlane = nullptr; // the later frame
    const uint8_t *prevPlane = nullptr; // the earlier frame
    intptr_t finestPitch = 0;           // bytes, both planes
    const int16_t *vxBackward = nullptr, *vxForward = nullptr;
    const int16_t *vyBackward = nullptr, *vyForward = nullptr;
    const uint8_t *maskBackward = nullptr, *maskForward = nullptr; // 0 clear .. 255 occluded
    intptr_t fieldStride = 0;
    int32_t width = 0, height = 0; // of the output plane, samples
    int32_t time256 = 0;           // 0 the earlier frame .. 256 the later one
    int32_t pel = 1;               // 1, 2 or 4
    // Kind C only: the second-order fields.
    const int16_t *vxBackward2 = nullptr, *vxForward2 = nullptr;
    const int16_t *vyBackward2 = nullptr, *vyForward2 = nullptr;
};

using FlowInterpolationKernel = void (*)(const FlowInterpolationArgs &args);

void flowBlend8(const FlowInterpolationArgs &args) noexcept;
void flowBlend16(const FlowInterpolationArgs &args) noexcept;
void flowBlendZero8(const FlowInterpolationArgs &args) noexcept;
void flowBlendZero16(const FlowInterpolationArgs &args) noexcept;
void flowBlendMedian8(const FlowInterpolationArgs &args) noexcept;
void flowBlendMedian16(const FlowInterpolationArgs &args) noexcept;

void flowBlend8Avx2(const FlowInterpolationArgs &args) noexcept;
void flowBlend16Avx2(const FlowInterpolationArgs &args) noexcept;
void flowBlendZero8Avx2(const FlowInterpolationArgs &args) noexcept;
void flowBlendZero16Avx2(const FlowInterpolationArgs &args) noexcept;
void flowBlendMedian8Avx2(const FlowInterpolationArgs &args) noexcept;
void flowBlendMedian16Avx2(const FlowInterpolationArgs &args) noexcept;

enum class FlowKind : int { Blend = 0, BlendZero = 1, BlendMedian = 2 }; // kinds A, B, C

struct FlowInterpolationKernels {
    FlowInterpolationKernel kind[3] = {}; // indexed by FlowKind
    FlowInterpolationKernel operator[](FlowKind k) const noexcept { return kind[static_cast<int>(k)]; }
};

// The 8-bit members for exactly 8 bits per sample, else the 16-bit ones; the
// AVX2 forms when opt is set and the processor has AVX2 (reads g_cpuFeatures).
FlowInterpolationKernels selectFlowInterpolationKernels(int bitsPerSample, int opt) noexcept;

// out = (src1 * (256 - t) + src2 * t) >> 8 over height x width samples; src1
// is the earlier frame. Pitches in bytes; 8-bit samples when bitsPerSample
// is 8, else 16-bit.
void blendFrames(uint8_t *dst, const uint8_t *src1, const uint8_t *src2, int32_t height, int32_t width,
                 intptr_t dstPitch, intptr_t src1Pitch, intptr_t src2Pitch, int32_t time256,
                 int32_t bitsPerSample) noexcept;

} // namespace qn
