// Sum of absolute 4x4-Hadamard-transformed differences (halved): the luma cost
// of the SATD search modes. One kernel per luma block size (but 16x2) and
// sample width; the vector forms exist for 8-bit samples only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/sad.h"

namespace qn {

using SatdKernel = uint32_t (*)(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch);

struct SatdKernelRow {
    uint32_t key; // KernelKey
    SatdKernel kernel;
    const char *name;
    uint32_t needs; // KernelNeeds bits (sad.h)
};

inline constexpr uint32_t SATD_VARIANT_PORTABLE = 0;
inline constexpr uint32_t SATD_VARIANT_MMX2 = 1;
inline constexpr uint32_t SATD_VARIANT_SSE2 = 3;
inline constexpr uint32_t SATD_VARIANT_SSSE3 = 5;
inline constexpr uint32_t SATD_VARIANT_SSE4 = 7;
inline constexpr uint32_t SATD_VARIANT_AVX = 8;
inline constexpr uint32_t SATD_VARIANT_XOP = 9;
inline constexpr uint32_t SATD_VARIANT_AVX2 = 10;

// The 86 rows g_satdKernelMap is built from, with names and needs.
std::span<const SatdKernelRow> satdKernelRows() noexcept;
extern const KernelMap<SatdKernel> g_satdKernelMap;

// Portable kernel of the size, or null when the map has none (16x2 included;
// the caller reports the missing kernel); with opt set, variants 1, 3, then
// 5, 7, 8, 9, 10 as the features admit, each hit replacing the choice.
SatdKernel selectSatdKernel(uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample, int opt,
                            uint32_t cpuFeatures) noexcept;

#define QN_SATD_SIZES(X)                                                                                      \
    X(4, 4) X(8, 4) X(8, 8) X(16, 8) X(16, 16) X(32, 16) X(32, 32) X(64, 32) X(64, 64) X(128, 64) X(128, 128)
// Sizes the vector variants reach by adding up 16x16 tiles.
#define QN_SATD_COMPOSITE_SIZES(X) X(32, 16) X(32, 32) X(64, 32) X(64, 64) X(128, 64) X(128, 128)

#define QN_SATD_DECLARE_PORTABLE(w, h)                                                                        \
    uint32_t satd##w##x##h##u8(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;                \
    uint32_t satd##w##x##h##u16(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;
QN_SATD_SIZES(QN_SATD_DECLARE_PORTABLE)

#define QN_SATD_DECLARE_ISA(w, h, isa)                                                                        \
    uint32_t satd##w##x##h##isa(const uint8_t *, intptr_t, const uint8_t *, intptr_t) noexcept;
#define QN_SATD_DECLARE_COMPOSITES(isa)                                                                       \
    QN_SATD_DECLARE_ISA(32, 16, isa) QN_SATD_DECLARE_ISA(32, 32, isa) QN_SATD_DECLARE_ISA(64, 32, isa)        \
    QN_SATD_DECLARE_ISA(64, 64, isa) QN_SATD_DECLARE_ISA(128, 64, isa) QN_SATD_DECLARE_ISA(128, 128, isa)
#define QN_SATD_DECLARE_UP_TO_16(isa)                                                                         \
    QN_SATD_DECLARE_ISA(8, 4, isa) QN_SATD_DECLARE_ISA(8, 8, isa) QN_SATD_DECLARE_ISA(16, 8, isa)             \
    QN_SATD_DECLARE_ISA(16, 16, isa)

QN_SATD_DECLARE_ISA(4, 4, Mmx2)
QN_SATD_DECLARE_UP_TO_16(Sse2)
QN_SATD_DECLARE_COMPOSITES(Sse2)
QN_SATD_DECLARE_ISA(4, 4, Ssse3)
QN_SATD_DECLARE_UP_TO_16(Ssse3)
QN_SATD_DECLARE_COMPOSITES(Ssse3)
QN_SATD_DECLARE_ISA(4, 4, Sse4)
QN_SATD_DECLARE_UP_TO_16(Sse4)
QN_SATD_DECLARE_COMPOSITES(Sse4)
QN_SATD_DECLARE_ISA(4, 4, Avx)
QN_SATD_DECLARE_UP_TO_16(Avx)
QN_SATD_DECLARE_COMPOSITES(Avx)
QN_SATD_DECLARE_ISA(4, 4, Xop)
QN_SATD_DECLARE_UP_TO_16(Xop)
QN_SATD_DECLARE_COMPOSITES(Xop)
QN_SATD_DECLARE_ISA(8, 8, Avx2)
QN_SATD_DECLARE_ISA(16, 8, Avx2)
QN_SATD_DECLARE_ISA(16, 16, Avx2)
QN_SATD_DECLARE_COMPOSITES(Avx2)

} // namespace qn
