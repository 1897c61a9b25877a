// Portable multi-block SAD kernels, their tables and maps, and the selector.
#include "kernels/sad_multi.h"

#include "CPU/cpu.h"
#include "kernels/sample_access.h"

namespace qn {

namespace {

// Row by row, each source sample loaded once for the N references.
template <typename Pixel, int W, int H, int N>
void sadMultiPortable(const uint8_t *src, intptr_t srcPitch, const uint8_t *const *refs, intptr_t refPitch,
                      uint32_t *sads) noexcept {
    // Totals build up in locals and reach sads only after the last row, so an output array that
    // overlaps the samples cannot disturb the reads. 32 bits are enough for the largest size
    // listed: 128 * 128 * 65535 = 1073725440.
    uint32_t sum[N] = {};
    const uint8_t *ref[N];
    #pragma GCC unroll 4
    // The pointers are copied because each one advances row by row; the caller's refs array stays
    // as it was.
    for (int i = 0; i < N; ++i)
        ref[i] = refs[i];
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const int32_t a = static_cast<int32_t>(loadSample<Pixel>(src + x * sizeof(Pixel)));
            #pragma GCC unroll 4
            for (int i = 0; i < N; ++i) {
                const int32_t b = static_cast<int32_t>(loadSample<Pixel>(ref[i] + x * sizeof(Pixel)));
                // The larger value is the minuend, so the difference is never negative before the
                // cast: a = 10, b = 250 adds 240.
                sum[i] += static_cast<uint32_t>(a > b ? a - b : b - a);
            }
        }
        // Pitches count bytes and are added to the byte pointers unscaled, whereas x counts
        // samples and needs the sizeof(Pixel) factor above.
        src += srcPitch;
        #pragma GCC unroll 4
        for (int i = 0; i < N; ++i)
            ref[i] += refPitch;
    }
    #pragma GCC unroll 4
    for (int i = 0; i < N; ++i)
        sads[i] = sum[i];
}

} // namespace

// Gives each template instance a plain external name that matches the header's declaration, so
// these definitions must stay outside the unnamed namespaces. Size 16x8 with suffix u8 yields
// sadX3_16x8u8 and sadX4_16x8u8.
#define QN_SAD_MULTI_DEFINE_PORTABLE_ONE(w, h, suffix, Pixel)                                                 \
    void sadX3_##w##x##h##suffix(const uint8_t *s, intptr_t sp, const uint8_t *const *r, intptr_t rp,        \
                                 uint32_t *out) noexcept {                                                    \
        sadMultiPortable<Pixel, w, h, 3>(s, sp, r, rp, out);                                                 \
    }                                                                                                         \
    void sadX4_##w##x##h##suffix(const uint8_t *s, intptr_t sp, const uint8_t *const *r, intptr_t rp,        \
                                 uint32_t *out) noexcept {                                                    \
        sadMultiPortable<Pixel, w, h, 4>(s, sp, r, rp, out);                                                 \
    }
#define QN_SAD_MULTI_DEFINE_PORTABLE(w, h)                                                                    \
    QN_SAD_MULTI_DEFINE_PORTABLE_ONE(w, h, u8, uint8_t) QN_SAD_MULTI_DEFINE_PORTABLE_ONE(w, h, u16, uint16_t)
QN_SAD_SIZES(QN_SAD_MULTI_DEFINE_PORTABLE)

