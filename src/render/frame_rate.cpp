// Output rate, frame count and source positions of a rate conversion.
#include "render/frame_rate.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

namespace qn {

namespace {

// Works out how a clip maps onto a new frame rate and wraps the finished filter so that the host
// sees that rate. frameRateConversionInit turns the two rates into a reduced step through source
// time and a frame count, refusing anything that overflows. sourcePosition then relies on those
// checked terms to place each output frame. wrapInAssumeFpsAndCache stands apart from the
// arithmetic and passes the node in the output map through two std filters.
bool fail(std::string &error, const char *prefix, const char *text) {
    error = std::string(prefix) + ": " + text;
    return false;
}

} // namespace

bool frameRateConversionInit(FrameRateConversion &conv, int64_t num, int64_t den, const VSVideoInfo &clipVi,
                             const char *prefix, std::string &error) {
    // A host never hands out a negative rate; counting one as no rate keeps
    // every term below positive.
    if (clipVi.fpsNum <= 0 || clipVi.fpsDen <= 0)
        return fail(error, prefix, "The input clip must have a frame rate. Invoke AssumeFPS if necessary.");
    if (num < 0 || den < 0)
        return fail(error, prefix, "num and den must not be negative.");
    constexpr const char *kTooLarge = "num and den are too large for this clip.";
    int64_t n = num, d = den;
    // A zero in either argument discards both: 30 / 0 on a 24000/1001 clip gives 48000/1001.
    if (n == 0 || d == 0) {
        d = clipVi.fpsDen;
        if (__builtin_mul_overflow(clipVi.fpsNum, int64_t(2), &n))
            return fail(error, prefix, kTooLarge);
    }
    int64_t a = 0, b = 0;
    if (__builtin_mul_overflow(clipVi.fpsNum, d, &a) || __builtin_mul_overflow(clipVi.fpsDen, n, &b))
        return fail(error, prefix, kTooLarge);
    // Both products are positive by now, so the divisor is at least 1. From 25 to 60 fps: a = 25,
    // b = 60, g = 5, so output frames advance by 5/12 of a source frame.
    const int64_t g = std::gcd(a, b);
    conv.positionNumerator = a / g;
    conv.positionDenominator = b / g;
    const int64_t rg = std::gcd(n, d);
    conv.fpsNum = n / rg;
    conv.fpsDen = d / rg;
    int64_t span = 0;
    if (__builtin_mul_overflow(int64_t(clipVi.numFrames) - 1, conv.positionDenominator, &span))
        return fail(error, prefix, kTooLarge);
    // Counts the output frames that lie at or before the last source frame. With 100 frames and a
    // step of 5/12: 99 * 12 / 5 + 1 = 238, and frame 237 lies at 98.75.
    const int64_t frames = span / conv.positionNumerator + 1;
    if (frames > std::numeric_limits<int32_t>::max())
        return fail(error, prefix, kTooLarge);
    conv.numFrames = static_cast<int32_t>(frames);
    return true;
}

SourcePosition sourcePosition(const FrameRateConversion &conv, int n, int32_t delta) noexcept {
    SourcePosition p;
    // n * positionNumerator stays within the span checked at set-up for every
    // output frame; 128 bits keep any other n harmless.
    p.frame = static_cast<int64_t>(static_cast<__int128>(n) * conv.positionNumerator / conv.positionDenominator);
    const double frac = static_cast<double>(n) * static_cast<double>(conv.positionNumerator) /
                            static_cast<double>(conv.positionDenominator) -
                        static_cast<double>(p.frame);
    // Rounds to the nearest 1/256: frame 7 at a step of 5/12 lies at 2.9167, giving frame 2 and
    // time256 235. A fraction close to 1 rounds up to 256 without moving on to the next frame.
    p.time256 = static_cast<int32_t>(std::fma(frac, 256.0, 0.5));
    // The fraction was measured over one source frame but is wanted over delta of them: 235
    // becomes 117 for delta 2.
    if (delta >= 2)
        p.time256 /= delta;
    return p;
}

bool wrapInAssumeFpsAndCache(VSMap *out, const char *prefix, int64_t fpsNum, int64_t fpsDen, VSCore *core,
                             const VSAPI *vsapi) {
    int err = 0;
    VSNodeRef *node = vsapi->propGetNode(out, "clip", 0, &err);
    if (err)
        return false;
    VSPlugin *std = vsapi->getPluginById("com.vapoursynth.std", core);
    VSMap *args = vsapi->createMap();
    vsapi->propSetNode(args, "clip", node, paReplace);
    // The map holds its own reference, so the local one is dropped at once.
    vsapi->freeNode(node);
    auto failed = [&](const char *what, const char *message) {
        char msg[512];
        std::snprintf(msg, sizeof msg, "%s: Failed to invoke %s. Error message: %s", prefix, what, message);
        vsapi->setError(out, msg);
        return false;
    };
    if (!std) {
        vsapi->freeMap(args);
        return failed("AssumeFPS", "the std plugin is missing");
    }
    vsapi->propSetInt(args, "fpsnum", fpsNum, paReplace);
    vsapi->propSetInt(args, "fpsden", fpsDen, paReplace);
    VSMap *result = vsapi->invoke(std, "AssumeFPS", args);
    if (const char *e = vsapi->getError(result)) {
        // The message text belongs to result, so it is used before that map is freed.
        failed("AssumeFPS", e);
        vsapi->freeMap(args);
        vsapi->freeMap(result);
        return false;
    }
    node = vsapi->propGetNode(result, "clip", 0, &err);
    vsapi->freeMap(result);
    // Removes fpsnum and fpsden as well, which Cache does not take.
    vsapi->clearMap(args);
    vsapi->propSetNode(args, "clip", node, paReplace);
    vsapi->freeNode(node);
    result = vsapi->invoke(std, "Cache", args);
    vsapi->freeMap(args);
    if (const char *e = vsapi->getError(result)) {
        failed("Cache", e);
        vsapi->freeMap(result);
        return false;
    }
    node = vsapi->propGetNode(result, "clip", 0, &err);
    vsapi->freeMap(result);
    vsapi->propSetNode(out, "clip", node, paReplace);
    vsapi->freeNode(node);
    return true;
}

} // namespace qn
