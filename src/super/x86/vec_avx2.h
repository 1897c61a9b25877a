// The AVX2 vector trait of the Super kernel bodies (interpolation and
// reduction), 32 bytes. Included inside the anonymous namespace of each AVX2
// file, after <immintrin.h>. The per-lane unpacks and packs keep the sample
// order where a pack joins the two unpacks of one lane; packs of values
// already in order are put back in order by a permute (inOrder,
// storeNarrowed).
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
    static Reg and16(Reg a, Reg b) { return _mm256_and_si256(a, b); }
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
    static void storeNarrowed(uint8_t *p, Reg v) {
        const Reg packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, _mm256_setzero_si256()), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(packed));
    }
    static Reg inOrder(Reg v) { return _mm256_permute4x64_epi64(v, 0xD8); }
};
