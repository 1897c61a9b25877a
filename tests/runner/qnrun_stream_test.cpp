// qnrun on a piped input: the same bytes as a run on the file, for filters that
// read the clip's length as they are set up and for those that look far back;
// the same messages for broken streams; the copy kept in TMPDIR, never left
// behind, and a clear message when it does not fit.
#include <gtest/gtest.h>

#include "spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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

const char kStabilise[] = "out = qn.GlomoStabilise(clip, qn.GlomoEstimate(clip), fitlast=150)\n";

#define QN_VECTORS "sup = qn.Super(clip)\nbw = qn.Analyse(sup, isb=True)\nfw = qn.Analyse(sup, isb=False)\n"

// Frames of a 4:2:0 stream.
size_t framesOf(const std::string &y4m) {
    size_t headerLen = y4m.find('\n') + 1;
    size_t w = std::stoul(y4m.substr(y4m.find(" W") + 2)), h = std::stoul(y4m.substr(y4m.find(" H") + 2));
    return (y4m.size() - headerLen) / (6 + w * h * 3 / 2);
}

class QnrunStreamTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(scratch.path.empty()); }

    // The noisy sample clip (4:2:0) as in.y4m.
    void makeClip(int frames, int width = 96, int height = 64) {
        RunResult r = shell(quote(QN_SAMPLECLIP_PATH) + " --width " + std::to_string(width) + " --height " +
                            std::to_string(height) + " --seed 5 --frames " + std::to_string(frames) + " /dev/null in.y4m");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::string qnrun(const std::string &args) const {
        return quote(QN_RUNNER_PATH) + " --plugin " + quote(QN_PLUGIN_PATH) + " " + args + " s.py";
    }

    // Runs a shell pipeline in the scratch directory.
    RunResult shell(const std::string &line) { return shellIn(scratch, line); }

    ScratchDir scratch;
};

TEST_F(QnrunStreamTest, APipeGivesTheBytesOfTheFileRun) {
    struct Case {
        const char *what;
        const char *script;
        int inFrames, width, height;
        const char *options;
        size_t outFrames;
    };
    const Case cases[] = {
        {"Degrain3", kDenoise, 30, 96, 64, "", 30},
        {"Degrain3 from near the end", kDenoise, 30, 96, 64, "--start 27", 3},
        {"Degrain3, ending long before the input", kDenoise, 30, 96, 64, "--end 4", 5},
        // The rate check reads the clip's length as the filter is set up.
        {"FlowFPS over 16 times the rate", QN_VECTORS "out = qn.FlowFPS(clip, sup, bw, fw, num=481)\n", 10, 96, 64, "", 145},
        {"BlockFPS over 16 times the rate", QN_VECTORS "out = qn.BlockFPS(clip, sup, bw, fw, num=481)\n", 10, 96, 64, "", 145},
        // The fit reaches 150 frames back and ahead, from the clip's length; at
        // this size the estimate finds the pan, so the output moves.
        {"GlomoStabilise fitlast=150", kStabilise, 200, 160, 96, "", 200},
        {"GlomoStabilise with --window", kStabilise, 200, 160, 96, "--window 1000", 200},
        // Few output frames, each far into the input.
        {"FlowFPS to a tenth of a frame a second", QN_VECTORS "out = qn.FlowFPS(clip, sup, bw, fw, num=1, den=10)\n", 400, 96,
         64, "", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(scratch / "s.py", c.script);
        makeClip(c.inFrames, c.width, c.height);
        RunResult r = shell(qnrun(std::string("--threads 1 ") + c.options) + " in.y4m file.y4m");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string file = readAll(scratch / "file.y4m");
        ASSERT_EQ(framesOf(file), c.outFrames);
        for (const char *threads : {"1", "8"}) {
            SCOPED_TRACE(std::string("--threads ") + threads);
            std::string options = std::string("--threads ") + threads + " " + c.options;
            r = shell(qnrun(options) + " in.y4m file8.y4m");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(shell("cmp file.y4m file8.y4m").status, 0) << "the file run depends on the thread count";
            // In through a pipe and out through one.
            r = shell("cat in.y4m | (" + qnrun(options) + " - - ; echo $? > status) | cat > pipe.y4m");
            EXPECT_EQ(readAll(scratch / "status"), "0\n") << r.err;
            EXPECT_EQ(shell("cmp file.y4m pipe.y4m").status, 0) << "the piped run differs from the file run";
        }
    }

    writeAll(scratch / "s.py", kDenoise);
    makeClip(30);
    RunResult r = shell("cat in.y4m | " + qnrun("--info") + " -");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Frames: 30\n"), std::string::npos) << r.out;
    r = shell("cat in.y4m | " + qnrun("--start 30") + " - -");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("frame range 30..29 does not lie within the output's 30 frames"), std::string::npos) << r.err;
}

