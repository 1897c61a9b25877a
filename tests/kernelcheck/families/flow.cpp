// Flow interpolation: the AVX2 members against the portable members of the
// same kind and sample width. The harness's buffers hold raw field values;
// the run clamps them the way the resizer does (every vector points inside
// the finest picture) and lays the planes out with the shared pitches the
// kernels take, sized to end at their last sample. Per case it picks pel
// (1, 2, 4), time256 (0 to 256, often 128) and the pitches; the wide-pitch
// rows use finest pitches of 32768 samples and more.
//
// Key: width x height, bits, variant = kind | avx2 << 2 | widePitch << 3.
#include "kernelcheck/kernelcheck.h"
#include "render/flow_interpolation.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qn;

constexpr int kMaxPel = 4;
constexpr uint32_t kAvx2 = 4, kWidePitch = 8;

int kindOf(uint32_t key) { return int(kernelKeyVariant(key) & 3); }
bool wideOf(uint32_t key) { return kernelKeyBits(key) == 16; }
int fieldCount(uint32_t key) { return kindOf(key) == int(FlowKind::BlendMedian) ? 8 : 4; }

kc::Shape shape(uint32_t key) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const kc::Elem pixel = wideOf(key) ? kc::Elem::U16 : kc::Elem::U8;
    const int64_t reach = int64_t(kMaxPel) * std::max(w, h) + 4;
    kc::Shape s;
    s.buffers.push_back(kc::out(pixel, w, h));
    s.buffers.push_back(kc::in(pixel, kMaxPel * w, kMaxPel * h)); // next
    s.buffers.push_back(kc::in(pixel, kMaxPel * w, kMaxPel * h)); // prev
    for (int i = 0; i < fieldCount(key); i++)
        s.buffers.push_back(kc::in(kc::Elem::I16, w, h, -reach, reach));
    s.buffers.push_back(kc::in(kc::Elem::U8, w, h)); // maskBackward
    s.buffers.push_back(kc::in(kc::Elem::U8, w, h)); // maskForward
    return s;
}

// One case's planes with the pitches the kernel call shares.
struct Planes {
    int pel = 1, time256 = 0;
    intptr_t finestPitch = 0, fieldStride = 0; // samples, entries
    std::vector<uint8_t> next, prev;
    std::vector<std::vector<int16_t>> fields;
    std::vector<std::vector<uint8_t>> masks;
};

void layOut(uint32_t key, const kc::Call &c, Planes &p) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const int bps = wideOf(key) ? 2 : 1;
    const int pel = p.pel = 1 << (c.params[0] % 3);
    p.time256 = int(c.params[1] % 257);
    if (c.extreme) {
        const int bounds[] = {0, 128, 256, 1, 255};
        p.time256 = bounds[c.params[1] % 5];
    } else if (c.params[1] % 4 == 0) {
        p.time256 = 128;
    }
    const intptr_t finestPitch = p.finestPitch =
        (kernelKeyVariant(key) & kWidePitch) ? 32768 + intptr_t(c.params[2] % 64) : pel * w + intptr_t(c.params[2] % 5);
    const intptr_t fieldStride = p.fieldStride = w + intptr_t(c.params[3] % 9);

    const size_t finestSamples = size_t(finestPitch) * size_t(pel * h - 1) + size_t(pel * w);
    for (int k = 0; k < 2; k++) {
        std::vector<uint8_t> &plane = k == 0 ? p.next : p.prev;
        plane.assign(finestSamples * size_t(bps), 0);
        const kc::Buffer &b = c.buf[1 + k];
        for (int y = 0; y < pel * h; y++)
            std::memcpy(plane.data() + size_t(y) * size_t(finestPitch) * size_t(bps), b.data + y * b.pitch,
                        size_t(pel * w * bps));
    }
    const size_t fieldEntries = size_t(fieldStride) * size_t(h - 1) + size_t(w);
    // Order of the field buffers: vxBackward, vxForward, vyBackward, vyForward, then the second order.
    p.fields.clear();
    for (int i = 0; i < fieldCount(key); i++) {
        std::vector<int16_t> field(fieldEntries);
        const bool horizontal = (i % 4) < 2;
        const kc::Buffer &b = c.buf[3 + size_t(i)];
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int16_t v;
                std::memcpy(&v, b.data + y * b.pitch + 2 * x, 2);
                const int at = pel * (horizontal ? x : y), limit = pel * (horizontal ? w : h);
                field[size_t(y) * size_t(fieldStride) + size_t(x)] = int16_t(std::clamp(int(v), -at, limit - 1 - at));
            }
        p.fields.push_back(std::move(field));
    }
    p.masks.clear();
    for (int k = 0; k < 2; k++) {
        std::vector<uint8_t> mask(fieldEntries);
        const kc::Buffer &b = c.buf[3 + size_t(fieldCount(key)) + size_t(k)];
        for (int y = 0; y < h; y++)
            std::memcpy(mask.data() + size_t(y) * size_t(fieldStride), b.data + y * b.pitch, size_t(w));
        p.masks.push_back(std::move(mask));
    }
}

