// GlomoEstimate: window geometry and its refusals, the peak search on made
// surfaces, and whole-filter measurements of shifts and zooms of a fine
// texture.
#include "glomo/glomo_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fine_texture.h"
#include "qn_test.h"

namespace {

using qn::test::Args;
using qn::test::Core;
using qn::test::Frame;

// Shared by two tests, so that the window function and the filter's creation are held to the same
// wording.
constexpr const char *kWindowMessage = "GlomoEstimate: the correlation window must lie inside the frame.";

// The brace lists of the table fill these fields by position, so a new field has to go in at the
// same place in every row. In the inputs, 0 for winx or winy and -1 for wleft, wtop, dxmax or
// dymax ask for the automatic value; 0 is a real value for dxmax and dymax.
struct WindowCase {
    const char *what;
    int width, height, winx, winy, wleft, wtop, dxmax, dymax;
    bool zoom;
    const char *error; // null: the window below
    // Filled in the order winx, winy, wleft, wtop, dxmax, dymax, zoomLeft, spectrumBytes. Rows
    // that expect an error leave it empty, as it is not looked at then.
    qn::GlomoEstimateWindow expect;
};

TEST(GlomoEstimateWindow, SizesPositionsAndRefusals) {
    // The first row shows the automatic rules. A width of 720 gives 512, the largest power of two
    // that fits, centred at (720-512)/2 = 104, with dxmax 512/4 = 128. The spectrum takes winy
    // rows of winx/2+1 complex floats, 256*257*8 = 526336 bytes. With zoom the rules apply to half
    // the width: 360 gives 256 at (360-256)/2 = 52, and the second window starts at 360+52 = 412.
    const WindowCase cases[] = {
        {"720x480 defaults", 720, 480, 0, 0, -1, -1, -1, -1, false, nullptr, {512, 256, 104, 112, 128, 64, 0, 526336}},
        {"720x480 with zoom", 720, 480, 0, 0, -1, -1, -1, -1, true, nullptr, {256, 256, 52, 112, 64, 64, 412, 256 * 129 * 8}},
        {"explicit window", 100, 80, 33, 20, 10, 5, 4, 3, false, nullptr, {33, 20, 10, 5, 4, 3, 0, 20 * 17 * 8}},
        {"window ending at the right edge", 100, 80, 30, 16, 70, 64, -1, -1, false, nullptr,
         {30, 16, 70, 64, 7, 4, 0, 16 * 16 * 8}},
        {"automatic size capped at 8192", 20000, 4, 0, 0, -1, -1, -1, 0, false, nullptr,
         {8192, 4, 5904, 0, 2048, 0, 0, 4 * 4097 * 8}},
        {"winx past the right edge", 100, 80, 60, 0, 50, -1, -1, -1, false,
         "GlomoEstimate: winx must not be greater than width-wleft.", {}},
        {"winy past the bottom edge", 100, 80, 0, 60, -1, 30, -1, -1, false,
         "GlomoEstimate: winy must not be greater than height-wtop.", {}},
        {"dxmax at winx/2", 100, 80, 32, 32, -1, -1, 16, -1, false, "GlomoEstimate: dxmax must be less than winx/2.", {}},
        {"dymax at winy/2", 100, 80, 32, 32, -1, -1, -1, 16, false, "GlomoEstimate: dymax must be less than winy/2.", {}},
        // A negative size defaults dxmax to a quarter of it, which its check
        // refuses before the window test.
        {"negative winx", 100, 80, -16, 0, -1, -1, -1, -1, false, "GlomoEstimate: dxmax must be less than winx/2.", {}},
        {"negative winy", 100, 80, 0, -16, -1, -1, -1, -1, false, "GlomoEstimate: dymax must be less than winy/2.", {}},
        {"most negative winx", 100, 80, std::numeric_limits<int32_t>::min(), 0, -1, -1, -1, -1, true,
         "GlomoEstimate: dxmax must be less than winx/2.", {}},
        {"most negative winy", 100, 80, 0, std::numeric_limits<int32_t>::min(), -1, -1, 0, -1, false,
         "GlomoEstimate: dymax must be less than winy/2.", {}},
        {"negative winx with dxmax 0", 100, 80, -16, 0, -1, -1, 0, -1, false,
         "GlomoEstimate: dxmax must be less than winx/2.", {}},
        // At or past the edge an automatic size is 1, which no dxmax (or
        // dymax) passes.
        {"wleft at the edge, automatic size", 100, 80, 0, 0, 100, -1, 0, -1, false,
         "GlomoEstimate: dxmax must be less than winx/2.", {}},
        {"wleft past the edge, automatic size", 100, 80, 0, 0, 1000, -1, 0, -1, false,
         "GlomoEstimate: winx must not be greater than width-wleft.", {}},
        {"wtop at the edge, automatic size", 100, 80, 0, 0, -1, 80, -1, 0, false,
         "GlomoEstimate: dymax must be less than winy/2.", {}},
        // The zoom halves the window, and with it the pan dxmax may reach.
        {"winx 64, dxmax 20", 320, 240, 64, 0, -1, -1, 20, -1, false, nullptr,
         {64, 128, 128, 56, 20, 32, 0, 128 * 33 * 8}},
        {"winx 64, dxmax 20 with zoom", 320, 240, 64, 0, -1, -1, 20, -1, true,
         "GlomoEstimate: dxmax must be less than winx/2.", {}},
        {"zoom window past the right edge", 720, 480, 600, 0, 100, -1, -1, -1, true, kWindowMessage, {}},
        {"zoom window just inside", 720, 480, 600, 0, 60, -1, -1, -1, true, nullptr,
         {300, 256, 60, 112, 75, 64, 420, 256 * 151 * 8}},
        {"huge wleft with zoom", 720, 480, 0, 0, std::numeric_limits<int32_t>::max(), -1, 0, -1, true,
         "GlomoEstimate: winx must not be greater than width-wleft.", {}},
    };
    // For the zoom row that is refused, winx 600 halves to 300 and the second window starts at
    // 360+100 = 460, so it would end at 760 in a frame 720 wide. With wleft 60 it ends at 420+300
    // = 720, which just fits.
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.what);
        qn::GlomoEstimateWindow w;
        const std::string error =
            qn::glomoEstimateWindow(c.width, c.height, c.winx, c.winy, c.wleft, c.wtop, c.dxmax, c.dymax, c.zoom, w);
        // A refused case ends here: the contents of w after an error are not part of what is
        // tested.
        if (c.error) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        // A fatal check, because comparing the fields of a window that was refused would only add
        // noise to the report.
        ASSERT_EQ(error, "");
        EXPECT_EQ(w.winx, c.expect.winx);
        EXPECT_EQ(w.winy, c.expect.winy);
        EXPECT_EQ(w.wleft, c.expect.wleft);
        EXPECT_EQ(w.wtop, c.expect.wtop);
        EXPECT_EQ(w.dxmax, c.expect.dxmax);
        EXPECT_EQ(w.dymax, c.expect.dymax);
        EXPECT_EQ(w.zoomLeft, c.expect.zoomLeft);
        EXPECT_EQ(w.spectrumBytes, c.expect.spectrumBytes);
    }
}

