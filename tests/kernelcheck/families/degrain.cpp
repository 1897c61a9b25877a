// Degrain weighted averages, one family per radius, stored (degrainN) and
// added into an overlap accumulator (degrainoverlapN): the SSE2 and AVX2 rows
// against the portable row, and the portable rows against a plain model.
#include "kernelcheck/kernelcheck.h"
#include "degrain/degrain_kernels.h"

#include <cstring>
#include <string>

namespace {

using namespace qn;

int refCount(int radius) { return 2 * radius; }

kc::Shape shapeFor(int radius, uint32_t key) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const kc::Elem e = kernelKeyBits(key) == 16 ? kc::Elem::U16 : kc::Elem::U8;
    kc::Shape s;
    s.buffers.push_back(kc::out(e, w, h));
    s.buffers.push_back(kc::in(e, w, h));
    for (int i = 0; i < refCount(radius); i++)
        s.buffers.push_back(kc::in(e, w, h));
    return s;
}

// Non-negative weights adding up to 256, as the filters pass them; on the
// extreme patterns all weight goes to one block, which saturates the sum.
void weightsFor(int radius, const kc::Call &c, int &srcWeight, int *weights) {
    const int n = refCount(radius);
    int left = 256;
    for (int i = 0; i < n; i++) {
        weights[i] = c.extreme ? (int(c.params[0] % (n + 1)) == i + 1 ? 256 : 0)
                               : int(c.params[i] % uint32_t(left + 1)) / 2;
        left -= weights[i];
    }
    srcWeight = left;
}

// The references and weights of one call, as both forms take them.
struct Inputs {
    const uint8_t *refs[6];
    int pitches[6];
    int srcWeight = 0;
    int weights[6] = {};
};

Inputs inputsFor(int radius, const kc::Call &c) {
    Inputs in;
    for (int i = 0; i < refCount(radius); i++) {
        in.refs[i] = c.buf[2 + i].data;
        in.pitches[i] = int(c.buf[2 + i].pitch);
    }
    weightsFor(radius, c, in.srcWeight, in.weights);
    return in;
}

// The weighted average at (x, y) as the model has it, before narrowing to the sample width.
uint32_t modelAverage(int radius, bool wide, const Inputs &in, const kc::Call &c, int x, int y) {
    auto at = [&](const kc::Buffer &b) -> uint32_t {
        const uint8_t *p = b.data + y * b.pitch;
        return wide ? uint32_t(p[2 * x] | p[2 * x + 1] << 8) : p[x];
    };
    uint64_t sum = uint64_t(at(c.buf[1])) * uint64_t(in.srcWeight) + 128;
    for (int i = 0; i < refCount(radius); i++)
        sum += uint64_t(at(c.buf[2 + i])) * uint64_t(in.weights[i]);
    return uint32_t(sum >> 8);
}

// One row per map entry of every form, named by size, bit depth and form.
template <typename MapOf>
void addRows(kc::Family &f, MapOf mapOf) {
    const kc::Isa isaOf[DegrainFormCount] = {kc::Isa::None, kc::Isa::Sse2, kc::Isa::Avx2};
    for (int form = 0; form < DegrainFormCount; form++)
        for (const auto &e : mapOf(DegrainForm(form)).entries()) {
            kc::Row &r = f.add(e.key, e.fn, isaOf[form]);
            r.name = std::to_string(kernelKeyWidth(e.key)) + "x" + std::to_string(kernelKeyHeight(e.key)) + "_" +
                     std::to_string(kernelKeyBits(e.key)) + "bit_" + kc::isaName(isaOf[form]);
        }
}

uint64_t runFor(int radius, kc::AnyFn fn, const kc::Call &c) {
    const Inputs in = inputsFor(radius, c);
    kc::kernelAs<DegrainKernel>(fn)(c.buf[0].data, int(c.buf[0].pitch), c.buf[1].data, int(c.buf[1].pitch), in.refs,
                                    in.pitches, in.srcWeight, in.weights);
    return 0;
}

uint64_t modelFor(int radius, uint32_t key, const kc::Call &c) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const bool wide = kernelKeyBits(key) == 16;
    const Inputs in = inputsFor(radius, c);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint32_t v = modelAverage(radius, wide, in, c, x, y);
            uint8_t *p = c.buf[0].data + y * c.buf[0].pitch;
            if (wide) {
                p[2 * x] = uint8_t(v);
                p[2 * x + 1] = uint8_t(v >> 8);
            } else {
                p[x] = uint8_t(v);
            }
        }
    return 0;
}

