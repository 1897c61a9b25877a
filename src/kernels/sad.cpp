// Portable SAD kernels, the SAD kernel tables and maps, and the selectors.
#include "kernels/sad.h"

#include "CPU/cpu.h"
#include "kernels/sample_access.h"

namespace qn {

namespace {

// Computes the sum of absolute differences of two fixed-size blocks, and chooses among portable
// and vector kernels for a given size, sample width and CPU. Size lists generate the portable
// functions and the table rows; each row list is expanded twice, once into the table a map is
// built from and once into a listing with names and caller requirements. selectSadKernel starts
// from the portable kernel in the main map, lets vector variants replace it, and consults the
// separate AVX2 map last.
template <typename Pixel, int W, int H>
uint32_t sadPortable(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) noexcept {
    // Cannot overflow: the largest block gives at most 128 * 128 * 65535 = 1073725440.
    uint32_t sum = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // Signed 32-bit values hold any 16-bit sample, and the larger minus the smaller is
            // never negative, so the cast to unsigned keeps the difference intact.
            const int32_t a = static_cast<int32_t>(loadSample<Pixel>(src + x * sizeof(Pixel)));
            const int32_t b = static_cast<int32_t>(loadSample<Pixel>(ref + x * sizeof(Pixel)));
            sum += static_cast<uint32_t>(a > b ? a - b : b - a);
        }
        src += srcPitch;
        ref += refPitch;
    }
    return sum;
}

} // namespace

#define QN_SAD_DEFINE_PORTABLE(w, h)                                                                          \
    uint32_t sad##w##x##h##u8(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {       \
        return sadPortable<uint8_t, w, h>(s, sp, r, rp);                                                     \
    }                                                                                                         \
    uint32_t sad##w##x##h##u16(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {      \
        return sadPortable<uint16_t, w, h>(s, sp, r, rp);                                                    \
    }
QN_SAD_SIZES(QN_SAD_DEFINE_PORTABLE)

