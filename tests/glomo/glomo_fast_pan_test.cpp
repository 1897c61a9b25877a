// GlomoStabilise on fast camera motion at 640x360 (a cut into a pan of 100
// samples a frame, a whip pan of 110, a sustained pan of 35), measured by
// both data filters. Method 0: wherever the follower, run plainly from each
// frame's base, keeps every frame's limited correction on the picture, the
// filter gives exactly those corrections (it never starts the follower
// again there); where it would not, every frame still shows a picture.
// Method 1 with the adaptive zoom: the zoom stays finite and above its
// floor however far the window's frames lie from their average.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fine_texture.h"
#include "follower_reference.h"
#include "glomo/glomo_motion.h"
#include "glomo/stabilise_smoothing.h"
#include "glomo_fixture.h"
#include "qn_test.h"

namespace {

using qn::test::Args;
using qn::test::Core;
using qn::test::Frame;

constexpr int kWidth = 640, kHeight = 360, kFrames = 30;
constexpr double kFps = 30.0;

double wobble(int n, double a, double f) {
    return std::floor(a * std::sin(f * n));
}

enum Motion { kCutIntoPan, kWhipPan, kSustainedPan };
const char *const kMotionNames[] = {"cut into a pan", "whip pan", "sustained pan"};

// Where frame n reads the texture: a steady shot cut at frame 10 into a pan
// of 100 samples a frame elsewhere; still, 8 frames of 110 a frame, still; 35
// a frame throughout. Each shakes by a few samples.
qn::glomotest::FramePosition cameraOf(Motion m) {
    return [m](int n, double x, double y, double &tx, double &ty) {
        double px = 0.0, py = 0.0;
        if (m == kCutIntoPan)
            px = n < 10 ? 0.0 : 5000.0 + 100.0 * (n - 10), py = n < 10 ? 0.0 : 700.0;
        else if (m == kWhipPan)
            px = 110.0 * std::min(std::max(n - 8, 0), 8);
        else
            px = 35.0 * n;
        tx = x + px + wobble(n, 3.0, 2.1);
        ty = y + py + wobble(n, 3.0, 1.7);
    };
}

struct Setting {
    const char *name;
    float cutoff = 1.0f, damping = 0.9f, dxmax = 60.0f, dymax = 30.0f, zoommax = 1.05f, rotmax = 1.0f;
    float initzoom = 1.0f, tzoom = 3.0f;
    int addzoom = 0, fitlast = 0;
};

Args argsOf(const Setting &z) {
    return {{"cutoff", double(z.cutoff)},     {"damping", double(z.damping)}, {"dxmax", double(z.dxmax)},
            {"dymax", double(z.dymax)},       {"zoommax", double(z.zoommax)}, {"rotmax", double(z.rotmax)},
            {"initzoom", double(z.initzoom)}, {"tzoom", double(z.tzoom)},     {"addzoom", z.addzoom},
            {"fitlast", z.fitlast},           {"subpixel", 0}};
}

// Method 0's correction of every frame as shown in the information text,
// with the follower run plainly from each frame's base: never started again,
// its adaptive zoom starting from 1 / initzoom and never floored. zoomWithin
// tells whether that zoom stayed between its floor and 1 at every frame.
struct PlainRun {
    std::vector<qn::GlobalMotion> corrections;
    bool zoomWithin = true;
};

PlainRun plainCorrections(const qn::StabiliseSmoothing &s, const std::vector<qn::GlobalMotion> &motion) {
    const float m = s.baseZoom, o = s.normCutoff, v = 39.44f / (s.fps * s.fps), h = 12.56f * s.damping / s.fps;
    const float K = o * o * v, D1 = h * o, D2 = 0.5f * h * o, fz = 1.0f / (s.cutoff * s.tzoom);
    auto step = [&](int j) { return qn::motionToTransform(motion[size_t(j)], 1.0f, s.cx, s.cy, s.aspect, 1); };
    auto inverse = [](const qn::MotionTransform &t) {
        qn::MotionTransform u;
        qn::invertMotion(t, u);
        return u;
    };
    PlainRun out;
    const float floor = std::min(1.0f, m) / 16.0f;
    out.zoomWithin = !s.addzoom || m <= 1.0f;
    for (int n = 0; n < int(motion.size()); n++) {
        const double start = double(float(n) - 10.0f * s.fps / s.cutoff);
        const int from = start > 0.0 ? int(start) : 0;
        int base = from;
        for (int i = n; i >= from; i--)
            if (motion[size_t(i)].dx == 0.0f) {
                base = i;
                break;
            }
        qn::MotionTransform F = qn::stabiliseZoomTransform(s, m);
        if (base < n) {
            const size_t run = size_t(n - base) + 1;
            std::vector<qn::MotionTransform> acc(run, qn::kIdentityTransform), sm(run, qn::kIdentityTransform);
            std::vector<float> edge(run, m), zs(run, m);
            for (size_t k = 1; k < run; k++)
                acc[k] = qn::composeTransforms(step(base + int(k)), acc[k - 1]);
            for (size_t k = 2; k < run; k++) {
                const qn::MotionTransform &s1 = sm[k - 1], &s2 = sm[k - 2], &a0 = acc[k], &a1 = acc[k - 1],
                                          &a2 = acc[k - 2];
                qn::MotionTransform &t = sm[k];
                t.dxx = t.dyy = (a0.dxx + s1.dxx) * 0.5f;
                t.dyc = qn::glomotest::followerStep(s1.dyc, s2.dyc, a0.dyc, a1.dyc, a2.dyc, K, D1, D2, s.dyStiffness, o);
                t.dxy = qn::glomotest::followerStep(s1.dxy, s2.dxy, a0.dxy, a1.dxy, a2.dxy, 4.0f * K, 2.0f * D1, 2.0f * D2,
                                     s.rotStiffness, o);
                t.dxc = qn::glomotest::followerStep(s1.dxc, s2.dxc, a0.dxc, a1.dxc, a2.dxc, K, D1, D2, s.dxStiffness, o);
                t.dyx = -(t.dxy * s.aspect) * s.aspect;
                if (s.addzoom) {
                    edge[k] = qn::stabiliseEdgeZoom(s, qn::composeTransforms(t, inverse(acc[k])));
                    auto follow = [&](float f) {
                        const float p = 2.0f * zs[k - 1] - zs[k - 2];
                        const float f1 = (zs[k - 1] - zs[k - 2]) - (edge[k - 1] - edge[k - 2]);
                        const float spring = o * o * v * f * f * (zs[k - 1] - edge[k - 1]);
                        const float y = p - o * f * h * f1 - spring;
                        const float f2 = (y - zs[k - 2]) - (edge[k] - edge[k - 2]);
                        return p - 0.5f * o * f * h * f2 - spring;
                    };
                    float y = follow(fz);
                    if (y > zs[k - 1])
                        y = follow(0.7f * fz);
                    zs[k] = std::min(1.0f, y);
                    out.zoomWithin = out.zoomWithin && zs[k] >= floor;
                }
            }
            const qn::MotionTransform zoomed =
                qn::composeTransforms(qn::stabiliseZoomTransform(s, s.addzoom ? zs[run - 1] : m), sm[run - 1]);
            bool reset = false;
            const qn::GlobalMotion c =
                qn::inertialCorrection(s, qn::composeTransforms(zoomed, inverse(acc[run - 1])), n, reset);
            F = qn::motionToTransform(c, 1.0f, s.cx, s.cy, s.aspect, 1);
        }
        out.corrections.push_back(qn::transformToMotion(F, s.cx, s.cy, s.aspect, 1));
    }
    return out;
}

bool onPicture(const qn::GlobalMotion &c, const qn::StabiliseSmoothing &s) {
    return std::isfinite(c.dx) && std::isfinite(c.dy) && std::isfinite(c.zoom) && std::isfinite(c.rot) &&
           std::fabs(c.dx) <= s.cx && std::fabs(c.dy) <= s.cy && c.zoom <= 2.0f * s.baseZoom;
}

// The four values of an information text; NaN where one is missing.
qn::GlobalMotion infoMotion(const std::string &text) {
    auto value = [&](const char *key) {
        const size_t at = text.find(key);
        return at == std::string::npos ? NAN : float(std::strtod(text.c_str() + at + std::strlen(key), nullptr));
    };
    return {value(" dx="), value(" dy="), value(" zoom="), value(" rot=")};
}

class GlomoFastPan : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }

    VSNodeRef *source(Motion m, double fps = kFps) {
        const VSFormat *f = core.format(pfGray8);
        VSNodeRef *clip =
            core.makeClip(f, kWidth, kHeight, kFrames, qn::glomotest::textureFill(f, cameraOf(m)), {}, int64_t(fps), 1);
        return core.invoke("std", "Cache", {{"clip", clip}}).clip;
    }

    VSNodeRef *measure(VSNodeRef *clip, bool estimate) {
        if (estimate) {
            const qn::test::Result r =
                core.invoke("qn", "GlomoEstimate", {{"clip", clip}, {"trust", 1.0}, {"dxmax", 200}, {"dymax", 30}});
            EXPECT_TRUE(r.ok()) << r.error;
            return r.clip;
        }
        const qn::glomotest::Vectors v = qn::glomotest::analyse(core, clip);
        EXPECT_EQ(v.error, "");
        const qn::test::Result r =
            core.invoke("qn", "GlomoAnalyse", {{"clip", clip}, {"vectors", v.forward}, {"thscd1", 800}});
        EXPECT_TRUE(r.ok()) << r.error;
        return r.clip;
    }

    // The motions as GlomoStabilise reads them: a damaged one starts a scene.
    std::vector<qn::GlobalMotion> motions(VSNodeRef *data) {
        std::vector<qn::GlobalMotion> out(kFrames, qn::kNullMotion);
        for (int n = 1; n < kFrames; n++) {
            const qn::glomotest::MotionProps p = qn::glomotest::motionOf(core.getFrame(data, n));
            EXPECT_TRUE(p.ok) << "frame " << n;
            const qn::GlobalMotion g{float(p.dx), float(p.dy), float(p.zoom), float(p.rot)};
            out[size_t(n)] = qn::hasNoMotion(g) ? qn::kNullMotion : g;
        }
        return out;
    }

    Core core;
};

