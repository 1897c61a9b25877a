// Luma-sum kernels: full-range blocks, and reads confined to the block (the
// blocks end where their allocation ends, so a sanitizer build sees any read
// past them).
#include <gtest/gtest.h>

#include <memory>

#include "kernels/luma_sum.h"
#include "test_blocks.h"

namespace {

using namespace qn;
using qn::test::TestBlock;

TEST(LumaSumKernels, FullRangeBlocks) {
    for (const LumaSumKernelRow &row : lumaSumKernelRows()) {
        const auto [w, h, bytes, m] = test::keyBlock(row.key);
        TestBlock b(w, h, bytes, intptr_t(w) * bytes + 6, 3);
        b.fill(w, h, [&](int, int) { return m; });
        EXPECT_EQ(row.kernel(b.data, b.pitch), uint64_t(w) * h * m) << row.name;
        b.fill(w, h, [&](int x, int y) { return uint32_t(x + 2 * y) % (m + 1); });
        uint64_t want = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                want += uint32_t(x + 2 * y) % (m + 1);
        EXPECT_EQ(row.kernel(b.data, b.pitch), want) << row.name;
    }
}

TEST(LumaSumKernels, ReadOnlyTheBlockRows) {
    for (const LumaSumKernelRow &row : lumaSumKernelRows()) {
        const auto [w, h, bytes, maxSample] = test::keyBlock(row.key);
        const intptr_t rowBytes = intptr_t(w) * bytes;
        // Rows twice as far apart as they are long; the gaps hold 0xFF, and the
        // last row ends the allocation.
        const size_t size = size_t(2 * rowBytes) * (h - 1) + size_t(rowBytes);
        std::unique_ptr<uint8_t[]> storage(new uint8_t[size]);
        for (size_t i = 0; i < size; i++)
            storage[i] = (i / size_t(rowBytes)) % 2 ? 0xFF : 1;
        const uint64_t want = uint64_t(w) * h * (bytes == 1 ? 1 : 0x0101);
        EXPECT_EQ(row.kernel(storage.get(), 2 * rowBytes), want) << row.name;
    }
}

} // namespace
