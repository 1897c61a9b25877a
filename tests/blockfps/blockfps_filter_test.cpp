// BlockFPS through the host: the creation checks in their order, the output
// rate and the frames that are source frames themselves, the quality of the
// frames between on a panned texture, the masks that modes 5 and 8 show, the
// overlap windows of one and two block rows, and damaged or odd inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "analysis/vectors_format.h"
#include "degrain_fixture.h"
#include "qn_test.h"
#include "vectors_fixture.h"

namespace qn {
namespace {

using degraintest::blockBlobFrom;
using degraintest::handMadeVectors;
using degraintest::oneLevelRecord;
using degraintest::Pan;
using degraintest::pannedTexture;
using test::Args;
using test::Core;
using test::Frame;
using test::Result;

Result blockFps(Core &core, const Args &args) { return core.invoke("qn", "BlockFPS", args); }

// A blob of one level whose block (r, c) carries vectorAt(r, c).
std::string blobOf(const MVAnalysisData &r, bool valid, const std::function<BlockVector(int, int)> &vectorAt) {
    return blockBlobFrom(r, valid, [&](int column, int row) { return vectorAt(row, column); });
}

// A clip, its super clip and a pair of vectors clips searched by Analyse.
struct Chain {
    VSNodeRef *clip = nullptr, *super = nullptr, *mvbw = nullptr, *mvfw = nullptr;
    std::string error;
};

Chain searchedChain(Core &core, VSNodeRef *clip, const Args &superArgs = {}, const Args &analyseArgs = {}) {
    Chain c;
    c.clip = clip;
    degraintest::Chain d = degraintest::makeChain(core, clip, 1, superArgs, analyseArgs);
    c.error = d.error;
    c.super = d.super;
    c.mvbw = d.vectors[0];
    c.mvfw = d.vectors[1];
    return c;
}

Args chainArgs(const Chain &c, const Args &extra = {}) {
    Args a = {{"clip", c.clip}, {"super", c.super}, {"mvbw", c.mvbw}, {"mvfw", c.mvfw}};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Every sample of every plane, and the frame-number property the test clips carry.
void expectSameFrame(const Frame &a, const Frame &b, const char *what) {
    ASSERT_TRUE(a && b) << what;
    EXPECT_EQ(test::compareFrames(a, b), "") << what;
    EXPECT_EQ(a.propInt("SourceFrame"), b.propInt("SourceFrame")) << what;
}

// "" when planes firstPlane.. of out are the time blend (P x (256 - t) + N x t) >> 8
// of frames p and n, else where they first differ.
std::string blendMismatch(const Frame &out, const Frame &p, const Frame &n, int t, int firstPlane = 0) {
    for (int pl = firstPlane; pl < out.numPlanes(); pl++)
        for (int y = 0; y < out.height(pl); y++)
            for (int x = 0; x < out.width(pl); x++)
                if (out.sample(pl, x, y) !=
                    (p.sample(pl, x, y) * uint32_t(256 - t) + n.sample(pl, x, y) * uint32_t(t)) >> 8)
                    return "plane " + std::to_string(pl) + " at " + std::to_string(x) + "," + std::to_string(y);
    return "";
}

test::PropFill numberFrames() {
    return [](int n, VSMap *props, const VSAPI *api) { api->propSetInt(props, "SourceFrame", n, paReplace); };
}

TEST(BlockFpsCreate, ChecksInTheirOrderWithTheirMessages) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 6, test::noiseFill(8, 3));
    Chain c = searchedChain(core, clip);
    ASSERT_EQ(c.error, "");
    VSNodeRef *mvfw2 = degraintest::makeChain(core, clip, 2).vectors[3];
    VSNodeRef *absolute = core.invoke("qn", "Analyse", {{"super", c.super}, {"isb", 1}, {"delta", 0}}).clip;
    VSNodeRef *noRate = core.makeClip(pfYUV420P8, 64, 48, 6, {}, {}, 0, 0);
    VSNodeRef *noRateOtherSize = core.makeClip(pfYUV420P8, 32, 48, 6, {}, {}, 0, 0);
    VSNodeRef *otherSize = core.makeClip(pfYUV420P8, 32, 48, 6);
    VSNodeRef *floats = core.makeClip(pfYUV444PS, 64, 48, 6);
    VSNodeRef *tenBits = core.makeClip(pfYUV420P10, 64, 48, 6, test::noiseFill(10, 3));
    Chain ten = searchedChain(core, tenBits);
    ASSERT_EQ(ten.error, "");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int64_t huge = std::numeric_limits<int64_t>::max();

