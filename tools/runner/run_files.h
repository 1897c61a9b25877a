// The files of a run: what each one is, when two of them are one file, and
// the life of the outputs (opened early, emptied late). Holds no video, so
// that the policy can be tried without starting qnrun.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qn::run {

// What a descriptor or path names, where two uses of it can clash: a regular
// file, or a stream (a pipe, a FIFO, a socket) whose bytes two writers would
// mix. Devices, /dev/null among them, match nothing.
struct FileId {
    enum Kind { kNone, kFile, kStream } kind = kNone;
    dev_t dev = 0;
    ino_t ino = 0;
    bool socket = false;
};

// What descriptor fd is, or (fd < 0) what path names.
FileId fileIdOf(int fd, const std::string &path);
bool sameFile(const FileId &a, const FileId &b);

// Whether path leads, through its links, to this process's descriptor fd, as
// /dev/stdin, /dev/fd/0 and /proc/self/fd/0 do to 0.
bool namesDescriptor(std::string path, int fd);

// Lets a reader waiting on the FIFO at path see the end of a stream: a writer
// comes and goes. Nothing happens to anything else, or when no reader waits.
void releaseFifoReader(const std::string &path);

// A file the run writes. It is opened before the input is read, so that a path
// that cannot be written is reported first, but emptied only when the first
// frame is ready: a run that fails before then leaves an existing file as it
// was and removes one it made. A FIFO is opened only then, as opening it
// waits for its reader; whether it may be written is checked at once.
struct OutFile {
    std::string path;  // "-" is standard output
    std::FILE *f = nullptr;
    std::string made;  // the file the run made (through a link: the link's target), if it made one
    bool deferred = false;
    bool started = false;
};

// On failure, error holds the system's reason.
bool outFileOpen(OutFile &o, const std::string &path, std::string &error);

// Begins writing every one of files (those without a path are skipped): opens
// the FIFOs first, which waits for their readers, and only then empties the
// files, so that an output that cannot be opened, or a reader that never
// comes, leaves every other output as it was. On failure, failed is the
// index of the file and error the system's reason.
bool outFilesStart(OutFile *const *files, size_t count, size_t &failed, std::string &error);

// Closes the file (flushes standard output); false with errno on a write error.
// A file made by a run that never started is removed.
bool outFileClose(OutFile &o);

// What an output is: the opened file, else (one not yet opened) its path.
FileId writtenId(const OutFile &f, const std::string &path);

// The files of a run as the policy sees them.
struct RunFiles {
    std::string script;
    std::string input;   // "-" is standard input
    std::string output;  // "-" is standard output (where --info prints); empty: none
    std::string props;   // the properties file; empty: none
    std::vector<std::string> plugins;  // --plugin's, then each that the script loads
    FileId out, propsOut;  // what the output and the properties file are (see writtenId)
};

// The input file: the path, or what standard input is. A socket carries each
// way apart, so reading one clashes with no writer.
FileId inputId(const RunFiles &f);

// The standard descriptor (0, 1 or 2) that was closed when qnrun began
// (closed[fd]) and that path leads to, or -1. A closed one is held by
// /dev/null, so a path to it would read or write nothing.
int closedDescriptorNamed(const std::string &path, const bool closed[3]);
// "standard input", "standard output" or "standard error".
std::string descriptorName(int fd);

// The message refusing an output or properties file that is a standard
// descriptor closed when qnrun began; empty when neither is one.
std::string closedOutputRefusal(const RunFiles &f, const bool closed[3]);

// The message refusing an output that is the input (in), the other output,
// the script, a plugin or a library qnrun has loaded; empty when there is
// no such clash.
std::string clashRefusal(const RunFiles &f, const FileId &in);

// The same for the files the run reads, the script, the plugins and every
// file mapped into qnrun, alone.
std::string readFileRefusal(const RunFiles &f);

// Whether standard error is one of the run's files: one it reads (as
// readFileRefusal compares them), the input, an output, or the very stream
// an output goes to. Any message would then land in that file.
bool stderrIsARunFile(const RunFiles &f);

} // namespace qn::run
