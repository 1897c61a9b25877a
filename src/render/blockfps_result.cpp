/*
 * Blends one block of an output frame, sample by sample, from four source blocks b, f, n, p and
 * three byte masks. selectBlockFpsResultKernel picks a kernel by sample depth and CPU; the two
 * plain entry points here only fix the sample type and pass on to one template. That template
 * turns the time into two weights, then hands a per-mode formula to a shared pixel loop. No state
 * is kept between calls, so blocks can be built in any order.
 */
#include "render/blockfps_result.h"

#include <cstring>

#include "CPU/cpu.h"
#include "kernels/sample_access.h"

namespace qn {

namespace {

// Everything in unsigned 32 bits: the largest intermediate is
// 65535 x 255 + 255, and no result exceeds the largest sample.
inline uint32_t median3(uint32_t a, uint32_t b, uint32_t c) noexcept {
    // Clamps c to the range spanned by a and b: for 10, 50 and 30, lo is 10, hi is 50, m is 30 and
    // the result 30; with c = 5, m is 5 and lo wins with 10.
    const uint32_t lo = a < b ? a : b, hi = a < b ? b : a;
    const uint32_t m = hi < c ? hi : c;
    return lo > m ? lo : m;
}

// Read positions at the start of the current row. They are byte pointers even for 16-bit samples,
// because pitches count bytes.
struct Row {
    const uint8_t *b, *f, *n, *p, *mb, *mf, *mc;
};

// One loop per mode, so the per-sample body has no branch on the mode and
// the compiler can widen it.
template <typename T, typename Op>
void forEachSample(uint8_t *dst, int32_t dstPitch, Row r, const int32_t pitch[5], int32_t width, int32_t height,
                   Op op) noexcept {
    // Source and target offsets scale by the sample size, but masks are indexed by x alone: they
    // hold one byte per sample at every depth.
    constexpr int s = sizeof(T);
    for (int32_t y = 0; y < height; y++) {
        for (int32_t x = 0; x < width; x++) {
            const T v = static_cast<T>(op(loadSample<T>(r.b + s * x), loadSample<T>(r.f + s * x),
                                          loadSample<T>(r.n + s * x), loadSample<T>(r.p + s * x), r.mb[x], r.mf[x],
                                          r.mc[x]));
            // 16-bit samples may sit at any address the caller gives.
            std::memcpy(dst + s * x, &v, sizeof v);
        }
        dst += dstPitch;
        r.b += pitch[0];
        r.f += pitch[1];
        r.n += pitch[2];
        r.p += pitch[3];
        r.mb += pitch[4];
        r.mf += pitch[4];
        r.mc += pitch[4];
    }
}

template <typename T>
void blockFpsResult(uint8_t *dst, int32_t dstPitch, const uint8_t *b, int32_t bPitch, const uint8_t *f,
                    int32_t fPitch, const uint8_t *n, int32_t nPitch, const uint8_t *p, int32_t pPitch,
                    const uint8_t *maskB, int32_t maskPitch, const uint8_t *maskF, const uint8_t *maskC,
                    int32_t width, int32_t height, int32_t time256, int32_t mode, int32_t bitsPerSample) noexcept {
    // The weights add up to 256, so >> 8 restores the sample range. time256 must lie in 0..256, or
    // it wraps. t weighs b and n, it weighs f and p: with t = 64, B = 100 and F = 200, mode 0
    // gives (6400 + 38400) >> 8 = 175.
    const uint32_t t = static_cast<uint32_t>(time256), it = 256 - t;
    const int32_t pitch[5] = {bPitch, fPitch, nPitch, pPitch, maskPitch};
    // Modes that read no mask still walk mask pointers; point them at a
    // source row so nothing outside the caller's blocks is touched.
    const bool masks = mode >= 3 && mode <= 8;
    const int32_t pitchNoMask[5] = {bPitch, fPitch, nPitch, pPitch, bPitch};
    const Row r{b, f, n, p, masks ? maskB : b, masks ? maskF : b, masks ? maskC : b};
    const int32_t *pp = masks ? pitch : pitchNoMask;
    // Each mask pulls its own sample towards the opposite one before the time blend. With mB = 255
    // and mF = 0, B = 100 and F = 200, both sb and sf become 200, so F alone remains at any t.
    // Adding 255 before the shift keeps 8-bit values exact at mask 0 and 255.
    auto swapped = [t, it](uint32_t B, uint32_t F, uint32_t mB, uint32_t mF) {
        const uint32_t sb = (F * mB + B * (255 - mB) + 255) >> 8;
        const uint32_t sf = (B * mF + F * (255 - mF) + 255) >> 8;
        return (sb * t + sf * it) >> 8;
    };
    switch (static_cast<uint32_t>(mode)) {
    case 0:
        forEachSample<T>(dst, dstPitch, r, pp, width, height,
                         [t, it](uint32_t B, uint32_t F, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
                             return (B * t + F * it) >> 8;
                         });
        break;
    case 1:
        // The b/f blend is held between p and n: a blend of 90 with P = 50 and N = 60 yields 60.
        forEachSample<T>(dst, dstPitch, r, pp, width, height,
                         [t, it](uint32_t B, uint32_t F, uint32_t N, uint32_t P, uint32_t, uint32_t, uint32_t) {
                             return median3(P, N, (B * t + F * it) >> 8);
                         });
        break;
    case 2:
        // The reverse of mode 1: the n/p blend is held between b and f.
        forEachSample<T>(dst, dstPitch, r, pp, width, height,
                         [t, it](uint32_t B, uint32_t F, uint32_t N, uint32_t P, uint32_t, uint32_t, uint32_t) {
                             return median3(B, F, (N * t + P * it) >> 8);
                         });
        break;
    case 3:
    case 6:
        forEachSample<T>(dst, dstPitch, r, pp, width, height,
                         [swapped](uint32_t B, uint32_t F, uint32_t, uint32_t, uint32_t mB, uint32_t mF, uint32_t) {
                             return swapped(B, F, mB, mF);
                         });
        break;
    // C fades from the masked b/f blend at 0 to the plain n/p time blend at 255.
    case 4:
    case 7:
        forEachSample<T>(dst, dstPitch, r, pp, width, height,
                         [swapped, t, it](uint32_t B, uint32_t F, uint32_t N, uint32_t P, uint32_t mB, uint32_t mF,
                                          uint32_t C) {
                             const uint32_t s = (N * t + P * it + 255) >> 8;
                             return (s * C + swapped(B, F, mB, mF) * (255 - C) + 255) >> 8;
                         });
        break;
    case 5:
    case 8: {
        // Shows the mask itself, raised to the sample depth: 255 becomes 1020 at 10 bits. The
        // depth must be at least 8, since a negative shift count would wrap.
        const uint32_t shift = static_cast<uint32_t>(bitsPerSample - 8);
        forEachSample<T>(dst, dstPitch, r, pp, width, height,
                         [shift](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t C) {
                             return C << shift;
                         });
        break;
    }
    // An unknown mode writes nothing, so dst keeps its old contents.
    default:
        break;
    }
}

} // namespace

// The unnamed last parameter keeps the signature equal to the 16-bit kernel's; the depth is always
// 8 here.
void blockFpsResult8(uint8_t *dst, int32_t dstPitch, const uint8_t *b, int32_t bPitch, const uint8_t *f,
                     int32_t fPitch, const uint8_t *n, int32_t nPitch, const uint8_t *p, int32_t pPitch,
                     const uint8_t *maskB, int32_t maskPitch, const uint8_t *maskF, const uint8_t *maskC,
                     int32_t width, int32_t height, int32_t time256, int32_t mode, int32_t) noexcept {
    blockFpsResult<uint8_t>(dst, dstPitch, b, bPitch, f, fPitch, n, nPitch, p, pPitch, maskB, maskPitch, maskF,
                            maskC, width, height, time256, mode, 8);
}

// Pitches are still in bytes. bitsPerSample matters only to modes 5 and 8.
void blockFpsResult16(uint8_t *dst, int32_t dstPitch, const uint8_t *b, int32_t bPitch, const uint8_t *f,
                      int32_t fPitch, const uint8_t *n, int32_t nPitch, const uint8_t *p, int32_t pPitch,
                      const uint8_t *maskB, int32_t maskPitch, const uint8_t *maskF, const uint8_t *maskC,
                      int32_t width, int32_t height, int32_t time256, int32_t mode, int32_t bitsPerSample) noexcept {
    blockFpsResult<uint16_t>(dst, dstPitch, b, bPitch, f, fPitch, n, nPitch, p, pPitch, maskB, maskPitch, maskF,
                             maskC, width, height, time256, mode, bitsPerSample);
}

// A zero opt forces the plain kernels whatever the CPU offers. Every depth other than 8 gets a
// 16-bit kernel, so 10-bit samples must be stored in two bytes.
BlockFpsResultKernel selectBlockFpsResultKernel(int bitsPerSample, int opt) noexcept {
    const bool avx2 = opt && (g_cpuFeatures & CPU_FEATURE_AVX2);
    if (bitsPerSample == 8)
        return avx2 ? blockFpsResult8Avx2 : blockFpsResult8;
    return avx2 ? blockFpsResult16Avx2 : blockFpsResult16;
}

} // namespace qn
