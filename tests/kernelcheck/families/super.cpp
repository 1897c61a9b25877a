// Super clip kernels: the SSE2 and AVX2 interpolation forms (8 and 16 bits)
// and the vector paths of the reductions, each against its portable form.
#include "kernelcheck/kernelcheck.h"
#include "super/super_interp.h"
#include "super/super_reduce.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qn;

// ---- interpolation: key bits 8 or 16, variant = member * 3 + form ----

enum Member { BilinearH, BilinearV, BilinearD, FourTapH, FourTapV, SixTapH, SixTapV, Average, MemberCount };
// Indexed by Member, so the order has to follow the enum. The strings become part of the row
// names.
const char *const kMemberNames[] = {"bilinearH", "bilinearV", "bilinearD", "fourTapH",
                                    "fourTapV",  "sixTapH",   "sixTapV",   "average"};
// Widths 15 to 17 and 31 to 33 lie on and just beside multiples of 16, where a vector loop hands
// over to its tail. The smallest widths do not fill even one vector.
const int kInterpSizes[][2] = {{1, 1}, {2, 2}, {5, 3}, {15, 7}, {16, 6}, {17, 5}, {31, 4},
                               {32, 9}, {33, 2}, {37, 11}, {64, 8}, {70, 6}, {129, 3}};

// Undoes the packing of the variant: 13 is member 4 (FourTapV) in form 1 (SSE2), since 4 * 3 + 1 =
// 13.
int memberOf(uint32_t key) { return int(kernelKeyVariant(key)) / 3; }
int bytesOf(uint32_t key) { return kernelKeyBits(key) == 16 ? 2 : 1; }

// Only Average gets a second input. interpRun reads buf[2] under the same test, so the two
// conditions must change together.
kc::Shape interpShape(uint32_t key) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const kc::Elem e = bytesOf(key) == 2 ? kc::Elem::U16 : kc::Elem::U8;
    kc::Shape s;
    s.buffers.push_back(kc::out(e, w, h));
    s.buffers.push_back(kc::in(e, w, h));
    if (memberOf(key) == Average)
        s.buffers.push_back(kc::in(e, w, h));
    return s;
}

// The kernels take one pitch for all planes: the inputs are copied to blocks
// with the destination's pitch, sized to end at their last sample.
std::vector<uint8_t> withPitch(const kc::Buffer &b, int rowBytes, int h, intptr_t pitch) {
    // The last row needs only its samples, not a whole pitch: 3 rows of 37 bytes at pitch 64 take
    // 2 * 64 + 37 = 165 bytes. This needs h of at least 1.
    std::vector<uint8_t> v(size_t(pitch) * (h - 1) + rowBytes);
    for (int y = 0; y < h; y++)
        std::memcpy(v.data() + y * pitch, b.data + y * b.pitch, size_t(rowBytes));
    return v;
}

uint64_t interpRun(kc::AnyFn fn, uint32_t key, const kc::Call &c) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const int bytes = bytesOf(key);
    // 16-bit samples take any depth from 9 to 16 bits, so that the clamp of
    // the long filters is met below the 16-bit maximum (the inputs keep the
    // full range).
    const int bits = bytes == 1 ? 8 : 9 + int(c.params[0] % 8);
    // The destination's pitch varies with the harness layout, so padded and odd pitches still
    // reach the kernel although the inputs are repacked here.
    const intptr_t pitch = c.buf[0].pitch;
    const std::vector<uint8_t> src = withPitch(c.buf[1], w * bytes, h, pitch);
    if (memberOf(key) == Average) {
        const std::vector<uint8_t> src2 = withPitch(c.buf[2], w * bytes, h, pitch);
        kc::kernelAs<AveragePlanesKernel>(fn)(c.buf[0].data, src.data(), src2.data(), int(pitch), w, h);
    } else {
        // A range of rows of the plane: the rows outside it stay canary.
        const int rowBegin = int(c.params[1] % uint32_t(h));
        // The range is never empty and never passes the last row: with h = 5 and rowBegin = 3 the
        // modulus is 2, so rowEnd is 4 or 5.
        const int rowEnd = rowBegin + 1 + int(c.params[2] % uint32_t(h - rowBegin));
        kc::kernelAs<HalfSampleKernel>(fn)(c.buf[0].data, src.data(), int(pitch), w, h, bits, rowBegin, rowEnd);
    }
    // The result check sees equal zeros for both calls, so a difference can only show in the
    // output buffer.
    return 0;
}

