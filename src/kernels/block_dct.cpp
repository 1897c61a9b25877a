// Block DCT: FFTW's REDFT10 in both dimensions (unnormalised DCT-II), and the
// portable conversion of its coefficients back into samples.
#include "kernels/block_dct.h"

#include <algorithm>
#include <cstring>

#include <dlfcn.h>

#include "kernels/dct_rounding.h"
#include "kernels/sample_access.h"

namespace qn {

// Turns a block of samples into its DCT coefficients and stores those as samples again, centred on
// mid-range so that signed values fit an unsigned type. blockDctInit allocates the buffers, picks
// the load and toSamples functions for the sample width and makes the plan. transformBlock then
// runs load, the transform and toSamples through the dct's own buffers, and blockDctDeinit
// releases them. Making and destroying a plan take this mutex; executing one does not.
std::mutex g_fftwPlannerMutex;

void keepFftwResident() noexcept {
    static bool kept = false;
    if (kept)
        return;
    // Set before the lookup, so a failed dladdr or dlopen is not tried again. A plain static is
    // enough because callers hold the planner mutex.
    kept = true;
    Dl_info info{};
    // RTLD_NOLOAD loads nothing new and only adds RTLD_NODELETE to the library already mapped, so
    // the returned handle is not needed.
    if (dladdr(reinterpret_cast<void *>(&fftwf_destroy_plan), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

namespace {

constexpr float kAcScale = 0.70710677f; // single-precision sqrt(1/2)

void freeBuffers(BlockDct *dct) noexcept {
    if (dct->input)
        fftwf_free(dct->input);
    if (dct->output)
        fftwf_free(dct->output);
    // Cleared so that a second blockDctDeinit frees nothing twice.
    dct->input = nullptr;
    dct->output = nullptr;
}

template <typename Pixel>
inline void storeSample(uint8_t *p, int64_t v) noexcept {
    if constexpr (sizeof(Pixel) == 1) {
        *p = static_cast<uint8_t>(v);
    } else {
        const uint16_t s = static_cast<uint16_t>(v);
        std::memcpy(p, &s, sizeof s);
    }
}

template <typename Pixel>
void dctToSamplesPortable(const BlockDct *dct, uint8_t *dst, int32_t dstPitch, const float *c) noexcept {
    const int64_t mid = int64_t(1) << (dct->bitsPerSample - 1);
    const int64_t max = (int64_t(1) << dct->bitsPerSample) - 1;
    uint8_t *row = dst;
    for (int y = 0; y < dct->sizeY; ++y) {
        for (int x = 0; x < dct->sizeX; ++x) {
            // The right shift rounds towards minus infinity, so a scaled value of -1 still lands
            // one below mid. Index 0 gets the AC scaling here too and is overwritten after the
            // loops.
            const int32_t r = roundToInt32Saturated(c[y * dct->sizeX + x] * kAcScale);
            storeSample<Pixel>(row + x * sizeof(Pixel), std::clamp<int64_t>(mid + (r >> dct->acShift), 0, max));
        }
        row += dstPitch;
    }
    // For unsigned samples DC is 4 times their sum, hence its own scale and larger shift. An 8x8
    // block of 255s has c[0] = 65280; halved to 32640 and shifted by 8 it gives 127, stored as 128
    // + 127 = 255.
    const int32_t r0 = roundToInt32Saturated(c[0] * 0.5f);
    storeSample<Pixel>(dst, std::clamp<int64_t>(mid + (r0 >> dct->dcShift), 0, max));
}

template <typename Pixel>
void loadPortable(const BlockDct *dct, const uint8_t *src, int32_t srcPitch) noexcept {
    float *in = dct->input;
    for (int y = 0; y < dct->sizeY; ++y) {
        for (int x = 0; x < dct->sizeX; ++x)
            in[x] = static_cast<float>(loadSample<Pixel>(src + x * sizeof(Pixel)));
        in += dct->sizeX;
        src += srcPitch;
    }
}

} // namespace

void dctLoad8(const BlockDct *dct, const uint8_t *src, int32_t srcPitch) noexcept {
    loadPortable<uint8_t>(dct, src, srcPitch);
}

void dctLoad16(const BlockDct *dct, const uint8_t *src, int32_t srcPitch) noexcept {
    loadPortable<uint16_t>(dct, src, srcPitch);
}

void dctToSamples8(const BlockDct *dct, uint8_t *dst, int32_t dstPitch, const float *coefficients) noexcept {
    dctToSamplesPortable<uint8_t>(dct, dst, dstPitch, coefficients);
}

void dctToSamples16(const BlockDct *dct, uint8_t *dst, int32_t dstPitch, const float *coefficients) noexcept {
    dctToSamplesPortable<uint16_t>(dct, dst, dstPitch, coefficients);
}

// The struct is reset before the size check, so a dct that still owns buffers or a plan must go
// through blockDctDeinit first, or they leak.
bool blockDctInit(BlockDct *dct, int32_t sizeX, int32_t sizeY, int32_t bitsPerSample, int32_t opt) {
    *dct = BlockDct{};
    if (sizeX < 4 || sizeX > 128 || sizeX % 4 != 0 || sizeY < 1 || sizeY > 128 || bitsPerSample < 8 ||
        bitsPerSample > 16)
        return false;
    dct->sizeX = sizeX;
    dct->sizeY = sizeY;
    dct->bitsPerSample = bitsPerSample;
    const int32_t area = sizeX * sizeY;
    // An 8x8 block has area 64 and gets acShift 6; 12x8 has area 96 and gets 7.
    for (int32_t p = 1; p < area; p *= 2)
        dct->acShift++;
    dct->dcShift = dct->acShift + 2;

    const size_t bytes = sizeof(float) * static_cast<size_t>(area);
    dct->input = static_cast<float *>(fftwf_malloc(bytes));
    dct->output = static_cast<float *>(fftwf_malloc(bytes));
    if (!dct->input || !dct->output) {
        freeBuffers(dct);
        return false;
    }
    if (bitsPerSample == 8) {
        dct->toSamples = opt ? dctToSamples8Sse2 : dctToSamples8;
        dct->load = opt ? dctLoad8Sse2 : dctLoad8;
    } else {
        dct->toSamples = opt ? dctToSamples16Sse2 : dctToSamples16;
        dct->load = opt ? dctLoad16Sse2 : dctLoad16;
    }

    // Locking the mutex can throw, and the buffers must be freed before the exception leaves.
    try {
        std::lock_guard<std::mutex> lock(g_fftwPlannerMutex);
        keepFftwResident();
        // FFTW takes the slower-varying dimension first, so sizeY precedes sizeX to match the
        // row-major buffers.
        dct->plan = fftwf_plan_r2r_2d(sizeY, sizeX, dct->input, dct->output, FFTW_REDFT10, FFTW_REDFT10,
                                      FFTW_ESTIMATE);
    } catch (...) {
        freeBuffers(dct);
        throw;
    }
    if (!dct->plan) {
        freeBuffers(dct);
        return false;
    }
    return true;
}

void blockDctDeinit(BlockDct *dct) {
    if (dct->plan) {
        std::lock_guard<std::mutex> lock(g_fftwPlannerMutex);
        fftwf_destroy_plan(dct->plan);
        dct->plan = nullptr;
    }
    freeBuffers(dct);
}

// Overwrites the buffers dct points to although dct is const, so concurrent callers each need
// their own, successfully initialised dct.
void transformBlock(const BlockDct *dct, const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch) noexcept {
    dct->load(dct, src, srcPitch);
    fftwf_execute_r2r(dct->plan, dct->input, dct->output);
    dct->toSamples(dct, dst, dstPitch, dct->output);
}

} // namespace qn
