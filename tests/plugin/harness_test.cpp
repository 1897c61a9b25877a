// The kernel check harness must fail the faults it exists to catch: wrong
// results on random or extreme data, pitch mistakes, writes outside the
// block; and it must report a missing instruction set as skipped.
#include "kernelcheck/kernelcheck.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace qn;

using XorKernel = void (*)(uint8_t *dst, intptr_t dstPitch, const uint8_t *src, intptr_t srcPitch);
constexpr int W = 8, H = 4;

void xorPortable(uint8_t *d, intptr_t dp, const uint8_t *s, intptr_t sp) {
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            d[y * dp + x] = uint8_t(s[y * sp + x] ^ 0x5A);
}
void xorSame(uint8_t *d, intptr_t dp, const uint8_t *s, intptr_t sp) {
    xorPortable(d, dp, s, sp);
}
// Wrong only on rows that start with three bytes of 255 (random data
// practically never has them).
void xorBadAtMax(uint8_t *d, intptr_t dp, const uint8_t *s, intptr_t sp) {
    xorPortable(d, dp, s, sp);
    for (int y = 0; y < H; y++)
        if (s[y * sp] == 255 && s[y * sp + 1] == 255 && s[y * sp + 2] == 255)
            d[y * dp] = 0;
}
// Reads the source as if its pitch were even (staying inside the block).
void xorIgnoresSourcePitch(uint8_t *d, intptr_t dp, const uint8_t *s, intptr_t sp) {
    xorPortable(d, dp, s, sp & ~intptr_t(1));
}
// One byte too many per row.
void xorWritesPastRow(uint8_t *d, intptr_t dp, const uint8_t *s, intptr_t sp) {
    xorPortable(d, dp, s, sp);
    for (int y = 0; y < H; y++)
        d[y * dp + W] = 0;
}

kc::Family makeFamily() {
    kc::Family f(
        "xor",
        [](KernelKey) {
            kc::Shape s;
            s.buffers.push_back(kc::out(kc::Elem::U8, W, H));
            s.buffers.push_back(kc::in(kc::Elem::U8, W, H));
            return s;
        },
        [](kc::AnyFn fn, KernelKey, const kc::Call &c) -> uint64_t {
            kc::kernelAs<XorKernel>(fn)(c.buf[0].data, c.buf[0].pitch, c.buf[1].data, c.buf[1].pitch);
            return 0;
        });
    f.add(kernelKey(W, H, 8, 0), xorPortable, kc::Isa::None);
    return f;
}

TEST(KernelcheckHarness, VerdictsOnFaultyRows) {
    struct Case {
        const char *what;
        XorKernel fn;
        kc::Isa isa;
        KernelKey key;
        kc::CheckResult::Status expected;
        const char *messagePart;
    };
    const KernelKey k1 = kernelKey(W, H, 8, 1);
    const Case cases[] = {
        {"a faithful vector row", xorSame, kc::Isa::Sse2, k1, kc::CheckResult::Passed, ""},
        {"wrong at the maximum only", xorBadAtMax, kc::Isa::Sse2, k1, kc::CheckResult::Failed, "all-max"},
        {"pitch mistake", xorIgnoresSourcePitch, kc::Isa::Sse2, k1, kc::CheckResult::Failed, "odd-pitch"},
        {"writes past the row", xorWritesPastRow, kc::Isa::Sse2, k1, kc::CheckResult::Failed, "outside the block"},
        {"no portable row to compare with", xorSame, kc::Isa::Sse2, kernelKey(W, 2, 8, 1), kc::CheckResult::Failed,
         "no portable row"},
        {"instruction set missing here", xorSame, kc::Isa::Xop, k1,
         kc::cpuHasIsa(kc::Isa::Xop) ? kc::CheckResult::Passed : kc::CheckResult::Skipped, ""},
    };
    kc::setSeed(12345);
    for (const Case &c : cases) {
        kc::Family f = makeFamily();
        const kc::Row &row = f.add(c.key, c.fn, c.isa);
        const kc::CheckResult r = kc::checkRow(f, row);
        EXPECT_EQ(r.status, c.expected) << c.what << ": " << r.message;
        EXPECT_NE(r.message.find(c.messagePart), std::string::npos) << c.what << ": " << r.message;
        if (c.expected == kc::CheckResult::Passed) {
            EXPECT_GT(r.cases, 20) << c.what;
        }
    }
}

TEST(KernelcheckHarness, PortableRowsAgainstTheModel) {
    kc::Family f = makeFamily();
    f.model = [](KernelKey, const kc::Call &c) -> uint64_t {
        xorPortable(c.buf[0].data, c.buf[0].pitch, c.buf[1].data, c.buf[1].pitch);
        return 0;
    };
    EXPECT_EQ(kc::checkRow(f, f.rows[0]).status, kc::CheckResult::Passed);
    const kc::Row &bad = f.add(kernelKey(W, H, 16, 0), xorBadAtMax, kc::Isa::None);
    const kc::CheckResult r = kc::checkRow(f, bad);
    EXPECT_EQ(r.status, kc::CheckResult::Failed);
    EXPECT_NE(r.message.find("model"), std::string::npos) << r.message;
}

TEST(KernelcheckHarness, SameSeedSameVerdict) {
    // A fault seen only on some random data shows up the same way twice.
    kc::Family f = makeFamily();
    const kc::Row &row = f.add(kernelKey(W, H, 8, 1), xorBadAtMax, kc::Isa::Sse2);
    kc::setSeed(777);
    const std::string first = kc::checkRow(f, row).message;
    kc::setSeed(777);
    EXPECT_EQ(kc::checkRow(f, row).message, first);
    EXPECT_NE(first.find("seed 777"), std::string::npos) << first;
}

} // namespace
