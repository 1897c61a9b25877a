// Shared pieces of the FlowInter and FlowFPS tests: the panning texture with
// every other frame dropped, interior PSNR, the time blend of two frames, the
// Super + Analyse chain both ways, the refusal check and the frame digests
// compared across opt and thread count.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "degrain_fixture.h"
#include "vectors_fixture.h"

namespace qn::flowtest {

using degraintest::blockBlobFrom;
using degraintest::Pan;
using test::Args;
using test::Core;
using test::Frame;
using test::with;

// Squared error and count over plane 0, `border` samples in from every edge.
struct ErrorSum {
    double se = 0;
    int64_t count = 0;
    double psnr(double maxV = 255.0) const { return se == 0 ? 99.0 : 10.0 * std::log10(maxV * maxV * count / se); }
};

inline void addInterior(ErrorSum &e, const Frame &a, const Frame &b, int border = 16) {
    for (int y = border; y < a.height(0) - border; y++)
        for (int x = border; x < a.width(0) - border; x++) {
            const double d = double(a.sample(0, x, y)) - double(b.sample(0, x, y));
            e.se += d * d;
            e.count++;
        }
}

// The same against the time blend (a * (256 - t) + b * t) >> 8 of two frames.
inline void addInteriorBlend(ErrorSum &e, const Frame &a, const Frame &b, int t, const Frame &truth,
                             int border = 16) {
    for (int y = border; y < a.height(0) - border; y++)
        for (int x = border; x < a.width(0) - border; x++) {
            const uint32_t v = (a.sample(0, x, y) * uint32_t(256 - t) + b.sample(0, x, y) * uint32_t(t)) >> 8;
            const double d = double(v) - double(truth.sample(0, x, y));
            e.se += d * d;
            e.count++;
        }
}

// The kept frames (every other frame of a pan of (1, 0.5) per frame, so (2,
// 1) per kept frame) and the full-rate truth.
struct DroppedPan {
    VSNodeRef *kept = nullptr, *truth = nullptr;
    VSNodeRef *super = nullptr, *mvbw = nullptr, *mvfw = nullptr;
    int keptFrames = 0;
    std::string error;
};

inline DroppedPan makeDroppedPan(Core &core, int formatId, int width, int height, int keptFrames, int bits = 8,
                                 int delta = 1, const Args &analyse = {{"blksize", 8}, {"overlap", 4}}) {
    DroppedPan p;
    p.keptFrames = keptFrames;
    const VSFormat *f = core.format(formatId);
    p.kept = core.makeClip(formatId, width, height, keptFrames,
                           degraintest::pannedTexture(bits, Pan{2.0, 1.0}, 0, 1, f->subSamplingW, f->subSamplingH));
    p.truth = core.makeClip(formatId, width, height, 2 * keptFrames - 1,
                            degraintest::pannedTexture(bits, Pan{1.0, 0.5}, 0, 1, f->subSamplingW, f->subSamplingH));
    auto s = core.invoke("qn", "Super", {{"clip", p.kept}, {"pel", 2}});
    if (!s.ok()) {
        p.error = s.error;
        return p;
    }
    p.super = s.clip;
    for (int isb : {1, 0}) {
        Args a = {{"super", p.super}, {"isb", isb}, {"delta", delta}};
        a.insert(a.end(), analyse.begin(), analyse.end());
        auto v = core.invoke("qn", "Analyse", a);
        if (!v.ok()) {
            p.error = v.error;
            return p;
        }
        (isb ? p.mvbw : p.mvfw) = v.clip;
    }
    return p;
}

// Each rebuilt middle frame (output frame outFrame(k), against true frame
// 2k + 1) over the interior, beside the time blend of kept frames k and
// k + 1; every rebuilt frame must reach floor dB.
struct MiddleFrames {
    ErrorSum flow, blend;
};
inline MiddleFrames measureMiddleFrames(Core &core, const DroppedPan &p, VSNodeRef *out,
                                        const std::function<int(int k)> &outFrame, double floor) {
    MiddleFrames m;
    for (int k = 0; k + 1 < p.keptFrames; k++) {
        Frame f = core.getFrame(out, outFrame(k)), truth = core.getFrame(p.truth, 2 * k + 1);
        EXPECT_TRUE(f) << core.frameError(out, outFrame(k));
        if (!f)
            return m;
        Frame a = core.getFrame(p.kept, k), b = core.getFrame(p.kept, k + 1);
        ErrorSum one;
        addInterior(one, f, truth);
        addInterior(m.flow, f, truth);
        addInteriorBlend(m.blend, a, b, 128, truth);
        EXPECT_GE(one.psnr(), floor) << "output frame " << outFrame(k);
    }
    return m;
}

inline Args flowArgs(const DroppedPan &p, const Args &extra = {}) {
    Args a = {{"clip", p.kept}, {"super", p.super}, {"mvbw", p.mvbw}, {"mvfw", p.mvfw}};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// The hash of every output frame of `filter` over a DroppedPan of 160x96 (5
// kept frames), all requested at once from the last, on a core of `threads`
// threads (0: every hardware thread).
inline std::vector<uint64_t> flowDigests(int threads, const char *filter, int formatId, int bits,
                                         const Args &extra) {
    std::vector<uint64_t> out;
    Core c(threads);
    EXPECT_EQ(c.loadPlugin(QN_PLUGIN_PATH), "");
    DroppedPan p = makeDroppedPan(c, formatId, 160, 96, 5, bits);
    EXPECT_EQ(p.error, "");
    auto r = c.invoke("qn", filter, flowArgs(p, extra));
    EXPECT_TRUE(r.ok()) << r.error;
    if (!r.ok())
        return out;
    std::vector<int> ns;
    for (int n = c.videoInfo(r.clip).numFrames - 1; n >= 0; n--)
        ns.push_back(n);
    for (const Frame &f : c.getFramesAtOnce(r.clip, ns))
        out.push_back(f ? test::frameHash(f) : 0);
    return out;
}

// A core with the plugin loaded, for each filter's tests.
class PluginTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }
    Core core;
};

