// Portable Degrain and limit kernels, the kernel maps and the selection.
#include "degrain/degrain_kernels.h"

#include <algorithm>

#include "CPU/cpu.h"

namespace qn {

namespace {

// N is not a macro parameter: it is taken from the variable template that the row expands in, so
// this works only inside a template with an int N. Each block size yields two entries, one keyed
// for 8 bits and one for 16, both with 0 as the last part of the key.
#define QN_DEGRAIN_PORTABLE_ROW(w, h)                                                                  \
    {kernelKey(w, h, 8, 0), degrainPortable<uint8_t, w, h, N>},                                \
        {kernelKey(w, h, 16, 0), degrainPortable<uint16_t, w, h, N>},

// N counts reference frames over both sides, so it is twice the radius.
template <int N>
constexpr DegrainKernelEntry portableRows[] = {QN_DEGRAIN_SIZES_ALL(QN_DEGRAIN_PORTABLE_ROW)};

#undef QN_DEGRAIN_PORTABLE_ROW

#define QN_DEGRAIN_OVERLAP_PORTABLE_ROW(w, h)                                                          \
    {kernelKey(w, h, 8, 0), degrainOverlapPortable<uint8_t, w, h, N>},                         \
        {kernelKey(w, h, 16, 0), degrainOverlapPortable<uint16_t, w, h, N>},

template <int N>
constexpr DegrainOverlapKernelEntry overlapPortableRows[] = {QN_DEGRAIN_SIZES_ALL(QN_DEGRAIN_OVERLAP_PORTABLE_ROW)};

#undef QN_DEGRAIN_OVERLAP_PORTABLE_ROW

// Clamps each dst pixel in place to within limit of the src pixel at the same position. Width is
// in pixels while both pitches are in bytes. Limit must not be negative, or the two bounds would
// cross.
template <typename Pixel>
void limitDeviation(uint8_t *dst, int64_t dstPitch, const uint8_t *src, int64_t srcPitch, int64_t width,
                    int64_t height, int64_t limit) noexcept {
    for (int64_t y = 0; y < height; y++) {
        for (int64_t x = 0; x < width; x++) {
            const std::size_t off = static_cast<std::size_t>(x) * sizeof(Pixel);
            // Signed 64-bit values let s - limit drop below zero without wrapping.
            const int64_t s = degrainLoad<Pixel>(src + off);
            const int64_t d = degrainLoad<Pixel>(dst + off);
            // With s = 100 and limit = 5, d = 110 is stored as 105 and d = 90 as 95. The result
            // lies between d and s, so it fits the pixel type even when a bound does not: s = 3
            // gives a lower bound of -2, yet d is at least 0.
            degrainStore<Pixel>(dst + off, static_cast<uint32_t>(std::min(std::max(d, s - limit), s + limit)));
        }
        dst += dstPitch;
        src += srcPitch;
    }
}

} // namespace

// Indexed by radius - 1, so the order matters: radius 2 reads index 1, built for N = 4. constinit
// forces compile-time initialisation, so the maps are ready before any dynamic initialiser runs.
constinit const DegrainKernelMap g_degrainPortableKernelMaps[kDegrainMaxRadius] = {
    makeKernelMap<portableRows<2>>(), makeKernelMap<portableRows<4>>(), makeKernelMap<portableRows<6>>()};

constinit const DegrainOverlapKernelMap g_degrainOverlapPortableKernelMaps[kDegrainMaxRadius] = {
    makeKernelMap<overlapPortableRows<2>>(), makeKernelMap<overlapPortableRows<4>>(),
    makeKernelMap<overlapPortableRows<6>>()};

namespace {

// The plain and overlapped families share one lookup and one selection: a radius picks the row of the three
// per-form tables, and opt/cpu flags pick the widest form that has the block.
template <typename Map>
const Map &mapOfForm(int radius, DegrainForm form, const Map (&portable)[kDegrainMaxRadius],
                     const Map (&sse2)[kDegrainMaxRadius], const Map (&avx2)[kDegrainMaxRadius]) {
    // Static because the function returns a reference, which must outlive the call. An unknown
    // radius or form gets this map, so callers need no null check.
    static constexpr Map empty;
    if (radius < 1 || radius > kDegrainMaxRadius)
        return empty;
    switch (form) {
    case DegrainPortable: return portable[radius - 1];
    case DegrainSse2: return sse2[radius - 1];
    case DegrainAvx2: return avx2[radius - 1];
    default: return empty;
    }
}

template <typename Kernel, typename Map>
Kernel selectKernel(int radius, uint32_t width, uint32_t height, uint32_t bits, int opt, uint32_t cpuFeatures,
                    const Map (&portable)[kDegrainMaxRadius], const Map (&sse2)[kDegrainMaxRadius],
                    const Map (&avx2)[kDegrainMaxRadius]) {
    if (radius < 1 || radius > kDegrainMaxRadius)
        return nullptr;
    // The portable kernel is the starting choice, and it stays the result when opt is 0.
    KernelSelection<Kernel> pick(portable[radius - 1], width, height, bits);
    // Order runs from narrow to wide. Only the AVX2 attempt passes the CPU flags and a required
    // feature; the SSE2 one is made whenever opt is nonzero.
    if (opt)
        pick.tryVariant(sse2[radius - 1], 1).tryVariant(avx2[radius - 1], 2, cpuFeatures, CPU_FEATURE_AVX2);
    return pick.kernel;
}

} // namespace

const DegrainOverlapKernelMap &degrainOverlapKernelMap(int radius, DegrainForm form) {
    return mapOfForm(radius, form, g_degrainOverlapPortableKernelMaps, g_degrainOverlapSse2KernelMaps,
                     g_degrainOverlapAvx2KernelMaps);
}

// Takes the CPU flags as an argument, so a caller can ask for the choice under a given feature set
// rather than that of the running machine.
DegrainOverlapKernel findDegrainOverlapKernelFor(int radius, uint32_t width, uint32_t height, uint32_t bits, int opt,
                                                 uint32_t cpuFeatures) {
    return selectKernel<DegrainOverlapKernel>(radius, width, height, bits, opt, cpuFeatures,
                                              g_degrainOverlapPortableKernelMaps, g_degrainOverlapSse2KernelMaps,
                                              g_degrainOverlapAvx2KernelMaps);
}

DegrainOverlapKernel findDegrainOverlapKernel(int radius, uint32_t width, uint32_t height, uint32_t bits, int opt) {
    // The global flags are read at each call, so they must be set before a kernel is looked up.
    return findDegrainOverlapKernelFor(radius, width, height, bits, opt, g_cpuFeatures);
}

const DegrainKernelMap &degrainKernelMap(int radius, DegrainForm form) {
    return mapOfForm(radius, form, g_degrainPortableKernelMaps, g_degrainSse2KernelMaps, g_degrainAvx2KernelMaps);
}

DegrainKernel findDegrainKernelFor(int radius, uint32_t width, uint32_t height, uint32_t bits, int opt,
                                   uint32_t cpuFeatures) {
    return selectKernel<DegrainKernel>(radius, width, height, bits, opt, cpuFeatures, g_degrainPortableKernelMaps,
                                       g_degrainSse2KernelMaps, g_degrainAvx2KernelMaps);
}

DegrainKernel findDegrainKernel(int radius, uint32_t width, uint32_t height, uint32_t bits, int opt) {
    return findDegrainKernelFor(radius, width, height, bits, opt, g_cpuFeatures);
}

void limitDeviation8(uint8_t *dst, int64_t dstPitch, const uint8_t *src, int64_t srcPitch, int64_t width,
                     int64_t height, int64_t limit) noexcept {
    limitDeviation<uint8_t>(dst, dstPitch, src, srcPitch, width, height, limit);
}

// Pitches remain in bytes here, although each pixel takes two: a width of 10 touches 20 bytes per
// row. Limit is in 16-bit sample units.
void limitDeviation16(uint8_t *dst, int64_t dstPitch, const uint8_t *src, int64_t srcPitch, int64_t width,
                      int64_t height, int64_t limit) noexcept {
    limitDeviation<uint16_t>(dst, dstPitch, src, srcPitch, width, height, limit);
}

} // namespace qn