// A surface of winy rows in the in-place layout, all `floor` but for the
// values set.
struct Surface {
    int winx, winy;
    std::vector<float> v;
    // The row length comes from fftRowPitch and not from wx, since an in-place real transform
    // needs room for wx/2+1 complex values in each row, more floats than there are samples.
    Surface(int wx, int wy, float floor) : winx(wx), winy(wy), v(size_t(qn::fftRowPitch(wx) * wy), floor) {}
    // Shifts are stored cyclically: a shift u to the right is column u, one to the left is column
    // winx+u, and rows work the same way. With winx 32, column 29 stands for -3.
    float &at(int row, int col) { return v[size_t(row * qn::fftRowPitch(winx) + col)]; }
};

TEST(GlomoEstimatePeak, WrappedPeakRefinementTrustAndSign) {
    {
        SCOPED_TRACE("peak at shift (-3, 2) with a parabola along x");
        Surface s(32, 16, 0.0f);
        s.at(2, 29) = 1000.0f;
        // Columns 30 and 28 stand for the shifts -2 and -4, the two neighbours of the peak at -3.
        // Their unequal heights are what pulls the result off the whole pixel.
        s.at(2, 30) = 500.0f; // right neighbour: the peak moves towards it
        s.at(2, 28) = 300.0f;
        qn::FrameSignGenerator sign(5);
        const qn::CorrelationPeak p = qn::findCorrelationPeak(s.v.data(), 32, 16, 0.0f, 8, 4, 1.0f, false, 0, 1.0f, sign);
        // The vertex of the parabola through the three values, as an offset from the middle one:
        // -0.5*200/(800-2000) = 0.083, so x becomes about -2.917. The rows above and below the
        // peak are both 0, so y stays at exactly 2.
        const float d = -0.5f * (500.0f - 300.0f) / (500.0f + 300.0f - 2000.0f);
        EXPECT_FLOAT_EQ(p.x, -3.0f + d);
        EXPECT_FLOAT_EQ(p.y, 2.0f);
        EXPECT_GT(p.trust, 0.0f);
    }
    {
        SCOPED_TRACE("the shift penalty sums |u| stab + dxmax + 1 from the left");
        // With dxmax 7, 0.966278672 + 7 + 1 rounds differently from
        // 0.966278672 + 8: the trust follows the former.
        Surface s(32, 16, 0.0f);
        s.at(0, 1) = 1000.0f;
        // Chosen for its rounding: a round value such as 1.0 would give the same sum in either
        // order, and the test could not tell them apart.
        const float stab = 0.966278672f;
        qn::FrameSignGenerator sign(5);
        const qn::CorrelationPeak p =
            qn::findCorrelationPeak(s.v.data(), 32, 16, 0.0f, 7, 4, stab, false, 0, 1.0f, sign);
        // The scan covers rows -4 to 4 and columns -7 to 7, which is 9*15 = 135 cells, and the
        // mean is taken over those alone. Dividing by the 512 cells of the window undoes the scale
        // of an unnormalised inverse transform.
        const float cells = 32.0f * 16.0f, peak = 1000.0f / cells, mean = 1000.0f / 135.0f; // 9 rows of 15
        // Makes sure that the two orders of summing do differ in this build's float arithmetic; if
        // they agreed, the exact comparison below would prove nothing about the order.
        ASSERT_NE((1.0f * stab + 7.0f) + 1.0f, 1.0f * stab + 8.0f);
        // Contrast of the peak against the mean in percent, damped by one factor for each axis.
        // Here it is about 94.4 times 8/8.966 for the shift of 1 in x, times 5/5 for none in y, so
        // about 84.2. The order of operations matters, as the result is compared bit for bit.
        const float trust = 100.0f * (peak - mean / cells) / (peak + 0.1f) * 8.0f / ((1.0f * stab + 7.0f) + 1.0f) *
                            5.0f / ((0.0f * stab + 4.0f) + 1.0f);
        EXPECT_EQ(p.trust, trust);
        EXPECT_FLOAT_EQ(p.x, 1.0f);
    }
    {
        SCOPED_TRACE("a peak outside the scanned region is not seen");
        Surface s(32, 16, 0.0f);
        // With dxmax 8 the scan reads columns 0 to 8 and 24 to 31. Column 12 lies between them, so
        // the much smaller value at (1, 1) has to win.
        s.at(0, 12) = 1000.0f; // u = 12 > dxmax 8
        s.at(1, 1) = 10.0f;
        qn::FrameSignGenerator sign(5);
        const qn::CorrelationPeak p = qn::findCorrelationPeak(s.v.data(), 32, 16, 0.0f, 8, 4, 1.0f, false, 0, 1.0f, sign);
        EXPECT_FLOAT_EQ(p.x, 1.0f);
        EXPECT_FLOAT_EQ(p.y, 1.0f);
    }
    {
        SCOPED_TRACE("untrusted peak: no motion, the trust still returned");
        Surface s(32, 16, 1.0f);
        // A weak bump on a raised floor. The mean over 153 scanned cells is about 1.003, which
        // leaves a trust of about 0.64: above zero, yet far below the limit of 99 passed to the
        // search.
        s.at(1, 2) = 1.5f;
        qn::FrameSignGenerator sign(5);
        const qn::CorrelationPeak p =
            qn::findCorrelationPeak(s.v.data(), 32, 16, 99.0f, 8, 4, 1.0f, false, 0, 1.0f, sign);
        EXPECT_EQ(p.x, 0.0f);
        EXPECT_EQ(p.y, 0.0f);
        EXPECT_GT(p.trust, 0.0f);
        EXPECT_LT(p.trust, 99.0f);
    }
    {
        SCOPED_TRACE("peak at zero shift: the sign of the frame's generator, fields move y by a half line");
        for (const int parity : {0, 1}) {
            Surface s(32, 16, 0.0f);
            s.at(0, 0) = 100.0f;
            // Two generators with the same seed: the search draws from the first, and the second
            // replays that draw, so the expected sign needs no fixed constant.
            qn::FrameSignGenerator sign(0), reference(0);
            const qn::CorrelationPeak p =
                qn::findCorrelationPeak(s.v.data(), 32, 16, 0.0f, 8, 4, 1.0f, true, parity, 2.0f, sign);
            EXPECT_EQ(p.x, reference.draw() > 16383 ? 0.011f : -0.011f);
            // With fields the vertical shift is counted in half rows before it is divided by
            // pixaspect. A shift of zero leaves one half row, positive for parity 1 and negative
            // for parity 0, and 1/2.0 gives 0.5.
            EXPECT_FLOAT_EQ(p.y, parity ? 0.5f : -0.5f);
        }
    }
    {
        SCOPED_TRACE("a peak that is not finite gives no motion and trust 0");
        for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
            Surface s(32, 16, 0.0f);
            s.at(0, 0) = bad;
            // A perfectly good finite peak is present as well. The expected result is still no
            // motion, which shows that the search does not fall back to the next best cell.
            s.at(1, 1) = 100.0f;
            qn::FrameSignGenerator sign(0);
            const qn::CorrelationPeak p =
                qn::findCorrelationPeak(s.v.data(), 32, 16, 0.0f, 8, 4, 1.0f, false, 0, 1.0f, sign);
            EXPECT_EQ(p.x, 0.0f);
            EXPECT_EQ(p.y, 0.0f);
            EXPECT_EQ(p.trust, 0.0f);
        }
    }
}

