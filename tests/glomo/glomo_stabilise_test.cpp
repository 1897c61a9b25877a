// GlomoStabilise through the host: argument checks in order, scene bases,
// the fade-out, the limits, the neighbour fills, the motion cache under many
// threads, and a shaken clip steadied by both methods with GlomoEstimate's
// data.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fine_texture.h"
#include "glomo_fixture.h"
#include "qn_test.h"

namespace {

using qn::test::Args;
using qn::test::Core;
using qn::test::Frame;

// Seeded jitter of the camera: offset of frame n, standard deviation sigma.
std::vector<std::pair<double, double>> jitter(int frames, double sigma, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, sigma);
    std::vector<std::pair<double, double>> j;
    for (int n = 0; n < frames; n++) {
        const double x = g(rng);
        j.push_back({x, g(rng)});
    }
    return j;
}

// A data clip whose frames carry the motions given (one per frame; a
// missing entry in `present` leaves the frame without properties), counting
// how often each frame is made.
struct DataClip {
    std::vector<std::array<double, 4>> motion; // dx, dy, zoom, rot
    std::vector<bool> present;
    std::shared_ptr<std::vector<std::atomic<int>>> made;
};

VSNodeRef *makeDataClip(Core &core, int width, int height, const DataClip &data) {
    auto motion = std::make_shared<std::vector<std::array<double, 4>>>(data.motion);
    auto present = std::make_shared<std::vector<bool>>(data.present);
    auto made = data.made;
    return core.makeClip(pfGray8, width, height, int(motion->size()), {},
                         [motion, present, made](int n, VSMap *props, const VSAPI *api) {
                             if (made)
                                 (*made)[size_t(n)]++;
                             if (!present->empty() && !(*present)[size_t(n)])
                                 return;
                             const auto &m = (*motion)[size_t(n)];
                             api->propSetFloat(props, "Glomo_dx", m[0], paReplace);
                             api->propSetFloat(props, "Glomo_dy", m[1], paReplace);
                             api->propSetFloat(props, "Glomo_zoom", m[2], paReplace);
                             api->propSetFloat(props, "Glomo_rot", m[3], paReplace);
                         });
}

// Motions of a jittery pan, as an estimator would store them.
DataClip jitteryData(int frames, uint32_t seed) {
    DataClip d;
    const auto j = jitter(frames, 3.0, seed);
    for (int n = 0; n < frames; n++) {
        if (n == 0) {
            d.motion.push_back({0, 0, 1, 0});
            continue;
        }
        d.motion.push_back({2.0 + j[size_t(n)].first - j[size_t(n - 1)].first,
                            j[size_t(n)].second - j[size_t(n - 1)].second, 1.0 + 0.001 * (n % 3 - 1),
                            0.05 * (n % 5 - 2)});
    }
    return d;
}

class GlomoStabiliseFilter : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }

    std::string info(VSNodeRef *clip, int n) {
        Frame f = core.getFrame(clip, n);
        return f ? f.propData("GlomoStabilise_info").value_or("") : "failed: " + core.frameError(clip, n);
    }
    double infoValue(VSNodeRef *clip, int n, const char *key) {
        const std::string text = info(clip, n);
        const size_t at = text.find(std::string(key) + "=");
        EXPECT_NE(at, std::string::npos) << text;
        return at == std::string::npos ? NAN : std::stod(text.substr(at + std::strlen(key) + 1));
    }

    Core core;
};

