// The interpreter on the test host with a Y4M source clip: how calls are
// resolved and their arguments named, what becomes the output, and the
// position and text of every error.
#include "interpreter.h"
#include "script.h"
#include "y4m_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace qn::run;

namespace {

class InterpreterTest : public ::testing::Test {
protected:
    void SetUp() override {
        vsapi = getVapourSynthAPI(VAPOURSYNTH_API_VERSION);
        ASSERT_NE(vsapi, nullptr);
        core = vsapi->createCore(2);
        // 16x8 4:2:0, 3 frames at 25 fps; byte i of frame f is f * 7 + i.
        std::string s = "YUV4MPEG2 W16 H8 F25:1 C420jpeg\n";
        for (int f = 0; f < 3; ++f) {
            s += "FRAME\n";
            for (int i = 0; i < 192; ++i)
                s += static_cast<char>(f * 7 + i);
        }
        auto reader = std::make_shared<Y4mReader>();
        std::string err;
        ASSERT_TRUE(y4mReaderOpenMemory(*reader, std::vector<uint8_t>(s.begin(), s.end()), err)) << err;
        source = y4mSourceCreate(reader, vsapi, core, err);
        ASSERT_NE(source, nullptr) << err;
    }
    void TearDown() override {
        if (output)
            vsapi->freeNode(output);
        if (source)
            vsapi->freeNode(source);
        if (core)
            vsapi->freeCore(core);
    }

    // Runs a script; "" on success (output set), else "line:column: message".
    std::string run(const std::string &text) {
        if (output)
            vsapi->freeNode(output);
        output = nullptr;
        Script script;
        ScriptError e;
        if (!parseScript(text, script, e))
            return "parse error " + e.message;
        output = runScript(script, vsapi, core, source, e);
        if (output)
            return "";
        return std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message;
    }

    // Checks a script without a clip; "" when nothing is found, else "line:column: message".
    std::string check(const std::string &text) {
        Script script;
        ScriptError e;
        if (!parseScript(text, script, e))
            return "parse error " + e.message;
        if (checkScript(script, vsapi, core, e))
            return "";
        return std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message;
    }

