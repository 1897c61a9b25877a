// Create-time set-up shared by every vectors consumer.
#include "analysis/vectors_clip.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "analysis/vector_field.h"

namespace qn {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
// A thscd1 this far below zero counts every block either way; keeping it
// here keeps the block-area product inside 64 bits.
constexpr int64_t kThscd1Min = -(int64_t(1) << 40);

// Brings a 128-bit product back to 64 bits, holding it at the nearest limit instead of wrapping.
int64_t saturate64(__int128 v) noexcept {
    return v > kInt64Max ? kInt64Max : v < kInt64Min ? kInt64Min : static_cast<int64_t>(v);
}

// Casting a double outside the int64 range is undefined, so those values are caught first and NaN
// becomes 0. The upper literal rounds to 2^63, the first value that no longer fits, which is why
// the test includes equality.
int64_t doubleToInt64(double v) noexcept {
    if (!(v == v))
        return 0;
    if (v >= 9223372036854775807.0)
        return kInt64Max;
    if (v <= -9223372036854775808.0)
        return kInt64Min;
    return static_cast<int64_t>(v);
}

// An empty errorText means no failure so far. Functions that take the buffer return at once when
// it holds a message, so a caller can run several in a row and test once, with the first failure
// kept.
bool hasMessage(const char *errorText) noexcept { return errorText[0] != '\0'; }

// Writes value even when the key is missing, so only the returned flag tells whether it can be
// used.
bool getIntProperty(const VSAPI *vsapi, const VSMap *props, const char *key, int64_t &value) {
    int err = 0;
    value = vsapi->propGetInt(props, key, 0, &err);
    return err == 0;
}

} // namespace

int32_t clampToInt(int64_t v) noexcept {
    return v > std::numeric_limits<int32_t>::max()   ? std::numeric_limits<int32_t>::max()
           : v < std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min()
                                                     : static_cast<int32_t>(v);
}

// Fetches frame 0 with the blocking getFrame, which VapourSynth permits during filter creation but
// not inside a getFrame callback. On failure props is left unchanged.
bool readSuperClipProperties(VSNodeRef *superNode, const char *prefix, const VSAPI *vsapi,
                             SuperClipProperties &props, std::string &error) {
    char hostError[1024] = {};
    const VSFrameRef *frame = vsapi->getFrame(0, superNode, hostError, sizeof hostError);
    if (!frame) {
        error = std::string(prefix) + ": failed to retrieve first frame from super clip. Error message: " + hostError;
        return false;
    }
    const VSMap *map = vsapi->getFramePropsRO(frame);
    int64_t v[6] = {};
    bool ok = true;
    const char *keys[6] = {"Super_height", "Super_hpad", "Super_vpad", "Super_pel", "Super_modeyuv", "Super_levels"};
    // The property is read before ok is tested, so each key is tried even after one has failed.
    for (int i = 0; i < 6; i++)
        ok = getIntProperty(vsapi, map, keys[i], v[i]) && ok;
    // Freed before the result is examined, so both outcomes release the frame. The values were
    // already copied into v.
    vsapi->freeFrame(frame);
    if (!ok) {
        error = std::string(prefix) +
                ": required properties not found in first frame of super clip. Maybe clip didn't come from "
                "qn.Super? Was the first frame trimmed away?";
        return false;
    }
    props.height = v[0];
    // Clamped and not cut to 32 bits: a stored pel of 2^32 + 2 would otherwise turn into a
    // valid-looking 2, whereas the clamped value is refused by checkVectorsConsistency.
    props.hpad = clampToInt(v[1]);
    props.vpad = clampToInt(v[2]);
    props.pel = clampToInt(v[3]);
    props.modeYUV = clampToInt(v[4]);
    props.levels = clampToInt(v[5]);
    return true;
}

