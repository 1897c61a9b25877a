// Multi-block SAD kernels (three and four reference blocks per call): every
// vector row against the portable row of its size, the portable rows against
// the plain SAD of each block (written to the output row as a kernel would).
// The reference blocks lie at four positions of one larger buffer (so they
// share a pitch and may overlap), picked per case; the SADs go to an output
// row whose canaries catch a store past the last block's slot. A row that
// reads a packed source or no pitch is given pitch 0 where it must not look.
#include "CPU/cpu.h"
#include "kernelcheck/kernelcheck.h"
#include "kernels/sad_multi.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace qn;

// Room around the smallest block for the reference positions.
constexpr int kSpread = 3;

// The needs the table gives a row. The last answer is kept: the benchmark
// calls one row over and over, and a scan of the table would outweigh the
// small kernels.
uint32_t rowNeeds(int count, uint32_t key) {
    thread_local int lastCount = 0;
    thread_local uint32_t lastKey = 0, lastNeeds = 0;
    if (count == lastCount && key == lastKey)
        return lastNeeds;
    uint32_t needs = 0;
    for (const SadMultiKernelRow &r : count == 3 ? sadX3KernelRows() : sadX4KernelRows())
        if (r.key == key)
            needs = r.needs;
    lastCount = count;
    lastKey = key;
    lastNeeds = needs;
    return needs;
}

kc::Shape shape(int count, uint32_t key) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const kc::Elem e = kernelKeyBits(key) == 16 ? kc::Elem::U16 : kc::Elem::U8;
    kc::Shape s;
    kc::BufferSpec src = kc::in(e, w, h);
    src.packed = (rowNeeds(count, key) & KERNEL_PACKED_SRC) != 0;
    s.buffers.push_back(src);
    s.buffers.push_back(kc::in(e, w + kSpread, h + kSpread));
    s.buffers.push_back(kc::out(kc::Elem::U32, count, 1));
    return s;
}

const uint8_t *referenceAt(uint32_t key, const kc::Call &c, int i) {
    const intptr_t bytes = kernelKeyBits(key) / 8;
    const uint32_t p = c.params[i];
    return c.buf[1].data + intptr_t(p % (kSpread + 1)) * bytes + intptr_t((p / 8) % (kSpread + 1)) * c.buf[1].pitch;
}

uint64_t combine(const uint32_t *sads, int count) {
    uint64_t h = 0;
    for (int i = 0; i < count; ++i)
        h = (h ^ sads[i]) * 0x100000001B3ull + uint64_t(i);
    return h;
}

uint64_t run(int count, kc::AnyFn fn, uint32_t key, const kc::Call &c) {
    const uint32_t needs = rowNeeds(count, key);
    const bool noPitch = (needs & KERNEL_READS_NO_PITCH) != 0;
    const intptr_t srcPitch = noPitch || (needs & KERNEL_PACKED_SRC) ? 0 : c.buf[0].pitch;
    const intptr_t refPitch = noPitch ? 0 : c.buf[1].pitch;
    const uint8_t *refs[4];
    for (int i = 0; i < count; ++i)
        refs[i] = referenceAt(key, c, i);
    uint32_t *out = reinterpret_cast<uint32_t *>(c.buf[2].data);
    kc::kernelAs<SadMultiKernel>(fn)(c.buf[0].data, srcPitch, refs, refPitch, out);
    uint32_t sads[4];
    std::memcpy(sads, out, sizeof(uint32_t) * size_t(count));
    return combine(sads, count);
}

uint64_t model(int count, uint32_t key, const kc::Call &c) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const bool wide = kernelKeyBits(key) == 16;
    uint32_t sads[4] = {};
    for (int i = 0; i < count; ++i) {
        const uint8_t *ref = referenceAt(key, c, i);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const uint8_t *a = c.buf[0].data + y * c.buf[0].pitch;
                const uint8_t *b = ref + y * c.buf[1].pitch;
                const int va = wide ? a[2 * x] | a[2 * x + 1] << 8 : a[x];
                const int vb = wide ? b[2 * x] | b[2 * x + 1] << 8 : b[x];
                sads[i] += uint32_t(std::abs(va - vb));
            }
    }
    std::memcpy(c.buf[2].data, sads, sizeof(uint32_t) * size_t(count));
    return combine(sads, count);
}

kc::Isa isaOfVariant(uint32_t variant) {
    switch (variant) {
    case SAD_MULTI_VARIANT_PORTABLE: return kc::Isa::None;
    case SAD_MULTI_VARIANT_SSE2: return kc::Isa::Sse2;
    default: return kc::Isa::Avx2;
    }
}

kc::Family makeFamily(int count) {
    kc::Family f(count == 3 ? "sadx3" : "sadx4", [count](uint32_t key) { return shape(count, key); },
                 [count](kc::AnyFn fn, uint32_t key, const kc::Call &c) { return run(count, fn, key, c); });
    f.model = [count](uint32_t key, const kc::Call &c) { return model(count, key, c); };
    const uint32_t features = detectCpuFeatures();
    for (const SadMultiKernelRow &row : count == 3 ? sadX3KernelRows() : sadX4KernelRows()) {
        kc::Row &r = f.add(row.key, row.kernel, isaOfVariant(kernelKeyVariant(row.key)));
        // Mark the kernel that Analyse would use for a luma block here.
        const uint32_t w = kernelKeyWidth(row.key), h = kernelKeyHeight(row.key), bits = kernelKeyBits(row.key);
        if (r.isa != kc::Isa::None &&
            row.kernel == selectSadMultiKernel(count, w, h, bits, 1, features, KERNEL_PACKED_SRC))
            r.name += "_chosen";
    }
    return f;
}

QN_KERNELCHECK_FAMILY(sadx3) { return makeFamily(3); }
QN_KERNELCHECK_FAMILY(sadx4) { return makeFamily(4); }

} // namespace