TEST_F(QnrunStreamTest, ABrokenPipeFailsAsTheSameBytesInAFile) {
    const std::string header = "YUV4MPEG2 W8 H4 F25:1 C420jpeg\n";
    const std::string frame = "FRAME\n" + std::string(48, 'x');
    struct Case {
        const char *what;
        std::string bytes;
        const char *message;
    };
    const Case cases[] = {
        {"a truncated only frame", header + "FRAME\n123", "frame 0 is truncated: 3 of 48 bytes"},
        {"a truncated last frame", header + frame + frame + "FRAME\n0123456789", "frame 2 is truncated: 10 of 48 bytes"},
        {"an empty stream", "", "not a YUV4MPEG2 stream"},
        {"a header alone", header, "the stream holds no frames"},
        {"a broken frame line", header + frame + "FRAMEX\n", "frame 1: malformed frame header"},
    };
    writeAll(scratch / "s.py", "out = clip\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(scratch / "in.y4m", c.bytes);
        RunResult file = shell(qnrun("") + " in.y4m - >/dev/null");
        RunResult piped = shell("cat in.y4m | " + qnrun("") + " - - >/dev/null");
        EXPECT_EQ(file.status, 1);
        EXPECT_EQ(piped.status, 1);
        EXPECT_NE(file.err.find(c.message), std::string::npos) << file.err;
        EXPECT_EQ("-" + file.err.substr(file.err.find(':')), piped.err);
    }
}

// The descriptor of the process's copy of standard input in dir, or "" while it has none.
std::string spoolIn(pid_t pid, const std::string &dir) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    std::string found;
    while (dirent *e = d ? readdir(d) : nullptr) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)).rfind(dir + "/", 0) == 0)
            found = std::string(target, size_t(n));
    }
    if (d)
        closedir(d);
    return found;
}

size_t entriesIn(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    size_t n = 0;
    while (dirent *e = d ? readdir(d) : nullptr)
        n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    if (d)
        closedir(d);
    return n;
}

bool writeAllTo(int fd, const std::string &data) {
    for (size_t done = 0; done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// The copy lives in TMPDIR under no name while the input comes; no frame leaves
// before the input ends; nothing stays behind after the run or a signal.
TEST_F(QnrunStreamTest, TheCopyOfAPipeIsKeptInTmpdirAndNeverLeftBehind) {
    writeAll(scratch / "s.py", kDenoise);
    makeClip(30);
    ASSERT_EQ(shell(qnrun("") + " in.y4m file.y4m").status, 0);
    const std::string input = readAll(scratch / "in.y4m"), file = readAll(scratch / "file.y4m");
    const std::string tmp = scratch / "tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    signal(SIGPIPE, SIG_IGN);

    for (int sig : {0, SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig ? strsignal(sig) : "to the end");
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        std::string plugin = QN_PLUGIN_PATH, script = scratch / "s.py";
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]), close(in[1]), close(out[0]), close(out[1]);
            int err = open("/dev/null", O_WRONLY);
            dup2(err, 2);
            setenv("TMPDIR", tmp.c_str(), 1);
            execl(QN_RUNNER_PATH, QN_RUNNER_PATH, "--plugin", plugin.c_str(), script.c_str(), "-", "-",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        ASSERT_TRUE(writeAllTo(in[1], input.substr(0, input.size() / 2)));
        std::string spool;
        for (int i = 0; i < 1000 && spool.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            spool = spoolIn(pid, tmp);
        }
        EXPECT_NE(spool.find("(deleted)"), std::string::npos) << "no nameless copy in TMPDIR: '" << spool << "'";
        EXPECT_EQ(entriesIn(tmp), 0u);
        pollfd pfd{out[0], POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 200), 0) << "output before the input ended";

        std::string got;
        if (sig) {
            kill(pid, sig);
        } else {
            std::thread feeder([&] {
                writeAllTo(in[1], input.substr(input.size() / 2));
                close(in[1]);
                in[1] = -1;
            });
            char buf[65536];
            ssize_t n;
            while ((n = read(out[0], buf, sizeof buf)) > 0)
                got.append(buf, size_t(n));
            feeder.join();
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (in[1] >= 0)
            close(in[1]);
        close(out[0]);
        if (sig) {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig);
        } else {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
            EXPECT_TRUE(got == file) << "the piped run differs from the file run";
        }
        EXPECT_EQ(entriesIn(tmp), 0u) << "left behind in TMPDIR";
    }
}

