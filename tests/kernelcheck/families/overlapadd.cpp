// Overlap-add: the 128- and 256-bit forms against the portable form, and the
// portable form against a plain model of (s x w) >> 6 added into the entry.
#include "kernelcheck/kernelcheck.h"
#include "plugin/overlap_add.h"

#include <cstring>

namespace {

using namespace qn;

// Starting entries leave room for one full-weight block of 255s (8160), so
// that the saturating vector adds and the wrapping portable adds agree.
constexpr int64_t kAcc8Max = 65535 - 8160;

kc::Shape shape(uint32_t key) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const bool wide = kernelKeyBits(key) == 16;
    kc::Shape s;
    s.buffers.push_back(wide ? kc::inout(kc::Elem::U32, w, h, 0, 0x7FFFFFFF) : kc::inout(kc::Elem::U16, w, h, 0, kAcc8Max));
    s.buffers.push_back(kc::in(wide ? kc::Elem::U16 : kc::Elem::U8, w, h));
    s.buffers.push_back(kc::in(kc::Elem::I16, w, h, 0, 2048));
    return s;
}

uint64_t run(kc::AnyFn fn, uint32_t, const kc::Call &c) {
    const auto &b = c.buf;
    kc::kernelAs<OverlapAddKernel>(fn)(b[0].data, b[0].pitch, b[1].data, b[1].pitch,
                                       reinterpret_cast<const int16_t *>(b[2].data), b[2].pitch / 2);
    return 0;
}

uint64_t model(uint32_t key, const kc::Call &c) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const bool wide = kernelKeyBits(key) == 16;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint8_t *a = c.buf[0].data + y * c.buf[0].pitch + x * (wide ? 4 : 2);
            const uint8_t *sp = c.buf[1].data + y * c.buf[1].pitch + x * (wide ? 2 : 1);
            int16_t wt;
            std::memcpy(&wt, c.buf[2].data + y * c.buf[2].pitch + x * 2, 2);
            if (wide) {
                uint16_t s;
                uint32_t v;
                std::memcpy(&s, sp, 2);
                std::memcpy(&v, a, 4);
                v += uint32_t((int64_t(s) * wt) / 64);
                std::memcpy(a, &v, 4);
            } else {
                uint16_t v;
                std::memcpy(&v, a, 2);
                v = uint16_t(v + (int64_t(*sp) * wt) / 64);
                std::memcpy(a, &v, 2);
            }
        }
    }
    return 0;
}

QN_KERNELCHECK_FAMILY(overlapadd) {
    kc::Family f("overlapadd", shape, run);
    f.model = model;
    f.addMap(g_overlapAddKernelMap, [](uint32_t v) { return v == 1 ? kc::Isa::Sse2 : kc::Isa::None; });
    f.addMap(g_overlapAddKernelMapAvx2, kc::Isa::Avx2);
    return f;
}

} // namespace
