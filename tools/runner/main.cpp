// qnrun: runs a script on a Y4M file and writes the result as Y4M.
#include "interpreter.h"
#include "props.h"
#include "qnhost.h"
#include "run_files.h"
#include "script.h"
#include "vsapi3.h"
#include "y4m.h"
#include "y4m_source.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QN_DEFAULT_PLUGIN
#define QN_DEFAULT_PLUGIN "libquarnel.so"
#endif
#ifndef QN_BUILD_RUNNER
#define QN_BUILD_RUNNER ""
#endif
#ifndef QN_INSTALLED_PLUGIN
#define QN_INSTALLED_PLUGIN QN_DEFAULT_PLUGIN
#endif
#ifndef QN_PLUGIN_FROM_BIN
#define QN_PLUGIN_FROM_BIN ""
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
    "  --plugin PATH   plugin library to load (default: the one built or installed with qnrun)\n"
    "  --threads N     worker threads (default 0: one per processor)\n"
    "  --start N       first output frame to write (default 0)\n"
    "  --end N         last output frame to write, inclusive (default: the last)\n"
    "  --props[=KEYS]  print each written frame's number and properties, one line\n"
    "                  a frame, to standard error; KEYS (KEY,KEY,...) picks some\n"
    "  --props-file PATH  print those lines to PATH instead (implies --props)\n"
    "  --window N      accepted and ignored: a piped input is now kept whole\n"
    "  --info          print format, size, frame count and frame rate of the output\n"
    "  --list          print every function of the loaded plugins with its arguments\n"
    "  --version       print the version\n"
    "  -h, --help      show this text\n";

// The build tree's qnrun (this very file, not a copy) loads the plugin built
// beside it while that is there. Any other, such as an installed one, loads
// the plugin installed beside it, found from its own location so that any
// install prefix works; else the one under the configured prefix.
std::string defaultPlugin() {
    struct stat self{}, built{};
    if (::stat("/proc/self/exe", &self) == 0 && ::stat(QN_BUILD_RUNNER, &built) == 0 && self.st_dev == built.st_dev &&
        self.st_ino == built.st_ino)
        return ::access(QN_DEFAULT_PLUGIN, R_OK) == 0 ? QN_DEFAULT_PLUGIN : QN_INSTALLED_PLUGIN;
    const std::string fromBin = QN_PLUGIN_FROM_BIN;
    char exe[PATH_MAX];
    ssize_t n = fromBin.empty() ? -1 : ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return QN_INSTALLED_PLUGIN;
    std::string beside(exe, static_cast<size_t>(n));
    beside = beside.substr(0, beside.rfind('/') + 1) + fromBin;
    return ::access(beside.c_str(), R_OK) != 0 && ::access(QN_INSTALLED_PLUGIN, R_OK) == 0 ? QN_INSTALLED_PLUGIN : beside;
}

struct Options {
    std::string plugin = defaultPlugin();
    int threads = 0;
    int64_t start = 0;
    int64_t end = -1;
    bool info = false;
    bool props = false;
    std::vector<std::string> propKeys;  // empty: every key
    std::string propsFile;              // empty: standard error
    bool list = false;
    std::string script, input, output;
};

int fail(const std::string &msg) {
    std::fprintf(stderr, "%s\n", msg.c_str());
    return 1;
}

// Ends a run whose result is text on standard output: 0 once all of it is
// written; a reader that has gone ends it as any pipe writer; else a message.
int endPrinting() {
    if (std::fflush(stdout) == 0)
        return 0;
    if (errno == EPIPE) {
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
    }
    return fail(std::string("qnrun: cannot write to standard output: ") + std::strerror(errno));
}

