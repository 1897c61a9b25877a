/*
 * Identifies the files of a run by device and inode, refuses runs whose files clash, and manages
 * the outputs from opening to closing. An output goes through outFileOpen, then outFilesStart,
 * then outFileClose; the flags in OutFile carry from one step to the next what was made, put off
 * or begun. The refusal functions compare FileId values that the caller has already put in
 * RunFiles with those of the input and of the files read, and return a message, or an empty string
 * when nothing clashes.
 */
#include "run_files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qn::run {

// Uses fstat when fd is given and ignores path then. stat follows links, so a link and its target
// get the same id. A failed call, a device or a directory leaves the kind at kNone.
FileId fileIdOf(int fd, const std::string &path) {
    struct stat st {};
    FileId id;
    if ((fd >= 0 ? ::fstat(fd, &st) : ::stat(path.c_str(), &st)) == 0 &&
        (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        id = {S_ISREG(st.st_mode) ? FileId::kFile : FileId::kStream, st.st_dev, st.st_ino, S_ISSOCK(st.st_mode)};
    return id;
}

bool sameFile(const FileId &a, const FileId &b) {
    // kNone is ruled out first, or two paths that both failed to resolve, each with device 0 and
    // inode 0, would count as one file.
    return a.kind != FileId::kNone && a.kind == b.kind && a.dev == b.dev && a.ino == b.ino;
}

// Follows the links one at a time instead of resolving the path at once, since the descriptor's
// own entry is itself a link and must be noticed before it is followed. /dev/stdin is read as
// /proc/self/fd/0, and the next round finds the name "0" in the descriptor directory. The path is
// taken by value because each round rewrites it.
bool namesDescriptor(std::string path, int fd) {
    struct stat own {}, thread {};
    ::stat("/proc/self/fd", &own);
    ::stat("/proc/thread-self/fd", &thread);
    auto isFdDir = [&](const struct stat &d) {
        return (d.st_dev == own.st_dev && d.st_ino == own.st_ino) || (d.st_dev == thread.st_dev && d.st_ino == thread.st_ino);
    };
    // The limit ends the walk when links form a loop.
    for (int links = 0; links < 40; ++links) {
        // Without a slash, npos + 1 wraps to 0, so the substr below takes the whole path as the
        // name.
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        struct stat d {};
        if (path.substr(slash + 1) == std::to_string(fd) && ::stat(dir.empty() ? "." : dir.c_str(), &d) == 0 && isFdDir(d))
            return true;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return false;
        // readlink does not terminate its result, so the length n is used. A relative target is
        // resolved against the directory of the link.
        path = target[0] == '/' ? std::string(target, static_cast<size_t>(n)) : dir + std::string(target, static_cast<size_t>(n));
    }
    return false;
}

void releaseFifoReader(const std::string &path) {
    struct stat st {};
    // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader has it open, so
    // this cannot hang.
    int fifo = ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)
                   ? ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)
                   : -1;
    if (fifo >= 0)
        ::close(fifo);
}

bool outFileOpen(OutFile &o, const std::string &path, std::string &error) {
    // Overwrites o without closing it, so o must not hold an open file.
    o = OutFile{};
    o.path = path;
    if (path == "-") {
        o.f = stdout;
        return true;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        // Opening it would wait for its reader; whether it may be written is known now.
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
            error = std::strerror(errno);
            return false;
        }
        o.deferred = true;
        return true;
    }
    // O_EXCL tells a file made here from one that was there before; only the first may be removed
    // if the run fails. An existing file is then opened without O_TRUNC and keeps its contents
    // until outFilesStart.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0)
        o.made = path;
    if (fd < 0 && errno == EEXIST)
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {  // a link to a file yet to be made: the file made is its target
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        // made gets the resolved path, so a later unlink removes the new file and not the link
        // that led to it.
        char target[PATH_MAX];
        if (fd >= 0 && ::realpath(path.c_str(), target))
            o.made = target;
    }
    if (fd < 0 || !(o.f = ::fdopen(fd, "wb"))) {
        // The reason is saved first, as close and unlink may change errno.
        error = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        if (!o.made.empty())
            ::unlink(o.made.c_str());
        o.made.clear();
        return false;
    }
    return true;
}

