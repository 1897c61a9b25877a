// Luma-sum kernels: the SSE2 rows against the portable rows, which are checked
// against a plain sum.
#include "kernelcheck/kernelcheck.h"
#include "kernels/luma_sum.h"

namespace {

using namespace qn;

kc::Shape shape(uint32_t key) {
    const kc::Elem e = kernelKeyBits(key) == 16 ? kc::Elem::U16 : kc::Elem::U8;
    kc::Shape s;
    s.buffers.push_back(kc::in(e, int(kernelKeyWidth(key)), int(kernelKeyHeight(key))));
    return s;
}

// The one buffer is an input, so the sum travels back as the return value, to be compared with
// what model returns.
uint64_t run(kc::AnyFn fn, uint32_t, const kc::Call &c) {
    return kc::kernelAs<LumaSumKernel>(fn)(c.buf[0].data, c.buf[0].pitch);
}

uint64_t model(uint32_t key, const kc::Call &c) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const bool wide = kernelKeyBits(key) == 16;
    uint64_t sum = 0;
    for (int y = 0; y < h; y++) {
        const uint8_t *p = c.buf[0].data + y * c.buf[0].pitch;
        // Wide samples are joined from two bytes, low byte first, which needs no alignment: 0x34,
        // 0x12 adds 0x1234 = 4660.
        for (int x = 0; x < w; x++)
            sum += wide ? uint64_t(p[2 * x] | p[2 * x + 1] << 8) : uint64_t(p[x]);
    }
    return sum;
}

QN_KERNELCHECK_FAMILY(lumasum) {
    kc::Family f("lumasum", shape, run);
    f.model = model;
    // Any variant other than the SSE2 one counts as portable here, so a new vector variant in the
    // map needs its own case.
    f.addMap(g_lumaSumKernelMap, [](uint32_t v) { return v == LUMASUM_VARIANT_SSE2 ? kc::Isa::Sse2 : kc::Isa::None; });
    return f;
}

} // namespace
