// Super-frame layout: the structures every frame callback lays over a super
// frame (one padded plane per level and plane, pel x pel phases on level 0),
// the level-size rule, level offsets, edge padding and sub-sample addressing.
//
// The structures own no sample memory: their pointers point into a frame
// owned by the host. Build with the *Init functions, lay over a frame with
// updatePyramid, tear down with the matching *Deinit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qn {

// Plane mask bits (also the values of "Super_modeyuv").
enum : int {
    kPlaneY = 1,
    kPlaneU = 2,
    kPlaneV = 4,
    kModeLumaOnly = 1,
    kModeAll = 7,
};

struct SuperPlane {
    std::vector<uint8_t *> subPlanes; // pel^2 phase planes, phase k at index k
    int32_t width = 0;                // picture width (samples)
    int32_t height = 0;               // picture height
    int32_t paddedWidth = 0;          // width + 2 * hpad
    int32_t paddedHeight = 0;         // height + 2 * vpad
    int32_t pitch = 0;                // bytes between rows (set by updatePlane)
    int32_t hpad = 0;
    int32_t vpad = 0;
    int32_t paddingOffset = 0;        // byte offset of picture sample (0, 0) in a phase plane
    int32_t hpadPel = 0;              // pel * hpad
    int32_t vpadPel = 0;              // pel * vpad
    int32_t bitsPerSample = 8;
    int32_t bytesPerSample = 1;
    int32_t pel = 1;                  // 1, 2 or 4 on level 0; 1 elsewhere
    int32_t opt = 0;                  // vector kernels allowed
    int32_t bordersPadded = 0;
    int32_t subpelReady = 0;
    int32_t samplesReady = 0;
};

struct SuperFrame {
    std::unique_ptr<SuperPlane> planes[3]; // Y, U, V; null when not in modeyuv
    int32_t modeyuv = 0;
};

struct SuperFramePyramid {
    int32_t levelCount = 0;
    std::vector<std::unique_ptr<SuperFrame>> frames; // level 0 first
    int32_t width[3] = {};  // level-0 picture width per plane
    int32_t height[3] = {}; // level-0 picture height per plane
    int32_t pel = 1;
    int32_t hpad[3] = {};
    int32_t vpad[3] = {};
    int32_t chromaRatioX = 1;
    int32_t chromaRatioY = 1;
};

void superPlaneInit(SuperPlane *plane, int width, int height, int pel, int hpad, int vpad, int opt,
                    int bitsPerSample);
void superPlaneDeinit(SuperPlane *plane);

void superFrameInit(SuperFrame *frame, int width, int height, int pel, int hpad, int vpad, int modeyuv,
                    int opt, int chromaRatioX, int chromaRatioY, int bitsPerSample);
void superFrameDeinit(SuperFrame *frame);

// levelCount must be at least 1.
void superFramePyramidInit(SuperFramePyramid *pyramid, int levelCount, int width, int height, int pel,
                           int hpad, int vpad, int modeyuv, int opt, int chromaRatioX, int chromaRatioY,
                           int bitsPerSample);
void superFramePyramidDeinit(SuperFramePyramid *pyramid);

// Size of a dimension after n halving steps. Rounds up to whole chroma units
// when pad >= ratio, down otherwise.
int32_t levelPlaneSize(int32_t size, int n, int ratio, int pad);

// Byte offset of `level` within one plane of a super frame. height and vpad are
// the plane's own level-0 values (chroma ones for chroma). 64-bit so that large
// frames cannot wrap.
int64_t superFrameLevelOffset(bool isChroma, int height, int level, int pel, int vpad, int pitch,
                              int chromaRatioY);

// Rows of one plane of the super frame before the odd-height rule: the level-0
// phases plus every coarser level (0 when levelCount is 0).
int64_t superFrameRows(int height, int levelCount, int pel, int vpad, int chromaRatioY);

void updatePlane(SuperPlane *plane, uint8_t *base, int pitch);
void updateFrame(SuperFrame *frame, uint8_t *const bases[3], const int pitches[3]);
// planeStarts: the super frame's plane pointers (null to skip a plane).
void updatePyramid(SuperFramePyramid *pyramid, uint8_t *const planeStarts[3], const int strides[3]);
// Read-only overload for consumers: the structures never write through it
// unless the caller runs a producing step on them.
void updatePyramid(SuperFramePyramid *pyramid, const uint8_t *const planeStarts[3], const int strides[3]);

// Zeroes every byte of a super frame's planes (planeHeights[p] rows of
// strides[p] bytes from planeStarts[p]; null to skip a plane) outside the
// padded phase planes of the pyramid laid over it by updatePyramid, whole
// planes where the pyramid has none. The producer writes every sample of
// those phase planes, so the frame then owes nothing to the memory it came in.
void clearUncovered(const SuperFramePyramid *pyramid, uint8_t *const planeStarts[3], const int strides[3],
                    const int planeHeights[3]);

// Address of the sample at (x, y) in 1/pel units of the padded plane. Callers
// holding picture positions add hpadPel / vpadPel first. No range check.
inline const uint8_t *subpelPointer(const SuperPlane *plane, int x, int y) {
    if (plane->pel == 1)
        return plane->subPlanes[0] + x * plane->bytesPerSample + y * plane->pitch;
    if (plane->pel == 2)
        return plane->subPlanes[((y & 1) << 1) | (x & 1)] + (x >> 1) * plane->bytesPerSample +
               (y >> 1) * plane->pitch;
    return plane->subPlanes[(y & 3) * 4 + (x & 3)] + (x >> 2) * plane->bytesPerSample + (y >> 2) * plane->pitch;
}
inline uint8_t *subpelPointer(SuperPlane *plane, int x, int y) {
    return const_cast<uint8_t *>(subpelPointer(static_cast<const SuperPlane *>(plane), x, y));
}

// Fill the padding of one padded plane (base = its first byte) by repeating
// the nearest picture sample. width/height are the picture size.
void padPlane8(uint8_t *base, int pitch, int hpad, int vpad, int width, int height);
void padPlane16(uint8_t *base, int pitch, int hpad, int vpad, int width, int height);

// Pads phase 0 of each present plane selected by planeMask, unless already padded.
void padFrame(SuperFrame *frame, int planeMask);

void resetFrameState(SuperFrame *frame);
void resetPyramidState(SuperFramePyramid *pyramid);

} // namespace qn