// Invoking `filter` with a fails with message and leaves no node behind
// (frames and maps may stay in the host's caches).
inline void expectRefusal(Core &core, const char *filter, const Args &a, const std::string &message) {
    const int64_t nodes = test::liveObjects().nodes;
    auto out = core.invoke("qn", filter, a);
    EXPECT_EQ(out.error, message);
    EXPECT_EQ(test::liveObjects().nodes, nodes) << message;
}

// Inputs that do not fit a DroppedPan of 64x48 (4 frames), for the refusals.
struct OddInputs {
    VSNodeRef *noRate = nullptr;       // no frame rate
    VSNodeRef *narrower = nullptr;     // 63 samples wide
    VSNodeRef *smallerSuper = nullptr; // super clip of a 56-sample wide clip
    VSNodeRef *floats = nullptr;       // 32-bit float samples
    VSNodeRef *widePads = nullptr;     // super clip with hpad 24
    VSNodeRef *lumaOnly = nullptr, *bwLumaOnly = nullptr, *fwLumaOnly = nullptr; // chroma 0, with its vectors
    VSNodeRef *bwDelta2 = nullptr, *fwDelta2 = nullptr;
    VSNodeRef *bwAbsolute = nullptr, *fwAbsolute = nullptr; // delta 0
    VSNodeRef *tenBits = nullptr;                           // the clip's size at 10 bits
    // Hand-made vectors without overlap; the forward ones have one block
    // column less.
    VSNodeRef *bwBlocks = nullptr, *fwFewerBlocks = nullptr;
};

inline OddInputs makeOddInputs(Core &core, const DroppedPan &p) {
    OddInputs o;
    auto super = [&](VSNodeRef *clip, const Args &a) {
        auto s = core.invoke("qn", "Super", with({{"clip", clip}, {"pel", 2}}, a));
        EXPECT_TRUE(s.ok()) << s.error;
        return s.clip;
    };
    auto vectors = [&](VSNodeRef *sup, int isb, int delta, int chroma = 1) {
        auto v = core.invoke("qn", "Analyse",
                             {{"super", sup}, {"isb", isb}, {"delta", delta}, {"blksize", 8}, {"overlap", 4},
                              {"chroma", chroma}});
        EXPECT_TRUE(v.ok()) << v.error;
        return v.clip;
    };
    o.noRate = core.makeClip(pfYUV420P8, 64, 48, 4, {}, {}, 0, 0);
    o.narrower = core.makeClip(pfYUV420P8, 63, 48, 4);
    o.smallerSuper = super(core.makeClip(pfYUV420P8, 56, 48, 4), {});
    o.floats = core.makeClip(pfYUV444PS, 64, 48, 4);
    o.widePads = super(p.kept, {{"hpad", 24}});
    o.lumaOnly = super(p.kept, {{"chroma", 0}});
    o.bwLumaOnly = vectors(o.lumaOnly, 1, 1, 0);
    o.fwLumaOnly = vectors(o.lumaOnly, 0, 1, 0);
    o.bwDelta2 = vectors(p.super, 1, 2);
    o.fwDelta2 = vectors(p.super, 0, 2);
    o.bwAbsolute = vectors(p.super, 1, 0);
    o.fwAbsolute = vectors(p.super, 0, 0);
    o.tenBits = core.makeClip(pfYUV420P10, 64, 48, 4);
    for (int isb : {1, 0}) {
        MVAnalysisData r = degraintest::recordFor(core.format(pfYUV420P8), 64, 48, 8, isb, 1, 2, 16, 16);
        if (!isb)
            r.blocksX--;
        (isb ? o.bwBlocks : o.fwFewerBlocks) =
            degraintest::handMadeVectors(core, 4, r, [r](int) { return degraintest::uniformBlob(r, true, 0, 0, 0); });
    }
    return o;
}

