// The qnrun executable end to end: files in, files out, messages and exit status.
#include <gtest/gtest.h>

#include "spawn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace qn::runtest;

// Each test gets a fresh fixture object, and each run in it starts qnrun as a separate process, so
// tests share no state through the runner. Runs within one test share the scratch directory:
// script.py, in.y4m and out.y4m are overwritten by the next run, and an out.y4m from an earlier
// run stays if the next one writes none.
class QnrunTest : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running. Without a scratch directory, path()
    // would have no proper place to put its files.
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        dir = scratch.path;
    }

    std::string path(const std::string &name) const { return scratch / name; }

    // Puts the plugin option ahead of the caller's arguments, so a test that passes its own
    // --plugin names a second plugin besides this one. args is a copy, so the caller's vector
    // keeps its contents. With the default standard input a run that reads it meets end of file at
    // once instead of waiting on a terminal.
    RunResult run(std::vector<std::string> args, const std::string &stdinPath = "/dev/null") {
        args.insert(args.begin(), {"--plugin", QN_PLUGIN_PATH});
        return spawn(QN_RUNNER_PATH, args, scratch, stdinPath);
    }

    // Runs a script on input bytes; the output (if any) goes to out.y4m.
    RunResult runScript(const std::string &script, const std::string &input, std::vector<std::string> extra = {}) {
        writeAll(path("script.py"), script);
        writeAll(path("in.y4m"), input);
        // Options come first, then the positional arguments in the order the runner expects:
        // script, input, output. With {"--start", "5"} the command ends in --start 5 script.py
        // in.y4m out.y4m.
        extra.insert(extra.end(), {path("script.py"), path("in.y4m")});
        // --info is run without an output path, so a test that passes it must look at standard
        // output and not at out.y4m.
        if (std::find(extra.begin(), extra.end(), "--info") == extra.end())
            extra.push_back(path("out.y4m"));
        return run(extra);
    }

    ScratchDir scratch;
    // A copy of scratch.path, for tests that need the bare directory name inside an argument or an
    // expected message.
    std::string dir;
};

// frames frames of frameBytes bytes after header; byte i of frame f is f * 29 + i * 7.
std::string stream(const std::string &header, size_t frameBytes, int frames, std::vector<std::string> *each = nullptr) {
    // The header must already end in its newline, as nothing is added between it and the first
    // FRAME line.
    std::string s = header;
    for (int f = 0; f < frames; ++f) {
        std::string payload;
        // The cast keeps the low eight bits: byte 2 of frame 1 is 29 + 14 = 43, and byte 37 of
        // frame 0 is 259, stored as 3. As 29 is odd, the first bytes of any 256 consecutive frames
        // all differ, so a lost, repeated or swapped frame shows up in a comparison of whole
        // files.
        for (size_t i = 0; i < frameBytes; ++i)
            payload += static_cast<char>(f * 29 + i * 7);
        // Payloads are appended without their FRAME line, so a test can rebuild a stream from
        // chosen frames. The vector is not cleared first.
        if (each)
            each->push_back(payload);
        s += "FRAME\n" + payload;
    }
    return s;
}

// The size is 8 x 4 = 32 luma bytes plus two chroma planes of 4 x 2 = 8 bytes each.
const std::string kSmall = "YUV4MPEG2 W8 H4 F25:1 Ip A1:1 C420jpeg\n";  // 48 bytes a frame

// frameBytes has to agree with the size and colour space in header, because stream() does not
// parse the header. A wrong value would shift every later FRAME line away from where a reader
// looks for it.
struct Layout {
    const char *header;
    size_t frameBytes;
};