// Runs the real plugin through a core of its own for each test, so no clip, cached frame or filter
// state passes from one test to the next.
class GlomoEstimateFilter : public ::testing::Test {
protected:
    // The fatal check here keeps the test body from running when the plugin does not load, so
    // there is one clear message instead of a failure at every invoke.
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }

    VSNodeRef *textureClip(int format, int width, int height, int frames, qn::glomotest::FramePosition where,
                           qn::test::PropFill props = {}) {
        return core.makeClip(format, width, height, frames, qn::glomotest::textureFill(core.format(format), where),
                             props);
    }

    // The four motion values of frame n (dx, dy, zoom, rot).
    std::vector<double> motion(VSNodeRef *clip, int n) {
        Frame f = core.getFrame(clip, n);
        // An EXPECT and a plain return, because the ASSERT macros return without a value and
        // cannot be used in a function that has a result. A frame that fails yields an empty
        // vector.
        EXPECT_TRUE(f) << core.frameError(clip, n);
        if (!f)
            return {};
        // A missing property becomes NaN, which is unequal to everything, itself included.
        // Comparing two results therefore fails when a property is absent from both, instead of
        // passing by accident.
        return {f.propFloat("Glomo_dx").value_or(NAN), f.propFloat("Glomo_dy").value_or(NAN),
                f.propFloat("Glomo_zoom").value_or(NAN), f.propFloat("Glomo_rot").value_or(NAN)};
    }

    std::string info(VSNodeRef *clip, int n) {
        Frame f = core.getFrame(clip, n);
        // The error text is returned in place of the info line, so a failed comparison shows why
        // the frame could not be made.
        return f ? f.propData("GlomoEstimate_info").value_or("") : "failed: " + core.frameError(clip, n);
    }

    Core core;
};