// Every file with a path must have come through outFileOpen, as the second loop uses o.f.
bool outFilesStart(OutFile *const *files, size_t count, size_t &failed, std::string &error) {
    for (size_t i = 0; i < count; ++i) {
        OutFile &o = *files[i];
        if (!o.path.empty() && o.deferred && !(o.f = std::fopen(o.path.c_str(), "wb"))) {
            failed = i;
            error = std::strerror(errno);
            return false;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        OutFile &o = *files[i];
        if (o.path.empty())
            continue;
        struct stat st {};
        // Only regular files can be emptied, and standard output is left as it is even when it is
        // redirected to one.
        if (o.path != "-" && ::fstat(::fileno(o.f), &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(::fileno(o.f), 0) != 0) {
            failed = i;
            error = std::strerror(errno);
            return false;
        }
        // Set file by file: if a later file fails, those already begun count as started, and
        // outFileClose keeps them.
        o.started = true;
    }
    return true;
}

bool outFileClose(OutFile &o) {
    bool ok = true;
    // Standard output is flushed but stays open.
    if (o.f)
        ok = o.f == stdout ? std::fflush(o.f) == 0 : std::fclose(o.f) == 0;
    if (!o.made.empty() && !o.started)
        ::unlink(o.made.c_str());
    if (o.deferred && !o.f)
        releaseFifoReader(o.path);  // a reader waiting on the FIFO sees its end, not a hang
    // The reset makes a second call harmless: it finds nothing to close or remove and returns
    // true.
    o = OutFile{};
    return ok;
}

FileId writtenId(const OutFile &f, const std::string &path) {
    if (path.empty())
        return {};
    // An output put off as a FIFO has no open file yet and is looked up by its path.
    return f.f ? fileIdOf(::fileno(f.f), "") : path == "-" ? fileIdOf(1, "") : fileIdOf(-1, path);
}

FileId inputId(const RunFiles &f) {
    const FileId id = f.input == "-" ? fileIdOf(0, "") : fileIdOf(-1, f.input);
    return id.socket ? FileId{} : id;
}

namespace {

std::string outName(const RunFiles &f) {
    return f.output == "-" ? "standard output" : "the output '" + f.output + "'";
}

// The files the run reads, each with what to call it: the script, the
// plugins, and every file mapped into qnrun, as a copy of the plugin that a
// script's LoadPlugin finds served by another stays mapped, and emptying a
// mapped file kills qnrun.
std::vector<std::pair<std::string, FileId>> filesRead(const RunFiles &f) {
    std::vector<std::pair<std::string, FileId>> read{{"the script", fileIdOf(-1, f.script)}};
    for (const std::string &plugin : f.plugins)
        read.emplace_back("the plugin '" + plugin + "'", fileIdOf(-1, plugin));
    std::ifstream maps("/proc/self/maps");
    std::string last;
    for (std::string line; std::getline(maps, line);) {
        // In a maps line the path starts at the first " /"; lines such as [heap] have none. The
        // mappings of one library usually follow each other, so comparing with the last path drops
        // most repeats.
        size_t path = line.find(" /");
        if (path != std::string::npos && line.compare(path + 1, std::string::npos, last) != 0) {
            last = line.substr(path + 1);
            read.emplace_back("a library qnrun has loaded ('" + last + "')", fileIdOf(-1, last));
        }
    }
    return read;
}

} // namespace

int closedDescriptorNamed(const std::string &path, const bool closed[3]) {
    for (int fd = 0; fd < 3; ++fd)
        if (closed[fd] && namesDescriptor(path, fd))
            return fd;
    return -1;
}

std::string descriptorName(int fd) {
    return fd == 0 ? "standard input" : fd == 1 ? "standard output" : "standard error";
}

std::string closedOutputRefusal(const RunFiles &f, const bool closed[3]) {
    if (f.output == "-" && closed[1])
        return "qnrun: standard output is closed; name an output file";
    if (int fd = f.output.empty() ? -1 : closedDescriptorNamed(f.output, closed); fd >= 0)
        return "qnrun: the output '" + f.output + "' is " + descriptorName(fd) + ", which is closed; name an output file";
    // "-" is no path that could be followed, so it is checked directly against descriptor 1.
    if (int fd = f.props.empty() ? -1 : f.props == "-" ? (closed[1] ? 1 : -1) : closedDescriptorNamed(f.props, closed); fd >= 0)
        return "qnrun: the properties file '" + f.props + "' is " + descriptorName(fd) +
               ", which is closed; name another file for --props-file";
    return "";
}

std::string clashRefusal(const RunFiles &f, const FileId &in) {
    // A pipe that is both the input and an output would wait for itself.
    const bool pipe = in.kind == FileId::kStream;
    const std::string inName = std::string(f.input == "-" ? "the " : "the input ") + (pipe ? "pipe" : "file") +
                               (f.input == "-" ? " on standard input" : "") +
                               (pipe ? ", which it would wait on forever" : ", which it would destroy");
    if (sameFile(f.out, in))
        return "qnrun: " + outName(f) + " is " + inName;
    if (!f.props.empty() && sameFile(f.propsOut, in))
        return "qnrun: the properties file '" + f.props + "' is " + inName;
    const std::string outPath = f.output == "-" ? "standard output" : f.output;
    // On a terminal or /dev/null both ids are kNone and never match, so two uses of "-" are also
    // compared by name.
    if (!f.props.empty() && (sameFile(f.propsOut, f.out) || (f.props == "-" && f.output == "-")))
        return "qnrun: the properties file '" + f.props + "' is the output " +
               (f.out.kind == FileId::kFile ? "file" : "stream") + " (" + outPath + "); name another file for --props-file";
    return readFileRefusal(f);
}

std::string readFileRefusal(const RunFiles &f) {
    for (const auto &file : filesRead(f)) {
        // Emptying harms only regular files, so a script read from a pipe is passed over.
        if (file.second.kind != FileId::kFile)
            continue;
        if (sameFile(f.out, file.second))
            return "qnrun: " + outName(f) + " is " + file.first + ", which it would destroy";
        if (!f.props.empty() && sameFile(f.propsOut, file.second))
            return "qnrun: the properties file '" + f.props + "' is " + file.first + ", which it would destroy";
    }
    return "";
}

bool stderrIsARunFile(const RunFiles &f) {
    // A terminal or /dev/null gives kNone here, which matches nothing below.
    const FileId err = fileIdOf(2, "");
    for (const auto &file : filesRead(f))
        if (sameFile(err, file.second))
            return true;
    return sameFile(err, inputId(f)) || sameFile(err, f.out) || sameFile(err, f.propsOut);
}

} // namespace qn::run
