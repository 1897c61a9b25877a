// Prints one digest per Analyse / Recalculate setting (vectors blobs of a
// few frames of a moving, noisy clip), and one over all of them. Run it
// before and after a change to the search that must not change its output:
// the lines must be identical.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/vectors_format.h"
#include "qn_test.h"

namespace {

using qn::test::Args;
using qn::test::Core;
using qn::test::Frame;

uint64_t fnv1a(uint64_t h, const std::string &s) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Waves moving by a non-integer amount each frame, with a region moving
// the other way and seeded noise, so every pattern has work to do; frame n's
// luma is n x lumaStep brighter.
qn::test::PlaneFill movingFill(int bits, int lumaStep) {
    return [bits, lumaStep](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        const double scale = plane ? 2.0 : 1.0;
        uint32_t seed = 777u + uint32_t(n) * 131u + uint32_t(plane) * 17u;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool inner = x * scale > 200 && x * scale < 400 && y * scale > 80 && y * scale < 250;
                const double sx = inner ? -2.75 * n : 3.25 * n, sy = inner ? 1.5 * n : -1.75 * n;
                const double X = x * scale - sx, Y = y * scale - sy;
                double v = 128 + 40 * std::sin(0.11 * X + 0.07 * Y + plane) + 30 * std::sin(0.31 * X - 0.23 * Y) +
                           20 * std::sin(0.0265 * X + 0.19 * Y + 2);
                seed = seed * 1664525u + 1013904223u;
                v += double(seed >> 28) - 7.5;
                if (plane == 0)
                    v += n * lumaStep;
                v = std::min(255.0, std::max(0.0, v));
                if (bits == 8)
                    p[y * stride + x] = uint8_t(v);
                else
                    reinterpret_cast<uint16_t *>(p + y * stride)[x] = uint16_t(v * 256.0 + 13);
            }
    };
}

struct Case {
    const char *name;
    int format;
    int pel;
    Args analyse;
    bool recalculate;
    int lumaStep = 0;
};

} // namespace

