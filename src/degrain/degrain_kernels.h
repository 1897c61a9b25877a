// Weighted block averages of the Degrain filters and the limit kernels that
// run after them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "plugin/kernel_map.h"

namespace qn {

// dst = (src * srcWeight + sum of refs[i] * refWeights[i] + 128) >> 8 per sample.
// The caller passes non-negative weights adding up to 256, so no clamp is needed.
using DegrainKernel = void (*)(uint8_t *dst, int dstPitch, const uint8_t *src, int srcPitch,
                               const uint8_t *const *refs, const int *refPitches, int srcWeight,
                               const int *refWeights);

// The same average, not stored but weighed by an overlap window and added
// into the accumulator entry: entry += (average x window) >> 6, with entries
// as the overlap-add keeps them (uint16 for 8-bit samples, uint32 above).
// Equal to the DegrainKernel into a block then the OverlapAddKernel.
using DegrainOverlapKernel = void (*)(uint8_t *acc, intptr_t accPitch, const uint8_t *src, int srcPitch,
                                      const uint8_t *const *refs, const int *refPitches, int srcWeight,
                                      const int *refWeights, const int16_t *window, intptr_t windowPitch);

// Pulls every destination sample into [src - limit, src + limit].
using LimitKernel = void (*)(uint8_t *dst, int64_t dstPitch, const uint8_t *src, int64_t srcPitch,
                             int64_t width, int64_t height, int64_t limit);

enum DegrainForm : int { DegrainPortable = 0, DegrainSse2 = 1, DegrainAvx2 = 2, DegrainFormCount = 3 };

constexpr int kDegrainMaxRadius = 3;

using DegrainKernelEntry = KernelEntry<DegrainKernel>;
using DegrainKernelMap = KernelMap<DegrainKernel>;
using DegrainOverlapKernelEntry = KernelEntry<DegrainOverlapKernel>;
using DegrainOverlapKernelMap = KernelMap<DegrainOverlapKernel>;

// The 27 block sizes: the luma sizes and their halves in width and/or height.
#define QN_DEGRAIN_SIZES_2(X) X(2, 2) X(2, 4)
#define QN_DEGRAIN_SIZES_SSE2_ONLY(X) X(4, 2) X(4, 4) X(4, 8) X(8, 1)
#define QN_DEGRAIN_SIZES_WIDE(X)                                                                   \
    X(8, 2) X(8, 4) X(8, 8) X(8, 16) X(16, 1) X(16, 2) X(16, 4) X(16, 8) X(16, 16) X(16, 32)         \
    X(32, 8) X(32, 16) X(32, 32) X(32, 64) X(64, 16) X(64, 32) X(64, 64) X(64, 128) X(128, 32)       \
    X(128, 64) X(128, 128)
#define QN_DEGRAIN_SIZES_ALL(X) QN_DEGRAIN_SIZES_2(X) QN_DEGRAIN_SIZES_SSE2_ONLY(X) QN_DEGRAIN_SIZES_WIDE(X)

template <typename Pixel>
inline uint32_t degrainLoad(const uint8_t *p) noexcept {
    Pixel v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename Pixel>
inline void degrainStore(uint8_t *p, uint32_t v) noexcept {
    Pixel s = static_cast<Pixel>(v);
    std::memcpy(p, &s, sizeof s);
}

// One output sample: the weighted sum of the source and references at off, rounded.
template <typename Pixel, int N>
inline uint32_t degrainWeighted(const uint8_t *src, const uint8_t *const *row, std::size_t off, uint32_t sw,
                                const uint32_t *weight) noexcept {
    uint32_t sum = degrainLoad<Pixel>(src + off) * sw + 128;
    for (int i = 0; i < N; i++)
        sum += degrainLoad<Pixel>(row[i] + off) * weight[i];
    return sum >> 8;
}

// The portable member: one body for every size, sample type and reference count.
template <typename Pixel, int W, int H, int N>
void degrainPortable(uint8_t *dst, int dstPitch, const uint8_t *src, int srcPitch, const uint8_t *const *refs,
                     const int *refPitches, int srcWeight, const int *refWeights) noexcept {
    const uint8_t *row[N];
    uint32_t weight[N];
    for (int i = 0; i < N; i++) {
        row[i] = refs[i];
        weight[i] = static_cast<uint32_t>(refWeights[i]);
    }
    const uint32_t sw = static_cast<uint32_t>(srcWeight);
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const std::size_t off = static_cast<std::size_t>(x) * sizeof(Pixel);
            degrainStore<Pixel>(dst + off, degrainWeighted<Pixel, N>(src, row, off, sw, weight));
        }
        dst += static_cast<intptr_t>(dstPitch);
        src += static_cast<intptr_t>(srcPitch);
        for (int i = 0; i < N; i++)
            row[i] += static_cast<intptr_t>(refPitches[i]);
    }
}

