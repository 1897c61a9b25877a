// Kernel check harness: every vector form of a kernel family against the
// portable form of the same block size, on the same inputs.
//
// Adding a family (one file, tests/kernelcheck/families/<family>.cpp):
//
//     #include "kernelcheck/kernelcheck.h"
//     #include "plugin/overlap_add.h"
//     namespace {
//     using namespace qn;
//     // Which buffers a kernel of this key reads and writes, in call order.
//     kc::Shape shape(uint32_t key) {
//         const int w = kernelKeyWidth(key), h = kernelKeyHeight(key);
//         const bool wide = kernelKeyBits(key) == 16;
//         kc::Shape s;
//         s.buffers.push_back(kc::inout(wide ? kc::Elem::U32 : kc::Elem::U16, w, h, 0, 57000)); // accumulator
//         s.buffers.push_back(kc::in(wide ? kc::Elem::U16 : kc::Elem::U8, w, h));              // samples, full range
//         s.buffers.push_back(kc::in(kc::Elem::I16, w, h, 0, 2048));                           // window
//         return s;
//     }
//     // Calls the kernel on the harness's buffers; returns its result (0 if none).
//     uint64_t run(kc::AnyFn fn, uint32_t key, const kc::Call &c) {
//         const auto &b = c.buf;
//         kc::kernelAs<OverlapAddKernel>(fn)(b[0].data, b[0].pitch, b[1].data, b[1].pitch,
//                                           reinterpret_cast<const int16_t *>(b[2].data), b[2].pitch / 2);
//         return 0;
//     }
//     QN_KERNELCHECK_FAMILY(overlapadd) {
//         kc::Family f("overlapadd", shape, run);
//         // variant -> instruction set the row needs
//         f.addMap(g_overlapAddKernelMap, [](uint32_t v) { return v == 1 ? kc::Isa::Sse2 : kc::Isa::None; });
//         f.addMap(g_overlapAddKernelMapAvx2, kc::Isa::Avx2);
//         return f;
//     }
//     } // namespace
//
// That is all: the file is globbed into both the `kernelcheck` test executable
// and the `kernelbench` benchmark executable.
//
// What the harness does with each row that needs an instruction set:
// - finds the portable row (Isa::None) of the same key with variant 0, or the
//   key given with Family::add(..., refKey); a row without one fails;
// - skips (reported as skipped, never as passed) when this processor lacks the
//   instruction set;
// - runs both on identical inputs: random data (several rounds), all minimum,
//   all maximum, alternating minimum/maximum, and the buffers at opposite
//   extremes; each with aligned buffers and, unless a buffer is `packed` or
//   needs `alignment`, with unaligned addresses and odd pitches;
// - compares the results and every output buffer byte for byte, including the
//   canary bytes around and between the rows of each output block, which must
//   stay untouched.
// Rows with a portable form are checked against Family::model when the family
// gives one (an independent plain implementation in the test file).
//
// The seed is printed; set it with --seed=N (or QN_KERNELCHECK_SEED). Pick
// families or kernels with --family=sad --kernel=16x16 (or a --gtest_filter
// on kernelcheck_<family>.<row>).
// In the benchmark each row is timed beside its portable row.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "plugin/kernel_map.h"