TEST_F(GlomoStabiliseFilter, CreationChecksInOrder) {
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 10);
    VSNodeRef *data = core.makeClip(pfGray8, 64, 48, 10);
    VSNodeRef *shortData = core.makeClip(pfGray8, 64, 48, 9);
    VSNodeRef *noRate = core.makeClip(pfYUV420P8, 64, 48, 10, {}, {}, 0, 0);
    const char *const kZoomRange = "GlomoStabilise: initzoom must be between 1/16777216 and 16777216 (inclusive).";
    const char *const kFormat = "GlomoStabilise: clip must have constant format and dimensions, integer sample type, "
                                "bit depth up to 16, and it must be Gray, 420, 422, or 444, and not RGB.";
    struct Case {
        Args extra;
        VSNodeRef *clip;
        const char *error;
    };
    const Case cases[] = {
        {{{"cutoff", 0.0}, {"prev", -1}}, clip, "GlomoStabilise: cutoff must be greater than 0."},
        // Values that are not finite, through the host: refused as such, not by their sign.
        {{{"cutoff", std::nan("")}}, clip, "GlomoStabilise: cutoff must be finite."},
        {{{"cutoff", -INFINITY}}, clip, "GlomoStabilise: cutoff must be finite."},
        {{{"cutoff", 1e39}, {"prev", -1}}, clip, "GlomoStabilise: cutoff must be finite."}, // infinite as a float
        {{{"damping", std::nan("")}, {"prev", -1}}, clip, "GlomoStabilise: damping must be finite."},
        {{{"damping", -1e39}}, clip, "GlomoStabilise: damping must be finite."},
        {{{"damping", 1e10}}, clip, "GlomoStabilise: damping must be finite."}, // its square overflows
        // Method 0 at 25 frames per second: the follower's bound.
        {{{"damping", -0.1}, {"prev", -1}}, clip, "GlomoStabilise: damping must not be negative."},
        {{{"cutoff", 100.0}, {"prev", -1}}, clip,
         "GlomoStabilise: cutoff must be below 7.65 Hz for a clip of 25 frames per second with damping 0.9."},
        {{{"cutoff", 7.66}}, clip,
         "GlomoStabilise: cutoff must be below 7.65 Hz for a clip of 25 frames per second with damping 0.9."},
        {{{"cutoff", 7.0}, {"damping", 0.0}}, clip,
         "GlomoStabilise: cutoff must be below 6.89 Hz for a clip of 25 frames per second with damping 0."},
        {{{"cutoff", 30.0}}, core.makeClip(pfGray8, 64, 48, 10, {}, {}, 30000, 1001),
         "GlomoStabilise: cutoff must be below 9.17 Hz for a clip of 29.97 frames per second with damping 0.9."},
        {{{"cutoff", 100.0}}, noRate, "GlomoStabilise: clip must have known frame rate."},
        {{{"prev", -1}, {"next", -1}}, clip, "GlomoStabilise: prev must not be negative."},
        {{{"next", -1}, {"subpixel", 3}}, clip, "GlomoStabilise: next must not be negative."},
        {{{"subpixel", 3}, {"pixaspect", 0.0}}, clip, "GlomoStabilise: subpixel must be between 0 and 2 (inclusive)."},
        {{{"pixaspect", 0.0}, {"initzoom", 0.0}}, clip, "GlomoStabilise: pixaspect must be greater than 0."},
        {{{"pixaspect", 1e-50}}, clip, "GlomoStabilise: pixaspect must be greater than 0."}, // 0 as a float
        {{{"pixaspect", 1e-45}, {"fields", 1}}, clip, "GlomoStabilise: pixaspect must be greater than 0."}, // halved
        {{{"pixaspect", 1e39}, {"initzoom", 0.0}}, clip, "GlomoStabilise: pixaspect must be finite."},
        {{{"pixaspect", std::nan("")}, {"initzoom", 0.0}}, clip, "GlomoStabilise: pixaspect must be finite."},
        {{{"pixaspect", -INFINITY}}, clip, "GlomoStabilise: pixaspect must be finite."},
        // A step's zoom of up to 2 times cy / pixaspect overflows: 24 rows above
        // the centre of this clip, so below 1.4106e-37 (times the base zoom).
        {{{"pixaspect", 1.40e-37}, {"mirror", 16}}, clip, "GlomoStabilise: pixaspect must be finite."},
        {{{"pixaspect", 2.8e-37}, {"fields", 1}}, clip, "GlomoStabilise: pixaspect must be finite."}, // halved
        {{{"pixaspect", 1e-36}, {"initzoom", 0.1}}, clip, "GlomoStabilise: pixaspect must be finite."},
        // Inverting a rotation squares the aspect, which overflows past
        // 1.8447e19 and is 0 from 2.6470e-23 down.
        {{{"pixaspect", 1.85e19}, {"mirror", 16}}, clip, "GlomoStabilise: pixaspect must be finite."},
        {{{"pixaspect", 3.7e19}, {"fields", 1}}, clip, "GlomoStabilise: pixaspect must be finite."}, // halved
        {{{"pixaspect", 2.6469e-23}, {"mirror", 16}}, clip, "GlomoStabilise: pixaspect must be finite."},
        {{{"pixaspect", 1e-24}, {"method", 1}}, clip, "GlomoStabilise: pixaspect must be finite."},
        {{{"pixaspect", 5.29e-23}, {"fields", 1}}, clip, "GlomoStabilise: pixaspect must be finite."}, // halved
        {{{"initzoom", 0.0}, {"mirror", 16}}, clip, "GlomoStabilise: initzoom must be greater than 0."},
        {{{"initzoom", -1.0}}, clip, "GlomoStabilise: initzoom must be greater than 0."},
        {{{"initzoom", std::nan("")}}, clip, "GlomoStabilise: initzoom must be finite."},
        {{{"initzoom", INFINITY}, {"mirror", 16}}, clip, "GlomoStabilise: initzoom must be finite."},
        {{{"initzoom", -INFINITY}}, clip, "GlomoStabilise: initzoom must be finite."},
        {{{"initzoom", 1e-50}}, clip, "GlomoStabilise: initzoom must be greater than 0."}, // 0 as a float
        {{{"initzoom", 1e30}, {"mirror", 16}}, clip, kZoomRange},
        {{{"initzoom", 2e7}}, clip, kZoomRange},
        {{{"initzoom", 1e-39}}, clip, kZoomRange}, // 1 / initzoom infinite
        {{{"initzoom", 5e-8}}, clip, kZoomRange},
        {{{"mirror", 16}, {"blur", -1}}, clip, "GlomoStabilise: mirror must be between 0 and 15 (inclusive)."},
        {{{"blur", -1}, {"method", 2}}, clip, "GlomoStabilise: blur must not be negative."},
        {{{"method", 2}, {"dxmax", 1e39}}, core.makeClip(pfRGB24, 64, 48, 10),
         "GlomoStabilise: method must be between 0 and 1 (inclusive)."},
        {{{"dxmax", 1e39}, {"dymax", 1e39}}, clip, "GlomoStabilise: dxmax must be finite."},
        {{{"dxmax", 1e-40}}, clip, "GlomoStabilise: dxmax must be finite."}, // its stiffness overflows
        {{{"dymax", -1e39}, {"zoommax", 1e39}}, clip, "GlomoStabilise: dymax must be finite."},
        {{{"zoommax", 1e39}, {"rotmax", 1e39}}, clip, "GlomoStabilise: zoommax must be finite."},
        {{{"rotmax", std::nan("")}, {"tzoom", 1e39}}, clip, "GlomoStabilise: rotmax must be finite."},
        {{{"tzoom", 1e39}}, core.makeClip(pfRGB24, 64, 48, 10), "GlomoStabilise: tzoom must be finite."},
        {{{"tzoom", std::nan("")}, {"method", 1}}, clip, "GlomoStabilise: tzoom must be finite."},
        {{}, core.makeClip(pfRGB24, 64, 48, 10), kFormat},
        {{}, core.makeClip(pfYUV440P8, 64, 48, 10), kFormat},
        {{}, core.makeClip(pfYUV444PS, 64, 48, 10), kFormat},
        {{}, core.makeClip(pfYUV411P8, 64, 48, 10), kFormat},
        {{}, noRate, "GlomoStabilise: clip must have known frame rate."},
    };
    for (const Case &c : cases) {
        Args a = {{"clip", c.clip}, {"data", data}};
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(core.invoke("qn", "GlomoStabilise", a).error, c.error);
    }
    EXPECT_EQ(core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", shortData}}).error,
              "GlomoStabilise: data must have at least as many frames as clip.");
    // Every float argument that is not finite is refused as such, whatever its sign.
    for (const char *arg : {"cutoff", "damping", "initzoom", "dxmax", "dymax", "zoommax", "rotmax", "pixaspect", "tzoom"})
        for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)})
            EXPECT_EQ(core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {arg, bad}}).error,
                      std::string("GlomoStabilise: ") + arg + " must be finite.")
                << bad;
    // Just within, and what method 1 takes: its average never diverges.
    const Args taken[] = {
        {},
        {{"cutoff", 7.65}},
        {{"cutoff", 6.89}, {"damping", 0.0}},
        {{"cutoff", 100.0}, {"method", 1}},
        {{"damping", -0.5}, {"method", 1}},
        {{"initzoom", 16777216.0}},
        {{"initzoom", 1.0 / 16777216.0}},
        {{"pixaspect", 2.6471e-23}},
        {{"pixaspect", 5.2942e-23}, {"fields", 1}},
        {{"pixaspect", 1.84e19}},
        {{"pixaspect", 3.68e19}, {"fields", 1}},
        {{"dxmax", 0.0}, {"rotmax", -1.0}},
    };
    for (const Args &extra : taken) {
        Args a = {{"clip", clip}, {"data", data}};
        a.insert(a.end(), extra.begin(), extra.end());
        qn::test::Result r = core.invoke("qn", "GlomoStabilise", a);
        EXPECT_TRUE(r.ok()) << r.error;
    }
}