TEST_F(QnrunTest, PassThroughWritesAFileIdenticalToItsInput) {
    // Sizes count every plane: 7 x 4 in C440 is 28 + 2 x (7 x 2) = 56 bytes. Depths above 8 bits
    // take two bytes a sample, so C420p10 at 8 x 4 needs 96, the same as C420p16. Odd widths and
    // heights appear only where the format does not halve that dimension.
    const Layout cases[] = {
        {"YUV4MPEG2 W8 H4 F25:1 Ip A1:1 C420jpeg\n", 48},
        {"YUV4MPEG2 W8 H4 F30000:1001 It C422\n", 64},
        {"YUV4MPEG2 W7 H3 F25:1 Ip C444\n", 63},
        {"YUV4MPEG2 W7 H4 F25:1 C440\n", 56},
        {"YUV4MPEG2 W7 H3 F25:1 Ip Cmono\n", 21},
        {"YUV4MPEG2 W8 H4 F25:1 Ip C420p16\n", 96},
        {"YUV4MPEG2 W8 H4 F25:1 Ip C422p16\n", 128},
        {"YUV4MPEG2 W7 H3 F25:1 Ip C444p16\n", 126},
        {"YUV4MPEG2 W7 H4 F25:1 Ip C440p16\n", 112},
        {"YUV4MPEG2 W7 H3 F25:1 Ip Cmono16\n", 42},
        {"YUV4MPEG2 W8 H4 F24:1 Ip A128:117 C420p10 XYSCSS=420P10 XCOLORRANGE=LIMITED\n", 96},
        {"YUV4MPEG2 W8 H4 F24:1 Ib C420mpeg2\n", 48},
    };
    for (const Layout &c : cases) {
        SCOPED_TRACE(c.header);
        // The byte pattern ignores the bit depth. In the C420p10 case the first sample is made of
        // bytes 0 and 7, little-endian 1792, which is above the 10-bit maximum of 1023, so the
        // match also requires that samples pass through without clamping or masking.
        std::string input = stream(c.header, c.frameBytes, 3);
        RunResult r = runScript("out = std.Cache(clip)\n", input, {"--threads", "3"});
        // A fatal failure leaves the whole test, so the layouts after the failing one are not
        // tried. The trace names the header that was in use.
        ASSERT_EQ(r.status, 0) << r.err;
        // Comparing inside EXPECT_TRUE keeps a failure from printing both binary streams, as
        // EXPECT_EQ would.
        EXPECT_TRUE(readAll(path("out.y4m")) == input) << "output differs from input";
    }
}

