// Conversion of DCT coefficients to samples: the SSE2 forms against the
// portable forms of the same width, for the luma block sizes, with the
// coefficients in quarter units (so that rounding ties occur) and, for the
// 16-bit forms, a bit depth from 9 to 16 picked per case.
#include "kernelcheck/kernelcheck.h"
#include "kernels/block_dct.h"
#include "kernels/luma_sum.h"

#include <algorithm>
#include <vector>

namespace {

using namespace qn;

BlockDct describe(uint32_t key, const kc::Call &c) {
    BlockDct d;
    d.sizeX = int32_t(kernelKeyWidth(key));
    d.sizeY = int32_t(kernelKeyHeight(key));
    d.bitsPerSample = kernelKeyBits(key) == 8 ? 8 : 9 + int32_t(c.params[0] % 8);
    for (int32_t p = 1; p < d.sizeX * d.sizeY; p *= 2)
        d.acShift++;
    d.dcShift = d.acShift + 2;
    return d;
}

kc::Shape shape(uint32_t key) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    int shift = 0;
    while ((1 << shift) < w * h)
        shift++;
    // Wide enough to reach past both clamps, within what a float product
    // keeps below 2^31.
    const int64_t limit = std::min<int64_t>(int64_t(3) * 65535 * (int64_t(1) << shift) * 6, 0x7FFFFFFF);
    kc::Shape s;
    kc::BufferSpec coefficients = kc::in(kc::Elem::I32, w, h, -limit, limit);
    coefficients.packed = true;
    s.buffers.push_back(coefficients);
    s.buffers.push_back(kc::out(kernelKeyBits(key) == 16 ? kc::Elem::U16 : kc::Elem::U8, w, h));
    return s;
}

uint64_t run(kc::AnyFn fn, uint32_t key, const kc::Call &c) {
    const BlockDct d = describe(key, c);
    std::vector<float> coefficients(size_t(d.sizeX) * size_t(d.sizeY));
    const auto *quarters = reinterpret_cast<const int32_t *>(c.buf[0].data);
    for (size_t i = 0; i < coefficients.size(); i++)
        coefficients[i] = float(quarters[i]) * 0.25f;
    kc::kernelAs<DctToSamples>(fn)(&d, c.buf[1].data, int32_t(c.buf[1].pitch), coefficients.data());
    return 0;
}

QN_KERNELCHECK_FAMILY(dct) {
    kc::Family f("dct", shape, run);
    for (const LumaSumKernelRow &r : lumaSumKernelRows()) {
        if (kernelKeyVariant(r.key) != 0)
            continue;
        const bool wide = kernelKeyBits(r.key) == 16;
        f.add(r.key, wide ? dctToSamples16 : dctToSamples8, kc::Isa::None);
        f.add(kernelKeyWithVariant(r.key, 1), wide ? dctToSamples16Sse2 : dctToSamples8Sse2, kc::Isa::Sse2);
    }
    return f;
}

} // namespace

// Loads of a block into the transform's float input: the SSE2 forms against
// the portable forms, for the luma block sizes, at any pitch; the floats are
// compared as their bits.
namespace {

kc::Shape loadShape(uint32_t key) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const bool wide = kernelKeyBits(key) == 16;
    kc::Shape s;
    s.buffers.push_back(kc::in(wide ? kc::Elem::U16 : kc::Elem::U8, w, h, 0, wide ? 65535 : 255));
    kc::BufferSpec floats = kc::out(kc::Elem::I32, w, h);
    floats.packed = true;
    s.buffers.push_back(floats);
    return s;
}

uint64_t runLoad(kc::AnyFn fn, uint32_t key, const kc::Call &c) {
    BlockDct d;
    d.sizeX = int32_t(kernelKeyWidth(key));
    d.sizeY = int32_t(kernelKeyHeight(key));
    d.bitsPerSample = kernelKeyBits(key) == 8 ? 8 : 16;
    d.input = reinterpret_cast<float *>(c.buf[1].data);
    kc::kernelAs<DctLoad>(fn)(&d, c.buf[0].data, int32_t(c.buf[0].pitch));
    return 0;
}

} // namespace

QN_KERNELCHECK_FAMILY(dctload) {
    kc::Family f("dctload", loadShape, runLoad);
    for (const LumaSumKernelRow &r : lumaSumKernelRows()) {
        if (kernelKeyVariant(r.key) != 0)
            continue;
        const bool wide = kernelKeyBits(r.key) == 16;
        f.add(r.key, wide ? dctLoad16 : dctLoad8, kc::Isa::None);
        f.add(kernelKeyWithVariant(r.key, 1), wide ? dctLoad16Sse2 : dctLoad8Sse2, kc::Isa::Sse2);
    }
    return f;
}