    struct Case {
        const char *what;
        Args args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"mode -1", chainArgs(c, {{"mode", -1}}), "BlockFPS: mode must be between 0 and 8 (inclusive)."},
        {"mode 9 before ml 0", chainArgs(c, {{"mode", 9}, {"ml", 0.0}}),
         "BlockFPS: mode must be between 0 and 8 (inclusive)."},
        {"mode 2^32", chainArgs(c, {{"mode", int64_t(1) << 32}}), "BlockFPS: mode must be between 0 and 8 (inclusive)."},
        {"ml 0", chainArgs(c, {{"ml", 0.0}}), "BlockFPS: ml must be greater than 0."},
        {"ml negative", chainArgs(c, {{"ml", -3.0}}), "BlockFPS: ml must be greater than 0."},
        {"ml NaN, before a bad super clip", {{"clip", clip}, {"super", clip}, {"mvbw", c.mvbw}, {"mvfw", c.mvfw}, {"ml", nan}},
         "BlockFPS: ml must be greater than 0."},
        {"super clip not from Super", {{"clip", clip}, {"super", clip}, {"mvbw", c.mvbw}, {"mvfw", c.mvfw}},
         "BlockFPS: required properties not found in first frame of super clip. Maybe clip didn't come from "
         "qn.Super? Was the first frame trimmed away?"},
        {"vectors clip without a record", {{"clip", clip}, {"super", c.super}, {"mvbw", clip}, {"mvfw", c.mvfw}},
         "BlockFPS: Property 'Quarnel_MVAnalysisData' not found in first frame of mvbw."},
        {"thscd1 above 16320", chainArgs(c, {{"thscd1", 16321}}), "BlockFPS: thscd1 can be at most 16320."},
        {"records of two depths", {{"clip", clip}, {"super", c.super}, {"mvbw", c.mvbw}, {"mvfw", ten.mvfw}},
         "BlockFPS: mvbw and mvfw have different bit depths."},
        {"absolute reference", {{"clip", clip}, {"super", c.super}, {"mvbw", absolute}, {"mvfw", c.mvfw}},
         "BlockFPS: cannot use motion vectors with absolute frame references."},
        {"deltas differ, tested before isb", {{"clip", clip}, {"super", c.super}, {"mvbw", c.mvfw}, {"mvfw", mvfw2}},
         "BlockFPS: mvbw and mvfw must be generated with the same delta."},
        {"mvbw searched forward", {{"clip", clip}, {"super", c.super}, {"mvbw", c.mvfw}, {"mvfw", c.mvfw}},
         "BlockFPS: mvbw must be generated with isb=True."},
        {"mvfw searched backward", {{"clip", clip}, {"super", c.super}, {"mvbw", c.mvbw}, {"mvfw", c.mvbw}},
         "BlockFPS: mvfw must be generated with isb=False."},
        {"clip without a rate", chainArgs({noRate, c.super, c.mvbw, c.mvfw, ""}),
         "BlockFPS: The input clip must have a frame rate. Invoke AssumeFPS if necessary."},
        {"clip without a rate, also of the wrong size", chainArgs({noRateOtherSize, c.super, c.mvbw, c.mvfw, ""}),
         "BlockFPS: The input clip must have a frame rate. Invoke AssumeFPS if necessary."},
        {"negative num, before the size test", chainArgs({otherSize, c.super, c.mvbw, c.mvfw, ""}, {{"num", -25}}),
         "BlockFPS: num and den must not be negative."},
        {"negative den", chainArgs(c, {{"den", -1}}), "BlockFPS: num and den must not be negative."},
        {"num past 64 bits with the clip's denominator", chainArgs(c, {{"num", huge}, {"den", 1}}),
         "BlockFPS: num and den are too large for this clip."},
        {"den past 64 bits with the clip's numerator", chainArgs(c, {{"num", 1}, {"den", huge}}),
         "BlockFPS: num and den are too large for this clip."},
        {"a frame count past the int range", chainArgs(c, {{"num", int64_t(1) << 40}, {"den", 1}}),
         "BlockFPS: num and den are too large for this clip."},
        {"clip of another size", chainArgs({otherSize, c.super, c.mvbw, c.mvfw, ""}),
         "BlockFPS: wrong source or super clip frame size."},
        {"float clip of the right size", chainArgs({floats, c.super, c.mvbw, c.mvfw, ""}),
         "BlockFPS: input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant dimensions."},
        {"10-bit super and vectors under an 8-bit clip", chainArgs({clip, ten.super, ten.mvbw, ten.mvfw, ""}),
         "BlockFPS: clip and mvbw have different bit depths."},
    };
    for (const Case &k : cases) {
        Result r = blockFps(core, k.args);
        EXPECT_EQ(r.error, k.message) << k.what;
    }
}

TEST(BlockFpsCreate, OutputRateAndFrameCount) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    struct Case {
        const char *what;
        int64_t clipNum, clipDen;
        int frames;
        Args args;
        int64_t fpsNum, fpsDen;
        int outFrames;
    };
    const std::vector<Case> cases = {
        {"defaults on 50/1", 50, 1, 100, {}, 25, 1, 50},
        {"num 0 doubles", 25, 1, 100, {{"num", 0}}, 50, 1, 199},
        {"den 0 doubles", 30000, 1001, 10, {{"den", 0}}, 60000, 1001, 19},
        {"50/2 on 25/1 is stored reduced", 25, 1, 40, {{"num", 50}, {"den", 2}}, 25, 1, 40},
        {"30/1 to 75/1", 30, 1, 11, {{"num", 75}}, 75, 1, 26},
    };
    for (const Case &k : cases) {
        VSNodeRef *clip = core.makeClip(pfGray8, 32, 32, k.frames, test::noiseFill(8, 1), {}, k.clipNum, k.clipDen);
        Chain c = searchedChain(core, clip);
        ASSERT_EQ(c.error, "");
        Result r = blockFps(core, chainArgs(c, k.args));
        ASSERT_TRUE(r.ok()) << k.what << ": " << r.error;
        const VSVideoInfo &vi = core.videoInfo(r.clip);
        EXPECT_EQ(vi.fpsNum, k.fpsNum) << k.what;
        EXPECT_EQ(vi.fpsDen, k.fpsDen) << k.what;
        EXPECT_EQ(vi.numFrames, k.outFrames) << k.what;
        EXPECT_EQ(vi.width, 32);
        EXPECT_EQ(vi.format->id, pfGray8);
    }
}

// Vectors passed through a clip that counts the frames made of it.
struct CountedVectors {
    std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
    VSNodeRef *node = nullptr;
};

CountedVectors counted(Core &core, VSNodeRef *vectors) {
    CountedVectors c;
    const VSVideoInfo &vi = core.videoInfo(vectors);
    auto frames = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    for (int n = 0; n < vi.numFrames; n++) {
        Frame f = core.getFrame(vectors, n);
        frames->push_back({f.propData(kMVAnalysisDataKey).value_or(""), f.propData(kVectorsKey).value_or("")});
    }
    auto made = c.made;
    c.node = core.makeClip(vi.format, vi.width, vi.height, vi.numFrames, {},
                           [frames, made](int n, VSMap *props, const VSAPI *api) {
                               const auto &f = (*frames)[size_t(n)];
                               api->propSetData(props, kMVAnalysisDataKey, f.first.data(), int(f.first.size()),
                                                paReplace);
                               api->propSetData(props, kVectorsKey, f.second.data(), int(f.second.size()),
                                                paReplace);
                               ++*made;
                           });
    return c;
}