TEST_F(QnrunTest, WritesToStandardOutputAndReadsStandardInputAsDash) {
    std::string input = stream(kSmall, 48, 5);
    writeAll(path("script.py"), "out = std.Cache(clip)");
    writeAll(path("in.y4m"), input);
    // This calls run() directly because runScript() would add out.y4m as the output.
    RunResult r = run({path("script.py"), path("in.y4m"), "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output must hold the stream and nothing else: one stray message there would corrupt
    // it for whatever reads the pipe. The frame count is therefore looked for on standard error.
    EXPECT_TRUE(r.out == input);
    EXPECT_NE(r.err.find("wrote 5 frames"), std::string::npos) << r.err;

    // Here the dash stands in the input position and in.y4m is connected as standard input, so the
    // runner has to read a stream for which it gets no name.
    r = run({path("script.py"), "-", path("out.y4m")}, path("in.y4m"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readAll(path("out.y4m")) == input);
}

TEST_F(QnrunTest, FramesFinishedOutOfOrderAreWrittenInOrder) {
    // Each of the 97 frames is 64 x 32 x 3 / 2 = 3072 bytes and has its own contents, so a single
    // pair written in the wrong order makes the files differ. With eight threads, many frames can
    // be in progress at once.
    std::string input = stream("YUV4MPEG2 W64 H32 F25:1 C420jpeg\n", 64 * 32 * 3 / 2, 97);
    RunResult r = runScript("out = std.Cache(clip)", input, {"--threads", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readAll(path("out.y4m")) == input);
}

TEST_F(QnrunTest, FrameRangeWritesOnlyThoseFrames) {
    std::vector<std::string> frames;
    std::string input = stream(kSmall, 48, 6, &frames);
    // Frame numbers count from 0 and both ends are included, so 2 to 4 writes three frames. The
    // header comes out unchanged.
    RunResult r = runScript("out = clip", input, {"--start", "2", "--end", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = kSmall;
    for (int f = 2; f <= 4; ++f)
        expected += "FRAME\n" + frames[size_t(f)];
    EXPECT_TRUE(readAll(path("out.y4m")) == expected);

    // Without --end the range runs to the last frame. Of six frames the last is number 5, so just
    // one is written.
    r = runScript("out = clip", input, {"--start", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readAll(path("out.y4m")) == kSmall + "FRAME\n" + frames[5]);

    struct Bad {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    // A range outside the clip exits with 1 and a reversed one with 2. The last case is both
    // reversed and beyond the six frames, and it must be reported as reversed, so that check has
    // to win. The --info cases show that the range is checked even when no frames are written.
    const Bad bad[] = {
        {{"--start", "6"}, 1, "does not lie within the output's 6 frames"},
        {{"--end", "6"}, 1, "does not lie within the output's 6 frames"},
        {{"--info", "--end", "6"}, 1, "does not lie within the output's 6 frames"},
        {{"--start", "3", "--end", "2"}, 2, "the frame range is reversed: --start 3 comes after --end 2"},
        {{"--info", "--start", "10", "--end", "5"}, 2, "the frame range is reversed"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.message);
        r = runScript("out = clip", input, b.args);
        EXPECT_EQ(r.status, b.status);
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
        // Nothing may reach standard output on a refusal, not even the description that --info
        // would print.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(QnrunTest, InfoDescribesTheOutput) {
    // The header gives 25:1, so the expected rate can only come from the filter: 60000 / 1001
    // rounds to 59.940. A frame is 32 luma and 2 x 16 chroma samples at two bytes each, 128 bytes.
    RunResult r = runScript("out = std.AssumeFPS(clip, fpsnum=60000, fpsden=1001)", stream("YUV4MPEG2 W8 H4 F25:1 C422p10\n", 128, 7),
                            {"--info"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line : {"Color family: YUV\n", "Bits: 10\n", "Subsampling W/H: 1/0 (log2; chroma 1/2 x 1/1)\n",
                             "Width: 8\n", "Height: 4\n", "Frames: 7\n", "FPS: 60000/1001 (59.940 fps)\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
    // Opening the file for reading serves as the existence test.
    EXPECT_FALSE(std::ifstream(path("out.y4m")).good()) << "--info writes no frames";

    // The subsampling line gives the chroma ratio, not only its exponents.
    const struct {
        // The two numbers are powers of two, so 1 means chroma at 1/2 and 0 means full size.
        // Greyscale and 4:4:4 both give 0/0, and only the text in brackets tells them apart. The
        // newline at the start of each expected string ties the match to the beginning of a line.
        Layout in;
        const char *line;
    } subsampling[] = {
        {{"YUV4MPEG2 W8 H4 F25:1 C420jpeg\n", 48}, "\nSubsampling W/H: 1/1 (log2; chroma 1/2 x 1/2)\n"},
        {{"YUV4MPEG2 W8 H4 F25:1 C440\n", 64}, "\nSubsampling W/H: 0/1 (log2; chroma 1/1 x 1/2)\n"},
        {{"YUV4MPEG2 W8 H4 F25:1 C444\n", 96}, "\nSubsampling W/H: 0/0 (log2; chroma 1/1 x 1/1)\n"},
        {{"YUV4MPEG2 W8 H4 F25:1 Cmono\n", 32}, "\nSubsampling W/H: 0/0 (log2; every plane full size)\n"},
    };
    for (const auto &c : subsampling) {
        r = runScript("out = clip", stream(c.in.header, c.in.frameBytes, 1), {"--info"});
        ASSERT_EQ(r.status, 0) << c.in.header << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.line << " in\n" << r.out;
    }
}

TEST_F(QnrunTest, OutputFrameRateReachesTheHeader) {
    // The rate is expected in lowest terms: 50/2 becomes F25:1. The compared prefix of 32
    // characters stops inside the colour space tag, so what follows is left open.
    RunResult r = runScript("out = std.AssumeFPS(clip, 50, 2)", stream(kSmall, 48, 2));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readAll(path("out.y4m")).substr(0, 32), "YUV4MPEG2 W8 H4 F25:1 Ip A1:1 C4");
    // 24000 and 1001 have no common factor, so this rate must appear unreduced and replace the
    // input's 25:1. The interlacing and aspect tags after it must still be the input's.
    r = runScript("out = std.AssumeFPS(clip, 24000, 1001)", stream(kSmall, 48, 2));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readAll(path("out.y4m")).substr(0, 34), "YUV4MPEG2 W8 H4 F24000:1001 Ip A1:");
}

struct Failure {
    const char *what;
    std::string script;
    std::string input;
    std::vector<std::string> args;
    // In these cases 2 goes with a command line qnrun cannot accept, and 1 with a script, filter
    // or stream that fails once the command line has been understood.
    int status;
    std::string message;  // expected in standard error; {dir} is the test directory
};

TEST_F(QnrunTest, EveryFailureHasItsMessageAndANonZeroExit) {
    // Three complete frames, numbered 0 to 2. Cutting three bytes off the end leaves 45 of the 48
    // in frame 2, while text added after the end is met where frame 3 would start.
    const std::string good = stream(kSmall, 48, 3);
    // Positions are line:column, both counted from 1. In the second line of the syntax case the
    // unclosed bracket is character 16, and in the misspelt argument case thsda starts at
    // character 25. Where a message ends in a newline, the match also proves that no suggestion or
    // other text follows it.
    const Failure cases[] = {
        {"script syntax", "a = 1\nout = std.Cache(clip", good, {}, 1, "{dir}/script.py:2:16: '(' is never closed"},
        {"unknown function", "out = qn.NoSuchFilter(clip)", good, {}, 1, "{dir}/script.py:1:7: unknown function qn.NoSuchFilter\n"},
        {"misspelt function", "out = qn.Analyze(clip)", good, {}, 1, "script.py:1:7: unknown function qn.Analyze; did you mean qn.Analyse?"},
        {"miscased function", "out = qn.degrain2(clip)", good, {}, 1, "unknown function qn.degrain2; did you mean qn.Degrain2?"},
        {"misspelt argument", "out = qn.Degrain2(clip, thsda=400)", good, {}, 1,
         "script.py:1:25: qn.Degrain2 has no argument 'thsda'; did you mean 'thsad'?"},
        {"two close arguments", "out = qn.Degrain2(clip, mvbw3=clip)", good, {}, 1,
         "has no argument 'mvbw3'; did you mean 'mvbw' or 'mvbw2'?"},
        {"far from every argument", "out = qn.Degrain2(clip, strength=2)", good, {}, 1, "has no argument 'strength'\n"},
        {"unknown namespace", "out = zz.Cache(clip)", good, {}, 1, "script.py:1:7: unknown function zz.Cache: no plugin has the namespace 'zz'"},
        {"bad argument", "out = std.Cache(clip, size='x')", good, {}, 1, "script.py:1:23: argument 'size' of std.Cache must be an integer, not a string"},
        {"filter error", "out = std.AssumeFPS(clip, fpsnum=0)", good, {}, 1, "script.py:1:7: AssumeFPS: invalid framerate specified"},
        {"output not a clip", "out = 3", good, {}, 1, "the output variable 'out' is an integer, not a clip"},
        {"output not writable", "out = std.BlankClip(clip, format=2000010)", good, {}, 1,
         "the output format RGB24 cannot be written as Y4M"},
        {"truncated stream", "out = clip", good.substr(0, good.size() - 3), {}, 1, "{dir}/in.y4m: frame 2 is truncated: 45 of 48 bytes"},
        {"malformed header", "out = clip", "YUV4MPEG2 W8 H4 Fx\nFRAME\n", {}, 1, "{dir}/in.y4m: frame rate 'x'"},
        {"malformed frame", "out = clip", good + "FRAMEgarbage\n", {}, 1, "{dir}/in.y4m: frame 3: malformed frame header"},
        {"not a stream", "out = clip", "RIFF....WAVE", {}, 1, "{dir}/in.y4m: not a YUV4MPEG2 stream"},
        {"empty stream", "out = clip", "", {}, 1, "{dir}/in.y4m: not a YUV4MPEG2 stream"},
        {"unsupported colour space", "out = clip", "YUV4MPEG2 W8 H4 F25:1 C411\n", {}, 1, "{dir}/in.y4m: unsupported colour space 'C411'"},
        {"unsupported depth", "out = clip", "YUV4MPEG2 W8 H4 F25:1 C420p32\n", {}, 1, "unsupported colour space 'C420p32'"},
        {"unknown option", "out = clip", good, {"--fast"}, 2, "unknown option '--fast'"},
        {"bad thread count", "out = clip", good, {"--threads", "many"}, 2, "--threads takes a whole number"},
    };
    for (const Failure &c : cases) {
        SCOPED_TRACE(c.what);
        // These are non-fatal checks, so one wrong message does not hide the results of the cases
        // after it.
        RunResult r = runScript(c.script, c.input, c.args);
        EXPECT_EQ(r.status, c.status);
        std::string message = c.message;
        // rfind with position 0 only matches at the start, which makes it a prefix test. The
        // marker is five characters long, so substr(5) keeps the rest, beginning with the slash.
        if (message.rfind("{dir}", 0) == 0)
            message = dir + message.substr(5);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
}

TEST_F(QnrunTest, FilesThatCannotBeOpened) {
    writeAll(path("script.py"), "out = clip");
    writeAll(path("in.y4m"), stream(kSmall, 48, 1));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The arguments are spelled out in full since several cases leave out a file or name one that
    // is not there. The path with /./ is a different string for the same file, so the runner
    // cannot pass by comparing names. The --plugin case adds to the plugin run() already gives,
    // and its failure must stop the run even though the first one loads.
    const Case cases[] = {
        {{path("none.py"), path("in.y4m"), path("out.y4m")}, "cannot read script '" + path("none.py") + "': No such file or directory"},
        {{dir, path("in.y4m"), path("out.y4m")}, "cannot read script '" + dir + "': Is a directory"},
        {{path("script.py"), path("none.y4m"), path("out.y4m")}, path("none.y4m") + ": cannot open: No such file"},
        {{path("script.py"), path("in.y4m"), path("no/out.y4m")}, "cannot open '" + path("no/out.y4m") + "' for writing"},
        {{"--plugin", path("none.so"), path("script.py"), path("in.y4m"), path("out.y4m")},
         "cannot load plugin '" + path("none.so") + "'"},
        {{path("script.py"), path("in.y4m"), dir + "/./in.y4m"}, "is the input file"},
        {{path("script.py"), path("in.y4m")}, "expected SCRIPT INPUT OUTPUT"},
        {{path("script.py"), path("in.y4m"), path("out.y4m"), "--end"}, "--end needs a number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        RunResult r = run(c.args);
        EXPECT_NE(r.status, 0);
        // A crash would satisfy the check for a non-zero status, so it is excluded separately.
        EXPECT_NE(r.status, -1) << "crashed";
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A file's size and modification time, which every write moves: a check that a
// large file was left alone without reading it.
std::string writeStamp(const std::string &file) {
    // stat follows symbolic links, so the stamp is that of the file a link leads to. A file that
    // cannot be examined gives the word none, which differs from any real stamp.
    struct stat st {};
    if (stat(file.c_str(), &st) != 0)
        return "none";
    // Nanoseconds are printed without leading zeros, so the text is no decimal time and is fit
    // only for comparing for equality.
    return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// No pair among the input (a path or standard input), the output (a path or
// standard output) and the properties file may be one file, however it is
// reached, nor may an output be the script or a loaded plugin; a refused or
// failed run leaves every file byte for byte as it was, the script and the
// plugin (a copy, p.so) included.
TEST_F(QnrunTest, NoFileIsDestroyedByARunThatIsRefusedOrFails) {
    // Large enough for Analyse, which fails on the first frame without field parity.
    const std::string input = stream("YUV4MPEG2 W64 H64 F25:1 C420jpeg\n", 6144, 3), output = stream(kSmall, 48, 1),
                      props = "frame 0: kept\n";
    // The common start of the command lines below, ending in a space so that arguments can follow
    // directly. Both paths are quoted for the shell.
    const std::string q = quote(QN_RUNNER_PATH) + " --plugin " + quote(QN_PLUGIN_PATH) + " ";
    // Writes e.py, a script that loads the file name and passes its clip on.
    auto loads = [&](const std::string &name) {
        // Inside double quotes the shell leaves the backslash and n alone, and printf turns them
        // into a newline; the single quotes reach the script as they are. The plugin's path is
        // absolute, and the closing && starts qnrun only if e.py was written.
        return "printf \"core.std.LoadPlugin('" + path(name) + "')\\nout = clip\\n\" > e.py && ";
    };
    struct Case {
        const char *what;
        // The line may create links or scripts before it calls qnrun. Names in it are relative, so
        // they only work when the shell starts in the test directory.
        std::string line;  // run in the test directory
        // An empty message is found in any text, so for those cases the exit status and the
        // unchanged files are the whole check.
        std::string message;
    };
    // Redirections onto files that must survive use >> or <>, because a plain > would have the
    // shell empty the file before qnrun starts. The input has frames 0 to 2, so --start 3 is a
    // range failure that comes after the input has been opened and the script run.
    const Case cases[] = {
        {"standard input is the output", q + "s.py - o.y4m < o.y4m",
         "qnrun: the output 'o.y4m' is the file on standard input, which it would destroy"},
        {"standard input, opened for both, is the output", q + "s.py - o.y4m 0<>o.y4m", "is the file on standard input"},
        {"the properties file is the input", q + "--props-file in.y4m s.py in.y4m o.y4m",
         "qnrun: the properties file 'in.y4m' is the input file, which it would destroy"},
        {"the properties file is standard input", q + "--props-file p.txt s.py - o.y4m < p.txt",
         "the properties file 'p.txt' is the file on standard input"},
        {"the properties file is the output", q + "--props-file o.y4m s.py in.y4m o.y4m",
         "qnrun: the properties file 'o.y4m' is the output file (o.y4m); name another file for --props-file"},
        {"the properties file is standard output", q + "--props-file p.txt s.py in.y4m - >> p.txt",
         "the properties file 'p.txt' is the output file (standard output)"},
        {"a hard link to the input", "ln in.y4m hard.y4m && " + q + "s.py in.y4m hard.y4m", "is the input file"},
        {"a symbolic link to the output", "ln -s o.y4m sym.txt && " + q + "--props-file sym.txt s.py in.y4m o.y4m",
         "is the output file"},
        {"a descriptor of the input", q + "--props-file /proc/self/fd/5 s.py in.y4m o.y4m 5<in.y4m", "is the input file"},
        {"/dev/stdin is the input", q + "--props-file /dev/stdin s.py in.y4m o.y4m < in.y4m", "is the input file"},
        {"standard output appends to the input", q + "s.py in.y4m - >> in.y4m",
         "qnrun: standard output is the input file, which it would destroy"},
        {"standard output is opened on the input", q + "s.py in.y4m - 1<>in.y4m", "standard output is the input file"},
        {"standard output is standard input", q + "s.py - - < in.y4m >> in.y4m",
         "qnrun: standard output is the file on standard input"},
        {"the properties file has no directory", q + "--props-file no/p.txt s.py in.y4m o.y4m",
         "qnrun: cannot open 'no/p.txt' for writing: No such file or directory"},
        {"the properties file is under a file", q + "--props-file in.y4m/p.txt s.py in.y4m o.y4m",
         "qnrun: cannot open 'in.y4m/p.txt' for writing: Not a directory"},
        {"a filter refuses its arguments", "echo 'out = std.AssumeFPS(clip, fpsnum=0)' > e.py && " + q +
                                               "--props-file p.txt e.py in.y4m o.y4m",
         "AssumeFPS: invalid framerate specified"},
        {"the first frame fails", "echo 'out = qn.Analyse(qn.Super(clip), fields=True)' > e.py && " + q +
                                      "--props-file p.txt e.py in.y4m o.y4m",
         "Analyse: _Field property not found in input frame"},
        {"the range lies outside", q + "--props-file p.txt --start 3 s.py in.y4m o.y4m", "does not lie within"},
        {"no input", q + "--props-file p.txt s.py none.y4m o.y4m", "none.y4m: cannot open: No such file or directory"},
        {"no input, new files", q + "--props-file new.txt s.py none.y4m new.y4m", "none.y4m: cannot open"},
        {"one new file twice", q + "--props-file new.y4m s.py in.y4m ./new.y4m", "is the output file"},
        {"no input, and the output is its path", q + "s.py new.y4m new.y4m",
         "new.y4m: cannot open: No such file or directory"},
        {"a dangling link as the output", "ln -s new.y4m link.y4m && " + q + "--start 3 s.py in.y4m link.y4m",
         "does not lie within"},
        {"a dangling link as the properties file", "ln -s new.txt link.txt && " + q + "--props-file link.txt --start 3 s.py in.y4m o.y4m",
         "does not lie within"},
        {"the output is the script", q + "s.py in.y4m s.py", "qnrun: the output 's.py' is the script, which it would destroy"},
        {"a symbolic link to the script", "ln -s s.py sym.txt && " + q + "s.py in.y4m sym.txt",
         "the output 'sym.txt' is the script"},
        {"the properties file is the script", q + "--props-file s.py s.py in.y4m o.y4m",
         "qnrun: the properties file 's.py' is the script, which it would destroy"},
        {"standard output appends to the script", q + "s.py in.y4m - >> s.py",
         "qnrun: standard output is the script, which it would destroy"},
        {"what --info prints appends to the input", q + "--info s.py in.y4m >> in.y4m",
         "qnrun: standard output is the input file, which it would destroy"},
        {"what --info prints appends to the script", q + "--info s.py in.y4m >> s.py",
         "qnrun: standard output is the script, which it would destroy"},
        {"the output is the plugin", q + "--plugin ./p.so s.py in.y4m p.so",
         "qnrun: the output 'p.so' is the plugin './p.so', which it would destroy"},
        {"the properties file is the plugin", q + "--plugin ./p.so --props-file p.so s.py in.y4m new.y4m",
         "qnrun: the properties file 'p.so' is the plugin './p.so', which it would destroy"},
        {"standard output is opened on the plugin", q + "--plugin ./p.so s.py in.y4m - 1<>p.so",
         "qnrun: standard output is the plugin './p.so'"},
        // The copy does not serve, as the plugin qnrun loaded does, but stays mapped.
        {"the output is a copy the script loads", loads("p.so") + q + "e.py in.y4m p.so",
         "qnrun: the output 'p.so' is the plugin '" + path("p.so") + "', which it would destroy"},
        {"the properties file is a copy the script loads", loads("p.so") + q + "--props-file p.so e.py in.y4m new.y4m",
         "qnrun: the properties file 'p.so' is the plugin '" + path("p.so") + "', which it would destroy"},
        {"what --info prints appends to a copy the script loads", loads("p.so") + q + "--info e.py in.y4m >> p.so",
         "qnrun: standard output is the plugin '" + path("p.so") + "', which it would destroy"},
        // Every message would land in the file, so these say nothing.
        {"standard error appends to the input", q + "s.py in.y4m o.y4m 2>>in.y4m", ""},
        {"standard error takes the properties into the output", q + "--props s.py in.y4m o.y4m 2>>o.y4m", ""},
        {"standard error is standard output", q + "s.py in.y4m - >>o.y4m 2>&1", ""},
        {"standard error appends to the properties file", "echo 'out = qn.Nope(clip)' > e.py && " + q +
                                                              "--props-file p.txt e.py in.y4m o.y4m 2>>p.txt",
         ""},
        {"standard error is opened on the properties file", q + "--props-file p.txt s.py in.y4m o.y4m 2<>p.txt", ""},
        {"standard error appends to the plugin", q + "--plugin ./p.so s.py in.y4m o.y4m 2>>p.so", ""},
        // A plugin the script loads is compared before it is loaded, which may warn.
        {"standard error is opened on a plugin the script loads", loads("p.so") + q + "e.py in.y4m o.y4m 2<>p.so", ""},
        {"standard error appends to a plugin the script loads", loads("p.so") + q + "e.py in.y4m o.y4m 2>>p.so", ""},
        {"standard error appends to a link to a plugin the script loads",
         "ln -s p.so sym.txt && " + loads("p.so") + q + "e.py in.y4m o.y4m 2>>sym.txt", ""},
        {"the script loads a link to the plugin standard error appends to",
         "ln -s p.so sym.txt && " + loads("sym.txt") + q + "e.py in.y4m o.y4m 2>>p.so", ""},
    };
    const std::string script = "out = std.Cache(clip)\n";
    // The plugin is copied once, outside the loop, and watched through its stamp, while the small
    // files are rewritten and compared in full for each case.
    writeAll(path("p.so"), readAll(QN_PLUGIN_PATH));
    std::string plugin = writeStamp(path("p.so"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the same contents, so damage done in one case is not reported
        // again in the next.
        writeAll(path("s.py"), script);
        writeAll(path("in.y4m"), input);
        writeAll(path("o.y4m"), output);
        writeAll(path("p.txt"), props);
        RunResult r = shellIn(scratch, c.line);
        // The exact status also rules out a run that was killed, and one that fails as a usage
        // error.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(readAll(path("in.y4m")) == input) << "the input was changed";
        EXPECT_TRUE(readAll(path("o.y4m")) == output) << "the output was changed";
        EXPECT_EQ(readAll(path("p.txt")), props);
        EXPECT_EQ(readAll(path("s.py")), script) << "the script was changed";
        // After a change the copy is restored and its stamp taken again, because the restoring
        // write itself moves the modification time. With the old stamp each later case would fail
        // too.
        if (writeStamp(path("p.so")) != plugin) {
            ADD_FAILURE() << "the plugin was changed";
            writeAll(path("p.so"), readAll(QN_PLUGIN_PATH));  // for the next case
            plugin = writeStamp(path("p.so"));
        }
        // access follows links, so in the dangling link cases the link does not count as a
        // leftover; only a target that the run created does.
        for (const char *made : {"new.y4m", "new.txt"})
            EXPECT_NE(access(path(made).c_str(), F_OK), 0) << made << " was left behind";
        // Links must go before the next case, since ln refuses a name that exists and several
        // cases use sym.txt. The -f option makes rm accept the names a case did not create.
        shellIn(scratch, "rm -f hard.y4m sym.txt link.y4m link.txt new.y4m new.txt");
    }

    // Files that are not regular may be both, and a refusal never touches a good run.
    writeAll(path("s.py"), "out = std.Cache(clip)\n");
    // Both outputs are the same device here, which the rule for regular files would refuse.
    // Nothing stored can be lost in it, so the run must succeed.
    RunResult r = shellIn(scratch, q + "--props-file /dev/null s.py in.y4m /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    // in.y4m and the old o.y4m and p.txt are left from the last case of the loop. This run has no
    // reason to be refused, so the one old frame in o.y4m must give way to the three of the input.
    r = shellIn(scratch, q + "--props-file p.txt s.py in.y4m o.y4m");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readAll(path("o.y4m")) == input);
    EXPECT_EQ(readAll(path("p.txt")).substr(0, 9), "frame 0: ");
}

// A frame that fails while frames are being written must stop the run with the
// filter's message, not hang or crash. Analyse with fields needs a parity that
// this input does not give.
TEST_F(QnrunTest, AFrameErrorStopsTheRunWithTheFiltersMessage) {
    std::string script = "sup = qn.Super(clip)\nout = qn.Analyse(sup, fields=True)\n";
    // Every frame lacks the property, so with four threads several may fail at about the same
    // time. Which of them is reported is not fixed, and the check below matches the message only
    // up to the frame number.
    RunResult r = runScript(script, stream("YUV4MPEG2 W64 H64 F25:1 C420jpeg\n", 64 * 64 * 3 / 2, 4), {"--threads", "4"});
    // This has to come before the status check: a missing function also ends the run with 1, and
    // would otherwise show up as a wrong message instead of a skipped test.
    if (r.err.find("unknown function qn.") != std::string::npos)
        GTEST_SKIP() << "the plugin does not offer Super and Analyse yet";
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qnrun: frame "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Analyse: _Field property not found in input frame"), std::string::npos) << r.err;
}

TEST_F(QnrunTest, VersionAndListNeedNoScript) {
    // run() still puts --plugin in front, so both options have to work alongside it.
    RunResult r = run({"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The name must open the output, with nothing printed ahead of it.
    EXPECT_EQ(r.out.rfind("qnrun ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find('.'), std::string::npos) << "a version number: " << r.out;

    r = run({"--list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("std.AssumeFPS(clip:clip;"), std::string::npos) << r.out;
    // The newline in front requires the entry to start a line, so a longer name that merely ends
    // the same way does not match. The argument names and types are part of the match, and a
    // change to this signature has to be repeated here.
    EXPECT_NE(r.out.find("\nqn.Degrain1(clip:clip;super:clip;mvbw:clip;mvfw:clip;thsad:int:opt;"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nqn.GlomoStabilise("), std::string::npos);

    // No script.py exists in this test, and the status is that of a usage error, so the extra
    // argument is refused for being there and not for being unreadable.
    r = run({"--list", path("script.py")});
    EXPECT_EQ(r.status, 2);
    // With --list a second plugin that cannot be loaded must still fail the run instead of being
    // left out of the listing.
    r = run({"--list", "--plugin", path("none.so")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot load plugin"), std::string::npos) << r.err;
}

// A script written for a host that loads nothing by itself loads the plugin
// with LoadPlugin; under qnrun, which has loaded it, that is no error.
TEST_F(QnrunTest, LoadingTheLoadedPluginAgainIsSilent) {
    // The path stands between single quotes in the script, so it must not contain one. Functions
    // are reached through core here, where the other scripts mostly use the bare namespace.
    const std::string script = std::string("core.std.LoadPlugin(path='") + QN_PLUGIN_PATH + "')\nout = core.qn.Finest(core.qn.Super(clip))\n";
    // One 16 x 16 frame takes 256 + 2 x 64 = 384 bytes. --info is enough to show that the script
    // ran to its end and produced a clip, without writing an output.
    RunResult r = runScript(script, stream("YUV4MPEG2 W16 H16 F25:1 C420jpeg\n", 384, 1), {"--info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Format: YUV420P8"), std::string::npos) << r.out;
}

// A reader that stops early (head, a player closed) ends the run the way it
// ends any pipe writer: by SIGPIPE, with nothing on standard error.
TEST_F(QnrunTest, AClosedOutputPipeEndsTheRunQuietly) {
    writeAll(path("script.py"), "out = clip");
    // 200 frames of 6144 bytes come to over 1.2 million bytes, far more than a pipe normally
    // holds, so qnrun is still writing when head leaves after 100 bytes. A short stream could fit
    // in the pipe and end normally.
    writeAll(path("in.y4m"), stream("YUV4MPEG2 W64 H64 F25:1 C420jpeg\n", 6144, 200));
    // PIPESTATUS is a bash array, so plain sh would not do. Its first entry is the status of
    // qnrun; the pipeline's own status would be that of head. Standard error goes to a file, apart
    // from anything bash reports.
    const std::string cmd = std::string("'") + QN_RUNNER_PATH + "' --plugin '" + QN_PLUGIN_PATH + "' '" + path("script.py") +
                            "' '" + path("in.y4m") + "' - 2>'" + path("err.txt") + "' | head -c 100 >/dev/null; echo ${PIPESTATUS[0]}";
    RunResult r = spawn("/bin/bash", {"-c", cmd}, scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    // The shell reports death by a signal as 128 plus its number, and SIGPIPE is 13. An ordinary
    // error exit after a failed write would give a different number.
    EXPECT_EQ(r.out, "141\n");
    EXPECT_EQ(readAll(path("err.txt")), "");
}

} // namespace
