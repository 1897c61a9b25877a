// The core's life cycle and the API table handed to plugins.
#include "host_internal.h"
#include "qnhost.h"

#include <cstring>

namespace qn::host {

// Creates and tears down cores, and gives plugins the host as one constant table of function
// pointers, which getVapourSynthAPI returns. createCore sets up formats and the built-in plugins
// before it starts the threads, and freeCore stops the threads before it destroys what they work
// on. Counts of live objects are kept for the whole process in g_live, not per core, so callers of
// qnhostLiveObjects compare readings taken before and after.
int64_t gcd64(int64_t a, int64_t b) {
    if (a < 0)
        a = -a;
    if (b < 0)
        b = -b;
    while (b) {
        int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

VSCore *VS_CC createCore(int threads) {
    VSCore *core = new VSCore();
    ++g_live.cores;
    formatsInit(core);
    core->info.versionString = "Quarnel test host";
    core->info.core = 54;
    core->info.api = VAPOURSYNTH_API_VERSION;
    registerStdPlugin(core);
    registerTextPlugin(core);
    poolStart(core, threads);
    return core;
}

void VS_CC freeCore(VSCore *core) {
    if (!core)
        return;
    // The order matters: no thread may still run a filter when nodes are destroyed, and nodes go
    // before plugins because a filter's free callback is plugin code.
    waitIdle(core);
    poolStop(core);
    destroyAllNodes(core);
    cacheSetMax(core, 0);
    pluginsFree(core);
    {
        // frames that outlive the core free their planes directly
        std::lock_guard<std::mutex> lock(core->stats->poolMtx);
        core->stats->poolLimit = 0;
    }
    core->stats->drainPool();
    int64_t left = core->stats->frameBytes.load();
    if (left)
        logf(mtDebug, "Core freed while %lld bytes of frames are still referenced", (long long)left);
    --g_live.cores;
    delete core;
}

const VSCoreInfo *VS_CC getCoreInfo(VSCore *core) {
    if (!core)
        fatalf("getCoreInfo: null core");
    // These two fields are refreshed only by this call. The result points into the core, so a
    // later call changes it; getCoreInfo2 gives a copy.
    core->info.maxFramebufferSize = core->maxCacheBytes;
    core->info.usedFramebufferSize = core->stats->frameBytes.load();
    return &core->info;
}

void VS_CC getCoreInfo2(VSCore *core, VSCoreInfo *info) {
    if (!info)
        fatalf("getCoreInfo2: null output");
    *info = *getCoreInfo(core);
}

VSFuncRef *VS_CC cloneFuncRef(VSFuncRef *f) {
    if (!f)
        fatalf("cloneFuncRef: null function");
    return funcRetain(f);
}

void VS_CC freeFunc(VSFuncRef *f) { funcRelease(f); }

const VSFormat *VS_CC getFormatPreset(int id, VSCore *core) { return formatPreset(id, core); }

const VSFormat *VS_CC registerFormat(int colorFamily, int sampleType, int bitsPerSample, int subSamplingW,
                                     int subSamplingH, VSCore *core) {
    return formatRegister(colorFamily, sampleType, bitsPerSample, subSamplingW, subSamplingH, core);
}

int64_t VS_CC setMaxCacheSize(int64_t bytes, VSCore *core) {
    if (!core)
        fatalf("setMaxCacheSize: null core");
    // Zero or a negative size changes nothing and just asks for the current limit.
    if (bytes > 0)
        cacheSetMax(core, bytes);
    return core->maxCacheBytes;
}

int VS_CC setThreadCount(int threads, VSCore *core) {
    if (!core)
        fatalf("setThreadCount: null core");
    return poolSetThreads(core, threads);
}

#define QN_TABLE_ENTRY(name) &name,
const VSAPI g_api = {QN_HOST_API_MEMBERS(QN_TABLE_ENTRY)};
#undef QN_TABLE_ENTRY

} // namespace qn::host

extern "C" const VSAPI *VS_CC getVapourSynthAPI(int version) {
    // Both forms of version are accepted: 3 means major 3, minor 0, while 0x30006 splits into
    // major 3 and minor 6. A minor above the host's own is refused.
    int major = version < 0x10000 ? version : version >> 16;
    int minor = version < 0x10000 ? 0 : version & 0xffff;
    if (major != VAPOURSYNTH_API_MAJOR || minor > VAPOURSYNTH_API_MINOR)
        return nullptr;
    return &qn::host::g_api;
}

extern "C" void qnhostLiveObjects(QnHostLiveObjects *out) {
    if (!out)
        return;
    out->frames = qn::host::g_live.frames.load();
    out->nodes = qn::host::g_live.nodes.load();
    out->maps = qn::host::g_live.maps.load();
    out->funcs = qn::host::g_live.funcs.load();
    out->cores = qn::host::g_live.cores.load();
}
