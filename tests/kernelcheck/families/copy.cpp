// Block copies: portable only, checked against a plain row copy.
#include "kernelcheck/kernelcheck.h"
#include "plugin/copy_kernels.h"

#include <cstring>
#include <string>

namespace {

using namespace qn;

// The key packs the width in samples from bit 16 up, the height in bits 8 to 15 and the bits per
// sample in the low byte. For 0x00100810 that is 16x8 at 16 bits: 16 * 2 = 32 bytes a row, 8 rows.
int rowBytes(uint32_t key) {
    return int(key >> 16) * int((key & 0xFF) / 8);
}
int rows(uint32_t key) {
    return int((key >> 8) & 0xFF);
}

kc::Shape shape(uint32_t key) {
    kc::Shape s;
    s.buffers.push_back(kc::out(kc::Elem::U8, rowBytes(key), rows(key)));
    s.buffers.push_back(kc::in(kc::Elem::U8, rowBytes(key), rows(key)));
    return s;
}

// The block size is not passed on, so each function must be paired with the key of its own size.
uint64_t run(kc::AnyFn fn, uint32_t, const kc::Call &c) {
    kc::kernelAs<CopyKernel>(fn)(c.buf[0].data, c.buf[0].pitch, c.buf[1].data, c.buf[1].pitch);
    return 0;
}

uint64_t model(uint32_t key, const kc::Call &c) {
    for (int y = 0; y < rows(key); y++)
        std::memcpy(c.buf[0].data + y * c.buf[0].pitch, c.buf[1].data + y * c.buf[1].pitch, rowBytes(key));
    return 0;
}

QN_KERNELCHECK_FAMILY(copy) {
    kc::Family f("copy", shape, run);
    f.model = model;
    for (const auto &e : g_copyKernelMap.entries()) {
        kc::Row &r = f.add(e.key, e.fn, kc::Isa::None);
        r.name = std::to_string(e.key >> 16) + "x" + std::to_string((e.key >> 8) & 0xFF) + "_" +
                 std::to_string(e.key & 0xFF) + "bit";
    }
    return f;
}

} // namespace
