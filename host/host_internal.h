// Internal structures of the test host. Only host/*.cpp include this; everyone
// else sees the API table and host/qnhost.h.
#ifndef QN_HOST_INTERNAL_H
#define QN_HOST_INTERNAL_H

#include "vsapi3.h"
#include "api_functions.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qn::host {

extern const VSAPI g_api;

// ---- messages ----
void logMessage(int type, const char *msg);
void logf(int type, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void fatalf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- live object counters (for leak checks in tests) ----
struct LiveCounters {
    std::atomic<int64_t> frames{0};
    std::atomic<int64_t> nodes{0};
    std::atomic<int64_t> maps{0};
    std::atomic<int64_t> funcs{0};
    std::atomic<int64_t> cores{0};
};
extern LiveCounters g_live;

// ---- retain / release of the reference-counted handles ----
// Taking a reference needs no ordering; dropping the last one must see the
// writes made under every other reference before the object goes.
template <typename T>
T *refTake(T *p) {
    if (p)
        p->refs.fetch_add(1, std::memory_order_relaxed);
    return p;
}
template <typename T>
bool refDropLast(T *p) {
    return p && p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}
const VSFrameRef *frameRetain(const VSFrameRef *f);
void frameRelease(const VSFrameRef *f);
VSNodeRef *nodeRetain(VSNodeRef *n);
void nodeRelease(VSNodeRef *n);
VSFuncRef *funcRetain(VSFuncRef *f);
void funcRelease(VSFuncRef *f);

// ---- maps ----
struct PropValue {
    char type = ptUnset;
    std::vector<int64_t> ints;
    std::vector<double> floats;
    std::vector<std::string> data;
    std::vector<VSNodeRef *> nodes;
    std::vector<const VSFrameRef *> frames;
    std::vector<VSFuncRef *> funcs;

    PropValue() = default;
    explicit PropValue(char t) : type(t) {}
    PropValue(const PropValue &o);
    PropValue &operator=(const PropValue &o);
    PropValue(PropValue &&o) noexcept;
    PropValue &operator=(PropValue &&o) noexcept;
    ~PropValue();
    int size() const;
    void release();
};

} // namespace qn::host

struct VSMap {
    std::map<std::string, qn::host::PropValue, std::less<>> props;
    bool hasError = false;
    VSMap() { ++qn::host::g_live.maps; }
    VSMap(const VSMap &o) : props(o.props), hasError(o.hasError) { ++qn::host::g_live.maps; }
    VSMap &operator=(const VSMap &o) = default;
    ~VSMap() { --qn::host::g_live.maps; }
};

namespace qn::host {
bool validKey(const char *key);
bool validFunctionName(const char *name);
}

// ---- frame memory of a core, kept alive by frames that outlive the core ----
// Freed planes wait in a bounded pool for a plane of the same size: large
// frames then cost no page faults once a graph runs.
struct QnCoreStats {
    std::atomic<int64_t> frameBytes{0};
    std::mutex poolMtx;
    std::unordered_map<size_t, std::vector<void *>> pool;
    int64_t pooledBytes = 0;
    int64_t poolLimit = int64_t(256) << 20;
    void drainPool();
    ~QnCoreStats() { drainPool(); }
};

// ---- frames ----
struct QnPlaneData {
    std::atomic<int> refs{1};
    uint8_t *ptr = nullptr;
    size_t bytes = 0;
    std::shared_ptr<QnCoreStats> stats;
};

struct VSFrameRef {
    std::atomic<int> refs{1};
    const VSFormat *format = nullptr;
    int width[3] = {0, 0, 0};
    int height[3] = {0, 0, 0};
    int stride[3] = {0, 0, 0};
    QnPlaneData *planes[3] = {nullptr, nullptr, nullptr};
    VSMap props;
    std::shared_ptr<QnCoreStats> stats;
};

namespace qn::host {
VSFrameRef *frameNew(const VSFormat *fmt, int w, int h, const VSFrameRef *propSrc, VSCore *core, bool allocate);
QnPlaneData *planeAlloc(size_t bytes, const std::shared_ptr<QnCoreStats> &stats);
void planeRelease(QnPlaneData *p);
int64_t frameBytes(const VSFrameRef *f);
}

// ---- functions ----
struct VSFuncRef {
    std::atomic<int> refs{1};
    VSPublicFunction func = nullptr;
    void *userData = nullptr;
    VSFreeFuncData freeData = nullptr;
    VSCore *core = nullptr;
};

// ---- frame requests ----
struct QnExternalRequest;

struct QnInput {
    VSNodeRef *node;
    int n;
    const VSFrameRef *frame;  // owned; null until delivered or after releaseFrameEarly
};

struct QnWaiter {
    VSFrameContext *parent = nullptr;
    int slot = -1;
    QnExternalRequest *ext = nullptr;
};

struct VSFrameContext {
    VSNodeRef *node = nullptr;
    int n = 0;
    void *frameData = nullptr;
    bool initialDone = false;
    bool gated = false;  // holds its node's mode gate during the current call
    std::vector<QnInput> inputs;
    std::vector<std::pair<VSNodeRef *, int>> newRequests;
    std::atomic<int> pending{0};
    std::mutex errMtx;
    bool inputError = false;
    std::string inputErrorMsg;
    bool hasError = false;
    std::string errorMsg;
    std::vector<QnWaiter> waiters;  // guarded by node->mtx

