// Accumulator to samples: the vector forms against the portable form over a
// few rectangle sizes (row tails included), and the portable form against
// the plain formula min((v + 16) >> 5, largest sample).
#include "kernelcheck/kernelcheck.h"
#include "plugin/overlap_add.h"

#include <cstring>
#include <string>

namespace {

using namespace qn;

kc::Shape shape(uint32_t key) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const bool wide = kernelKeyBits(key) == 16;
    kc::Shape s;
    s.buffers.push_back(kc::out(wide ? kc::Elem::U16 : kc::Elem::U8, w, h));
    s.buffers.push_back(kc::in(wide ? kc::Elem::U32 : kc::Elem::U16, w, h));
    return s;
}

// 8 bits, or for the wide rows a depth of 9 to 16 bits.
int depthFor(uint32_t key, const kc::Call &c) {
    return kernelKeyBits(key) == 16 ? 9 + int(c.params[0] % 8) : 8;
}

uint64_t run(kc::AnyFn fn, uint32_t key, const kc::Call &c) {
    kc::kernelAs<AccumulatorToPixelsKernel>(fn)(c.buf[0].data, int32_t(c.buf[0].pitch), c.buf[1].data,
                                                int32_t(c.buf[1].pitch), int32_t(kernelKeyWidth(key)),
                                                int32_t(kernelKeyHeight(key)), depthFor(key, c));
    return 0;
}

uint64_t model(uint32_t key, const kc::Call &c) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const bool wide = kernelKeyBits(key) == 16;
    const uint64_t largest = (uint64_t(1) << depthFor(key, c)) - 1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint64_t v = 0;
            std::memcpy(&v, c.buf[1].data + y * c.buf[1].pitch + x * (wide ? 4 : 2), wide ? 4 : 2);
            // uint32 entries wrap in the sum, as the host's integers do.
            uint64_t s = wide ? uint64_t(uint32_t(v + 16)) >> 5 : (v + 16) >> 5;
            s = s > largest ? largest : s;
            std::memcpy(c.buf[0].data + y * c.buf[0].pitch + x * (wide ? 2 : 1), &s, wide ? 2 : 1);
        }
    return 0;
}

QN_KERNELCHECK_FAMILY(accumulatortopixels) {
    kc::Family f("accumulatortopixels", shape, run);
    f.model = model;
    struct Size {
        uint32_t w, h;
    };
    // Below one vector, whole vectors, and whole vectors with a tail.
    constexpr Size sizes[] = {{7, 3}, {16, 4}, {32, 2}, {53, 3}, {128, 2}};
    for (const Size &s : sizes) {
        const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
        f.add(kernelKey(s.w, s.h, 8, 0), accumulatorToPixels8, kc::Isa::None).name = size + "_8bit";
        f.add(kernelKey(s.w, s.h, 8, 1), accumulatorToPixels8Sse2, kc::Isa::Sse2).name = size + "_8bit_sse2";
        f.add(kernelKey(s.w, s.h, 8, 2), accumulatorToPixels8Avx2, kc::Isa::Avx2).name = size + "_8bit_avx2";
        f.add(kernelKey(s.w, s.h, 16, 0), accumulatorToPixels16, kc::Isa::None).name = size + "_16bit";
        f.add(kernelKey(s.w, s.h, 16, 2), accumulatorToPixels16Avx2, kc::Isa::Avx2).name = size + "_16bit_avx2";
    }
    return f;
}

} // namespace
