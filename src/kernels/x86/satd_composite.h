// SATD of a block of 16x16 tiles: the sum of the tiles' exact (halved)
// values, band of 16 rows by band from the top, tile by tile from the left.
// Included by the files of each instruction set; internal linkage.
#pragma once

#include <cstdint>

#include "kernels/satd.h"

namespace qn {
namespace {

// W and H must be multiples of 16: the divisions truncate, so a remainder of columns or rows would
// go uncounted. Tile is a template argument, so each instantiation is tied to one 16x16 kernel and
// needs no run-time choice.
template <int W, int H, SatdKernel Tile>
uint32_t satdComposite(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) noexcept {
    // 32 bits are ample. A tile adds at most 8 lanes x 16 maxima x 2040 = 261120, so the 64 tiles
    // of a 128x128 block stay below 16.8 million.
    uint32_t sum = 0;
    for (int r = 0; r < H / 16; ++r) {
        // Samples are one byte, so a column offset is also a byte offset: tile r = 1, c = 2 starts
        // 16 pitches down and 32 bytes to the right.
        for (int c = 0; c < W / 16; ++c)
            sum += Tile(src + 16 * r * srcPitch + 16 * c, srcPitch, ref + 16 * r * refPitch + 16 * c, refPitch);
    }
    return sum;
}

} // namespace
} // namespace qn

// Pastes the suffix into both names: (32, 16, Avx2) defines satd32x16Avx2 on top of satd16x16Avx2,
// which must be declared before the expansion.
#define QN_SATD_DEFINE_COMPOSITE(w, h, isa)                                                                   \
    uint32_t satd##w##x##h##isa(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {     \
        return satdComposite<w, h, satd16x16##isa>(s, sp, r, rp);                                            \
    }
// Expand inside namespace qn, once per suffix; a second expansion with the same suffix would
// define the same functions twice.
#define QN_SATD_DEFINE_COMPOSITES(isa)                                                                        \
    QN_SATD_DEFINE_COMPOSITE(32, 16, isa) QN_SATD_DEFINE_COMPOSITE(32, 32, isa)                               \
    QN_SATD_DEFINE_COMPOSITE(64, 32, isa) QN_SATD_DEFINE_COMPOSITE(64, 64, isa)                               \
    QN_SATD_DEFINE_COMPOSITE(128, 64, isa) QN_SATD_DEFINE_COMPOSITE(128, 128, isa)

// Needs satd4x4Body and satdBody from satd_x86_body.h, included earlier in the same file. Those
// have internal linkage, so every suffix wraps the copy compiled with its own instruction set.
#define QN_SATD_DEFINE_SMALL(isa)                                                                             \
    uint32_t satd4x4##isa(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {            \
        return satd4x4Body(s, sp, r, rp);                                                                    \
    }                                                                                                         \
    uint32_t satd8x4##isa(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {            \
        return satdBody<8, 4>(s, sp, r, rp);                                                                 \
    }                                                                                                         \
    uint32_t satd8x8##isa(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {            \
        return satdBody<8, 8>(s, sp, r, rp);                                                                 \
    }                                                                                                         \
    uint32_t satd16x8##isa(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {           \
        return satdBody<16, 8>(s, sp, r, rp);                                                                \
    }                                                                                                         \
    uint32_t satd16x16##isa(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {          \
        return satdBody<16, 16>(s, sp, r, rp);                                                               \
    }
