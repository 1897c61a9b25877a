// Portable SATD kernels, the SATD kernel table and map, and the selector.
//
// The portable kernels transform two 4x4 sub-blocks at once: a packed word
// carries one value of each in two signed fields (16-bit fields in a 32-bit
// word for 8-bit samples, 32-bit fields in a 64-bit word for 16-bit samples).
// Word arithmetic wraps; every coefficient stays inside its field's signed
// range, so the fields never disturb each other beyond a borrow, which the
// absolute-value step undoes.
#include "kernels/satd.h"

#include "CPU/cpu.h"
#include "kernels/sample_access.h"

namespace qn {

namespace {

// Left undefined, so a Pixel type other than the two specialized below fails to compile.
template <typename Pixel>
struct SatdWord;
template <>
struct SatdWord<uint8_t> {
    using Word = uint32_t;
    using Signed = int32_t;
    // A 4x4 coefficient sums 16 differences, so its magnitude is at most 16 * 255 = 4080, which
    // fits a signed 16-bit field.
    static constexpr int F = 16;
};
template <>
struct SatdWord<uint16_t> {
    using Word = uint64_t;
    using Signed = int64_t;
    // With 16-bit samples a coefficient can reach 16 * 65535 = 1048560, too large for 16 bits,
    // hence the wider field and word.
    static constexpr int F = 32;
};

// Adds the two values rather than joining their bits, so a negative lo borrows one from the upper
// field. For 8-bit samples, lo = -1 and hi = 2 give 0xFFFFFFFF + 0x00020000 = 0x0001FFFF. Sums and
// differences of such words remain correct for both fields.
template <typename Pixel>
inline typename SatdWord<Pixel>::Word packFields(int32_t lo, int32_t hi) noexcept {
    using W = SatdWord<Pixel>;
    using Word = typename W::Word;
    using Signed = typename W::Signed;
    return static_cast<Word>(static_cast<Signed>(lo)) + (static_cast<Word>(static_cast<Signed>(hi)) << W::F);
}

// Absolute value of both fields in place.
template <typename Pixel>
inline typename SatdWord<Pixel>::Word absFields(typename SatdWord<Pixel>::Word v) noexcept {
    using W = SatdWord<Pixel>;
    using Word = typename W::Word;
    // The constant has the word's own type because a plain int could not be shifted by 32 for
    // 16-bit samples.
    constexpr Word one = 1;
    // Picks out each field's sign bit and multiplies it into a full field of ones, so s is all
    // ones under negative fields and zero elsewhere.
    const Word s = ((v >> (W::F - 1)) & ((one << W::F) + 1)) * ((one << W::F) - 1);
    // Adding s and flipping by s negates the negative fields, and the carry out of the lower one
    // pays back its borrow. With v = 0x0001FFFF, s is 0x0000FFFF, v + s is 0x0002FFFE and the
    // result is 0x00020001, that is 2 and 1.
    return (v + s) ^ s;
}

// Expects sums of absolute values, so both fields are read as unsigned. The 16 coefficients of a
// 4x4 block all have the same parity, which makes their sum even, and the final shift loses
// nothing.
template <typename Pixel>
inline uint32_t fieldSumHalved(typename SatdWord<Pixel>::Word sum) noexcept {
    using W = SatdWord<Pixel>;
    using Word = typename W::Word;
    constexpr Word mask = (Word(1) << W::F) - 1;
    return static_cast<uint32_t>(((sum & mask) + (sum >> W::F)) >> 1);
}

// x counts samples, not bytes. The result is signed, from -255 to 255 for 8-bit samples.
template <typename Pixel>
inline int32_t diffAt(const uint8_t *src, const uint8_t *ref, int x) noexcept {
    return static_cast<int32_t>(loadSample<Pixel>(src + x * sizeof(Pixel))) -
           static_cast<int32_t>(loadSample<Pixel>(ref + x * sizeof(Pixel)));
}

// Four-point Hadamard transform in place, applied to both packed fields at once. Inputs 5, 3, 2, 1
// become 11, 3, 5, 1. The output order is of no consequence to the callers, which only add up
// absolute values.
template <typename Word>
inline void butterfly4(Word &a, Word &b, Word &c, Word &d) noexcept {
    // All four inputs are read into locals first, since the assignments below overwrite them.
    const Word s0 = a + b, d0 = a - b, s1 = c + d, d1 = c - d;
    a = s0 + s1;
    b = d0 + d1;
    c = s0 - s1;
    d = d0 - d1;
}

// One 8x4 tile: the 4x4 sub-blocks of columns 0..3 and 4..7, halved.
template <typename Pixel>
inline uint32_t satdTile8x4(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) noexcept {
    using Word = typename SatdWord<Pixel>::Word;
    Word w[4][4];
    for (int y = 0; y < 4; ++y) {
        // Column x goes into the lower field and column x + 4 into the upper, so each row of four
        // words holds eight differences.
        for (int x = 0; x < 4; ++x)
            w[y][x] = packFields<Pixel>(diffAt<Pixel>(src, ref, x), diffAt<Pixel>(src, ref, x + 4));
        // Horizontal pass, done per row while its differences are at hand; the vertical pass has
        // to wait until all four rows are stored.
        butterfly4(w[y][0], w[y][1], w[y][2], w[y][3]);
        src += srcPitch;
        ref += refPitch;
    }
    Word sum = 0;
    for (int x = 0; x < 4; ++x) {
        butterfly4(w[0][x], w[1][x], w[2][x], w[3][x]);
        // Each field collects 16 absolute values, at most 16 * 4080 = 65280 for 8-bit samples, so
        // the lower sum cannot carry into the upper one.
        sum += absFields<Pixel>(w[0][x]) + absFields<Pixel>(w[1][x]) + absFields<Pixel>(w[2][x]) +
               absFields<Pixel>(w[3][x]);
    }
    return fieldSumHalved<Pixel>(sum);
}

// 4x4: per row, P carries (d0 + d1, d0 - d1) and Q (d2 + d3, d2 - d3), so
// P + Q and P - Q hold the four horizontal coefficients.
template <typename Pixel>
uint32_t satd4x4Portable(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) noexcept {
    using Word = typename SatdWord<Pixel>::Word;
    // u and v each hold two horizontal coefficients per row, so here both fields belong to the
    // same 4x4 block, unlike in the 8x4 tile.
    Word u[4], v[4];
    for (int y = 0; y < 4; ++y) {
        const int32_t d0 = diffAt<Pixel>(src, ref, 0), d1 = diffAt<Pixel>(src, ref, 1);
        const int32_t d2 = diffAt<Pixel>(src, ref, 2), d3 = diffAt<Pixel>(src, ref, 3);
        // The first horizontal stage is done on plain integers before packing; sums of two 8-bit
        // differences stay within -510 to 510 and fit the field.
        const Word p = packFields<Pixel>(d0 + d1, d0 - d1);
        const Word q = packFields<Pixel>(d2 + d3, d2 - d3);
        u[y] = p + q;
        v[y] = p - q;
        src += srcPitch;
        ref += refPitch;
    }
    // Vertical pass. Two calls cover all four columns because every word carries two of them.
    butterfly4(u[0], u[1], u[2], u[3]);
    butterfly4(v[0], v[1], v[2], v[3]);
    Word sum = 0;
    for (int y = 0; y < 4; ++y)
        sum += absFields<Pixel>(u[y]) + absFields<Pixel>(v[y]);
    // Each field has summed 8 of the 16 coefficients; adding the fields completes the block before
    // it is halved.
    return fieldSumHalved<Pixel>(sum);
}

template <typename Pixel, int W, int H>
uint32_t satdPortable(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) noexcept {
    // The tile below is 8 samples wide and would read past a 4-wide block, so 4x4 has its own
    // kernel and any other 4-wide size is refused at compile time.
    if constexpr (W == 4) {
        static_assert(H == 4);
        return satd4x4Portable<Pixel>(src, srcPitch, ref, refPitch);
    } else {
        uint32_t total = 0;
        // Covers the block in 8x4 tiles: 16x8 takes two rows of two tiles. The tiles' halves are
        // exact, so their total equals half of the whole sum.
        for (int y = 0; y < H; y += 4) {
#pragma GCC unroll 16
            for (int x = 0; x < W; x += 8)
                total += satdTile8x4<Pixel>(src + x * sizeof(Pixel), srcPitch, ref + x * sizeof(Pixel), refPitch);
            // The tile function advances only its own copies of the pointers, so the step of four
            // rows is made here.
            src += 4 * srcPitch;
            ref += 4 * refPitch;
        }
        return total;
    }
}

} // namespace

// Defines the external functions declared in the header, one per sample width: size 8x4 gives
// satd8x4u8 and satd8x4u16.
#define QN_SATD_DEFINE_PORTABLE(w, h)                                                                         \
    uint32_t satd##w##x##h##u8(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {      \
        return satdPortable<uint8_t, w, h>(s, sp, r, rp);                                                    \
    }                                                                                                         \
    uint32_t satd##w##x##h##u16(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {     \
        return satdPortable<uint16_t, w, h>(s, sp, r, rp);                                                   \
    }
