// qnrun on a piped input: read as the output asks for it, the same bytes as a
// run on the file, and a clear error when a filter looks back past the window.
#include <gtest/gtest.h>

#include "spawn.h"

#include <poll.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qn::runtest;

// Degrain over three frames each way: the deepest look back and ahead we offer.
const char kDenoise[] =
    "sup = qn.Super(clip, pel=2)\n"
    "b1 = qn.Analyse(sup, isb=True, delta=1)\n"
    "f1 = qn.Analyse(sup, isb=False, delta=1)\n"
    "b2 = qn.Analyse(sup, isb=True, delta=2)\n"
    "f2 = qn.Analyse(sup, isb=False, delta=2)\n"
    "b3 = qn.Analyse(sup, isb=True, delta=3)\n"
    "f3 = qn.Analyse(sup, isb=False, delta=3)\n"
    "out = qn.Degrain3(clip, sup, b1, f1, b2, f2, b3, f3, thsad=400)\n";

const char kFrames[] = "30";
const int kFrameBytes = 96 * 64 * 3 / 2;

std::string quote(const std::string &s) { return "'" + s + "'"; }

class QnrunStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        writeAll(scratch / "s.py", kDenoise);
    }

    std::string sampleclip(const std::string &clean, const std::string &noisy) const {
        return quote(QN_SAMPLECLIP_PATH) + " --width 96 --height 64 --frames " + kFrames + " --seed 5 " + clean + " " +
               noisy;
    }

    std::string qnrun(const std::string &args) const {
        return quote(QN_RUNNER_PATH) + " --plugin " + quote(QN_PLUGIN_PATH) + " " + args + " " + quote(scratch / "s.py");
    }

    // Runs a shell pipeline in the scratch directory.
    RunResult shell(const std::string &line) { return spawn("/bin/sh", {"-c", "cd " + quote(scratch.path) + " && " + line}, scratch); }

    ScratchDir scratch;
};

TEST_F(QnrunStreamTest, APipeGivesTheBytesOfTheFileRun) {
    RunResult r = shell(sampleclip("clean.y4m", "noisy.y4m"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = shell(qnrun("--threads 4") + " noisy.y4m file.y4m");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = readAll(scratch / "file.y4m");
    ASSERT_GT(file.size(), size_t(kFrameBytes) * 30);

    struct Case {
        const char *options;
        size_t skip;  // frames of the file run before the ones expected
        size_t frames;
    };
    const Case cases[] = {
        {"--threads 1", 0, 30}, {"--threads 3", 0, 30}, {"--threads 8", 0, 30},
        {"--threads 5 --start 27", 27, 3},  // the end of the input is found before any frame is written
        {"--threads 2 --end 4", 0, 5},     // the run ends long before the input
    };
    const size_t headerLen = file.find('\n') + 1, frameLen = 6 + size_t(kFrameBytes);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        // The generator writes straight into the pipe, and the output leaves through one.
        r = shell(sampleclip("/dev/null", "/dev/stdout") + " | (" + qnrun(c.options) + " - - ; echo $? > status) | cat > pipe.y4m");
        EXPECT_EQ(readAll(scratch / "status"), "0\n") << r.err;
        std::string expected = file.substr(0, headerLen) + file.substr(headerLen + c.skip * frameLen, c.frames * frameLen);
        EXPECT_TRUE(readAll(scratch / "pipe.y4m") == expected) << "the piped run differs from the file run";
    }

    r = shell("cat noisy.y4m | " + qnrun("--info") + " -");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Frames: 30\n"), std::string::npos) << r.out;

    r = shell("cat noisy.y4m | " + qnrun("--start 30") + " - -");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("frame range 30..29 does not lie within the output's 30 frames"), std::string::npos) << r.err;
}

TEST_F(QnrunStreamTest, LookingBackPastTheWindowNamesTheWindowAndItsOption) {
    RunResult r = shell(sampleclip("/dev/null", "/dev/stdout") + " | " + qnrun("--threads 2 --window 2") + " - - >/dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("further back than the input window of 2 frames; widen it with --window N"), std::string::npos)
        << r.err;
    r = shell("printf 'YUV4MPEG2 W8 H4 F25:1 C420jpeg\\nFRAME\\n123' | " + qnrun("") + " - - >/dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("frame 0 is truncated: 3 of 48 bytes"), std::string::npos) << r.err;
    r = shell(": | " + qnrun("") + " - - >/dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("-: the stream is empty"), std::string::npos) << r.err;
}

// Writes input to fd, all of it.
bool writeAllTo(int fd, const std::string &data) {
    for (size_t done = 0; done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

TEST_F(QnrunStreamTest, TheFirstFrameLeavesBeforeTheInputEnds) {
    RunResult r = shell(sampleclip("clean.y4m", "noisy.y4m"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string input = readAll(scratch / "noisy.y4m");
    const size_t headerLen = input.find('\n') + 1, frameLen = 6 + size_t(kFrameBytes);
    const size_t firstPart = headerLen + 10 * frameLen;  // the rest is held back until a frame has come out

    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::string plugin = QN_PLUGIN_PATH, script = scratch / "s.py", threads = "--threads", one = "1", dash = "-";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        int err = open("/dev/null", O_WRONLY);
        dup2(err, 2);
        execl(QN_RUNNER_PATH, QN_RUNNER_PATH, "--plugin", plugin.c_str(), threads.c_str(), one.c_str(), script.c_str(),
              dash.c_str(), dash.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(writeAllTo(in[1], input.substr(0, firstPart)));

    std::string got;
    const size_t firstFrame = headerLen + frameLen;
    bool timedOut = false;
    while (got.size() < firstFrame) {
        pollfd pfd{out[0], POLLIN, 0};
        if (poll(&pfd, 1, 60000) <= 0) {  // only a hung run comes here
            timedOut = true;
            break;
        }
        char buf[65536];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    EXPECT_FALSE(timedOut) << "no output frame while the input was still open";
    EXPECT_GE(got.size(), firstFrame);

    // The rest goes in from a thread, as the output pipe must be drained meanwhile.
    std::thread feeder([&] {
        writeAllTo(in[1], input.substr(firstPart));
        close(in[1]);
    });
    char buf[65536];
    ssize_t n;
    while (!timedOut && (n = read(out[0], buf, sizeof buf)) > 0)
        got.append(buf, size_t(n));
    close(out[0]);
    if (timedOut)
        kill(pid, SIGKILL);
    feeder.join();
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(got.size(), headerLen + 30 * frameLen);
}

} // namespace
