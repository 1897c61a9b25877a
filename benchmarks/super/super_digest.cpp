// Prints one digest per Super setting (every byte of every row of the super
// frames of a few frames of a noisy clip, stride included), and one over all
// of them. Run it before and after a change to Super that must not change its
// output: the lines must be identical. Each setting runs with opt 0 and 1; a
// difference between the two is reported and makes the exit status 1.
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

constexpr uint64_t kFnvStart = 1469598103934665603ull;

uint64_t fnv1a(uint64_t h, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Smooth waves, seeded noise and patches at both ends of the range (so the
// long filters clamp), different in every frame.
qn::test::PlaneFill noisyFill(int bits) {
    return [bits](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        const int maxValue = (1 << bits) - 1;
        uint32_t seed = 91u + uint32_t(n) * 7919u + uint32_t(plane) * 104729u;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                seed = seed * 1664525u + 1013904223u;
                double v = 0.5 + 0.3 * std::sin(0.13 * x + 0.05 * y + n + plane) + 0.15 * std::sin(0.41 * x - 0.37 * y);
                v += (double(seed >> 24) - 127.5) / 1024.0;
                int s = int(v * maxValue);
                const int patch = ((x / 9) + (y / 7) + n) % 11;
                if (patch == 0)
                    s = (seed >> 20) & 1 ? maxValue : 0;
                else if (patch == 1)
                    s = (x + y) & 1 ? maxValue : 0;
                s = std::clamp(s, 0, maxValue);
                if (bits == 8)
                    p[y * stride + x] = uint8_t(s);
                else
                    reinterpret_cast<uint16_t *>(p + y * stride)[x] = uint16_t(s);
            }
    };
}

struct Clip {
    const char *name;
    int format;
    int width, height;
};

// Digest of frames 0 .. frames - 1 of Super on src with args, or an error line.
std::string superDigest(Core &core, VSNodeRef *src, const Args &args, int frames, uint64_t *digest) {
    auto super = core.invoke("qn", "Super", args);
    if (!super.ok())
        return super.error;
    uint64_t h = kFnvStart;
    for (int n = 0; n < frames; ++n) {
        Frame f = core.getFrame(super.clip, n);
        if (!f)
            return core.frameError(super.clip, n);
        for (int p = 0; p < f.numPlanes(); ++p)
            for (int y = 0; y < f.height(p); ++y)
                h = fnv1a(h, f.row(p, y), size_t(f.stride(p)));
    }
    core.release(super.clip);
    *digest = h;
    return "";
}

} // namespace

int main() {
    Core core(4);
    if (!core.loadPlugin(QN_PLUGIN_PATH).empty()) {
        std::fprintf(stderr, "plugin did not load\n");
        return 1;
    }
    constexpr int kFrames = 2;
    const Clip clips[] = {
        {"420p8 350x198", pfYUV420P8, 350, 198},    {"420p10 350x198", pfYUV420P10, 350, 198},
        {"420p16 350x198", pfYUV420P16, 350, 198},  {"444p8 133x71", pfYUV444P8, 133, 71},
        {"444p16 133x71", pfYUV444P16, 133, 71},    {"422p12 202x66", pfYUV422P12, 202, 66},
        {"gray8 97x41", pfGray8, 97, 41},           {"gray16 97x41", pfGray16, 97, 41},
    };
    struct Setting {
        std::string name;
        Args args;
    };
    std::vector<Setting> settings;
    for (int pel : {1, 2, 4})
        for (int sharp = 0; sharp <= 2; ++sharp)
            for (int rfilter = 0; rfilter <= 4; ++rfilter)
                settings.push_back({"pel" + std::to_string(pel) + " sharp" + std::to_string(sharp) + " rfilter" +
                                        std::to_string(rfilter),
                                    {{"pel", pel}, {"sharp", sharp}, {"rfilter", rfilter}}});
    // Paddings, level counts and chroma off, on the default filters.
    const int pads[][2] = {{0, 0}, {1, 3}, {4, 2}, {7, 9}, {8, 8}, {32, 24}};
    for (const auto &pad : pads)
        for (int pel : {1, 2, 4})
            settings.push_back({"pel" + std::to_string(pel) + " hpad" + std::to_string(pad[0]) + " vpad" +
                                    std::to_string(pad[1]),
                                {{"pel", pel}, {"hpad", pad[0]}, {"vpad", pad[1]}}});
    for (int levels : {1, 2, 3})
        for (int pel : {2, 4})
            settings.push_back({"pel" + std::to_string(pel) + " levels" + std::to_string(levels),
                                {{"pel", pel}, {"levels", levels}, {"sharp", 1}}});
    for (int pel : {1, 2, 4})
        settings.push_back({"pel" + std::to_string(pel) + " chroma0", {{"pel", pel}, {"chroma", 0}, {"rfilter", 4}}});

    uint64_t total = kFnvStart;
    int failures = 0;
    for (const Clip &c : clips) {
        const int bits = core.format(c.format)->bitsPerSample;
        VSNodeRef *src = core.makeClip(c.format, c.width, c.height, kFrames, noisyFill(bits));
        for (const Setting &s : settings) {
            uint64_t digest[2] = {};
            std::string error;
            for (int opt = 0; opt <= 1 && error.empty(); ++opt) {
                Args args = s.args;
                args.insert(args.begin(), qn::test::Arg{"clip", src});
                args.push_back({"opt", opt});
                error = superDigest(core, src, args, kFrames, &digest[opt]);
            }
            const std::string name = std::string(c.name) + " " + s.name;
            if (!error.empty()) {
                std::printf("%-44s %s\n", name.c_str(), error.c_str());
                ++failures;
                continue;
            }
            std::printf("%-44s %016llx%s\n", name.c_str(), (unsigned long long)digest[0],
                        digest[0] == digest[1] ? "" : "  opt 1 differs");
            if (digest[0] != digest[1])
                ++failures;
            total = fnv1a(total, reinterpret_cast<const uint8_t *>(&digest[0]), sizeof digest[0]);
        }
        core.release(src);
    }
    std::printf("all %016llx\n", (unsigned long long)total);
    return failures ? 1 : 0;
}
