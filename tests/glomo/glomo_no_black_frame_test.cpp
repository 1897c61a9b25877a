// Hostile settings of the warping global-motion filters on a shaky pan and a
// shaky, rotating pan: every setting is either refused with the filter's
// message, or gives every frame, none of them black or flat, and a finite
// correction in the information text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fine_texture.h"
#include "glomo_fixture.h"
#include "qn_test.h"

namespace {

using qn::test::Args;
using qn::test::Core;
using qn::test::Frame;

constexpr int kWidth = 128, kHeight = 96, kFrames = 40;

// A 128x96 window moving over the texture along sines at 30 frames per
// second (by up to ax and ay samples, in whole samples, so that it jerks),
// turned about its centre by up to angle radians.
qn::glomotest::FramePosition shakyPan(double ax, double ay, double angle) {
    return [=](int n, double x, double y, double &tx, double &ty) {
        const double t = n / 30.0;
        const double a = angle * std::sin(6.0 * t), c = std::cos(a), s = std::sin(a);
        const double u = x - kWidth * 0.5, v = y - kHeight * 0.5;
        tx = kWidth * 0.5 + c * u - s * v + std::floor(ax * std::sin(5.0 * t));
        ty = kHeight * 0.5 + s * u + c * v + std::floor(ay * std::cos(3.0 * t));
    };
}

enum Source { kPan, kRotating, kPanAt1Fps, kPanAt2Fps, kPanAt120Fps };
const char *const kSourceNames[] = {"pan", "rotating pan", "pan at 1 fps", "pan at 2 fps", "pan at 120 fps"};
enum Measure { kEstimate, kAnalyse };

struct Row {
    const char *filter; // "GlomoStabilise" or "GlomoCompensate"
    Source source;
    Measure measure;
    Args args;
    bool mayRefuse; // argument checks may stop it (with the filter's message)
    Args measureArgs = {};
};

class GlomoNoBlackFrame : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }

    VSNodeRef *source(Source s) {
        static const int64_t kFps[] = {30, 30, 1, 2, 120};
        const VSFormat *f = core.format(pfYUV420P8);
        const qn::glomotest::FramePosition where =
            s == kRotating ? shakyPan(10.0, 8.0, 0.04) : shakyPan(20.0, 15.0, 0.0);
        VSNodeRef *clip =
            core.makeClip(f, kWidth, kHeight, kFrames, qn::glomotest::textureFill(f, where), {}, kFps[s], 1);
        // The clip itself shows a picture in every frame, so a fault found
        // below is the filter's.
        for (int n = 0; n < kFrames; n++)
            EXPECT_EQ(qn::glomotest::pictureFault(core.getFrame(clip, n)), "") << kSourceNames[s] << ", frame " << n;
        return core.invoke("std", "Cache", {{"clip", clip}}).clip;
    }

    // The measured motion, or the measuring filter's error.
    qn::test::Result data(VSNodeRef *clip, Measure m, const Args &extra) {
        if (m == kEstimate)
            return core.invoke("qn", "GlomoEstimate", qn::test::with({{"clip", clip}}, extra));
        const qn::glomotest::Vectors v = qn::glomotest::analyse(core, clip);
        EXPECT_EQ(v.error, "");
        return core.invoke("qn", "GlomoAnalyse", qn::test::with({{"clip", clip}, {"vectors", v.forward}}, extra));
    }

    Core core;
};

// "" when every motion value of an information text is finite.
std::string infoFault(const std::string &text) {
    for (const char *key : {" dx=", " dy=", " rot=", " zoom="}) {
        const size_t at = text.find(key);
        if (at == std::string::npos)
            return "no" + std::string(key) + " in \"" + text + "\"";
        if (!std::isfinite(std::strtod(text.c_str() + at + std::strlen(key), nullptr)))
            return "\"" + text + "\"";
    }
    return "";
}

