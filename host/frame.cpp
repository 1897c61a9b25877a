// Frames: reference-counted, with planes shared copy-on-write. Every plane
// starts on a 64-byte boundary and its stride is a multiple of 64.
#include "host_internal.h"

#include <cstdlib>
#include <cstring>

namespace qn::host {

namespace {
// Creates, shares and releases frames and hands out pointers to their planes. Two counts matter:
// the frame's own decides whether it may be written at all, the plane's decides whether a write
// needs a private copy first. copyFrame and newVideoFrame2 share planes by raising the plane
// count, and getWritePtr undoes the sharing one plane at a time. When the last reference to a
// plane goes, its memory returns to the pool or to the heap. Frames and planes each hold a share
// of the core's stats, so releasing them works after the core is gone.
constexpr int kAlign = 64;

// Under AddressSanitizer every plane is a fresh allocation, so that a plugin
// reading a freed frame is caught instead of reading a recycled plane.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoolPlanes = false;
#else
constexpr bool kPoolPlanes = true;
#endif

// Rounds up to the next multiple of 64: 1 gives 64, 64 stays 64, 65 gives 128. The result has to
// fit an int.
int alignUp(int64_t v) { return int((v + kAlign - 1) / kAlign * kAlign); }
} // namespace

} // namespace qn::host

void QnCoreStats::drainPool() {
    std::lock_guard<std::mutex> lock(poolMtx);
    for (auto &kv : pool)
        for (void *p : kv.second)
            std::free(p);
    pool.clear();
    pooledBytes = 0;
}

