#include "y4m_source.h"

#include <cstring>
#include <vector>

namespace qn::run {

namespace {

struct Y4mSource {
    std::shared_ptr<const Y4mReader> reader;  // one of the two
    std::shared_ptr<Y4mStream> stream;
    VSVideoInfo vi{};
};

VSFrameRef *frameFromPayload(const Y4mHeader &h, const VSVideoInfo &vi, const uint8_t *src, VSCore *core,
                             const VSAPI *vsapi) {
    VSFrameRef *f = vsapi->newVideoFrame(vi.format, vi.width, vi.height, nullptr, core);
    for (int p = 0; p < y4mPlaneCount(h); ++p) {
        size_t rowBytes = size_t(y4mPlaneWidth(h, p)) * size_t(y4mBytesPerSample(h));
        uint8_t *dst = vsapi->getWritePtr(f, p);
        int stride = vsapi->getStride(f, p);
        for (int y = 0; y < y4mPlaneHeight(h, p); ++y, dst += stride, src += rowBytes)
            std::memcpy(dst, src, rowBytes);
    }
    VSMap *props = vsapi->getFramePropsRW(f);
    vsapi->propSetInt(props, "_DurationNum", vi.fpsDen, paReplace);
    vsapi->propSetInt(props, "_DurationDen", vi.fpsNum, paReplace);
    char il = h.interlace;
    if (il == 'p' || il == 't' || il == 'b')
        vsapi->propSetInt(props, "_FieldBased", il == 'p' ? 0 : il == 't' ? 2 : 1, paReplace);
    if (h.aspectNum > 0 && h.aspectDen > 0) {
        vsapi->propSetInt(props, "_SARNum", h.aspectNum, paReplace);
        vsapi->propSetInt(props, "_SARDen", h.aspectDen, paReplace);
    }
    return f;
}

// Frame n of a stream, reading on as far as n; nullptr with error filled. One
// request reads at a time; the others take what has been read meanwhile.
const VSFrameRef *streamFrame(Y4mStream &s, const VSVideoInfo &vi, int n, VSCore *core, const VSAPI *vsapi,
                              std::string &error) {
    std::unique_lock<std::mutex> reading(s.readMutex, std::defer_lock);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s.m);
            if (!s.error.empty()) {
                error = s.error;
                return nullptr;
            }
            if (n < s.frames) {
                int64_t first = s.frames - static_cast<int64_t>(s.kept.size());
                if (n >= first)
                    return vsapi->cloneFrameRef(s.kept[static_cast<size_t>(n - first)]);
                if (static_cast<size_t>(n) < s.head.size())
                    return frameFromPayload(s.pipe.header, vi, s.head[static_cast<size_t>(n)].data(), core, vsapi);
                error = "frame " + std::to_string(n) + " was asked for after frame " + std::to_string(s.frames - 1) +
                        " had been read, further back than the input window of " + std::to_string(s.window) +
                        " frames; widen it with --window N";
                return nullptr;
            }
            if (s.ended) {
                s.askedPast = true;
                error = "frame " + std::to_string(n) + " is past the end of the input (" + std::to_string(s.frames) +
                        " frames)";
                return nullptr;
            }
        }
        if (!reading.owns_lock()) {
            reading.lock();
            continue;  // another request may have read it meanwhile
        }
        s.payload.resize(s.pipe.frameBytes);
        std::string readError;
        int got = y4mPipeNext(s.pipe, s.payload.data(), readError);
        const VSFrameRef *f = got > 0 ? frameFromPayload(s.pipe.header, vi, s.payload.data(), core, vsapi) : nullptr;
        std::lock_guard<std::mutex> lock(s.m);
        if (got < 0) {
            s.error = readError;
        } else if (got == 0) {
            s.ended = true;
        } else {
            s.kept.push_back(f);
            if (static_cast<int>(s.kept.size()) > s.window) {
                vsapi->freeFrame(s.kept.front());
                s.kept.pop_front();
            }
            s.keepHead();
            ++s.frames;
        }
    }
}

void VS_CC sourceInit(VSMap *, VSMap *, void **instanceData, VSNode *node, VSCore *, const VSAPI *vsapi) {
    vsapi->setVideoInfo(&static_cast<Y4mSource *>(*instanceData)->vi, 1, node);
}

