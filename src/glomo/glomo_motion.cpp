/*
 * Converts global motion between two representations, a shift, zoom and angle kept as frame
 * properties and a six-coefficient affine transform, and inverts and composes the transforms. The
 * two conversions undo each other only when given the same centre, aspect and form. Values read
 * from a frame need hasNoMotion checked before motionToTransform, whose logarithm requires a zoom
 * above 0. The last two functions work on a filter's output map instead, swapping its clip for one
 * with a property printed on it.
 */
#include "glomo/glomo_motion.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>

namespace qn {

// Needs a nonzero t.dxx, and u must not be the same object as t, because t.dxx is read again after
// u.dxx is written.
void invertMotion(const MotionTransform &t, MotionTransform &u) noexcept {
    const float b2 = t.dxy != 0.0f ? -t.dyx / t.dxy : 1.0f; // the aspect squared
    const float b = std::sqrt(b2);
    // This is the squared zoom, since the aspect cancels out of the rotation terms. A pure zoom of
    // 2 with dxc = 10 gives d = 4, u.dxx = 0.5 and u.dxc = -5.
    const float d = t.dxy * t.dxy * (b * b) + t.dxx * t.dxx;
    u.dxx = t.dxx / d;
    u.dyy = u.dxx;
    u.dxy = -(t.dxy * u.dxx) / t.dxx;
    u.dyx = -(u.dxy * (b * b));
    u.dxc = -(t.dxc * u.dxx) - u.dxy * t.dyc;
    u.dyc = -(t.dxc * u.dyx) - u.dxx * t.dyc;
}

GlobalMotion transformToMotion(const MotionTransform &t, float cx, float cy, float a, int form) noexcept {
    // The arctangent stays within 90 degrees either way, so a half turn (dxx = -1, dxy = 0) reads
    // back as angle 0 with zoom -1, which hasNoMotion rejects.
    const float theta = -std::atan(a * t.dxy / t.dxx);
    GlobalMotion m;
    m.rot = theta * 180.0f / 3.1415927f;
    m.zoom = t.dxx / std::cos(theta);
    const float s = std::sin(theta);
    const float c = std::cos(theta);
    if (form == 1) {
        m.dx = (t.dxc - cx) + m.zoom * (c * cx - s * cy / a);
        m.dy = (t.dyc - cy) / a + m.zoom * (s * cx + c * cy / a);
    } else {
        m.dx = cx + (c * (t.dxc - cx) + s * (t.dyc - cy) / a) / m.zoom;
        m.dy = cy / a + (s * (cx - t.dxc) + c * (t.dyc - cy) / a) / m.zoom;
    }
    return m;
}

MotionTransform motionToTransform(const GlobalMotion &m, float f, float cx, float cy, float a, int form) noexcept {
    float theta = f * m.rot * 3.1415927f / 180.0f;
    if (std::fabs(theta) < 1e-6f)
        theta = 0.0f;
    // Raises the zoom to the power f, so equal fractions multiply up to the full step: zoom 1.21
    // at f = 0.5 gives 1.1. Snapping tiny differences to 1, like the angle to 0 above, keeps a
    // still step's dxx at exactly 1.
    float z = std::exp(f * std::log(m.zoom));
    if (std::fabs(z - 1.0f) < 1e-6f)
        z = 1.0f;
    const float dx = f * m.dx;
    const float dy = f * m.dy;
    const float s = std::sin(theta);
    const float c = std::cos(theta);
    MotionTransform t;
    t.dxx = c * z;
    t.dyy = t.dxx;
    t.dxy = -(s / a) * z;
    t.dyx = z * s * a;
    // The forms differ in whether the zoom scales the shift: with zoom 2, no rotation and dx = 10,
    // form 1 moves the centre by 10 and form 2 by 20.
    if (form == 1) {
        t.dxc = cx + dx + z * (s * cy / a - c * cx);
        t.dyc = cy + a * (dy - z * (c * cy / a + s * cx));
    } else {
        t.dxc = cx + z * (c * (dx - cx) - s * (dy - cy / a));
        t.dyc = cy + a * z * (c * (dy - cy / a) + s * (dx - cx));
    }
    return t;
}

bool centredZoomFinite(float z, float cx, float cy, float aspect, int form) noexcept {
    const MotionTransform t = motionToTransform(GlobalMotion{0.0f, 0.0f, z, 0.0f}, 1.0f, cx, cy, aspect, form);
    const GlobalMotion m = transformToMotion(t, cx, cy, aspect, form);
    for (const float v : {t.dxc, t.dxx, t.dxy, t.dyc, t.dyx, t.dyy, m.dx, m.dy, m.zoom, m.rot})
        if (!std::isfinite(v))
            return false;
    return true;
}

// Order matters: if s doubles and t shifts by 3, the result shifts by 6, while swapped arguments
// give 3.
MotionTransform composeTransforms(const MotionTransform &s, const MotionTransform &t) noexcept {
    MotionTransform r;
    r.dxc = s.dxc + s.dxx * t.dxc + s.dxy * t.dyc;
    r.dxx = s.dxx * t.dxx + s.dxy * t.dyx;
    r.dxy = s.dxx * t.dxy + s.dxy * t.dyy;
    r.dyc = s.dyc + s.dyx * t.dxc + s.dyy * t.dyc;
    r.dyx = s.dyx * t.dxx + s.dyy * t.dyx;
    r.dyy = s.dyx * t.dxy + s.dyy * t.dyy;
    return r;
}

bool hasNoMotion(const GlobalMotion &m) noexcept {
    if (!std::isfinite(m.dx) || !std::isfinite(m.dy) || !std::isfinite(m.zoom) || !std::isfinite(m.rot))
        return true;
    // Only dx is compared with 0, so dx = 0 with dy = 5 still counts as no motion.
    // FrameSignGenerator::applyToShift keeps a near-zero dx from landing there.
    return m.dx == 0.0f || !(m.zoom > 0.0f);
}

bool readGlobalMotion(const VSMap *props, const VSAPI *vsapi, GlobalMotion &m) noexcept {
    // Each read resets its own flag, so one shared flag would lose an earlier failure. On false, m
    // has still been overwritten.
    int errDx = 0, errDy = 0, errZoom = 0, errRot = 0;
    m.dx = float(vsapi->propGetFloat(props, kGlomoDxKey, 0, &errDx));
    m.dy = float(vsapi->propGetFloat(props, kGlomoDyKey, 0, &errDy));
    m.zoom = float(vsapi->propGetFloat(props, kGlomoZoomKey, 0, &errZoom));
    m.rot = float(vsapi->propGetFloat(props, kGlomoRotKey, 0, &errRot));
    return !(errDx || errDy || errZoom || errRot);
}

void writeGlobalMotion(VSMap *props, const VSAPI *vsapi, const GlobalMotion &m) noexcept {
    vsapi->propSetFloat(props, kGlomoDxKey, m.dx, paReplace);
    vsapi->propSetFloat(props, kGlomoDyKey, m.dy, paReplace);
    vsapi->propSetFloat(props, kGlomoZoomKey, m.zoom, paReplace);
    vsapi->propSetFloat(props, kGlomoRotKey, m.rot, paReplace);
}

int showInfoProperty(const char *propertyName, VSMap *out, VSCore *core, const VSAPI *vsapi) noexcept {
    VSPlugin *text = vsapi->getPluginById("com.vapoursynth.text", core);
    if (!text) {
        vsapi->setError(out, "no plugin with the identifier com.vapoursynth.text is loaded");
        return 0;
    }
    // No error pointer is passed, so out must already hold a clip.
    VSNodeRef *clip = vsapi->propGetNode(out, "clip", 0, nullptr);
    VSMap *args = vsapi->createMap();
    vsapi->propSetNode(args, "clip", clip, paReplace);
    vsapi->freeNode(clip);
    vsapi->propSetData(args, "props", propertyName, int(std::strlen(propertyName)), paReplace);
    VSMap *result = vsapi->invoke(text, "FrameProps", args);
    vsapi->freeMap(args);
    if (const char *error = vsapi->getError(result)) {
        // The message belongs to result, so it is copied to out before result is freed. Setting an
        // error also clears out, clip included.
        vsapi->setError(out, error);
        vsapi->freeMap(result);
        return 0;
    }
    VSNodeRef *shown = vsapi->propGetNode(result, "clip", 0, nullptr);
    vsapi->freeMap(result);
    vsapi->propSetNode(out, "clip", shown, paReplace);
    vsapi->freeNode(shown);
    return 1;
}

void showInfoOrFail(const char *filterName, const char *propertyName, VSMap *out, VSCore *core,
                    const VSAPI *vsapi) noexcept {
    if (showInfoProperty(propertyName, out, core, vsapi))
        return;
    try {
        // Copies the text plugin's error into the string before setError replaces it on out.
        const std::string message =
            std::string(filterName) + ": failed to invoke text.FrameProps: " + vsapi->getError(out);
        vsapi->setError(out, message.c_str());
    } catch (...) {
        // Out of memory: the text plugin's own error stays on out.
    }
}

} // namespace qn