TEST_F(GlomoNoBlackFrame, EverySettingIsRefusedOrKeepsThePicture) {
    const Row rows[] = {
        // Dampings near 0 with a cutoff far past the follower's bound.
        {"GlomoStabilise", kPan, kEstimate, {{"cutoff", 100.0}, {"damping", 1e-9}}, true},
        {"GlomoStabilise", kPan, kEstimate, {{"cutoff", 100.0}, {"damping", 1e-45}}, true},
        {"GlomoStabilise", kPan, kEstimate, {{"cutoff", 100.0}, {"damping", 1e-20}}, true},
        {"GlomoStabilise", kPan, kEstimate, {{"cutoff", 100.0}, {"damping", 1e-6}}, true},
        {"GlomoStabilise", kPan, kEstimate, {{"cutoff", 100.0}, {"damping", 0.0}}, true},
        {"GlomoStabilise", kPan, kEstimate, {{"cutoff", 8.2}, {"damping", 1e-9}}, true},
        {"GlomoStabilise", kRotating, kAnalyse, {{"cutoff", 8.2}, {"damping", 0.0}}, true},
        // Pixel aspects whose derived values leave single precision, and
        // near them.
        {"GlomoStabilise", kPan, kEstimate, {{"pixaspect", 1e-37}}, true},
        {"GlomoStabilise", kPan, kEstimate, {{"pixaspect", 1e-37}, {"method", 1}}, true},
        {"GlomoStabilise", kRotating, kAnalyse, {{"pixaspect", 1e-36}}, true},
        {"GlomoStabilise", kRotating, kAnalyse, {{"pixaspect", 1e-36}, {"method", 1}}, true},
        {"GlomoStabilise", kRotating, kAnalyse, {{"pixaspect", 3e38}}, true},
        {"GlomoStabilise", kRotating, kAnalyse, {{"pixaspect", 3e38}, {"method", 1}}, true},
        {"GlomoCompensate", kPan, kEstimate, {{"pixaspect", 1e-37}, {"offset", 1.0}}, true},
        // Rotation measured at one aspect and warped at a far other one is
        // a shear off the frame by the data's own meaning: measure at the
        // aspect that warps.
        {"GlomoCompensate", kRotating, kAnalyse, {{"pixaspect", 1e-36}, {"offset", 1.0}}, true, {{"pixaspect", 1e-36}}},
        {"GlomoCompensate", kRotating, kAnalyse, {{"pixaspect", 3e38}, {"offset", 1.0}}, true, {{"pixaspect", 3e38}}},
        {"GlomoStabilise", kRotating, kAnalyse, {}, true, {{"pixaspect", 1e-37}}}, // GlomoAnalyse's
        // Tight limits, low and high frame rates, large dampings: the
        // follower's stiffness terms can drive it off its path at accepted
        // cutoffs.
        {"GlomoStabilise", kPan, kEstimate, {{"dxmax", 5.0}, {"dymax", 5.0}, {"rotmax", 0.1}}, false},
        {"GlomoStabilise", kPan, kEstimate, {{"dxmax", 1.0}, {"dymax", 1.0}, {"rotmax", 0.01}}, false},
        {"GlomoStabilise", kRotating, kAnalyse, {{"dxmax", 1.0}, {"dymax", 1.0}, {"rotmax", 0.01}}, false},
        {"GlomoStabilise", kRotating, kAnalyse, {{"dxmax", 0.1}, {"dymax", 0.1}, {"rotmax", 0.001}, {"addzoom", 1}},
         false},
        {"GlomoStabilise", kRotating, kAnalyse, {{"cutoff", 9.17}}, false},
        {"GlomoStabilise", kRotating, kAnalyse, {{"cutoff", 9.0}, {"dxmax", 5.0}, {"rotmax", 0.1}}, false},
        {"GlomoStabilise", kPanAt1Fps, kEstimate, {{"damping", 3.0}, {"cutoff", 0.0139}}, false},
        {"GlomoStabilise", kPanAt1Fps, kEstimate, {{"damping", 3.0}, {"cutoff", 0.1}}, false},
        {"GlomoStabilise", kPanAt1Fps, kEstimate, {{"damping", 0.9}, {"cutoff", 0.3}}, false},
        {"GlomoStabilise", kPanAt2Fps, kEstimate, {{"damping", 10.0}, {"cutoff", 0.01}, {"addzoom", 1}}, false},
        {"GlomoStabilise", kPanAt120Fps, kEstimate, {{"dxmax", 1.0}, {"dymax", 1.0}, {"cutoff", 30.0}}, false},
        {"GlomoStabilise", kPan, kEstimate, {{"damping", 20.0}, {"cutoff", 0.05}}, false},
        {"GlomoStabilise", kPan, kEstimate, {{"damping", 20.0}, {"cutoff", 0.05}, {"fitlast", 10}}, false},
    };
    VSNodeRef *sources[5] = {};
    for (const Row &row : rows) {
        std::string name = std::string(row.filter) + " (row " + std::to_string(&row - rows) + ", " +
                           kSourceNames[row.source] + ", " +
                           (row.measure == kEstimate ? "GlomoEstimate" : "GlomoAnalyse") + ")";
        for (const auto &[key, value] : row.args)
            name += " " + key;
        SCOPED_TRACE(name);
        if (!sources[row.source])
            sources[row.source] = source(row.source);
        VSNodeRef *clip = sources[row.source];
        const qn::test::Result measured = data(clip, row.measure, row.measureArgs);
        if (!measured.ok()) {
            EXPECT_TRUE(row.mayRefuse) << measured.error;
            EXPECT_EQ(measured.error.rfind(row.measure == kEstimate ? "GlomoEstimate: " : "GlomoAnalyse: ", 0), 0u)
                << measured.error;
            continue;
        }
        const Args args = qn::test::with({{"clip", clip}, {"data", measured.clip}}, row.args);
        const qn::test::Result plain = core.invoke("qn", row.filter, args);
        if (!plain.ok()) {
            EXPECT_TRUE(row.mayRefuse) << plain.error;
            EXPECT_EQ(plain.error.rfind(std::string(row.filter) + ": ", 0), 0u) << plain.error;
            continue;
        }
        const qn::test::Result shown = core.invoke("qn", row.filter, qn::test::with(args, {{"info", 1}}));
        ASSERT_TRUE(shown.ok()) << shown.error;
        const std::string infoKey = std::string(row.filter) + "_info";
        int faults = 0;
        for (int n = 0; n < kFrames && faults < 3; n++) {
            const Frame out = core.getFrame(plain.clip, n);
            const Frame info = core.getFrame(shown.clip, n);
            if (!out || !info) {
                ADD_FAILURE() << "frame " << n << ": " << core.frameError(plain.clip, n);
                faults++;
                continue;
            }
            std::string fault = qn::glomotest::pictureFault(out);
            // GlomoCompensate passes a frame without a source at its offset
            // through, without the text.
            const std::optional<std::string> text = info.propData(infoKey.c_str());
            if (fault.empty() && (text || std::strcmp(row.filter, "GlomoStabilise") == 0))
                fault = infoFault(text.value_or(""));
            if (!fault.empty()) {
                ADD_FAILURE() << "frame " << n << ": " << fault;
                faults++;
            }
        }
        core.release(plain.clip);
        core.release(shown.clip);
    }
}