TEST_F(QnrunStreamTest, ACopyThatDoesNotFitStopsTheRunAndSaysWhere) {
    writeAll(scratch / "s.py", "out = clip\n");
    makeClip(30);  // 276 kB
    const std::string tmp = scratch / "tmp";
    struct Case {
        const char *what;
        std::string prefix;  // runs the pipeline, which ends in ')'
        std::string message;
        bool needsMount;
    };
    const Case cases[] = {
        {"a full disk", "unshare -m sh -c \"mount -t tmpfs -o size=64k tmpfs tmp || exit 77; ",
         "-: standard input does not fit in TMPDIR '" + tmp +
             "': the disk is full (No space left on device); free space there or point TMPDIR at a larger disk\n",
         true},
        {"the file size limit", "sh -c \"ulimit -f 64; ",
         "-: cannot write the copy of standard input in TMPDIR '" + tmp + "' after ", false},
        {"no such directory", "sh -c \"rmdir tmp; ",
         "-: cannot make a temporary file in TMPDIR '" + tmp + "' to hold standard input: No such file or directory\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        shell("mkdir -p tmp");
        RunResult r = shell(c.prefix + "cat in.y4m | TMPDIR=" + quote(tmp) + " " + qnrun("") + " - out.y4m\"");
        if (c.needsMount && r.status == 77) {
            std::printf("no tmpfs to fill here (mounting needs privileges): '%s' not run\n", c.what);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(0, c.message.size()), c.message);
        EXPECT_NE(access((scratch / "out.y4m").c_str(), F_OK), 0) << "an output was begun";
    }
}

// An input path that is not a regular file (a FIFO, a process substitution,
// /dev/stdin on a pipe) is read as a pipe is, to the same bytes as the file;
// an output that is a FIFO is written as before.
TEST_F(QnrunStreamTest, APathThatIsNotAFileIsReadLikeAPipe) {
    writeAll(scratch / "s.py", kDenoise);
    makeClip(10);
    ASSERT_EQ(shell(qnrun("") + " in.y4m file.y4m").status, 0);
    struct Case {
        const char *what;
        std::string line;  // writes got.y4m
    };
    const Case cases[] = {
        {"a named FIFO", "mkfifo f && (cat in.y4m > f &) && " + qnrun("") + " f got.y4m"},
        {"a process substitution", "bash -c " + quote(qnrun("") + " <(cat in.y4m) got.y4m")},
        {"/dev/stdin on a pipe", "cat in.y4m | " + qnrun("") + " /dev/stdin got.y4m"},
        {"/proc/self/fd/0 on a pipe", "cat in.y4m | " + qnrun("") + " /proc/self/fd/0 got.y4m"},
        {"a FIFO as output", "mkfifo o && (cat o > got.y4m &) && " + qnrun("") + " in.y4m o && sleep 0.2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        shell("rm -f f o got.y4m");
        RunResult r = shell(c.line);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(shell("cmp file.y4m got.y4m").status, 0) << "not the bytes of the file run";
    }
    RunResult r = shell(qnrun("") + " . got.y4m");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, ".: is a directory\n");
}

// A run that fails, at whatever step, still ends the reader waiting on an
// output FIFO: a writer comes and goes (POLLHUP), so the reader is not left
// hanging. One FIFO as input and output is refused, not waited on.
TEST_F(QnrunStreamTest, EveryFailureEndsTheReaderOfAnOutputFifo) {
    writeAll(scratch / "s.py", "out = std.Cache(clip)\n");
    writeAll(scratch / "bad.py", "out = qn.Nope(clip)\n");
    makeClip(3);
    const std::string q = quote(QN_RUNNER_PATH) + " --plugin " + quote(QN_PLUGIN_PATH) + " ";
    struct Case {
        const char *what;
        std::string line;  // o is the FIFO
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"a range outside the output", q + "--start 10 s.py in.y4m o", 1, "qnrun: frame range 10..2 does not lie within"},
        {"an error in the script", q + "bad.py in.y4m o", 1, "bad.py:1:7: unknown function qn.Nope"},
        {"no script", q + "none.py in.y4m o", 1, "qnrun: cannot read script 'none.py'"},
        {"no plugin", q + "--plugin none.so s.py in.y4m o", 1, "qnrun: cannot load plugin 'none.so'"},
        {"standard error is the script", q + "s.py in.y4m o 2>>s.py", 1, ""},
        {"a bad option", q + "--threads many s.py in.y4m o", 2, "qnrun: --threads takes a whole number"},
        {"a reversed range", q + "--start 2 --end 1 s.py in.y4m o", 2, "qnrun: the frame range is reversed"},
        // A command line that is wrong leaves unknown which word is the output.
        {"a word too many", q + "s.py in.y4m o extra", 2, "qnrun: expected SCRIPT INPUT OUTPUT\n"},
        {"--plugin takes the script's word", q + "--plugin s.py in.y4m o", 2, "qnrun: expected SCRIPT INPUT OUTPUT\n"},
        {"--info with a word too many", q + "--info s.py in.y4m o extra", 2, "qnrun: expected SCRIPT INPUT\n"},
        {"--list with files", q + "--list s.py in.y4m o", 2, "qnrun: --list takes no SCRIPT or files\n"},
        {"--help with no standard output", q + "--help s.py in.y4m o >&-", 1,
         "qnrun: standard output is closed; --help has nowhere to print\n"},
        {"the properties file, with an error in the script", q + "--props-file o bad.py in.y4m got.y4m", 1,
         "bad.py:1:7: unknown function qn.Nope"},
        // Were it not refused, reading the FIFO would wait for a writer forever.
        {"the FIFO is the input too", "timeout 60 " + q + "s.py o o", 1,
         "qnrun: the output 'o' is the input pipe, which it would wait on forever\n"},
        {"the FIFO is the input and the properties file", "timeout 60 " + q + "--props-file o s.py o got.y4m", 1,
         "qnrun: the properties file 'o' is the input pipe, which it would wait on forever\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        shell("rm -f o && mkfifo o");
        int reader = open((scratch / "o").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        RunResult r = shell(c.line);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, c.message.size()), c.message);
        pollfd pfd{reader, POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 0), 1);
        EXPECT_TRUE(pfd.revents & POLLHUP) << "no writer ever came";
        close(reader);
        EXPECT_NE(access((scratch / "got.y4m").c_str(), F_OK), 0) << "an output was begun";
    }
    EXPECT_EQ(readAll(scratch / "s.py"), "out = std.Cache(clip)\n");
}