TEST_F(GlomoEstimateFilter, CreationChecksInOrder) {
    VSNodeRef *clip = core.makeClip(pfGray8, 64, 48, 3);
    VSNodeRef *rgb = core.makeClip(pfRGB24, 64, 48, 3);
    VSNodeRef *half = core.makeClip(pfYUV444PH, 64, 48, 3);
    struct Case {
        Args args;
        const char *error;
    };
    // Several rows carry two faults, and the message shows which check comes first: trust before
    // pixaspect, zoommax and pixaspect before stab, all of these before the clip's format, and the
    // format before the window. Within the window winx comes before dxmax, and dymax before the
    // test that the second zoom window fits. There, winx 40 halves to 20 and the window starts at
    // 32+20 = 52, ending at 72 in a frame 64 wide.
    const Case cases[] = {
        {{{"clip", clip}, {"trust", -0.5}, {"pixaspect", 0.0}}, "GlomoEstimate: trust must be between 0.0 and 100.0 (inclusive)."},
        {{{"clip", clip}, {"trust", 100.5}}, "GlomoEstimate: trust must be between 0.0 and 100.0 (inclusive)."},
        {{{"clip", rgb}, {"pixaspect", 0.0}}, "GlomoEstimate: pixaspect must be positive."},
        {{{"clip", clip}, {"trust", std::nan("")}}, "GlomoEstimate: trust must be between 0.0 and 100.0 (inclusive)."},
        {{{"clip", clip}, {"pixaspect", std::nan("")}}, "GlomoEstimate: pixaspect must be finite."},
        {{{"clip", clip}, {"pixaspect", -INFINITY}}, "GlomoEstimate: pixaspect must be finite."},
        {{{"clip", clip}, {"pixaspect", 1e-50}}, "GlomoEstimate: pixaspect must be positive."}, // 0 as a float
        // Infinite as floats.
        {{{"clip", rgb}, {"zoommax", 1e39}, {"stab", 1e39}}, "GlomoEstimate: zoommax must be finite."},
        {{{"clip", rgb}, {"pixaspect", 1e39}, {"stab", -1e39}}, "GlomoEstimate: pixaspect must be finite."},
        {{{"clip", rgb}, {"stab", -1e39}}, "GlomoEstimate: stab must be finite."},
        {{{"clip", rgb}, {"winx", 1000}},
         "GlomoEstimate: clip must have constant format and dimensions, it must be YUV or Gray, and it must be 8..16 "
         "bit integer or 32 bit float."},
        {{{"clip", half}},
         "GlomoEstimate: clip must have constant format and dimensions, it must be YUV or Gray, and it must be 8..16 "
         "bit integer or 32 bit float."},
        {{{"clip", clip}, {"winx", 65}, {"dxmax", 100}}, "GlomoEstimate: winx must not be greater than width-wleft."},
        {{{"clip", clip}, {"wleft", 64}, {"dxmax", 0}}, "GlomoEstimate: dxmax must be less than winx/2."},
        {{{"clip", clip}, {"zoommax", 1.1}, {"winx", 40}, {"wleft", 20}, {"dymax", 100}},
         "GlomoEstimate: dymax must be less than winy/2."},
        {{{"clip", clip}, {"zoommax", 1.1}, {"winx", 40}, {"wleft", 20}}, kWindowMessage},
        {{{"clip", clip}, {"winx", 65536}, {"winy", 8192}}, "GlomoEstimate: winx must not be greater than width-wleft."},
        // The largest shift searched, 8 rows here (17 half rows with fields), over pixaspect overflows.
        {{{"clip", clip}, {"pixaspect", 2e-38}}, "GlomoEstimate: pixaspect must be finite."},
        {{{"clip", clip}, {"pixaspect", 4e-38}, {"fields", 1}}, "GlomoEstimate: pixaspect must be finite."},
        {{{"clip", clip}, {"pixaspect", 2e-39}, {"dymax", 0}, {"fields", 1}}, "GlomoEstimate: pixaspect must be finite."},
    };
    // The overflow rows follow from the largest float, about 3.40e38: 8/2e-38 is 4e38, and with
    // fields (2*8+1)/4e-38 is 4.25e38. Even with dymax 0 the half row of a field remains, and
    // 1/2e-39 is 5e38.
    for (const Case &c : cases) {
        qn::test::Result r = core.invoke("qn", "GlomoEstimate", c.args);
        EXPECT_EQ(r.error, c.error);
    }
    // Not finite: zoommax, stab and pixaspect are refused as such whatever
    // their sign, trust by its range.
    for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        // NaN is included because it slips through plain comparisons: it is neither below 0 nor
        // above 100, so a range check that looks for values outside the range would let it pass.
        for (const char *arg : {"zoommax", "stab", "pixaspect"})
            EXPECT_EQ(core.invoke("qn", "GlomoEstimate", {{"clip", clip}, {arg, bad}}).error,
                      std::string("GlomoEstimate: ") + arg + " must be finite.")
                << bad;
        EXPECT_EQ(core.invoke("qn", "GlomoEstimate", {{"clip", clip}, {"trust", bad}}).error,
                  "GlomoEstimate: trust must be between 0.0 and 100.0 (inclusive).");
    }
    // Just within what each vertical shift divided by pixaspect can hold.
    for (const Args &taken : {Args{{"clip", clip}, {"pixaspect", 3e-38}}, Args{{"clip", clip}, {"pixaspect", 6e-38}, {"fields", 1}},
                              Args{{"clip", clip}, {"pixaspect", 1e-45}, {"dymax", 0}},
                              Args{{"clip", clip}, {"pixaspect", 3.4e38}}}) {
        // The counterparts of the overflow rows: 8/3e-38 is about 2.67e38 and 17/6e-38 about
        // 2.83e38. With dymax 0 and no fields the shift is 0, so even the tiniest pixaspect that
        // is not 0 as a float is accepted.
        qn::test::Result r = core.invoke("qn", "GlomoEstimate", taken);
        EXPECT_TRUE(r.ok()) << r.error;
    }
}

