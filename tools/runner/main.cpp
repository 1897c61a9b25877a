// qnrun: runs a script on a Y4M file and writes the result as Y4M.
#include "interpreter.h"
#include "script.h"
#include "vsapi3.h"
#include "y4m.h"
#include "y4m_source.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QN_DEFAULT_PLUGIN
#define QN_DEFAULT_PLUGIN "libquarnel.so"
#endif
#ifndef QN_INSTALLED_PLUGIN
#define QN_INSTALLED_PLUGIN QN_DEFAULT_PLUGIN
#endif
#ifndef QN_VERSION
#define QN_VERSION "unknown"
#endif

namespace qn::run {
namespace {

const char kUsage[] =
    "usage: qnrun [options] SCRIPT INPUT.y4m OUTPUT.y4m\n"
    "       qnrun --info [options] SCRIPT INPUT.y4m\n"
    "       qnrun --list [--plugin PATH]\n"
    "\n"
    "Runs SCRIPT with the variable 'clip' holding INPUT and writes the output\n"
    "clip (the variable 'out', else the last assignment) to OUTPUT, or to\n"
    "standard output when OUTPUT is '-'. INPUT '-' reads standard input.\n"
    "\n"
    "options:\n"
    "  --plugin PATH   plugin library to load (default: the one built with qnrun)\n"
    "  --threads N     worker threads (default 0: one per processor)\n"
    "  --start N       first output frame to write (default 0)\n"
    "  --end N         last output frame to write, inclusive (default: the last)\n"
    "  --window N      frames of a piped input kept for filters that look back\n"
    "                  (default 0: 2 per thread + 24, at least 32)\n"
    "  --info          print format, size, frame count and frame rate of the output\n"
    "  --list          print every function of the loaded plugins with its arguments\n"
    "  --version       print the version\n"
    "  -h, --help      show this text\n";

struct Options {
    // The build tree's plugin while it is there; the installed one otherwise.
    std::string plugin = ::access(QN_DEFAULT_PLUGIN, R_OK) == 0 ? QN_DEFAULT_PLUGIN : QN_INSTALLED_PLUGIN;
    int threads = 0;
    int64_t start = 0;
    int64_t end = -1;
    int window = 0;
    bool info = false;
    bool list = false;
    std::string script, input, output;
};

bool parseInt(const char *s, int64_t lo, int64_t hi, int64_t &out) {
    errno = 0;
    char *endp = nullptr;
    long long v = std::strtoll(s, &endp, 10);
    if (errno || !*s || *endp || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Returns 0 to go on, or an exit status.
int parseOptions(int argc, char **argv, Options &o) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char *what) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qnrun: %s needs %s\n%s", a.c_str(), what, kUsage);
                return nullptr;
            }
            return argv[++i];
        };
        int64_t v = 0;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return -1;
        } else if (a == "--version") {
            std::printf("qnrun %s\n", QN_VERSION);
            return -1;
        } else if (a == "--info") {
            o.info = true;
        } else if (a == "--list") {
            o.list = true;
        } else if (a == "--plugin") {
            const char *p = value("a path");
            if (!p)
                return 2;
            o.plugin = p;
        } else if (a == "--threads" || a == "--start" || a == "--end" || a == "--window") {
            const char *p = value("a number");
            if (!p)
                return 2;
            int64_t hi = a == "--threads" ? 1024 : a == "--window" ? 1 << 20 : INT32_MAX;
            if (!parseInt(p, 0, hi, v)) {
                std::fprintf(stderr, "qnrun: %s takes a whole number from 0 to %lld, not '%s'\n", a.c_str(),
                             static_cast<long long>(hi), p);
                return 2;
            }
            if (a == "--threads")
                o.threads = static_cast<int>(v);
            if (a == "--start")
                o.start = v;
            if (a == "--end")
                o.end = v;
            if (a == "--window")
                o.window = static_cast<int>(v);
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "qnrun: unknown option '%s'\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            positional.push_back(a);
        }
    }
    if (o.end >= 0 && o.start > o.end) {
        std::fprintf(stderr, "qnrun: the frame range is reversed: --start %lld comes after --end %lld\n",
                     static_cast<long long>(o.start), static_cast<long long>(o.end));
        return 2;
    }
    if (o.list) {
        if (!positional.empty()) {
            std::fprintf(stderr, "qnrun: --list takes no SCRIPT or files\n%s", kUsage);
            return 2;
        }
        return 0;
    }
    size_t want = o.info ? 2 : 3;
    if (positional.size() != want && !(o.info && positional.size() == 3)) {
        std::fprintf(stderr, "qnrun: expected %s\n%s", o.info ? "SCRIPT INPUT" : "SCRIPT INPUT OUTPUT", kUsage);
        return 2;
    }
    o.script = positional[0];
    o.input = positional[1];
    if (positional.size() > 2)
        o.output = positional[2];
    return 0;
}

