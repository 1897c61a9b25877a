// Two-dimensional DCT-II of one block (single precision, unnormalised), with
// the conversion of its coefficients back into a block of samples so that the
// SAD kernels can compare two transformed blocks.
#pragma once

#include <cstdint>
#include <mutex>

#include <fftw3.h>

namespace qn {

// Held around every FFT plan creation and destruction in the plugin; FFTW
// lets only its execute functions run concurrently.
extern std::mutex g_fftwPlannerMutex;

// Keeps the FFT library loaded for the rest of the process once a plan has
// been made. Its planner keeps process-wide state that only a cleanup call
// frees, and other code in the process may share it, so the plugin never
// cleans it up; unloading the plugin must not unload that state with it.
// Call with g_fftwPlannerMutex held, before making a plan.
void keepFftwResident() noexcept;

struct BlockDct;

// Reads dct's sizeX x sizeY block at src (pitch in bytes; bytes when
// bitsPerSample is 8, else unsigned 16-bit) into its input buffer as floats.
using DctLoad = void (*)(const BlockDct *dct, const uint8_t *src, int32_t srcPitch);

// Writes dct's sizeX x sizeY block at dst (pitch in bytes; bytes when
// bitsPerSample is 8, else unsigned 16-bit) from the row-major coefficients.
using DctToSamples = void (*)(const BlockDct *dct, uint8_t *dst, int32_t dstPitch, const float *coefficients);

struct BlockDct {
    int32_t sizeX = 0;
    int32_t sizeY = 0;
    int32_t bitsPerSample = 0; // the clip's, 8 to 16
    float *input = nullptr;    // sizeY rows of sizeX samples as floats
    fftwf_plan plan = nullptr;
    float *output = nullptr;   // coefficients, index 0 the DC one
    int32_t acShift = 0;       // smallest n with 2^n >= sizeX * sizeY
    int32_t dcShift = 0;       // acShift + 2
    DctToSamples toSamples = nullptr;
    DctLoad load = nullptr;
};

// Fills dct and makes its plan. Returns false, with nothing left allocated
// and dct safe to pass to blockDctDeinit, when the sizes are unusable (sizeX
// and sizeY 1..128, sizeX a multiple of 4, bitsPerSample 8..16) or a buffer
// or the plan cannot be made; the caller reports that as the frame's error.
// May throw std::system_error if the planner mutex cannot be locked.
bool blockDctInit(BlockDct *dct, int32_t sizeX, int32_t sizeY, int32_t bitsPerSample, int32_t opt);
// Destroys the plan and frees the buffers (safe on a failed or zeroed dct).
void blockDctDeinit(BlockDct *dct);

// Samples at src -> floats -> DCT -> samples at dst. Only dct's buffers change.
void transformBlock(const BlockDct *dct, const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch) noexcept;

void dctLoad8(const BlockDct *dct, const uint8_t *src, int32_t srcPitch) noexcept;
void dctLoad16(const BlockDct *dct, const uint8_t *src, int32_t srcPitch) noexcept;
void dctLoad8Sse2(const BlockDct *dct, const uint8_t *src, int32_t srcPitch) noexcept;
void dctLoad16Sse2(const BlockDct *dct, const uint8_t *src, int32_t srcPitch) noexcept;

void dctToSamples8(const BlockDct *dct, uint8_t *dst, int32_t dstPitch, const float *coefficients) noexcept;
void dctToSamples16(const BlockDct *dct, uint8_t *dst, int32_t dstPitch, const float *coefficients) noexcept;
void dctToSamples8Sse2(const BlockDct *dct, uint8_t *dst, int32_t dstPitch, const float *coefficients) noexcept;
void dctToSamples16Sse2(const BlockDct *dct, uint8_t *dst, int32_t dstPitch, const float *coefficients) noexcept;

} // namespace qn
