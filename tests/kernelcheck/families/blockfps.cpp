// BlockFPS block results: the AVX2 routines against the portable ones, mode by
// mode, at both sample widths. Per case the run
// picks the time (often 128, at the bounds 1 and 255 for extreme data) and,
// for 16-bit samples, the bit depth that modes 5 and 8 scale by. The three
// masks share one pitch in the call: they are one buffer of three blocks
// stacked (backward, forward, combined).
//
// Key: width x height, bits, variant = mode | avx2 << 4.
#include "kernelcheck/kernelcheck.h"
#include "render/blockfps_result.h"

namespace {

using namespace qn;

constexpr uint32_t kAvx2 = 16;

kc::Shape shape(uint32_t key) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const kc::Elem pixel = kernelKeyBits(key) == 16 ? kc::Elem::U16 : kc::Elem::U8;
    kc::Shape s;
    s.buffers.push_back(kc::out(pixel, w, h));
    for (int i = 0; i < 4; i++) // B, F, N, P
        s.buffers.push_back(kc::in(pixel, w, h));
    s.buffers.push_back(kc::in(kc::Elem::U8, w, 3 * h)); // the masks
    return s;
}

uint64_t run(kc::AnyFn fn, uint32_t key, const kc::Call &c) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const int mode = int(kernelKeyVariant(key) & 15);
    const bool wide = kernelKeyBits(key) == 16;
    int t = 1 + int(c.params[0] % 255);
    if (c.extreme) {
        const int bounds[] = {1, 255, 128};
        t = bounds[c.params[0] % 3];
    } else if (c.params[0] % 4 == 0) {
        t = 128;
    }
    const int bits = wide ? 9 + int(c.params[1] % 8) : 8;
    const auto &b = c.buf;
    const int32_t maskPitch = int32_t(b[5].pitch);
    const uint8_t *m[3] = {b[5].data, b[5].data + h * b[5].pitch, b[5].data + 2 * h * b[5].pitch};
    kc::kernelAs<BlockFpsResultKernel>(fn)(b[0].data, int32_t(b[0].pitch), b[1].data, int32_t(b[1].pitch), b[2].data,
                                           int32_t(b[2].pitch), b[3].data, int32_t(b[3].pitch), b[4].data,
                                           int32_t(b[4].pitch), m[0], maskPitch, m[1], m[2], w, h, t, mode, bits);
    return 0;
}

QN_KERNELCHECK_FAMILY(blockfps) {
    kc::Family f("blockfps", shape, run);
    const int sizes[][2] = {{4, 4}, {8, 8}, {16, 16}, {13, 5}, {32, 2}};
    for (const auto &s : sizes)
        for (uint32_t bits : {8u, 16u})
            for (uint32_t mode = 0; mode < uint32_t(kBlockFpsModeCount); mode++) {
                const KernelKey portable = kernelKey(uint32_t(s[0]), uint32_t(s[1]), bits, mode);
                f.add(portable, bits == 8 ? blockFpsResult8 : blockFpsResult16, kc::Isa::None);
                f.add(kernelKey(uint32_t(s[0]), uint32_t(s[1]), bits, mode | kAvx2),
                      bits == 8 ? blockFpsResult8Avx2 : blockFpsResult16Avx2, kc::Isa::Avx2, portable);
            }
    return f;
}

} // namespace