// The bound of method 0 is where its follower stops settling: a cutoff just
// below it leaves the shaken clip's frames like the input's, and the cutoffs
// of the reports past it are refused.
TEST_F(GlomoStabiliseFilter, CutoffNearTheFrameRate) {
    const int frames = 20;
    DataClip d = jitteryData(frames, 31);
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 128, 96, frames, qn::test::noiseFill(8, 9), {}, 30, 1);
    VSNodeRef *data = makeDataClip(core, 128, 96, d);
    for (const double cutoff : {100.0, 30.0, 9.2})
        EXPECT_EQ(core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {"cutoff", cutoff}}).error,
                  "GlomoStabilise: cutoff must be below 9.18 Hz for a clip of 30 frames per second with damping 0.9.");
    qn::test::Result r =
        core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {"cutoff", 8.5}, {"info", 1}});
    ASSERT_TRUE(r.ok()) << r.error;
    for (int n = 1; n < frames; n++) {
        const double dx = infoValue(r.clip, n, "dx"), rot = infoValue(r.clip, n, "rot");
        EXPECT_LT(std::fabs(dx), 10.0) << n;
        EXPECT_LT(std::fabs(rot), 1.0) << n;
    }
}

// A tiny positive damping is all but none: its bound is damping 0's, in the
// figure of the message and in what is taken.
TEST_F(GlomoStabiliseFilter, TinyDampingsKeepTheUndampedBound) {
    struct Case {
        int fps;
        double damping;
        const char *figure;
    };
    const Case cases[] = {{25, 0.0, "6.89"},  {25, 1e-45, "6.89"}, {25, 1e-20, "6.89"},
                          {25, 1e-9, "6.89"}, {25, 1e-6, "6.89"},  {30, 1e-9, "8.27"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps, damping " + std::to_string(c.damping));
        VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 10, {}, {}, c.fps, 1);
        VSNodeRef *data = core.makeClip(pfGray8, 64, 48, 10);
        char message[200];
        std::snprintf(message, sizeof message,
                      "GlomoStabilise: cutoff must be below %s Hz for a clip of %d frames per second with damping %g.",
                      c.figure, c.fps, c.damping);
        const double figure = std::stod(c.figure);
        for (const double cutoff : {100.0, figure + 0.01})
            EXPECT_EQ(core.invoke("qn", "GlomoStabilise",
                                  {{"clip", clip}, {"data", data}, {"cutoff", cutoff}, {"damping", c.damping}})
                          .error,
                      message);
        qn::test::Result r = core.invoke("qn", "GlomoStabilise",
                                         {{"clip", clip}, {"data", data}, {"cutoff", figure}, {"damping", c.damping}});
        EXPECT_TRUE(r.ok()) << r.error;
    }
}