namespace {

// Every row once, written through QN_ROW(key, kernel, name, needs) so that the
// maps' tables and the described rows come from one list. N is X3 or X4.
// Single-row kernels read no pitch; the 8-wide 8-bit SSE2 kernels load two
// packed source rows at once.
#define QN_SAD_MULTI_ROW_PORTABLE(w, h, N)                                                                    \
    QN_ROW(kernelKey(w, h, 8, SAD_MULTI_VARIANT_PORTABLE), sad##N##_##w##x##h##u8, "sad" #N "_" #w "x" #h "u8", \
           0)                                                                                                 \
    QN_ROW(kernelKey(w, h, 16, SAD_MULTI_VARIANT_PORTABLE), sad##N##_##w##x##h##u16,                          \
           "sad" #N "_" #w "x" #h "u16", 0)
// The height is tested before the width, so 8x1 is marked as reading no pitch and not as needing a
// packed source, while 8x2 and taller 8-wide blocks do need one.
#define QN_SAD_MULTI_ROW_SSE2_U8(w, h, N)                                                                     \
    QN_ROW(kernelKey(w, h, 8, SAD_MULTI_VARIANT_SSE2), sad##N##_##w##x##h##u8Sse2,                            \
           "sad" #N "_" #w "x" #h "u8Sse2",                                                                   \
           (h == 1 ? KERNEL_READS_NO_PITCH : w == 8 ? KERNEL_PACKED_SRC : KERNEL_NEEDS_NOTHING))
#define QN_SAD_MULTI_ROW_SSE2_U16(w, h, N)                                                                    \
    QN_ROW(kernelKey(w, h, 16, SAD_MULTI_VARIANT_SSE2), sad##N##_##w##x##h##u16Sse2,                          \
           "sad" #N "_" #w "x" #h "u16Sse2", (h == 1 ? KERNEL_READS_NO_PITCH : KERNEL_NEEDS_NOTHING))
// No height test is needed here: the 8-bit AVX2 size list has no single-row block. The 16-bit list
// has 16x1, so its row macro keeps the test.
#define QN_SAD_MULTI_ROW_AVX2_U8(w, h, N)                                                                     \
    QN_ROW(kernelKey(w, h, 8, SAD_MULTI_VARIANT_AVX2), sad##N##_##w##x##h##u8Avx2,                            \
           "sad" #N "_" #w "x" #h "u8Avx2", KERNEL_NEEDS_NOTHING)
#define QN_SAD_MULTI_ROW_AVX2_U16(w, h, N)                                                                    \
    QN_ROW(kernelKey(w, h, 16, SAD_MULTI_VARIANT_AVX2), sad##N##_##w##x##h##u16Avx2,                          \
           "sad" #N "_" #w "x" #h "u16Avx2", (h == 1 ? KERNEL_READS_NO_PITCH : KERNEL_NEEDS_NOTHING))

// The size lists call their argument with (w, h) only, so these wrappers bind N beforehand.
#define QN_SAD_MULTI_ROW_PORTABLE_X3(w, h) QN_SAD_MULTI_ROW_PORTABLE(w, h, X3)
#define QN_SAD_MULTI_ROW_PORTABLE_X4(w, h) QN_SAD_MULTI_ROW_PORTABLE(w, h, X4)
#define QN_SAD_MULTI_ROW_SSE2_U8_X3(w, h) QN_SAD_MULTI_ROW_SSE2_U8(w, h, X3)
#define QN_SAD_MULTI_ROW_SSE2_U8_X4(w, h) QN_SAD_MULTI_ROW_SSE2_U8(w, h, X4)
#define QN_SAD_MULTI_ROW_SSE2_U16_X3(w, h) QN_SAD_MULTI_ROW_SSE2_U16(w, h, X3)
#define QN_SAD_MULTI_ROW_SSE2_U16_X4(w, h) QN_SAD_MULTI_ROW_SSE2_U16(w, h, X4)
#define QN_SAD_MULTI_ROW_AVX2_U8_X3(w, h) QN_SAD_MULTI_ROW_AVX2_U8(w, h, X3)
#define QN_SAD_MULTI_ROW_AVX2_U8_X4(w, h) QN_SAD_MULTI_ROW_AVX2_U8(w, h, X4)
#define QN_SAD_MULTI_ROW_AVX2_U16_X3(w, h) QN_SAD_MULTI_ROW_AVX2_U16(w, h, X3)
#define QN_SAD_MULTI_ROW_AVX2_U16_X4(w, h) QN_SAD_MULTI_ROW_AVX2_U16(w, h, X4)

// QN_ROW is expanded where this list is used, not here, so it must be defined just before each
// table and can mean something different for each. Row order does not affect selection, which
// searches by key.
#define QN_SAD_MULTI_ROWS(N)                                                                                  \
    QN_SAD_SIZES(QN_SAD_MULTI_ROW_PORTABLE_##N)                                                               \
    QN_SAD_SIZES(QN_SAD_MULTI_ROW_SSE2_U8_##N)                                                                \
    QN_SAD_MULTI_SSE2_U16_SIZES(QN_SAD_MULTI_ROW_SSE2_U16_##N)                                                \
    QN_SAD_MULTI_AVX2_SIZES(QN_SAD_MULTI_ROW_AVX2_U8_##N)                                                     \
    QN_SAD_MULTI_AVX2_U16_SIZES(QN_SAD_MULTI_ROW_AVX2_U16_##N)

// This form drops the name and needs and leaves the key and function pairs from which the maps are
// built.
#define QN_ROW(key, fn, name, needs) {key, fn},
constexpr KernelEntry<SadMultiKernel> sadX3KernelTable[] = {QN_SAD_MULTI_ROWS(X3)};
constexpr KernelEntry<SadMultiKernel> sadX4KernelTable[] = {QN_SAD_MULTI_ROWS(X4)};
#undef QN_ROW
// The same list again with all four fields. The cast gives the plain 0 and the KernelNeeds
// expressions one type, as the braced initializer requires.
#define QN_ROW(key, fn, name, needs) {key, fn, name, static_cast<uint32_t>(needs)},
constexpr SadMultiKernelRow sadX3Rows[] = {QN_SAD_MULTI_ROWS(X3)};
constexpr SadMultiKernelRow sadX4Rows[] = {QN_SAD_MULTI_ROWS(X4)};
#undef QN_ROW

// 27 sizes twice portable, 27 + 25 SSE2, 16 + 17 AVX2.
static_assert(std::size(sadX4KernelTable) == 54 + 52 + 33);
// Both families cover the same sizes and variants, so a size that has a three-block kernel has a
// four-block one too.
static_assert(std::size(sadX3KernelTable) == std::size(sadX4KernelTable));

// Linear search for an exact key, variant byte included. The result points into a static table and
// stays valid for the whole run; null means there is no such row.
const SadMultiKernelRow *findRow(std::span<const SadMultiKernelRow> rows, uint32_t key) noexcept {
    for (const SadMultiKernelRow &r : rows)
        if (r.key == key)
            return &r;
    return nullptr;
}

} // namespace

// constinit forces these maps to be built at compile time, so initializers in other translation
// units can use them whatever order they run in.
constinit const KernelMap<SadMultiKernel> g_sadX3KernelMap = makeKernelMap<sadX3KernelTable>();
constinit const KernelMap<SadMultiKernel> g_sadX4KernelMap = makeKernelMap<sadX4KernelTable>();

std::span<const SadMultiKernelRow> sadX3KernelRows() noexcept { return sadX3Rows; }
std::span<const SadMultiKernelRow> sadX4KernelRows() noexcept { return sadX4Rows; }

// Searches both tables by function address. A null or foreign pointer gives the same answer as a
// kernel without needs, so the result does not show that the kernel is known.
uint32_t sadMultiKernelNeeds(SadMultiKernel kernel) noexcept {
    for (auto rows : {sadX3KernelRows(), sadX4KernelRows()})
        for (const SadMultiKernelRow &r : rows)
            if (r.kernel == kernel)
                return r.needs;
    return KERNEL_NEEDS_NOTHING;
}

SadMultiKernel selectSadMultiKernel(int count, uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample,
                                    int opt, uint32_t cpuFeatures, uint32_t allowedNeeds) noexcept {
    // Checked before the key is packed, because an oversized value would spill into the next
    // field: a height of 256 shifted by 16 lands in the width bits.
    if ((count != 3 && count != 4) || !kernelKeyFits(blockWidth, blockHeight, bitsPerSample))
        return nullptr;
    const std::span<const SadMultiKernelRow> rows = count == 3 ? sadX3KernelRows() : sadX4KernelRows();
    // For a 16x8 block of 8-bit samples this is 0x10080800, with the variant in the low byte.
    const uint32_t key0 = kernelKey(blockWidth, blockHeight, bitsPerSample, SAD_MULTI_VARIANT_PORTABLE);
    const SadMultiKernelRow *chosen = findRow(rows, key0);
    // A size without a portable row gives null even when opt is set. With opt clear the portable
    // kernel is returned without looking at features or allowedNeeds.
    if (!chosen || !opt)
        return chosen ? chosen->kernel : nullptr;
    // Replaces chosen only when every check passes; otherwise the earlier choice stands, so chosen
    // is never null from here on.
    auto tryVariant = [&](uint32_t variant, uint32_t needed) {
        if ((cpuFeatures & needed) != needed)
            return;
        const SadMultiKernelRow *r = findRow(rows, kernelKeyWithVariant(key0, variant));
        // Only the two source layout bits can rule a row out; KERNEL_READS_NO_PITCH never does. An
        // 8x8 block of 8-bit samples without KERNEL_PACKED_SRC allowed therefore keeps the
        // portable kernel.
        if (r && (r->needs & ~allowedNeeds & (KERNEL_PACKED_SRC | KERNEL_ALIGNED_SRC)) == 0)
            chosen = r;
    };
    // SSE2 is tried with no feature bit required. AVX2 comes last so that it wins when admitted;
    // 16x1 with 8-bit samples has no AVX2 row and stays with SSE2.
    tryVariant(SAD_MULTI_VARIANT_SSE2, 0);
    tryVariant(SAD_MULTI_VARIANT_AVX2, CPU_FEATURE_AVX2);
    return chosen->kernel;
}

} // namespace qn