// The frames of an information text's clip shown without correction: those
// the limits reset ("BASE!" where no scene starts) and those where the
// follower started again (no shift, no rotation).
int uncorrectedFrames(Core &core, VSNodeRef *shown) {
    int count = 0;
    for (int n = 0; n < kFrames; n++) {
        const std::string text = core.getFrame(shown, n).propData("GlomoStabilise_info").value_or("");
        count += text.find(" BASE!=") != std::string::npos || text.find(" dx=0.00 dy=0.00 rot=0.000") != std::string::npos;
    }
    return count;
}

TEST_F(GlomoFastPan, CorrectionsStayThePlainFollowersWhereItKeepsThePicture) {
    const Setting table[] = {
        {.name = "defaults"},
        {.name = "cutoff 0.5", .cutoff = 0.5f},
        {.name = "cutoff 2", .cutoff = 2.0f},
        {.name = "damping 0.3", .damping = 0.3f},
        {.name = "dxmax 15", .dxmax = 15.0f},
        {.name = "dxmax 200", .dxmax = 200.0f},
        {.name = "no limits", .dxmax = 1e25f, .dymax = 1e25f},
        {.name = "dxmax -60", .dxmax = -60.0f},
        {.name = "tight limits", .dxmax = 5.0f, .dymax = 5.0f, .rotmax = 0.1f},
        {.name = "initzoom 1.2", .initzoom = 1.2f},
        {.name = "fitlast 10", .fitlast = 10},
        // The adaptive zoom, where the edges it follows can lie far off the
        // picture (a pan faster than the follower, tight limits, a large
        // damping) and from a base zoom above 1 (initzoom below 1, and below
        // 1/16).
        {.name = "addzoom", .addzoom = 1},
        {.name = "addzoom, zoommax 2", .zoommax = 2.0f, .addzoom = 1},
        {.name = "addzoom, zoommax 2, tzoom 0.22", .zoommax = 2.0f, .tzoom = 0.22f, .addzoom = 1},
        {.name = "addzoom, dxmax 15", .dxmax = 15.0f, .addzoom = 1},
        {.name = "addzoom, dxmax 30", .dxmax = 30.0f, .addzoom = 1},
        {.name = "addzoom, damping 2", .damping = 2.0f, .addzoom = 1},
        {.name = "addzoom, no limits", .dxmax = 1e25f, .dymax = 1e25f, .addzoom = 1},
        {.name = "addzoom, initzoom 1.2, tzoom 1", .initzoom = 1.2f, .tzoom = 1.0f, .addzoom = 1},
        {.name = "addzoom, initzoom 0.5, zoommax 2", .zoommax = 2.0f, .initzoom = 0.5f, .addzoom = 1},
        {.name = "addzoom, initzoom 0.05", .initzoom = 0.05f, .addzoom = 1},
        // Frames a negative limit resets, and the fade at the clip's end,
        // take the widest adaptive zoom too, not 1 / initzoom.
        {.name = "addzoom, initzoom 0.5, dxmax -60", .dxmax = -60.0f, .initzoom = 0.5f, .addzoom = 1},
        {.name = "addzoom, initzoom 0.05, fitlast 10", .initzoom = 0.05f, .addzoom = 1, .fitlast = 10},
        {.name = "addzoom, initzoom 0.05, zoommax 2, tzoom 1",
         .zoommax = 2.0f,
         .initzoom = 0.05f,
         .tzoom = 1.0f,
         .addzoom = 1},
    };
    int kept = 0, restarted = 0;
    for (const Motion motion : {kCutIntoPan, kWhipPan, kSustainedPan}) {
        VSNodeRef *clip = source(motion);
        for (const bool estimate : {true, false}) {
            VSNodeRef *data = measure(clip, estimate);
            ASSERT_NE(data, nullptr);
            const std::vector<qn::GlobalMotion> measured = motions(data);
            for (const Setting &z : table) {
                SCOPED_TRACE(std::string(kMotionNames[motion]) + (estimate ? ", GlomoEstimate, " : ", GlomoAnalyse, ") +
                             z.name);
                const Args args = argsOf(z);
                qn::StabiliseSmoothing s;
                const float zoommax =
                    z.zoommax > 0.0f ? std::max(z.zoommax, z.initzoom) : -std::max(-z.zoommax, z.initzoom);
                qn::stabiliseSmoothingInit(s, float(kFps), z.cutoff, z.damping, z.tzoom, z.addzoom, z.initzoom,
                                           z.dxmax, z.dymax, zoommax, z.rotmax, z.fitlast, kWidth, kHeight, 1.0f,
                                           kFrames);
                const PlainRun run = plainCorrections(s, measured);
                const std::vector<qn::GlobalMotion> &plain = run.corrections;
                bool stays = run.zoomWithin;
                for (const qn::GlobalMotion &c : plain)
                    stays = stays && onPicture(c, s);
                (stays ? kept : restarted)++;
                // With addzoom, the zoom of a frame shown without correction
                // (1 / initzoom, at most 1), limited as rendered, and the
                // adaptive zoom's floor.
                const float rest = z.addzoom ? std::min(1.0f, 1.0f / z.initzoom) : 1.0f / z.initzoom;
                float restShown = rest, dx0 = 0.0f, dy0 = 0.0f, rot0 = 0.0f;
                qn::limitCorrection(dx0, dy0, restShown, rot0, z.dxmax, z.dymax, zoommax, z.rotmax, rest);

                const qn::test::Result shown = core.invoke(
                    "qn", "GlomoStabilise", qn::test::with({{"clip", clip}, {"data", data}, {"info", 1}}, args));
                ASSERT_TRUE(shown.ok()) << shown.error;
                const qn::test::Result out =
                    stays ? shown
                          : core.invoke("qn", "GlomoStabilise", qn::test::with({{"clip", clip}, {"data", data}}, args));
                int faults = 0, restarts = 0;
                for (int n = 0; n < kFrames && faults < 3; n++) {
                    const Frame f = core.getFrame(shown.clip, n);
                    ASSERT_TRUE(f) << core.frameError(shown.clip, n);
                    const std::string text = f.propData("GlomoStabilise_info").value_or("");
                    const qn::GlobalMotion got = infoMotion(text);
                    const qn::GlobalMotion &want = plain[size_t(n)];
                    if (stays) {
                        const bool same =
                            std::fabs(got.dx - want.dx) <= 0.011f && std::fabs(got.dy - want.dy) <= 0.011f &&
                            std::fabs(got.rot - want.rot) <= 0.0011f && std::fabs(got.zoom - want.zoom) <= 1.1e-5f;
                        if (!same) {
                            ADD_FAILURE() << "frame " << n << ": " << text << ", the plain follower's dx=" << want.dx
                                          << " dy=" << want.dy << " rot=" << want.rot << " zoom=" << want.zoom;
                            faults++;
                        }
                        continue;
                    }
                    // A frame of a run (not its base) without correction is
                    // where the follower started again: its zoom, the
                    // adaptive one's included, starts again with it.
                    const bool restart = text.find(" base =") != std::string::npos &&
                                         text.find(" dx=0.00 dy=0.00 rot=0.000") != std::string::npos;
                    restarts += restart;
                    std::string fault = onPicture(got, s) ? "" : "\"" + text + "\"";
                    if (fault.empty() && restart && std::fabs(got.zoom - restShown) > 1.1e-5f)
                        fault = "\"" + text + "\", not the zoom " + std::to_string(restShown) + " it starts from";
                    if (fault.empty() && z.addzoom && !(got.zoom >= 0.99f * rest / 16.0f && got.zoom <= 1.01f))
                        fault = "\"" + text + "\", a zoom outside " + std::to_string(rest / 16.0f) + " to 1";
                    if (fault.empty())
                        fault = qn::glomotest::pictureFault(core.getFrame(out.clip, n));
                    if (!fault.empty()) {
                        ADD_FAILURE() << "frame " << n << ": " << fault;
                        faults++;
                    }
                }
                if (!stays)
                    core.release(out.clip);
                // Started again on the path, the follower keeps up with a
                // fast pan: it leaves once where the pan starts (and once
                // more where a whip pan stops), not every few frames.
                if (z.dxmax == 15.0f) {
                    EXPECT_LE(restarts, 2);
                }
                // The adaptive zoom leaves no frame uncorrected that the
                // same setting without it corrects.
                if (z.addzoom) {
                    const qn::test::Result without =
                        core.invoke("qn", "GlomoStabilise",
                                    qn::test::with({{"clip", clip}, {"data", data}, {"info", 1}},
                                                   qn::test::with(args, {{"addzoom", 0}})));
                    ASSERT_TRUE(without.ok()) << without.error;
                    EXPECT_LE(uncorrectedFrames(core, shown.clip), uncorrectedFrames(core, without.clip));
                    core.release(without.clip);
                }
                core.release(shown.clip);
            }
            core.release(data);
        }
        core.release(clip);
    }
    // Both kinds are met: the fast pans that the follower takes, and the
    // tight limits that drive it off.
    EXPECT_GT(kept, 40);
    EXPECT_GT(restarted, 3);
}