// A clip with its super clip (pel 1, pads of 8) and hand-made vectors clips
// of one level of 8x8 blocks without overlap, whose blobs come from blobFor.
struct HandMade {
    VSNodeRef *clip = nullptr, *super = nullptr, *mvbw = nullptr, *mvfw = nullptr;
    MVAnalysisData backward{}, forward{};
    std::string error;
};

// blobFor(record, n) gives the "Quarnel_vectors" blob of frame n of the
// vectors clip with that record (isb tells which).
using BlobFor = std::function<std::string(const MVAnalysisData &record, int n)>;

inline HandMade makeHandMade(Core &core, int formatId, int width, int height, int frames, test::PlaneFill fill,
                             const BlobFor &blobFor, int delta = 1, test::PropFill props = {}, int64_t fpsNum = 25,
                             int64_t fpsDen = 1) {
    HandMade h;
    const VSFormat *f = core.format(formatId);
    h.clip = core.makeClip(formatId, width, height, frames, fill, props, fpsNum, fpsDen);
    auto s = core.invoke("qn", "Super", {{"clip", h.clip}, {"pel", 1}, {"hpad", 8}, {"vpad", 8}});
    if (!s.ok()) {
        h.error = s.error;
        return h;
    }
    h.super = s.clip;
    for (int isb : {1, 0}) {
        const MVAnalysisData r = degraintest::recordFor(f, width, height, 8, isb != 0, delta, 1, 8, 8);
        (isb ? h.backward : h.forward) = r;
        (isb ? h.mvbw : h.mvfw) =
            degraintest::handMadeVectors(core, frames, r, [r, blobFor](int n) { return blobFor(r, n); });
    }
    return h;
}

// Replaces the vectors clips of h by ones searched on its super clip and
// searched again with blocks larger than the picture: records of no blocks.
inline std::string useNoBlockVectors(Core &core, HandMade &h) {
    for (int isb : {1, 0}) {
        auto v = core.invoke("qn", "Analyse", {{"super", h.super}, {"isb", isb}, {"delta", h.backward.delta}});
        if (!v.ok())
            return v.error;
        auto none = degraintest::noBlockVectors(core, h.super, v.clip);
        if (!none.ok())
            return none.error;
        (isb ? h.mvbw : h.mvfw) = none.clip;
    }
    return "";
}

inline Args flowArgs(const HandMade &h, const Args &extra = {}) {
    Args a = {{"clip", h.clip}, {"super", h.super}, {"mvbw", h.mvbw}, {"mvfw", h.mvfw}};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Every sample of frame n (each plane) is value(n).
inline test::PlaneFill constantFrames(std::function<uint32_t(int n)> value) {
    return [value](int n, int, uint8_t *p, ptrdiff_t stride, int w, int h) {
        for (int y = 0; y < h; y++)
            std::memset(p + y * stride, int(value(n)), size_t(w));
    };
}

// "" when every sample of every plane of f is value, else where one is not.
inline std::string uniformMismatch(const Frame &f, uint32_t value) {
    for (int p = 0; p < f.numPlanes(); p++)
        for (int y = 0; y < f.height(p); y++)
            for (int x = 0; x < f.width(p); x++)
                if (f.sample(p, x, y) != value)
                    return "plane " + std::to_string(p) + " at " + std::to_string(x) + "," + std::to_string(y);
    return "";
}

// Frame n carries the integer property "Marker" = n.
inline test::PropFill markFrames() {
    return [](int n, VSMap *props, const VSAPI *api) { api->propSetInt(props, "Marker", n, paReplace); };
}

// Four frames 0, 255, 0, 255 everywhere, each marked, with vectors of no
// blocks (a block larger than the picture).
inline HandMade alternatingWithNoBlockVectors(Core &core) {
    HandMade h = makeHandMade(
        core, pfYUV420P8, 64, 48, 4, constantFrames([](int n) { return n % 2 ? 255u : 0u; }),
        [](const MVAnalysisData &rec, int) { return degraintest::uniformBlob(rec, true, 0, 0, 0); }, 1, markFrames());
    if (h.error.empty())
        h.error = useNoBlockVectors(core, h);
    return h;
}

} // namespace qn::flowtest