QN_SATD_SIZES(QN_SATD_DEFINE_PORTABLE)

namespace {

#define QN_SATD_ROW_PORTABLE(w, h)                                                                            \
    QN_ROW(kernelKey(w, h, 8, SATD_VARIANT_PORTABLE), satd##w##x##h##u8, "satd" #w "x" #h "u8")              \
    QN_ROW(kernelKey(w, h, 16, SATD_VARIANT_PORTABLE), satd##w##x##h##u16, "satd" #w "x" #h "u16")
// The key is fixed to 8 bits per sample. A lookup for 16-bit samples therefore finds no vector
// row.
#define QN_SATD_ROW_ISA(w, h, isa, variant)                                                                   \
    QN_ROW(kernelKey(w, h, 8, variant), satd##w##x##h##isa, "satd" #w "x" #h #isa)
// The five sizes up to 16x16, for the families that have all of them. SSE2 lacks 4x4, which MMX2
// supplies, and AVX2 lacks both 4x4 and 8x4, so those rows are written out singly.
#define QN_SATD_ROWS_SMALL(isa, variant)                                                                      \
    QN_SATD_ROW_ISA(4, 4, isa, variant) QN_SATD_ROW_ISA(8, 4, isa, variant) QN_SATD_ROW_ISA(8, 8, isa, variant) \
        QN_SATD_ROW_ISA(16, 8, isa, variant) QN_SATD_ROW_ISA(16, 16, isa, variant)
#define QN_SATD_ROWS_COMPOSITE(isa, variant)                                                                  \
    QN_SATD_ROW_ISA(32, 16, isa, variant) QN_SATD_ROW_ISA(32, 32, isa, variant)                               \
        QN_SATD_ROW_ISA(64, 32, isa, variant) QN_SATD_ROW_ISA(64, 64, isa, variant)                           \
            QN_SATD_ROW_ISA(128, 64, isa, variant) QN_SATD_ROW_ISA(128, 128, isa, variant)

// satd4x4Mmx2 is written with XMM registers and leaves no MMX state behind.
#define QN_SATD_ROWS                                                                                          \
    QN_SATD_SIZES(QN_SATD_ROW_PORTABLE)                                                                       \
    QN_SATD_ROWS_SMALL(Ssse3, SATD_VARIANT_SSSE3)                                                             \
    QN_SATD_ROWS_SMALL(Sse4, SATD_VARIANT_SSE4)                                                               \
    QN_SATD_ROWS_SMALL(Avx, SATD_VARIANT_AVX)                                                                 \
    QN_SATD_ROWS_SMALL(Xop, SATD_VARIANT_XOP)                                                                 \
    QN_SATD_ROW_ISA(4, 4, Mmx2, SATD_VARIANT_MMX2)                                                            \
    QN_SATD_ROW_ISA(8, 4, Sse2, SATD_VARIANT_SSE2)                                                            \
    QN_SATD_ROW_ISA(8, 8, Sse2, SATD_VARIANT_SSE2)                                                            \
    QN_SATD_ROW_ISA(16, 8, Sse2, SATD_VARIANT_SSE2)                                                           \
    QN_SATD_ROW_ISA(16, 16, Sse2, SATD_VARIANT_SSE2)                                                          \
    QN_SATD_ROW_ISA(8, 8, Avx2, SATD_VARIANT_AVX2)                                                            \
    QN_SATD_ROW_ISA(16, 8, Avx2, SATD_VARIANT_AVX2)                                                           \
    QN_SATD_ROW_ISA(16, 16, Avx2, SATD_VARIANT_AVX2)                                                          \
    QN_SATD_ROWS_COMPOSITE(Sse2, SATD_VARIANT_SSE2)                                                           \
    QN_SATD_ROWS_COMPOSITE(Ssse3, SATD_VARIANT_SSSE3)                                                         \
    QN_SATD_ROWS_COMPOSITE(Sse4, SATD_VARIANT_SSE4)                                                           \
    QN_SATD_ROWS_COMPOSITE(Avx, SATD_VARIANT_AVX)                                                             \
    QN_SATD_ROWS_COMPOSITE(Xop, SATD_VARIANT_XOP)                                                             \
    QN_SATD_ROWS_COMPOSITE(Avx2, SATD_VARIANT_AVX2)

// The row list is expanded twice, first as key and function pairs for the map, then with names and
// a needs value of 0 for every kernel.
#define QN_ROW(key, fn, name) {key, fn},
constexpr KernelEntry<SatdKernel> satdKernelTable[] = {QN_SATD_ROWS};
#undef QN_ROW
#define QN_ROW(key, fn, name) {key, fn, name, 0},
constexpr SatdKernelRow satdRows[] = {QN_SATD_ROWS};
#undef QN_ROW

// 22 portable rows, 4 * 5 small ones, 1 MMX2, 4 SSE2, 3 AVX2 and 6 * 6 composite ones make 86.
// Adding or removing a kernel means changing this number.
static_assert(std::size(satdKernelTable) == 86);

} // namespace

// Built at compile time from the table, so it is ready before any dynamic initializer runs.
constinit const KernelMap<SatdKernel> g_satdKernelMap = makeKernelMap<satdKernelTable>();

std::span<const SatdKernelRow> satdKernelRows() noexcept { return satdRows; }

SatdKernel selectSatdKernel(uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample, int opt,
                            uint32_t cpuFeatures) noexcept {
    KernelSelection<SatdKernel> s(g_satdKernelMap, blockWidth, blockHeight, bitsPerSample);
    // With opt clear the choice ends here, whatever the CPU features are.
    if (!s.kernel || !opt)
        return s.kernel; // null for a size without a portable kernel
    // The order is the preference, since a later hit replaces an earlier one. MMX2 and SSE2 are
    // tried without a feature test. For 8x4 there is no AVX2 row, so a CPU with AVX and AVX2 but
    // no XOP ends with the AVX kernel.
    s.tryVariant(g_satdKernelMap, SATD_VARIANT_MMX2)
        .tryVariant(g_satdKernelMap, SATD_VARIANT_SSE2)
        .tryVariant(g_satdKernelMap, SATD_VARIANT_SSSE3, cpuFeatures, X264_CPU_SSSE3)
        .tryVariant(g_satdKernelMap, SATD_VARIANT_SSE4, cpuFeatures, X264_CPU_SSE4)
        .tryVariant(g_satdKernelMap, SATD_VARIANT_AVX, cpuFeatures, CPU_FEATURE_AVX)
        .tryVariant(g_satdKernelMap, SATD_VARIANT_XOP, cpuFeatures, CPU_FEATURE_XOP)
        .tryVariant(g_satdKernelMap, SATD_VARIANT_AVX2, cpuFeatures, CPU_FEATURE_AVX2);
    return s.kernel;
}

} // namespace qn