    // A relay carries a finished result to an asynchronous request on a pool
    // thread, so that a frame-done callback never runs inside getFrameAsync.
    QnExternalRequest *relay = nullptr;
    const VSFrameRef *relayFrame = nullptr;
    std::string relayError;
};

struct QnExternalRequest {
    bool sync = true;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    const VSFrameRef *frame = nullptr;
    std::string error;
    VSFrameDoneCallback callback = nullptr;
    void *userData = nullptr;
    VSNodeRef *node = nullptr;
    int n = 0;
};

// ---- nodes: one object per filter instance; references share the pointer ----
struct VSNodeRef {
    std::atomic<int> refs{1};
    VSCore *core = nullptr;
    uint64_t serial = 0;
    std::string name;
    VSVideoInfo vi{};
    VSFilterGetFrame getFrame = nullptr;
    VSFilterFree freeFunc = nullptr;
    void *instanceData = nullptr;
    int mode = fmParallel;
    int flags = 0;
    bool cached = true;
    bool forced = false;  // free callback already run by freeCore

    std::mutex mtx;
    std::unordered_map<int, VSFrameContext *> inflight;

    std::mutex modeMtx;
    bool busy = false;
    VSFrameContext *serialOwner = nullptr;
    std::deque<VSFrameContext *> deferred;

    std::set<int> cachedFrames;  // guarded by core->cacheMtx
    std::atomic<int> numCached{0};  // its size, read without the lock to skip empty caches
};

struct VSNode {
    VSNodeRef *node;
    bool viSet = false;
};

// ---- plugins ----
struct QnFilterArg {
    std::string name;
    char type;
    bool array;
    bool opt;
    bool empty;
};

struct QnFunction {
    std::string name;
    std::string argString;
    std::vector<QnFilterArg> args;
    VSPublicFunction func;
    void *data;
};

struct VSPlugin {
    VSCore *core = nullptr;
    std::string id, ns, name, path;
    int apiVersion = 0;
    bool readonly = false;
    bool configured = false;
    bool initDone = false;
    std::string configError;
    void *handle = nullptr;
    bool standsIn = false;  // answers a later load of another file with its identifier
    std::vector<QnFunction> funcs;  // registration order
};

// ---- the core ----
struct QnCacheEntry {
    VSNodeRef *node;
    int n;
    const VSFrameRef *frame;
    int64_t bytes;
};

struct VSCore {
    std::shared_ptr<QnCoreStats> stats = std::make_shared<QnCoreStats>();

    // formats: one object per combination, stable addresses
    std::mutex formatMtx;
    std::deque<VSFormat> formats;
    int nextFormatIndex = 1000;

    // plugins
    std::recursive_mutex pluginMtx;
    std::vector<std::unique_ptr<VSPlugin>> plugins;

    // thread pool
    std::mutex qm;
    std::condition_variable qcv;
    std::deque<VSFrameContext *> finals;    // continuation calls go first
    std::deque<VSFrameContext *> initials;
    std::vector<std::thread> threads;
    int targetThreads = 1;
    int liveThreads = 0;
    bool stopping = false;

    std::mutex idleMtx;
    std::condition_variable idleCv;
    std::atomic<int64_t> liveContexts{0};

    // frame cache, shared budget for every node
    std::mutex cacheMtx;
    std::list<QnCacheEntry> lru;  // front = most recent
    std::map<std::pair<VSNodeRef *, int>, std::list<QnCacheEntry>::iterator> cacheIndex;
    int64_t cacheBytes = 0;
    std::atomic<int64_t> maxCacheBytes{int64_t(1) << 30};

    // live nodes in creation order, for tear-down
    std::mutex nodesMtx;
    std::map<uint64_t, VSNodeRef *> liveNodes;
    uint64_t nextSerial = 1;
    std::vector<VSNodeRef *> zombies;
    std::atomic<bool> tearingDown{false};

    std::recursive_mutex callbackMtx;  // frame-done callbacks run one at a time

    VSCoreInfo info{};
};

namespace qn::host {
// formats
void formatsInit(VSCore *core);
const VSFormat *formatPreset(int id, VSCore *core);
const VSFormat *formatRegister(int cf, int st, int bits, int ssw, int ssh, VSCore *core);
bool formatOwned(const VSFormat *f, VSCore *core);

// scheduler
void poolStart(VSCore *core, int threads);
void poolStop(VSCore *core);
int poolSetThreads(VSCore *core, int threads);
void waitIdle(VSCore *core);
void requestFrame(VSNodeRef *node, int n, QnWaiter w);
void cacheSetMax(VSCore *core, int64_t bytes);
void destroyAllNodes(VSCore *core);

// plugins
VSPlugin *pluginCreate(VSCore *core, const std::string &id, const std::string &ns, const std::string &name);
bool pluginLoad(VSCore *core, const char *path, std::string &error);
void pluginsFree(VSCore *core);
bool parseArgString(const char *args, std::vector<QnFilterArg> &out);
void registerStdPlugin(VSCore *core);
void registerTextPlugin(VSCore *core);

// shared helpers for the built-in filters
int64_t gcd64(int64_t a, int64_t b);
} // namespace qn::host

#endif