namespace qn::kc {

using AnyFn = void (*)();

template <typename Fn>
AnyFn anyFn(Fn fn) {
    return reinterpret_cast<AnyFn>(fn);
}
template <typename Fn>
Fn kernelAs(AnyFn fn) {
    return reinterpret_cast<Fn>(fn);
}

enum class Isa : uint8_t { None, Mmx, Sse2, Sse3, Ssse3, Sse41, Avx, Xop, Avx2 };
const char *isaName(Isa isa);
// Whether the processor running the checks can execute the instruction set.
bool cpuHasIsa(Isa isa);

enum class Elem : uint8_t { U8, U16, I16, U32, I32 };
int elemSize(Elem e);

enum class Role : uint8_t { In, Out, InOut };

struct BufferSpec {
    Role role = Role::In;
    Elem elem = Elem::U8;
    int width = 0;  // elements per row
    int height = 0; // rows
    // Values the harness writes into an input block (In, and the starting
    // content of InOut). Out blocks start as canary bytes.
    int64_t minValue = 0;
    int64_t maxValue = 0;
    // The kernel reads rows back to back: pitch = width x element size.
    bool packed = false;
    // Address alignment the kernel needs, in bytes (1: none). When above 1
    // the pitch is a multiple of it too.
    int alignment = 1;
    // Bytes after the block that the kernel may read (not write).
    int readSlack = 0;
};

// Full value range of an element type.
int64_t elemMax(Elem e);
int64_t elemMin(Elem e);

BufferSpec in(Elem e, int width, int height);
BufferSpec in(Elem e, int width, int height, int64_t minValue, int64_t maxValue);
BufferSpec out(Elem e, int width, int height);
BufferSpec inout(Elem e, int width, int height, int64_t minValue, int64_t maxValue);

struct Shape {
    std::vector<BufferSpec> buffers; // in the order run() passes them
};

struct Buffer {
    uint8_t *data = nullptr; // the block's first element
    intptr_t pitch = 0;      // bytes between rows
};

struct Call {
    std::vector<Buffer> buf;     // one per BufferSpec, same order
    uint32_t params[8] = {};     // random values, equal for both calls of a case:
                                 // map them to the family's scalar arguments
    bool extreme = false;        // the data is an extreme pattern (params may go to their bounds)
};

struct Row {
    KernelKey key = 0;
    AnyFn fn = nullptr;
    Isa isa = Isa::None;
    KernelKey refKey = 0; // the portable row to compare with
    bool leavesMmxState = false;
    std::string name; // shown in test and benchmark names
};

using ShapeFn = std::function<Shape(KernelKey key)>;
using RunFn = std::function<uint64_t(AnyFn fn, KernelKey key, const Call &call)>;
using ModelFn = std::function<uint64_t(KernelKey key, const Call &call)>;

struct Family {
    std::string name;
    ShapeFn shape;
    RunFn run;
    ModelFn model; // optional
    std::vector<Row> rows;

    Family(std::string familyName, ShapeFn shapeFn, RunFn runFn)
        : name(std::move(familyName)), shape(std::move(shapeFn)), run(std::move(runFn)) {}

    // One row. refKey 0: the same key with variant 0.
    Row &add(KernelKey key, AnyFn fn, Isa isa, KernelKey refKey = 0);
    template <typename Fn>
    Row &add(KernelKey key, Fn fn, Isa isa, KernelKey refKey = 0) {
        return add(key, anyFn(fn), isa, refKey);
    }
    // Every entry of a map; the instruction set by variant, or one for all.
    template <typename Fn, typename IsaOf>
    void addMap(const KernelMap<Fn> &map, IsaOf isaOf) {
        for (const auto &e : map.entries()) {
            if constexpr (std::is_same_v<IsaOf, Isa>)
                add(e.key, anyFn(e.fn), isaOf);
            else
                add(e.key, anyFn(e.fn), isaOf(kernelKeyVariant(e.key)));
        }
    }
};

// Registration, normally through QN_KERNELCHECK_FAMILY.
bool registerFamily(Family (*make)());
const std::vector<Family> &families();

#define QN_KERNELCHECK_FAMILY(ident)                                                                           \
    ::qn::kc::Family qnKernelcheckMake_##ident();                                                              \
    [[maybe_unused]] const bool qnKernelcheckRegistered_##ident =                                              \
        ::qn::kc::registerFamily(&qnKernelcheckMake_##ident);                                                  \
    ::qn::kc::Family qnKernelcheckMake_##ident()

// ---- used by the two executables ----

uint64_t seed();
void setSeed(uint64_t s);
// Reads --seed=N (removing it from argv) or QN_KERNELCHECK_SEED; else random.
void initSeed(int *argc, char **argv);

struct CheckResult {
    enum Status { Passed, Failed, Skipped } status = Passed;
    std::string message;
    int cases = 0;
};

// All cases of one row against its portable row (or, for a portable row, the
// family model; a portable row of a family without a model passes trivially
// with 0 cases after a smoke call).
CheckResult checkRow(const Family &family, const Row &row);
// The portable row a row is compared with, or null.
const Row *referenceRow(const Family &family, const Row &row);

// Benchmark support: buffers filled once with random data, then the kernel
// called on them repeatedly.
class BenchCase {
public:
    BenchCase(const Family &family, const Row &row);
    ~BenchCase();
    BenchCase(const BenchCase &) = delete;
    BenchCase &operator=(const BenchCase &) = delete;
    void runOnce();

private:
    struct Impl;
    Impl *impl_;
};

} // namespace qn::kc
