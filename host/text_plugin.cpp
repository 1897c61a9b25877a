// The built-in text plugin: FrameProps prints named frame properties on each
// frame, one "key: value" line per property, white on black.
#include "font.h"
#include "host_internal.h"
#include "one_input_filter.h"

#include <cstdio>
#include <cstring>

namespace qn::host {

namespace {

// Builds the FrameProps filter and draws its text directly into frame memory. framePropsCreate
// validates the arguments and hands a TextData to the one-input helper, whose frame callback is
// textFrame. For each frame, textLines turns properties into strings through formatValue, then
// drawText places them on a copy of the source and Painter writes the samples. TextData is only
// read once frames are being made, so parallel calls can share it.
constexpr int kMaxArrayShown = 16;

// Per-instance state. node is a counted reference, so deleting the struct alone does not release
// it. An empty props list means every property of the frame is shown.
struct TextData {
    VSNodeRef *node;
    VSVideoInfo vi;
    std::vector<std::string> props;
    int alignment;
    int scale;
};

// Joins the elements of one property with ", ". At most kMaxArrayShown are written: 20 integers
// give 16 numbers followed by ", ...".
std::string formatValue(const VSMap *m, const char *key, const VSAPI *api) {
    int count = api->propNumElements(m, key);
    char type = api->propGetType(m, key);
    std::string out;
    int err;
    for (int i = 0; i < count && i < kMaxArrayShown; i++) {
        if (i)
            out += ", ";
        // Large enough for the formatted cases: a 64-bit integer needs at most 20 characters. Text
        // data bypasses it because its length has no such bound.
        char buf[64];
        switch (type) {
        case ptInt:
            std::snprintf(buf, sizeof buf, "%lld", (long long)api->propGetInt(m, key, i, &err));
            out += buf;
            break;
        case ptFloat:
            // Six significant digits, so 23.976023976 prints as 23.976.
            std::snprintf(buf, sizeof buf, "%.6g", api->propGetFloat(m, key, i, &err));
            out += buf;
            break;
        case ptData: {
            const char *d = api->propGetData(m, key, i, &err);
            int size = api->propGetDataSize(m, key, i, &err);
            // One byte outside printable ASCII, newline and tab switches the whole element to the
            // byte-count form. Empty data stays printable and adds nothing.
            bool printable = true;
            for (int k = 0; k < size; k++) {
                unsigned char c = static_cast<unsigned char>(d[k]);
                printable = printable && ((c >= 32 && c <= 126) || c == '\n' || c == '\t');
            }
            if (printable) {
                out.append(d, size_t(size));
            } else {
                std::snprintf(buf, sizeof buf, "<%d bytes of data>", size);
                out += buf;
            }
            break;
        }
        case ptNode: out += "<clip>"; break;
        case ptFrame: out += "<frame>"; break;
        case ptFunction: out += "<function>"; break;
        }
    }
    if (count > kMaxArrayShown)
        out += ", ...";
    return out;
}

// Splits values at newlines so each string is one row on screen. For key K, the value "a\nb"
// yields "K: a" and then "b", without repeating the key.
std::vector<std::string> textLines(const TextData *d, const VSMap *props, const VSAPI *api) {
    std::vector<std::string> keys = d->props;
    if (keys.empty())
        for (int k = 0; k < api->propNumKeys(props); k++)
            keys.emplace_back(api->propGetKey(props, k));
    std::vector<std::string> lines;
    for (const std::string &key : keys) {
        // A requested name that this frame does not carry is skipped, so the row count may differ
        // between frames.
        if (api->propGetType(props, key.c_str()) == ptUnset)
            continue;
        std::string text = key + ": " + formatValue(props, key.c_str(), api);
        size_t start = 0;
        for (;;) {
            size_t nl = text.find('\n', start);
            std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            for (char &c : line)
                if (c == '\t')
                    c = ' ';
            lines.push_back(line);
            if (nl == std::string::npos)
                break;
            start = nl + 1;
        }
    }
    return lines;
}

// Plane pointers plus the sample values for ink, background and neutral chroma, already encoded in
// the frame's format. The stride is in bytes, while x counts samples.
struct Painter {
    const VSFormat *fi;
    uint8_t *ptr[3];
    int stride[3];
    int width, height;
    uint32_t white, black, neutral;

    void put(int p, int x, int y, uint32_t v) {
        uint8_t *row = ptr[p] + ptrdiff_t(y) * stride[p];
        if (fi->bytesPerSample == 1)
            row[x] = uint8_t(v);
        else if (fi->bytesPerSample == 2)
            reinterpret_cast<uint16_t *>(row)[x] = uint16_t(v);
        else
            std::memcpy(row + 4 * ptrdiff_t(x), &v, 4);
    }

