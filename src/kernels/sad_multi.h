// SADs of one block against three or four reference blocks in one call: the
// source block is read once for all of them. The search patterns price the
// points of a step together and then take them in their fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/sad.h"
#include "plugin/kernel_map.h"

namespace qn {

// src: top-left sample of the block; refs: the reference blocks (three or
// four, by the kernel), all read with refPitch; sads[i] receives the SAD
// against refs[i], equal to what the single SAD kernel of the size returns.
// Pitches in bytes; samples as for SadKernel.
using SadMultiKernel = void (*)(const uint8_t *src, intptr_t srcPitch, const uint8_t *const *refs,
                                intptr_t refPitch, uint32_t *sads);

struct SadMultiKernelRow {
    uint32_t key; // KernelKey: width << 24 | height << 16 | bits << 8 | variant
    SadMultiKernel kernel;
    const char *name;
    uint32_t needs; // KernelNeeds bits
};

// Variants of the multi-block SAD families (the low byte of the key).
inline constexpr uint32_t SAD_MULTI_VARIANT_PORTABLE = 0;
inline constexpr uint32_t SAD_MULTI_VARIANT_SSE2 = 1;
inline constexpr uint32_t SAD_MULTI_VARIANT_AVX2 = 2;

// The rows of the three-block and four-block tables, with names and needs.
std::span<const SadMultiKernelRow> sadX3KernelRows() noexcept;
std::span<const SadMultiKernelRow> sadX4KernelRows() noexcept;

extern const KernelMap<SadMultiKernel> g_sadX3KernelMap;
extern const KernelMap<SadMultiKernel> g_sadX4KernelMap;

// The needs of a kernel of either table (KERNEL_NEEDS_NOTHING when unknown).
uint32_t sadMultiKernelNeeds(SadMultiKernel kernel) noexcept;

// The kernel pricing `count` (3 or 4) blocks of the size: the portable one,
// or with opt set the SSE2 and then the AVX2 form where the features admit
// them, skipping any form whose needs are not all in `allowedNeeds` (the
// source layout the caller provides). Null for a size without a kernel.
SadMultiKernel selectSadMultiKernel(int count, uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample,
                                    int opt, uint32_t cpuFeatures, uint32_t allowedNeeds) noexcept;

// The sizes with an SSE2 form, per sample width. 8-bit: every size; the
// 8-wide ones read a packed source (two rows per load). 16-bit: four
// samples wide and more.
#define QN_SAD_MULTI_SSE2_U16_SIZES(X)                                                                        \
    X(4, 2) X(4, 4) X(4, 8) X(8, 1) X(8, 2) X(8, 4) X(8, 8) X(8, 16) X(16, 1) X(16, 2) X(16, 4) X(16, 8)      \
    X(16, 16) X(16, 32) X(32, 8) X(32, 16) X(32, 32) X(32, 64) X(64, 16) X(64, 32) X(64, 64) X(64, 128)       \
    X(128, 32) X(128, 64) X(128, 128)

// The sizes with an AVX2 form: 8-bit from 16 wide on (16-wide blocks two
// rows per vector), 16-bit from 16 wide on.
#define QN_SAD_MULTI_AVX2_SIZES(X)                                                                            \
    X(16, 2) X(16, 4) X(16, 8) X(16, 16) X(16, 32) X(32, 8) X(32, 16) X(32, 32) X(32, 64) X(64, 16)           \
    X(64, 32) X(64, 64) X(64, 128) X(128, 32) X(128, 64) X(128, 128)
#define QN_SAD_MULTI_AVX2_U16_SIZES(X)                                                                        \
    X(16, 1) X(16, 2) X(16, 4) X(16, 8) X(16, 16) X(16, 32) X(32, 8) X(32, 16) X(32, 32) X(32, 64)            \
    X(64, 16) X(64, 32) X(64, 64) X(64, 128) X(128, 32) X(128, 64) X(128, 128)

#define QN_SAD_MULTI_DECLARE(w, h, suffix)                                                                    \
    void sadX3_##w##x##h##suffix(const uint8_t *, intptr_t, const uint8_t *const *, intptr_t, uint32_t *) noexcept; \
    void sadX4_##w##x##h##suffix(const uint8_t *, intptr_t, const uint8_t *const *, intptr_t, uint32_t *) noexcept;
#define QN_SAD_MULTI_DECLARE_PORTABLE(w, h) QN_SAD_MULTI_DECLARE(w, h, u8) QN_SAD_MULTI_DECLARE(w, h, u16)
#define QN_SAD_MULTI_DECLARE_SSE2_U8(w, h) QN_SAD_MULTI_DECLARE(w, h, u8Sse2)
#define QN_SAD_MULTI_DECLARE_SSE2_U16(w, h) QN_SAD_MULTI_DECLARE(w, h, u16Sse2)
#define QN_SAD_MULTI_DECLARE_AVX2_U8(w, h) QN_SAD_MULTI_DECLARE(w, h, u8Avx2)
#define QN_SAD_MULTI_DECLARE_AVX2_U16(w, h) QN_SAD_MULTI_DECLARE(w, h, u16Avx2)

QN_SAD_SIZES(QN_SAD_MULTI_DECLARE_PORTABLE)
QN_SAD_SIZES(QN_SAD_MULTI_DECLARE_SSE2_U8)
QN_SAD_MULTI_SSE2_U16_SIZES(QN_SAD_MULTI_DECLARE_SSE2_U16)
QN_SAD_MULTI_AVX2_SIZES(QN_SAD_MULTI_DECLARE_AVX2_U8)
QN_SAD_MULTI_AVX2_U16_SIZES(QN_SAD_MULTI_DECLARE_AVX2_U16)

} // namespace qn