// Method 1 with the adaptive zoom on a whip pan, where the window's frames
// lie far more than a frame's width from their average: every frame keeps a
// finite correction, a zoom between its floor (1 / 16 of 1 / initzoom, and of
// 1 for an initzoom below 1) and 1, and a picture, at 30 and 60 frames per
// second and from both data filters.
TEST_F(GlomoFastPan, AverageWithAdaptiveZoomKeepsAPicture) {
    for (const double fps : {30.0, 60.0}) {
        VSNodeRef *clip = source(kWhipPan, fps);
        for (const bool estimate : {true, false}) {
            VSNodeRef *data = measure(clip, estimate);
            ASSERT_NE(data, nullptr);
            for (const float initzoom : {1.0f, 1.2f, 0.5f, 0.05f})
                for (const float cutoff : {0.5f, 0.3f}) {
                    SCOPED_TRACE(std::to_string(fps) + " fps, " + (estimate ? "GlomoEstimate" : "GlomoAnalyse") +
                                 ", cutoff " + std::to_string(cutoff) + ", initzoom " + std::to_string(initzoom));
                    const Args args = {{"cutoff", double(cutoff)}, {"initzoom", double(initzoom)}};
                    const Args a = qn::test::with(
                        {{"clip", clip}, {"data", data}, {"method", 1}, {"addzoom", 1}, {"subpixel", 0}}, args);
                    const qn::test::Result plain = core.invoke("qn", "GlomoStabilise", a);
                    const qn::test::Result shown =
                        core.invoke("qn", "GlomoStabilise", qn::test::with(a, {{"info", 1}}));
                    ASSERT_TRUE(plain.ok() && shown.ok()) << plain.error << shown.error;
                    const float floor = std::min(1.0f, 1.0f / initzoom) / 16.0f;
                    int faults = 0;
                    for (int n = 0; n < kFrames && faults < 3; n++) {
                        const std::string text =
                            core.getFrame(shown.clip, n).propData("GlomoStabilise_info").value_or("");
                        const qn::GlobalMotion got = infoMotion(text);
                        std::string fault = qn::glomotest::pictureFault(core.getFrame(plain.clip, n));
                        if (!(std::isfinite(got.dx) && std::isfinite(got.dy) && got.zoom >= 0.99f * floor &&
                              got.zoom <= 1.01f))
                            fault += " \"" + text + "\"";
                        if (!fault.empty()) {
                            ADD_FAILURE() << "frame " << n << ": " << fault;
                            faults++;
                        }
                    }
                    core.release(plain.clip);
                    core.release(shown.clip);
                }
            core.release(data);
        }
        core.release(clip);
    }
}