kc::Family makeFamily(int radius) {
    kc::Family f("degrain" + std::to_string(radius), [radius](uint32_t key) { return shapeFor(radius, key); },
                 [radius](kc::AnyFn fn, uint32_t, const kc::Call &c) { return runFor(radius, fn, c); });
    f.model = [radius](uint32_t key, const kc::Call &c) { return modelFor(radius, key, c); };
    addRows(f, [radius](DegrainForm form) -> const DegrainKernelMap & { return degrainKernelMap(radius, form); });
    return f;
}

// Starting entries leave room for one full-weight block of maximal samples,
// so that the saturating vector adds and the wrapping portable adds agree.
constexpr int64_t kAcc8Max = 65535 - 8160;

// Accumulator, source, references, window.
kc::Shape overlapShapeFor(int radius, uint32_t key) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const bool wide = kernelKeyBits(key) == 16;
    const kc::Elem e = wide ? kc::Elem::U16 : kc::Elem::U8;
    kc::Shape s;
    s.buffers.push_back(wide ? kc::inout(kc::Elem::U32, w, h, 0, 0x7FFFFFFF) : kc::inout(kc::Elem::U16, w, h, 0, kAcc8Max));
    s.buffers.push_back(kc::in(e, w, h));
    for (int i = 0; i < refCount(radius); i++)
        s.buffers.push_back(kc::in(e, w, h));
    s.buffers.push_back(kc::in(kc::Elem::I16, w, h, 0, 2048));
    return s;
}

uint64_t overlapRunFor(int radius, kc::AnyFn fn, const kc::Call &c) {
    const Inputs in = inputsFor(radius, c);
    const kc::Buffer &win = c.buf[2 + refCount(radius)];
    kc::kernelAs<DegrainOverlapKernel>(fn)(c.buf[0].data, c.buf[0].pitch, c.buf[1].data, int(c.buf[1].pitch),
                                           in.refs, in.pitches, in.srcWeight, in.weights,
                                           reinterpret_cast<const int16_t *>(win.data), win.pitch / 2);
    return 0;
}

// The average as the degrain model has it, then (average x window) / 64
// added into the entry.
uint64_t overlapModelFor(int radius, uint32_t key, const kc::Call &c) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const bool wide = kernelKeyBits(key) == 16;
    const int n = refCount(radius);
    const Inputs in = inputsFor(radius, c);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int64_t avg = int64_t(modelAverage(radius, wide, in, c, x, y) & (wide ? 0xFFFF : 0xFF));
            int16_t wt;
            std::memcpy(&wt, c.buf[2 + n].data + y * c.buf[2 + n].pitch + x * 2, 2);
            uint8_t *a = c.buf[0].data + y * c.buf[0].pitch + x * (wide ? 4 : 2);
            if (wide) {
                uint32_t v;
                std::memcpy(&v, a, 4);
                v += uint32_t(avg * wt / 64);
                std::memcpy(a, &v, 4);
            } else {
                uint16_t v;
                std::memcpy(&v, a, 2);
                v = uint16_t(v + avg * wt / 64);
                std::memcpy(a, &v, 2);
            }
        }
    return 0;
}

kc::Family makeOverlapFamily(int radius) {
    kc::Family f("degrainoverlap" + std::to_string(radius),
                 [radius](uint32_t key) { return overlapShapeFor(radius, key); },
                 [radius](kc::AnyFn fn, uint32_t, const kc::Call &c) { return overlapRunFor(radius, fn, c); });
    f.model = [radius](uint32_t key, const kc::Call &c) { return overlapModelFor(radius, key, c); };
    addRows(f, [radius](DegrainForm form) -> const DegrainOverlapKernelMap & {
        return degrainOverlapKernelMap(radius, form);
    });
    return f;
}

QN_KERNELCHECK_FAMILY(degrain1) { return makeFamily(1); }
QN_KERNELCHECK_FAMILY(degrain2) { return makeFamily(2); }
QN_KERNELCHECK_FAMILY(degrain3) { return makeFamily(3); }
QN_KERNELCHECK_FAMILY(degrainoverlap1) { return makeOverlapFamily(1); }
QN_KERNELCHECK_FAMILY(degrainoverlap2) { return makeOverlapFamily(2); }
QN_KERNELCHECK_FAMILY(degrainoverlap3) { return makeOverlapFamily(3); }

} // namespace
