// Prints one digest per Degrain1/2/3 setting (every plane of a few frames of
// a moving, noisy clip), and one over all of them. Run it before and after a
// change to Degrain or the overlap-add that must not change its output: the
// lines must be identical.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qn_test.h"

namespace {

using qn::test::Args;
using qn::test::Core;
using qn::test::Frame;

// Waves moving by a non-integer amount each frame, a region moving the
// other way and seeded noise, so references get both good and bad costs.
qn::test::PlaneFill movingFill(int bits) {
    // The lambda takes bits by value because it is called for frames after movingFill has
    // returned.
    return [bits](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        const double scale = plane ? 2.0 : 1.0;
        // The seed depends on frame and plane alone, so the noise is the same in each run and in
        // whatever order the threads ask for frames. Without that, digests of two runs could not
        // be compared.
        uint32_t seed = 4242u + uint32_t(n) * 97u + uint32_t(plane) * 29u;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Bounds are in luma samples: at scale 2, a chroma x of 100 counts as 200 and
                // falls inside.
                const bool inner = x * scale > 180 && x * scale < 420 && y * scale > 60 && y * scale < 240;
                // Displacement since frame 0. At n = 2 the outer picture has moved by (3.5, -1.5)
                // and the inner region by (-4.5, 2.5); subtracting it below makes the texture move
                // by that amount while the region's borders stay put.
                const double sx = inner ? -2.25 * n : 1.75 * n, sy = inner ? 1.25 * n : -0.75 * n;
                const double X = x * scale - sx, Y = y * scale - sy;
                // The three waves add up to at most 85, so v stays within 43 to 213 before the
                // noise.
                double v = 128 + 45 * std::sin(0.09 * X + 0.05 * Y + plane) + 25 * std::sin(0.27 * X - 0.19 * Y) +
                           15 * std::sin(0.031 * X + 0.17 * Y + 1);
                // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The top
                // four bits give 0 to 15, hence noise from -3.75 to 3.75.
                seed = seed * 1664525u + 1013904223u;
                v += (double(seed >> 28) - 7.5) / 2.0;
                v = std::min(255.0, std::max(0.0, v));
                // Deeper samples keep part of v's fraction in their low bits: at 10 bits, 128.4
                // becomes 513.6 + 3, stored as 516. The stride counts bytes, so the row is found
                // before the cast to 16-bit samples.
                if (bits == 8)
                    p[y * stride + x] = uint8_t(v);
                else
                    reinterpret_cast<uint16_t *>(p + y * stride)[x] =
                        uint16_t(std::min(double((1 << bits) - 1), v * double(1 << (bits - 8)) + 3));
            }
    };
}

// Rows are filled by position, so a new field without a default has to be added to each of them.
// The radius picks both the filter and the number of vectors clips, and may not exceed 3, as
// kVectorsNames has six entries.
struct Case {
    const char *name;
    int format;
    int radius;
    int pel;
    int blksize;
    int overlap;
    Args degrain; // beyond clip, super and the vectors
    int width = 652, height = 364; // not a whole number of blocks
};

// The order must match isb and delta in main: even entries are backward, odd ones forward, and
// each pair is one delta further. Entry 3, mvfw2, is forward with delta 2.
const char *const kVectorsNames[6] = {"mvbw", "mvfw", "mvbw2", "mvfw2", "mvbw3", "mvfw3"};

// Folds v into h one byte at a time, lowest first, so the result does not depend on the machine's
// byte order. Each result is the next call's h, which makes the order of the values count.
uint64_t fnv1a(uint64_t h, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        h ^= (v >> (8 * i)) & 255u;
        h *= 1099511628211ull;
    }
    return h;
}

} // namespace