// Method 1 on a pan that starts in the middle of a long still scene: with a
// low cutoff its window reaches 150 frames ahead, and their average lies
// more than the frame's width ahead of the frame where the pan starts. The
// shift is held where the frame centre stays in the picture, at the bound
// there and as before elsewhere.
TEST_F(GlomoFastPan, AverageHoldsItsShiftToThePicture) {
    const int frames = 300, width = 160, height = 90;
    VSNodeRef *data = core.makeClip(pfGray8, width, height, frames, {}, [](int n, VSMap *props, const VSAPI *api) {
        api->propSetFloat(props, "Glomo_dx", n == 0 ? 0.0 : n < 150 ? 0.011 : -10.0, paReplace);
        api->propSetFloat(props, "Glomo_dy", n < 150 ? 0.0 : 4.0, paReplace);
        api->propSetFloat(props, "Glomo_zoom", 1.0, paReplace);
        api->propSetFloat(props, "Glomo_rot", 0.0, paReplace);
    });
    VSNodeRef *clip = core.makeClip(pfGray8, width, height, frames, qn::test::noiseFill(8, 3), {}, 30, 1);
    for (const double cutoff : {0.5, 0.05})
        for (const int addzoom : {0, 1}) {
            SCOPED_TRACE("cutoff " + std::to_string(cutoff) + (addzoom ? ", addzoom" : ""));
            const qn::test::Result r =
                core.invoke("qn", "GlomoStabilise",
                            {{"clip", clip}, {"data", data}, {"method", 1}, {"cutoff", cutoff}, {"addzoom", addzoom},
                             {"subpixel", 0}, {"info", 1}});
            ASSERT_TRUE(r.ok()) << r.error;
            float widest = 0.0f, tallest = 0.0f;
            for (int n = 0; n < frames; n++) {
                const std::string text = core.getFrame(r.clip, n).propData("GlomoStabilise_info").value_or("");
                const qn::GlobalMotion got = infoMotion(text);
                ASSERT_TRUE(std::fabs(got.dx) <= 0.5f * width + 0.005f && std::fabs(got.dy) <= 0.5f * height + 0.005f)
                    << "frame " << n << ": " << text;
                widest = std::max(widest, std::fabs(got.dx));
                tallest = std::max(tallest, std::fabs(got.dy));
            }
            // The long window meets the bound (the adaptive zoom, which
            // magnifies there, shortens the shift); the short one stays within.
            if (cutoff < 0.1 && !addzoom) {
                EXPECT_EQ(widest, 0.5f * width);
                EXPECT_EQ(tallest, 0.5f * height);
            } else {
                EXPECT_LT(widest, 0.5f * width);
            }
            core.release(r.clip);
        }
}

} // namespace