// Whether process pid waits in the open of a FIFO for the other end; true as
// well after a few seconds where the kernel does not say where it waits.
bool waitsOnFifo(pid_t pid, std::chrono::steady_clock::time_point since) {
    const std::string wchan = readAll("/proc/" + std::to_string(pid) + "/wchan");
    if (wchan.find("partner") != std::string::npos || wchan.find("fifo") != std::string::npos)
        return true;
    return (wchan.empty() || wchan == "0") && std::chrono::steady_clock::now() - since > std::chrono::seconds(5);
}

// An existing output is not emptied while another output is still to be
// opened: a properties FIFO whose reader has not come, whether the run is
// then interrupted or the reader comes, and one that may not be written.
TEST_F(QnrunStreamTest, NoOutputIsEmptiedBeforeEveryOutputIsOpen) {
    writeAll(scratch / "s.py", "out = std.Cache(clip)\n");
    makeClip(3);
    const std::string kept = "old\n", plugin = QN_PLUGIN_PATH;
    signal(SIGPIPE, SIG_IGN);
    for (bool readerComes : {false, true}) {
        SCOPED_TRACE(readerComes ? "the reader comes" : "interrupted");
        shell("rm -f pf && mkfifo pf");
        writeAll(scratch / "keep.y4m", kept);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0), dup2(null, 1), dup2(null, 2);
            if (chdir(scratch.path.c_str()) != 0)
                _exit(126);
            execl(QN_RUNNER_PATH, QN_RUNNER_PATH, "--plugin", plugin.c_str(), "--props-file", "pf", "s.py", "in.y4m",
                  "keep.y4m", static_cast<char *>(nullptr));
            _exit(127);
        }
        const auto started = std::chrono::steady_clock::now();
        bool waits = false;
        for (int i = 0; i < 6000 && !(waits = waitsOnFifo(pid, started)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(waits) << "qnrun never came to open the FIFO";
        EXPECT_EQ(readAll(scratch / "keep.y4m"), kept) << "emptied while the FIFO waits for its reader";
        std::string props;
        if (readerComes) {
            int reader = open((scratch / "pf").c_str(), O_RDONLY);
            char buf[4096];
            ssize_t n;
            while ((n = read(reader, buf, sizeof buf)) > 0)
                props.append(buf, size_t(n));
            close(reader);
        } else {
            kill(pid, SIGINT);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (readerComes) {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
            EXPECT_EQ(shell("cmp in.y4m keep.y4m").status, 0);
            EXPECT_EQ(props.substr(0, 9), "frame 0: ") << props;
        } else {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT);
            EXPECT_EQ(readAll(scratch / "keep.y4m"), kept) << "emptied by a run that wrote no frame";
        }
    }

    // A FIFO that may not be written is refused at once, before the input is
    // read: a FIFO input that no writer opens would keep the run waiting. Root
    // may write any file, so as root the run drops to an unprivileged user.
    shell("mkdir -m 777 rw && mkfifo -m 444 rw/ro.fifo && mkfifo -m 666 rw/in.fifo && printf 'old\\n' > rw/keep.y4m && "
          "chmod 666 rw/keep.y4m");
    ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
    const std::string user = getuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    if (!user.empty() && shell(user + quote(QN_RUNNER_PATH) + " --version").status != 0)
        GTEST_SKIP() << "cannot run qnrun as an unprivileged user here";
    for (const char *input : {"in.y4m", "rw/in.fifo"}) {
        SCOPED_TRACE(input);
        RunResult r = shell("timeout 60 " + user + qnrun("--props-file rw/ro.fifo") + " " + input + " rw/keep.y4m");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qnrun: cannot open 'rw/ro.fifo' for writing: Permission denied\n");
        EXPECT_EQ(readAll(scratch / "rw/keep.y4m"), kept);
    }
}