// The smallest pixaspect taken, whose square is the least float above 0,
// still moves the frames of a clip without rotation: none comes out flat,
// with either method. One a hair smaller is refused. With rotation measured
// at aspect 1, the correction at that aspect is not finite in places: such a
// frame is shown as it is, with a finite information text, by either method.
TEST_F(GlomoStabiliseFilter, SmallestAspectStillRenders) {
    const int frames = 12;
    DataClip turning = jitteryData(frames, 5), level = turning;
    for (auto &m : level.motion)
        m[3] = 0.0; // no rotation, as GlomoEstimate measures
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 128, 96, frames, qn::test::noiseFill(8, 4));
    VSNodeRef *data = makeDataClip(core, 128, 96, level);
    VSNodeRef *turningData = makeDataClip(core, 128, 96, turning);
    EXPECT_EQ(core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {"pixaspect", 2.6469e-23}}).error,
              "GlomoStabilise: pixaspect must be finite.");
    for (const int method : {0, 1}) {
        const Args args = {{"clip", clip}, {"pixaspect", 2.6471e-23}, {"method", method}};
        qn::test::Result r = core.invoke("qn", "GlomoStabilise", qn::test::with(args, {{"data", data}}));
        ASSERT_TRUE(r.ok()) << r.error;
        qn::test::Result turned =
            core.invoke("qn", "GlomoStabilise", qn::test::with(args, {{"data", turningData}, {"info", 1}}));
        ASSERT_TRUE(turned.ok()) << turned.error;
        for (int n = 0; n < frames; n++) {
            Frame f = core.getFrame(r.clip, n);
            ASSERT_TRUE(f) << n;
            EXPECT_EQ(qn::glomotest::pictureFault(f), "") << "method " << method << ", frame " << n;
            for (const char *key : {"dx", "dy", "rot", "zoom"})
                EXPECT_TRUE(std::isfinite(infoValue(turned.clip, n, key))) << "method " << method << ", frame " << n;
        }
    }
}

TEST_F(GlomoStabiliseFilter, SceneBasesAndDamagedData) {
    const int frames = 12;
    DataClip d = jitteryData(frames, 3);
    const double nan = std::nan("");
    d.motion[4] = {0, 0, 1, 0};           // a scene start
    d.motion[7] = {nan, 1, 1, 0};         // damaged values start a scene too
    d.motion[9] = {1, 1, 0, 0};           // zoom 0
    d.motion[10] = {1, 1, -1, 0};         // negative zoom
    d.motion[11] = {1, INFINITY, 1, 0};
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, frames, qn::test::noiseFill(8, 2));
    VSNodeRef *data = makeDataClip(core, 64, 48, d);
    for (const int method : {0, 1}) {
        SCOPED_TRACE("method " + std::to_string(method));
        qn::test::Result r = core.invoke("qn", "GlomoStabilise",
                                         {{"clip", clip}, {"data", data}, {"info", 1}, {"method", method}});
        ASSERT_TRUE(r.ok()) << r.error;
        auto start = [](int n) { return n == 0 || n == 4 || n == 7 || n == 9 || n == 10 || n == 11; };
        for (int n = 0; n < frames; n++) {
            const std::string text = info(r.clip, n);
            // Method 1's window also closes just before a scene start and at
            // the clip's end.
            const bool base = start(n) || (method == 1 && (n + 1 == frames || start(n + 1)));
            EXPECT_EQ(text.find("BASE!") != std::string::npos, base) << "frame " << n << ": " << text;
        }
        // Frame 0 is the clip's frame under the identity (initzoom 1); the
        // text filter draws into the picture, so compare without it.
        qn::test::Result plain = core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {"method", method}});
        EXPECT_EQ(qn::test::compareFrames(core.getFrame(plain.clip, 0), core.getFrame(clip, 0)), "");
        char expect[128];
        std::snprintf(expect, sizeof expect, "frame=0 BASE!=0 dx=%.2f dy=%.2f rot=%.3f zoom=%.5f", 0.0, 0.0, 0.0, 1.0);
        EXPECT_EQ(info(r.clip, 0), expect);
        EXPECT_NE(info(r.clip, method ? 5 : 6).find(method ? "base =4 " : "base =4 "), std::string::npos)
            << info(r.clip, 6);
    }
}

