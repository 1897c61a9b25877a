// The policy on a run's files, in-process: closed descriptors named as
// outputs, the order in which outputs are begun, and what a file qnrun reads
// is called when an output would destroy it.
#include <gtest/gtest.h>

#include "run_files.h"
#include "spawn.h"

#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace qn::run {
namespace {

using runtest::readAll;
using runtest::ScratchDir;
using runtest::writeAll;

// The state of the descriptors is passed in as an array, so the test covers closed ones without
// closing its own standard streams, which the test framework needs for its report.
TEST(RunFiles, AClosedStandardDescriptorIsRefusedAsEitherOutput) {
    struct Case {
        std::string output, props;
        // Indexed by descriptor number: 0 is standard input, 1 standard output and 2 standard
        // error.
        bool closed[3];
        std::string refusal;
    };
    // The advice at the end depends on which of the two files is at fault.
    const std::string output = "name an output file", props = "name another file for --props-file";
    // A dash means standard output in either position, and the /dev and /proc names are tied to
    // their descriptor number. In the last three cases some descriptors are closed but no output
    // names one of them, so the refusal is empty.
    const Case cases[] = {
        {"-", "", {false, true, false}, "qnrun: standard output is closed; " + output},
        {"/dev/stdout", "", {false, true, false}, "qnrun: the output '/dev/stdout' is standard output, which is closed; " + output},
        {"/dev/stdin", "", {true, false, false}, "qnrun: the output '/dev/stdin' is standard input, which is closed; " + output},
        {"/dev/stderr", "", {false, false, true}, "qnrun: the output '/dev/stderr' is standard error, which is closed; " + output},
        {"/proc/self/fd/2", "", {false, false, true}, "qnrun: the output '/proc/self/fd/2' is standard error, which is closed; " + output},
        {"/dev/fd/2", "", {false, false, true}, "qnrun: the output '/dev/fd/2' is standard error, which is closed; " + output},
        {"o.y4m", "-", {false, true, false}, "qnrun: the properties file '-' is standard output, which is closed; " + props},
        {"o.y4m", "/dev/stderr", {false, false, true},
         "qnrun: the properties file '/dev/stderr' is standard error, which is closed; " + props},
        {"o.y4m", "/proc/self/fd/0", {true, false, false},
         "qnrun: the properties file '/proc/self/fd/0' is standard input, which is closed; " + props},
        // Open descriptors, and files, are no refusal.
        {"/dev/stderr", "/dev/stdout", {true, false, false}, ""},
        {"o.y4m", "p.txt", {true, true, true}, ""},
        {"-", "", {true, false, true}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output + " " + c.props);
        RunFiles f;
        f.output = c.output;
        f.props = c.props;
        EXPECT_EQ(closedOutputRefusal(f, c.closed), c.refusal);
    }
    const bool none[3] = {false, false, false}, err[3] = {false, false, true};
    // The result is the descriptor's number only when the name stands for one that is closed. An
    // open one gives -1, even if another descriptor is closed, as in the last check.
    EXPECT_EQ(closedDescriptorNamed("/dev/stderr", none), -1);
    EXPECT_EQ(closedDescriptorNamed("/dev/stderr", err), 2);
    EXPECT_EQ(closedDescriptorNamed("/dev/stdin", err), -1);
}

// The FIFO is opened before the file is emptied: when it cannot be (here it
// has become a directory), the file keeps every byte.
TEST(RunFiles, NoOutputIsEmptiedWhileAnotherCannotBeOpened) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    writeAll(dir / "keep.y4m", "old\n");
    ASSERT_EQ(mkfifo((dir / "pf").c_str(), 0644), 0);
    OutFile out, props;
    std::string error;
    // Opening must leave the contents alone; emptying belongs to outFilesStart. The FIFO has no
    // reader, so outFileOpen must also return without waiting for one.
    ASSERT_TRUE(outFileOpen(out, dir / "keep.y4m", error)) << error;
    ASSERT_TRUE(outFileOpen(props, dir / "pf", error)) << error;
    // The name now leads to a directory, which cannot be opened for writing, so the start is bound
    // to fail at this file after both opens succeeded.
    ASSERT_EQ(unlink((dir / "pf").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "pf").c_str(), 0755), 0);
    // The regular file comes first on purpose: a start that finished each file in turn would have
    // emptied it before reaching the FIFO.
    OutFile *const files[] = {&out, &props};
    // 9 is no valid index here, so the 1 expected below must have been set by the call.
    size_t failed = 9;
    EXPECT_FALSE(outFilesStart(files, 2, failed, error));
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(error, "Is a directory");
    // A failed start leaves both files to be closed by the caller. Closing the untouched regular
    // file must report success.
    EXPECT_TRUE(outFileClose(out));
    outFileClose(props);
    EXPECT_EQ(readAll(dir / "keep.y4m"), "old\n");
}

// The first library this process has mapped: libc, or whatever else is there.
std::string aMappedLibrary() {
    // The path is the last field of a line, after a run of spaces. Searching for a space followed
    // by a slash finds it, and path + 1 drops the space. Mappings without a path, or without .so
    // in it, are passed over.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (size_t path = line.find(" /"); path != std::string::npos && line.find(".so", path) != std::string::npos)
            return line.substr(path + 1);
    return "";
}

TEST(RunFiles, AFileQnrunReadsIsNamedForWhatItIs) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    writeAll(dir / "s.py", "out = clip\n");
    // Neither file is a real library. That is enough here, because the files are compared by
    // identity and nothing loads them.
    writeAll(dir / "p.so", "a plugin\n");
    writeAll(dir / "loaded.so", "a plugin the script loads\n");
    const std::string library = aMappedLibrary();
    ASSERT_NE(library, "");
    struct Case {
        std::string output;
        std::string refusal;
    };
    // The slash binds tighter than the plus, so each path is joined before it is added to the
    // text. The library is not in the plugin list, so its refusal has to come from what the
    // process has mapped. new.y4m does not exist and thus can be none of the files read.
    const Case cases[] = {
        {dir / "s.py", "qnrun: the output '" + dir / "s.py" + "' is the script, which it would destroy"},
        {dir / "p.so", "qnrun: the output '" + dir / "p.so" + "' is the plugin '" + dir / "p.so" + "', which it would destroy"},
        {dir / "loaded.so",
         "qnrun: the output '" + dir / "loaded.so" + "' is the plugin '" + dir / "loaded.so" + "', which it would destroy"},
        {library, "qnrun: the output '" + library + "' is a library qnrun has loaded ('" + library + "'), which it would destroy"},
        {dir / "new.y4m", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        RunFiles f;
        f.script = dir / "s.py";
        f.plugins = {dir / "p.so", dir / "loaded.so"};
        f.output = c.output;
        f.out = fileIdOf(-1, c.output);
        EXPECT_EQ(readFileRefusal(f), c.refusal);
        // The properties file is compared with the same files.
        f.props = c.output;
        // The same identity moves to the properties side and the output's is cleared, so a refusal
        // can now only concern the properties file.
        f.propsOut = f.out;
        f.output = dir / "new.y4m";
        f.out = {};
        // The tail from the closing quote on is the same for both kinds of output, so only the
        // start of the message is replaced. For an empty refusal the position is npos, which
        // substr would reject with an exception, so the empty case is decided first.
        const size_t is = c.refusal.find("' is ");
        EXPECT_EQ(readFileRefusal(f), c.refusal.empty() ? "" : "qnrun: the properties file '" + c.output + c.refusal.substr(is));
    }
}

} // namespace
} // namespace qn::run