TEST(BlockFpsFrames, WholeSourcePositionsAreTheSourceFramesThemselves) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    VSNodeRef *clip50 = core.makeClip(pfYUV420P8, 64, 48, 100, test::noiseFill(8, 9), numberFrames(), 50, 1);
    Chain c = searchedChain(core, clip50);
    ASSERT_EQ(c.error, "");
    CountedVectors bw = counted(core, c.mvbw), fw = counted(core, c.mvfw);
    Result r = blockFps(core, {{"clip", clip50}, {"super", c.super}, {"mvbw", bw.node}, {"mvfw", fw.node}});
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(core.videoInfo(r.clip).numFrames, 50);
    const int madeAtCreation = *bw.made + *fw.made;
    for (int n = 0; n < 50; n++) {
        Frame out = core.getFrame(r.clip, n), src = core.getFrame(clip50, 2 * n);
        expectSameFrame(out, src, ("frame " + std::to_string(n)).c_str());
    }
    EXPECT_EQ(*bw.made + *fw.made, madeAtCreation) << "vectors were requested for whole source positions";

    // 50/2 on a 25/1 clip: every frame is the source frame of its number.
    VSNodeRef *clip25 =
        core.makeClip(pfGray8, 32, 32, 12, pannedTexture(8, Pan{1.0, 0.5}, 1.0, 2, 0, 0), numberFrames(), 25, 1);
    Chain d = searchedChain(core, clip25);
    ASSERT_EQ(d.error, "");
    Result same = blockFps(core, chainArgs(d, {{"num", 50}, {"den", 2}}));
    ASSERT_TRUE(same.ok()) << same.error;
    for (int n = 0; n < 12; n++)
        expectSameFrame(core.getFrame(same.clip, n), core.getFrame(clip25, n), "50/2 on 25/1");

    // 511/1 to 512/1: output frame 1 lies at 511/512 of the way, which
    // rounds to t 256, so it is source frame 1 itself, read without vectors.
    VSNodeRef *clip511 = core.makeClip(pfGray8, 32, 32, 4, test::noiseFill(8, 4), numberFrames(), 511, 1);
    Chain e = searchedChain(core, clip511);
    ASSERT_EQ(e.error, "");
    CountedVectors bw511 = counted(core, e.mvbw), fw511 = counted(core, e.mvfw);
    Result late = blockFps(core, {{"clip", clip511}, {"super", e.super}, {"mvbw", bw511.node},
                                  {"mvfw", fw511.node}, {"num", 512}});
    ASSERT_TRUE(late.ok()) << late.error;
    const int made511 = *bw511.made + *fw511.made;
    expectSameFrame(core.getFrame(late.clip, 1), core.getFrame(clip511, 1), "t rounded up to 256");
    EXPECT_EQ(*bw511.made + *fw511.made, made511) << "vectors were requested at t 256";

    // num 0: the even frames are source frames, the odd ones are built and
    // take the earlier super frame's properties (only super frame 0 carries
    // the Super_* ones).
    Result twice = blockFps(core, chainArgs(d, {{"num", 0}}));
    ASSERT_TRUE(twice.ok()) << twice.error;
    for (int n = 0; n < 23; n++) {
        Frame out = core.getFrame(twice.clip, n);
        ASSERT_TRUE(out) << core.frameError(twice.clip, n);
        if (n % 2 == 0) {
            expectSameFrame(out, core.getFrame(clip25, n / 2), "even frame at twice the rate");
            EXPECT_FALSE(out.propInt("Super_pel").has_value());
        } else {
            EXPECT_EQ(out.propInt("SourceFrame"), n / 2);
            EXPECT_EQ(out.propInt("Super_pel").has_value(), n == 1) << "frame " << n;
        }
    }
}

// Interior PSNR of plane 0 between two frames, 16 samples in from each edge.
// The time blend (P + N) / 2 that unusable vectors give, as a frame to compare.
double interiorBlendPsnr(const Frame &p, const Frame &n, const Frame &truth, int bits) {
    const double maxV = double((1 << bits) - 1);
    double se = 0;
    int64_t count = 0;
    for (int y = 16; y < p.height(0) - 16; y++)
        for (int x = 16; x < p.width(0) - 16; x++) {
            const double b = double((p.sample(0, x, y) * 128 + n.sample(0, x, y) * 128) >> 8);
            const double d = b - double(truth.sample(0, x, y));
            se += d * d;
            count++;
        }
    return se == 0 ? 99.0 : 10.0 * std::log10(maxV * maxV * double(count) / se);
}

// A panned texture with every other frame dropped, doubled back: the frames
// between must come close to the dropped ones.
TEST(BlockFpsFrames, MiddleFramesRecoverTheDroppedOnes) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    constexpr int kKept = 6, W = 128, H = 96;
    for (int bits : {8, 10})
        for (int overlap : {0, 4}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, overlap " << overlap);
            const int format = bits == 8 ? pfYUV420P8 : pfYUV420P10;
            VSNodeRef *all = core.makeClip(format, W, H, 2 * kKept, pannedTexture(bits, Pan{1.0, 0.5}, 0, 1, 1, 1));
            VSNodeRef *kept = core.makeClip(format, W, H, kKept, pannedTexture(bits, Pan{2.0, 1.0}, 0, 1, 1, 1));
            Chain c = searchedChain(core, kept, {{"pel", 2}}, {{"blksize", 8}, {"overlap", overlap}});
            ASSERT_EQ(c.error, "");
            double blend = 0;
            for (int k = 0; k + 1 < kKept; k++)
                blend += interiorBlendPsnr(core.getFrame(kept, k), core.getFrame(kept, k + 1),
                                           core.getFrame(all, 2 * k + 1), bits);
            blend /= kKept - 1;
            for (int mode : {0, 1, 2, 3, 4, 6, 7}) {
                Result r = blockFps(core, chainArgs(c, {{"num", 0}, {"mode", mode}}));
                ASSERT_TRUE(r.ok()) << r.error;
                double psnr = 0;
                for (int k = 0; k + 1 < kKept; k++) {
                    Frame out = core.getFrame(r.clip, 2 * k + 1);
                    ASSERT_TRUE(out) << core.frameError(r.clip, 2 * k + 1);
                    psnr += test::interiorPsnr(out, core.getFrame(all, 2 * k + 1));
                }
                psnr /= kKept - 1;
                if (mode == 1) {
                    EXPECT_GE(psnr, blend + 4.0) << "mode 1, blend " << blend;
                } else {
                    EXPECT_GE(psnr, 40.0) << "mode " << mode;
                    EXPECT_GE(psnr, blend + 10.0) << "mode " << mode << ", blend " << blend;
                }
                core.release(r.clip);
            }
        }
}

