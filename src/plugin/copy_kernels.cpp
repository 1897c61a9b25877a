/*
 * Copies small rectangular blocks between two pitched buffers, with one routine instantiated per
 * byte width and row count. A constexpr table ties each supported block width, height and sample
 * depth to an instantiation, and a lookup map is made from that table at compile time.
 * selectCopyKernel checks the three values, forms the key and returns what the map finds, so a
 * caller can select once and then call the pointer for block after block.
 */
#include "plugin/copy_kernels.h"

#include <cstring>

namespace qn {

namespace {

// Fixed byte width and row count, so each row is a few fixed-size unaligned
// moves with no size logic at run time.
template <int W, int H>
void copyBytes(uint8_t *dst, intptr_t dstPitch, const uint8_t *src, intptr_t srcPitch) {
    // W counts bytes, not samples. Source and destination rows must not overlap, as memcpy
    // requires. The pitches are signed byte distances, and bytes between the end of a row and the
    // next one are left untouched.
    for (int y = 0; y < H; y++) {
        std::memcpy(dst, src, W);
        dst += dstPitch;
        src += srcPitch;
    }
}

// Keys are in samples while the template width is in bytes, so a 16-bit entry doubles the width:
// 8x4 at 16 bits uses copyBytes<16, 4>, the same function that serves 16x4 at 8 bits. A new block
// size needs one line for each depth; a wrong byte width would still compile and copy too little
// or too much.
constexpr KernelEntry<CopyKernel> copyKernelTable[] = {
    {copyKernelKey(2, 2, 8), copyBytes<2, 2>},
    {copyKernelKey(2, 2, 16), copyBytes<4, 2>},
    {copyKernelKey(2, 4, 8), copyBytes<2, 4>},
    {copyKernelKey(2, 4, 16), copyBytes<4, 4>},
    {copyKernelKey(4, 2, 8), copyBytes<4, 2>},
    {copyKernelKey(4, 2, 16), copyBytes<8, 2>},
    {copyKernelKey(4, 4, 8), copyBytes<4, 4>},
    {copyKernelKey(4, 4, 16), copyBytes<8, 4>},
    {copyKernelKey(4, 8, 8), copyBytes<4, 8>},
    {copyKernelKey(4, 8, 16), copyBytes<8, 8>},
    {copyKernelKey(8, 1, 8), copyBytes<8, 1>},
    {copyKernelKey(8, 1, 16), copyBytes<16, 1>},
    {copyKernelKey(8, 2, 8), copyBytes<8, 2>},
    {copyKernelKey(8, 2, 16), copyBytes<16, 2>},
    {copyKernelKey(8, 4, 8), copyBytes<8, 4>},
    {copyKernelKey(8, 4, 16), copyBytes<16, 4>},
    {copyKernelKey(8, 8, 8), copyBytes<8, 8>},
    {copyKernelKey(8, 8, 16), copyBytes<16, 8>},
    {copyKernelKey(8, 16, 8), copyBytes<8, 16>},
    {copyKernelKey(8, 16, 16), copyBytes<16, 16>},
    {copyKernelKey(16, 1, 8), copyBytes<16, 1>},
    {copyKernelKey(16, 1, 16), copyBytes<32, 1>},
    {copyKernelKey(16, 2, 8), copyBytes<16, 2>},
    {copyKernelKey(16, 2, 16), copyBytes<32, 2>},
    {copyKernelKey(16, 4, 8), copyBytes<16, 4>},
    {copyKernelKey(16, 4, 16), copyBytes<32, 4>},
    {copyKernelKey(16, 8, 8), copyBytes<16, 8>},
    {copyKernelKey(16, 8, 16), copyBytes<32, 8>},
    {copyKernelKey(16, 16, 8), copyBytes<16, 16>},
    {copyKernelKey(16, 16, 16), copyBytes<32, 16>},
    {copyKernelKey(16, 32, 8), copyBytes<16, 32>},
    {copyKernelKey(16, 32, 16), copyBytes<32, 32>},
    {copyKernelKey(32, 8, 8), copyBytes<32, 8>},
    {copyKernelKey(32, 8, 16), copyBytes<64, 8>},
    {copyKernelKey(32, 16, 8), copyBytes<32, 16>},
    {copyKernelKey(32, 16, 16), copyBytes<64, 16>},
    {copyKernelKey(32, 32, 8), copyBytes<32, 32>},
    {copyKernelKey(32, 32, 16), copyBytes<64, 32>},
    {copyKernelKey(32, 64, 8), copyBytes<32, 64>},
    {copyKernelKey(32, 64, 16), copyBytes<64, 64>},
    {copyKernelKey(64, 16, 8), copyBytes<64, 16>},
    {copyKernelKey(64, 16, 16), copyBytes<128, 16>},
    {copyKernelKey(64, 32, 8), copyBytes<64, 32>},
    {copyKernelKey(64, 32, 16), copyBytes<128, 32>},
    {copyKernelKey(64, 64, 8), copyBytes<64, 64>},
    {copyKernelKey(64, 64, 16), copyBytes<128, 64>},
    {copyKernelKey(64, 128, 8), copyBytes<64, 128>},
    {copyKernelKey(64, 128, 16), copyBytes<128, 128>},
    {copyKernelKey(128, 32, 8), copyBytes<128, 32>},
    {copyKernelKey(128, 32, 16), copyBytes<256, 32>},
    {copyKernelKey(128, 64, 8), copyBytes<128, 64>},
    {copyKernelKey(128, 64, 16), copyBytes<256, 64>},
    {copyKernelKey(128, 128, 8), copyBytes<128, 128>},
    {copyKernelKey(128, 128, 16), copyBytes<256, 128>},
};

} // namespace

// constinit makes the compiler reject any run-time initialisation, so the map is ready even for
// code that runs during static initialisation. The table is a template argument, so it has to
// remain constexpr.
constinit const KernelMap<CopyKernel> g_copyKernelMap = makeKernelMap<copyKernelTable>();

// The caller must check for null before calling through the result. Width and height are in
// samples, as in the table.
CopyKernel selectCopyKernel(uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample) noexcept {
    // The test comes before the key is built, so copyKernelKey sees only values that passed it.
    if (!kernelKeyFits(blockWidth, blockHeight, bitsPerSample))
        return nullptr;
    return g_copyKernelMap.find(copyKernelKey(blockWidth, blockHeight, bitsPerSample));
}

} // namespace qn