// A standard descriptor that is closed is said to be closed when it is named
// ('-', /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N,
// as the input, the output or the properties file, or standard output for
// what qnrun prints), and none of qnrun's own files takes its number: what
// goes to standard error must not land in the output or the properties file.
// A full standard output fails as well.
TEST_F(QnrunStreamTest, AClosedStandardDescriptorIsNeverTakenByAFile) {
    writeAll(scratch / "s.py", "out = std.Cache(clip)\n");
    makeClip(3);
    struct Case {
        const char *what;
        std::string line;
        int status;
        std::string err;  // the start of standard error; for a sound run, its props.txt and got.y4m are checked
    };
    const Case cases[] = {
        {"no standard input", qnrun("") + " - got.y4m <&-", 1, "-: standard input is closed\n"},
        {"no standard output", qnrun("") + " in.y4m - >&-", 1, "qnrun: standard output is closed; name an output file\n"},
        {"no standard input, a file", qnrun("--props-file props.txt") + " in.y4m got.y4m <&-", 0, "qnrun: wrote 3 frames"},
        {"no standard output, a file", qnrun("--props-file props.txt") + " in.y4m got.y4m >&-", 0, "qnrun: wrote 3 frames"},
        {"no standard error", qnrun("--props-file props.txt") + " in.y4m got.y4m 2>&-", 0, ""},
        {"no standard error for the properties", qnrun("--props") + " in.y4m got.y4m 2>&-", 0, ""},
        {"/dev/stdin with no standard input", qnrun("") + " /dev/stdin got.y4m <&-", 1, "/dev/stdin: standard input is closed\n"},
        {"/dev/stdout with no standard output", qnrun("") + " in.y4m /dev/stdout >&-", 1,
         "qnrun: the output '/dev/stdout' is standard output, which is closed; name an output file\n"},
        {"the properties to no standard output", qnrun("--props-file -") + " in.y4m got.y4m >&-", 1,
         "qnrun: the properties file '-' is standard output, which is closed; name another file for --props-file\n"},
        // Every spelling of a closed descriptor, for both outputs: what went there would be lost.
        {"/dev/stdin as the output with no standard input", qnrun("") + " in.y4m /dev/stdin <&-", 1,
         "qnrun: the output '/dev/stdin' is standard input, which is closed; name an output file\n"},
        {"/dev/stderr with no standard error", qnrun("") + " in.y4m /dev/stderr 2>&-", 1, ""},
        {"/proc/self/fd/2 with no standard error", qnrun("") + " in.y4m /proc/self/fd/2 2>&-", 1, ""},
        {"/dev/fd/2 with no standard error", qnrun("") + " in.y4m /dev/fd/2 2>&-", 1, ""},
        {"the properties to no standard error", qnrun("--props-file /dev/stderr") + " in.y4m got.y4m 2>&-", 1, ""},
        {"the properties to no standard input", qnrun("--props-file /dev/fd/0") + " in.y4m got.y4m <&-", 1,
         "qnrun: the properties file '/dev/fd/0' is standard input, which is closed; name another file for --props-file\n"},
        {"--info with no standard output", qnrun("--info") + " in.y4m >&-", 1,
         "qnrun: standard output is closed; --info has nowhere to print\n"},
        {"--version with no standard output", qnrun("--version") + " >&-", 1,
         "qnrun: standard output is closed; --version has nowhere to print\n"},
        {"--info on a full standard output", qnrun("--info") + " in.y4m >/dev/full", 1,
         "qnrun: cannot write to standard output: No space left on device\n"},
        {"--version on a full standard output", qnrun("--version") + " >/dev/full", 1,
         "qnrun: cannot write to standard output: No space left on device\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        shell("rm -f got.y4m props.txt");
        RunResult r = shell(c.line);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        if (c.status != 0) {
            EXPECT_NE(access((scratch / "got.y4m").c_str(), F_OK), 0) << "an output was begun";
            continue;
        }
        EXPECT_EQ(shell("cmp in.y4m got.y4m").status, 0);
        if (access((scratch / "props.txt").c_str(), F_OK) != 0)
            continue;
        const std::string props = readAll(scratch / "props.txt");
        EXPECT_EQ(props.rfind("frame 2: "), props.find('\n', props.find("frame 1: ")) + 1) << props;
        EXPECT_EQ(props.find("qnrun"), std::string::npos) << props;
    }
}

// A stream of frames holds frames alone: the properties or the messages may not
// share the output's pipe (or '-' twice), while the properties alone may take
// standard output when the frames go to a file.
TEST_F(QnrunStreamTest, AFrameStreamCarriesNothingButFrames) {
    writeAll(scratch / "s.py", "out = std.Cache(clip)\n");
    makeClip(3);
    struct Case {
        const char *what;
        std::string line;  // qnrun's status goes to the file status
        int status;
        std::string err;   // the start of standard error
    };
    const std::string props = "the properties file '-' is the output stream (standard output); name another file for --props-file\n";
    const Case cases[] = {
        {"the properties on the output's pipe", "(" + qnrun("--props-file -") + " in.y4m -; echo $? >status) | cat >got", 1,
         "qnrun: " + props},
        {"the properties on the output's pipe by name", "(" + qnrun("--props-file /dev/stdout") + " in.y4m -; echo $? >status) | cat >got",
         1, "qnrun: the properties file '/dev/stdout' is the output stream (standard output)"},
        {"'-' for both, not a pipe", "(" + qnrun("--props-file -") + " in.y4m - >/dev/null; echo $? >status)", 1, "qnrun: " + props},
        {"the messages on the output's pipe", "(" + qnrun("") + " in.y4m - 2>&1; echo $? >status) | cat >got", 1, ""},
        {"the messages on the properties' pipe", "(" + qnrun("--props-file -") + " in.y4m got.y4m 2>&1; echo $? >status) | cat >got", 1,
         ""},
        {"the frames alone on the pipe", "(" + qnrun("") + " in.y4m - 2>/dev/null; echo $? >status) | cat >got", 0, ""},
        {"the properties alone on the pipe", "(" + qnrun("--props-file -") + " in.y4m got.y4m; echo $? >status) | cat >got", 0,
         "qnrun: wrote 3 frames"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        shell("rm -f got got.y4m status");
        RunResult r = shell(c.line);
        EXPECT_EQ(readAll(scratch / "status"), std::to_string(c.status) + "\n");
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        const std::string got = readAll(scratch / "got"), frames = readAll(scratch / "got.y4m");
        if (c.status != 0) {
            EXPECT_EQ(got, "") << "something went down the pipe";
            EXPECT_EQ(frames, "");
        } else if (frames.empty()) {
            EXPECT_TRUE(got == readAll(scratch / "in.y4m")) << "not the frames alone";
        } else {
            EXPECT_TRUE(frames == readAll(scratch / "in.y4m"));
            EXPECT_EQ(got.substr(0, 9), "frame 0: ");
            EXPECT_EQ(got.find("qnrun"), std::string::npos) << got;
        }
    }
}

// Runs qnrun (in the scratch directory, with args) on a pipe that gets bytes
// and then stays open, as from a producer still at work. Status -2: qnrun still
// waited for the input after a generous minute, and was stopped.
RunResult runWhileProducing(const ScratchDir &dir, const std::vector<std::string> &args, const std::string &bytes) {
    RunResult r;
    int in[2];
    if (pipe(in) != 0)
        return r;
    const std::string errPath = dir / "stderr", plugin = QN_PLUGIN_PATH;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]), close(in[1]);
        int out = open("/dev/null", O_WRONLY), err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(dir.path.c_str()) != 0)
            _exit(126);
        std::vector<std::string> all{QN_RUNNER_PATH, "--plugin", plugin};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(QN_RUNNER_PATH, argv.data());
        _exit(127);
    }
    close(in[0]);
    signal(SIGPIPE, SIG_IGN);
    writeAllTo(in[1], bytes);
    int st = 0;
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
        ended = waitpid(pid, &st, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    close(in[1]);  // only now does the producer finish
    r.status = !ended ? -2 : WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = readAll(errPath);
    return r;
}