TEST(BlockFpsFrames, SameOutputWithOptAndThreads) {
    constexpr int W = 96, H = 64;
    std::vector<uint64_t> reference;
    for (int threads : {1, 0})
        for (int opt : {0, 1}) {
            Core core(threads);
            ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
            VSNodeRef *clip = core.makeClip(pfYUV420P8, W, H, 6, pannedTexture(8, Pan{2.0, 1.0}, 3.0, 4, 1, 1));
            Chain c = searchedChain(core, clip, {{"pel", 2}}, {{"blksize", 8}, {"overlap", 4}});
            ASSERT_EQ(c.error, "");
            std::vector<uint64_t> hashes;
            for (int mode : {0, 3, 4, 6, 8}) {
                Result r = blockFps(core, chainArgs(c, {{"num", 0}, {"mode", mode}, {"opt", opt}}));
                ASSERT_TRUE(r.ok()) << r.error;
                std::vector<int> ns;
                for (int n = 0; n < core.videoInfo(r.clip).numFrames; n++)
                    ns.push_back(n);
                for (const Frame &f : core.getFramesAtOnce(r.clip, ns)) {
                    ASSERT_TRUE(f);
                    hashes.push_back(test::frameHash(f));
                }
            }
            if (reference.empty())
                reference = hashes;
            else
                EXPECT_EQ(hashes, reference) << "threads " << threads << ", opt " << opt;
        }
}

// Hand-made vectors over a GRAY clip: a super clip of pel 1 and one level,
// records of 8x8 blocks without overlap unless given.
struct HandMade {
    static constexpr int W = 64, H = 32, kFrames = 4;
    VSNodeRef *clip = nullptr, *super = nullptr;
    MVAnalysisData bw{}, fw{};
    HandMade(Core &core, int bits, int overlap = 0, int height = H, test::PlaneFill fill = {}, int width = W) {
        const VSFormat *f = core.api()->registerFormat(cmGray, stInteger, bits, 0, 0, core.core());
        clip = core.makeClip(f, width, height, kFrames, fill ? fill : test::noiseFill(bits, 5), numberFrames());
        super = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 1}, {"hpad", 8}, {"vpad", 8}, {"levels", 1}}).clip;
        bw = oneLevelRecord(width, height, 8, bits, true, 1, 1, 8, 8);
        fw = oneLevelRecord(width, height, 8, bits, false, 1, 1, 8, 8);
        for (MVAnalysisData *r : {&bw, &fw}) {
            r->overlapX = r->overlapY = overlap;
            r->blocksX = (width - overlap) / (8 - overlap);
            r->blocksY = (height - overlap) / (8 - overlap);
        }
    }
    Args args(VSNodeRef *mvbw, VSNodeRef *mvfw, const Args &extra) const {
        Args a = {{"clip", clip}, {"super", super}, {"mvbw", mvbw}, {"mvfw", mvfw}, {"num", 0}};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

// Mode 5: the forward and backward fields both converge at the boundary
// after block column 3 (blocks of column 3 move right by 8, the rest stay), so
// the combined occlusion mask lights block column 4 alone; at 10 bits the
// same mask shows four times as bright.
TEST(BlockFpsFrames, ModeFiveShowsTheCombinedOcclusionMask) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    std::vector<Frame> shown;
    for (int bits : {8, 10}) {
        HandMade h(core, bits);
        auto converging = [](int, int c) { return BlockVector{c == 3 ? 8 : 0, 0, 0}; };
        VSNodeRef *mvbw = handMadeVectors(core, h.kFrames, h.bw, [&](int) { return blobOf(h.bw, true, converging); });
        VSNodeRef *mvfw = handMadeVectors(core, h.kFrames, h.fw, [&](int) { return blobOf(h.fw, true, converging); });
        Result r = blockFps(core, h.args(mvbw, mvfw, {{"mode", 5}}));
        ASSERT_TRUE(r.ok()) << r.error;
        shown.push_back(core.getFrame(r.clip, 1));
        ASSERT_TRUE(shown.back()) << core.frameError(r.clip, 1);
    }
    const Frame &m8 = shown[0];
    int lit = 0;
    for (int y = 0; y < HandMade::H; y++)
        for (int x = 0; x < HandMade::W; x++) {
            const uint32_t v = m8.sample(0, x, y);
            // The mask is stretched bilinearly between block centres, so it
            // fades out within the neighbouring block columns.
            if (x < 3 * 8 + 4 || x >= 5 * 8 + 4) {
                EXPECT_EQ(v, 0u) << "at " << x << "," << y;
            }
            if (x >= 32 && x < 40) {
                EXPECT_GT(v, 0u) << "at " << x << "," << y;
                lit += v > 100;
            }
            EXPECT_EQ(shown[1].sample(0, x, y), 4 * v) << "10 bits at " << x << "," << y;
        }
    EXPECT_GT(lit, 0);
}

// Mode 8: the SAD masks light the blocks whose costs are high in both clips,
// each block taking the cost of the block its vector leads from (at time 128
// a vector of 32 samples is two block columns); negative and huge costs are
// safe.
TEST(BlockFpsFrames, ModeEightShowsTheCombinedCostMask) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    HandMade h(core, 8);
    struct Case {
        const char *what;
        int32_t vx;
        int64_t high, low;
        int litColumn;
    };
    const Case cases[] = {
        {"one costly block", 0, 100000, 0, 5},
        {"huge and negative costs", 0, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), 5},
        {"the cost where the vector leads from", 32, 100000, 0, 7},
    };
    for (const Case &k : cases) {
        auto costs = [&](int r, int c) { return BlockVector{k.vx, 0, r == 1 && c == 5 ? k.high : k.low}; };
        VSNodeRef *mvbw = handMadeVectors(core, h.kFrames, h.bw, [&](int) { return blobOf(h.bw, true, costs); });
        VSNodeRef *mvfw = handMadeVectors(core, h.kFrames, h.fw, [&](int) { return blobOf(h.fw, true, costs); });
        // thscd2 256 lets every block cost more than thscd1.
        Result r = blockFps(core, h.args(mvbw, mvfw, {{"mode", 8}, {"thscd2", 256}}));
        ASSERT_TRUE(r.ok()) << r.error;
        Frame out = core.getFrame(r.clip, 1);
        ASSERT_TRUE(out) << core.frameError(r.clip, 1);
        // The lit block covers x 8c..8c+7, y 8..15, full at its centre; the
        // bilinear stretch reaches half a block into its neighbours.
        const int x0 = 8 * k.litColumn;
        EXPECT_GE(out.sample(0, x0 + 3, 11), 200u) << k.what;
        EXPECT_GE(out.sample(0, x0 + 4, 12), 200u) << k.what;
        for (int y = 0; y < HandMade::H; y++)
            for (int x = 0; x < HandMade::W; x++)
                if (x < x0 - 4 || x >= x0 + 12 || y < 4 || y >= 20) {
                    ASSERT_EQ(out.sample(0, x, y), 0u) << k.what << " at " << x << "," << y;
                }
    }
}

