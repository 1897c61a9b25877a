// Filter nodes, the frame-request protocol, the frame cache and the thread
// pool. No pool task ever blocks: a frame waits for its inputs as a counter,
// and whoever delivers the last input queues the frame's next call, so chains
// of any depth and filters that request many frames cannot deadlock the pool.
#include "host_internal.h"

#include <algorithm>
#include <cstring>

namespace qn::host {

namespace {

// Turns frame requests into filter calls and carries the results back. requestFrame answers from
// the cache, joins a computation in flight, or creates a context for schedule to hand to a thread.
// runCall then calls the filter, passes its new requests to requestFrame, and ends in
// contextFinish, which delivers a frame or an error to the waiters. A delivered frame carries one
// reference that the receiver takes over. Where both are held, node->mtx is taken before
// core->cacheMtx. At shutdown waitIdle must come before poolStop and destroyAllNodes, since
// workers stop without draining the queues.
thread_local VSCore *tl_poolCore = nullptr;
// While a thread runs tasks, the first context that becomes ready runs next on
// the same thread instead of going through the queue: a chain of filters then
// runs depth-first without a hand-over per filter.
thread_local VSCore *tl_taskCore = nullptr;
thread_local VSFrameContext *tl_next = nullptr;
// Inside a filter's frame callback; getFrame is not allowed there.
thread_local int tl_filterCallDepth = 0;

// Hands over a context that is ready for its next call. The caller must not touch ctx afterwards:
// another thread may run and delete it at once, which is why core is read first.
void schedule(VSFrameContext *ctx) {
    VSCore *core = ctx->node->core;
    // Only one context can wait in tl_next; a second one goes to the queue, where idle threads can
    // take it.
    if (tl_taskCore == core && !tl_next) {
        tl_next = ctx;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(core->qm);
        // Frames whose inputs are there get their own queue, which popTaskLocked empties first.
        if (ctx->initialDone)
            core->finals.push_back(ctx);
        else
            core->initials.push_back(ctx);
    }
    core->qcv.notify_one();
}

// ---- cache (all under core->cacheMtx) ----

const VSFrameRef *cacheLookupLocked(VSCore *core, VSNodeRef *node, int n) {
    auto it = core->cacheIndex.find({node, n});
    if (it == core->cacheIndex.end())
        return nullptr;
    // Moves the entry to the front as the most recently used. splice keeps list iterators valid,
    // so the one stored in cacheIndex still fits.
    core->lru.splice(core->lru.begin(), core->lru, it->second);
    return frameRetain(it->second->frame);
}

// Drops entries from the least recently used end until the total fits. The frames go to doomed,
// and the caller releases them after unlocking cacheMtx. The entries may belong to any node of the
// core, so their nodes' bookkeeping is changed under cacheMtx alone.
void cacheEvictLocked(VSCore *core, std::vector<const VSFrameRef *> &doomed) {
    while (core->cacheBytes > core->maxCacheBytes && !core->lru.empty()) {
        QnCacheEntry &e = core->lru.back();
        core->cacheBytes -= e.bytes;
        e.node->cachedFrames.erase(e.n);
        e.node->numCached.store(int(e.node->cachedFrames.size()), std::memory_order_relaxed);
        core->cacheIndex.erase({e.node, e.n});
        doomed.push_back(e.frame);
        // Must come last, since e refers to this very entry.
        core->lru.pop_back();
    }
}

// The cache takes a reference of its own; the caller keeps its one. With a limit of 100 and two
// entries of 40, adding 30 makes 110, so the oldest goes and 70 remain.
void cacheInsert(VSCore *core, VSNodeRef *node, int n, const VSFrameRef *f) {
    int64_t bytes = frameBytes(f);
    // A frame larger than the whole limit would push out everything else and then itself.
    if (bytes > core->maxCacheBytes.load(std::memory_order_relaxed))
        return;
    std::vector<const VSFrameRef *> doomed;
    {
        std::lock_guard<std::mutex> lock(core->cacheMtx);
        if (core->cacheIndex.count({node, n}))
            return;
        core->lru.push_front({node, n, frameRetain(f), bytes});
        core->cacheIndex[{node, n}] = core->lru.begin();
        node->cachedFrames.insert(n);
        node->numCached.store(int(node->cachedFrames.size()), std::memory_order_relaxed);
        core->cacheBytes += bytes;
        cacheEvictLocked(core, doomed);
    }
    for (const VSFrameRef *d : doomed)
        frameRelease(d);
}

// Cache entries hold plain node pointers and no node reference, so a node's entries must be gone
// before the node is deleted.
void cacheRemoveNode(VSCore *core, VSNodeRef *node) {
    std::vector<const VSFrameRef *> doomed;
    {
        std::lock_guard<std::mutex> lock(core->cacheMtx);
        for (int n : node->cachedFrames) {
            auto it = core->cacheIndex.find({node, n});
            if (it == core->cacheIndex.end())
                continue;
            core->cacheBytes -= it->second->bytes;
            doomed.push_back(it->second->frame);
            core->lru.erase(it->second);
            core->cacheIndex.erase(it);
        }
        node->cachedFrames.clear();
        node->numCached.store(0, std::memory_order_relaxed);
    }
    for (const VSFrameRef *d : doomed)
        frameRelease(d);
}

// ---- delivery ----

void deliver(const QnWaiter &w, const VSFrameRef *f, const char *error) {
    // Set when another frame waits for this one as an input; otherwise the request came from
    // getFrame or getFrameAsync.
    if (w.parent) {
        VSFrameContext *p = w.parent;
        if (error) {
            std::lock_guard<std::mutex> lock(p->errMtx);
            // The first failing input gives the message. Several inputs may fail at once on
            // different threads, hence the lock.
            if (!p->inputError) {
                p->inputError = true;
                p->inputErrorMsg = error;
            }
        } else {
            // Needs no lock: each waiter writes its own slot, and the decrement of pending below
            // publishes the write to the thread that runs the parent next.
            p->inputs[w.slot].frame = f;
        }
        if (p->pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
            schedule(p);
        return;
    }
    QnExternalRequest *ext = w.ext;
    if (ext->sync) {
        // ext lives on the stack of the thread in getFrame. Notifying while the mutex is held
        // keeps that thread from seeing done, returning and destroying the condition variable
        // before notify_all is through.
        std::lock_guard<std::mutex> lock(ext->m);
        ext->frame = f;
        if (error)
            ext->error = error;
        ext->done = true;
        ext->cv.notify_all();
        return;
    }
    VSCore *core = ext->node->core;
    {
        // Makes callbacks run one at a time. The mutex is recursive because a callback that calls
        // getFrame runs other tasks on this thread meanwhile, and one of those may deliver another
        // callback.
        std::lock_guard<std::recursive_mutex> lock(core->callbackMtx);
        ext->callback(ext->userData, f, ext->n, ext->node, error);
    }
    // Drops the reference taken by getFrameAsync, after the callback has used the node.
    nodeRelease(ext->node);
    delete ext;
}

void contextGone(VSCore *core) {
    if (core->liveContexts.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Taking idleMtx keeps the notification from falling between waitIdle's test of the
        // counter and its sleep, where it would be lost.
        std::lock_guard<std::mutex> lock(core->idleMtx);
        core->idleCv.notify_all();
    }
}

// Ends a frame's computation: consumes f and deletes ctx. Either f or error is set.
void contextFinish(VSFrameContext *ctx, const VSFrameRef *f, const char *error) {
    VSNodeRef *node = ctx->node;
    VSCore *core = node->core;
    std::vector<QnWaiter> waiters;
    {
        // Filling the cache and leaving inflight happen under one lock, so a concurrent
        // requestFrame finds either the running context or the cached frame and doesn't start the
        // same work in between.
        std::lock_guard<std::mutex> lock(node->mtx);
        if (f && node->cached)
            cacheInsert(core, node, ctx->n, f);
        node->inflight.erase(ctx->n);
        waiters.swap(ctx->waiters);
    }
    for (QnInput &in : ctx->inputs)
        frameRelease(in.frame);
    ctx->inputs.clear();
    std::string err = error ? error : "";
    delete ctx;
    // Let go of the node before anyone hears of the result: whoever waits holds
    // references of its own, and a caller that frees the node after getFrame
    // returns must see it gone at once.
    nodeRelease(node);
    for (size_t i = 0; i < waiters.size(); i++) {
        const VSFrameRef *mine = nullptr;
        if (f)
            mine = (i + 1 == waiters.size()) ? f : frameRetain(f);
        deliver(waiters[i], mine, error ? err.c_str() : nullptr);
    }
    if (f && waiters.empty())
        frameRelease(f);
    // Counted down after the deliveries, so waitIdle doesn't return while a callback is still
    // running here.
    contextGone(core);
}

// Wraps a result that is already known in a context, so that the callback runs as a task and not
// inside getFrameAsync. The relay takes no node reference of its own; the one held by ext keeps
// the node alive.
void relayAsync(VSCore *core, QnExternalRequest *ext, const VSFrameRef *f, const char *error) {
    VSFrameContext *relay = new VSFrameContext();
    relay->node = ext->node;
    // Sends the relay to the queue of finishing work. runCall recognizes it by its relay pointer
    // and calls no filter.
    relay->initialDone = true;
    relay->relay = ext;
    relay->relayFrame = f;
    if (error)
        relay->relayError = error;
    core->liveContexts.fetch_add(1, std::memory_order_relaxed);
    schedule(relay);
}

// Mode gates. Returns false when the call must wait; the context is then parked.
bool gateEnter(VSFrameContext *ctx) {
    VSNodeRef *node = ctx->node;
    ctx->gated = false;
    if (node->mode == fmParallel)
        return true;
    // In this mode only calls after the first take turns; the initial ones, which make the
    // requests, may overlap.
    if (node->mode == fmParallelRequests && !ctx->initialDone)
        return true;
    std::lock_guard<std::mutex> lock(node->modeMtx);
    bool ok = !node->busy;
    // A serial filter must complete one frame before it begins another, so between calls it admits
    // only the frame that owns it.
    if (node->mode == fmSerial)
        ok = ok && (node->serialOwner == nullptr || node->serialOwner == ctx);
    if (!ok) {
        node->deferred.push_back(ctx);
        return false;
    }
    node->busy = true;
    // Tells gateLeave that this call took the gate. Calls that were let through without it must
    // not clear busy for someone else.
    ctx->gated = true;
    if (node->mode == fmSerial)
        node->serialOwner = ctx;
    return true;
}

// frameDone says whether the frame is finished or merely waits for inputs; only a serial filter
// treats the two differently.
void gateLeave(VSFrameContext *ctx, bool frameDone) {
    VSNodeRef *node = ctx->node;
    if (!ctx->gated)
        return;
    ctx->gated = false;
    VSFrameContext *next = nullptr;
    {
        std::lock_guard<std::mutex> lock(node->modeMtx);
        node->busy = false;
        if (node->mode == fmSerial && frameDone)
            node->serialOwner = nullptr;
        // While a serial frame still waits for its inputs, the parked contexts stay parked, for
        // gateEnter would turn them away again.
        if (!node->deferred.empty() && (node->mode != fmSerial || node->serialOwner == nullptr)) {
            // Wakes one context, which must pass gateEnter anew. If another call gets in first, it
            // is parked again and a later gateLeave wakes it.
            next = node->deferred.front();
            node->deferred.pop_front();
        }
    }
    if (next)
        schedule(next);
}

} // namespace

// Takes over the duty to answer w exactly once, with a frame or an error. n must already lie
// within the clip, as the callers check or clamp it.
void requestFrame(VSNodeRef *node, int n, QnWaiter w) {
    VSCore *core = node->core;
    VSFrameContext *ctx = nullptr;
    const VSFrameRef *hit = nullptr;
    {
        std::lock_guard<std::mutex> lock(node->mtx);
        // A cheap test that spares nodes without cached frames the core-wide lock. Inserts happen
        // under this same node->mtx, so a zero is reliable; a count that eviction has just made
        // stale merely costs a lookup that misses.
        if (node->cached && node->numCached.load(std::memory_order_relaxed) > 0) {
            std::lock_guard<std::mutex> clock(core->cacheMtx);
            hit = cacheLookupLocked(core, node, n);
        }
        if (!hit) {
            auto it = node->inflight.find(n);
            if (it != node->inflight.end()) {
                // Somebody is already computing this frame, so the waiter joins and the frame is
                // computed once for both.
                it->second->waiters.push_back(w);
                return;
            }
            ctx = new VSFrameContext();
            // Keeps the node alive while the frame is computed, even if its last user lets go;
            // contextFinish gives the reference back.
            ctx->node = nodeRetain(node);
            ctx->n = n;
            ctx->waiters.push_back(w);
            node->inflight[n] = ctx;
            core->liveContexts.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // An asynchronous caller must not get its callback from inside its own call, so a hit takes
    // the detour through a task. Parents and getFrame can be answered on the spot.
    if (hit && w.ext && !w.ext->sync)
        relayAsync(core, w.ext, hit, nullptr);
    else if (hit)
        deliver(w, hit, nullptr);
    else
        schedule(ctx);
}

namespace {

// Runs one call of the filter for ctx.
void runCall(VSFrameContext *ctx) {
    if (ctx->relay) {
        // Read before deliver, which releases the node through ext and may thereby destroy it.
        VSCore *core = ctx->node->core;
        deliver(QnWaiter{nullptr, -1, ctx->relay}, ctx->relayFrame,
                ctx->relayError.empty() ? nullptr : ctx->relayError.c_str());
        delete ctx;
        contextGone(core);
        return;
    }
    // The context is parked and another thread may already be running it, so nothing of it may be
    // used here.
    if (!gateEnter(ctx))
        return;
    VSNodeRef *node = ctx->node;
    VSCore *core = node->core;
    // A context runs again only after all inputs of its round have been answered, so a failed
    // input shows up once the others are in, and it wins over arAllFramesReady.
    int reason = !ctx->initialDone ? arInitial : ctx->inputError ? arError : arAllFramesReady;
    ctx->newRequests.clear();
    tl_filterCallDepth++;
    const VSFrameRef *f = node->getFrame(ctx->n, reason, &node->instanceData, &ctx->frameData, ctx, core, &g_api);
    tl_filterCallDepth--;
    ctx->initialDone = true;

    // After arError the frame is over whatever the filter does. Its own message, if it set one,
    // takes precedence over the input's.
    if (reason == arError) {
        if (f) {
            logf(mtCritical, "Filter %s returned a frame after being told that an input failed", node->name.c_str());
            frameRelease(f);
        }
        std::string msg = ctx->hasError ? ctx->errorMsg : ctx->inputErrorMsg;
        gateLeave(ctx, true);
        contextFinish(ctx, nullptr, msg.c_str());
        return;
    }
    if (ctx->hasError) {
        if (f)
            fatalf("Filter %s returned a frame after setting an error (%s)", node->name.c_str(), ctx->errorMsg.c_str());
        // Copied because contextFinish deletes ctx, which owns the text. The gate is left before
        // that for the same reason.
        std::string msg = ctx->errorMsg;
        gateLeave(ctx, true);
        contextFinish(ctx, nullptr, msg.c_str());
        return;
    }
    if (f) {
        // Returning a frame ends the computation, so requests made in the same call would have
        // nobody to receive them.
        if (!ctx->newRequests.empty())
            fatalf("Filter %s returned frame %d while it still had frames requested", node->name.c_str(), ctx->n);
        const VSVideoInfo &vi = node->vi;
        if (vi.format && f->format != vi.format)
            fatalf("Filter %s returned frame %d in format %s instead of the declared %s", node->name.c_str(), ctx->n,
                   f->format->name, vi.format->name);
        // A declared width of 0 means a variable size and skips the test. Plane 0 stands for the
        // whole frame.
        if (vi.width && (f->width[0] != vi.width || f->height[0] != vi.height))
            fatalf("Filter %s returned frame %d of size %dx%d instead of the declared %dx%d", node->name.c_str(), ctx->n,
                   f->width[0], f->height[0], vi.width, vi.height);
        gateLeave(ctx, true);
        contextFinish(ctx, f, nullptr);
        return;
    }
    if (ctx->newRequests.empty())
        fatalf("Filter %s returned no frame for frame %d, set no error and requested nothing", node->name.c_str(),
               ctx->n);
    // The filter's turn ends while the inputs are computed. Passing false leaves a serial filter
    // owned by this frame.
    gateLeave(ctx, false);

    // Register slots first, then request: a cached input is delivered at once.
    std::vector<std::pair<VSNodeRef *, int>> reqs;
    reqs.swap(ctx->newRequests);
    std::vector<int> slots;
    // A filter may ask for more frames in a later round. Inputs it already has from an earlier
    // round keep their slot and are not requested again.
    for (auto &r : reqs) {
        bool dup = false;
        for (const QnInput &in : ctx->inputs)
            if (in.node == r.first && in.n == r.second)
                dup = true;
        if (dup)
            continue;
        slots.push_back(int(ctx->inputs.size()));
        ctx->inputs.push_back({r.first, r.second, nullptr});
    }
    // The extra one stands for this loop. With two inputs pending starts at 3; if both are cached
    // it falls to 1 inside the loop, and only the final decrement makes ctx ready. Without it ctx
    // could run, and be deleted, while slots were still being requested.
    ctx->pending.store(int(slots.size()) + 1, std::memory_order_release);
    for (int s : slots) {
        // take a snapshot of the slot: once delivered, inputs may be read by another thread
        VSNodeRef *in = ctx->inputs[s].node;
        int n = ctx->inputs[s].n;
        requestFrame(in, n, QnWaiter{ctx, s, nullptr});
    }
    if (ctx->pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
        schedule(ctx);
}

// Runs a context and then whatever becomes ready on this thread, one after another, so a long
// chain of filters uses a loop and not the stack. The thread's earlier state is put back at the
// end because waitExternal calls this from inside another task.
void runTask(VSFrameContext *ctx) {
    VSCore *savedCore = tl_taskCore;
    VSFrameContext *savedNext = tl_next;
    tl_taskCore = ctx->node->core;
    tl_next = nullptr;
    while (ctx) {
        runCall(ctx);
        ctx = tl_next;
        tl_next = nullptr;
    }
    tl_taskCore = savedCore;
    tl_next = savedNext;
}

// Prefers frames that can go on over frames not yet begun, so work in progress ends and gives up
// its inputs before more is started.
VSFrameContext *popTaskLocked(VSCore *core) {
    VSFrameContext *ctx = nullptr;
    if (!core->finals.empty()) {
        ctx = core->finals.front();
        core->finals.pop_front();
    } else if (!core->initials.empty()) {
        ctx = core->initials.front();
        core->initials.pop_front();
    }
    return ctx;
}

void workerMain(VSCore *core) {
    tl_poolCore = core;
    std::unique_lock<std::mutex> lock(core->qm);
    for (;;) {
        // Checked between tasks, never during one. When the target shrinks, the first workers to
        // get here leave until the numbers match.
        if (core->stopping || core->liveThreads > core->targetThreads)
            break;
        VSFrameContext *ctx = popTaskLocked(core);
        if (!ctx) {
            core->qcv.wait(lock);
            continue;
        }
        lock.unlock();
        runTask(ctx);
        lock.lock();
    }
    // Still under qm, so the next worker compares an exact count and no more threads leave than
    // intended.
    core->liveThreads--;
    tl_poolCore = nullptr;
}

// Waits for a synchronous request; a pool thread keeps running tasks meanwhile.
void waitExternal(VSCore *core, QnExternalRequest &ext) {
    // If pool threads merely slept here, a pool with one thread could never compute the frame it
    // waits for.
    if (tl_poolCore == core) {
        for (;;) {
            {
                // A context left in tl_next when this returns is not lost: the runTask further up
                // the stack picks it up.
                std::lock_guard<std::mutex> lock(ext.m);
                if (ext.done)
                    return;
            }
            // a context made ready on this thread waits in tl_next, not in the queue
            VSFrameContext *ctx = tl_next;
            tl_next = nullptr;
            if (!ctx) {
                std::lock_guard<std::mutex> lock(core->qm);
                ctx = popTaskLocked(core);
            }
            if (ctx) {
                runTask(ctx);
            } else {
                std::unique_lock<std::mutex> lock(ext.m);
                // New tasks are announced on qcv and not on this condition variable, so the wait
                // is kept to a millisecond before the queue is looked at again.
                ext.cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return ext.done; });
            }
        }
    }
    std::unique_lock<std::mutex> lock(ext.m);
    ext.cv.wait(lock, [&] { return ext.done; });
}

// Runs when the last reference goes. The free callback usually releases the filter's inputs, which
// may bring their nodes here in turn, so no lock is held around it.
void nodeDestroy(VSNodeRef *node) {
    VSCore *core = node->core;
    cacheRemoveNode(core, node);
    if (node->freeFunc && !node->forced)
        node->freeFunc(node->instanceData, core, &g_api);
    {
        std::lock_guard<std::mutex> lock(core->nodesMtx);
        core->liveNodes.erase(node->serial);
    }
    --g_live.nodes;
    delete node;
}

} // namespace

void poolStart(VSCore *core, int threads) { poolSetThreads(core, threads); }

// Zero or less asks for one thread per hardware thread, and at least one, since
// hardware_concurrency may return 0. Returns the number chosen.
int poolSetThreads(VSCore *core, int threads) {
    if (threads <= 0)
        threads = int(std::max(1u, std::thread::hardware_concurrency()));
    std::lock_guard<std::mutex> lock(core->qm);
    core->targetThreads = threads;
    // Growing starts threads at once; shrinking only lowers the target. A worker that has left
    // stays in core->threads until poolStop joins it.
    while (core->liveThreads < core->targetThreads) {
        core->liveThreads++;
        core->threads.emplace_back(workerMain, core);
    }
    // Wakes idle workers so that surplus ones notice the lower target.
    core->qcv.notify_all();
    core->info.numThreads = threads;
    return threads;
}

// Must not be called from a task of this core: that task's own context would keep the counter
// above zero.
void waitIdle(VSCore *core) {
    std::unique_lock<std::mutex> lock(core->idleMtx);
    core->idleCv.wait(lock, [&] { return core->liveContexts.load(std::memory_order_acquire) == 0; });
}

void poolStop(VSCore *core) {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(core->qm);
        core->stopping = true;
        // The joins happen outside the lock because a worker needs qm to finish.
        threads.swap(core->threads);
    }
    core->qcv.notify_all();
    for (std::thread &t : threads)
        t.join();
}

// A lower limit takes effect at once by evicting old frames, not at the next insert.
void cacheSetMax(VSCore *core, int64_t bytes) {
    std::vector<const VSFrameRef *> doomed;
    {
        std::lock_guard<std::mutex> lock(core->cacheMtx);
        core->maxCacheBytes = bytes;
        cacheEvictLocked(core, doomed);
    }
    for (const VSFrameRef *d : doomed)
        frameRelease(d);
}

VSNodeRef *nodeRetain(VSNodeRef *n) { return refTake(n); }

// The last release destroys the node on the calling thread. A forced node has already had its free
// callback, so its count may reach zero without any effect.
void nodeRelease(VSNodeRef *n) {
    if (refDropLast(n)) {
        if (n->forced)
            return;  // freeCore deletes it
        nodeDestroy(n);
    }
}

// Called by freeCore once no frame is in flight: frees the nodes that are still
// referenced, newest first, so that consumers release their inputs normally.
void destroyAllNodes(VSCore *core) {
    core->tearingDown = true;
    for (;;) {
        VSNodeRef *node = nullptr;
        {
            std::lock_guard<std::mutex> lock(core->nodesMtx);
            if (core->liveNodes.empty())
                break;
            // Serials grow with creation and a filter is created after its inputs, so the last
            // entry is the newest. It leaves the map before its free callback runs, since that
            // callback may remove other nodes from the map.
            auto it = std::prev(core->liveNodes.end());
            node = it->second;
            core->liveNodes.erase(it);
        }
        cacheRemoveNode(core, node);
        // keep the object alive through its own free callback
        node->refs.fetch_add(1, std::memory_order_relaxed);
        if (node->freeFunc)
            node->freeFunc(node->instanceData, core, &g_api);
        node->forced = true;
        // Deletion waits until every free callback has run, because a later one may still release
        // a reference to this node and nodeRelease then reads it.
        core->zombies.push_back(node);
        node->refs.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (!core->zombies.empty())
        logf(mtWarning, "Core freed while %d filter instance(s) were still referenced", int(core->zombies.size()));
    for (VSNodeRef *z : core->zombies) {
        --g_live.nodes;
        delete z;
    }
    core->zombies.clear();
}

// ---- API functions ----

VSNodeRef *VS_CC cloneNodeRef(VSNodeRef *node) {
    if (!node)
        fatalf("cloneNodeRef: null node");
    return nodeRetain(node);
}

void VS_CC freeNode(VSNodeRef *node) { nodeRelease(node); }

const VSVideoInfo *VS_CC getVideoInfo(VSNodeRef *node) {
    if (!node)
        fatalf("getVideoInfo: null node");
    return &node->vi;
}

// Called by a filter's init callback to declare its output. A broken declaration is fatal, and the
// values are copied into the node.
void VS_CC setVideoInfo(const VSVideoInfo *vi, int numOutputs, VSNode *handle) {
    if (!handle)
        fatalf("setVideoInfo: null node");
    VSNodeRef *node = handle->node;
    if (numOutputs < 1 || !vi)
        fatalf("setVideoInfo: filter %s gave %d outputs", node->name.c_str(), numOutputs);
    if (numOutputs > 1)
        logf(mtWarning, "setVideoInfo: filter %s gave %d outputs; only the first is kept", node->name.c_str(),
             numOutputs);
    // A size of 0x0 stands for a variable size; 640x0 has no meaning.
    if ((vi->width == 0) != (vi->height == 0))
        fatalf("setVideoInfo: filter %s declared a size of %dx%d; only both or neither may be 0", node->name.c_str(),
               vi->width, vi->height);
    if (vi->width < 0 || vi->height < 0)
        fatalf("setVideoInfo: filter %s declared a negative size %dx%d", node->name.c_str(), vi->width, vi->height);
    if (vi->format && !formatOwned(vi->format, node->core))
        fatalf("setVideoInfo: filter %s declared a format that does not come from this core", node->name.c_str());
    // The rate must be 0/0 or a reduced fraction: 24000/1001 passes, while 50/2 is refused for its
    // common divisor 2, and 0/1 for having a single zero.
    if (vi->fpsNum < 0 || vi->fpsDen < 0 || (vi->fpsDen == 0) != (vi->fpsNum == 0) ||
        (vi->fpsNum && gcd64(vi->fpsNum, vi->fpsDen) != 1))
        fatalf("setVideoInfo: filter %s declared the frame rate %lld/%lld, which is not a reduced fraction",
               node->name.c_str(), (long long)vi->fpsNum, (long long)vi->fpsDen);
    node->vi = *vi;
    handle->viSet = true;
}

// Builds a node, lets init declare the output, and appends the node to out as "clip". Failure is
// reported through out alone, and the instance data then still belongs to the caller.
void VS_CC createFilter(const VSMap *in, VSMap *out, const char *name, VSFilterInit init, VSFilterGetFrame getFrame,
                        VSFilterFree freeFunc, int filterMode, int flags, void *instanceData, VSCore *core) {
    if (!core || !out || !init || !getFrame)
        fatalf("createFilter: null core, map or callback");
    if (filterMode != fmParallel && filterMode != fmParallelRequests && filterMode != fmUnordered &&
        filterMode != fmSerial)
        fatalf("createFilter: invalid filter mode %d", filterMode);
    // An error that is already in out stays as it is, and no node is made.
    if (getError(out))
        return;
    // Refuses unknown bits, and a cache filter that would itself be cached.
    if ((flags & ~(nfNoCache | nfIsCache | nfMakeLinear)) || ((flags & nfIsCache) && !(flags & nfNoCache))) {
        setError(out, "createFilter: invalid node flags");
        return;
    }
    VSNodeRef *node = new VSNodeRef();
    ++g_live.nodes;
    node->core = core;
    node->name = name ? name : "(unnamed)";
    node->getFrame = getFrame;
    node->freeFunc = freeFunc;
    node->instanceData = instanceData;
    node->mode = filterMode;
    node->flags = flags;
    node->cached = !(flags & nfNoCache);

    VSNode handle{node};
    {
        VSMap inCopy;
        if (in)
            inCopy = *in;
        // init gets the address of the data pointer and may replace it. Its copy of the arguments
        // dies with this block.
        init(&inCopy, out, &node->instanceData, &handle, core, &g_api);
    }
    const char *failure = nullptr;
    char buf[512];
    if (getError(out)) {
        // Empty means that init has set its own message, which must not be overwritten below.
        failure = "";
    } else if (!handle.viSet || !node->vi.format) {
        std::snprintf(buf, sizeof buf, "Filter %s didn't set a video info with a constant format", node->name.c_str());
        failure = buf;
    } else if (node->vi.numFrames <= 0) {
        std::snprintf(buf, sizeof buf, "Filter %s declared %d frames; the length must be positive", node->name.c_str(),
                      node->vi.numFrames);
        failure = buf;
    }
    if (failure) {
        // The filter cleans up after itself when creation fails: free is not called.
        if (*failure)
            setError(out, failure);
        --g_live.nodes;
        delete node;
        return;
    }
    // The flags given to createFilter replace any that init put into the video info.
    node->vi.flags = flags;
    {
        // Only a node that was created successfully is listed, so destroyAllNodes never meets a
        // half-made one.
        std::lock_guard<std::mutex> lock(core->nodesMtx);
        node->serial = core->nextSerial++;
        core->liveNodes[node->serial] = node;
    }
    propSetNode(out, "clip", node, paAppend);
    nodeRelease(node);  // out holds the reference now
}

// Blocks until the frame is there and returns a reference the caller must free, or null with the
// message in errorMsg, cut to bufSize.
const VSFrameRef *VS_CC getFrame(int n, VSNodeRef *node, char *errorMsg, int bufSize) {
    if (!node)
        fatalf("getFrame: null node");
    if (tl_filterCallDepth > 0)
        fatalf("getFrame called inside a frame callback (frame %d of %s); frame callbacks use requestFrameFilter "
               "and getFrameFilter",
               n, node->name.c_str());
    auto fail = [&](const char *msg) -> const VSFrameRef * {
        if (errorMsg && bufSize > 0) {
            std::strncpy(errorMsg, msg, size_t(bufSize));
            // strncpy writes no terminator when the message fills the buffer.
            errorMsg[bufSize - 1] = 0;
        }
        return nullptr;
    };
    if (n < 0 || n >= node->vi.numFrames) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "Invalid frame number %d requested, the clip has %d frames", n,
                      node->vi.numFrames);
        return fail(buf);
    }
    // May live on the stack because waitExternal returns only after deliver has marked it done.
    QnExternalRequest ext;
    ext.sync = true;
    ext.node = node;
    ext.n = n;
    requestFrame(node, n, QnWaiter{nullptr, -1, &ext});
    waitExternal(node->core, ext);
    if (!ext.frame)
        return fail(ext.error.empty() ? "Frame request failed" : ext.error.c_str());
    return ext.frame;
}

void VS_CC getFrameAsync(int n, VSNodeRef *node, VSFrameDoneCallback callback, void *userData) {
    if (!node || !callback)
        fatalf("getFrameAsync: null node or callback");
    QnExternalRequest *ext = new QnExternalRequest();
    ext->sync = false;
    ext->callback = callback;
    ext->userData = userData;
    // The caller may free its node right after this call; the request holds its own reference
    // until the callback has run.
    ext->node = nodeRetain(node);
    ext->n = n;
    if (n < 0 || n >= node->vi.numFrames) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "Invalid frame number %d requested, the clip has %d frames", n,
                      node->vi.numFrames);
        // A bad frame number also reaches the callback, in a task, so the caller has one place to
        // handle results.
        relayAsync(node->core, ext, nullptr, buf);
        return;
    }
    requestFrame(node, n, QnWaiter{nullptr, -1, ext});
}