TEST_F(GlomoEstimateFilter, SpectrumTooLargeForAPropertyIsRefused) {
    // Creation fetches no frame, so the huge clip costs nothing.
    VSNodeRef *huge = core.makeClip(pfGray8, 65536, 8192, 2);
    // The window fills the frame exactly, so the window checks have nothing to refuse. Its
    // spectrum would take 8192*32769*8 = 2147549184 bytes, just more than a signed 32 bit size can
    // hold.
    qn::test::Result r = core.invoke("qn", "GlomoEstimate", {{"clip", huge}, {"winx", 65536}, {"winy", 8192}});
    EXPECT_EQ(r.error, "GlomoEstimate: the FFT plans could not be made.");
}

TEST_F(GlomoEstimateFilter, ShiftsComeBackAtEveryDepth) {
    struct Shift {
        double dx, dy;
    };
    // Whole and fractional shifts of both signs. All lie well inside the automatic search range,
    // which for 640x360 is 128 columns and 64 rows from a window of 512x256.
    const Shift shifts[] = {{5, -3}, {-12, 6}, {2.5, 1.5}, {0.3, 0.7}};
    for (const int format : {pfGray8, pfYUV420P16, pfGrayS}) {
        for (const Shift &s : shifts) {
            SCOPED_TRACE("format " + std::to_string(format) + " shift " + std::to_string(s.dx) + "," +
                         std::to_string(s.dy));
            VSNodeRef *clip = textureClip(format, 640, 360, 3, qn::glomotest::steadyShift(s.dx, s.dy));
            qn::test::Result r = core.invoke("qn", "GlomoEstimate", {{"clip", clip}});
            ASSERT_TRUE(r.ok()) << r.error;
            // Starts at 1, as frame 0 has no frame before it to be compared with.
            for (int n = 1; n < 3; n++) {
                const std::vector<double> m = motion(r.clip, n);
                ASSERT_EQ(m.size(), 4u);
                EXPECT_NEAR(m[0], s.dx, 0.1) << "frame " << n;
                EXPECT_NEAR(m[1], s.dy, 0.1) << "frame " << n;
                // Exact, unlike the shifts: without zoommax no zoom is measured, so the neutral
                // value 1 is passed on and not computed.
                EXPECT_EQ(m[2], 1.0);
                EXPECT_EQ(m[3], 0.0);
            }
            core.release(r.clip);
            core.release(clip);
        }
    }
}