// The portable member of the overlapped form.
template <typename Pixel, int W, int H, int N>
void degrainOverlapPortable(uint8_t *acc, intptr_t accPitch, const uint8_t *src, int srcPitch,
                            const uint8_t *const *refs, const int *refPitches, int srcWeight, const int *refWeights,
                            const int16_t *window, intptr_t windowPitch) noexcept {
    using Entry = std::conditional_t<sizeof(Pixel) == 1, uint16_t, uint32_t>;
    const uint8_t *row[N];
    uint32_t weight[N];
    for (int i = 0; i < N; i++) {
        row[i] = refs[i];
        weight[i] = static_cast<uint32_t>(refWeights[i]);
    }
    const uint32_t sw = static_cast<uint32_t>(srcWeight);
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const std::size_t off = static_cast<std::size_t>(x) * sizeof(Pixel);
            const Pixel s = static_cast<Pixel>(degrainWeighted<Pixel, N>(src, row, off, sw, weight));
            Entry a;
            std::memcpy(&a, acc + static_cast<std::size_t>(x) * sizeof(Entry), sizeof a);
            a = static_cast<Entry>(a + static_cast<Entry>((int32_t(s) * int32_t(window[x])) >> 6));
            std::memcpy(acc + static_cast<std::size_t>(x) * sizeof(Entry), &a, sizeof a);
        }
        acc += accPitch;
        src += static_cast<intptr_t>(srcPitch);
        window += windowPitch;
        for (int i = 0; i < N; i++)
            row[i] += static_cast<intptr_t>(refPitches[i]);
    }
}

// The nine maps, index radius - 1, each built at compile time from a constant
// table of {key, member}; the kernel harness and the benchmarks read them too.
extern const DegrainKernelMap g_degrainPortableKernelMaps[kDegrainMaxRadius];
extern const DegrainKernelMap g_degrainSse2KernelMaps[kDegrainMaxRadius];
extern const DegrainKernelMap g_degrainAvx2KernelMaps[kDegrainMaxRadius];

// The map of one radius (1..3) and form; an empty map for any other radius.
const DegrainKernelMap &degrainKernelMap(int radius, DegrainForm form);

// The same nine for the overlapped form. The vector forms add with unsigned
// saturation where the portable form wraps; a filter's sums stay far below
// either limit.
extern const DegrainOverlapKernelMap g_degrainOverlapPortableKernelMaps[kDegrainMaxRadius];
extern const DegrainOverlapKernelMap g_degrainOverlapSse2KernelMaps[kDegrainMaxRadius];
extern const DegrainOverlapKernelMap g_degrainOverlapAvx2KernelMaps[kDegrainMaxRadius];
const DegrainOverlapKernelMap &degrainOverlapKernelMap(int radius, DegrainForm form);

// The member for one plane: portable, then SSE2 and AVX2 when opt is set and
// the map (and for AVX2 the processor) has them. Returns nullptr for a size
// that no map holds; the filters accept only sizes that the portable map has.
DegrainKernel findDegrainKernel(int radius, uint32_t width, uint32_t height, uint32_t bits, int opt);

// Same lookup with the processor features given, for tests.
DegrainKernel findDegrainKernelFor(int radius, uint32_t width, uint32_t height, uint32_t bits, int opt,
                                   uint32_t cpuFeatures);

// The same two lookups for the overlapped form.
DegrainOverlapKernel findDegrainOverlapKernel(int radius, uint32_t width, uint32_t height, uint32_t bits, int opt);
DegrainOverlapKernel findDegrainOverlapKernelFor(int radius, uint32_t width, uint32_t height, uint32_t bits, int opt,
                                                 uint32_t cpuFeatures);

void limitDeviation8(uint8_t *dst, int64_t dstPitch, const uint8_t *src, int64_t srcPitch, int64_t width,
                     int64_t height, int64_t limit) noexcept;
void limitDeviation16(uint8_t *dst, int64_t dstPitch, const uint8_t *src, int64_t srcPitch, int64_t width,
                      int64_t height, int64_t limit) noexcept;
void limitDeviation8Sse2(uint8_t *dst, int64_t dstPitch, const uint8_t *src, int64_t srcPitch, int64_t width,
                         int64_t height, int64_t limit) noexcept;

} // namespace qn