// On failure, error holds the system's reason.
bool readFile(const std::string &path, std::string &text, std::string &error) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    char chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    bool ok = !std::ferror(f);
    if (!ok)
        error = std::strerror(errno);
    std::fclose(f);
    return ok;
}

bool layoutOf(const VSFormat *f, Y4mLayout &l) {
    if (!f || f->sampleType != stInteger || f->bitsPerSample < 8 || f->bitsPerSample > 16)
        return false;
    if (f->colorFamily == cmGray) {
        l = {true, 0, 0, f->bitsPerSample};
        return true;
    }
    if (f->colorFamily != cmYUV || f->subSamplingW > 1 || f->subSamplingH > 1)
        return false;
    l = {false, f->subSamplingW, f->subSamplingH, f->bitsPerSample};
    return true;
}

// Frames requested ahead of the writer and collected in order.
struct Pipeline {
    std::mutex m;
    std::condition_variable cv;
    std::map<int, const VSFrameRef *> ready;
    std::string error;
    int errorFrame = -1;
    int outstanding = 0;
    const VSAPI *vsapi = nullptr;
};

void VS_CC frameDone(void *userData, const VSFrameRef *f, int n, VSNodeRef *, const char *errorMsg) {
    auto *p = static_cast<Pipeline *>(userData);
    std::lock_guard<std::mutex> lock(p->m);
    if (errorMsg || !f) {
        if (p->error.empty()) {
            p->error = errorMsg ? errorMsg : "no frame and no message";
            p->errorFrame = n;
        }
        if (f)
            p->vsapi->freeFrame(f);
    } else {
        try {
            p->ready[n] = f;
        } catch (...) {  // nothing may leave a host callback
            p->vsapi->freeFrame(f);
            if (p->error.empty()) {
                p->error = "out of memory";
                p->errorFrame = n;
            }
        }
    }
    --p->outstanding;
    p->cv.notify_all();
}

// A piped input's length is known only at its end: until then the graph is built
// on this provisional length, and built again on the true one once a frame at or
// after the end has been asked for.
constexpr int kProvisionalFrames = INT32_MAX / 16;

bool stdinIsPipe() {
    struct stat st {};
    return ::fstat(0, &st) != 0 || !S_ISREG(st.st_mode);
}

class Runner {
public:
    ~Runner() {
        if (vsapi_) {
            if (stream_) {
                std::lock_guard<std::mutex> lock(stream_->m);
                for (const VSFrameRef *f : stream_->kept)
                    vsapi_->freeFrame(f);
                stream_->kept.clear();
            }
            if (output_)
                vsapi_->freeNode(output_);
            if (source_)
                vsapi_->freeNode(source_);
            if (core_)
                vsapi_->freeCore(core_);
        }
    }