TEST_F(GlomoEstimateFilter, ZoomComesBack) {
    // The zoom is centred in the frame, so no pan should remain. The two measuring windows lie
    // half the width, 320 pixels, apart, so a zoom of 1.01 makes their shifts differ by about 3.2
    // pixels, and that difference is the evidence for the zoom.
    VSNodeRef *clip = textureClip(pfGray8, 640, 360, 3, qn::glomotest::steadyZoom(1.01, 320, 180));
    qn::test::Result r = core.invoke("qn", "GlomoEstimate", {{"clip", clip}, {"zoommax", 1.05}});
    ASSERT_TRUE(r.ok()) << r.error;
    for (int n = 1; n < 3; n++) {
        const std::vector<double> m = motion(r.clip, n);
        ASSERT_EQ(m.size(), 4u);
        EXPECT_NEAR(m[2], 1.01, 0.003) << "frame " << n;
        EXPECT_NEAR(m[0], 0.0, 0.2) << "frame " << n;
        EXPECT_NEAR(m[1], 0.0, 0.2) << "frame " << n;
    }
    // A zoom beyond zoommax is refused: no motion.
    qn::test::Result tight = core.invoke("qn", "GlomoEstimate", {{"clip", clip}, {"zoommax", 1.005}});
    ASSERT_TRUE(tight.ok()) << tight.error;
    // The whole motion is dropped, not just the zoom, and the neutral zoom is 1, not 0.
    EXPECT_EQ(motion(tight.clip, 1), (std::vector<double>{0.0, 0.0, 1.0, 0.0}));
}

// zoommax is kept in single precision: a value that rounds to 1 turns the
// zoom measurement off like 1 itself.
TEST_F(GlomoEstimateFilter, ZoommaxRoundingToOneMeasuresNoZoom) {
    VSNodeRef *clip = textureClip(pfGray8, 160, 96, 3, qn::glomotest::steadyShift(3, -2));
    qn::test::Result plain = core.invoke("qn", "GlomoEstimate", {{"clip", clip}});
    qn::test::Result nearOne = core.invoke("qn", "GlomoEstimate", {{"clip", clip}, {"zoommax", 1.0000000001}});
    ASSERT_TRUE(plain.ok() && nearOne.ok()) << plain.error << nearOne.error;
    for (int n = 1; n < 3; n++) {
        EXPECT_NEAR(motion(plain.clip, n)[0], 3.0, 0.1) << "frame " << n;
        // Compared exactly: both filters must use the same single window of 128x64. Had the value
        // counted as more than 1, the width would have been halved first and the shifts measured
        // in two windows of 64 columns.
        EXPECT_EQ(motion(nearOne.clip, n), motion(plain.clip, n)) << "frame " << n;
    }
}

TEST_F(GlomoEstimateFilter, FrameZeroAndIdenticalFrames) {
    VSNodeRef *still = textureClip(pfGray8, 160, 96, 3, qn::glomotest::steadyShift(0, 0));
    qn::test::Result r = core.invoke("qn", "GlomoEstimate", {{"clip", still}, {"info", 1}});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(motion(r.clip, 0), (std::vector<double>{0.0, 0.0, 1.0, 0.0}));
    EXPECT_EQ(info(r.clip, 0), "fn=0 dx=0.00 dy=0.00 zoom=1.00000 trust=0.00");
    for (int n = 1; n < 3; n++) {
        const std::vector<double> m = motion(r.clip, n);
        ASSERT_EQ(m.size(), 4u);
        // The float constant widened to double is the value to expect, since the property holds a
        // double made from a float; the literal 0.011 as a double differs from it in the last
        // digits.
        EXPECT_EQ(std::fabs(m[0]), double(0.011f)) << "frame " << n;
        EXPECT_EQ(m[1], 0.0);
        // The sign comes from the frame's own generator: the same for a fresh
        // filter whatever was computed before.
        qn::test::Result again = core.invoke("qn", "GlomoEstimate", {{"clip", still}});
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(motion(again.clip, n)[0], m[0]);
        // The generator is seeded with the frame number alone, which is what makes the result
        // independent of the order in which frames are requested.
        qn::FrameSignGenerator sign(n);
        EXPECT_EQ(m[0], sign.draw() > 16383 ? double(0.011f) : double(-0.011f));
    }
    // Every stage deletes what it passed on.
    Frame f = core.getFrame(r.clip, 1);
    // A count of -1 is how the property API reports that a key does not exist; 0 would mean a key
    // that is present but empty.
    for (const char *key : {"GlomoEstimateFFT", "GlomoEstimateFFT2", "GlomoEstimateX", "GlomoEstimateY",
                            "GlomoEstimateZoom", "GlomoEstimateTrust"})
        EXPECT_EQ(f.propCount(key), -1) << key;
}

