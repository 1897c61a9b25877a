// The format registry: one object per combination of family, sample type,
// bit depth and subsampling, living as long as the core.
#include "host_internal.h"

#include <cstdio>
#include <cstring>

namespace qn::host {

namespace {

// Fills a core's format list from a fixed table, then finds entries in it by id or by properties
// and appends a new one when no entry matches. Callers receive pointers into core->formats, a
// deque that grows only at its end, so those addresses stay good. Lookup, registration and the
// ownership test each hold formatMtx. formatsInit takes no lock, so it has to run before other
// threads see the core.
struct Preset {
    int id;
    const char *name;
    int family, sampleType, bits, ssw, ssh;
};

// The last two columns are shifts, not divisors: YUV410P8 with 2, 2 has second and third planes a
// quarter as wide and a quarter as high as the first.
const Preset kPresets[] = {
    {pfGray8, "Gray8", cmGray, stInteger, 8, 0, 0},
    {pfGray16, "Gray16", cmGray, stInteger, 16, 0, 0},
    {pfGrayH, "GrayH", cmGray, stFloat, 16, 0, 0},
    {pfGrayS, "GrayS", cmGray, stFloat, 32, 0, 0},
    {pfYUV420P8, "YUV420P8", cmYUV, stInteger, 8, 1, 1},
    {pfYUV422P8, "YUV422P8", cmYUV, stInteger, 8, 1, 0},
    {pfYUV444P8, "YUV444P8", cmYUV, stInteger, 8, 0, 0},
    {pfYUV410P8, "YUV410P8", cmYUV, stInteger, 8, 2, 2},
    {pfYUV411P8, "YUV411P8", cmYUV, stInteger, 8, 2, 0},
    {pfYUV440P8, "YUV440P8", cmYUV, stInteger, 8, 0, 1},
    {pfYUV420P9, "YUV420P9", cmYUV, stInteger, 9, 1, 1},
    {pfYUV422P9, "YUV422P9", cmYUV, stInteger, 9, 1, 0},
    {pfYUV444P9, "YUV444P9", cmYUV, stInteger, 9, 0, 0},
    {pfYUV420P10, "YUV420P10", cmYUV, stInteger, 10, 1, 1},
    {pfYUV422P10, "YUV422P10", cmYUV, stInteger, 10, 1, 0},
    {pfYUV444P10, "YUV444P10", cmYUV, stInteger, 10, 0, 0},
    {pfYUV420P16, "YUV420P16", cmYUV, stInteger, 16, 1, 1},
    {pfYUV422P16, "YUV422P16", cmYUV, stInteger, 16, 1, 0},
    {pfYUV444P16, "YUV444P16", cmYUV, stInteger, 16, 0, 0},
    {pfYUV444PH, "YUV444PH", cmYUV, stFloat, 16, 0, 0},
    {pfYUV444PS, "YUV444PS", cmYUV, stFloat, 32, 0, 0},
    {pfYUV420P12, "YUV420P12", cmYUV, stInteger, 12, 1, 1},
    {pfYUV422P12, "YUV422P12", cmYUV, stInteger, 12, 1, 0},
    {pfYUV444P12, "YUV444P12", cmYUV, stInteger, 12, 0, 0},
    {pfYUV420P14, "YUV420P14", cmYUV, stInteger, 14, 1, 1},
    {pfYUV422P14, "YUV422P14", cmYUV, stInteger, 14, 1, 0},
    {pfYUV444P14, "YUV444P14", cmYUV, stInteger, 14, 0, 0},
    {pfRGB24, "RGB24", cmRGB, stInteger, 8, 0, 0},
    {pfRGB27, "RGB27", cmRGB, stInteger, 9, 0, 0},
    {pfRGB30, "RGB30", cmRGB, stInteger, 10, 0, 0},
    {pfRGB48, "RGB48", cmRGB, stInteger, 16, 0, 0},
    {pfRGBH, "RGBH", cmRGB, stFloat, 16, 0, 0},
    {pfRGBS, "RGBS", cmRGB, stFloat, 32, 0, 0},
    {pfCompatBGR32, "CompatBGR32", cmCompat, stInteger, 32, 0, 0},
    {pfCompatYUY2, "CompatYUY2", cmCompat, stInteger, 16, 1, 0},
};

VSFormat makeFormat(int id, const char *name, int cf, int st, int bits, int ssw, int ssh) {
    VSFormat f;
    std::memset(&f, 0, sizeof f);
    std::snprintf(f.name, sizeof f.name, "%s", name);
    f.id = id;
    f.colorFamily = cf;
    f.sampleType = st;
    f.bitsPerSample = bits;
    // There is no three-byte sample: 8 bits take 1 byte, 9 to 16 take 2, and 17 to 32 take 4.
    f.bytesPerSample = bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
    f.subSamplingW = ssw;
    f.subSamplingH = ssh;
    f.numPlanes = (cf == cmGray || cf == cmCompat) ? 1 : 3;
    return f;
}

const char *familyName(int cf) {
    switch (cf) {
    case cmGray: return "Gray";
    case cmRGB: return "RGB";
    case cmYUV: return "YUV";
    case cmYCoCg: return "YCoCg";
    default: return "Compat";
    }
}

} // namespace

void formatsInit(VSCore *core) {
    for (const Preset &p : kPresets)
        core->formats.push_back(makeFormat(p.id, p.name, p.family, p.sampleType, p.bits, p.ssw, p.ssh));
}

const VSFormat *formatPreset(int id, VSCore *core) {
    if (!core)
        fatalf("getFormatPreset: null core");
    std::lock_guard<std::mutex> lock(core->formatMtx);
    for (const VSFormat &f : core->formats)
        if (f.id == id)
            return &f;
    return nullptr;
}

const VSFormat *formatRegister(int cf, int st, int bits, int ssw, int ssh, VSCore *core) {
    if (!core)
        fatalf("registerFormat: null core");
    // cmCompat is refused here, so compat formats come only from the preset table, through
    // formatPreset.
    if (cf != cmGray && cf != cmRGB && cf != cmYUV && cf != cmYCoCg)
        return nullptr;
    if (ssw < 0 || ssw > 4 || ssh < 0 || ssh > 4)
        return nullptr;
    if (st != stInteger && st != stFloat)
        return nullptr;
    if (st == stFloat && bits != 16 && bits != 32)
        return nullptr;
    // Float depths are already down to 16 and 32, so this range decides for integers: 12 passes, 7
    // and 33 do not.
    if (bits < 8 || bits > 32)
        return nullptr;
    // frameNew shrinks planes 1 and 2 by these shifts, which for RGB would shrink two of its
    // colour planes.
    if (cf == cmRGB && (ssw || ssh))
        return nullptr;
    // Search and append share one lock, so two threads asking for the same new combination get the
    // same object.
    std::lock_guard<std::mutex> lock(core->formatMtx);
    for (const VSFormat &f : core->formats)
        if (f.colorFamily == cf && f.sampleType == st && f.bitsPerSample == bits && f.subSamplingW == ssw &&
            f.subSamplingH == ssh)
            return &f;
    char name[32];
    // An integer YUV request with shifts 2 and 0 and 10 bits becomes YUVss20P10; 12-bit integer
    // gray becomes Gray12.
    if (cf == cmGray)
        std::snprintf(name, sizeof name, "%s%s%d", familyName(cf), st == stFloat ? "F" : "", bits);
    else
        std::snprintf(name, sizeof name, "%sss%d%d%s%d", familyName(cf), ssw, ssh, st == stFloat ? "F" : "P", bits);
    int id = cf + core->nextFormatIndex++;
    core->formats.push_back(makeFormat(id, name, cf, st, bits, ssw, ssh));
    return &core->formats.back();
}

// Compares addresses and never reads *f, so a pointer from another core is refused, as is a copy
// of a registered format.
bool formatOwned(const VSFormat *f, VSCore *core) {
    std::lock_guard<std::mutex> lock(core->formatMtx);
    for (const VSFormat &g : core->formats)
        if (&g == f)
            return true;
    return false;
}

} // namespace qn::host