    // Takes luma coordinates and clips them, so callers may pass cells that hang over the frame
    // edge.
    void pixel(int x, int y, bool ink) {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return;
        uint32_t v = ink ? white : black;
        put(0, x, y, v);
        if (fi->colorFamily == cmRGB) {
            put(1, x, y, v);
            put(2, x, y, v);
        } else if (fi->numPlanes == 3) {
            // With both shifts at 1, luma pixel (5, 3) maps to chroma sample (2, 1). Neighbouring
            // pixels rewrite the same sample with the same value.
            int cx = x >> fi->subSamplingW, cy = y >> fi->subSamplingH;
            put(1, cx, cy, neutral);
            put(2, cx, cy, neutral);
        }
    }
};

void drawText(VSFrameRef *f, const std::vector<std::string> &lines, int alignment, int scale, const VSAPI *api) {
    if (lines.empty())
        return;
    Painter pt{};
    pt.fi = api->getFrameFormat(f);
    for (int p = 0; p < pt.fi->numPlanes; p++) {
        pt.ptr[p] = api->getWritePtr(f, p);
        pt.stride[p] = api->getStride(f, p);
    }
    pt.width = api->getFrameWidth(f, 0);
    pt.height = api->getFrameHeight(f, 0);
    if (pt.fi->sampleType == stFloat) {
        float one = 1.0f;
        uint32_t bits;
        std::memcpy(&bits, &one, 4);
        // 0x3c00 is 1.0 as a half float; 4-byte samples use the bit pattern of 1.0f.
        pt.white = pt.fi->bytesPerSample == 2 ? 0x3c00u : bits;
        pt.black = 0;
        pt.neutral = 0;
    } else {
        // Shifting a 32-bit value by 32 is undefined, hence the separate case. Ten bits give 1023
        // here and a neutral of 512 below.
        pt.white = pt.fi->bitsPerSample >= 32 ? 0xffffffffu : (1u << pt.fi->bitsPerSample) - 1;
        pt.black = 0;
        pt.neutral = 1u << (pt.fi->bitsPerSample - 1);
    }
    size_t cols = 0;
    for (const std::string &l : lines)
        cols = l.size() > cols ? l.size() : cols;
    int cw = kCellWidth * scale, ch = kCellHeight * scale;
    // Computed in 64 bits because a long property value times the scaled cell width could exceed
    // an int.
    int64_t boxW = int64_t(cols) * cw, boxH = int64_t(lines.size()) * ch;
    // Numeric keypad layout: 7 gives horiz 0 and vert 2, the top left; 5 gives 1 and 1, the
    // centre.
    int horiz = (alignment - 1) % 3;  // 0 left, 1 centre, 2 right
    int vert = (alignment - 1) / 3;   // 0 bottom, 1 middle, 2 top
    int64_t x0 = horiz == 0 ? 0 : horiz == 1 ? (pt.width - boxW) / 2 : pt.width - boxW;
    int64_t y0 = vert == 2 ? 0 : vert == 1 ? (pt.height - boxH) / 2 : pt.height - boxH;
    // A box larger than the frame starts at the edge, so the beginning of the text stays visible
    // and the end is cut.
    if (x0 < 0)
        x0 = 0;
    if (y0 < 0)
        y0 = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        int64_t ly = y0 + int64_t(i) * ch;
        if (ly >= pt.height)
            break;
        for (size_t j = 0; j < lines[i].size(); j++) {
            int64_t lx = x0 + int64_t(j) * cw;
            if (lx >= pt.width)
                break;
            // Dividing by scale turns each glyph dot into a scale by scale block. Dots without ink
            // are painted black, so the background reaches only as far as each line's own text.
            for (int y = 0; y < ch; y++)
                for (int x = 0; x < cw; x++)
                    pt.pixel(int(lx + x), int(ly + y), glyphInk(lines[i][j], x / scale, y / scale));
        }
    }
}

void VS_CC textInit(VSMap *, VSMap *, void **instanceData, VSNode *node, VSCore *, const VSAPI *api) {
    api->setVideoInfo(&static_cast<TextData *>(*instanceData)->vi, 1, node);
}

const VSFrameRef *textFrame(TextData *d, int, const VSFrameRef *src, VSCore *core, const VSAPI *api) {
    // Must come before freeFrame, since the property map belongs to src.
    std::vector<std::string> lines = textLines(d, api->getFramePropsRO(src), api);
    VSFrameRef *dst = api->copyFrame(src, core);
    api->freeFrame(src);
    drawText(dst, lines, d->alignment, d->scale, api);
    return dst;
}

void VS_CC framePropsCreate(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *api) {
    int err;
    auto d = std::make_unique<TextData>();
    d->alignment = 7;
    d->scale = 1;
    int64_t alignment = api->propGetInt(in, "alignment", 0, &err);
    // The range is tested on the 64-bit value before narrowing; 4294967303 would otherwise become
    // 7. The -1 marks a bad value for the checks below, which run before any node reference is
    // taken.
    if (!err)
        d->alignment = alignment < 1 || alignment > 9 ? -1 : int(alignment);
    int64_t scale = api->propGetInt(in, "scale", 0, &err);
    if (!err)
        d->scale = scale < 1 || scale > 64 ? -1 : int(scale);
    if (d->alignment < 0) {
        api->setError(out, "FrameProps: alignment must be between 1 and 9 (inclusive)");
        return;
    }
    if (d->scale < 0) {
        api->setError(out, "FrameProps: scale must be between 1 and 64 (inclusive)");
        return;
    }
    d->node = api->propGetNode(in, "clip", 0, &err);
    d->vi = *api->getVideoInfo(d->node);
    if (!d->vi.format || d->vi.format->colorFamily == cmCompat) {
        // The reference has to be given back by hand on this path, as TextData has no destructor
        // for it.
        api->freeNode(d->node);
        api->setError(out, "FrameProps: the clip must have a constant, planar format");
        return;
    }
    int n = api->propNumElements(in, "props");
    for (int i = 0; i < n; i++)
        d->props.emplace_back(api->propGetData(in, "props", i, &err));
    // Ownership of d moves to the helper; it must not be touched after this call.
    oneInputCreate(in, out, "FrameProps", textInit, oneInputGetFrame<TextData, textFrame>, fmParallel, 0, std::move(d),
                   core, api);
}

} // namespace

void registerTextPlugin(VSCore *core) {
    VSPlugin *p = pluginCreate(core, "com.vapoursynth.text", "text", "Text drawing of the test host");
    registerFunction("FrameProps", "clip:clip;props:data[]:opt;alignment:int:opt;scale:int:opt;", framePropsCreate,
                     nullptr, p);
    p->initDone = true;
}

} // namespace qn::host