TEST_F(GlomoStabiliseFilter, MissingPropertiesFailTheFrame) {
    const int frames = 8;
    DataClip d = jitteryData(frames, 5);
    d.present.assign(frames, true);
    d.present[3] = false;
    VSNodeRef *clip = core.makeClip(pfGray8, 48, 32, frames, qn::test::noiseFill(8, 2));
    VSNodeRef *data = makeDataClip(core, 48, 32, d);
    qn::test::Result r = core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data}});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(core.frameError(r.clip, 2), "");
    for (const int n : {3, 5, 3})
        EXPECT_EQ(core.frameError(r.clip, n), "GlomoStabilise: required frame properties not found in data clip.")
            << n;
    qn::test::Result next = core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {"next", 2}});
    EXPECT_EQ(core.frameError(next.clip, 1), "GlomoStabilise: required frame properties not found in data clip.");
}

TEST_F(GlomoStabiliseFilter, FadeOutAndLimits) {
    const int frames = 100;
    DataClip d = jitteryData(frames, 9);
    VSNodeRef *clip = core.makeClip(pfGray8, 64, 48, frames, qn::test::noiseFill(8, 4));
    VSNodeRef *data = makeDataClip(core, 64, 48, d);
    qn::test::Result full = core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {"info", 1}});
    qn::test::Result faded =
        core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {"info", 1}, {"fitlast", 10}});
    ASSERT_TRUE(full.ok() && faded.ok());
    EXPECT_EQ(info(faded.clip, 89), info(full.clip, 89));
    EXPECT_NEAR(infoValue(faded.clip, 90, "dx"), 0.9 * infoValue(full.clip, 90, "dx"), 0.011);
    EXPECT_NEAR(infoValue(faded.clip, 95, "dy"), 0.4 * infoValue(full.clip, 95, "dy"), 0.011);

    // The output without the information text (which the text filter draws
    // into the picture): the last frame gets no correction at all.
    qn::test::Result plain = core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {"fitlast", 10}});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(qn::test::compareFrames(core.getFrame(plain.clip, 99), core.getFrame(clip, 99)), "");
    EXPECT_NE(qn::test::compareFrames(core.getFrame(plain.clip, 98), core.getFrame(clip, 98)), "");
}

TEST_F(GlomoStabiliseFilter, LimitsPullBackOrReset) {
    // A steady zoom of 1.02 a frame: the smoothed zoom lags, and the
    // correction's zoom of about 0.98 lies beyond a zoommax of 1.01.
    const int frames = 30;
    DataClip d;
    for (int n = 0; n < frames; n++)
        d.motion.push_back({n == 0 ? 0.0 : 2.0, 0.0, 1.02, 0.0});
    VSNodeRef *clip = core.makeClip(pfGray8, 64, 48, frames, qn::test::noiseFill(8, 4));
    VSNodeRef *data = makeDataClip(core, 64, 48, d);
    auto run = [&](double zoommax) {
        qn::test::Result r =
            core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {"info", 1}, {"zoommax", zoommax}});
        EXPECT_TRUE(r.ok()) << r.error;
        return r.clip;
    };
    VSNodeRef *open = run(1.5), *soft = run(1.01), *hard = run(-1.01);
    const double raw = infoValue(open, 20, "zoom");
    EXPECT_NEAR(raw, 1.02 / 1.04, 0.002);
    EXPECT_NEAR(infoValue(soft, 20, "zoom"), 1.0 - std::sqrt((1.0 - raw) * 0.01), 2e-5);
    const std::string reset = info(hard, 20);
    EXPECT_NE(reset.find("BASE!=20 dx=0.00 dy=0.00"), std::string::npos) << reset;
    EXPECT_NE(reset.find("zoom=1.00000"), std::string::npos) << reset;
    EXPECT_EQ(info(open, 20).find("BASE!"), std::string::npos) << info(open, 20);
}