// Tiny and odd frames, where half the frame is a sample or less: the
// follower leaves its path at nearly every frame of a jerky camera, and
// every frame still comes out with a finite correction.
TEST_F(GlomoNoBlackFrame, TinyAndOddFramesWithTightLimits) {
    const int frames = 24;
    VSNodeRef *data = core.makeClip(pfGray8, 8, 8, frames, {}, [](int n, VSMap *props, const VSAPI *api) {
        const double jerk = n % 3 == 0 ? 7.0 : -3.0;
        api->propSetFloat(props, "Glomo_dx", n == 0 ? 0.0 : jerk, paReplace);
        api->propSetFloat(props, "Glomo_dy", n == 0 ? 0.0 : -0.5 * jerk, paReplace);
        api->propSetFloat(props, "Glomo_zoom", 1.0 + 0.01 * (n % 2), paReplace);
        api->propSetFloat(props, "Glomo_rot", 0.3 * jerk, paReplace);
    });
    struct Size {
        int format, width, height;
    };
    for (const Size &z : {Size{pfGray8, 1, 1}, Size{pfGray8, 3, 1}, Size{pfYUV444P8, 5, 3}, Size{pfYUV420P8, 2, 2},
                          Size{pfYUV422P16, 6, 5}, Size{pfGray16, 17, 9}}) {
        VSNodeRef *clip = core.makeClip(z.format, z.width, z.height, frames, qn::test::noiseFill(
                                            core.format(z.format)->bitsPerSample, 5));
        for (const Args &extra : {Args{{"subpixel", 0}}, Args{{"subpixel", 1}, {"addzoom", 1}},
                                  Args{{"prev", 2}, {"next", 2}, {"mirror", 15}, {"blur", 3}}}) {
            const qn::test::Result r = core.invoke(
                "qn", "GlomoStabilise",
                qn::test::with({{"clip", clip}, {"data", data}, {"dxmax", 0.5}, {"dymax", 0.5}, {"rotmax", 0.01},
                                {"info", 1}},
                               extra));
            ASSERT_TRUE(r.ok()) << r.error;
            for (int n = 0; n < frames; n++) {
                const Frame f = core.getFrame(r.clip, n);
                ASSERT_TRUE(f) << z.width << "x" << z.height << " frame " << n << ": " << core.frameError(r.clip, n);
                EXPECT_EQ(infoFault(f.propData("GlomoStabilise_info").value_or("")), "")
                    << z.width << "x" << z.height << " frame " << n;
            }
            core.release(r.clip);
        }
    }
}

} // namespace
