// Sum of all samples of one luma block, for the brightness terms of the
// block search's costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "plugin/kernel_map.h"

namespace qn {

using LumaSumKernel = uint32_t (*)(const uint8_t *src, intptr_t pitch);

struct LumaSumKernelRow {
    uint32_t key; // KernelKey
    LumaSumKernel kernel;
    const char *name;
};

inline constexpr uint32_t LUMASUM_VARIANT_PORTABLE = 0;
inline constexpr uint32_t LUMASUM_VARIANT_SSE2 = 1;

// The 36 rows g_lumaSumKernelMap is built from, with names.
std::span<const LumaSumKernelRow> lumaSumKernelRows() noexcept;
extern const KernelMap<LumaSumKernel> g_lumaSumKernelMap;

// Portable kernel of the size, or null when the map has none (the caller
// reports the missing kernel); with opt set, the SSE2 kernel where the map
// holds one (8-bit only).
LumaSumKernel selectLumaSumKernel(uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample,
                                  int opt) noexcept;

#define QN_LUMASUM_SIZES(X)                                                                                   \
    X(4, 4) X(8, 4) X(8, 8) X(16, 2) X(16, 8) X(16, 16) X(32, 16) X(32, 32) X(64, 32) X(64, 64) X(128, 64)     \
    X(128, 128)

#define QN_LUMASUM_DECLARE(w, h)                                                                              \
    uint32_t lumaSum##w##x##h##u8(const uint8_t *, intptr_t) noexcept;                                        \
    uint32_t lumaSum##w##x##h##u16(const uint8_t *, intptr_t) noexcept;                                       \
    uint32_t lumaSum##w##x##h##u8Sse2(const uint8_t *, intptr_t) noexcept;
QN_LUMASUM_SIZES(QN_LUMASUM_DECLARE)

} // namespace qn