TEST_F(GlomoStabiliseFilter, NeighboursFillTheUncoveredBorder) {
    // Texture frames following the data's jittery pan, and the same with the
    // earlier and later frames filling what the warp leaves uncovered.
    const int frames = 20;
    DataClip d = jitteryData(frames, 11);
    std::vector<double> px(frames), py(frames);
    for (int n = 1; n < frames; n++) {
        px[size_t(n)] = px[size_t(n - 1)] + d.motion[size_t(n)][0];
        py[size_t(n)] = py[size_t(n - 1)] + d.motion[size_t(n)][1];
    }
    for (auto &m : d.motion) // a pure shift, so that frames line up
        m[2] = 1, m[3] = 0;
    const VSFormat *f = core.format(pfYUV420P8);
    auto texture = qn::glomotest::textureFill(f, [px, py](int n, double x, double y, double &tx, double &ty) {
        tx = x + px[size_t(n)];
        ty = y + py[size_t(n)];
    });
    // Samples of 1 and more, so that a 0 is an uncovered sample.
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 96, 64, frames,
                                    [texture](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
                                        texture(n, plane, p, stride, w, h);
                                        for (int y = 0; y < h; y++)
                                            for (int x = 0; x < w; x++)
                                                p[y * stride + x] = std::max<uint8_t>(p[y * stride + x], 1);
                                    });
    VSNodeRef *data = makeDataClip(core, 96, 64, d);
    auto zeros = [&](VSNodeRef *c, int n) {
        Frame fr = core.getFrame(c, n);
        EXPECT_TRUE(fr) << core.frameError(c, n);
        int count = 0;
        for (int y = 0; fr && y < fr.height(0); y++)
            for (int x = 0; x < fr.width(0); x++)
                count += fr.sample(0, x, y) == 0;
        return count;
    };
    for (const int method : {0, 1}) {
        SCOPED_TRACE("method " + std::to_string(method));
        qn::test::Result bare = core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {"method", method}});
        qn::test::Result filled = core.invoke(
            "qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {"method", method}, {"prev", 3}, {"next", 3}});
        qn::test::Result mirrored =
            core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {"method", method}, {"mirror", 15}});
        ASSERT_TRUE(bare.ok() && filled.ok() && mirrored.ok());
        int bareZeros = 0, filledZeros = 0, mirroredZeros = 0;
        for (int n = 8; n < 16; n++) {
            bareZeros += zeros(bare.clip, n);
            filledZeros += zeros(filled.clip, n);
            mirroredZeros += zeros(mirrored.clip, n);
        }
        EXPECT_GT(bareZeros, 100);
        EXPECT_LT(filledZeros, bareZeros / 4);
        EXPECT_LT(mirroredZeros, bareZeros / 4);
        // Next larger than the radius still fills from the frames past it.
        qn::test::Result far = core.invoke(
            "qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {"method", method}, {"next", 9}, {"cutoff", 3.0}});
        ASSERT_TRUE(far.ok());
        EXPECT_EQ(core.frameError(far.clip, 5), "");
    }
}

TEST_F(GlomoStabiliseFilter, ManyThreadsMatchOneAndReadEachMotionOnce) {
    const int frames = 40;
    DataClip d = jitteryData(frames, 13);
    // The tight limits drive method 0's follower off the jittery path again
    // and again; each output frame starts it again wherever it leaves.
    struct Case {
        const char *label;
        int method;
        Args extra;
    };
    const Case cases[] = {
        {"method 0", 0, {}},
        {"method 1", 1, {}},
        {"method 0, tight limits", 0, {{"dxmax", 1.0}, {"dymax", 1.0}, {"rotmax", 0.01}}},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.label);
        std::vector<std::string> digests[2];
        for (const int threads : {1, 15}) {
            Core c(threads);
            ASSERT_EQ(c.loadPlugin(QN_PLUGIN_PATH), "");
            DataClip counted = d;
            counted.made = std::make_shared<std::vector<std::atomic<int>>>(frames);
            VSNodeRef *clip = c.makeClip(pfYUV420P10, 80, 48, frames, qn::test::noiseFill(10, 6));
            VSNodeRef *data = makeDataClip(c, 80, 48, counted);
            qn::test::Result r = c.invoke("qn", "GlomoStabilise",
                                          qn::test::with({{"clip", clip}, {"data", data}, {"method", cs.method},
                                                          {"prev", 2}, {"next", 2}, {"addzoom", 1}, {"cutoff", 2.0},
                                                          {"info", 1}},
                                                         cs.extra));
            ASSERT_TRUE(r.ok()) << r.error;
            std::vector<int> ns(frames);
            for (int n = 0; n < frames; n++)
                ns[size_t(n)] = n;
            if (threads > 1)
                std::shuffle(ns.begin(), ns.end(), std::mt19937(7));
            std::vector<std::string> errors;
            std::vector<Frame> got;
            if (threads == 1)
                for (int n : ns)
                    got.push_back(c.getFrame(r.clip, n));
            else
                got = c.getFramesAtOnce(r.clip, ns, &errors);
            std::vector<std::string> &digest = digests[threads > 1];
            digest.resize(frames);
            for (size_t k = 0; k < ns.size(); k++) {
                ASSERT_TRUE(got[k]) << "frame " << ns[k];
                digest[size_t(ns[k])] =
                    std::to_string(qn::test::frameHash(got[k])) + got[k].propData("GlomoStabilise_info").value_or("");
            }
            // Frame 0's motion is never read; every other frame's once (in
            // order, one thread) or at least once (two calls may both ask
            // for it before either has read it).
            EXPECT_EQ((*counted.made)[0].load(), 0);
            for (int n = 1; n < frames; n++) {
                if (threads == 1)
                    EXPECT_EQ((*counted.made)[size_t(n)].load(), 1) << "data frame " << n;
                else
                    EXPECT_GE((*counted.made)[size_t(n)].load(), 1) << "data frame " << n;
            }
        }
        for (int n = 0; n < frames; n++)
            EXPECT_EQ(digests[0][size_t(n)], digests[1][size_t(n)]) << "frame " << n;
    }
}

