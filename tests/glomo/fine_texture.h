// A picture with detail down to two samples, defined at any real position
// (value noise, octaves of 24 down to 1.5 samples, standard deviation about
// 60 on the 8-bit scale), and clips of it moved by known global motion.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include "qn_test.h"

namespace qn::glomotest {

inline double latticeValue(int64_t i, int64_t j, uint32_t octave) {
    uint32_t x = uint32_t(i) * 374761393u + uint32_t(j) * 668265263u + octave * 2147483647u;
    x = (x ^ (x >> 13)) * 1274126177u;
    x ^= x >> 16;
    return double(x & 0xffffu) / 32767.5 - 1.0;
}

inline double valueNoise(double x, double y, uint32_t octave, double scale) {
    const double fx = x / scale, fy = y / scale;
    const double i = std::floor(fx), j = std::floor(fy);
    double tx = fx - i, ty = fy - j;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const int64_t ii = int64_t(i), jj = int64_t(j);
    const double a = latticeValue(ii, jj, octave), b = latticeValue(ii + 1, jj, octave);
    const double c = latticeValue(ii, jj + 1, octave), d = latticeValue(ii + 1, jj + 1, octave);
    return (a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty;
}

// 0..255 (clamped).
inline double fineTexture(double x, double y) {
    static const double kScales[] = {24, 12, 6, 3, 1.5};
    double v = 0;
    for (uint32_t o = 0; o < 5; o++)
        v += valueNoise(x, y, o, kScales[o]);
    return std::fmin(std::fmax(128.0 + 60.0 * v, 0.0), 255.0);
}

// Where sample (x, y) of frame n reads the texture (luma coordinates).
using FramePosition = std::function<void(int n, double x, double y, double &tx, double &ty)>;

// Plane 0 (and every chroma plane, at its own resolution) of frame n from the
// texture at the positions `where` gives. Integer formats scale 0..255 to
// their range; float formats store 0..1.
inline test::PlaneFill textureFill(const VSFormat *f, FramePosition where) {
    const int bits = f->bitsPerSample;
    const bool isFloat = f->sampleType == stFloat;
    const int ssw = f->subSamplingW, ssh = f->subSamplingH;
    return [=](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        const int sx = plane ? ssw : 0, sy = plane ? ssh : 0;
        const double maxV = isFloat ? 1.0 : double((1 << bits) - 1);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                double tx, ty;
                where(n, double(x << sx), double(y << sy), tx, ty);
                const double v = fineTexture(tx + plane * 97.0, ty) / 255.0 * maxV;
                uint8_t *at = p + y * stride;
                if (isFloat) {
                    const float s = float(v);
                    std::memcpy(at + 4 * x, &s, 4);
                } else if (bits == 8) {
                    at[x] = uint8_t(std::lround(v));
                } else {
                    const uint16_t s = uint16_t(std::lround(v));
                    std::memcpy(at + 2 * x, &s, 2);
                }
            }
    };
}

// Frame n shows the texture moved so that its position (x, y) lies at
// (x + n dx, y + n dy) of frame 0: the shift (dx, dy) takes frame n onto n - 1.
inline FramePosition steadyShift(double dx, double dy) {
    return [=](int n, double x, double y, double &tx, double &ty) {
        tx = x + n * dx;
        ty = y + n * dy;
    };
}

// Frame n is frame 0 zoomed by z^n about the centre (cx, cy).
inline FramePosition steadyZoom(double z, double cx, double cy) {
    return [=](int n, double x, double y, double &tx, double &ty) {
        const double s = std::pow(z, n);
        tx = cx + s * (x - cx);
        ty = cy + s * (y - cy);
    };
}

} // namespace qn::glomotest
