// The 720p pan that the frame-rate conversion benchmarks share: a detailed
// texture panning by (2, 1) samples per frame on a 1280x720 8-bit 4:2:0
// clip, going back and forth so that no frame is a scene change. The source
// frames are crops of one canvas kept in memory, so a chain's rate is its
// own. reportPsnr gives the PSNR-Y of a 2x output's middle frames against the
// texture, beside that of the plain time blend.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qn_test.h"

namespace qn::bench::pan {

using qn::test::Core;
using qn::test::Frame;

inline constexpr int kWidth = 1280, kHeight = 720;
inline constexpr int kTurn = 48; // source frames before the pan turns back

inline double texture(double x, double y, int plane) {
    x += 13.0 * plane;
    y += 7.0 * plane;
    return 128 + 46 * std::sin(0.13 * x + 0.05 * y + 0.8 * std::sin(0.021 * y)) + 30 * std::sin(0.31 * y - 0.07 * x) +
           22 * std::sin(0.47 * (x + y)) + 12 * std::sin(0.93 * x - 0.61 * y);
}

inline uint8_t sampleOf(double v) { return uint8_t(std::lround(std::min(255.0, std::max(0.0, v)))); }

// Where source frame n lies on the canvas: the pan goes out and back.
inline int foldedFrame(int n) {
    const int period = 2 * (kTurn - 1);
    const int k = n % period;
    return k < kTurn ? k : period - k;
}

struct Canvas {
    int width[3], height[3];
    std::vector<uint8_t> planes[3];
    Canvas() {
        for (int p = 0; p < 3; p++) {
            const int s = p ? 2 : 1;
            width[p] = (kWidth + 2 * kTurn) / s;
            height[p] = (kHeight + kTurn) / s;
            planes[p].resize(size_t(width[p]) * size_t(height[p]));
            for (int y = 0; y < height[p]; y++)
                for (int x = 0; x < width[p]; x++)
                    planes[p][size_t(y) * size_t(width[p]) + size_t(x)] = sampleOf(texture(x * s, y * s, p));
        }
    }
};

inline const Canvas &canvas() {
    static const Canvas c;
    return c;
}

inline VSNodeRef *sourceClip(Core &core) {
    const Canvas *c = &canvas();
    return core.makeClip(pfYUV420P8, kWidth, kHeight, 1 << 20,
                         [c](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
                             const int k = foldedFrame(n), s = plane ? 2 : 1;
                             const int ox = 2 * k / s, oy = k / s;
                             for (int y = 0; y < h; y++)
                                 std::memcpy(p + y * stride,
                                             c->planes[plane].data() + size_t(y + oy) * size_t(c->width[plane]) +
                                                 size_t(ox),
                                             size_t(w));
                         });
}

// PSNR-Y over the interior (16 samples in) of output frames 2k + 1 against
// the texture half-way between source frames k and k + 1, and of the time
// blend of those two frames.
inline void reportPsnr(benchmark::State &state, Core &core, VSNodeRef *clip, VSNodeRef *out) {
    double se = 0, seBlend = 0;
    int64_t count = 0;
    for (int k = 1; k < 9; k++) {
        Frame f = core.getFrame(out, 2 * k + 1), a = core.getFrame(clip, k), b = core.getFrame(clip, k + 1);
        if (!f || !a || !b)
            return;
        for (int y = 16; y < kHeight - 16; y++)
            for (int x = 16; x < kWidth - 16; x++) {
                const double truth = sampleOf(texture(x + 2.0 * k + 1.0, y + k + 0.5, 0));
                const double d = double(f.sample(0, x, y)) - truth;
                const double blend = double((a.sample(0, x, y) * 128 + b.sample(0, x, y) * 128) >> 8) - truth;
                se += d * d;
                seBlend += blend * blend;
                count++;
            }
    }
    auto psnr = [&](double e) { return e == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(count) / e); };
    state.counters["psnr"] = psnr(se);
    state.counters["psnr_blend"] = psnr(seBlend);
}

} // namespace qn::bench::pan