// Costs of deeper samples are brought to 8 bits before they are scaled:
// at 10 bits a cost of 4000 counts as 1000 (255 x 1000 x 4 / (100 x 64) =
// 159) and 2000 as 500 (79); the combined mask 159 x 79 / 255 = 49 then
// shows four times as bright. Uniform costs stretch to a uniform mask.
TEST(BlockFpsFrames, CostMasksOfDeeperSamplesScaleTheCostDown) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    HandMade h(core, 10);
    VSNodeRef *mvbw = handMadeVectors(core, h.kFrames, h.bw, [&](int) {
        return blobOf(h.bw, true, [](int, int) { return BlockVector{0, 0, 2000}; });
    });
    VSNodeRef *mvfw = handMadeVectors(core, h.kFrames, h.fw, [&](int) {
        return blobOf(h.fw, true, [](int, int) { return BlockVector{0, 0, 4000}; });
    });
    // thscd1 at its largest keeps every block below the scene-change cost.
    Result r = blockFps(core, h.args(mvbw, mvfw, {{"mode", 8}, {"thscd1", 16320}}));
    ASSERT_TRUE(r.ok()) << r.error;
    Frame out = core.getFrame(r.clip, 1);
    ASSERT_TRUE(out) << core.frameError(r.clip, 1);
    for (int y = 0; y < HandMade::H; y++)
        for (int x = 0; x < HandMade::W; x++)
            ASSERT_EQ(out.sample(0, x, y), 4u * 49u) << "at " << x << "," << y;
}

// Each direction's mask is drawn at its own time: the forward one at t, the
// backward one at 256 - t. Shown at t 64 and 192 (25/1 to 100/1, output
// frames 5 and 7), the combined mask lights a block column at one time only.
// Occlusion: column 3 moves right by 32 away from a still column 4, which
// marks column 3 alone forward at t 64 (run 3..3) and nothing at 192, while
// backward marks it at both. Costs: the backward field is still and costly
// in column 5; the forward field moves right by 32 and is costly in column
// 2, whose cost reaches column 5 at t 64 (2 + 32 x 384 / 4096) but only
// column 3 at 192.
TEST(BlockFpsFrames, EachDirectionsMaskTakesItsOwnTime) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    HandMade h(core, 8);
    struct Case {
        const char *what;
        int mode;
        std::function<BlockVector(int, int)> backward, forward;
        int litColumn;
    };
    const Case cases[] = {
        {"occlusion", 5, [](int, int c) { return BlockVector{c == 3 ? 32 : 0, 0, 0}; },
         [](int, int c) { return BlockVector{c == 3 ? 32 : 0, 0, 0}; }, 3},
        {"costs", 8, [](int, int c) { return BlockVector{0, 0, c == 5 ? 100000 : 0}; },
         [](int, int c) { return BlockVector{32, 0, c == 2 ? 100000 : 0}; }, 5},
    };
    for (const Case &k : cases) {
        VSNodeRef *mvbw = handMadeVectors(core, h.kFrames, h.bw, [&](int) { return blobOf(h.bw, true, k.backward); });
        VSNodeRef *mvfw = handMadeVectors(core, h.kFrames, h.fw, [&](int) { return blobOf(h.fw, true, k.forward); });
        Result r = blockFps(core, {{"clip", h.clip}, {"super", h.super}, {"mvbw", mvbw}, {"mvfw", mvfw},
                                   {"num", 100}, {"mode", k.mode}, {"thscd2", 256}});
        ASSERT_TRUE(r.ok()) << r.error;
        Frame early = core.getFrame(r.clip, 5), late = core.getFrame(r.clip, 7);
        ASSERT_TRUE(early && late) << core.frameError(r.clip, 5) << core.frameError(r.clip, 7);
        EXPECT_GE(early.sample(0, 8 * k.litColumn + 4, 12), 200u) << k.what << " at t 64";
        for (int y = 0; y < HandMade::H; y++)
            for (int x = 0; x < HandMade::W; x++)
                ASSERT_EQ(late.sample(0, x, y), 0u) << k.what << " at t 192, " << x << "," << y;
    }
}

// With overlap the windows follow the block's place in its grid; a grid one
// block wide or high has no neighbour across either edge, so its blocks keep
// full weight there. Zero vectors over a constant picture give the picture
// back, whatever the grid: no edge is faded.
TEST(BlockFpsFrames, OverlapWindowsKeepAUniformPictureForEveryGrid) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    struct Grid {
        const char *what;
        int width, height, blocksX, blocksY;
    };
    const Grid grids[] = {
        {"one row", 64, 8, 15, 1},
        {"two rows", 64, 12, 15, 2},
        {"one column", 8, 32, 1, 7},
        {"one block", 8, 8, 1, 1},
    };
    for (const Grid &g : grids) {
        HandMade h(core, 8, 4, g.height, test::constantFill(200), g.width);
        ASSERT_EQ(h.bw.blocksX, g.blocksX) << g.what;
        ASSERT_EQ(h.bw.blocksY, g.blocksY) << g.what;
        auto zero = [](int, int) { return BlockVector{0, 0, 0}; };
        VSNodeRef *mvbw = handMadeVectors(core, h.kFrames, h.bw, [&](int) { return blobOf(h.bw, true, zero); });
        VSNodeRef *mvfw = handMadeVectors(core, h.kFrames, h.fw, [&](int) { return blobOf(h.fw, true, zero); });
        Result r = blockFps(core, h.args(mvbw, mvfw, {{"mode", 0}}));
        ASSERT_TRUE(r.ok()) << g.what << ": " << r.error;
        Frame out = core.getFrame(r.clip, 1);
        ASSERT_TRUE(out) << core.frameError(r.clip, 1);
        int faded = 0;
        for (int y = 0; y < g.height; y++)
            for (int x = 0; x < g.width; x++)
                faded += std::abs(int(out.sample(0, x, y)) - 200) > 1;
        EXPECT_EQ(faded, 0) << g.what;
    }
}

