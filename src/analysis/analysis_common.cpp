#include "analysis/analysis_common.h"

#include <cmath>
#include <limits>

#include "plugin/filter_common.h"

namespace qn {

bool readSuperClipLayout(const VSAPI *vsapi, const VSMap *props, SuperClipLayout &out) {
    int errors = 0;
    auto get = [&](const char *key) {
        int err = 0;
        const int64_t v = vsapi->propGetInt(props, key, 0, &err);
        if (err)
            errors++;
        return saturateInt32(v);
    };
    out.height = get("Super_height");
    out.hpad = get("Super_hpad");
    out.vpad = get("Super_vpad");
    out.pel = get("Super_pel");
    out.modeyuv = get("Super_modeyuv");
    out.levels = get("Super_levels");
    return errors == 0;
}

bool superLayoutFits(const VSVideoInfo &vi, const SuperClipLayout &props, int32_t levelCount, bool chroma) {
    if (!vi.format || levelCount < 1 || props.pel < 1 || props.pel > 4)
        return false;
    const int32_t rX = 1 << vi.format->subSamplingW;
    const int32_t rY = 1 << vi.format->subSamplingH;
    // Bounded by the frame first, so the row sums below cannot overflow.
    if (props.height < 1 || props.height > vi.height || props.vpad < 0 || props.vpad > vi.height || props.hpad < 0 ||
        2 * int64_t(props.hpad) >= vi.width)
        return false;
    const int64_t lumaRows = superFrameLevelOffset(false, props.height, levelCount, props.pel, props.vpad, 1, rY);
    if (lumaRows > vi.height)
        return false;
    if (chroma && vi.format->numPlanes > 1) {
        const int64_t chromaRows =
            superFrameLevelOffset(true, props.height / rY, levelCount, props.pel, props.vpad / rY, 1, rY);
        if (chromaRows > (vi.height >> vi.format->subSamplingH))
            return false;
        const int64_t chromaWidth = (vi.width - 2 * int64_t(props.hpad)) / rX + 2 * int64_t(props.hpad / rX);
        if (chromaWidth > (vi.width >> vi.format->subSamplingW))
            return false;
    }
    return true;
}

int32_t rescaleToDepth(int64_t value, int32_t bitsPerSample) {
    const double m = double((int64_t(1) << bitsPerSample) - 1);
    const double v = double(value) * m / 255.0 + 0.5;
    if (!(v < 2147483648.0))
        return std::numeric_limits<int32_t>::max();
    if (!(v > -2147483649.0))
        return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

int32_t frameParity(const VSAPI *vsapi, const VSFrameRef *frame, int32_t n, bool tffPresent, int32_t tff,
                    bool &missing) {
    int err = 0;
    const int64_t field = vsapi->propGetInt(vsapi->getFramePropsRO(frame), "_Field", 0, &err);
    missing = err != 0 && !tffPresent;
    if (tffPresent)
        return (tff ? 1 : 0) ^ (n & 1);
    return !err && field != 0 ? 1 : 0;
}

void layPyramidOverFrame(SuperPyramidOverFrame &out, const VSAPI *vsapi, const VSFrameRef *frame,
                         int32_t levelCount, int32_t width, int32_t height, int32_t pel, int32_t hpad, int32_t vpad,
                         int32_t modeyuv, int32_t opt, int32_t chromaRatioX, int32_t chromaRatioY,
                         int32_t bitsPerSample) {
    superFramePyramidInit(&out.pyramid, levelCount, width, height, pel, hpad, vpad, modeyuv, opt, chromaRatioX,
                          chromaRatioY, bitsPerSample);
    out.built = true;
    const VSFormat *format = vsapi->getFrameFormat(frame);
    const uint8_t *starts[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    for (int p = 0; p < format->numPlanes && p < 3; p++) {
        starts[p] = vsapi->getReadPtr(frame, p);
        strides[p] = vsapi->getStride(frame, p);
    }
    updatePyramid(&out.pyramid, starts, strides);
}

int32_t defaultLambda(int32_t blockWidth, int32_t blockHeight) {
    constexpr int32_t kLimit = 1 << 12;
    if (blockWidth < -kLimit || blockWidth > kLimit || blockHeight < -kLimit || blockHeight > kLimit)
        return 0;
    return int32_t(int64_t(1000) * blockWidth * blockHeight / 64);
}

bool isLumaBlockSize(int32_t width, int32_t height) {
    static constexpr int32_t sizes[][2] = {{4, 4},   {8, 4},   {8, 8},   {16, 2},  {16, 8},   {16, 16},
                                           {32, 16}, {32, 32}, {64, 32}, {64, 64}, {128, 64}, {128, 128}};
    for (const auto &s : sizes)
        if (s[0] == width && s[1] == height)
            return true;
    return false;
}

} // namespace qn
