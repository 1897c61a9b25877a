// Portable Degrain and limit kernels, the kernel maps and the selection.
#include "degrain/degrain_kernels.h"

#include <algorithm>

#include "CPU/cpu.h"

namespace qn {

namespace {

#define QN_DEGRAIN_PORTABLE_ROW(w, h)                                                                  \
    {kernelKey(w, h, 8, 0), degrainPortable<uint8_t, w, h, N>},                                \
        {kernelKey(w, h, 16, 0), degrainPortable<uint16_t, w, h, N>},

template <int N>
constexpr DegrainKernelEntry portableRows[] = {QN_DEGRAIN_SIZES_ALL(QN_DEGRAIN_PORTABLE_ROW)};

#undef QN_DEGRAIN_PORTABLE_ROW

#define QN_DEGRAIN_OVERLAP_PORTABLE_ROW(w, h)                                                          \
    {kernelKey(w, h, 8, 0), degrainOverlapPortable<uint8_t, w, h, N>},                         \
        {kernelKey(w, h, 16, 0), degrainOverlapPortable<uint16_t, w, h, N>},

template <int N>
constexpr DegrainOverlapKernelEntry overlapPortableRows[] = {QN_DEGRAIN_SIZES_ALL(QN_DEGRAIN_OVERLAP_PORTABLE_ROW)};

#undef QN_DEGRAIN_OVERLAP_PORTABLE_ROW

template <typename Pixel>
void limitDeviation(uint8_t *dst, int64_t dstPitch, const uint8_t *src, int64_t srcPitch, int64_t width,
                    int64_t height, int64_t limit) noexcept {
    for (int64_t y = 0; y < height; y++) {
        for (int64_t x = 0; x < width; x++) {
            const std::size_t off = static_cast<std::size_t>(x) * sizeof(Pixel);
            const int64_t s = degrainLoad<Pixel>(src + off);
            const int64_t d = degrainLoad<Pixel>(dst + off);
            degrainStore<Pixel>(dst + off, static_cast<uint32_t>(std::min(std::max(d, s - limit), s + limit)));
        }
        dst += dstPitch;
        src += srcPitch;
    }
}

} // namespace

constinit const DegrainKernelMap g_degrainPortableKernelMaps[kDegrainMaxRadius] = {
    makeKernelMap<portableRows<2>>(), makeKernelMap<portableRows<4>>(), makeKernelMap<portableRows<6>>()};

constinit const DegrainOverlapKernelMap g_degrainOverlapPortableKernelMaps[kDegrainMaxRadius] = {
    makeKernelMap<overlapPortableRows<2>>(), makeKernelMap<overlapPortableRows<4>>(),
    makeKernelMap<overlapPortableRows<6>>()};

const DegrainOverlapKernelMap &degrainOverlapKernelMap(int radius, DegrainForm form) {
    static constexpr DegrainOverlapKernelMap empty;
    if (radius < 1 || radius > kDegrainMaxRadius)
        return empty;
    switch (form) {
    case DegrainPortable: return g_degrainOverlapPortableKernelMaps[radius - 1];
    case DegrainSse2: return g_degrainOverlapSse2KernelMaps[radius - 1];
    case DegrainAvx2: return g_degrainOverlapAvx2KernelMaps[radius - 1];
    default: return empty;
    }
}

DegrainOverlapKernel findDegrainOverlapKernelFor(int radius, uint32_t width, uint32_t height, uint32_t bits, int opt,
                                                 uint32_t cpuFeatures) {
    if (radius < 1 || radius > kDegrainMaxRadius)
        return nullptr;
    KernelSelection<DegrainOverlapKernel> pick(g_degrainOverlapPortableKernelMaps[radius - 1], width, height, bits);
    if (opt)
        pick.tryVariant(g_degrainOverlapSse2KernelMaps[radius - 1], 1)
            .tryVariant(g_degrainOverlapAvx2KernelMaps[radius - 1], 2, cpuFeatures, CPU_FEATURE_AVX2);
    return pick.kernel;
}

DegrainOverlapKernel findDegrainOverlapKernel(int radius, uint32_t width, uint32_t height, uint32_t bits, int opt) {
    return findDegrainOverlapKernelFor(radius, width, height, bits, opt, g_cpuFeatures);
}

const DegrainKernelMap &degrainKernelMap(int radius, DegrainForm form) {
    static constexpr DegrainKernelMap empty;
    if (radius < 1 || radius > kDegrainMaxRadius)
        return empty;
    switch (form) {
    case DegrainPortable: return g_degrainPortableKernelMaps[radius - 1];
    case DegrainSse2: return g_degrainSse2KernelMaps[radius - 1];
    case DegrainAvx2: return g_degrainAvx2KernelMaps[radius - 1];
    default: return empty;
    }
}

DegrainKernel findDegrainKernelFor(int radius, uint32_t width, uint32_t height, uint32_t bits, int opt,
                                   uint32_t cpuFeatures) {
    if (radius < 1 || radius > kDegrainMaxRadius)
        return nullptr;
    KernelSelection<DegrainKernel> pick(g_degrainPortableKernelMaps[radius - 1], width, height, bits);
    if (opt)
        pick.tryVariant(g_degrainSse2KernelMaps[radius - 1], 1)
            .tryVariant(g_degrainAvx2KernelMaps[radius - 1], 2, cpuFeatures, CPU_FEATURE_AVX2);
    return pick.kernel;
}

DegrainKernel findDegrainKernel(int radius, uint32_t width, uint32_t height, uint32_t bits, int opt) {
    return findDegrainKernelFor(radius, width, height, bits, opt, g_cpuFeatures);
}

void limitDeviation8(uint8_t *dst, int64_t dstPitch, const uint8_t *src, int64_t srcPitch, int64_t width,
                     int64_t height, int64_t limit) noexcept {
    limitDeviation<uint8_t>(dst, dstPitch, src, srcPitch, width, height, limit);
}

void limitDeviation16(uint8_t *dst, int64_t dstPitch, const uint8_t *src, int64_t srcPitch, int64_t width,
                      int64_t height, int64_t limit) noexcept {
    limitDeviation<uint16_t>(dst, dstPitch, src, srcPitch, width, height, limit);
}

} // namespace qn
