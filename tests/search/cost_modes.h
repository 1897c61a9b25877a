// The cost modes the search is built with, as the tests walk them, and each
// mode's luma cost worked out apart from its policy: sample by sample, with
// the linked block transform. A new mode adds its row and its case.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "analysis/block_search_pyramid.h"
#include "kernels/block_dct.h"
#include "search/block_search.h"
#include "search/cost_adaptive_dct.h"
#include "search/cost_adaptive_mix.h"
#include "search/cost_blend.h"
#include "search/cost_dct.h"
#include "search/cost_even_mix.h"
#include "search/cost_half_blend.h"
#include "search/cost_sad.h"
#include "search/cost_sad_weighted.h"
#include "search/cost_satd.h"
#include "search/cost_satd_blend.h"
#include "search/cost_satd_weighted.h"
#include "super/super_frame.h"

namespace qn::test {

struct CostMode {
    const char *name;
    int32_t dct;
    bool usesTransform; // needs the frame's BlockDct
    void (*prepare)(BlockSearchPlane &);
    int64_t (*cost)(BlockSearchPlane &, const uint8_t *, int32_t, int32_t);
    bool usesSatd; // has no 16x2 form
};

template <class Cost>
constexpr CostMode costMode(const char *name, bool usesTransform, bool usesSatd = false) {
    return {name, Cost::dctMode, usesTransform, &Cost::prepareBlock, &Cost::lumaCost, usesSatd};
}

inline constexpr CostMode kCostModes[] = {
    costMode<SadCost>("sad", false),
    costMode<DctCost>("dct", true),
    costMode<BlendCost>("sad and dct blend", true),
    costMode<AdaptiveDctCost>("adaptive dct", true),
    costMode<AdaptiveDctMixCost>("adaptive dct mix", true),
    costMode<SatdCost>("satd", false, true),
    costMode<SatdBlendCost>("sad and satd blend", false, true),
    costMode<EvenMixCost>("adaptive even sad and satd mix", false, true),
    costMode<SatdWeightedCost>("adaptive satd-weighted", false, true),
    costMode<HalfBlendCost>("half-weight sad and satd blend", false, true),
    costMode<SadWeightedCost>("adaptive sad-weighted", false, true),
};

inline const CostMode &costModeOf(int32_t dct) {
    for (const CostMode &m : kCostModes)
        if (m.dct == dct)
            return m;
    std::abort();
}

// A block's samples, row-major.
using Samples = std::vector<uint32_t>;

inline void storeSamples(const Samples &s, int bits, uint8_t *dst) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (bits == 8) {
            dst[i] = uint8_t(s[i]);
        } else {
            const uint16_t v = uint16_t(s[i]);
            std::memcpy(dst + 2 * i, &v, 2);
        }
    }
}

// The transformed block, through the linked transform.
inline Samples transformed(const BlockDct &dct, const Samples &s) {
    const int bits = dct.bitsPerSample, bytes = bits > 8 ? 2 : 1;
    std::vector<uint8_t> in(s.size() * size_t(bytes)), out(in.size());
    storeSamples(s, bits, in.data());
    const int32_t pitch = dct.sizeX * bytes;
    transformBlock(&dct, in.data(), pitch, out.data(), pitch);
    Samples t(s.size());
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = bytes == 1 ? out[i] : uint32_t(out[2 * i] | out[2 * i + 1] << 8);
    return t;
}

inline int64_t samplesSad(const Samples &a, const Samples &b) {
    int64_t sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int64_t(a[i]) - int64_t(b[i]));
    return sum;
}

// The DCT cost: the SAD of the transformed blocks with their DC difference
// counted three more times, times half the block width.
inline int64_t referenceDctCostOf(const BlockDct &dct, const Samples &a, const Samples &ref) {
    const Samples b = transformed(dct, ref);
    const int64_t dc = std::abs(int64_t(a[0]) - int64_t(b[0]));
    return (samplesSad(a, b) + 3 * dc) * dct.sizeX / 2;
}

inline int64_t samplesSum(const Samples &a) {
    int64_t sum = 0;
    for (uint32_t v : a)
        sum += v;
    return sum;
}

// The adaptive modes' gate: the luma sums differ by more than 1/32 (1/16 at
// shift 4) of their total.
inline bool referenceGateOpens(const Samples &src, const Samples &ref, int shift = 5) {
    const int64_t a = samplesSum(src), b = samplesSum(ref);
    return std::abs(a - b) > (a + b) / (int64_t(1) << shift);
}