// A clip of pel 1 under its one-level super clip (padding hpad by vpad) and a
// pair of hand-made vectors clips of 8x8 blocks in which every block carries
// the same vector.
struct HandMadePair {
    VSNodeRef *clip = nullptr, *super = nullptr, *mvbw = nullptr, *mvfw = nullptr;
    MVAnalysisData record{}; // the backward one; the forward one differs only in direction
    Args args(const Args &extra) const {
        Args a = {{"clip", clip}, {"super", super}, {"mvbw", mvbw}, {"mvfw", mvfw}};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

HandMadePair handMadePair(Core &core, VSNodeRef *clip, int hpad, int vpad, int overlap, BlockVector backward,
                          BlockVector forward) {
    const VSVideoInfo &vi = core.videoInfo(clip);
    HandMadePair h;
    h.clip = clip;
    h.super = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 1}, {"hpad", hpad}, {"vpad", vpad},
                                          {"levels", 1}}).clip;
    MVAnalysisData bw = oneLevelRecord(vi.width, vi.height, 8, 8, true, 1, 1, hpad, vpad);
    MVAnalysisData fw = oneLevelRecord(vi.width, vi.height, 8, 8, false, 1, 1, hpad, vpad);
    for (MVAnalysisData *r : {&bw, &fw}) {
        r->chromaRatioX = 1 << vi.format->subSamplingW;
        r->chromaRatioY = 1 << vi.format->subSamplingH;
        r->overlapX = r->overlapY = overlap;
        r->blocksX = (vi.width - overlap) / (8 - overlap);
        r->blocksY = (vi.height - overlap) / (8 - overlap);
    }
    h.mvbw = handMadeVectors(core, vi.numFrames, bw,
                             [=](int) { return blobOf(bw, true, [=](int, int) { return backward; }); });
    h.mvfw = handMadeVectors(core, vi.numFrames, fw,
                             [=](int) { return blobOf(fw, true, [=](int, int) { return forward; }); });
    h.record = bw;
    return h;
}

// Chroma positions are the luma ones divided with truncation: a backward
// vector of -2 at time 128 moves luma by -1, which in 4:2:0 chroma is -1/2 =
// 0 for the blocks of column 0 (not -1) and (8c - 1) / 2 = 4c - 1 elsewhere.
TEST(BlockFpsFrames, ChromaPositionsTruncateTowardZero) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    constexpr int W = 64, H = 32;
    VSNodeRef *clip = core.makeClip(pfYUV420P8, W, H, 3, test::noiseFill(8, 12));
    HandMadePair h = handMadePair(core, clip, 8, 8, 0, BlockVector{-2, 0, 0}, BlockVector{0, 0, 0});
    Result r = blockFps(core, h.args({{"num", 0}, {"mode", 0}}));
    ASSERT_TRUE(r.ok()) << r.error;
    Frame out = core.getFrame(r.clip, 1), v = core.getFrame(clip, 0), w = core.getFrame(clip, 1);
    ASSERT_TRUE(out) << core.frameError(r.clip, 1);
    for (int pl = 1; pl < 3; pl++)
        for (int y = 0; y < H / 2; y++)
            for (int x = 0; x < W / 2; x++) {
                const int shift = x < 4 ? 0 : -1;
                ASSERT_EQ(out.sample(pl, x, y), (w.sample(pl, x + shift, y) * 128 + v.sample(pl, x, y) * 128) >> 8)
                    << "plane " << pl << " at " << x << "," << y;
            }
}

// The unmoved blocks of each plane start at that plane's own padding: with
// zero vectors mode 1 is the median of P, N and their blend, which is the
// blend itself only when P and N are read at the block's own place. Padding
// of 16 by 8 sets the horizontal and vertical offsets apart in every layout.
TEST(BlockFpsFrames, UnmovedBlocksStartAtEachPlanesOwnPadding) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    constexpr int W = 64, H = 32;
    const struct {
        int format, ratioX, ratioY;
    } layouts[] = {{pfYUV420P8, 2, 2}, {pfYUV422P8, 2, 1}, {pfYUV444P8, 1, 1}};
    for (const auto &l : layouts) {
        VSNodeRef *clip = core.makeClip(l.format, W, H, 3, test::noiseFill(8, 14));
        HandMadePair h = handMadePair(core, clip, 16, 8, 0, BlockVector{0, 0, 0}, BlockVector{0, 0, 0});
        ASSERT_EQ(h.record.chromaRatioX, l.ratioX);
        ASSERT_EQ(h.record.chromaRatioY, l.ratioY);
        Result r = blockFps(core, h.args({{"num", 0}, {"mode", 1}}));
        ASSERT_TRUE(r.ok()) << r.error;
        Frame out = core.getFrame(r.clip, 1), p = core.getFrame(clip, 0), n = core.getFrame(clip, 1);
        ASSERT_TRUE(out) << core.frameError(r.clip, 1);
        EXPECT_EQ(blendMismatch(out, p, n, 128), "") << "ratios " << l.ratioX << "x" << l.ratioY;
    }
}

// What the blocks leave uncovered at the right and bottom, in every plane,
// is the time blend of the two source frames at t (here 64, weighted to the
// earlier frame), with and without overlap.
TEST(BlockFpsFrames, UncoveredStripsAreTheTimeBlend) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    constexpr int W = 70, H = 38;
    VSNodeRef *clip = core.makeClip(pfYUV420P8, W, H, 3, test::noiseFill(8, 15));
    for (int overlap : {0, 4}) {
        HandMadePair h = handMadePair(core, clip, 8, 8, overlap, BlockVector{4, -4, 0}, BlockVector{4, -4, 0});
        // Covered: 64 x 32 without overlap, 68 x 36 with it; chroma halves.
        const MVAnalysisData &rec = h.record;
        const int coveredW = overlap + (8 - overlap) * rec.blocksX, coveredH = overlap + (8 - overlap) * rec.blocksY;
        ASSERT_LT(coveredW, W);
        ASSERT_LT(coveredH, H);
        Result r = blockFps(core, h.args({{"num", 100}, {"mode", 0}}));
        ASSERT_TRUE(r.ok()) << r.error;
        Frame out = core.getFrame(r.clip, 5), p = core.getFrame(clip, 1), n = core.getFrame(clip, 2);
        ASSERT_TRUE(out) << core.frameError(r.clip, 5);
        int strip = 0, differing = 0;
        for (int pl = 0; pl < 3; pl++) {
            const int cw = pl ? coveredW / 2 : coveredW, ch = pl ? coveredH / 2 : coveredH;
            for (int y = 0; y < out.height(pl); y++)
                for (int x = 0; x < out.width(pl); x++) {
                    const uint32_t blend = (p.sample(pl, x, y) * 192 + n.sample(pl, x, y) * 64) >> 8;
                    if (x >= cw || y >= ch) {
                        strip++;
                        ASSERT_EQ(out.sample(pl, x, y), blend)
                            << "overlap " << overlap << ", plane " << pl << " at " << x << "," << y;
                    } else {
                        differing += out.sample(pl, x, y) != blend;
                    }
                }
        }
        EXPECT_GT(strip, 0);
        EXPECT_GT(differing, 0) << "the blocks moved, so they are not the blend";
    }
}

