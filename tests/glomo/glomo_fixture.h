// Shared pieces of the global-motion filter tests: clips of the Degrain
// tests' texture moved frame by frame by a known similarity about the centre,
// and the Super + Analyse chain over them.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>

#include "degrain_fixture.h"
#include "qn_test.h"

namespace qn::glomotest {

using degraintest::texture;
using test::Args;
using test::Core;
using test::Frame;

// "" when plane 0 of f shows a picture: neither flat nor mostly the black
// that the warp writes where it finds no source.
inline std::string pictureFault(const Frame &f) {
    const int w = f.width(0), h = f.height(0);
    uint32_t lo = 255, hi = 0;
    int black = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint32_t v = f.sample(0, x, y);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            black += v == 0;
        }
    if (hi - lo < 8)
        return "flat (" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
    if (black * 4 > w * h * 3)
        return std::to_string(black) + " of " + std::to_string(w * h) + " samples black";
    return "";
}

// Per frame: frame n's sample at p shows the texture at
// c + zoom^n R(n * angle) (p - c) + n * (dx, dy), so frame n equals frame n-1
// read through p -> c + zoom R(angle) (p - c) + (dx, dy).
struct Motion {
    double dx = 0, dy = 0, zoom = 1, angleDeg = 0;
};

inline test::PlaneFill movingTexture(Motion m, int bits = 8, int ssw = 0, int ssh = 0) {
    return [=](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        const int sx = plane ? ssw : 0, sy = plane ? ssh : 0;
        const double lw = double(w << sx), lh = double(h << sy);
        const double cx = lw * 0.5, cy = lh * 0.5;
        const double z = std::pow(m.zoom, n), a = n * m.angleDeg * 3.14159265358979 / 180.0;
        const double c = std::cos(a), s = std::sin(a);
        const double maxV = double((1 << bits) - 1);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const double u = double(x << sx) - cx, v = double(y << sy) - cy;
                const double tx = cx + z * (c * u - s * v) + n * m.dx;
                const double ty = cy + z * (s * u + c * v) + n * m.dy;
                const double val = texture(tx + plane * 13.0, ty + plane * 7.0) * maxV;
                const uint32_t q = uint32_t(std::lround(std::fmin(std::fmax(val, 0.0), maxV)));
                if (bits == 8) {
                    p[y * stride + x] = uint8_t(q);
                } else {
                    p[y * stride + 2 * x] = uint8_t(q);
                    p[y * stride + 2 * x + 1] = uint8_t(q >> 8);
                }
            }
    };
}

struct Vectors {
    VSNodeRef *super = nullptr, *forward = nullptr, *backward = nullptr;
    std::string error;
};

inline Vectors analyse(Core &core, VSNodeRef *clip, int pel = 2, int blksize = 8) {
    Vectors v;
    auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", pel}});
    if (!s.ok()) {
        v.error = s.error;
        return v;
    }
    v.super = s.clip;
    for (int isb : {0, 1}) {
        auto a = core.invoke("qn", "Analyse", {{"super", v.super}, {"isb", isb}, {"blksize", blksize}});
        if (!a.ok()) {
            v.error = a.error;
            return v;
        }
        (isb ? v.backward : v.forward) = a.clip;
    }
    return v;
}

struct MotionProps {
    double dx = 0, dy = 0, zoom = 0, rot = 0;
    bool ok = false;
};

inline MotionProps motionOf(const Frame &f) {
    MotionProps m;
    if (!f)
        return m;
    auto dx = f.propFloat("Glomo_dx"), dy = f.propFloat("Glomo_dy"), zoom = f.propFloat("Glomo_zoom"),
         rot = f.propFloat("Glomo_rot");
    m.ok = dx && dy && zoom && rot;
    if (m.ok) {
        m.dx = *dx;
        m.dy = *dy;
        m.zoom = *zoom;
        m.rot = *rot;
    }
    return m;
}

} // namespace qn::glomotest