// What does not depend on the clip is reported while a slow producer is still
// writing: the script's names, the output and the properties file.
TEST_F(QnrunStreamTest, ErrorsThatNeedNoClipComeBeforeTheInputEnds) {
    makeClip(2);
    const std::string started = readAll(scratch / "in.y4m").substr(0, 5000);  // the header and part of a frame
    struct Case {
        const char *what;
        std::string script;
        std::vector<std::string> args;
        std::string message;
    };
    const std::string sound = "sup = qn.Super(clip)\nout = qn.Degrain1(clip, sup, qn.Analyse(sup, isb=True), "
                              "qn.Analyse(sup, isb=False), thsad=400)\n";
    const Case cases[] = {
        {"a misspelt argument", "sup = qn.Super(clip)\nout = qn.Degrain1(clip, sup, sup, sup, thsda=400)\n",
         {"s.py", "-", "o.y4m"}, "s.py:2:40: qn.Degrain1 has no argument 'thsda'; did you mean 'thsad'?\n"},
        {"an unknown function", "out = qn.Degrian1(clip)\n", {"s.py", "-", "o.y4m"}, "s.py:1:7: unknown function qn.Degrian1"},
        {"an argument of the wrong kind", "out = qn.Super(clip, pel='2')\n", {"s.py", "-", "o.y4m"},
         "s.py:1:22: argument 'pel' of qn.Super must be an integer, not a string"},
        {"a syntax error", "out = qn.Super(clip\n", {"s.py", "-", "o.y4m"}, "s.py:1:15: '(' is never closed"},
        {"no output directory", sound, {"s.py", "-", "no/o.y4m"}, "qnrun: cannot open 'no/o.y4m' for writing: No such file"},
        {"no properties directory", sound, {"--props-file", "no/p.txt", "s.py", "-", "o.y4m"},
         "qnrun: cannot open 'no/p.txt' for writing: No such file"},
        {"properties into the output", sound, {"--props-file", "o.y4m", "s.py", "-", "o.y4m"},
         "qnrun: the properties file 'o.y4m' is the output file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(scratch / "s.py", c.script);
        RunResult r = runWhileProducing(scratch, c.args, started);
        ASSERT_NE(r.status, -2) << "the error waited for the end of the input";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(0, c.message.size()), c.message);
        EXPECT_NE(access((scratch / "o.y4m").c_str(), F_OK), 0) << "an output was begun";
    }
}