// Copies the raw record from the properties of frame 0; record is changed only on success. Just
// its size is checked here, so callers must pass the contents through analysisDataPlausible before
// calculating with them.
void readAnalysisData(MVAnalysisData &record, VSNodeRef *node, const char *prefix, const char *clipName,
                      const VSAPI *vsapi, char *errorText) {
    if (hasMessage(errorText))
        return;
    char hostError[1024] = {};
    const VSFrameRef *frame = vsapi->getFrame(0, node, hostError, sizeof hostError);
    if (!frame) {
        // A long host message is cut at the end of errorText, as every message here may be.
        const int length = std::snprintf(errorText, kErrorTextSize,
                                         "%s: Failed to retrieve first frame from %s. Error message: %s", prefix,
                                         clipName, hostError);
        static_cast<void>(length);
        return;
    }
    const VSMap *map = vsapi->getFramePropsRO(frame);
    int err = 0;
    const char *data = vsapi->propGetData(map, kMVAnalysisDataKey, 0, &err);
    if (err || !data) {
        std::snprintf(errorText, kErrorTextSize, "%s: Property '%s' not found in first frame of %s.", prefix,
                      kMVAnalysisDataKey, clipName);
        vsapi->freeFrame(frame);
        return;
    }
    const int size = vsapi->propGetDataSize(map, kMVAnalysisDataKey, 0, &err);
    // The size must match exactly, because the copy below takes sizeof record bytes from the
    // property.
    if (err || size != static_cast<int>(sizeof(MVAnalysisData))) {
        std::snprintf(errorText, kErrorTextSize, "%s: Property '%s' in first frame of %s has wrong size (%d instead of %d).",
                      prefix, kMVAnalysisDataKey, clipName, size, static_cast<int>(sizeof(MVAnalysisData)));
        vsapi->freeFrame(frame);
        return;
    }
    // A byte copy avoids any need for the property data to be aligned for MVAnalysisData.
    std::memcpy(&record, data, sizeof record);
    vsapi->freeFrame(frame);
}

// Wraps the std::string overload for callers that chain checks through errorText. thscd1 is
// written back only on success, and for an implausible record it comes back unscaled but still
// raised to kThscd1Min.
void scaleSceneChangeThresholds(int64_t &thscd1, int32_t &thscd2, const MVAnalysisData &record,
                                const char *prefix, char *errorText) {
    if (hasMessage(errorText))
        return;
    if (thscd1 > kThscd1Max) {
        std::snprintf(errorText, kErrorTextSize, "%s: thscd1 can be at most %d.", prefix, static_cast<int>(kThscd1Max));
        return;
    }
    int64_t t1 = thscd1 < kThscd1Min ? kThscd1Min : thscd1;
    std::string error;
    // The std::string argument selects the overload from vector_field.h; passing errorText here
    // would make the function call itself.
    if (!scaleSceneChangeThresholds(t1, thscd2, record, prefix, error)) {
        std::snprintf(errorText, kErrorTextSize, "%s", error.c_str());
        return;
    }
    thscd1 = t1;
}

// Compares the fields that decide block layout and sample scale. Delta and direction are not
// compared, so vectors with different references can pass.
void checkAnalysisDataMatch(const MVAnalysisData &first, const MVAnalysisData &other, const char *prefix,
                            const char *firstName, const char *otherName, char *errorText) {
    if (hasMessage(errorText))
        return;
    struct Test {
        bool differs;
        const char *what;
    };
    const Test tests[] = {
        {first.width != other.width, "widths"},
        {first.height != other.height, "heights"},
        {first.blockWidth != other.blockWidth || first.blockHeight != other.blockHeight, "block sizes"},
        {first.pel != other.pel, "pel precision"},
        {first.overlapX != other.overlapX || first.overlapY != other.overlapY, "overlap"},
        {first.chromaRatioX != other.chromaRatioX, "horizontal subsampling"},
        {first.chromaRatioY != other.chromaRatioY, "vertical subsampling"},
        {first.bitsPerSample != other.bitsPerSample, "bit depths"},
    };
    // The loop runs to the end and each difference overwrites the message, so with several
    // mismatches the last one in the table is reported.
    for (const Test &t : tests)
        if (t.differs)
            std::snprintf(errorText, kErrorTextSize, "%s: %s and %s have different %s.", prefix, firstName, otherName,
                          t.what);
}

// Takes the same steps as the thscd1 scaling, but in 128 bits, so that large values saturate. For
// 8x8 blocks with chroma ratios 2 and 2, 400 becomes 400 + 2 * 100 = 600, and at 16 bits 600 * 257
// = 154200.
int64_t scaleToBlockAndDepth(int64_t value, const MVAnalysisData &record) noexcept {
    const int32_t area = record.blockWidth * record.blockHeight;
    __int128 s = static_cast<__int128>(value) * area / 64;
    if (record.analysisFlags & ANALYSIS_CHROMA) {
        const int64_t ratios = int64_t(record.chromaRatioX) * record.chromaRatioY;
        if (ratios != 0)
            s = s + (s / ratios) * 2;
    }
    const int bits = record.bitsPerSample >= 1 && record.bitsPerSample <= 30 ? record.bitsPerSample : 8;
    const double scaled = static_cast<double>(saturate64(s)) * static_cast<double>((1 << bits) - 1) / 255.0 + 0.5;
    return doubleToInt64(scaled);
}

