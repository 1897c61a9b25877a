// SATD kernels: every vector row against the portable row of its size, and the
// portable rows against a plain 4x4 Hadamard transform written out here.
#include "CPU/cpu.h"
#include "kernelcheck/kernelcheck.h"
#include "kernels/satd.h"

#include <cstdlib>

namespace {

using namespace qn;

kc::Shape shape(uint32_t key) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const kc::Elem e = kernelKeyBits(key) == 16 ? kc::Elem::U16 : kc::Elem::U8;
    kc::Shape s;
    s.buffers.push_back(kc::in(e, w, h));
    s.buffers.push_back(kc::in(e, w, h));
    return s;
}

uint64_t run(kc::AnyFn fn, uint32_t, const kc::Call &c) {
    return kc::kernelAs<SatdKernel>(fn)(c.buf[0].data, c.buf[0].pitch, c.buf[1].data, c.buf[1].pitch);
}

// H4 . D . H4^T with H4 rows (1 1 1 1), (1 -1 1 -1), (1 1 -1 -1), (1 -1 -1 1).
uint64_t model(uint32_t key, const kc::Call &c) {
    static const int hadamard[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}};
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const bool wide = kernelKeyBits(key) == 16;
    auto sample = [&](int b, int x, int y) -> int64_t {
        const uint8_t *p = c.buf[b].data + y * c.buf[b].pitch;
        return wide ? int64_t(p[2 * x] | p[2 * x + 1] << 8) : int64_t(p[x]);
    };
    uint64_t total = 0;
    for (int by = 0; by < h; by += 4)
        for (int bx = 0; bx < w; bx += 4) {
            int64_t d[4][4], t[4][4];
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    d[y][x] = sample(0, bx + x, by + y) - sample(1, bx + x, by + y);
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++) {
                    int64_t s = 0;
                    for (int y = 0; y < 4; y++)
                        for (int x = 0; x < 4; x++)
                            s += hadamard[i][y] * d[y][x] * hadamard[j][x];
                    t[i][j] = s;
                }
            for (auto &row : t)
                for (int64_t v : row)
                    total += uint64_t(v < 0 ? -v : v);
        }
    return total / 2;
}

kc::Isa isaOfVariant(uint32_t variant) {
    switch (variant) {
    case SATD_VARIANT_PORTABLE: return kc::Isa::None;
    case SATD_VARIANT_MMX2: return kc::Isa::Sse2; // written with XMM registers
    case SATD_VARIANT_SSE2: return kc::Isa::Sse2;
    case SATD_VARIANT_SSSE3: return kc::Isa::Ssse3;
    case SATD_VARIANT_SSE4: return kc::Isa::Sse41;
    case SATD_VARIANT_AVX: return kc::Isa::Avx;
    case SATD_VARIANT_XOP: return kc::Isa::Xop;
    case SATD_VARIANT_AVX2: return kc::Isa::Avx2;
    }
    std::abort();
}

QN_KERNELCHECK_FAMILY(satd) {
    kc::Family f("satd", shape, run);
    f.model = model;
    f.addMap(g_satdKernelMap, isaOfVariant);
    // Mark the kernel the SATD searches would use on this processor, so that
    // the benchmark shows it against the portable kernel for each size.
    const uint32_t features = detectCpuFeatures();
    for (kc::Row &r : f.rows) {
        const uint32_t w = kernelKeyWidth(r.key), h = kernelKeyHeight(r.key), bits = kernelKeyBits(r.key);
        if (r.isa != kc::Isa::None && kc::kernelAs<SatdKernel>(r.fn) == selectSatdKernel(w, h, bits, 1, features))
            r.name += "_chosen";
    }
    return f;
}

} // namespace