// The layout of the last call, kept for the next call with the same key,
// buffers and parameters: the benchmark calls a kernel again and again on one
// set of buffers, while every check call has buffers or random parameters of
// its own, so only the benchmark reuses it and times the kernel alone.
const Planes &layoutFor(uint32_t key, const kc::Call &c) {
    struct Cache {
        uint32_t key = 0;
        std::vector<const uint8_t *> buffers;
        uint32_t params[8] = {};
        bool extreme = false;
        Planes planes;
    };
    thread_local Cache cache;
    std::vector<const uint8_t *> buffers;
    for (const kc::Buffer &b : c.buf)
        buffers.push_back(b.data);
    if (cache.key != key || cache.buffers != buffers || cache.extreme != c.extreme ||
        std::memcmp(cache.params, c.params, sizeof cache.params) != 0) {
        layOut(key, c, cache.planes);
        cache.key = key;
        cache.buffers = std::move(buffers);
        cache.extreme = c.extreme;
        std::memcpy(cache.params, c.params, sizeof cache.params);
    }
    return cache.planes;
}

uint64_t run(kc::AnyFn fn, uint32_t key, const kc::Call &c) {
    const Planes &p = layoutFor(key, c);
    FlowInterpolationArgs a;
    a.dst = c.buf[0].data;
    a.dstPitch = c.buf[0].pitch;
    a.nextPlane = p.next.data();
    a.prevPlane = p.prev.data();
    a.finestPitch = p.finestPitch * (wideOf(key) ? 2 : 1);
    a.vxBackward = p.fields[0].data();
    a.vxForward = p.fields[1].data();
    a.vyBackward = p.fields[2].data();
    a.vyForward = p.fields[3].data();
    if (fieldCount(key) == 8) {
        a.vxBackward2 = p.fields[4].data();
        a.vxForward2 = p.fields[5].data();
        a.vyBackward2 = p.fields[6].data();
        a.vyForward2 = p.fields[7].data();
    }
    a.maskBackward = p.masks[0].data();
    a.maskForward = p.masks[1].data();
    a.fieldStride = p.fieldStride;
    a.width = int32_t(kernelKeyWidth(key));
    a.height = int32_t(kernelKeyHeight(key));
    a.time256 = p.time256;
    a.pel = p.pel;
    kc::kernelAs<FlowInterpolationKernel>(fn)(a);
    return 0;
}

const char *const kKindNames[] = {"blend", "blendZero", "blendMedian"};

QN_KERNELCHECK_FAMILY(flow) {
    kc::Family f("flow", shape, run);
    struct Size {
        int w, h;
        bool widePitch;
    };
    std::vector<Size> sizes;
    for (int w = 1; w <= 17; w++)
        sizes.push_back({w, 1 + w % 3, false});
    for (Size s : {Size{24, 3, false}, Size{33, 2, false}, Size{64, 4, false}, Size{100, 2, false},
                   Size{9, 2, true}, Size{40, 3, true}})
        sizes.push_back(s);
    for (int kind = 0; kind < 3; kind++)
        for (int bits : {8, 16}) {
            const FlowInterpolationKernels portable = selectFlowInterpolationKernels(bits, 0);
            const FlowInterpolationKernel avx2[2][3] = {
                {flowBlend8Avx2, flowBlendZero8Avx2, flowBlendMedian8Avx2},
                {flowBlend16Avx2, flowBlendZero16Avx2, flowBlendMedian16Avx2}};
            for (const Size &s : sizes) {
                const uint32_t variant = uint32_t(kind) | (s.widePitch ? kWidePitch : 0);
                const KernelKey ref = kernelKey(uint32_t(s.w), uint32_t(s.h), uint32_t(bits), variant);
                const std::string name = std::string(kKindNames[kind]) + std::to_string(bits) + "_" +
                                         std::to_string(s.w) + "x" + std::to_string(s.h) +
                                         (s.widePitch ? "_widepitch" : "");
                f.add(ref, portable.kind[kind], kc::Isa::None).name = name + "_c";
                f.add(ref | kAvx2, avx2[bits == 16][kind], kc::Isa::Avx2, ref).name = name + "_avx2";
            }
        }
    return f;
}

} // namespace
