// The line qnrun --props prints for a frame's properties: every type, the key
// order, text escaped and binary data by its size, floats that read back exactly.
#include "props.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

using namespace qn::run;

namespace {

// Fills a property map through the VapourSynth API and compares the text formatFrameProps makes of
// it, character by character or by reading it back. The fixture gives each test a fresh map on a
// core of one thread, so no key is carried from one test to the next. Within a test, the loops
// store under the same key again and again, which relies on paReplace dropping the former value.
class FramePropsLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        vsapi = getVapourSynthAPI(VAPOURSYNTH_API_VERSION);
        ASSERT_NE(vsapi, nullptr);
        core = vsapi->createCore(1);
        map = vsapi->createMap();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the map and the core
        // may still be null here.
        if (map)
            vsapi->freeMap(map);
        if (core)
            vsapi->freeCore(core);
    }
    void setData(const char *key, const std::string &bytes) {
        // The length is passed explicitly, so a zero byte inside the data does not end it.
        vsapi->propSetData(map, key, bytes.data(), int(bytes.size()), paReplace);
    }

    const VSAPI *vsapi = nullptr;
    VSCore *core = nullptr;
    VSMap *map = nullptr;
};

TEST_F(FramePropsLineTest, EveryTypeInTheMapsOrderOrTheOrderAsked) {
    vsapi->propSetInt(map, "_SceneChangePrev", 1, paReplace);
    // Appending twice under one key makes an array of two values, which the line shows joined by a
    // comma as -3,40.
    vsapi->propSetInt(map, "b", -3, paAppend);
    vsapi->propSetInt(map, "b", 40, paAppend);
    vsapi->propSetFloat(map, "Glomo_dx", 2.2451, paReplace);
    vsapi->propSetFloat(map, "Glomo_zoom", 1.0, paReplace);
    setData("text", "two words, \"quoted\"\\\n\ttab");
    setData("blob", std::string("\0\1\2\3\4", 5));
    vsapi->propSetData(map, "empty", "", 0, paReplace);
    VSFuncRef *f = vsapi->createFunc([](const VSMap *, VSMap *, void *, VSCore *, const VSAPI *) {}, nullptr, nullptr,
                                     core, vsapi);
    vsapi->propSetFunc(map, "fn", f, paReplace);
    // The map holds a reference of its own, so the caller's can go at once. The same goes for the
    // frame and the clip below.
    vsapi->freeFunc(f);
    VSFrameRef *frame = vsapi->newVideoFrame(vsapi->getFormatPreset(pfGray8, core), 4, 4, nullptr, core);
    vsapi->propSetFrame(map, "frm", frame, paReplace);
    vsapi->freeFrame(frame);
    VSMap *args = vsapi->createMap();
    VSMap *res = vsapi->invoke(vsapi->getPluginByNs("std", core), "BlankClip", args);
    // propGetNode returns a new reference, which has to be freed apart from the result map it came
    // from.
    VSNodeRef *clip = vsapi->propGetNode(res, "clip", 0, nullptr);
    vsapi->propSetNode(map, "clp", clip, paReplace);
    vsapi->freeNode(clip);
    vsapi->freeMap(res);
    vsapi->freeMap(args);

    // An empty key list asks for the whole map. The order is bytewise, not that of insertion:
    // capitals come before the underscore, and the underscore before lower case.
    EXPECT_EQ(formatFrameProps(30, map, {}, vsapi),
              "frame 30: Glomo_dx=2.2451 Glomo_zoom=1.0 _SceneChangePrev=1 b=-3,40 blob=<data 5 bytes> clp=<clip> empty=\"\" "
              "fn=<function> frm=<frame> text=\"two words, \\\"quoted\\\"\\\\\\n\\ttab\"\n");
    // Asked for: in the order given, the keys the frame lacks left out.
    EXPECT_EQ(formatFrameProps(0, map, {"b", "missing", "_SceneChangePrev"}, vsapi),
              "frame 0: b=-3,40 _SceneChangePrev=1\n");
    EXPECT_EQ(formatFrameProps(7, map, {"missing"}, vsapi), "frame 7:\n");
}

TEST_F(FramePropsLineTest, DataIsTextOnlyWhenItIsValidUtf8WithoutControls) {
    // One bad byte turns the whole value into its size, counted in bytes rather than characters. A
    // carriage return has an escape and stays text, as newline and tab do above, while zero, bell
    // and delete do not. Valid multibyte characters are passed through unescaped.
    const struct {
        std::string bytes;
        const char *shown;
    } cases[] = {
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x9e", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x9e\""},
        {"cr\r", "\"cr\\r\""},
        {std::string("a\0b", 3), "<data 3 bytes>"},
        {"bell\a", "<data 5 bytes>"},
        {"del\x7f", "<data 4 bytes>"},
        {"\xc3(", "<data 2 bytes>"},          // a broken sequence
        {"\xc3", "<data 1 bytes>"},           // cut short at the end
        {"\xc0\xaf", "<data 2 bytes>"},       // overlong
        {"\xed\xa0\x80", "<data 3 bytes>"},   // a surrogate
        {"\xf4\x90\x80\x80", "<data 4 bytes>"},  // past U+10FFFF
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        setData("k", c.bytes);
        EXPECT_EQ(formatFrameProps(1, map, {}, vsapi), std::string("frame 1: k=") + c.shown + "\n");
    }
}

TEST_F(FramePropsLineTest, FloatsReadBackToTheSameDouble) {
    // These need care in different ways: 1.0 / 3 and the widened float need many digits, -0.0 must
    // keep its sign, 2.0 must not look like an integer, and 5e-324 is the smallest positive
    // double.
    const double cases[] = {0.1, 1.0 / 3, double(0.18978938f), -0.0, 2.0, -7.0, 1e21, 1e-300, 5e-324,
                            std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), std::nan("")};
    for (double v : cases) {
        SCOPED_TRACE(v);
        vsapi->propSetFloat(map, "f", v, paReplace);
        std::string line = formatFrameProps(0, map, {}, vsapi);
        ASSERT_EQ(line.substr(0, 11), "frame 0: f=");
        // Drops the 11 characters of the prefix and the newline at the end, hence 12 in all.
        std::string text = line.substr(11, line.size() - 12);
        // Always told apart from an integer.
        EXPECT_NE(text.find_first_of(".ein"), std::string::npos) << text;
        char *end = nullptr;
        double back = std::strtod(text.c_str(), &end);
        EXPECT_EQ(*end, '\0') << text;
        // NaN is unequal even to itself and needs a check of its own. For the rest, == alone would
        // take 0.0 for -0.0, so the sign bit is compared too.
        if (std::isnan(v))
            EXPECT_TRUE(std::isnan(back)) << text;
        else
            EXPECT_TRUE(back == v && std::signbit(back) == std::signbit(v)) << text;
    }
}

} // namespace