// Only notes the request; runCall sends it out after the callback returns. The node is not
// retained, so the filter must hold its input until the frame is finished.
void VS_CC requestFrameFilter(int n, VSNodeRef *node, VSFrameContext *ctx) {
    if (!node || !ctx)
        fatalf("requestFrameFilter: null node or context");
    if (n < 0) {
        std::lock_guard<std::mutex> lock(ctx->errMtx);
        if (!ctx->hasError) {
            ctx->hasError = true;
            ctx->errorMsg = "Filter " + ctx->node->name + " requested the negative frame number " + std::to_string(n);
        }
        return;
    }
    // Clamping comes before the search for duplicates: on a clip of 10 frames, requests for 9 and
    // 12 become one.
    if (n >= node->vi.numFrames)
        n = node->vi.numFrames - 1;
    for (auto &r : ctx->newRequests)
        if (r.first == node && r.second == n)
            return;
    ctx->newRequests.emplace_back(node, n);
}

// Returns a reference that the filter must free, or null for a frame it did not request in an
// earlier call.
const VSFrameRef *VS_CC getFrameFilter(int n, VSNodeRef *node, VSFrameContext *ctx) {
    if (!node || !ctx)
        fatalf("getFrameFilter: null node or context");
    if (n < 0)
        return nullptr;
    // The same clamping as in requestFrameFilter, so asking for frame 12 of 10 finds the input
    // stored as 9.
    if (n >= node->vi.numFrames)
        n = node->vi.numFrames - 1;
    for (const QnInput &in : ctx->inputs)
        if (in.node == node && in.n == n)
            return frameRetain(in.frame);
    return nullptr;
}