int main() {
    Core core(8);
    if (!core.loadPlugin(QN_PLUGIN_PATH).empty()) {
        std::fprintf(stderr, "plugin did not load\n");
        return 1;
    }
    constexpr int kWidth = 640, kHeight = 360, kFrames = 4;
    std::vector<std::string> names;
    std::vector<Case> dctCases;
    std::vector<Case> cases = {
        {"s0 pel2", pfYUV420P8, 2, {{"search", 0}, {"searchparam", 4}}, false},
        {"s1 pel2", pfYUV420P8, 2, {{"search", 1}, {"searchparam", 3}}, false},
        {"s2 pel2", pfYUV420P8, 2, {{"search", 2}, {"searchparam", 4}}, false},
        {"s3 pel2", pfYUV420P8, 2, {{"search", 3}, {"searchparam", 3}}, false},
        {"s4 pel2", pfYUV420P8, 2, {{"search", 4}}, false},
        {"s5 pel2", pfYUV420P8, 2, {{"search", 5}}, false},
        {"s6 pel2", pfYUV420P8, 2, {{"search", 6}}, false},
        {"s7 pel2", pfYUV420P8, 2, {{"search", 7}}, false},
        {"s4 pel1 b8 o4", pfYUV420P8, 1, {{"search", 4}, {"blksize", 8}, {"overlap", 4}}, false},
        {"s4 pel2 b8 o4", pfYUV420P8, 2, {{"search", 4}, {"blksize", 8}, {"overlap", 4}}, false},
        {"s5 pel2 b8 o4", pfYUV420P8, 2, {{"search", 5}, {"blksize", 8}, {"overlap", 4}}, false},
        {"s4 pel4 b8 o4", pfYUV420P8, 4, {{"search", 4}, {"blksize", 8}, {"overlap", 4}}, false},
        {"s3 pel4 b16", pfYUV420P8, 4, {{"search", 3}, {"blksize", 16}, {"searchparam", 2}}, false},
        {"s4 pel2 b16 o8 nochroma", pfYUV420P8, 2, {{"search", 4}, {"blksize", 16}, {"overlap", 8}, {"chroma", 0}},
         false},
        {"s4 pel2 b8 truemotion0", pfYUV420P8, 2, {{"search", 4}, {"blksize", 8}, {"truemotion", 0}}, false},
        {"s4 pel2 b8 trymany", pfYUV420P8, 2, {{"search", 4}, {"blksize", 8}, {"trymany", 1}}, false},
        {"s2 pel2 b8 global0 meander0", pfYUV420P8, 2,
         {{"search", 2}, {"blksize", 8}, {"global", 0}, {"meander", 0}}, false},
        {"s4 pel2 b8 badrange-8 badsad300", pfYUV420P8, 2,
         {{"search", 4}, {"blksize", 8}, {"badrange", -8}, {"badsad", 300}}, false},
        {"s4 pel2 b8 badsad300", pfYUV420P8, 2, {{"search", 4}, {"blksize", 8}, {"badsad", 300}}, false},
        {"s5 pel4 b8 badsad300", pfYUV420P8, 4, {{"search", 5}, {"blksize", 8}, {"badsad", 300}}, false},
        {"s4 pel2 b8 divide1 pzero", pfYUV420P8, 2,
         {{"search", 4}, {"blksize", 8}, {"overlap", 4}, {"divide", 1}, {"pzero", 200}, {"pnew", 100}}, false},
        {"s4 pel2 b8 fields", pfYUV420P8, 2, {{"search", 4}, {"blksize", 8}, {"fields", 1}, {"tff", 1}}, false},
        {"s4 pel2 isb delta2 search_coarse5", pfYUV420P8, 2,
         {{"search", 4}, {"blksize", 8}, {"isb", 1}, {"delta", 2}, {"search_coarse", 5}}, false},
        {"s4 pel2 b8 yuv444", pfYUV444P8, 2, {{"search", 4}, {"blksize", 8}}, false},
        {"s4 pel2 b8 gray", pfGray8, 2, {{"search", 4}, {"blksize", 8}}, false},
        {"s4 pel2 b8 16-bit", pfYUV420P16, 2, {{"search", 4}, {"blksize", 8}, {"overlap", 4}}, false},
        {"s5 pel2 b16 16-bit", pfYUV420P16, 2, {{"search", 5}, {"blksize", 16}}, false},
        {"s4 pel1 b32", pfYUV420P8, 1, {{"search", 4}, {"blksize", 32}, {"overlap", 16}}, false},
        {"s4 pel2 b8x4", pfYUV420P8, 2, {{"search", 4}, {"blksize", 8}, {"blksizev", 4}}, false},
        {"recalc s4 pel2 b8 o4", pfYUV420P8, 2, {{"search", 4}, {"blksize", 16}}, true},
        {"recalc s5 pel4 b8", pfYUV420P8, 4, {{"search", 5}, {"blksize", 16}}, true},
    };
    // Every dct mode, at a steady brightness and with each frame brighter
    // than the last.
    for (int dct = 1; dct <= 10; ++dct) {
        for (int step : {0, 20}) {
            const std::string tail = " dct" + std::to_string(dct) + (step ? " brighter" : "");
            auto add = [&](const char *name, int format, int pel, Args analyse, bool recalculate) {
                analyse.push_back({"dct", dct});
                names.push_back(name + tail);
                dctCases.push_back(Case{nullptr, format, pel, std::move(analyse), recalculate, step});
            };
            add("s4 pel2 b8 o4", pfYUV420P8, 2, {{"search", 4}, {"blksize", 8}, {"overlap", 4}}, false);
            add("s5 pel4 b8 trymany", pfYUV420P8, 4, {{"search", 5}, {"blksize", 8}, {"trymany", 1}}, false);
            add("s3 pel1 b16 badsad300", pfYUV420P8, 1, {{"search", 3}, {"blksize", 16}, {"badsad", 300}}, false);
            add("s2 pel2 b8x4 16-bit", pfYUV420P16, 2, {{"search", 2}, {"blksize", 8}, {"blksizev", 4}}, false);
            if (dct < 5) // the SATD modes refuse 16x2 blocks
                add("s4 pel2 b16x2", pfYUV420P8, 2, {{"search", 4}, {"blksize", 16}, {"blksizev", 2}}, false);
            add("recalc s4 pel2 b8 o4", pfYUV420P8, 2, {{"search", 4}, {"blksize", 16}}, true);
            add("recalc s1 pel4 b8", pfYUV420P8, 4, {{"search", 1}, {"blksize", 16}}, true);
        }
    }
    for (size_t i = 0; i < dctCases.size(); ++i) {
        dctCases[i].name = names[i].c_str();
        cases.push_back(dctCases[i]);
    }
    uint64_t total = 1469598103934665603ull;
    int failures = 0;
    for (const Case &c : cases) {
        const int bits = c.format == pfYUV420P16 ? 16 : 8;
        VSNodeRef *src = core.makeClip(c.format, kWidth, kHeight, kFrames, movingFill(bits, c.lumaStep));
        auto super = core.invoke("qn", "Super", {{"clip", src}, {"pel", c.pel}});
        if (!super.ok()) {
            std::printf("%-40s Super: %s\n", c.name, super.error.c_str());
            ++failures;
            continue;
        }
        Args args = c.analyse;
        args.insert(args.begin(), qn::test::Arg{"super", super.clip});
        auto vectors = core.invoke("qn", "Analyse", args);
        if (!vectors.ok()) {
            std::printf("%-40s Analyse: %s\n", c.name, vectors.error.c_str());
            ++failures;
            continue;
        }
        VSNodeRef *out = vectors.clip;
        if (c.recalculate) {
            Args again = {{"super", super.clip}, {"vectors", vectors.clip}, {"blksize", 8},
                          {"overlap", 4},        {"search", c.analyse[0].value}, {"thsad", 150}};
            for (const auto &a : c.analyse)
                if (a.key == "dct")
                    again.push_back(a);
            auto recalc = core.invoke("qn", "Recalculate", again);
            if (!recalc.ok()) {
                std::printf("%-40s Recalculate: %s\n", c.name, recalc.error.c_str());
                ++failures;
                continue;
            }
            out = recalc.clip;
        }
        uint64_t h = 1469598103934665603ull;
        for (int n = 0; n < kFrames; ++n) {
            Frame f = core.getFrame(out, n);
            if (!f) {
                std::printf("%-40s frame %d: %s\n", c.name, n, core.frameError(out, n).c_str());
                ++failures;
                break;
            }
            h = fnv1a(h, f.propData(qn::kVectorsKey).value_or("none"));
        }
        std::printf("%-40s %016llx\n", c.name, static_cast<unsigned long long>(h));
        total = fnv1a(total, std::to_string(h));
    }
    std::printf("%-40s %016llx\n", "all", static_cast<unsigned long long>(total));
    return failures ? 1 : 0;
}
