// SAD kernels: every vector row against the portable row of its size, and the
// portable rows against a plain model. The rows' own conditions shape the
// buffers: a packed first block (whose pitch the kernel is then given as 0,
// so reading it shows), 16-byte aligned source rows, and for the line-split
// rows a reference at a random position within a 64-byte line with a pitch
// that is a multiple of 16.
#include "CPU/cpu.h"
#include "kernelcheck/kernelcheck.h"
#include "kernels/sad.h"

#include <cstdlib>
#include <string>

namespace {

using namespace qn;

// The AVX2 map keys its kernels with variant 0; the harness gets them under
// a variant of its own so that their shape (packed source) can be told apart.
constexpr uint32_t kAvx2MapVariant = 0xA2;

bool packedSource(uint32_t key) {
    const uint32_t v = kernelKeyVariant(key), w = kernelKeyWidth(key), h = kernelKeyHeight(key);
    if (v == kAvx2MapVariant)
        return true;
    return v == SAD_VARIANT_SSE2 && kernelKeyBits(key) == 8 && !(w == 16 && (h == 8 || h == 16));
}

bool alignedSource(uint32_t key) {
    const uint32_t v = kernelKeyVariant(key);
    return kernelKeyBits(key) == 8 && kernelKeyWidth(key) == 16 &&
           (kernelKeyHeight(key) == 8 || kernelKeyHeight(key) == 16) &&
           (v == SAD_VARIANT_SSE2 || v == SAD_VARIANT_SSE3 || v == SAD_VARIANT_LINESPLIT);
}

kc::Shape shape(uint32_t key) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const kc::Elem e = kernelKeyBits(key) == 16 ? kc::Elem::U16 : kc::Elem::U8;
    kc::Shape s;
    kc::BufferSpec src = kc::in(e, w, h);
    src.packed = packedSource(key);
    if (alignedSource(key))
        src.alignment = 16;
    s.buffers.push_back(src);
    if (kernelKeyVariant(key) == SAD_VARIANT_LINESPLIT) {
        // Room for the block at any of the 64 positions of a line, plus the
        // aligned units around a row that the split loads read.
        kc::BufferSpec ref = kc::in(e, w + 64, h);
        ref.alignment = 16;
        ref.readSlack = 16;
        s.buffers.push_back(ref);
        s.buffers.push_back(kc::in(kc::Elem::U8, 1, 1)); // marks the shifted reference
    } else {
        s.buffers.push_back(kc::in(e, w, h));
    }
    return s;
}

const uint8_t *referenceBlock(const kc::Call &c) {
    return c.buf.size() == 3 ? c.buf[1].data + (c.params[0] & 63) : c.buf[1].data;
}

uint64_t run(kc::AnyFn fn, uint32_t key, const kc::Call &c) {
    const bool noPitch = packedSource(key) || kernelKeyHeight(key) == 1;
    const intptr_t srcPitch = noPitch ? 0 : c.buf[0].pitch;
    const intptr_t refPitch = kernelKeyHeight(key) == 1 && packedSource(key) ? 0 : c.buf[1].pitch;
    return kc::kernelAs<SadKernel>(fn)(c.buf[0].data, srcPitch, referenceBlock(c), refPitch);
}

uint64_t model(uint32_t key, const kc::Call &c) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const bool wide = kernelKeyBits(key) == 16;
    const uint8_t *ref = referenceBlock(c);
    uint64_t sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t *a = c.buf[0].data + y * c.buf[0].pitch;
            const uint8_t *b = ref + y * c.buf[1].pitch;
            const int va = wide ? a[2 * x] | a[2 * x + 1] << 8 : a[x];
            const int vb = wide ? b[2 * x] | b[2 * x + 1] << 8 : b[x];
            sum += uint64_t(std::abs(va - vb));
        }
    return sum;
}

kc::Isa isaOfVariant(uint32_t variant) {
    switch (variant) {
    case SAD_VARIANT_PORTABLE: return kc::Isa::None;
    case SAD_VARIANT_SSE3: return kc::Isa::Sse3;
    case SAD_VARIANT_LINESPLIT: return kc::Isa::Ssse3;
    default: return kc::Isa::Sse2; // 1 (written with XMM registers) and 3
    }
}

QN_KERNELCHECK_FAMILY(sad) {
    kc::Family f("sad", shape, run);
    f.model = model;
    f.addMap(g_sadKernelMap, isaOfVariant);
    for (const auto &e : g_sadKernelMapAvx2.entries()) {
        kc::Row &r = f.add(kernelKeyWithVariant(e.key, kAvx2MapVariant), e.fn, kc::Isa::Avx2, e.key);
        r.name = std::to_string(kernelKeyWidth(e.key)) + "x" + std::to_string(kernelKeyHeight(e.key)) +
                 "_8bit_avx2map_avx2";
    }
    // Mark the kernel that Analyse would use on this processor, so that the
    // benchmark shows it against the portable kernel for each size.
    const uint32_t features = detectCpuFeatures();
    for (kc::Row &r : f.rows) {
        const uint32_t w = kernelKeyWidth(r.key), h = kernelKeyHeight(r.key), bits = kernelKeyBits(r.key);
        if (r.isa != kc::Isa::None && kc::kernelAs<SadKernel>(r.fn) == selectSadKernel(w, h, bits, 1, features))
            r.name += "_chosen";
    }
    return f;
}

} // namespace