// Gives up the context's own reference before the frame is finished; references the filter got
// from getFrameFilter stay valid.
void VS_CC releaseFrameEarly(VSNodeRef *node, int n, VSFrameContext *ctx) {
    if (!node || !ctx)
        fatalf("releaseFrameEarly: null node or context");
    if (n >= node->vi.numFrames)
        n = node->vi.numFrames - 1;
    for (QnInput &in : ctx->inputs)
        if (in.node == node && in.n == n) {
            frameRelease(in.frame);
            // Keeps contextFinish from releasing the same reference a second time.
            in.frame = nullptr;
        }
}

// Reports that no frame has just completed, which fits a host that doesn't send arFrameReady.
void VS_CC queryCompletedFrame(VSNodeRef **node, int *n, VSFrameContext *) {
    if (node)
        *node = nullptr;
    if (n)
        *n = -1;
}

// A later message replaces an earlier one. The error takes effect when the callback returns, and
// the filter must then return no frame.
void VS_CC setFilterError(const char *msg, VSFrameContext *ctx) {
    if (!ctx)
        fatalf("setFilterError: null context");
    std::lock_guard<std::mutex> lock(ctx->errMtx);
    ctx->hasError = true;
    ctx->errorMsg = msg ? msg : "Filter error without a message";
}

int VS_CC getOutputIndex(VSFrameContext *) { return 0; }

} // namespace qn::host
