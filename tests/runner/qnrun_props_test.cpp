// qnrun --props: the properties of each written frame, one line a frame, on
// standard error or in a file, while the picture goes where it always goes.
#include <gtest/gtest.h>

#include "spawn.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qn::runtest;

// Runs the real programs as child processes and judges them by exit status, standard output,
// standard error and the files they leave. The sample clip program writes Y4M input into a scratch
// directory, run() stores a script beside it and starts qnrun with the plugin, and linesOf splits
// the text for comparison. Arguments handed to run() must end with the input and the output,
// because the script path is put in front of those two.
class QnrunPropsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(scratch.path.empty()); }

    // The clean sample clip of the given size and seed.
    std::string clip(int width, int height, int frames, int seed) {
        // Named by the seed alone, so a second clip with the same seed overwrites the first.
        // Callers work with the returned bytes, not with this file.
        std::string name = "c" + std::to_string(seed) + ".y4m";
        RunResult r = spawn(QN_SAMPLECLIP_PATH,
                            {"--width", std::to_string(width), "--height", std::to_string(height), "--frames",
                             std::to_string(frames), "--seed", std::to_string(seed), scratch / name, "/dev/null"},
                            scratch);
        // An ASSERT cannot be used here, as it needs a function that returns void.
        EXPECT_EQ(r.status, 0) << r.err;
        return readAll(scratch / name);
    }

    RunResult run(const std::string &script, std::vector<std::string> args) {
        writeAll(scratch / "s.py", script);
        args.insert(args.begin(), {"--plugin", QN_PLUGIN_PATH});
        // For example {"--props", in, out} becomes --plugin, its path, --props, s.py, in, out. The
        // bare --props is then followed by the script, so keys can only be given to it after an
        // equals sign.
        args.insert(args.end() - 2, scratch / "s.py");
        return spawn(QN_RUNNER_PATH, args, scratch);
    }

    ScratchDir scratch;
};

// The newline that ends the last line does not add an empty entry, and empty text gives no lines.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The two detections are nested, one on the vectors made with isb=False and one on those with
// isb=True, so every output frame carries both flags.
const char kSceneChanges[] =
    "sup = qn.Super(clip)\n"
    "fw = qn.Analyse(sup, isb=False)\n"
    "bw = qn.Analyse(sup, isb=True)\n"
    "out = qn.SCDetection(qn.SCDetection(clip, fw), bw)\n";

