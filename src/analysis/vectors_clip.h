// Create-time set-up shared by every filter that reads a super clip or
// vectors clips: the super clip's properties, the analysis record of frame 0,
// the threshold scaling, the record comparison, the direction checks and the
// size and format checks of clip, super clip and vectors.
//
// Steps that take `errorText` (a kErrorTextSize buffer, zero-filled by the
// caller before the first step) do nothing when it already holds a message,
// so across steps the first failure stands; inside checkAnalysisDataMatch
// the last failing test's message stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "analysis/vectors_format.h"
#include "vsapi3.h"

namespace qn {

inline constexpr std::size_t kErrorTextSize = 512;
inline constexpr int64_t kThscd1Max = 16320;

int32_t clampToInt(int64_t v) noexcept;

struct SuperClipProperties {
    int64_t height = 0; // "Super_height" as the host gives it
    int32_t hpad = 0;
    int32_t vpad = 0;
    int32_t pel = 0;
    int32_t modeYUV = 0;
    int32_t levels = 0;
};

// Reads the six Super_* properties from frame 0 of superNode. On failure
// returns false with the whole message ("<prefix>: ...") in error.
bool readSuperClipProperties(VSNodeRef *superNode, const char *prefix, const VSAPI *vsapi,
                             SuperClipProperties &props, std::string &error);

// Copies the 84-byte record of frame 0 of node into record.
void readAnalysisData(MVAnalysisData &record, VSNodeRef *node, const char *prefix, const char *clipName,
                      const VSAPI *vsapi, char *errorText);

// Rescales thscd1 to the record's block size, chroma and bit depth, and
// thscd2 to its block count (the vector-field rule, with errorText). Both
// stay untouched when thscd1 is too large.
void scaleSceneChangeThresholds(int64_t &thscd1, int32_t &thscd2, const MVAnalysisData &record,
                                const char *prefix, char *errorText);

// Compares the fields that two vectors clips must share.
void checkAnalysisDataMatch(const MVAnalysisData &first, const MVAnalysisData &other, const char *prefix,
                            const char *firstName, const char *otherName, char *errorText);

// Steps 3 to 5 of the scene-change scaling on any value given on an 8-bit
// scale for an 8x8 block. Saturates instead of overflowing.
int64_t scaleToBlockAndDepth(int64_t value, const MVAnalysisData &record) noexcept;

// thsad grows by the factor that thscd1 grew by; with a user thscd1 of 0 it
// takes the scaling steps itself. Saturates instead of overflowing.
int64_t scaleSadThreshold(int64_t thsad, int64_t userThscd1, int64_t scaledThscd1,
                          const MVAnalysisData &record) noexcept;

// The largest user thsad whose scaled value stays below 2147483647, for the
// overflow message.
int64_t largestUnscaledSadThreshold(int64_t userThscd1, int64_t scaledThscd1, const MVAnalysisData &record) noexcept;

// Texts of the direction tests (the caller puts "<prefix>: " in front).
inline constexpr const char *kAbsoluteReferenceText = "cannot use motion vectors with absolute frame references.";
// A delta of 0 or less names an absolute frame.
inline bool hasAbsoluteReference(const MVAnalysisData &record) noexcept { return record.delta < 1; }
// Backward clips need isb set, forward clips isb clear.
inline bool isbMatchesDirection(const MVAnalysisData &record, bool backward) noexcept {
    return backward ? record.isb != 0 : record.isb == 0;
}
// "<clipName> must be generated with isb=True." (or False for a forward clip).
std::string isbText(const char *clipName, bool backward);
// "<laterName> must have greater delta than <earlierName>."
std::string greaterDeltaText(const char *laterName, const char *earlierName);

// Clip, super clip and record agree in size and pel.
bool checkFrameSizes(const SuperClipProperties &props, const VSVideoInfo *superVi, const VSVideoInfo *clipVi,
                     const MVAnalysisData &record) noexcept;

bool isConstantVideoFormat(const VSVideoInfo *vi) noexcept;
bool isAcceptedClipFormat(const VSVideoInfo *vi) noexcept;
inline constexpr const char *kAcceptedClipFormatText =
    "input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant dimensions.";
inline constexpr const char *kWrongFrameSizeText = "wrong source or super clip frame size.";

// What the frame callbacks rely on beyond the checks above: a record that
// describes a possible analysis laid over the clip, the clip's format in the
// record and in the super clip, a super frame tall enough for level 0 and
// equal frame counts. On failure returns false with "<prefix>: ..." in error.
bool checkVectorsConsistency(const char *prefix, const char *clipName, const MVAnalysisData &record,
                             const VSVideoInfo *clipVi, const VSVideoInfo *superVi,
                             const VSVideoInfo *vectorsVi, const SuperClipProperties &props, std::string &error);

} // namespace qn