namespace {

// Every row once, written through QN_ROW(key, kernel, name, needs) so that the
// map's table and the described rows come from one list.
#define QN_SAD_ROW_PORTABLE(w, h)                                                                             \
    QN_ROW(kernelKey(w, h, 8, SAD_VARIANT_PORTABLE), sad##w##x##h##u8, "sad" #w "x" #h "u8", 0)               \
    QN_ROW(kernelKey(w, h, 16, SAD_VARIANT_PORTABLE), sad##w##x##h##u16, "sad" #w "x" #h "u16", 0)
// A one-row kernel (8x1, 16x1) has no next row to step to, so it reads neither pitch. The size
// list leaves out 16x8 and 16x16, whose 8-bit SSE2 keys belong to the hand-written aligned
// kernels. It also lacks 2x2, 2x4 and 8x16, which have only portable 8-bit kernels.
#define QN_SAD_ROW_SSE2_U8(w, h)                                                                              \
    QN_ROW(kernelKey(w, h, 8, SAD_VARIANT_SSE2), sad##w##x##h##u8Sse2, "sad" #w "x" #h "u8Sse2",              \
           (h == 1 ? KERNEL_PACKED_SRC | KERNEL_READS_NO_PITCH : KERNEL_PACKED_SRC))
#define QN_SAD_ROW_SSE2_U16(w, h)                                                                             \
    QN_ROW(kernelKey(w, h, 16, SAD_VARIANT_SSE2), sad##w##x##h##u16Sse2, "sad" #w "x" #h "u16Sse2", 0)
// These rows use variant 0, the same keys as the portable 8-bit kernels, so they must stay in a
// map of their own: in the main table, 16x16 at 8 bits would name two different functions.
#define QN_SAD_ROW_AVX2(w, h)                                                                                 \
    QN_ROW(kernelKey(w, h, 8, SAD_VARIANT_PORTABLE), sad##w##x##h##Avx2, "sad" #w "x" #h "Avx2", KERNEL_PACKED_SRC)

// The variant-1 kernels are written with XMM registers: they leave no MMX
// state behind.
#define QN_SAD_ROWS                                                                                           \
    QN_SAD_SIZES(QN_SAD_ROW_PORTABLE)                                                                         \
    QN_ROW(kernelKey(4, 4, 8, SAD_VARIANT_MMX2), sad4x4Mmx2, "sad4x4Mmx2", 0)                                 \
    QN_ROW(kernelKey(4, 8, 8, SAD_VARIANT_MMX2), sad4x8Mmx2, "sad4x8Mmx2", 0)                                 \
    QN_ROW(kernelKey(16, 8, 8, SAD_VARIANT_SSE2), sad16x8Sse2, "sad16x8Sse2", KERNEL_ALIGNED_SRC)             \
    QN_ROW(kernelKey(16, 16, 8, SAD_VARIANT_SSE2), sad16x16Sse2, "sad16x16Sse2", KERNEL_ALIGNED_SRC)          \
    QN_ROW(kernelKey(16, 8, 8, SAD_VARIANT_SSE3), sad16x8Sse3, "sad16x8Sse3", KERNEL_ALIGNED_SRC)             \
    QN_ROW(kernelKey(16, 16, 8, SAD_VARIANT_SSE3), sad16x16Sse3, "sad16x16Sse3", KERNEL_ALIGNED_SRC)          \
    QN_ROW(kernelKey(16, 8, 8, SAD_VARIANT_LINESPLIT), sad16x8LineSplitSsse3, "sad16x8LineSplitSsse3",        \
           KERNEL_ALIGNED_SRC)                                                                                \
    QN_ROW(kernelKey(16, 16, 8, SAD_VARIANT_LINESPLIT), sad16x16LineSplitSsse3, "sad16x16LineSplitSsse3",     \
           KERNEL_ALIGNED_SRC)                                                                                \
    QN_SAD_SSE2_U8_SIZES(QN_SAD_ROW_SSE2_U8)                                                                  \
    QN_SAD_SIZES(QN_SAD_ROW_SSE2_U16)

#define QN_SAD_ROWS_AVX2                                                                                      \
    /* the 16x4 row is listed twice, with one kernel */                                                    \
    QN_ROW(kernelKey(16, 4, 8, 0), sad16x4Avx2, "sad16x4Avx2", KERNEL_PACKED_SRC)                             \
    QN_SAD_AVX2_SIZES(QN_SAD_ROW_AVX2)

// The lookup tables keep only key and function; the requirements survive in the row listings
// alone.
#define QN_ROW(key, fn, name, needs) {key, fn},
constexpr KernelEntry<SadKernel> sadKernelTable[] = {QN_SAD_ROWS};
constexpr KernelEntry<SadKernel> sadKernelTableAvx2[] = {QN_SAD_ROWS_AVX2};
#undef QN_ROW
#define QN_ROW(key, fn, name, needs) {key, fn, name, static_cast<uint32_t>(needs)},
constexpr SadKernelRow sadRows[] = {QN_SAD_ROWS};
constexpr SadKernelRow sadRowsAvx2[] = {QN_SAD_ROWS_AVX2};
#undef QN_ROW

// 27 sizes give 54 portable and 27 16-bit SSE2 rows; 20 packed 8-bit SSE2 rows and 8 hand-written
// ones make 109.
static_assert(std::size(sadKernelTable) == 109);
// The 16 listed sizes plus the repeated 16x4 row.
static_assert(std::size(sadKernelTableAvx2) == 17);

} // namespace

constinit const KernelMap<SadKernel> g_sadKernelMap = makeKernelMap<sadKernelTable>();
constinit const KernelMap<SadKernel> g_sadKernelMapAvx2 = makeKernelMap<sadKernelTableAvx2>();

std::span<const SadKernelRow> sadKernelRows() noexcept { return sadRows; }
std::span<const SadKernelRow> sadKernelRowsAvx2() noexcept { return sadRowsAvx2; }

// The returned pointer says nothing about what the kernel requires. At 8 bits and 16x16,
// sad16x16Sse2 wants an aligned first block and sad16x16Avx2 a packed one, while the portable
// kernel does read srcPitch. A first block that is 16-byte aligned and packed, with srcPitch equal
// to the width, suits all three.
SadKernel selectSadKernel(uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample, int opt,
                          uint32_t cpuFeatures) noexcept {
    KernelSelection<SadKernel> s(g_sadKernelMap, blockWidth, blockHeight, bitsPerSample);
    // A size absent from the main map ends here, before the AVX2 map is consulted.
    if (!s.kernel || !opt)
        return s.kernel; // null for a size without a portable kernel
    // Order decides the result, since a later match replaces an earlier one: 16x16 at 8 bits moves
    // from the SSE2 kernel to the SSE3 one where the CPU has it. MMX2 and SSE2 are tried on opt
    // alone, without a feature test.
    s.tryVariant(g_sadKernelMap, SAD_VARIANT_MMX2)
        .tryVariant(g_sadKernelMap, SAD_VARIANT_CACHELINE, cpuFeatures, CPU_FEATURE_CACHELINE_64)
        .tryVariant(g_sadKernelMap, SAD_VARIANT_SSE2)
        .tryVariant(g_sadKernelMap, SAD_VARIANT_SSE3, cpuFeatures, CPU_FEATURE_SSE3)
        .tryVariant(g_sadKernelMap, SAD_VARIANT_LINESPLIT, cpuFeatures, X264_CPU_SSSE3 | CPU_FEATURE_CACHELINE_64);
    if (cpuFeatures & CPU_FEATURE_AVX2) {
        // Replaces the choice only on a hit, so 8x8 or 16-bit blocks keep the kernel found above.
        if (SadKernel k = findSadKernelAvx2(blockWidth, blockHeight, bitsPerSample))
            s.kernel = k;
    }
    return s.kernel;
}

SadKernel findSadKernelAvx2(uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample) noexcept {
    // Key fields are 8 bits wide, so an oversized value would spill into its neighbour: a height
    // of 256 shifted left by 16 sets the lowest bit of the width field and would look up another
    // size.
    if (!kernelKeyFits(blockWidth, blockHeight, bitsPerSample))
        return nullptr;
    return g_sadKernelMapAvx2.find(kernelKey(blockWidth, blockHeight, bitsPerSample, 0));
}

} // namespace qn
