// A super clip built by hand from a smooth analytic texture that moves by a
// fixed shift per frame. Every level and every sub-sample phase is sampled
// from the texture itself (no reduction, no interpolation), so the block
// that matches at the true shift matches exactly, at every level and pel.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "analysis/vectors_format.h"
#include "qn_test.h"
#include "super/super_frame.h"

namespace qn::test {

struct TexturedSuper {
    int formatId = pfYUV420P8;
    int width = 128, height = 96;
    int hpad = 16, vpad = 16;
    int pel = 1;
    int levels = 3;
    int frames = 4;
    double shiftX = 0, shiftY = 0; // luma samples per frame
    // Right of splitX (picture luma samples) the texture moves by the second shift.
    double splitX = 1e9;
    double shiftX2 = 0, shiftY2 = 0;
    // Frame n's luma is lumaBase + n * lumaStep code values (of 8 bits) brighter.
    double lumaStep = 0;
    double lumaBase = 0;
};

// Texture value in [0, 255] at a luma position of frame n, for plane p.
inline double textureAt(double x, double y, int p) {
    const double q = 1.7 * p;
    return 128.0 + 45.0 * std::sin(0.29 * x + 0.17 * y + q) + 35.0 * std::sin(0.13 * x - 0.27 * y + 1.0 + q) +
           20.0 * std::sin(0.41 * x + 0.33 * y + 2.0 - q) + 12.0 * std::cos(0.07 * x + 0.05 * y + q);
}

inline int superWidthOf(const TexturedSuper &s, int rX) {
    int w = s.width + 2 * s.hpad;
    if (rX == 2 && (w & 1))
        w++;
    return w;
}

inline int superHeightOf(const TexturedSuper &s, int rY) {
    int h = int(superFrameRows(s.height, s.levels, s.pel, s.vpad, rY));
    if (rY == 2 && (h & 1))
        h++;
    return h;
}

// Fills every level and phase of one plane of a super frame laid out in pyr.
inline void fillTexturedPlane(SuperFramePyramid &pyr, int plane, int n, const TexturedSuper &s, int rX, int rY,
                              int bits) {
    const double scaleX = plane ? rX : 1, scaleY = plane ? rY : 1;
    const double maxValue = double((1 << bits) - 1);
    for (int level = 0; level < s.levels; ++level) {
        SuperPlane &sp = *pyr.frames[size_t(level)]->planes[plane];
        const int pel = sp.pel;
        const double step = double(1 << level);
        for (size_t k = 0; k < sp.subPlanes.size(); ++k) {
            const double fx = double(int(k) % pel) / pel, fy = double(int(k) / pel) / pel;
            for (int r = 0; r < sp.paddedHeight; ++r) {
                uint8_t *row = sp.subPlanes[k] + ptrdiff_t(r) * sp.pitch;
                for (int c = 0; c < sp.paddedWidth; ++c) {
                    const double px = ((c - sp.hpad) + fx) * step * scaleX;
                    const bool second = px >= s.splitX;
                    const double x = px - n * (second ? s.shiftX2 : s.shiftX);
                    const double y = ((r - sp.vpad) + fy) * step * scaleY - n * (second ? s.shiftY2 : s.shiftY);
                    const double t = textureAt(x, y, plane) + (plane ? 0.0 : s.lumaBase + n * s.lumaStep);
                    const double v = std::floor(t / 255.0 * maxValue + 0.5);
                    const uint32_t q = uint32_t(std::min(std::max(v, 0.0), maxValue));
                    if (bits == 8)
                        row[c] = uint8_t(q);
                    else
                        reinterpret_cast<uint16_t *>(row)[c] = uint16_t(q);
                }
            }
        }
    }
}

inline VSNodeRef *makeTexturedSuper(Core &core, const TexturedSuper &s) {
    const VSFormat *f = core.format(s.formatId);
    const int rX = 1 << f->subSamplingW, rY = 1 << f->subSamplingH;
    const int bits = f->bitsPerSample;
    const int modeyuv = f->colorFamily == cmGray ? 1 : 7;
    const TexturedSuper copy = s;
    PlaneFill fill = [copy, rX, rY, bits, modeyuv](int n, int plane, uint8_t *ptr, ptrdiff_t stride, int, int h) {
        std::memset(ptr, 0, size_t(stride) * size_t(h));
        SuperFramePyramid pyr;
        superFramePyramidInit(&pyr, copy.levels, copy.width, copy.height, copy.pel, copy.hpad, copy.vpad, modeyuv,
                              0, rX, rY, bits);
        uint8_t *starts[3] = {nullptr, nullptr, nullptr};
        int strides[3] = {int(stride), int(stride), int(stride)};
        starts[plane] = ptr;
        updatePyramid(&pyr, starts, strides);
        fillTexturedPlane(pyr, plane, n, copy, rX, rY, bits);
        superFramePyramidDeinit(&pyr);
    };
    return core.makeClip(s.formatId, superWidthOf(s, rX), superHeightOf(s, rY), s.frames, fill,
                         [copy, modeyuv](int n, VSMap *props, const VSAPI *api) {
                             api->propSetInt(props, "Super_height", copy.height, paReplace);
                             api->propSetInt(props, "Super_hpad", copy.hpad, paReplace);
                             api->propSetInt(props, "Super_vpad", copy.vpad, paReplace);
                             api->propSetInt(props, "Super_pel", copy.pel, paReplace);
                             api->propSetInt(props, "Super_modeyuv", modeyuv, paReplace);
                             api->propSetInt(props, "Super_levels", copy.levels, paReplace);
                         });
}

// One textured super frame in memory, for driving the search directly.
struct MemorySuper {
    SuperFramePyramid pyr;
    std::vector<uint8_t> planes[3];
    MemorySuper(const TexturedSuper &s, int n, int rX, int rY, int bits, bool gray) {
        const int modeyuv = gray ? 1 : 7;
        const int bps = bits > 8 ? 2 : 1;
        superFramePyramidInit(&pyr, s.levels, s.width, s.height, s.pel, s.hpad, s.vpad, modeyuv, 0, rX, rY, bits);
        uint8_t *starts[3] = {nullptr, nullptr, nullptr};
        int strides[3] = {0, 0, 0};
        for (int p = 0; p < (gray ? 1 : 3); ++p) {
            const int w = p ? superWidthOf(s, rX) / rX : superWidthOf(s, rX);
            const int h = p ? superHeightOf(s, rY) / rY : superHeightOf(s, rY);
            strides[p] = (w * bps + 63) / 64 * 64;
            planes[p].assign(size_t(strides[p]) * size_t(h), 0);
            starts[p] = planes[p].data();
        }
        updatePyramid(&pyr, starts, strides);
        for (int p = 0; p < (gray ? 1 : 3); ++p)
            fillTexturedPlane(pyr, p, n, s, rX, rY, bits);
    }
    ~MemorySuper() { superFramePyramidDeinit(&pyr); }
    MemorySuper(const MemorySuper &) = delete;
    MemorySuper &operator=(const MemorySuper &) = delete;
};

// The level records of a blob, coarsest first.
inline std::vector<std::vector<BlockVector>> blobLevels(const std::string &blob) {
    std::vector<std::vector<BlockVector>> levels;
    const auto *p = reinterpret_cast<const uint8_t *>(blob.data());
    if (blob.size() < 8)
        return levels;
    size_t pos = 8;
    while (pos + 4 <= blob.size()) {
        const int32_t size = readBlobInt32(p + pos);
        if (size < 4 || pos + size_t(size) > blob.size())
            break;
        std::vector<BlockVector> v(size_t(size - 4) / 16);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = readBlockVector(p + pos + 4 + 16 * i);
        levels.push_back(std::move(v));
        pos += size_t(size);
    }
    return levels;
}

} // namespace qn::test