namespace qn::host {

// The caller owns the one reference of the new plane. Its bytes are not cleared; a pooled buffer
// still holds old pixels.
QnPlaneData *planeAlloc(size_t bytes, const std::shared_ptr<QnCoreStats> &stats) {
    if (bytes == 0)
        bytes = kAlign;
    // aligned_alloc wants a multiple of the alignment, and the rounded size is also the pool key,
    // so requests for 65 and 128 bytes can reuse the same buffers.
    bytes = (bytes + kAlign - 1) / kAlign * kAlign;
    void *p = nullptr;
    if (kPoolPlanes) {
        std::lock_guard<std::mutex> lock(stats->poolMtx);
        auto it = stats->pool.find(bytes);
        if (it != stats->pool.end() && !it->second.empty()) {
            p = it->second.back();
            it->second.pop_back();
            stats->pooledBytes -= int64_t(bytes);
        }
    }
    if (!p)
        p = std::aligned_alloc(kAlign, bytes);
    if (!p)
        fatalf("out of memory allocating a frame plane of %zu bytes", bytes);
    QnPlaneData *d = new QnPlaneData();
    d->ptr = static_cast<uint8_t *>(p);
    d->bytes = bytes;
    d->stats = stats;
    stats->frameBytes += int64_t(bytes);
    return d;
}

void planeRelease(QnPlaneData *p) {
    if (refDropLast(p)) {
        QnCoreStats *stats = p->stats.get();
        stats->frameBytes -= int64_t(p->bytes);
        bool kept = false;
        if (kPoolPlanes) {
            std::lock_guard<std::mutex> lock(stats->poolMtx);
            // A buffer that would push the pool over its limit goes back to the heap: with 250 MiB
            // pooled and a limit of 256, an 8 MiB plane is freed.
            if (stats->pooledBytes + int64_t(p->bytes) <= stats->poolLimit) {
                stats->pool[p->bytes].push_back(p->ptr);
                stats->pooledBytes += int64_t(p->bytes);
                kept = true;
            }
        }
        if (!kept)
            std::free(p->ptr);
        // This may drop the last share of the stats, whose destructor locks and destroys poolMtx,
        // so it has to come after the locked block and after the last use of stats.
        delete p;
    }
}

// A plane shared by several frames counts in full for each of them.
int64_t frameBytes(const VSFrameRef *f) {
    int64_t b = 0;
    for (int p = 0; p < f->format->numPlanes; p++)
        b += int64_t(f->planes[p]->bytes);
    return b;
}

// With allocate false the planes stay null, and the caller has to fill each one before the frame
// is used.
VSFrameRef *frameNew(const VSFormat *fmt, int w, int h, const VSFrameRef *propSrc, VSCore *core, bool allocate) {
    if (!core)
        fatalf("newVideoFrame: null core");
    if (!fmt)
        fatalf("newVideoFrame: null format");
    if (w <= 0 || h <= 0)
        fatalf("newVideoFrame: invalid frame size %dx%d", w, h);
    // Tested before any field of fmt is read, since only its address is known so far.
    if (!formatOwned(fmt, core))
        fatalf("newVideoFrame: the format does not belong to this core");
    VSFrameRef *f = new VSFrameRef();
    f->format = fmt;
    f->stats = core->stats;
    for (int p = 0; p < fmt->numPlanes; p++) {
        // Odd sizes round down. A width of 1001 with a shift of 1 gives 500 for plane 1; at 2
        // bytes per sample that is 1000 bytes and a stride of 1024.
        f->width[p] = p ? w >> fmt->subSamplingW : w;
        f->height[p] = p ? h >> fmt->subSamplingH : h;
        f->stride[p] = alignUp(int64_t(f->width[p]) * fmt->bytesPerSample);
        // A height of 1 shifted by 1 is 0, so at least one row is allocated.
        if (allocate)
            f->planes[p] = planeAlloc(size_t(f->stride[p]) * size_t(f->height[p] > 0 ? f->height[p] : 1), core->stats);
    }
    if (propSrc)
        f->props = propSrc->props;
    ++g_live.frames;
    return f;
}

const VSFrameRef *frameRetain(const VSFrameRef *f) {
    return refTake(const_cast<VSFrameRef *>(f));
}

void frameRelease(const VSFrameRef *cf) {
    VSFrameRef *f = const_cast<VSFrameRef *>(cf);
    if (refDropLast(f)) {
        for (QnPlaneData *p : f->planes)
            planeRelease(p);
        --g_live.frames;
        delete f;
    }
}

// A frame with several references is one the host or a consumer also holds
// (a frame from getFrameFilter, the cache, a clone): writing it would change
// what they see.
static void checkWritable(const VSFrameRef *f, const char *what) {
    if (f->refs.load(std::memory_order_acquire) > 1)
        fatalf("%s: the frame has %d references; only a frame of one's own (newVideoFrame, copyFrame) may be "
               "written",
               what, f->refs.load());
}

static void checkPlane(const VSFrameRef *f, int plane, const char *what) {
    if (!f)
        fatalf("%s: null frame", what);
    if (plane < 0 || plane >= f->format->numPlanes)
        fatalf("%s: plane %d does not exist (the frame has %d)", what, plane, f->format->numPlanes);
}

VSFrameRef *VS_CC newVideoFrame(const VSFormat *format, int width, int height, const VSFrameRef *propSrc, VSCore *core) {
    return frameNew(format, width, height, propSrc, core, true);
}

VSFrameRef *VS_CC newVideoFrame2(const VSFormat *format, int width, int height, const VSFrameRef **planeSrc,
                                 const int *planes, const VSFrameRef *propSrc, VSCore *core) {
    // frameNew also checks format and core, so the loop below can read format->numPlanes.
    VSFrameRef *f = frameNew(format, width, height, propSrc, core, false);
    for (int p = 0; p < format->numPlanes; p++) {
        const VSFrameRef *src = planeSrc ? planeSrc[p] : nullptr;
        if (src) {
            // planes is read only where a source frame is given; without any source it may be
            // null.
            int sp = planes[p];
            checkPlane(src, sp, "newVideoFrame2");
            // Storage size is compared, not bit depth: a 10-bit plane can be shared with a 16-bit
            // frame, as both use 2 bytes.
            if (src->width[sp] != f->width[p] || src->height[sp] != f->height[p] ||
                src->format->bytesPerSample != format->bytesPerSample)
                fatalf("newVideoFrame2: plane %d of the source frame has another size", sp);
            f->planes[p] = refTake(src->planes[sp]);
            // The rows are laid out by the source's stride, so it replaces the computed one.
            f->stride[p] = src->stride[sp];
        } else {
            f->planes[p] = planeAlloc(size_t(f->stride[p]) * size_t(f->height[p]), core->stats);
        }
    }
    return f;
}

VSFrameRef *VS_CC copyFrame(const VSFrameRef *src, VSCore *core) {
    if (!src)
        fatalf("copyFrame: null frame");
    VSFrameRef *f = new VSFrameRef();
    f->format = src->format;
    f->stats = src->stats;
    // Unused planes are null, which refTake passes through, so gray frames need no special case.
    for (int p = 0; p < 3; p++) {
        f->width[p] = src->width[p];
        f->height[p] = src->height[p];
        f->stride[p] = src->stride[p];
        f->planes[p] = refTake(src->planes[p]);
    }
    f->props = src->props;
    ++g_live.frames;
    return f;
}

void VS_CC copyFrameProps(const VSFrameRef *src, VSFrameRef *dst, VSCore *) {
    if (!src || !dst)
        fatalf("copyFrameProps: null frame");
    checkWritable(dst, "copyFrameProps");
    if (src != dst)
        dst->props = src->props;
}

const VSFrameRef *VS_CC cloneFrameRef(const VSFrameRef *f) {
    if (!f)
        fatalf("cloneFrameRef: null frame");
    return frameRetain(f);
}

void VS_CC freeFrame(const VSFrameRef *f) { frameRelease(f); }

int VS_CC getStride(const VSFrameRef *f, int plane) {
    checkPlane(f, plane, "getStride");
    return f->stride[plane];
}

const uint8_t *VS_CC getReadPtr(const VSFrameRef *f, int plane) {
    checkPlane(f, plane, "getReadPtr");
    return f->planes[plane]->ptr;
}

// Read pointers taken from this frame earlier may still point to the shared plane after this call,
// so fetch them again once writing has begun.
uint8_t *VS_CC getWritePtr(VSFrameRef *f, int plane) {
    checkPlane(f, plane, "getWritePtr");
    checkWritable(f, "getWritePtr");
    QnPlaneData *d = f->planes[plane];
    if (d->refs.load(std::memory_order_acquire) > 1) {
        QnPlaneData *copy = planeAlloc(d->bytes, f->stats);
        std::memcpy(copy->ptr, d->ptr, d->bytes);
        f->planes[plane] = copy;
        // The old plane is given up only after the copy, because this reference keeps its memory
        // alive while memcpy reads it.
        planeRelease(d);
        d = copy;
    }
    return d->ptr;
}

const VSFormat *VS_CC getFrameFormat(const VSFrameRef *f) {
    if (!f)
        fatalf("getFrameFormat: null frame");
    return f->format;
}

int VS_CC getFrameWidth(const VSFrameRef *f, int plane) {
    checkPlane(f, plane, "getFrameWidth");
    return f->width[plane];
}

int VS_CC getFrameHeight(const VSFrameRef *f, int plane) {
    checkPlane(f, plane, "getFrameHeight");
    return f->height[plane];
}

const VSMap *VS_CC getFramePropsRO(const VSFrameRef *f) {
    if (!f)
        fatalf("getFramePropsRO: null frame");
    return &f->props;
}

VSMap *VS_CC getFramePropsRW(VSFrameRef *f) {
    if (!f)
        fatalf("getFramePropsRW: null frame");
    checkWritable(f, "getFramePropsRW");
    return &f->props;
}

} // namespace qn::host