// Returns null when there is no kernel table for the requested form, and the family then adds no
// row for it.
kc::AnyFn interpMember(int member, int bytes, InterpForm form) {
    if (member == Average)
        return kc::anyFn(averagePlanesKernel(bytes, form));
    // Relies on the order of the enum: bilinear members first (0), then four-tap (1), then six-tap
    // (2). A new member has to go inside its own group.
    const int sharp = member <= BilinearD ? 0 : member <= FourTapV ? 1 : 2;
    const InterpolationKernels *k = interpolationKernels(sharp, bytes, form);
    if (!k)
        return nullptr;
    switch (member) {
    case BilinearH:
    case FourTapH:
    case SixTapH: return kc::anyFn(k->horizontal);
    case BilinearV:
    case FourTapV:
    case SixTapV: return kc::anyFn(k->vertical);
    // Only BilinearD arrives here, because Average has already returned above.
    default: return kc::anyFn(k->diagonal);
    }
}

QN_KERNELCHECK_FAMILY(superinterp) {
    kc::Family f("superinterp", interpShape, interpRun);
    const struct {
        InterpForm form;
        kc::Isa isa;
        const char *name;
    } forms[] = {{InterpForm::Portable, kc::Isa::None, "c"},
                 {InterpForm::Sse2, kc::Isa::Sse2, "sse2"},
                 {InterpForm::Avx2, kc::Isa::Avx2, "avx2"}};
    for (int bits : {8, 16})
        for (int member = 0; member < MemberCount; member++)
            for (const auto &sz : kInterpSizes)
                for (int form = 0; form < 3; form++) {
                    kc::AnyFn fn = interpMember(member, bits / 8, forms[form].form);
                    if (!fn)
                        continue;
                    const KernelKey key = kernelKey(sz[0], sz[1], bits, uint32_t(member * 3 + form));
                    // The reference key must be passed. The default would be variant 0, which is
                    // BilinearH, and the other members would be compared with the wrong filter.
                    kc::Row &r =
                        f.add(key, fn, forms[form].isa, kernelKey(sz[0], sz[1], bits, uint32_t(member * 3)));
                    r.name = std::string(kMemberNames[member]) + "_" + std::to_string(sz[0]) + "x" +
                             std::to_string(sz[1]) + "_" + std::to_string(bits) + "bit_" + forms[form].name;
                }
    return f;
}

// ---- reduction: key = destination W x H, bits 8 or 16, variant = rfilter * 3 + form ----

const int kReduceSizes[][2] = {{1, 1},  {2, 2},  {3, 3},  {8, 4},  {9, 5},  {10, 10},
                               {16, 3}, {17, 6}, {18, 4}, {33, 5}, {40, 8}, {100, 4}};

// The second half of each output row counts as output too, so the vertical-pass values are
// compared along with the final samples.
kc::Shape reduceShape(uint32_t key) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const kc::Elem e = kernelKeyBits(key) == 16 ? kc::Elem::U16 : kc::Elem::U8;
    kc::Shape s;
    s.buffers.push_back(kc::out(e, 2 * w, h)); // W outputs, then the vertical-pass values
    s.buffers.push_back(kc::in(e, 2 * w, 2 * h));
    return s;
}

// The three forms of a filter share one function and differ only in the last argument, so the form
// is recovered from the key here.
uint64_t reduceRun(kc::AnyFn fn, uint32_t key, const kc::Call &c) {
    const int w = int(kernelKeyWidth(key)), h = int(kernelKeyHeight(key));
    const int form = int(kernelKeyVariant(key)) % 3;
    kc::kernelAs<ReducePlaneKernel>(fn)(c.buf[0].data, c.buf[1].data, int(c.buf[0].pitch), int(c.buf[1].pitch), w, h,
                                        form);
    return 0;
}

QN_KERNELCHECK_FAMILY(superreduce) {
    kc::Family f("superreduce", reduceShape, reduceRun);
    const kc::Isa isas[] = {kc::Isa::None, kc::Isa::Sse2, kc::Isa::Avx2};
    const char *const names[] = {"_c", "_sse2", "_avx2"};
    for (int bits : {8, 16})
        for (int rfilter = 0; rfilter <= 4; rfilter++)
            for (const auto &sz : kReduceSizes)
                for (int form = 0; form < 3; form++) {
                    const KernelKey ref = kernelKey(sz[0], sz[1], bits, uint32_t(rfilter * 3));
                    // Adding the form relies on the variant being in the low bits of the key. The
                    // reference variant is a multiple of 3, so rfilter 4 with form 2 gives 4 * 3 +
                    // 2 = 14, and reduceRun gets 14 % 3 = 2 back.
                    kc::Row &r = f.add(ref + uint32_t(form), reducePlaneKernel(rfilter, bits / 8), isas[form], ref);
                    r.name = "rfilter" + std::to_string(rfilter) + "_" + std::to_string(sz[0]) + "x" +
                             std::to_string(sz[1]) + "_" + std::to_string(bits) + "bit" + names[form];
                }
    return f;
}

} // namespace
