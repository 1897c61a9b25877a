// AVX2 forms of the 8-bit bilinear, six-tap and averaging kernels. The
// per-lane unpack and pack keep the byte order, so the bodies need no fix-up.
#include "super/super_interp.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qn {
namespace {

#include "super/interp_rules.h"

struct VecAvx2 {
    using Reg = __m256i;
    static constexpr int N = 32;
    static Reg load(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    static void store(uint8_t *p, Reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
    static Reg avg(Reg a, Reg b) { return _mm256_avg_epu8(a, b); }
    static Reg widenLo(Reg v) { return _mm256_unpacklo_epi8(v, _mm256_setzero_si256()); }
    static Reg widenHi(Reg v) { return _mm256_unpackhi_epi8(v, _mm256_setzero_si256()); }
    static Reg narrow(Reg lo, Reg hi) { return _mm256_packus_epi16(lo, hi); }
    static Reg add16(Reg a, Reg b) { return _mm256_add_epi16(a, b); }
    static Reg sub16(Reg a, Reg b) { return _mm256_sub_epi16(a, b); }
    static Reg mul16(Reg a, int k) { return _mm256_mullo_epi16(a, _mm256_set1_epi16(short(k))); }
    static Reg set16(int k) { return _mm256_set1_epi16(short(k)); }
    static Reg sra16(Reg a, int s) { return _mm256_srai_epi16(a, s); }
    static Reg srl16(Reg a, int s) { return _mm256_srli_epi16(a, s); }
};

#include "super/x86/interp_simd_body.h"

} // namespace

namespace detail {
const InterpolationKernels bilinearKernelsAvx2 = {bilinearHorizontalV<VecAvx2>, bilinearVerticalV<VecAvx2>,
                                                  bilinearDiagonalV<VecAvx2>};
const InterpolationKernels sixTapKernelsAvx2 = {sixTapHorizontalV<VecAvx2>, sixTapVerticalV<VecAvx2>, nullptr};
void averagePlanesAvx2(uint8_t *dst, const uint8_t *src1, const uint8_t *src2, int pitch, int width, int height) {
    averagePlanesV<VecAvx2>(dst, src1, src2, pitch, width, height);
}
} // namespace detail
} // namespace qn
