// AVX2 forms of the bilinear, four-tap, six-tap and averaging kernels. The
// per-lane unpacks and packs keep the sample order (each pack joins the two
// unpacks of the same 128-bit lane), so the bodies need no fix-up.
#include "super/super_interp.h"

#include <immintrin.h>

#include <algorithm>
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
    static Reg zero() { return _mm256_setzero_si256(); }
    static Reg set16(int k) { return _mm256_set1_epi16(short(k)); }
    static Reg set32(int k) { return _mm256_set1_epi32(k); }
    static Reg avg8(Reg a, Reg b) { return _mm256_avg_epu8(a, b); }
    static Reg avg16(Reg a, Reg b) { return _mm256_avg_epu16(a, b); }
    static Reg unpackLo8(Reg a, Reg b) { return _mm256_unpacklo_epi8(a, b); }
    static Reg unpackHi8(Reg a, Reg b) { return _mm256_unpackhi_epi8(a, b); }
    static Reg unpackLo16(Reg a, Reg b) { return _mm256_unpacklo_epi16(a, b); }
    static Reg unpackHi16(Reg a, Reg b) { return _mm256_unpackhi_epi16(a, b); }
    static Reg packus16(Reg lo, Reg hi) { return _mm256_packus_epi16(lo, hi); }
    static Reg packs32(Reg lo, Reg hi) { return _mm256_packs_epi32(lo, hi); }
    static Reg add16(Reg a, Reg b) { return _mm256_add_epi16(a, b); }
    static Reg sub16(Reg a, Reg b) { return _mm256_sub_epi16(a, b); }
    static Reg mul16(Reg a, int k) { return _mm256_mullo_epi16(a, _mm256_set1_epi16(short(k))); }
    static Reg sra16(Reg a, int s) { return _mm256_srai_epi16(a, s); }
    static Reg srl16(Reg a, int s) { return _mm256_srli_epi16(a, s); }
    static Reg add32(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
    static Reg sra32(Reg a, int s) { return _mm256_srai_epi32(a, s); }
    static Reg madd16(Reg a, Reg b) { return _mm256_madd_epi16(a, b); }
    static Reg min16(Reg a, Reg b) { return _mm256_min_epi16(a, b); }
    static constexpr bool kMaddubs = true;
    static Reg maddubs(Reg a, Reg b) { return _mm256_maddubs_epi16(a, b); }
    static Reg xor_(Reg a, Reg b) { return _mm256_xor_si256(a, b); }
};

#include "super/x86/interp_simd_body.h"

} // namespace

namespace detail {
constinit const InterpolationTable interpolationTableAvx2 = interpolationTableOf<VecAvx2>();
} // namespace detail
} // namespace qn
