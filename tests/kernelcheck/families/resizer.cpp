// Bilinear resizer: the AVX2 byte and vector kernels against the portable
// ones, each with its own resizer record (packed or plain column weights).
// Planes and grids of every width and height from 1 to 40, plus two larger
// stretches of the ratio the filters use.
#include "kernelcheck/kernelcheck.h"
#include "render/bilinear_resizer.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qn;

struct Case {
    int dstWidth, dstHeight, srcWidth, srcHeight;
};

// Every plane width and height, and every grid width and height, 1 to 40.
std::vector<Case> makeCases() {
    std::vector<Case> cases;
    for (int w = 1; w <= 40; w++)
        cases.push_back({w, 41 - w, 1 + (w * 17) % 40, 1 + (w * 11) % 40});
    cases.push_back({240, 135, 60, 34});
    cases.push_back({255, 7, 64, 2});
    return cases;
}
const std::vector<Case> kCases = makeCases();

// Key: plane size, 8 (byte kernel) or 16 (vector kernel), variant = case x 2 + form.
const Case &caseOf(uint32_t key) { return kCases[kernelKeyVariant(key) / 2]; }
ResizerForm formOf(uint32_t key) { return kernelKeyVariant(key) & 1 ? ResizerForm::Avx2 : ResizerForm::Portable; }
bool vectorKernel(uint32_t key) { return kernelKeyBits(key) == 16; }

kc::Shape shape(uint32_t key) {
    const Case &c = caseOf(key);
    const kc::Elem e = vectorKernel(key) ? kc::Elem::I16 : kc::Elem::U8;
    kc::Shape s;
    s.buffers.push_back(kc::out(e, c.dstWidth, c.dstHeight));
    s.buffers.push_back(kc::in(e, c.srcWidth, c.srcHeight));
    return s;
}

uint64_t run(kc::AnyFn fn, uint32_t key, const kc::Call &call) {
    const Case &c = caseOf(key);
    // The clamp's frame: the plane itself or up to 3 samples narrower (the
    // padding beyond a frame), at pel 1, 2 or 4.
    const int pels[] = {1, 2, 4};
    const int pel = pels[call.params[0] % 3];
    const int limitWidth = std::max(1, c.dstWidth - int(call.params[1] % 4));
    const int limitHeight = std::max(1, c.dstHeight - int(call.params[2] % 4));
    BilinearResizer r;
    if (!bilinearResizerInitForm(&r, c.dstWidth, c.dstHeight, c.srcWidth, c.srcHeight, limitWidth, limitHeight, pel,
                                 formOf(key)))
        throw std::runtime_error("resizer refused its case");
    const kc::Buffer &dst = call.buf[0], &src = call.buf[1];
    if (vectorKernel(key))
        kc::kernelAs<ResizeVectorPlaneKernel>(fn)(&r, reinterpret_cast<int16_t *>(dst.data), dst.pitch / 2,
                                                  reinterpret_cast<const int16_t *>(src.data), src.pitch / 2,
                                                  int(call.params[3] & 1));
    else
        kc::kernelAs<ResizePlaneKernel>(fn)(&r, dst.data, dst.pitch, src.data, src.pitch);
    bilinearResizerDeinit(&r);
    return 0;
}

kc::Family makeFamily(const char *name, bool vectors, kc::AnyFn portable, kc::AnyFn avx2) {
    kc::Family f(name, shape, run);
    for (size_t i = 0; i < kCases.size(); i++) {
        const Case &c = kCases[i];
        const uint32_t bits = vectors ? 16 : 8;
        const std::string size = std::to_string(c.dstWidth) + "x" + std::to_string(c.dstHeight) + "_from_" +
                                 std::to_string(c.srcWidth) + "x" + std::to_string(c.srcHeight);
        const KernelKey ref = kernelKey(uint32_t(c.dstWidth), uint32_t(c.dstHeight), bits, uint32_t(2 * i));
        f.add(ref, portable, kc::Isa::None).name = size + "_c";
        f.add(ref | 1u, avx2, kc::Isa::Avx2, ref).name = size + "_avx2";
    }
    return f;
}

QN_KERNELCHECK_FAMILY(resizeplane) {
    return makeFamily("resizeplane", false, kc::anyFn(resizePlane8), kc::anyFn(resizePlane8Avx2));
}

QN_KERNELCHECK_FAMILY(resizevector) {
    return makeFamily("resizevector", true, kc::anyFn(resizeVectorPlane16), kc::anyFn(resizeVectorPlane16Avx2));
}

} // namespace