TEST_F(GlomoStabiliseFilter, AMotionOf9999IsReadOnceAndKept) {
    // A steady pan of 9999 samples a frame: each data frame is read once
    // (the host's frame cache is off, so a second read would make it again),
    // and the motion is kept as given, so no frame starts a scene and the
    // average of the steady pan leaves every frame where it is.
    const int frames = 16;
    DataClip d;
    for (int n = 0; n < frames; n++)
        d.motion.push_back({n == 0 ? 0.0 : 9999.0, 0.0, 1.0, 0.0});
    for (const int method : {0, 1}) {
        SCOPED_TRACE("method " + std::to_string(method));
        Core c(1);
        ASSERT_EQ(c.loadPlugin(QN_PLUGIN_PATH), "");
        c.api()->setMaxCacheSize(1, c.core());
        DataClip counted = d;
        counted.made = std::make_shared<std::vector<std::atomic<int>>>(frames);
        VSNodeRef *clip = c.makeClip(pfYUV420P8, 64, 48, frames, qn::test::noiseFill(8, 3));
        VSNodeRef *data = makeDataClip(c, 64, 48, counted);
        const Args args = {{"clip", clip}, {"data", data}, {"method", method}, {"subpixel", 0}, {"dxmax", 1e9}};
        qn::test::Result plain = c.invoke("qn", "GlomoStabilise", args);
        ASSERT_TRUE(plain.ok()) << plain.error;
        for (int n = 0; n < frames; n++) {
            Frame out = c.getFrame(plain.clip, n);
            ASSERT_TRUE(out) << c.frameError(plain.clip, n);
            if (method == 1) {
                EXPECT_EQ(qn::test::compareFrames(out, c.getFrame(clip, n)), "") << "frame " << n;
            }
        }
        EXPECT_EQ((*counted.made)[0].load(), 0);
        for (int n = 1; n < frames; n++)
            EXPECT_EQ((*counted.made)[size_t(n)].load(), 1) << "data frame " << n;
        // Only frame 0 (and for method 1, whose window closes there, the
        // last frame) is a scene base; method 1 finds no correction.
        Args withInfo = args;
        withInfo.push_back({"info", 1});
        qn::test::Result r = c.invoke("qn", "GlomoStabilise", withInfo);
        ASSERT_TRUE(r.ok()) << r.error;
        for (int n = 1; n < frames; n++) {
            Frame f = c.getFrame(r.clip, n);
            const std::string text = f ? f.propData("GlomoStabilise_info").value_or("") : "";
            EXPECT_EQ(text.find("BASE!") != std::string::npos, method == 1 && n + 1 == frames) << text;
            const size_t at = text.find(" dx=");
            ASSERT_NE(at, std::string::npos) << text;
            if (method == 1) {
                EXPECT_LT(std::fabs(std::stod(text.substr(at + 4))), 0.05) << text;
            }
        }
        for (int n = 1; n < frames; n++) // once more, by the second instance
            EXPECT_EQ((*counted.made)[size_t(n)].load(), 2) << "data frame " << n;
    }
}

TEST_F(GlomoStabiliseFilter, LookBackAndWindowReachOnlyWhatTheyNeed) {
    // At 25 fps and cutoff 1, method 0 looks back 250 frames and method 1
    // six frames each way (radius 6): a fresh filter asked for one frame
    // reads exactly those data frames.
    const int frames = 320, n = 300;
    DataClip d;
    for (int i = 0; i < frames; i++)
        d.motion.push_back({i == 0 ? 0.0 : 0.5, 0.25, 1.0, 0.0});
    VSNodeRef *clip = core.makeClip(pfGray8, 32, 24, frames, qn::test::noiseFill(8, 1));
    for (const int method : {0, 1}) {
        DataClip counted = d;
        counted.made = std::make_shared<std::vector<std::atomic<int>>>(frames);
        VSNodeRef *data = makeDataClip(core, 32, 24, counted);
        qn::test::Result r = core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {"method", method}});
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(core.frameError(r.clip, n), "");
        const int first = method == 0 ? n - 250 : n - 6, last = method == 0 ? n : n + 6;
        for (int i = 0; i < frames; i++)
            EXPECT_EQ((*counted.made)[size_t(i)].load(), i >= first && i <= last ? 1 : 0)
                << "method " << method << ", data frame " << i;
    }
}

