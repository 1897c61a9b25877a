// SSE2 forms of the 8-bit bilinear, six-tap and averaging kernels.
#include "super/super_interp.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qn {
namespace {

#include "super/interp_rules.h"

struct VecSse2 {
    using Reg = __m128i;
    static constexpr int N = 16;
    static Reg load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static void store(uint8_t *p, Reg v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
    static Reg avg(Reg a, Reg b) { return _mm_avg_epu8(a, b); }
    static Reg widenLo(Reg v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
    static Reg widenHi(Reg v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }
    static Reg narrow(Reg lo, Reg hi) { return _mm_packus_epi16(lo, hi); }
    static Reg add16(Reg a, Reg b) { return _mm_add_epi16(a, b); }
    static Reg sub16(Reg a, Reg b) { return _mm_sub_epi16(a, b); }
    static Reg mul16(Reg a, int k) { return _mm_mullo_epi16(a, _mm_set1_epi16(short(k))); }
    static Reg set16(int k) { return _mm_set1_epi16(short(k)); }
    static Reg sra16(Reg a, int s) { return _mm_srai_epi16(a, s); }
    static Reg srl16(Reg a, int s) { return _mm_srli_epi16(a, s); }
};

#include "super/x86/interp_simd_body.h"

} // namespace

namespace detail {
const InterpolationKernels bilinearKernelsSse2 = {bilinearHorizontalV<VecSse2>, bilinearVerticalV<VecSse2>,
                                                  bilinearDiagonalV<VecSse2>};
const InterpolationKernels sixTapKernelsSse2 = {sixTapHorizontalV<VecSse2>, sixTapVerticalV<VecSse2>, nullptr};
void averagePlanesSse2(uint8_t *dst, const uint8_t *src1, const uint8_t *src2, int pitch, int width, int height) {
    averagePlanesV<VecSse2>(dst, src1, src2, pitch, width, height);
}
} // namespace detail
} // namespace qn