    int run(const Options &o) {
        if (o.list)
            return list(o);
        std::string text, readError;
        if (!readFile(o.script, text, readError))
            return fail("qnrun: cannot read script '" + o.script + "': " + readError);
        Script script;
        ScriptError se;
        if (!parseScript(text, script, se))
            return scriptFail(o.script, se);

        std::string error;
        Y4mHeader inHeader;
        if (o.input == "-" && stdinIsPipe()) {
            stream_ = std::make_shared<Y4mStream>();
            if (!y4mPipeOpen(stream_->pipe, 0, error))
                return fail(o.input + ": " + error);
            inHeader = stream_->pipe.header;
        } else {
            std::shared_ptr<Y4mReader> reader(new Y4mReader, [](Y4mReader *r) {
                y4mReaderDeinit(*r);  // closes the file once the source filter lets go
                delete r;
            });
            if (!y4mReaderOpenFile(*reader, o.input, error))
                return fail(o.input + ": " + error);
            inHeader = reader->header;
            reader_ = std::move(reader);
        }

        vsapi_ = getVapourSynthAPI(VAPOURSYNTH_API_VERSION);
        if (!vsapi_)
            return fail("qnrun: the host does not offer API 3.6");
        core_ = vsapi_->createCore(o.threads);
        if (!core_)
            return fail("qnrun: cannot create a core");
        if (!loadPlugin(o.plugin))
            return 1;
        if (stream_) {
            VSCoreInfo ci{};
            vsapi_->getCoreInfo2(core_, &ci);
            stream_->window = o.window > 0 ? o.window : std::max(32, 2 * ci.numThreads + 24);
            if (o.info && !readToEnd(o))
                return 1;
        }
        if (int status = build(o, script))
            return status;

        const VSVideoInfo *vi = vsapi_->getVideoInfo(output_);
        int64_t last = 0;
        if (int status = range(o, last))
            return status;
        if (o.info)
            return printInfo(*vi);
        Y4mLayout layout;
        if (!vi->format || vi->width <= 0 || vi->height <= 0)
            return fail("qnrun: the output clip has no constant format and size, which Y4M needs");
        if (!layoutOf(vi->format, layout))
            return fail(std::string("qnrun: the output format ") + vi->format->name +
                        " cannot be written as Y4M (GRAY or YUV 4:2:0, 4:2:2, 4:4:0, 4:4:4 of 8 to 16 bits)");
        if ((vi->width & ((1 << layout.ssW) - 1)) || (vi->height & ((1 << layout.ssH) - 1)))
            return fail("qnrun: the output size is not a multiple of its chroma subsampling");

        Y4mHeader outHeader = inHeader;
        bool same = layout.gray == inHeader.layout.gray && layout.ssW == inHeader.layout.ssW &&
                    layout.ssH == inHeader.layout.ssH && layout.bits == inHeader.layout.bits;
        outHeader.layout = layout;
        outHeader.width = vi->width;
        outHeader.height = vi->height;
        if (!same || vi->width != inHeader.width || vi->height != inHeader.height) {
            outHeader.colour.clear();  // the input's tag and extensions may no longer hold
            outHeader.extensions.clear();
        }
        if (vi->fpsNum > 0 && vi->fpsDen > 0) {
            outHeader.fpsNum = vi->fpsNum;
            outHeader.fpsDen = vi->fpsDen;
        }
        return writeFrames(o, script, outHeader, static_cast<int>(o.start), static_cast<int>(last));
    }

private:
    // Builds the source and the script's output on it; 0 or the exit status.
    int build(const Options &o, const Script &script) {
        if (output_)
            vsapi_->freeNode(output_);
        if (source_)
            vsapi_->freeNode(source_);
        output_ = source_ = nullptr;
        std::string error;
        if (stream_) {
            provisional_ = !stream_->ended;
            int frames = provisional_ ? kProvisionalFrames : static_cast<int>(stream_->frames);
            source_ = y4mStreamSourceCreate(stream_, frames, vsapi_, core_, error);
        } else {
            source_ = y4mSourceCreate(reader_, vsapi_, core_, error);
        }
        if (!source_)
            return fail(o.input + ": " + error);
        ScriptError se;
        output_ = runScript(script, vsapi_, core_, source_, se);
        if (!output_)
            return scriptFail(o.script, se);
        return 0;
    }