// A stream that is not Y4M is refused from its first bytes, with the message
// the same bytes in a file get, while the producer is still at work and
// before TMPDIR holds a copy of it; an endless one is refused as well.
TEST_F(QnrunStreamTest, AStreamThatIsNotY4mIsRefusedFromItsFirstBytes) {
    writeAll(scratch / "s.py", "out = clip\n");
    const std::string tmp = scratch / "tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    std::string noise;
    for (int i = 0; i < 3000; ++i)
        noise += static_cast<char>(i * 7919 % 251);
    struct Case {
        const char *what;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"noise", noise, "not a YUV4MPEG2 stream"},
        {"raw video", std::string(200000, '\x80'), "not a YUV4MPEG2 stream"},
        {"a broken stream header", "YUV4MPEG2 W8 H4 Fx\n" + noise, "frame rate 'x'"},
        {"a stream header that never ends", "YUV4MPEG2 W8 H4 F25:1 " + std::string(5000, 'X'), "the stream header is too long"},
        {"no frame after the header", "YUV4MPEG2 W8 H4 F25:1\n" + noise, "frame 0: expected FRAME at byte 22"},
        {"a broken first frame line", "YUV4MPEG2 W8 H4 F25:1\nFRAMEX\n", "frame 0: malformed frame header"},
    };
    setenv("TMPDIR", tmp.c_str(), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(scratch / "in.y4m", c.bytes);
        RunResult file = shell(qnrun("") + " in.y4m o.y4m");
        EXPECT_NE(file.err.find(c.message), std::string::npos) << file.err;
        RunResult piped = runWhileProducing(scratch, {"s.py", "-", "o.y4m"}, c.bytes);
        ASSERT_NE(piped.status, -2) << "waited for the end of a stream that is not Y4M";
        EXPECT_EQ(piped.status, 1);
        EXPECT_EQ("-" + file.err.substr(file.err.find(':')), piped.err);
        EXPECT_EQ(entriesIn(tmp), 0u);
    }
    unsetenv("TMPDIR");
    // Endless: the size limit stops a copy long before the disk is full.
    for (const std::string &line : {"ulimit -f 4096; TMPDIR=tmp " + qnrun("") + " /dev/zero o.y4m",
                                    "ulimit -f 4096; yes 2>/dev/null | TMPDIR=tmp " + qnrun("") + " - o.y4m"}) {
        SCOPED_TRACE(line);
        RunResult r = shell(line);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(r.err.find(':')), ": not a YUV4MPEG2 stream (it must begin with \"YUV4MPEG2 \")\n");
    }
    EXPECT_NE(access((scratch / "o.y4m").c_str(), F_OK), 0) << "an output was begun";
}

} // namespace