TEST_F(GlomoEstimateFilter, FieldsShiftByHalfALine) {
    VSNodeRef *still = textureClip(pfGray8, 128, 64, 2, qn::glomotest::steadyShift(0, 0));
    // Frame 1 is odd: tff=1 gives it parity 0, tff=0 parity 1.
    for (const int tff : {0, 1}) {
        qn::test::Result r =
            core.invoke("qn", "GlomoEstimate", {{"clip", still}, {"fields", 1}, {"tff", tff}, {"pixaspect", 2.0}});
        ASSERT_TRUE(r.ok()) << r.error;
        // The picture does not move, so the whole value is the half line: one half row over the
        // pixaspect of 2.0 is 0.5, with its sign set by the parity.
        EXPECT_FLOAT_EQ(float(motion(r.clip, 1)[1]), tff ? -0.5f : 0.5f) << "tff " << tff;
    }
    qn::test::Result noParity = core.invoke("qn", "GlomoEstimate", {{"clip", still}, {"fields", 1}});
    ASSERT_TRUE(noParity.ok());
    // Creation succeeds and the error comes with the frame, because the parity may also come from
    // a property that each input frame carries.
    EXPECT_EQ(core.frameError(noParity.clip, 1),
              "GlomoEstimate: _Field property not found in input frame. Therefore, you must pass tff argument.");
}

TEST_F(GlomoEstimateFilter, OddWindowReadsOnlyItsOwnColumns) {
    // Two clips that differ only in the column just past an odd window.
    const int winx = 61, wleft = 20;
    auto make = [&](int mark) {
        const VSFormat *f = core.format(pfGray8);
        auto base = qn::glomotest::textureFill(f, qn::glomotest::steadyShift(3.0, 1.0));
        return core.makeClip(pfGray8, 128, 64, 3, [=](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
            // The texture goes in first and the mark over it, in both clips: even mark 0 writes a
            // column, of zeros, so that column 20+61 = 81 is the one place where they differ.
            base(n, plane, p, stride, w, h);
            for (int y = 0; y < h; y++)
                p[y * stride + wleft + winx] = uint8_t(mark * (y + n));
        });
    };
    VSNodeRef *a = make(0), *b = make(7);
    // Trust 0.0 lets the small window's measurement through, so the comparison is between real
    // motions and not between two rejected frames that would be equal anyway.
    const Args common = {{"winx", winx}, {"winy", 32}, {"wleft", wleft}, {"dxmax", 10}, {"trust", 0.0}};
    Args argsA = common, argsB = common;
    argsA.push_back({"clip", a});
    argsB.push_back({"clip", b});
    qn::test::Result ra = core.invoke("qn", "GlomoEstimate", argsA), rb = core.invoke("qn", "GlomoEstimate", argsB);
    ASSERT_TRUE(ra.ok() && rb.ok()) << ra.error << rb.error;
    for (int n = 1; n < 3; n++) {
        const std::vector<double> ma = motion(ra.clip, n);
        EXPECT_EQ(ma, motion(rb.clip, n)) << "frame " << n;
        ASSERT_EQ(ma.size(), 4u);
        EXPECT_NEAR(ma[0], 3.0, 0.25);
    }
    // A window that ends at the frame's right edge.
    qn::test::Result edge = core.invoke("qn", "GlomoEstimate",
                                        {{"clip", a}, {"winx", 67}, {"wleft", 61}, {"winy", 31}, {"trust", 0.0}});
    ASSERT_TRUE(edge.ok()) << edge.error;
    EXPECT_NEAR(motion(edge.clip, 2)[0], 3.0, 0.25);
}

TEST_F(GlomoEstimateFilter, ShowPaintsTheSurface) {
    {
        SCOPED_TRACE("identical frames: the zero-shift peak at the window's top-left corner");
        VSNodeRef *still = textureClip(pfGray8, 128, 64, 2, qn::glomotest::steadyShift(0, 0));
        qn::test::Result r = core.invoke("qn", "GlomoEstimate", {{"clip", still}, {"show", 1}, {"winx", 64},
                                                                 {"winy", 32}, {"wleft", 8}, {"wtop", 4}});
        ASSERT_TRUE(r.ok()) << r.error;
        Frame f = core.getFrame(r.clip, 1), src = core.getFrame(still, 1);
        ASSERT_TRUE(f && src);
        // The scale is truncated, so the peak may paint 254.
        uint32_t lowest = 255, highest = 0;
        // The window covers columns 8 to 71 and rows 4 to 35, given by its position and size in
        // the arguments.
        for (int y = 4; y < 36; y++)
            for (int x = 8; x < 72; x++) {
                lowest = std::min(lowest, f.sample(0, x, y));
                highest = std::max(highest, f.sample(0, x, y));
            }
        EXPECT_EQ(lowest, 0u);
        EXPECT_GE(highest, 254u);
        // Shift (0, 0) is the first cell of the surface and is painted unshifted, so the brightest
        // sample falls on the window's corner and not in its middle.
        EXPECT_EQ(f.sample(0, 8, 4), highest);
        EXPECT_EQ(f.sample(0, 7, 4), src.sample(0, 7, 4)); // outside the window: the frame itself
        // The sample diagonally past the last corner, which together with the one left of the
        // first corner brackets the painted area.
        EXPECT_EQ(f.sample(0, 72, 36), src.sample(0, 72, 36));
    }
    // A constant picture has energy at zero frequency alone, so its correlation surface is
    // constant too. Highest and lowest are then equal, and stretching by their difference would
    // divide by zero; the expected picture is 0 throughout.
    for (const int format : {pfGray8, pfGray16, pfGrayS}) {
        SCOPED_TRACE("a flat picture paints 0, format " + std::to_string(format));
        const VSFormat *f = core.format(format);
        VSNodeRef *flat = core.makeClip(format, 64, 32, 2,
                                        f->sampleType == stFloat ? qn::test::PlaneFill{}
                                                                 : qn::test::constantFill(100, f->bitsPerSample));
        qn::test::Result r = core.invoke("qn", "GlomoEstimate", {{"clip", flat}, {"show", 1}});
        ASSERT_TRUE(r.ok()) << r.error;
        Frame out = core.getFrame(r.clip, 1);
        ASSERT_TRUE(out) << core.frameError(r.clip, 1);
        // Default window: 64x32 at (0, 0), the whole frame.
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 64; x++)
                ASSERT_EQ(out.sample(0, x, y), 0u) << x << "," << y;
    }
}