TEST_F(GlomoStabiliseFilter, ExtremeSettingsStayBounded) {
    const int frames = 30;
    DataClip d = jitteryData(frames, 17);
    VSNodeRef *clip = core.makeClip(pfGray16, 40, 24, frames, qn::test::noiseFill(16, 6));
    VSNodeRef *data = makeDataClip(core, 40, 24, d);
    const Args settings[] = {
        {{"cutoff", 1e-300}},                                   // a look-back and radius past the clip
        {{"cutoff", 1e-300}, {"method", 1}, {"addzoom", 1}},
        {{"cutoff", 100.0}, {"method", 1}},                     // radius 0: one weight of 0
        {{"tzoom", -1e30}, {"method", 1}, {"addzoom", 1}},
        {{"tzoom", 1e30}, {"addzoom", 1}},
        {{"damping", 1e9}, {"addzoom", 1}},
        {{"dxmax", 0.0}, {"dymax", 0.0}, {"rotmax", 0.0}, {"zoommax", 0.0}},
        {{"initzoom", 1.0 / 16777216.0}, {"addzoom", 1}},
        {{"fitlast", 2147483647}, {"next", 2147483647}, {"prev", 2147483647}},
    };
    for (const Args &extra : settings) {
        Args a = {{"clip", clip}, {"data", data}};
        a.insert(a.end(), extra.begin(), extra.end());
        qn::test::Result r = core.invoke("qn", "GlomoStabilise", a);
        ASSERT_TRUE(r.ok()) << r.error;
        for (const int n : {0, 1, 15, frames - 1})
            EXPECT_EQ(core.frameError(r.clip, n), "") << n;
        core.release(r.clip);
    }
    // radius 0 with initzoom 1: every frame is its own scene window, and the
    // identity keeps it exactly.
    qn::test::Result still = core.invoke("qn", "GlomoStabilise", {{"clip", clip}, {"data", data}, {"cutoff", 100.0}, {"method", 1}});
    ASSERT_TRUE(still.ok());
    EXPECT_EQ(qn::test::compareClips(core, still.clip, clip), "");
}

// RMS over frames 30 to N - 10 of the measured motion less the pan, and the
// mean measured motion.
struct Jitter {
    double rms, meanDx, meanDy;
};

Jitter measure(Core &core, VSNodeRef *clip, double panX, double panY) {
    qn::test::Result est = core.invoke("qn", "GlomoEstimate", {{"clip", clip}});
    EXPECT_TRUE(est.ok()) << est.error;
    const int frames = core.videoInfo(clip).numFrames;
    std::vector<int> ns;
    for (int n = 30; n < frames - 10; n++)
        ns.push_back(n);
    std::vector<Frame> got = core.getFramesAtOnce(est.clip, ns);
    double se = 0, sx = 0, sy = 0;
    for (const Frame &f : got) {
        EXPECT_TRUE(f);
        const double dx = f.propFloat("Glomo_dx").value_or(NAN), dy = f.propFloat("Glomo_dy").value_or(NAN);
        se += (dx - panX) * (dx - panX) + (dy - panY) * (dy - panY);
        sx += dx;
        sy += dy;
    }
    const double count = double(got.size());
    return {std::sqrt(se / (2 * count)), sx / count, sy / count};
}

TEST_F(GlomoStabiliseFilter, ShakenClipIsSteadied) {
    const int frames = 150;
    const double pan = 2.0;
    const auto j = jitter(frames, 3.0, 2024);
    const VSFormat *f = core.format(pfYUV420P8);
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 640, 360, frames,
                                    qn::glomotest::textureFill(f, [j, pan](int n, double x, double y, double &tx, double &ty) {
                                        tx = x + pan * n + j[size_t(n)].first;
                                        ty = y + j[size_t(n)].second;
                                    }));
    qn::test::Result cached = core.invoke("std", "Cache", {{"clip", clip}});
    ASSERT_TRUE(cached.ok());
    qn::test::Result data = core.invoke("qn", "GlomoEstimate", {{"clip", cached.clip}});
    ASSERT_TRUE(data.ok()) << data.error;
    const Jitter input = measure(core, cached.clip, pan, 0.0);
    EXPECT_GT(input.rms, 3.0);
    for (const int method : {0, 1}) {
        SCOPED_TRACE("method " + std::to_string(method));
        qn::test::Result out =
            core.invoke("qn", "GlomoStabilise", {{"clip", cached.clip}, {"data", data.clip}, {"method", method}});
        ASSERT_TRUE(out.ok()) << out.error;
        const Jitter steady = measure(core, out.clip, pan, 0.0);
        std::printf("method %d: residual jitter %.3f against %.3f of the input (%.1f times), mean motion %.3f, %.3f\n",
                    method, steady.rms, input.rms, input.rms / steady.rms, steady.meanDx, steady.meanDy);
        EXPECT_LT(steady.rms * 4.0, input.rms);
        EXPECT_NEAR(steady.meanDx, pan, 0.2);
        EXPECT_NEAR(steady.meanDy, 0.0, 0.2);
    }
}

} // namespace