    const VSAPI *vsapi = nullptr;
    VSCore *core = nullptr;
    VSNodeRef *source = nullptr;
    VSNodeRef *output = nullptr;
};

TEST_F(InterpreterTest, SourceFramesHoldTheStreamBytes) {
    ASSERT_EQ(run("out = clip"), "");
    const VSVideoInfo *vi = vsapi->getVideoInfo(output);
    EXPECT_EQ(vi->numFrames, 3);
    EXPECT_EQ(vi->format->id, pfYUV420P8);
    char err[256];
    const VSFrameRef *f = vsapi->getFrame(2, output, err, sizeof err);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_EQ(vsapi->getReadPtr(f, 0)[vsapi->getStride(f, 0) + 3], static_cast<uint8_t>(14 + 16 + 3));
    EXPECT_EQ(vsapi->getReadPtr(f, 2)[vsapi->getStride(f, 2) * 3 + 7], static_cast<uint8_t>(14 + 128 + 32 + 3 * 8 + 7));
    int e = 0;
    EXPECT_EQ(vsapi->propGetInt(vsapi->getFramePropsRO(f), "_DurationDen", 0, &e), 25);
    vsapi->freeFrame(f);
}

struct OutputCase {
    const char *script;
    int64_t fpsNum;
};

TEST_F(InterpreterTest, ArgumentsAndTheChoiceOfOutput) {
    const OutputCase cases[] = {
        {"out = std.AssumeFPS(clip, 30, 2)", 15},  // positional names come from the registration
        {"out = clip.std.AssumeFPS(fpsnum=30)", 30},  // the clip of a method call is the first argument
        {"out = std.AssumeFPS(clip, fpsnum=40, fpsden=None)", 40},  // None leaves an argument out
        {"out = std.AssumeFPS(clip, fpsnum=True)", 1},  // booleans are integers
        {"a = std.AssumeFPS(clip, fpsnum=10)\nclip = std.Cache(a)", 10},  // the last assignment
        {"out = std.AssumeFPS(clip, fpsnum=10)\nz = std.Cache(clip)", 10},  // 'out' before the last assignment
        {"a = std.AssumeFPS(clip, fpsnum=10)\nout = clip\na.set_output()", 10},  // set_output before 'out'
        {"import vapoursynth as vs\ncore = vs.core\nout = core.std.Cache(clip)", 25},
        {"from vapoursynth import core\nout = vs.core.std.Cache(clip)", 25},
        {"out = std.BlankClip(clip, color=[1, 2.5, 3])", 25},  // integers widen into a float list
        {"out = std.BlankClip(clip, color=7)", 25},  // a single value for an array argument
        {"x = 1\nout = std.AssumeFPS(clip, fpsnum=x)", 1},
    };
    for (const OutputCase &c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(check(c.script), "") << "a sound script is refused when only checked";
        ASSERT_EQ(run(c.script), "");
        EXPECT_EQ(vsapi->getVideoInfo(output)->fpsNum, c.fpsNum);
    }
}

struct ErrorCase {
    const char *script;
    const char *error;  // "line:column: " and the start of the message
    bool needsClip = false;  // found only when the filters are created
};

TEST_F(InterpreterTest, ErrorsPointAtTheirCause) {
    const ErrorCase cases[] = {
        {"out = foo.Bar(clip)", "1:7: unknown function foo.Bar: no plugin has the namespace 'foo'"},
        {"out = std.Nope(clip)", "1:7: unknown function std.Nope"},
        {"out = std.Cache(clap)", "1:17: name 'clap' is not defined"},
        {"out = std.AssumeFPS(clip, fpsnum='x')", "1:27: argument 'fpsnum' of std.AssumeFPS must be an integer, not a string"},
        {"out = std.AssumeFPS(clip, fpsnum=2.5)", "1:27: argument 'fpsnum' of std.AssumeFPS must be an integer, not a float"},
        {"out = std.AssumeFPS(clip, fpsnum=[1, 2])", "1:27: argument 'fpsnum' of std.AssumeFPS takes an integer, not a list"},
        {"out = std.AssumeFPS(5)", "1:21: argument 'clip' of std.AssumeFPS must be a clip, not an integer"},
        {"out = std.BlankClip(clip, color=[1, [2]])", "1:27: argument 'color' of std.BlankClip takes a list of a float"},
        {"out = std.AssumeFPS(clip, 1, 2, clip, 4)", "1:39: std.AssumeFPS takes at most 4 positional arguments, 5 given"},
        {"out = clip.std.AssumeFPS(1, 2, clip, 4)", "1:38: std.AssumeFPS takes at most 4 positional arguments, 5 given"},
        {"out = std.AssumeFPS(clip, 30, fpsnum=30)", "1:31: std.AssumeFPS got argument 'fpsnum' twice"},
        {"out = std.AssumeFPS(clip, rate=30)", "1:27: std.AssumeFPS has no argument 'rate'"},
        {"out = std.AssumeFPS(clip, fpsnum=0)", "1:7: AssumeFPS: invalid framerate specified", true},  // the filter's own message
        {"out = std.AssumeFPS()", "1:7: AssumeFPS: argument clip is required", true},
        {"\n\nout = 5", "0:0: the output variable 'out' is an integer, not a clip"},
        {"x = 'a'", "1:1: the output (the last assignment, 'x') is a string, not a clip"},
        {"# nothing\n", "0:0: the script assigns nothing"},
        {"out = x.std.Cache()", "1:7: name 'x' is not defined"},
        {"n = 3\nout = n.std.Cache()", "2:7: 'n' is an integer, not a clip"},
        {"out = a.b.c.d(clip)", "1:7: cannot call 'a.b.c.d'"},
        {"out = Cache(clip)", "1:7: cannot call 'Cache'"},
        {"out = std.Cache(vs.core)", "1:17: 'vs.core' is not a value"},
        {"std.Cache(clip)\nx = 1\nx.set_output()", "3:1: set_output() needs a clip, but 'x' is an integer"},
        {"out = std.Cache(clip)\nbad = std.Cache(clip, size='big')", "2:23: argument 'size' of std.Cache must be an integer"},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.script);
        std::string got = run(c.script);
        EXPECT_EQ(got.substr(0, std::string(c.error).size()), c.error) << got;
        EXPECT_EQ(output, nullptr);
        // The same error, at the same place, when the script is only checked.
        got = check(c.script);
        if (c.needsClip)
            EXPECT_EQ(got, "");
        else
            EXPECT_EQ(got.substr(0, std::string(c.error).size()), c.error) << got;
    }
}

// A check invokes nothing, so it cannot know the namespaces of a plugin the
// script loads; it must not refuse them, nor a clip it is given through a
// variable that only a run would know.
TEST_F(InterpreterTest, ACheckRefusesNothingThatOnlyARunCouldJudge) {
    const char *sound[] = {
        "core.std.LoadPlugin(path='/nowhere/libzz.so')\nout = core.zz.Filter(clip, strength=2)",
        "a = std.Cache(clip)\nb = a.std.AssumeFPS(fpsnum=2)\nb.set_output()",
        "c = std.Cache(clip)\nout = std.AssumeFPS(c, src=c)",
        "n = std.Cache(clip, size=None)\nout = n",
    };
    for (const char *script : sound) {
        SCOPED_TRACE(script);
        EXPECT_EQ(check(script), "");
    }
    // Before the LoadPlugin, the namespace is still unknown.
    EXPECT_EQ(check("out = zz.Filter(clip)\nstd.LoadPlugin(path='/x.so')"),
              "1:7: unknown function zz.Filter: no plugin has the namespace 'zz'");
    EXPECT_EQ(check("std.LoadPlugin(path='/x.so')\nout = std.Cache(clip, sise=1)"),
              "2:23: std.Cache has no argument 'sise'; did you mean 'size'?");
}

} // namespace
