// Sum of absolute differences between two blocks: the basic matching cost of
// the block search. One kernel per block size and sample width, chosen once
// per search plane by selectSadKernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "plugin/kernel_map.h"

namespace qn {

// src/ref: top-left sample of each block; pitches in bytes. Samples are bytes
// (8-bit kernels) or unsigned 16-bit values (16-bit kernels, any depth 9..16).
using SadKernel = uint32_t (*)(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch);

// What a kernel asks of its caller beyond two readable blocks.
enum KernelNeeds : uint32_t {
    KERNEL_NEEDS_NOTHING = 0,
    KERNEL_PACKED_SRC = 1,      // first block's rows laid end to end; srcPitch is not read
    KERNEL_ALIGNED_SRC = 2,     // src and srcPitch are multiples of 16
    KERNEL_READS_NO_PITCH = 8,  // single-row kernels read neither pitch
};

struct SadKernelRow {
    uint32_t key; // KernelKey: width << 24 | height << 16 | bits << 8 | variant
    SadKernel kernel;
    const char *name;
    uint32_t needs; // KernelNeeds bits
};

// Variants of the SAD family (the low byte of the key).
inline constexpr uint32_t SAD_VARIANT_PORTABLE = 0;
inline constexpr uint32_t SAD_VARIANT_MMX2 = 1;
inline constexpr uint32_t SAD_VARIANT_CACHELINE = 2; // tried, never present
inline constexpr uint32_t SAD_VARIANT_SSE2 = 3;
inline constexpr uint32_t SAD_VARIANT_SSE3 = 4;
inline constexpr uint32_t SAD_VARIANT_LINESPLIT = 6;

// The rows of the constant tables the maps are built from, with each kernel's
// name and needs: all 109 of the main table and the 17 of the AVX2 table (its
// 16x4 row is listed twice, with one kernel).
std::span<const SadKernelRow> sadKernelRows() noexcept;
std::span<const SadKernelRow> sadKernelRowsAvx2() noexcept;

// Read-only after load; the AVX2 map holds 8-bit kernels under variant 0.
extern const KernelMap<SadKernel> g_sadKernelMap;
extern const KernelMap<SadKernel> g_sadKernelMapAvx2;

// Portable kernel of the size, or null when the map has none (the caller
// reports the missing kernel); with opt set, the vector variants the features
// admit replace it in a fixed order, the AVX2 map last. bitsPerSample is 8 or
// 16 (8 times the bytes per sample).
SadKernel selectSadKernel(uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample, int opt,
                          uint32_t cpuFeatures) noexcept;
// The AVX2 kernel of the size, or null when there is none.
SadKernel findSadKernelAvx2(uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample) noexcept;

#define QN_SAD_SIZES(X)                                                                                       \
    X(2, 2) X(2, 4) X(4, 2) X(4, 4) X(4, 8) X(8, 1) X(8, 2) X(8, 4) X(8, 8) X(8, 16) X(16, 1) X(16, 2)        \
    X(16, 4) X(16, 8) X(16, 16) X(16, 32) X(32, 8) X(32, 16) X(32, 32) X(32, 64) X(64, 16) X(64, 32)          \
    X(64, 64) X(64, 128) X(128, 32) X(128, 64) X(128, 128)

// The 8-bit sizes with a compiled SSE2 kernel that reads a packed first block.
#define QN_SAD_SSE2_U8_SIZES(X)                                                                               \
    X(4, 2) X(8, 1) X(8, 2) X(8, 4) X(8, 8) X(16, 1) X(16, 2) X(16, 4) X(16, 32) X(32, 8) X(32, 16)           \
    X(32, 32) X(32, 64) X(64, 16) X(64, 32) X(64, 64) X(64, 128) X(128, 32) X(128, 64) X(128, 128)

#define QN_SAD_AVX2_SIZES(X)                                                                                  \
    X(16, 2) X(16, 4) X(16, 8) X(16, 16) X(16, 32) X(32, 8) X(32, 16) X(32, 32) X(32, 64) X(64, 16)           \
    X(64, 32) X(64, 64) X(64, 128) X(128, 32) X(128, 64) X(128, 128)

#define QN_SAD_DECLARE_PORTABLE(w, h)                                                                         \
    uint32_t sad##w##x##h##u8(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;                 \
    uint32_t sad##w##x##h##u16(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;                \
    uint32_t sad##w##x##h##u16Sse2(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;
#define QN_SAD_DECLARE_SSE2_U8(w, h)                                                                          \
    uint32_t sad##w##x##h##u8Sse2(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;
#define QN_SAD_DECLARE_AVX2(w, h)                                                                             \
    uint32_t sad##w##x##h##Avx2(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;

QN_SAD_SIZES(QN_SAD_DECLARE_PORTABLE)
QN_SAD_SSE2_U8_SIZES(QN_SAD_DECLARE_SSE2_U8)
QN_SAD_AVX2_SIZES(QN_SAD_DECLARE_AVX2)

// Hand-written 8-bit kernels: the 16-wide ones need 16-byte aligned rows of
// the first block. The line-split ones use their aligned loads only when
// refPitch is a multiple of 16 (the hosts' plane pitches are).
uint32_t sad4x4Mmx2(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;
uint32_t sad4x8Mmx2(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;
uint32_t sad16x8Sse2(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;
uint32_t sad16x16Sse2(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;
uint32_t sad16x8Sse3(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;
uint32_t sad16x16Sse3(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;
uint32_t sad16x8LineSplitSsse3(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;
uint32_t sad16x16LineSplitSsse3(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;

} // namespace qn