// With a thscd1 of 400 scaled to 2400, a thsad of 200 becomes 200 * 2400 / 400 = 1200. Multiplying
// before dividing keeps the precision, and the product needs the 128 bits.
int64_t scaleSadThreshold(int64_t thsad, int64_t userThscd1, int64_t scaledThscd1,
                          const MVAnalysisData &record) noexcept {
    // The scaled thscd1 was made from the kept value: grow thsad by that ratio.
    userThscd1 = userThscd1 < kThscd1Min ? kThscd1Min : userThscd1;
    // A zero thscd1 gives no ratio to apply, so the scaling steps are carried out directly.
    if (userThscd1 == 0)
        return scaleToBlockAndDepth(thsad, record);
    return saturate64(static_cast<__int128>(thsad) * scaledThscd1 / userThscd1);
}

// Inverts scaleSadThreshold to find how large a user value may be before its scaled form passes
// the int32 range. With thscd1 400 scaled to 2400 the answer is 400 * 2147483647 / 2400 =
// 357913941.
int64_t largestUnscaledSadThreshold(int64_t userThscd1, int64_t scaledThscd1, const MVAnalysisData &record) noexcept {
    constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
    userThscd1 = userThscd1 < kThscd1Min ? kThscd1Min : userThscd1;
    if (userThscd1 != 0)
        return saturate64(static_cast<__int128>(userThscd1) * kLimit / (scaledThscd1 == 0 ? 1 : scaledThscd1));
    // With thscd1 0 the threshold takes the scaling steps itself: search for
    // the largest value that still scales below the limit.
    int64_t lo = 0, hi = int64_t(1) << 40;
    if (scaleToBlockAndDepth(0, record) >= kLimit)
        return 0;
    // Relies on scaling never decreasing as the value grows. lo always scales below the limit, and
    // values above hi are either ruled out or beyond the starting bound.
    while (lo < hi) {
        // Rounds up so that the range shrinks each time: with lo 4 and hi 5, mid is 5, while
        // rounding down would give 4 and repeat forever when lo takes mid.
        const int64_t mid = lo + (hi - lo + 1) / 2;
        if (scaleToBlockAndDepth(mid, record) < kLimit)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

std::string isbText(const char *clipName, bool backward) {
    return std::string(clipName) + (backward ? " must be generated with isb=True." : " must be generated with isb=False.");
}

std::string greaterDeltaText(const char *laterName, const char *earlierName) {
    return std::string(laterName) + " must have greater delta than " + earlierName + ".";
}

// Ties the three sizes together: the clip must equal the record, and the super width must be the
// record's plus padding on both sides, such as 1920 + 2 * 16 = 1952. Both video infos must be
// non-null.
bool checkFrameSizes(const SuperClipProperties &props, const VSVideoInfo *superVi, const VSVideoInfo *clipVi,
                     const MVAnalysisData &record) noexcept {
    if (clampToInt(props.height) != record.height)
        return false;
    if (record.height != clipVi->height)
        return false;
    // Done in 64 bits, since doubling a large hpad would overflow an int.
    if (static_cast<int64_t>(record.width) != static_cast<int64_t>(superVi->width) - 2 * static_cast<int64_t>(props.hpad))
        return false;
    if (record.width != clipVi->width)
        return false;
    return record.pel == props.pel;
}

// VapourSynth marks a variable format with a null format pointer and variable dimensions with
// zeros, so this must hold before format is dereferenced.
bool isConstantVideoFormat(const VSVideoInfo *vi) noexcept {
    return vi && vi->format && vi->width > 0 && vi->height > 0;
}

bool isAcceptedClipFormat(const VSVideoInfo *vi) noexcept {
    if (!isConstantVideoFormat(vi))
        return false;
    const VSFormat *f = vi->format;
    return f->bitsPerSample <= 16 && f->sampleType == stInteger && f->subSamplingW <= 1 && f->subSamplingH <= 1 &&
           (f->colorFamily == cmYUV || f->colorFamily == cmGray);
}

// Stops at the first mismatch and describes it in error. clipVi must already have a constant
// format, because it is dereferenced unchecked; superVi is tested here, and vectorsVi may be null,
// which skips its frame count test.
bool checkVectorsConsistency(const char *prefix, const char *clipName, const MVAnalysisData &record,
                             const VSVideoInfo *clipVi, const VSVideoInfo *superVi,
                             const VSVideoInfo *vectorsVi, const SuperClipProperties &props, std::string &error) {
    char buf[kErrorTextSize];
    auto fail = [&](const char *text) {
        std::snprintf(buf, sizeof buf, "%s: %s", prefix, text);
        error = buf;
        return false;
    };
    auto differ = [&](const char *a, const char *b, const char *what) {
        std::snprintf(buf, sizeof buf, "%s: %s and %s have different %s.", prefix, a, b, what);
        error = buf;
        return false;
    };
    std::string why;
    // Comes first because the tests below calculate with the record's sizes and counts.
    if (!analysisDataPlausible(record, why)) {
        std::snprintf(buf, sizeof buf, "%s: %s holds impossible vectors: %s.", prefix, clipName, why.c_str());
        error = buf;
        return false;
    }
    const VSFormat *f = clipVi->format;
    if (record.bitsPerSample != f->bitsPerSample)
        return differ("clip", clipName, "bit depths");
    if (record.chromaRatioX != (1 << f->subSamplingW))
        return differ("clip", clipName, "horizontal subsampling");
    if (record.chromaRatioY != (1 << f->subSamplingH))
        return differ("clip", clipName, "vertical subsampling");
    // Blocks laid by the record must lie inside the picture.
    int64_t coveredW = 0, coveredH = 0;
    recordCoveredSize(record, coveredW, coveredH);
    if (coveredW > record.width || coveredH > record.height)
        return fail(kWrongFrameSizeText);
    // A block must keep at least one chroma sample in each direction after subsampling: a width of
    // 1 shifted by 1 would leave 0.
    if (f->colorFamily != cmGray &&
        ((record.blockWidth >> f->subSamplingW) < 1 || (record.blockHeight >> f->subSamplingH) < 1))
        return fail(kWrongFrameSizeText);

    if (!isConstantVideoFormat(superVi))
        return fail(kWrongFrameSizeText);
    const VSFormat *sf = superVi->format;
    if (sf->bitsPerSample != f->bitsPerSample || sf->sampleType != f->sampleType)
        return differ("clip", "super", "bit depths");
    if (sf->subSamplingW != f->subSamplingW)
        return differ("clip", "super", "horizontal subsampling");
    if (sf->subSamplingH != f->subSamplingH)
        return differ("clip", "super", "vertical subsampling");
    // Only the low three bits may be set and bit 0 is required, so 1, 3, 5 and 7 pass. The last
    // three also need a super clip with three planes.
    if ((props.modeYUV & ~7) != 0 || (props.modeYUV & 1) == 0 || ((props.modeYUV & 6) != 0 && sf->numPlanes < 3))
        return fail(kWrongFrameSizeText);
    if (props.pel != 1 && props.pel != 2 && props.pel != 4)
        return fail(kWrongFrameSizeText);
    if (props.hpad < 0 || props.vpad < 0 || props.levels < 1)
        return fail(kWrongFrameSizeText);
    // Level 0 (pel x pel phases of the padded plane) must fit in the super frame.
    const int64_t phases = int64_t(props.pel) * props.pel;
    // Either chroma bit makes the loop check both chroma planes, with picture and padding reduced
    // by the subsampling.
    const int planes = (props.modeYUV & 6) ? 3 : 1;
    for (int p = 0; p < planes; p++) {
        const int sw = p ? sf->subSamplingW : 0, sh = p ? sf->subSamplingH : 0;
        const int64_t paddedW = int64_t(record.width >> sw) + 2 * int64_t(props.hpad >> sw);
        const int64_t paddedH = int64_t(record.height >> sh) + 2 * int64_t(props.vpad >> sh);
        if (paddedW > (superVi->width >> sw) || phases * paddedH > (superVi->height >> sh))
            return fail(kWrongFrameSizeText);
    }

    // Equal lengths let one frame number address the clip, the super clip and the vectors alike.
    if (superVi->numFrames != clipVi->numFrames)
        return differ("clip", "super", "frame counts");
    if (vectorsVi && vectorsVi->numFrames != clipVi->numFrames)
        return differ("clip", clipName, "frame counts");
    return true;
}

} // namespace qn