// The shift of a mode's luma-sum gate; 0 for a mode without one.
inline int referenceGateShift(int32_t mode) {
    switch (mode) {
    case 3:
    case 4:
    case 7:
    case 8:
        return 5;
    case 10:
        return 4;
    default:
        return 0;
    }
}

// The SATD of w-wide blocks: every 4x4 tile of the differences a - b
// through the 4x4 Hadamard matrix on both sides, absolute coefficients
// summed, the total halved.
inline int64_t samplesSatd(const Samples &a, const Samples &b, int w) {
    static constexpr int H[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}};
    const int h = int(a.size()) / w;
    int64_t total = 0;
    for (int ty = 0; ty < h; ty += 4) {
        for (int tx = 0; tx < w; tx += 4) {
            int64_t d[4][4];
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x) {
                    const size_t i = size_t(ty + y) * size_t(w) + size_t(tx + x);
                    d[y][x] = int64_t(a[i]) - int64_t(b[i]);
                }
            int64_t t[4][4]; // H d
            for (int u = 0; u < 4; ++u)
                for (int x = 0; x < 4; ++x)
                    t[u][x] = H[u][0] * d[0][x] + H[u][1] * d[1][x] + H[u][2] * d[2][x] + H[u][3] * d[3][x];
            for (int u = 0; u < 4; ++u)
                for (int v = 0; v < 4; ++v)
                    total += std::abs(t[u][0] * H[0][v] + t[u][1] * H[1][v] + t[u][2] * H[2][v] + t[u][3] * H[3][v]);
        }
    }
    return total / 2;
}

// srcTransformed: the source block's transform when the caller has it. The
// transform also gives the block width.
inline int64_t referenceLumaCost(int32_t mode, int32_t weight, const BlockDct *dct, const Samples &src,
                                 const Samples &ref, const Samples *srcTransformed = nullptr) {
    const int64_t sad = samplesSad(src, ref);
    auto satd = [&] { return samplesSatd(src, ref, dct->sizeX); };
    auto srcT = [&] { return srcTransformed ? *srcTransformed : transformed(*dct, src); };
    auto dctCost = [&] { return referenceDctCostOf(*dct, srcT(), ref); };
    auto dctSad = [&] { return samplesSad(srcT(), transformed(*dct, ref)); };
    const int64_t width = dct ? dct->sizeX : 0;
    switch (mode) {
    case 0:
        return sad;
    case 1:
        return dctCost();
    case 2:
        return weight <= 0 ? sad : (sad * (16 - weight) + dctCost() * weight) / 16;
    case 3:
        return referenceGateOpens(src, ref) ? sad / 2 + dctSad() * width / 4 : sad;
    case 4: {
        if (!referenceGateOpens(src, ref))
            return sad;
        // Three eighths of the weighted transform SAD, rounded down (it is
        // a multiple of 4), beside a quarter of the plain SAD.
        const int64_t t = dctSad() * width;
        return 3 * t / 8 + sad / 4;
    }
    case 5:
        return satd();
    case 6:
        return weight <= 0 ? sad : (sad * (16 - weight) + satd() * weight) / 16;
    case 7:
        return referenceGateOpens(src, ref) ? sad / 2 + satd() / 2 : sad;
    case 8:
        // Quarters, each term rounded down on its own.
        return referenceGateOpens(src, ref, 5) ? sad / 4 + satd() / 2 + satd() / 4 : sad;
    case 9:
        return weight <= 1 ? sad : (sad * (16 - weight / 2) + satd() * (weight / 2)) / 16;
    case 10:
        return referenceGateOpens(src, ref, 4) ? sad / 2 + sad / 4 + satd() / 4 : sad;
    default:
        std::abort();
    }
}

inline uint32_t sampleAt(const uint8_t *p, int bytes) {
    if (bytes == 1)
        return *p;
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The w x h block at (u, v) of a super plane, in 1/pel units of it.
inline Samples gather(const SuperPlane &p, int u, int v, int w, int h) {
    Samples s(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            s[size_t(y) * size_t(w) + size_t(x)] =
                sampleAt(subpelPointer(&p, u + x * p.pel, v + y * p.pel), p.bytesPerSample);
    return s;
}

// SAD of the source block at sample (sx, sy) against the reference block at
// (rx, ry) in 1/pel units.
inline int64_t blockSad(const SuperPlane &src, int sx, int sy, const SuperPlane &ref, int rx, int ry, int w, int h) {
    return samplesSad(gather(src, sx * src.pel, sy * src.pel, w, h), gather(ref, rx, ry, w, h));
}

} // namespace qn::test