// At a quarter and three quarters of the way the backward block moves by its
// vector times (256 - t) and the forward block by its vector times t, each
// shifted right arithmetically (toward minus infinity), and the two are
// weighted t to the backward one. Uniform vectors of zero cost make no
// occlusion or cost mask, so every mode is a formula of B, F, N and P alone.
TEST(BlockFpsFrames, BlocksFollowTheirVectorsScaledToTheirTime) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    HandMade h(core, 8);
    const int W = HandMade::W, H = HandMade::H;
    VSNodeRef *mvbw = handMadeVectors(core, h.kFrames, h.bw, [&](int) {
        return blobOf(h.bw, true, [](int, int) { return BlockVector{-3, 2, 0}; });
    });
    VSNodeRef *mvfw = handMadeVectors(core, h.kFrames, h.fw, [&](int) {
        return blobOf(h.fw, true, [](int, int) { return BlockVector{5, -1, 0}; });
    });
    Frame v = core.getFrame(h.clip, 1), w = core.getFrame(h.clip, 2);
    auto at = [&](const Frame &f, int x, int y) {
        return f.sample(0, std::clamp(x, 0, W - 1), std::clamp(y, 0, H - 1));
    };
    auto median = [](uint32_t a, uint32_t b, uint32_t c) {
        return std::max(std::min(a, b), std::min(std::max(a, b), c));
    };
    for (int mode = 0; mode < 9; mode++) {
        // 25/1 to 100/1: output frames 5, 6 and 7 lie between source frames 1
        // and 2 at t 64, 128 and 192.
        Result r = blockFps(core, {{"clip", h.clip}, {"super", h.super}, {"mvbw", mvbw}, {"mvfw", mvfw},
                                   {"num", 100}, {"mode", mode}});
        ASSERT_TRUE(r.ok()) << r.error;
        for (int n : {5, 6, 7}) {
            const int t = 64 * (n - 4);
            // -3 x 192 >> 8 = -3 and -1 x 64 >> 8 = -1, where truncation would give -2 and 0.
            const int bx = (-3 * (256 - t)) >> 8, by = (2 * (256 - t)) >> 8;
            const int fx = (5 * t) >> 8, fy = (-1 * t) >> 8;
            Frame out = core.getFrame(r.clip, n);
            ASSERT_TRUE(out) << core.frameError(r.clip, n);
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    const uint32_t B = at(w, x + bx, y + by), F = at(v, x + fx, y + fy);
                    const uint32_t N = at(w, x, y), P = at(v, x, y);
                    const uint32_t A = (B * t + F * (256 - t)) >> 8;
                    uint32_t want = A;
                    if (mode == 1)
                        want = median(P, N, A);
                    else if (mode == 2)
                        want = median(B, F, (N * t + P * (256 - t)) >> 8);
                    else if (mode == 5 || mode == 8)
                        want = 0;
                    ASSERT_EQ(out.sample(0, x, y), want) << "mode " << mode << ", t " << t << " at " << x << "," << y;
                }
        }
        core.release(r.clip);
    }
}

// Vectors leading far outside the padded plane are read as zero vectors; a
// missing or short blob fails the frame with the clip and frame it names.
TEST(BlockFpsFrames, DamagedVectors) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    HandMade h(core, 8);
    auto zero = [](int, int) { return BlockVector{0, 0, 0}; };
    auto far = [](int r, int c) {
        return BlockVector{(r + c) % 2 ? INT32_MAX : INT32_MIN, c % 3 ? INT32_MIN : 1 << 20, 0};
    };
    VSNodeRef *zbw = handMadeVectors(core, h.kFrames, h.bw, [&](int) { return blobOf(h.bw, true, zero); });
    VSNodeRef *zfw = handMadeVectors(core, h.kFrames, h.fw, [&](int) { return blobOf(h.fw, true, zero); });
    VSNodeRef *fbw = handMadeVectors(core, h.kFrames, h.bw, [&](int) { return blobOf(h.bw, true, far); });
    VSNodeRef *ffw = handMadeVectors(core, h.kFrames, h.fw, [&](int) { return blobOf(h.fw, true, far); });
    for (int mode = 0; mode < 9; mode++) {
        Result a = blockFps(core, h.args(zbw, zfw, {{"mode", mode}}));
        Result b = blockFps(core, h.args(fbw, ffw, {{"mode", mode}}));
        ASSERT_TRUE(a.ok() && b.ok()) << a.error << b.error;
        Frame fa = core.getFrame(a.clip, 3), fb = core.getFrame(b.clip, 3);
        ASSERT_TRUE(fa && fb) << core.frameError(b.clip, 3);
        if (mode < 3) { // the masks of the other modes see the vectors
            EXPECT_EQ(test::compareFrames(fa, fb), "") << "mode " << mode;
        }
    }

    // A forward record with fewer blocks than the backward one, which lays
    // the blocks of both, is refused before any frame reads past its field.
    MVAnalysisData fewer = h.fw;
    fewer.blocksX -= 1;
    VSNodeRef *fewerFw = handMadeVectors(core, h.kFrames, fewer, [&](int) { return blobOf(fewer, true, zero); });
    EXPECT_EQ(blockFps(core, h.args(zbw, fewerFw, {})).error, "BlockFPS: mvbw and mvfw have different block counts.");

    VSNodeRef *missing = handMadeVectors(core, h.kFrames, h.bw, [&](int n) {
        return n == 1 ? std::string() : blobOf(h.bw, true, zero);
    });
    VSNodeRef *shortBlob = handMadeVectors(core, h.kFrames, h.fw, [&](int n) {
        const std::string b = blobOf(h.fw, true, zero);
        return n == 2 ? b.substr(0, b.size() - 16) : b;
    });
    Result r = blockFps(core, h.args(missing, zfw, {}));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(core.frameError(r.clip, 3).rfind("BlockFPS: frame 1 of mvbw: ", 0), 0u) << core.frameError(r.clip, 3);
    EXPECT_EQ(core.frameError(r.clip, 1), "");
    Result s = blockFps(core, h.args(zbw, shortBlob, {}));
    ASSERT_TRUE(s.ok()) << s.error;
    EXPECT_EQ(core.frameError(s.clip, 3).rfind("BlockFPS: frame 2 of mvfw: ", 0), 0u) << core.frameError(s.clip, 3);
}

