// Sample blocks for the kernel tests: 64-byte aligned rows at a chosen pitch,
// with room before and after for kernels that read aligned units.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "plugin/kernel_map.h"

namespace qn::test {

struct TestBlock {
    std::vector<uint8_t> storage;
    uint8_t *data = nullptr;
    intptr_t pitch = 0;
    int bytesPerSample = 1;

    // width x height samples; offset bytes from a 64-byte boundary.
    TestBlock(int width, int height, int bytes, intptr_t rowPitch = 0, int offset = 0)
        : pitch(rowPitch ? rowPitch : intptr_t(width) * bytes), bytesPerSample(bytes) {
        storage.assign(size_t(pitch) * height + 256, 0);
        uintptr_t p = reinterpret_cast<uintptr_t>(storage.data()) + 64;
        data = reinterpret_cast<uint8_t *>((p + 63) & ~uintptr_t(63)) + offset;
    }
    void set(int x, int y, uint32_t v) {
        uint8_t *p = data + y * pitch + x * bytesPerSample;
        if (bytesPerSample == 1) {
            *p = uint8_t(v);
        } else {
            const uint16_t s = uint16_t(v);
            std::memcpy(p, &s, 2);
        }
    }
    void fill(int width, int height, const std::function<uint32_t(int, int)> &f) {
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                set(x, y, f(x, y));
    }
};

// The block a kernel key names: width, height, bytes per sample and the
// largest sample value.
struct KeyBlock {
    int width, height, bytes;
    uint32_t maxSample;
};
inline KeyBlock keyBlock(uint32_t key) {
    const int bytes = int(kernelKeyBits(key)) / 8;
    return {int(kernelKeyWidth(key)), int(kernelKeyHeight(key)), bytes, bytes == 1 ? 255u : 65535u};
}

} // namespace qn::test
