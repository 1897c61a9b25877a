// The SSE2 vector trait of the Super kernel bodies (interpolation and
// reduction), 16 bytes. Included inside the anonymous namespace of each SSE2
// file, after <emmintrin.h>.
struct VecSse2 {
    using Reg = __m128i;
    static constexpr int N = 16;
    // Unaligned forms, so p needs no 16-byte alignment, but all 16 bytes must be accessible.
    static Reg load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static void store(uint8_t *p, Reg v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
    static Reg zero() { return _mm_setzero_si128(); }
    // The cast keeps the low 16 bits: 40000 is stored as -25536, the same bit pattern.
    static Reg set16(int k) { return _mm_set1_epi16(short(k)); }
    static Reg set32(int k) { return _mm_set1_epi32(k); }
    // Rounds halves up: 1 and 2 average to 2.
    static Reg avg8(Reg a, Reg b) { return _mm_avg_epu8(a, b); }
    static Reg avg16(Reg a, Reg b) { return _mm_avg_epu16(a, b); }
    static Reg unpackLo8(Reg a, Reg b) { return _mm_unpacklo_epi8(a, b); }
    static Reg unpackHi8(Reg a, Reg b) { return _mm_unpackhi_epi8(a, b); }
    static Reg unpackLo16(Reg a, Reg b) { return _mm_unpacklo_epi16(a, b); }
    static Reg unpackHi16(Reg a, Reg b) { return _mm_unpackhi_epi16(a, b); }
    // Reads the words as signed and clamps to 0..255: -3 gives 0, 300 gives 255, and 0x8000 or
    // above gives 0.
    static Reg packus16(Reg lo, Reg hi) { return _mm_packus_epi16(lo, hi); }
    // Signed saturation: 40000 becomes 32767.
    static Reg packs32(Reg lo, Reg hi) { return _mm_packs_epi32(lo, hi); }
    static Reg and16(Reg a, Reg b) { return _mm_and_si128(a, b); }
    static Reg add16(Reg a, Reg b) { return _mm_add_epi16(a, b); }
    static Reg sub16(Reg a, Reg b) { return _mm_sub_epi16(a, b); }
    static Reg mul16(Reg a, int k) { return _mm_mullo_epi16(a, _mm_set1_epi16(short(k))); }
    static Reg sra16(Reg a, int s) { return _mm_srai_epi16(a, s); }
    static Reg srl16(Reg a, int s) { return _mm_srli_epi16(a, s); }
    static Reg add32(Reg a, Reg b) { return _mm_add_epi32(a, b); }
    static Reg sra32(Reg a, int s) { return _mm_srai_epi32(a, s); }
    static Reg madd16(Reg a, Reg b) { return _mm_madd_epi16(a, b); }
    // Signed comparison, so 0x8000 ranks below 0.
    static Reg min16(Reg a, Reg b) { return _mm_min_epi16(a, b); }
    // The byte multiply-add needs SSSE3, so there is no maddubs member here; code naming it must
    // be discarded at compile time.
    static constexpr bool kMaddubs = false;
    static Reg xor_(Reg a, Reg b) { return _mm_xor_si128(a, b); }
    // Clamps eight signed words to bytes and writes just those 8 bytes, half of N.
    static void storeNarrowed(uint8_t *p, Reg v) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packus_epi16(v, _mm_setzero_si128()));
    }
    // With a single 128-bit lane, packs already leave the values in order.
    static Reg inOrder(Reg v) { return v; }
};
