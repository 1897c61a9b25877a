/*
 * Stateless helpers for the render filters that report an absent argument, an unfit clip or an
 * unknown field parity through the return value, as the default, false or -1.
 */
#include "render/render_common.h"

#include <cstring>

namespace qn {

int64_t argHostInt(const VSAPI *vsapi, const VSMap *in, const char *key, int64_t def) noexcept {
    int err = 0;
    const int64_t v = vsapi->propGetInt(in, key, 0, &err);
    return err ? def : v;
}

bool checkRenderClip(const char *prefix, const SuperClipProperties &props, const VSVideoInfo *superVi,
                     const VSVideoInfo *clipVi, const MVAnalysisData &record, std::string &error) {
    // The sizes are tested first, so a clip that fails both tests is reported as having the wrong
    // size.
    const char *what = !checkFrameSizes(props, superVi, clipVi, record) ? kWrongFrameSizeText
                       : !isAcceptedClipFormat(clipVi)                 ? kAcceptedClipFormatText
                                                                       : nullptr;
    if (what)
        error = std::string(prefix) + ": " + what;
    return !what;
}

int fieldParity(int n, bool tffGiven, int tff, const VSMap *frameProps, const VSAPI *vsapi) noexcept {
    if (tffGiven)
        return n % 2 == 0 ? (tff ? 1 : 0) : (tff ? 0 : 1);
    int err = 0;
    const int64_t field = vsapi->propGetInt(frameProps, "_Field", 0, &err);
    return err ? -1 : field != 0;
}

void fillSamples(uint8_t *dst, ptrdiff_t dstPitch, int width, int height, int bytesPerSample,
                 uint32_t value) noexcept {
    for (int y = 0; y < height; y++) {
        uint8_t *row = dst + y * dstPitch;
        if (bytesPerSample == 1) {
            // A negative width would turn into a huge size_t, so it counts as zero here; the
            // 16-bit loop simply does not run for one.
            std::memset(row, int(value & 0xff), size_t(width > 0 ? width : 0));
        } else {
            // Narrowed once; memcpy then stores it in host byte order without needing dst to be
            // aligned for 16-bit access.
            const uint16_t v = uint16_t(value);
            for (int x = 0; x < width; x++)
                std::memcpy(row + 2 * x, &v, 2);
        }
    }
}

} // namespace qn