    // The last output frame to write; 0 or the exit status. On a provisional
    // length only what the options say alone can be checked.
    int range(const Options &o, int64_t &last) {
        int frames = vsapi_->getVideoInfo(output_)->numFrames;
        last = o.end < 0 ? frames - 1 : o.end;
        if (provisional_ ? o.start > last : o.start >= frames || last >= frames || o.start > last)
            return fail("qnrun: frame range " + std::to_string(o.start) + ".." + std::to_string(last) +
                        " does not lie within the output's " + (provisional_ ? "" : std::to_string(frames) + " ") +
                        "frames");
        return 0;
    }

    // Reads a piped input to its end, so that its length is known.
    bool readToEnd(const Options &o) {
        Y4mPipe &p = stream_->pipe;
        stream_->payload.resize(p.frameBytes);
        std::string error;
        int got;
        while ((got = y4mPipeNext(p, stream_->payload.data(), error)) > 0)
            stream_->keepHead();
        if (got < 0) {
            fail(o.input + ": " + error);
            return false;
        }
        stream_->frames = p.frames;
        stream_->ended = true;
        return true;
    }

    bool streamAskedPast() {
        if (!stream_ || !provisional_)
            return false;
        std::lock_guard<std::mutex> lock(stream_->m);
        return stream_->askedPast && stream_->ended && stream_->error.empty();
    }

    static int fail(const std::string &msg) {
        std::fprintf(stderr, "%s\n", msg.c_str());
        return 1;
    }

    static int scriptFail(const std::string &path, const ScriptError &e) {
        if (e.line > 0)
            return fail(path + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message);
        return fail(path + ": " + e.message);
    }

