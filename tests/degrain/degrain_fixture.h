// Shared pieces of the Degrain filter tests: a textured picture moving by a
// known sub-sample pan, seeded Gaussian noise, PSNR, the Super + Analyse chain
// and hand-made vectors clips.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "analysis/vectors_format.h"
#include "qn_test.h"

namespace qn::degraintest {

using test::Args;
using test::Core;
using test::Frame;

inline uint32_t hash32(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du ^ d * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

// A smooth, irregular texture in 0..1 at any real position.
inline double texture(double x, double y) {
    return 0.5 + 0.18 * std::sin(x * 0.21 + 0.7 * std::sin(y * 0.05)) + 0.14 * std::sin(y * 0.17 - x * 0.06) +
           0.10 * std::sin((x + y) * 0.37) + 0.06 * std::sin(x * 0.83 - y * 0.55);
}

// Seeded standard normal value, the same for the same arguments on any thread.
inline double gaussian(uint32_t seed, int n, int plane, int x, int y) {
    const uint32_t h1 = hash32(seed, uint32_t(n) * 4 + uint32_t(plane), uint32_t(x), uint32_t(y));
    const uint32_t h2 = hash32(h1, seed + 1, uint32_t(y), uint32_t(x));
    const double u1 = (double(h1 >> 8) + 0.5) / 16777216.0;
    const double u2 = double(h2 >> 8) / 16777216.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

struct Pan {
    double dx = 0.5, dy = 0.25; // luma samples per frame
};

// The textured picture of frame n, plus noise of the given sigma (on the
// 8-bit scale) when sigma > 0.
inline test::PlaneFill pannedTexture(int bits, Pan pan, double sigma, uint32_t seed, int ssw, int ssh) {
    return [=](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        const double maxV = double((1 << bits) - 1);
        const int sx = plane ? ssw : 0, sy = plane ? ssh : 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const double lx = (x << sx) + n * pan.dx, ly = (y << sy) + n * pan.dy;
                double v = texture(lx + plane * 13.0, ly + plane * 7.0) * 255.0;
                if (sigma > 0)
                    v += sigma * gaussian(seed, n, plane, x, y);
                v = v * maxV / 255.0;
                const uint32_t s = uint32_t(std::lround(std::fmin(std::fmax(v, 0.0), maxV)));
                if (bits == 8)
                    p[y * stride + x] = uint8_t(s);
                else {
                    p[y * stride + 2 * x] = uint8_t(s);
                    p[y * stride + 2 * x + 1] = uint8_t(s >> 8);
                }
            }
    };
}

// PSNR of one plane over every frame of two clips of equal format.
inline double psnr(Core &core, VSNodeRef *a, VSNodeRef *b, int plane = 0) {
    const VSVideoInfo &vi = core.videoInfo(a);
    const double maxV = double((1 << vi.format->bitsPerSample) - 1);
    double se = 0;
    int64_t count = 0;
    for (int n = 0; n < vi.numFrames; n++) {
        Frame fa = core.getFrame(a, n), fb = core.getFrame(b, n);
        EXPECT_TRUE(fa && fb) << core.frameError(a, n) << core.frameError(b, n);
        if (!fa || !fb)
            return 0;
        for (int y = 0; y < fa.height(plane); y++)
            for (int x = 0; x < fa.width(plane); x++) {
                const double d = double(fa.sample(plane, x, y)) - double(fb.sample(plane, x, y));
                se += d * d;
                count++;
            }
    }
    const double mse = se / double(count);
    return mse == 0 ? 99.0 : 10.0 * std::log10(maxV * maxV / mse);
}

// A super clip and radius pairs of backward and forward vectors (deltas 1..R).
struct Chain {
    VSNodeRef *super = nullptr;
    VSNodeRef *vectors[6] = {}; // mvbw, mvfw, mvbw2, mvfw2, mvbw3, mvfw3
    std::string error;
};

inline Chain makeChain(Core &core, VSNodeRef *clip, int radius, const Args &superArgs = {},
                       const Args &analyseArgs = {}) {
    Chain c;
    Args sa = {{"clip", clip}};
    sa.insert(sa.end(), superArgs.begin(), superArgs.end());
    auto s = core.invoke("qn", "Super", sa);
    if (!s.ok()) {
        c.error = s.error;
        return c;
    }
    c.super = s.clip;
    for (int r = 1; r <= radius; r++)
        for (int isb : {1, 0}) {
            Args aa = {{"super", c.super}, {"isb", isb}, {"delta", r}};
            aa.insert(aa.end(), analyseArgs.begin(), analyseArgs.end());
            auto v = core.invoke("qn", "Analyse", aa);
            if (!v.ok()) {
                c.error = v.error;
                return c;
            }
            c.vectors[2 * (r - 1) + (isb ? 0 : 1)] = v.clip;
        }
    return c;
}

inline const char *vectorsName(int i) {
    static const char *const names[6] = {"mvbw", "mvfw", "mvbw2", "mvfw2", "mvbw3", "mvfw3"};
    return names[i];
}

// Arguments of DegrainR for a chain, with extra arguments after them.
inline Args degrainArgs(VSNodeRef *clip, const Chain &c, int radius, const Args &extra = {}) {
    Args a = {{"clip", clip}, {"super", c.super}};
    for (int i = 0; i < 2 * radius; i++)
        a.push_back({vectorsName(i), c.vectors[i]});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

inline test::Result degrain(Core &core, int radius, const Args &args) {
    const std::string name = "Degrain" + std::to_string(radius);
    return core.invoke("qn", name.c_str(), args);
}

// A vectors clip made by hand: every frame carries `record` and the blob that
// blobFor(n) returns (an empty string: no blob property at all).
inline VSNodeRef *handMadeVectors(Core &core, int numFrames, const MVAnalysisData &record,
                                  std::function<std::string(int n)> blobFor) {
    return core.makeClip(pfGray8, 8, 8, numFrames, {}, [record, blobFor](int n, VSMap *props, const VSAPI *api) {
        api->propSetData(props, kMVAnalysisDataKey, reinterpret_cast<const char *>(&record), sizeof record, paReplace);
        const std::string blob = blobFor(n);
        if (!blob.empty())
            api->propSetData(props, kVectorsKey, blob.data(), int(blob.size()), paReplace);
    });
}

// A one-level blob whose every block has the same vector.
inline std::string uniformBlob(const MVAnalysisData &r, bool valid, int32_t vx, int32_t vy, int64_t sad) {
    const int32_t count = r.blocksX > 0 && r.blocksY > 0 ? r.blocksX * r.blocksY : 0;
    std::string b(size_t(8 + levelRecordSize(count)), '\0');
    uint8_t *p = reinterpret_cast<uint8_t *>(b.data());
    writeBlobInt32(p, int32_t(b.size()));
    writeBlobInt32(p + 4, valid ? 1 : 0);
    writeBlobInt32(p + 8, levelRecordSize(count));
    for (int32_t i = 0; i < count; i++)
        writeBlockVector(p + 12 + 16 * i, BlockVector{vx, vy, sad});
    return b;
}

// The vectors searched again with 128x64 blocks (and extra arguments of
// Recalculate), larger than a picture of 64x48 or less: a record of no
// blocks. An error when Recalculate fails or leaves a block.
inline test::Result noBlockVectors(Core &core, VSNodeRef *super, VSNodeRef *vectors, const Args &extra = {}) {
    Args a = {{"super", super}, {"vectors", vectors}, {"blksize", 128}, {"blksizev", 64}};
    a.insert(a.end(), extra.begin(), extra.end());
    test::Result r = core.invoke("qn", "Recalculate", a);
    if (!r.ok())
        return r;
    MVAnalysisData rec{};
    test::Frame f = core.getFrame(r.clip, 0);
    const auto data = f ? f.propData(kMVAnalysisDataKey) : std::nullopt;
    if (!data || data->size() != sizeof rec) {
        r.error = "no record on the recalculated vectors";
        return r;
    }
    std::memcpy(&rec, data->data(), sizeof rec);
    if (int64_t(rec.blocksX) * rec.blocksY != 0)
        r.error = std::to_string(rec.blocksX) + "x" + std::to_string(rec.blocksY) + " blocks left";
    return r;
}

inline MVAnalysisData oneLevelRecord(int width, int height, int block, int bits, bool isb, int delta, int pel,
                                     int hpad, int vpad) {
    MVAnalysisData r{};
    r.blockWidth = r.blockHeight = block;
    r.pel = pel;
    r.levelCount = 1;
    r.delta = delta;
    r.isb = isb ? 1 : 0;
    r.analysisFlags = isb ? ANALYSIS_ISB : 0;
    r.width = width;
    r.height = height;
    r.blocksX = width / block;
    r.blocksY = height / block;
    r.bitsPerSample = bits;
    r.chromaRatioX = r.chromaRatioY = 1;
    r.hpad = hpad;
    r.vpad = vpad;
    return r;
}

} // namespace qn::degraintest