// Unusable vectors: the blend of the two source frames with the earlier
// one's properties, or the earlier frame itself without blend; at the end of
// the clip the later frame is the last one.
TEST(BlockFpsFrames, UnusableVectorsGiveTheBlendOrTheEarlierFrame) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 5, test::noiseFill(8, 8), numberFrames());
    Chain c = searchedChain(core, clip);
    ASSERT_EQ(c.error, "");
    auto blendOf = [&](const Frame &out, int v, int w) {
        return blendMismatch(out, core.getFrame(clip, v), core.getFrame(clip, w), 128).empty();
    };
    // thscd1 0 and thscd2 0: every block counts as a scene change.
    Result cut = blockFps(core, chainArgs(c, {{"num", 0}, {"thscd1", 0}, {"thscd2", 0}}));
    Result noBlend = blockFps(core, chainArgs(c, {{"num", 0}, {"thscd1", 0}, {"thscd2", 0}, {"blend", 0}}));
    Result normal = blockFps(core, chainArgs(c, {{"num", 0}}));
    ASSERT_TRUE(cut.ok() && noBlend.ok() && normal.ok());
    for (int v = 0; v < 4; v++) {
        Frame out = core.getFrame(cut.clip, 2 * v + 1);
        ASSERT_TRUE(out);
        EXPECT_TRUE(blendOf(out, v, v + 1)) << "frame " << 2 * v + 1;
        EXPECT_EQ(out.propInt("SourceFrame"), v);
        EXPECT_FALSE(out.propInt("Super_pel").has_value());
        expectSameFrame(core.getFrame(noBlend.clip, 2 * v + 1), core.getFrame(clip, v), "without blend");
    }
    // Near the end: with delta 2 the later frame of the last interval lies
    // past the clip, so the frame is the blend with the last frame at t 64
    // (or the earlier frame), and no vectors are read.
    degraintest::Chain two = degraintest::makeChain(core, clip, 2);
    ASSERT_EQ(two.error, "");
    for (int blend : {1, 0}) {
        Result r = blockFps(core, {{"clip", clip}, {"super", two.super}, {"mvbw", two.vectors[2]},
                                   {"mvfw", two.vectors[3]}, {"num", 0}, {"blend", blend}});
        ASSERT_TRUE(r.ok()) << r.error;
        Frame out = core.getFrame(r.clip, 7), p = core.getFrame(clip, 3), n = core.getFrame(clip, 4);
        ASSERT_TRUE(out) << core.frameError(r.clip, 7);
        if (!blend) {
            expectSameFrame(out, p, "the earlier frame at the end");
            continue;
        }
        EXPECT_EQ(blendMismatch(out, p, n, 64), "") << "the blend with the last frame at the end";
    }
    (void)normal;
}

// A block larger than the picture leaves no block: such vectors are never
// usable, so every frame between is the blend (or the earlier frame itself),
// with and without overlap, in every mode.
TEST(BlockFpsFrames, VectorsWithNoBlocksGiveTheBlendOrTheEarlierFrame) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 4, test::noiseFill(8, 8), numberFrames());
    Chain c = searchedChain(core, clip);
    ASSERT_EQ(c.error, "");
    for (int overlap : {0, 32}) {
        Result bw = degraintest::noBlockVectors(core, c.super, c.mvbw, {{"overlap", overlap}});
        Result fw = degraintest::noBlockVectors(core, c.super, c.mvfw, {{"overlap", overlap}});
        ASSERT_TRUE(bw.ok() && fw.ok()) << bw.error << fw.error;
        const Chain none{clip, c.super, bw.clip, fw.clip, ""};
        for (int mode : {0, 3, 8})
            for (int blend : {1, 0}) {
                SCOPED_TRACE("overlap " + std::to_string(overlap) + " mode " + std::to_string(mode) + " blend " +
                             std::to_string(blend));
                Result r = blockFps(core, chainArgs(none, {{"num", 0}, {"mode", mode}, {"blend", blend}}));
                ASSERT_TRUE(r.ok()) << r.error;
                for (int v = 0; v < 3; v++) {
                    Frame out = core.getFrame(r.clip, 2 * v + 1), p = core.getFrame(clip, v);
                    ASSERT_TRUE(out) << core.frameError(r.clip, 2 * v + 1);
                    if (blend)
                        EXPECT_EQ(blendMismatch(out, p, core.getFrame(clip, v + 1), 128), "") << "frame " << 2 * v + 1;
                    else
                        expectSameFrame(out, p, "without blend");
                    expectSameFrame(core.getFrame(r.clip, 2 * v), p, "a source position");
                }
            }
    }
}

// A YUV clip under a super clip of luma alone: its chroma planes are the
// time blend of the clip's own frames, with usable vectors and without.
TEST(BlockFpsFrames, ChromaOfALumaOnlySuperClipIsTheTimeBlend) {
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 4, pannedTexture(8, Pan{2.0, 1.0}, 2.0, 5, 1, 1));
    for (int overlap : {0, 4}) {
        Chain c = searchedChain(core, clip, {{"chroma", 0}}, {{"overlap", overlap}, {"chroma", 0}});
        ASSERT_EQ(c.error, "");
        for (const Args &extra : {Args{}, Args{{"blend", 0}}, Args{{"mode", 4}}, Args{{"thscd1", 0}, {"thscd2", 0}}}) {
            Args a = chainArgs(c, {{"num", 0}});
            a.insert(a.end(), extra.begin(), extra.end());
            Result r = blockFps(core, a);
            ASSERT_TRUE(r.ok()) << r.error;
            Frame out = core.getFrame(r.clip, 3), p = core.getFrame(clip, 1), n = core.getFrame(clip, 2);
            ASSERT_TRUE(out) << core.frameError(r.clip, 3);
            EXPECT_EQ(blendMismatch(out, p, n, 128, 1), "") << "overlap " << overlap;
        }
    }
}

} // namespace
} // namespace qn
