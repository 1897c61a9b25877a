// Portable luma-sum kernels, their table and map, and the selector.
#include "kernels/luma_sum.h"

#include "kernels/sample_access.h"

namespace qn {

namespace {

// Adds up the samples of a fixed-size block, and maps block size, sample width and variant to the
// kernel that does it. One size list drives it all: it stamps out the named portable functions and
// the rows that fill both the lookup table and the named listing. selectLumaSumKernel searches the
// map built from that table, so a size added to the list also needs an SSE2 kernel.
template <typename Pixel, int W, int H>
uint32_t lumaSumPortable(const uint8_t *src, intptr_t pitch) noexcept {
    // The largest case still fits 32 bits: 128 * 128 * 65535 = 1073725440.
    uint32_t sum = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x)
            sum += loadSample<Pixel>(src + x * sizeof(Pixel));
        src += pitch;
    }
    return sum;
}

} // namespace

#define QN_LUMASUM_DEFINE(w, h)                                                                               \
    uint32_t lumaSum##w##x##h##u8(const uint8_t *s, intptr_t p) noexcept {                                    \
        return lumaSumPortable<uint8_t, w, h>(s, p);                                                         \
    }                                                                                                         \
    uint32_t lumaSum##w##x##h##u16(const uint8_t *s, intptr_t p) noexcept {                                   \
        return lumaSumPortable<uint16_t, w, h>(s, p);                                                        \
    }
QN_LUMASUM_SIZES(QN_LUMASUM_DEFINE)

namespace {

#define QN_LUMASUM_ROW_PORTABLE(w, h)                                                                         \
    QN_ROW(kernelKey(w, h, 8, LUMASUM_VARIANT_PORTABLE), lumaSum##w##x##h##u8, "lumaSum" #w "x" #h "u8")      \
    QN_ROW(kernelKey(w, h, 16, LUMASUM_VARIANT_PORTABLE), lumaSum##w##x##h##u16, "lumaSum" #w "x" #h "u16")
#define QN_LUMASUM_ROW_SSE2(w, h)                                                                             \
    QN_ROW(kernelKey(w, h, 8, LUMASUM_VARIANT_SSE2), lumaSum##w##x##h##u8Sse2, "lumaSum" #w "x" #h "u8Sse2")
// QN_ROW is expanded only where this list is used, so each table below defines it first to keep
// just the fields it stores.
#define QN_LUMASUM_ROWS QN_LUMASUM_SIZES(QN_LUMASUM_ROW_PORTABLE) QN_LUMASUM_SIZES(QN_LUMASUM_ROW_SSE2)

#define QN_ROW(key, fn, name) {key, fn},
constexpr KernelEntry<LumaSumKernel> lumaSumKernelTable[] = {QN_LUMASUM_ROWS};
#undef QN_ROW
#define QN_ROW(key, fn, name) {key, fn, name},
constexpr LumaSumKernelRow lumaSumRows[] = {QN_LUMASUM_ROWS};
#undef QN_ROW

// 12 sizes with three kernels each: portable 8-bit, portable 16-bit and SSE2 8-bit.
static_assert(std::size(lumaSumKernelTable) == 36);

} // namespace

// constinit demands a compile-time build, so the map is ready before any dynamic initialiser runs.
constinit const KernelMap<LumaSumKernel> g_lumaSumKernelMap = makeKernelMap<lumaSumKernelTable>();

std::span<const LumaSumKernelRow> lumaSumKernelRows() noexcept { return lumaSumRows; }

// With opt set, 16x16 at 8 bits gives lumaSum16x16u8Sse2, while at 16 bits it stays
// lumaSum16x16u16 because the table has no 16-bit SSE2 row.
LumaSumKernel selectLumaSumKernel(uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample,
                                  int opt) noexcept {
    KernelSelection<LumaSumKernel> s(g_lumaSumKernelMap, blockWidth, blockHeight, bitsPerSample);
    if (opt) // tries nothing when there is no portable kernel: the result stays null
        s.tryVariant(g_lumaSumKernelMap, LUMASUM_VARIANT_SSE2);
    return s.kernel;
}

} // namespace qn