    int list(const Options &o) {
        vsapi_ = getVapourSynthAPI(VAPOURSYNTH_API_VERSION);
        if (!vsapi_)
            return fail("qnrun: the host does not offer API 3.6");
        core_ = vsapi_->createCore(1);
        if (!core_)
            return fail("qnrun: cannot create a core");
        if (!loadPlugin(o.plugin))
            return 1;
        VSMap *plugins = vsapi_->getPlugins(core_);
        for (int i = 0; i < vsapi_->propNumKeys(plugins); ++i) {
            std::string entry = vsapi_->propGetData(plugins, vsapi_->propGetKey(plugins, i), 0, nullptr);
            std::string ns = entry.substr(0, entry.find(';'));
            VSPlugin *plugin = vsapi_->getPluginByNs(ns.c_str(), core_);
            if (!plugin)
                continue;
            VSMap *funcs = vsapi_->getFunctions(plugin);
            for (int j = 0; j < vsapi_->propNumKeys(funcs); ++j) {
                std::string f = vsapi_->propGetData(funcs, vsapi_->propGetKey(funcs, j), 0, nullptr);
                size_t semi = f.find(';');
                std::printf("%s.%s(%s)\n", ns.c_str(), f.substr(0, semi).c_str(),
                            semi == std::string::npos ? "" : f.substr(semi + 1).c_str());
            }
            vsapi_->freeMap(funcs);
        }
        vsapi_->freeMap(plugins);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    bool loadPlugin(const std::string &path) {
        VSPlugin *std_ = vsapi_->getPluginByNs("std", core_);
        if (!std_) {
            fail("qnrun: the host has no std plugin to load plugins with");
            return false;
        }
        VSMap *args = vsapi_->createMap();
        vsapi_->propSetData(args, "path", path.c_str(), static_cast<int>(path.size()), paReplace);
        VSMap *res = vsapi_->invoke(std_, "LoadPlugin", args);
        vsapi_->freeMap(args);
        const char *msg = res ? vsapi_->getError(res) : "no result";
        bool ok = !msg;
        if (!ok)
            fail("qnrun: cannot load plugin '" + path + "': " + msg);
        if (res)
            vsapi_->freeMap(res);
        return ok;
    }

    int printInfo(const VSVideoInfo &vi) {
        const VSFormat *f = vi.format;
        if (f) {
            const char *family = f->colorFamily == cmGray ? "Gray" : f->colorFamily == cmYUV ? "YUV" : f->colorFamily == cmRGB ? "RGB" : "other";
            std::printf("Format: %s\nColor family: %s\nBits: %d\nSample type: %s\nSubsampling W/H: %d/%d\n", f->name, family,
                        f->bitsPerSample, f->sampleType == stFloat ? "float" : "integer", f->subSamplingW, f->subSamplingH);
        } else {
            std::printf("Format: variable\n");
        }
        if (vi.width > 0 && vi.height > 0)
            std::printf("Width: %d\nHeight: %d\n", vi.width, vi.height);
        else
            std::printf("Width: variable\nHeight: variable\n");
        std::printf("Frames: %d\n", vi.numFrames);
        if (vi.fpsNum > 0 && vi.fpsDen > 0)
            std::printf("FPS: %lld/%lld (%.3f fps)\n", static_cast<long long>(vi.fpsNum), static_cast<long long>(vi.fpsDen),
                        double(vi.fpsNum) / double(vi.fpsDen));
        else
            std::printf("FPS: variable\n");
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    int writeFrames(const Options &o, const Script &script, const Y4mHeader &h, int first, int last) {
        std::FILE *out = stdout;
        bool toStdout = o.output == "-";
        struct stat in {}, outSt {};
        if (!toStdout && o.input != "-" && ::stat(o.input.c_str(), &in) == 0 && ::stat(o.output.c_str(), &outSt) == 0 &&
            in.st_dev == outSt.st_dev && in.st_ino == outSt.st_ino)
            return fail("qnrun: the output '" + o.output + "' is the input file, which it would destroy");
        if (!toStdout && !(out = std::fopen(o.output.c_str(), "wb")))
            return fail("qnrun: cannot open '" + o.output + "' for writing: " + std::strerror(errno));
        static char buffer[1 << 20];
        std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
        std::string headerLine = y4mHeaderLine(h);
        bool writeOk = std::fwrite(headerLine.data(), 1, headerLine.size(), out) == headerLine.size();
        int writeErrno = writeOk ? 0 : errno;

        VSCoreInfo ci{};
        vsapi_->getCoreInfo2(core_, &ci);
        int window = std::max(1, ci.numThreads) * 2;
        Pipeline p;
        p.vsapi = vsapi_;
        const auto t0 = std::chrono::steady_clock::now();
        auto lastShown = t0;
        bool shown = false;
        int next = first, written = first;
        std::string failure;
        auto drain = [&] {
            // Frames still in flight reach the callback later; wait for them before the pipeline goes.
            std::unique_lock<std::mutex> lock(p.m);
            p.cv.wait(lock, [&] { return p.outstanding == 0; });
            for (auto &kv : p.ready)
                vsapi_->freeFrame(kv.second);
            p.ready.clear();
        };
        for (;;) {
            bool rebuild = false;
            while (written <= last && writeOk) {
                while (next <= last && next - written < window) {
                    {
                        std::lock_guard<std::mutex> lock(p.m);
                        if (!p.error.empty())
                            break;
                        ++p.outstanding;
                    }
                    vsapi_->getFrameAsync(next++, output_, frameDone, &p);
                }
                const VSFrameRef *f = nullptr;
                {
                    std::unique_lock<std::mutex> lock(p.m);
                    p.cv.wait(lock, [&] { return p.ready.count(written) || !p.error.empty(); });
                    if (!p.error.empty()) {
                        rebuild = streamAskedPast();
                        if (!rebuild)
                            failure = "qnrun: frame " + std::to_string(p.errorFrame) + ": " + p.error;
                        break;
                    }
                    f = p.ready[written];
                    p.ready.erase(written);
                }
                Y4mPlaneView planes[3];
                for (int i = 0; i < y4mPlaneCount(h); ++i)
                    planes[i] = {vsapi_->getReadPtr(f, i), vsapi_->getStride(f, i)};
                writeOk = y4mWriteFrame(out, h, planes);
                vsapi_->freeFrame(f);
                // A piped input goes on as the output is taken, so pass each frame on at once.
                if (stream_ && writeOk)
                    writeOk = std::fflush(out) == 0;
                if (!writeOk)
                    writeErrno = errno;
                ++written;
                auto now = std::chrono::steady_clock::now();
                double elapsed = std::chrono::duration<double>(now - t0).count();
                if (elapsed > 1.0 && (now - lastShown > std::chrono::milliseconds(500) || written > last)) {
                    if (provisional_)
                        std::fprintf(stderr, "\rqnrun: frame %d, %.2f fps ", written - first, (written - first) / elapsed);
                    else
                        std::fprintf(stderr, "\rqnrun: frame %d/%d, %.2f fps ", written - first, last - first + 1,
                                     (written - first) / elapsed);
                    lastShown = now;
                    shown = true;
                }
            }
            drain();
            if (!rebuild)
                break;
            // The input has ended: the frames not yet written come from a graph that knows its length.
            const VSVideoInfo *before = vsapi_->getVideoInfo(output_);
            const VSFormat *format = before->format;
            int width = before->width, height = before->height;
            int64_t newLast = 0;
            if (int status = build(o, script)) {
                closeOutput(out, toStdout);
                return status;
            }
            const VSVideoInfo *vi = vsapi_->getVideoInfo(output_);
            if (vi->format != format || vi->width != width || vi->height != height) {
                failure = "qnrun: the output's format or size changed once the input's length was known";
                break;
            }
            if (int status = range(o, newLast)) {
                closeOutput(out, toStdout);
                return status;
            }
            last = static_cast<int>(newLast);
            p.error.clear();
            p.errorFrame = -1;
            next = written;
        }
        int total = written - first;
        if (shown)
            std::fputc('\n', stderr);
        bool closeOk = closeOutput(out, toStdout);
        if (writeOk && !closeOk)
            writeErrno = errno;
        if (!failure.empty())
            return fail(failure);
        if (writeErrno == EPIPE) {
            // The reader has gone (head, a player closed): end as any pipe writer does, quietly.
            std::signal(SIGPIPE, SIG_DFL);
            std::raise(SIGPIPE);
        }
        if (!writeOk || !closeOk)
            return fail("qnrun: cannot write '" + o.output + "': " + std::strerror(writeErrno));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::fprintf(stderr, "qnrun: wrote %d frames in %.2f s (%.2f fps)\n", total, seconds,
                     seconds > 0 ? total / seconds : 0.0);
        return 0;
    }

    static bool closeOutput(std::FILE *out, bool toStdout) {
        return toStdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
    }

    const VSAPI *vsapi_ = nullptr;
    std::shared_ptr<const Y4mReader> reader_;  // the input: a file, or
    std::shared_ptr<Y4mStream> stream_;        // a pipe
    bool provisional_ = false;                 // the graph is built on kProvisionalFrames
    VSCore *core_ = nullptr;
    VSNodeRef *source_ = nullptr;
    VSNodeRef *output_ = nullptr;
};

} // namespace
} // namespace qn::run

int main(int argc, char **argv) {
    // A closed output pipe is a write error to report, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        qn::run::Options o;
        int status = qn::run::parseOptions(argc, argv, o);
        if (status != 0)
            return status < 0 ? 0 : status;
        qn::run::Runner runner;
        return runner.run(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "qnrun: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "qnrun: unexpected failure\n");
    }
    return 1;
}