const VSFrameRef *VS_CC sourceGetFrame(int n, int activationReason, void **instanceData, void **, VSFrameContext *frameCtx,
                                       VSCore *core, const VSAPI *vsapi) {
    if (activationReason != arInitial)
        return nullptr;
    const Y4mSource *d = static_cast<const Y4mSource *>(*instanceData);
    try {
        std::string error;
        if (d->stream) {
            const VSFrameRef *f = streamFrame(*d->stream, d->vi, n, core, vsapi, error);
            if (!f)
                vsapi->setFilterError(("Y4MSource: " + error).c_str(), frameCtx);
            return f;
        }
        const Y4mReader &r = *d->reader;
        std::vector<uint8_t> payload(r.frameBytes);
        if (!y4mReaderReadFrame(r, n, payload.data(), error)) {
            vsapi->setFilterError(("Y4MSource: " + error).c_str(), frameCtx);
            return nullptr;
        }
        return frameFromPayload(r.header, d->vi, payload.data(), core, vsapi);
    } catch (...) {
        vsapi->setFilterError("Y4MSource: out of memory", frameCtx);
        return nullptr;
    }
}

void VS_CC sourceFree(void *instanceData, VSCore *, const VSAPI *) { delete static_cast<Y4mSource *>(instanceData); }

} // namespace

const VSFormat *y4mHostFormat(const Y4mLayout &l, const VSAPI *vsapi, VSCore *core) {
    return vsapi->registerFormat(l.gray ? cmGray : cmYUV, stInteger, l.bits, l.ssW, l.ssH, core);
}

namespace {

VSNodeRef *sourceCreate(std::unique_ptr<Y4mSource> d, const Y4mHeader &h, int numFrames, const VSAPI *vsapi, VSCore *core,
                        std::string &error) {
    d->vi.format = y4mHostFormat(h.layout, vsapi, core);
    if (!d->vi.format) {
        error = "the host has no format for " + y4mColourTag(h.layout);
        return nullptr;
    }
    d->vi.fpsNum = h.fpsNum;
    d->vi.fpsDen = h.fpsDen;
    d->vi.width = h.width;
    d->vi.height = h.height;
    d->vi.numFrames = numFrames;

    VSMap *in = vsapi->createMap();
    VSMap *out = vsapi->createMap();
    // File reads are positioned (pread) and stream reads hold the stream's lock, so
    // frames can be produced in parallel.
    vsapi->createFilter(in, out, "Y4MSource", sourceInit, sourceGetFrame, sourceFree, fmParallel, 0, d.get(), core);
    VSNodeRef *node = nullptr;
    if (const char *msg = vsapi->getError(out)) {
        error = msg;
    } else {
        d.release();  // the host owns it now and frees it through sourceFree
        int err = 0;
        node = vsapi->propGetNode(out, "clip", 0, &err);
        if (err || !node)
            error = "the source filter gave no clip";
    }
    vsapi->freeMap(in);
    vsapi->freeMap(out);
    return node;
}

} // namespace

VSNodeRef *y4mSourceCreate(std::shared_ptr<const Y4mReader> reader, const VSAPI *vsapi, VSCore *core, std::string &error) {
    auto d = std::make_unique<Y4mSource>();
    const Y4mHeader &h = reader->header;
    int numFrames = static_cast<int>(reader->frameOffsets.size());
    d->reader = std::move(reader);
    return sourceCreate(std::move(d), h, numFrames, vsapi, core, error);
}

VSNodeRef *y4mStreamSourceCreate(std::shared_ptr<Y4mStream> stream, int numFrames, const VSAPI *vsapi, VSCore *core,
                                 std::string &error) {
    auto d = std::make_unique<Y4mSource>();
    const Y4mHeader &h = stream->pipe.header;
    stream->vsapi = vsapi;
    d->stream = std::move(stream);
    return sourceCreate(std::move(d), h, numFrames, vsapi, core, error);
}

Y4mStream::~Y4mStream() {
    for (const VSFrameRef *f : kept)
        vsapi->freeFrame(f);
}

} // namespace qn::run