bool parseInt(const char *s, int64_t lo, int64_t hi, int64_t &out) {
    errno = 0;
    char *endp = nullptr;
    long long v = std::strtoll(s, &endp, 10);
    if (errno || !*s || *endp || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// The options that take the next word as their value: a path, or a whole
// number from 0 to max.
struct ValueOption {
    const char *name;
    int64_t max;  // 0: a path
};
constexpr ValueOption kValueOptions[] = {{"--props-file", 0},  {"--plugin", 0},       {"--threads", 1024},
                                         {"--start", INT32_MAX}, {"--end", INT32_MAX}, {"--window", 1 << 20}};

const ValueOption *valueOption(const std::string &a) {
    for (const ValueOption &v : kValueOptions)
        if (a == v.name)
            return &v;
    return nullptr;
}

// Returns 0 to go on, -1 when all is done, or an exit status.
int parseOptions(int argc, char **argv, Options &o, bool stdoutClosed) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        int64_t v = 0;
        if ((a == "-h" || a == "--help" || a == "--version") && stdoutClosed) {
            return fail("qnrun: standard output is closed; " + a + " has nowhere to print");
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return endPrinting() ? 1 : -1;
        } else if (a == "--version") {
            std::printf("qnrun %s\n", QN_VERSION);
            return endPrinting() ? 1 : -1;
        } else if (a == "--info") {
            o.info = true;
        } else if (a == "--list") {
            o.list = true;
        } else if (a == "--props") {
            o.props = true;
        } else if (a.rfind("--props=", 0) == 0) {
            o.props = true;
            std::stringstream keys(a.substr(8));
            std::string key;
            while (std::getline(keys, key, ','))
                if (!key.empty())
                    o.propKeys.push_back(key);
            if (o.propKeys.empty()) {
                std::fprintf(stderr, "qnrun: --props= needs keys, as in --props=_SceneChangePrev,Glomo_dx\n%s", kUsage);
                return 2;
            }
        } else if (const ValueOption *option = valueOption(a)) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qnrun: %s needs %s\n%s", a.c_str(), option->max ? "a number" : "a path", kUsage);
                return 2;
            }
            const char *p = argv[++i];
            if (option->max && !parseInt(p, 0, option->max, v)) {
                std::fprintf(stderr, "qnrun: %s takes a whole number from 0 to %lld, not '%s'\n", a.c_str(),
                             static_cast<long long>(option->max), p);
                return 2;
            }
            if (a == "--props-file") {
                o.props = true;
                o.propsFile = p;
            }
            if (a == "--plugin")
                o.plugin = p;
            if (a == "--threads")
                o.threads = static_cast<int>(v);
            if (a == "--start")
                o.start = v;
            if (a == "--end")
                o.end = v;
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

class Runner {
public:
    // closed: which of standard input, output and error were closed when qnrun began.
    explicit Runner(const bool closed[3]) : closed_{closed[0], closed[1], closed[2]} {}

    ~Runner() {
        outFileClose(out_);
        outFileClose(props_);
        if (vsapi_) {
            if (output_)
                vsapi_->freeNode(output_);
            if (source_)
                vsapi_->freeNode(source_);
            if (core_)
                vsapi_->freeCore(core_);
        }
    }

    // Whatever the step that fails, a reader waiting on an output FIFO is let go.
    int run(const Options &o) {
        int status = 1;
        try {
            status = steps(o);
        } catch (...) {
            releaseReaders(o);
            throw;
        }
        if (status != 0)
            releaseReaders(o);
        return status;
    }

private:
    int steps(const Options &o) {
        if (o.list)
            return list(o);
        if (stderrIsARunFile(o))
            return silence();
        if (o.info && closed_[1])
            return fail("qnrun: standard output is closed; --info has nowhere to print");
        std::string text, readError;
        if (!readFile(o.script, text, readError))
            return fail("qnrun: cannot read script '" + o.script + "': " + readError);
        Script script;
        ScriptError se;
        if (!parseScript(text, script, se))
            return scriptFail(o.script, se);

        // Whatever can go wrong without the clip is found before the input is
        // read, which for a pipe means before the producer has finished.
        vsapi_ = getVapourSynthAPI(VAPOURSYNTH_API_VERSION);
        if (!vsapi_)
            return fail("qnrun: the host does not offer API 3.6");
        core_ = vsapi_->createCore(o.threads);
        if (!core_)
            return fail("qnrun: cannot create a core");
        if (!loadPlugin(o.plugin))
            return 1;
        if (!checkScript(script, vsapi_, core_, se))
            return scriptFail(o.script, se);
        if (o.info) {
            if (std::string refusal = clashRefusal(files(o), inputId(files(o))); !refusal.empty())
                return fail(refusal);
        } else if (int status = openOutputs(o)) {
            return status;
        }
        if (o.input == "-" && closed_[0])
            return fail("-: standard input is closed");
        if (int fd = closedDescriptorNamed(o.input, closed_); fd >= 0)
            return fail(o.input + ": " + descriptorName(fd) + " is closed");

        // A pipe is copied whole into a temporary file first, so that the script
        // is set up once on the true length and every filter sees the same input
        // as from a file.
        std::string error;
        std::shared_ptr<Y4mReader> reader(new Y4mReader, [](Y4mReader *r) {
            y4mReaderDeinit(*r);  // closes the file once the source filter lets go
            delete r;
        });
        if (!y4mReaderOpenFile(*reader, o.input, error))
            return fail(o.input + ": " + error);
        const Y4mHeader inHeader = reader->header;

        source_ = y4mSourceCreate(std::move(reader), vsapi_, core_, error);
        if (!source_)
            return fail(o.input + ": " + error);
        se = ScriptError{};
        // A plugin the script loads is a file of the run too, and is compared
        // before it is loaded, as loading it may already say something.
        output_ = runScript(script, vsapi_, core_, source_, se, [&](const std::string &path) {
            scriptPlugins_.push_back(path);
            return !stderrIsARunFile(o);
        });
        if (stderrIsARunFile(o))  // or is a library such a plugin brought
            return silence();
        if (!output_)
            return scriptFail(o.script, se);
        if (std::string refusal = readFileRefusal(files(o)); !refusal.empty())  // plugins the script loaded
            return fail(refusal);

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
        return writeFrames(o, outHeader, static_cast<int>(o.start), static_cast<int>(last));
    }

    // Opens the output and the properties file without changing them, after
    // making sure that neither is a standard descriptor that is closed, nor
    // one of the input, the script and the plugin, nor that each other; 0 or
    // the exit status.
    int openOutputs(const Options &o) {
        if (std::string refusal = closedOutputRefusal(files(o), closed_); !refusal.empty())
            return fail(refusal);
        // Before the outputs are opened, as opening one may make the file the input names.
        struct stat st {};
        const int inputErrno = o.input == "-" || ::stat(o.input.c_str(), &st) == 0 ? 0 : errno;
        const FileId in = inputId(files(o));
        std::string error;
        outTried_ = true;
        if (!outFileOpen(out_, o.output, error))
            return fail("qnrun: cannot open '" + o.output + "' for writing: " + error);
        propsTried_ = true;
        if (!o.propsFile.empty() && !outFileOpen(props_, o.propsFile, error))
            return fail("qnrun: cannot open '" + o.propsFile + "' for writing: " + error);
        if (std::string refusal = clashRefusal(files(o), in); !refusal.empty())
            return fail(refusal);
        if (inputErrno)
            return fail(o.input + ": cannot open: " + std::strerror(inputErrno));
        return 0;
    }

    // Standard error is one of the run's files: every message would land in
    // it, so qnrun says nothing rather than corrupt it.
    static int silence() {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0 && null != 2) {
            ::dup2(null, 2);
            ::close(null);
        }
        return 1;
    }

    // The run's files as the policy sees them. What --info prints goes to
    // standard output, which may be none of the files it reads either.
    RunFiles files(const Options &o) const {
        RunFiles f{o.script, o.input, o.info ? "-" : o.output, o.info ? "" : o.propsFile, {o.plugin}, {}, {}};
        f.plugins.insert(f.plugins.end(), scriptPlugins_.begin(), scriptPlugins_.end());
        f.out = writtenId(out_, f.output);
        f.propsOut = writtenId(props_, f.props);
        return f;
    }

    // An output FIFO that the run never came to open.
    void releaseReaders(const Options &o) const {
        if (!o.info && !outTried_ && o.output != "-")
            releaseFifoReader(o.output);
        if (!propsTried_ && !o.propsFile.empty() && o.propsFile != "-")
            releaseFifoReader(o.propsFile);
    }

    // Standard error is the script, the plugin, the input, the output or the
    // properties file (as with 2>>o.y4m, or one pipe on 1 and 2 for OUTPUT -).
    // What --info prints may share it, as messages and text do on a terminal.
    bool stderrIsARunFile(const Options &o) const {
        RunFiles f = files(o);
        if (o.info) {
            f.output.clear();
            f.out = {};
            f.props = o.propsFile;
            f.propsOut = writtenId(props_, o.propsFile);
        }
        return qn::run::stderrIsARunFile(f);
    }

    // The last output frame to write; 0 or the exit status.
    int range(const Options &o, int64_t &last) {
        int frames = vsapi_->getVideoInfo(output_)->numFrames;
        last = o.end < 0 ? frames - 1 : o.end;
        if (o.start >= frames || last >= frames || o.start > last)
            return fail("qnrun: frame range " + std::to_string(o.start) + ".." + std::to_string(last) +
                        " does not lie within the output's " + std::to_string(frames) + " frames");
        return 0;
    }

    static int scriptFail(const std::string &path, const ScriptError &e) {
        if (e.line > 0)
            return fail(path + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message);
        return fail(path + ": " + e.message);
    }

    int list(const Options &o) {
        if (closed_[1])
            return fail("qnrun: standard output is closed; --list has nowhere to print");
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
        return endPrinting();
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
        else
            qnhostPluginStandsIn(core_, path.c_str());  // a script's LoadPlugin of another copy keeps this one
        if (res)
            vsapi_->freeMap(res);
        return ok;
    }

    int printInfo(const VSVideoInfo &vi) {
        const VSFormat *f = vi.format;
        if (f) {
            const char *family = f->colorFamily == cmGray ? "Gray" : f->colorFamily == cmYUV ? "YUV" : f->colorFamily == cmRGB ? "RGB" : "other";
            std::printf("Format: %s\nColor family: %s\nBits: %d\nSample type: %s\n", f->name, family, f->bitsPerSample,
                        f->sampleType == stFloat ? "float" : "integer");
            // The exponents alone read as "no subsampling" for 4:2:0; the ratio says what they mean.
            std::printf("Subsampling W/H: %d/%d (log2; ", f->subSamplingW, f->subSamplingH);
            if (f->colorFamily == cmGray || f->colorFamily == cmRGB)
                std::printf("every plane full size)\n");
            else
                std::printf("chroma 1/%d x 1/%d)\n", 1 << f->subSamplingW, 1 << f->subSamplingH);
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
        return endPrinting();
    }

    int writeFrames(const Options &o, const Y4mHeader &h, int first, int last) {
        std::FILE *out = nullptr;
        std::FILE *props = o.props && o.propsFile.empty() ? stderr : nullptr;
        // Property lines on standard error leave no room for the progress line.
        bool progress = props != stderr;
        static char buffer[1 << 20];
        bool writeOk = true;
        int writeErrno = 0;
        bool propsOk = true;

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
                    failure = "qnrun: frame " + std::to_string(p.errorFrame) + ": " + p.error;
                    break;
                }
                f = p.ready[written];
                p.ready.erase(written);
            }
            if (!out) {
                // The first frame is there: only now are the files emptied.
                std::string error;
                OutFile *const files[] = {&out_, &props_};
                size_t failed = 0;
                if (!outFilesStart(files, 2, failed, error)) {
                    failure = "qnrun: cannot open '" + files[failed]->path + "' for writing: " + error;
                } else {
                    out = out_.f;
                    if (!o.propsFile.empty())
                        props = props_.f;
                    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
                    std::string headerLine = y4mHeaderLine(h);
                    writeOk = std::fwrite(headerLine.data(), 1, headerLine.size(), out) == headerLine.size();
                    writeErrno = writeOk ? 0 : errno;
                }
                if (!out || !writeOk) {
                    vsapi_->freeFrame(f);
                    break;
                }
            }
            Y4mPlaneView planes[3];
            for (int i = 0; i < y4mPlaneCount(h); ++i)
                planes[i] = {vsapi_->getReadPtr(f, i), vsapi_->getStride(f, i)};
            writeOk = y4mWriteFrame(out, h, planes);
            if (!writeOk)
                writeErrno = errno;
            if (props && propsOk && writeOk) {
                std::string line = formatFrameProps(written, vsapi_->getFramePropsRO(f), o.propKeys, vsapi_);
                propsOk = std::fwrite(line.data(), 1, line.size(), props) == line.size();
            }
            vsapi_->freeFrame(f);
            ++written;
            auto now = std::chrono::steady_clock::now();
            double elapsed = std::chrono::duration<double>(now - t0).count();
            if (progress && elapsed > 1.0 && (now - lastShown > std::chrono::milliseconds(500) || written > last)) {
                std::fprintf(stderr, "\rqnrun: frame %d/%d, %.2f fps ", written - first, last - first + 1,
                             (written - first) / elapsed);
                lastShown = now;
                shown = true;
            }
        }
        {
            // Frames still in flight reach the callback later; wait for them before the pipeline goes.
            std::unique_lock<std::mutex> lock(p.m);
            p.cv.wait(lock, [&] { return p.outstanding == 0; });
            for (auto &kv : p.ready)
                vsapi_->freeFrame(kv.second);
            p.ready.clear();
        }
        int total = written - first;
        if (shown)
            std::fputc('\n', stderr);
        bool closeOk = outFileClose(out_);
        if (writeOk && !closeOk)
            writeErrno = errno;
        int propsErrno = propsOk ? 0 : errno;
        if (!outFileClose(props_) && propsOk) {
            propsOk = false;
            propsErrno = errno;
        }
        if (!failure.empty())
            return fail(failure);
        if (writeErrno == EPIPE) {
            // The reader has gone (head, a player closed): end as any pipe writer does, quietly.
            std::signal(SIGPIPE, SIG_DFL);
            std::raise(SIGPIPE);
        }
        if (!writeOk || !closeOk)
            return fail("qnrun: cannot write '" + o.output + "': " + std::strerror(writeErrno));
        if (!propsOk)
            return fail("qnrun: cannot write the properties to '" + o.propsFile + "': " + std::strerror(propsErrno));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::fprintf(stderr, "qnrun: wrote %d frames in %.2f s (%.2f fps)\n", total, seconds,
                     seconds > 0 ? total / seconds : 0.0);
        return 0;
    }

    const bool closed_[3];
    OutFile out_, props_;
    bool outTried_ = false, propsTried_ = false;  // whether the run came to open them
    std::vector<std::string> scriptPlugins_;  // each path the script's LoadPlugin names
    const VSAPI *vsapi_ = nullptr;
    VSCore *core_ = nullptr;
    VSNodeRef *source_ = nullptr;
    VSNodeRef *output_ = nullptr;
};

} // namespace
} // namespace qn::run

int main(int argc, char **argv) {
    // A standard descriptor that was closed is held by /dev/null, so that no
    // file qnrun opens takes its number and is read or written by mistake.
    bool closed[3];
    for (int fd = 0; fd < 3; ++fd) {
        closed[fd] = ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
        if (closed[fd])
            (void)::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);  // takes the lowest free number, fd
    }
    // A closed output pipe, or a file past the size limit, is a write error to
    // report, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        qn::run::Options o;
        int status = qn::run::parseOptions(argc, argv, o, closed[1]);
        if (status != 0) {
            // The command line alone ends the run: a reader waiting on an
            // output FIFO sees its end, as on any failure. Which word was
            // meant as an output is not known when the line is wrong, so every
            // FIFO named is let go; one that is an input has no reader yet.
            for (int i = 1; i < argc; ++i)
                if (std::strcmp(argv[i], "-") != 0)
                    qn::run::releaseFifoReader(argv[i]);
            return status < 0 ? 0 : status;
        }
        qn::run::Runner runner(closed);
        return runner.run(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "qnrun: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "qnrun: unexpected failure\n");
    }
    return 1;
}