TEST_F(GlomoEstimateFilter, NonFiniteSamplesGiveNoMotion) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        VSNodeRef *clip = core.makeClip(pfGrayS, 64, 32, 3, [bad](int n, int, uint8_t *p, ptrdiff_t stride, int w, int h) {
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    // Just one sample of frame 2 is bad, inside the default window, which is the
                    // whole 64x32 frame. Each output of a Fourier transform sums all inputs, so
                    // this single value spoils the entire spectrum.
                    const float v = (x == 5 && y == 7 && n == 2) ? bad : float((x * 7 + y * 3 + n) % 11) / 11.0f;
                    // Copied as bytes because the plane is handed over as uint8_t, which avoids
                    // writing through a pointer of another type.
                    std::memcpy(p + y * stride + 4 * x, &v, 4);
                }
        });
        qn::test::Result r = core.invoke("qn", "GlomoEstimate", {{"clip", clip}, {"info", 1}});
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(motion(r.clip, 2), (std::vector<double>{0.0, 0.0, 1.0, 0.0}));
        EXPECT_EQ(info(r.clip, 2), "fn=2 dx=0.00 dy=0.00 zoom=1.00000 trust=0.00");
    }
}

TEST_F(GlomoEstimateFilter, SharpFallInTrustRejectsTheFrame) {
    // Frames 0 to 2 pan cleanly; frame 3 carries the same pan under heavy
    // noise, so its trust falls well below frame 2's.
    const VSFormat *fmt = core.format(pfGray8);
    auto clean = qn::glomotest::textureFill(fmt, qn::glomotest::steadyShift(4.0, 2.0));
    VSNodeRef *clip = core.makeClip(pfGray8, 256, 128, 4, [=](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        clean(n, plane, p, stride, w, h);
        // The clean texture is already in place by now; frame 3 goes on to have noise laid over
        // it.
        if (n != 3)
            return;
        // A fixed seed gives the same noise on every run, so the trust values measured below are
        // repeatable. The arithmetic relies on unsigned wrap-around.
        uint32_t s = 12345;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                s = s * 1103515245u + 12345u;
                // Replaces about two samples in three, which leaves enough of the texture for the
                // correlation to find some motion, but with a much lower peak.
                if ((s >> 16) % 3 != 0)
                    p[y * stride + x] = uint8_t(s >> 24);
            }
    });
    auto trustOf = [&](VSNodeRef *c, int n) {
        const std::string text = info(c, n);
        return std::stod(text.substr(text.find("trust=") + 6));
    };
    qn::test::Result open = core.invoke("qn", "GlomoEstimate", {{"clip", clip}, {"info", 1}, {"trust", 0.0}});
    ASSERT_TRUE(open.ok()) << open.error;
    // Measured with the threshold at 0, where no frame is rejected, so both numbers are the raw
    // trust of each frame.
    const double t2 = trustOf(open.clip, 2), t3 = trustOf(open.clip, 3);
    // The precondition of the test: frame 3 must have lost more than half of frame 2's trust. If
    // the texture or the noise is changed, this fails first and points to the setup.
    ASSERT_LT(t3, 0.5 * t2);
    // Shows that frame 3 does give a motion while the threshold is 0, so the zeros expected
    // further down can only come from the rejection.
    EXPECT_NE(motion(open.clip, 3)[0], 0.0);
    // A threshold that frame 3 passes on its own, but below twice of which it lies.
    const double threshold = 0.75 * t3;
    qn::test::Result r = core.invoke("qn", "GlomoEstimate", {{"clip", clip}, {"trust", threshold}});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(motion(r.clip, 3), (std::vector<double>{0.0, 0.0, 1.0, 0.0}));
    EXPECT_NEAR(motion(r.clip, 2)[0], 4.0, 0.1); // its successor's fall does not touch frame 2
}

} // namespace