int main() {
    Core core(8);
    if (!core.loadPlugin(QN_PLUGIN_PATH).empty()) {
        std::fprintf(stderr, "plugin did not load\n");
        return 1;
    }
    // Seven frames are the fewest that give radius 3 a frame with all its references: frame 3
    // reaches back to 0 and on to 6. The frames nearer the ends cover missing references.
    constexpr int kFrames = 7;
    // The name is only printed, never parsed: "r2 b16 o4" runs at pel 1, which just its row tells.
    // Adding, removing or reordering rows changes the "all" digest even when each case's own stays
    // the same.
    const std::vector<Case> cases = {
        {"r1 b8 o4", pfYUV420P8, 1, 2, 8, 4, {}},
        {"r2 b8 o4", pfYUV420P8, 2, 2, 8, 4, {}},
        {"r3 b8 o4", pfYUV420P8, 3, 2, 8, 4, {}},
        {"r1 b8 o0", pfYUV420P8, 1, 2, 8, 0, {}},
        {"r2 b8 o0", pfYUV420P8, 2, 2, 8, 0, {}},
        {"r3 b8 o0", pfYUV420P8, 3, 2, 8, 0, {}},
        {"r1 b16 o8", pfYUV420P8, 1, 2, 16, 8, {}},
        {"r2 b16 o8", pfYUV420P8, 2, 2, 16, 8, {}},
        {"r3 b16 o8", pfYUV420P8, 3, 2, 16, 8, {}},
        {"r2 b16 o0", pfYUV420P8, 2, 2, 16, 0, {}},
        {"r2 b16 o4", pfYUV420P8, 2, 1, 16, 4, {}},
        {"r2 b8 o2 pel4", pfYUV420P8, 2, 4, 8, 2, {}},
        {"r2 b4 o2", pfYUV420P8, 2, 2, 4, 2, {}},
        {"r2 b4 o0", pfYUV420P8, 2, 2, 4, 0, {}},
        {"r2 b32 o16", pfYUV420P8, 2, 2, 32, 16, {}},
        {"r2 b8 o4 thsad150", pfYUV420P8, 2, 2, 8, 4, {{"thsad", 150}}},
        {"r2 b8 o4 thsad5000 thsadc90", pfYUV420P8, 2, 2, 8, 4, {{"thsad", 5000}, {"thsadc", 90}}},
        {"r2 b16 o0 thsad20", pfYUV420P8, 2, 2, 16, 0, {{"thsad", 20}}},
        {"r3 b8 o4 thsad100000", pfYUV420P8, 3, 2, 8, 4, {{"thsad", 100000}}},
        {"r2 b8 o4 plane0", pfYUV420P8, 2, 2, 8, 4, {{"plane", 0}}},
        {"r2 b8 o4 plane1", pfYUV420P8, 2, 2, 8, 4, {{"plane", 1}}},
        {"r2 b8 o0 plane2", pfYUV420P8, 2, 2, 8, 0, {{"plane", 2}}},
        {"r2 b8 o4 plane3", pfYUV420P8, 2, 2, 8, 4, {{"plane", 3}}},
        {"r2 b8 o4 limit3", pfYUV420P8, 2, 2, 8, 4, {{"limit", 3}}},
        {"r2 b16 o0 limit5 limitc1", pfYUV420P8, 2, 2, 16, 0, {{"limit", 5}, {"limitc", 1}}},
        {"r2 b8 o4 thscd1 150", pfYUV420P8, 2, 2, 8, 4, {{"thscd1", 150}, {"thscd2", 60}}},
        {"r2 b8 o4 opt0", pfYUV420P8, 2, 2, 8, 4, {{"opt", 0}}},
        {"r2 b8 o4 yuv444", pfYUV444P8, 2, 2, 8, 4, {}},
        {"r2 b8 o0 yuv422", pfYUV422P8, 2, 2, 8, 0, {}},
        {"r2 b16 o8 yuv422", pfYUV422P8, 2, 2, 16, 8, {}},
        {"r2 b8 o4 gray", pfGray8, 2, 2, 8, 4, {}},
        {"r1 b8 o4 16-bit", pfYUV420P16, 1, 2, 8, 4, {}},
        {"r2 b8 o4 16-bit", pfYUV420P16, 2, 2, 8, 4, {}},
        {"r3 b16 o8 16-bit", pfYUV420P16, 3, 2, 16, 8, {}},
        {"r2 b8 o0 16-bit", pfYUV420P16, 2, 2, 8, 0, {}},
        {"r2 b16 o0 16-bit limit300", pfYUV420P16, 2, 2, 16, 0, {{"limit", 300}}},
        {"r2 b8 o4 10-bit", pfYUV420P10, 2, 2, 8, 4, {}},
        {"r2 b16 o0 10-bit thsad150 limit9", pfYUV420P10, 2, 2, 16, 0, {{"thsad", 150}, {"limit", 9}}},
        {"r2 b8 o4 16-bit opt0", pfYUV420P16, 2, 2, 8, 4, {{"opt", 0}}},
        {"r2 b8 o4 720p", pfYUV420P8, 2, 2, 8, 4, {}, 1280, 720},
    };
    uint64_t total = 1469598103934665603ull;
    int failures = 0;
    for (const Case &c : cases) {
        // Formats not named here count as 8-bit. Another deep format needs its own branch, or the
        // fill would write single bytes into 16-bit samples.
        const int bits = c.format == pfYUV420P16 ? 16 : c.format == pfYUV420P10 ? 10 : 8;
        VSNodeRef *src = core.makeClip(c.format, c.width, c.height, kFrames, movingFill(bits));
        auto super = core.invoke("qn", "Super", {{"clip", src}, {"pel", c.pel}});
        if (!super.ok()) {
            std::printf("%-40s Super: %s\n", c.name, super.error.c_str());
            ++failures;
            // A case skipped here adds nothing to the total, so "all" compares only between runs
            // in which the same cases succeed.
            continue;
        }
        Args args = {{"clip", src}, {"super", super.clip}};
        bool failed = false;
        // Radius 2 gives i = 0 to 3: backward and forward at delta 1, then both at delta 2. After
        // a failure the clip is still pushed, but args is dropped once the loop ends.
        for (int i = 0; i < 2 * c.radius && !failed; ++i) {
            auto v = core.invoke("qn", "Analyse",
                                 {{"super", super.clip},
                                  {"isb", i % 2 == 0 ? 1 : 0},
                                  {"delta", i / 2 + 1},
                                  {"blksize", c.blksize},
                                  {"overlap", c.overlap}});
            if (!v.ok()) {
                std::printf("%-40s Analyse: %s\n", c.name, v.error.c_str());
                failed = true;
            }
            args.push_back({kVectorsNames[i], v.clip});
        }
        if (failed) {
            ++failures;
            continue;
        }
        args.insert(args.end(), c.degrain.begin(), c.degrain.end());
        const std::string filter = "Degrain" + std::to_string(c.radius);
        auto out = core.invoke("qn", filter.c_str(), args);
        if (!out.ok()) {
            std::printf("%-40s %s: %s\n", c.name, filter.c_str(), out.error.c_str());
            ++failures;
            continue;
        }
        uint64_t h = 1469598103934665603ull;
        for (int n = 0; n < kFrames; ++n) {
            Frame f = core.getFrame(out.clip, n);
            if (!f) {
                std::printf("%-40s frame %d: %s\n", c.name, n, core.frameError(out.clip, n).c_str());
                ++failures;
                break;
            }
            // Chaining the frame hashes means that two swapped frames also change the digest.
            h = fnv1a(h, qn::test::frameHash(f));
        }
        std::printf("%-40s %016llx\n", c.name, static_cast<unsigned long long>(h));
        total = fnv1a(total, h);
    }
    std::printf("%-40s %016llx\n", "all", static_cast<unsigned long long>(total));
    // The status reports failed calls and frames, not changed output: comparing the printed lines
    // is left to the caller.
    return failures ? 1 : 0;
}