TEST_F(QnrunPropsTest, SceneChangeFlagsMarkTheCut) {
    // Two unrelated pictures, cut between frames 9 and 10.
    std::string a = clip(96, 64, 10, 5), b = clip(96, 64, 10, 9);
    // A Y4M stream has one header line, so that of the second clip is cut off and its frames
    // follow directly. Both clips must have the same size for this to work.
    writeAll(scratch / "cut.y4m", a + b.substr(b.find('\n') + 1));
    // The run without --props gives the reference picture for all the cases below.
    RunResult plain = run(kSceneChanges, {"--threads", "4", scratch / "cut.y4m", "-"});
    ASSERT_EQ(plain.status, 0) << plain.err;

    const std::string keys = "--props=_SceneChangePrev,_SceneChangeNext";
    struct Case {
        std::vector<std::string> options;
        int first, last;
        bool toFile;
    };
    // The last two cases give the same options in either order and expect the same result.
    const Case cases[] = {
        {{keys}, 0, 19, false},
        {{keys, "--start", "8", "--end", "11"}, 8, 11, false},  // the lines carry the output's frame numbers
        {{keys, "--props-file", scratch / "props.txt"}, 0, 19, true},
        {{"--props-file", scratch / "props.txt", keys}, 0, 19, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options.back());
        // Removes the file of an earlier case, so that its lines cannot stand in for ones this run
        // failed to write.
        std::remove((scratch / "props.txt").c_str());
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--threads", "4", scratch / "cut.y4m", "-"});
        RunResult r = run(kSceneChanges, args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The picture still goes to standard output, as without --props.
        size_t headerLen = plain.out.find('\n') + 1, frameLen = 6 + 96 * 64 * 3 / 2;
        // Each frame takes 6 bytes for its FRAME line and 9216 for 4:2:0 samples, 9222 in all.
        // With --start 8 the expected picture therefore begins 8 * 9222 = 73776 bytes after the
        // header.
        EXPECT_TRUE(r.out == plain.out.substr(0, headerLen) +
                                 plain.out.substr(headerLen + size_t(c.first) * frameLen,
                                                  size_t(c.last - c.first + 1) * frameLen));
        std::vector<std::string> lines = linesOf(c.toFile ? readAll(scratch / "props.txt") : r.err);
        std::vector<std::string> expected;
        // Besides the cut, the clip's own ends are flagged: frame 0 has nothing before it and
        // frame 19 nothing after it. In the range 8 to 11, frames 8 and 11 stay 0, so the ends of
        // the range do not count as ends of the clip.
        for (int n = c.first; n <= c.last; ++n)
            expected.push_back("frame " + std::to_string(n) + ": _SceneChangePrev=" + (n == 0 || n == 10 ? "1" : "0") +
                               " _SceneChangeNext=" + (n == 9 || n == 19 ? "1" : "0"));
        // The summary shares standard error with the property lines. What follows " in " varies
        // from run to run, so it is copied from the actual line and just the frame count is
        // checked.
        if (!c.toFile)
            expected.push_back("qnrun: wrote " + std::to_string(c.last - c.first + 1) + " frames" +
                               lines.back().substr(lines.back().find(" in ")));
        EXPECT_EQ(lines, expected);
        if (c.toFile) {
            // Standard error has to begin with the summary, which shows that no property line went
            // there as well.
            EXPECT_EQ(r.err.substr(0, 13), "qnrun: wrote ") << r.err;
        }
    }
}

TEST_F(QnrunPropsTest, GlobalMotionValuesAreNumbersOnEveryFrame) {
    writeAll(scratch / "in.y4m", clip(320, 192, 6, 5));  // large enough for the estimate to find the pan
    RunResult r = run("out = qn.GlomoEstimate(clip)\n", {"--props", scratch / "in.y4m", "/dev/null"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = linesOf(r.err);
    // Six frames and the summary line.
    ASSERT_EQ(lines.size(), 7u) << r.err;
    for (int n = 0; n < 6; ++n) {
        SCOPED_TRACE(lines[size_t(n)]);
        // Splitting at white space works because no value of these frames contains any.
        std::istringstream in(lines[size_t(n)]);
        std::string word, key;
        in >> word >> key;
        EXPECT_EQ(word + " " + key, "frame " + std::to_string(n) + ":");
        // Every key of the frame, in bytewise order.
        std::vector<std::string> keys;
        std::vector<double> glomo;
        while (in >> word) {
            keys.push_back(word.substr(0, word.find('=')));
            if (word.rfind("Glomo_", 0) == 0) {
                std::string value = word.substr(word.find('=') + 1);
                char *end = nullptr;
                // Values are collected in the order of the keys, so the indexes 0 to 3 used below
                // are dx, dy, rot and zoom.
                glomo.push_back(std::strtod(value.c_str(), &end));
                EXPECT_EQ(*end, '\0') << value;
                EXPECT_NE(value.find('.'), std::string::npos) << "a float shown as an integer";
            }
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"Glomo_dx", "Glomo_dy", "Glomo_rot", "Glomo_zoom", "_DurationDen",
                                                  "_DurationNum", "_FieldBased", "_SARDen", "_SARNum"}));
        ASSERT_EQ(glomo.size(), 4u);
        // The clip pans by about 0.6 samples a frame and 0.27 down, with no zoom or turn.
        if (n > 0) {
            // The bounds lie well below the real pan, so the estimate may be rough but must find
            // the direction.
            EXPECT_GT(glomo[0], 0.2);
            EXPECT_GT(glomo[1], 0.02);
        } else {
            // The first frame has no earlier one to be compared with, so its motion is exactly
            // zero.
            EXPECT_EQ(glomo[0], 0.0);
            EXPECT_EQ(glomo[1], 0.0);
        }
        EXPECT_EQ(glomo[2], 0.0);
        EXPECT_EQ(glomo[3], 1.0);
    }
}

TEST_F(QnrunPropsTest, AnEmptyKeyListOrAnUnwritablePathIsRefused) {
    writeAll(scratch / "in.y4m", clip(16, 16, 2, 1));
    // A lone comma separates no keys at all. It is refused as a wrong command line with status 2,
    // while the failures to open or write below give 1.
    RunResult r = run("out = clip\n", {"--props=,", scratch / "in.y4m", "/dev/null"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("qnrun: --props= needs keys, as in --props=_SceneChangePrev,Glomo_dx"), std::string::npos) << r.err;
    r = run("out = clip\n", {"--props-file", scratch / "no/such/dir", scratch / "in.y4m", "/dev/null"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qnrun: cannot open '" + scratch / "no/such/dir" + "' for writing: No such file or directory"),
              std::string::npos)
        << r.err;
    // /dev/full can be opened but fails on writing, so this gets past the open error above and
    // reaches the one for writing.
    r = run("out = clip\n", {"--props-file", "/dev/full", scratch / "in.y4m", "/dev/null"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qnrun: cannot write the properties to '/dev/full': No space left on device"), std::string::npos)
        << r.err;
}

} // namespace
