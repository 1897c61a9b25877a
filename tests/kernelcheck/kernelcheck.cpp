// Kernel check harness: buffers, patterns, comparisons, registry.
#include "kernelcheck/kernelcheck.h"

#include "CPU/cpu.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>

namespace qn::kc {

// ---------------------------------------------------------------- basics

const char *isaName(Isa isa) {
    switch (isa) {
    case Isa::None: return "c";
    case Isa::Mmx: return "mmx";
    case Isa::Sse2: return "sse2";
    case Isa::Sse3: return "sse3";
    case Isa::Ssse3: return "ssse3";
    case Isa::Sse41: return "sse41";
    case Isa::Avx: return "avx";
    case Isa::Xop: return "xop";
    case Isa::Avx2: return "avx2";
    }
    return "?";
}

bool cpuHasIsa(Isa isa) {
    // Needed before __builtin_cpu_supports if this runs ahead of the static constructors;
    // repeating it does no harm.
    __builtin_cpu_init();
    switch (isa) {
    case Isa::None: return true;
    case Isa::Mmx: return __builtin_cpu_supports("mmx");
    case Isa::Sse2: return __builtin_cpu_supports("sse2");
    case Isa::Sse3: return __builtin_cpu_supports("sse3");
    case Isa::Ssse3: return __builtin_cpu_supports("ssse3");
    case Isa::Sse41: return __builtin_cpu_supports("sse4.1");
    case Isa::Avx: return __builtin_cpu_supports("avx");
    case Isa::Xop: return __builtin_cpu_supports("xop");
    case Isa::Avx2: return __builtin_cpu_supports("avx2");
    }
    // A value outside the enum counts as unsupported, so checkRow skips the row instead of running
    // it.
    return false;
}

int elemSize(Elem e) {
    switch (e) {
    case Elem::U8: return 1;
    case Elem::U16:
    case Elem::I16: return 2;
    case Elem::U32:
    case Elem::I32: return 4;
    }
    return 1;
}

int64_t elemMax(Elem e) {
    switch (e) {
    case Elem::U8: return 0xFF;
    case Elem::U16: return 0xFFFF;
    case Elem::I16: return 0x7FFF;
    case Elem::U32: return 0xFFFFFFFFll;
    case Elem::I32: return 0x7FFFFFFF;
    }
    return 0;
}

int64_t elemMin(Elem e) {
    switch (e) {
    case Elem::I16: return -0x8000;
    // Built in 64 bits on purpose: the literal 0x80000000 is unsigned, and negating it would give
    // +2147483648.
    case Elem::I32: return -0x7FFFFFFFll - 1;
    default: return 0;
    }
}

BufferSpec in(Elem e, int width, int height) {
    return in(e, width, height, elemMin(e), elemMax(e));
}

// Both bounds are inclusive, and the fixed patterns use them as their extreme values. Narrow the
// range for kernels that do not accept every value of the element type.
BufferSpec in(Elem e, int width, int height, int64_t minValue, int64_t maxValue) {
    BufferSpec s;
    s.role = Role::In;
    s.elem = e;
    s.width = width;
    s.height = height;
    s.minValue = minValue;
    s.maxValue = maxValue;
    return s;
}

// The range set by in() has no effect here, because fill leaves Out buffers at the canary value.
BufferSpec out(Elem e, int width, int height) {
    BufferSpec s = in(e, width, height);
    s.role = Role::Out;
    return s;
}

// An InOut buffer is filled like an input and also compared like an output, with a trailing guard.
BufferSpec inout(Elem e, int width, int height, int64_t minValue, int64_t maxValue) {
    BufferSpec s = in(e, width, height, minValue, maxValue);
    s.role = Role::InOut;
    return s;
}

// A refKey of 0 means the same size and bits with variant 0. Families whose variant holds more
// than the instruction set must pass their own key. The families set a better name through the
// returned reference before they add the next row.
Row &Family::add(KernelKey key, AnyFn fn, Isa isa, KernelKey refKey) {
    Row r;
    r.key = key;
    r.fn = fn;
    r.isa = isa;
    r.refKey = refKey ? refKey : kernelKeyWithVariant(key, 0);
    std::ostringstream n;
    n << kernelKeyWidth(key) << "x" << kernelKeyHeight(key) << "_" << kernelKeyBits(key) << "bit_v"
      << kernelKeyVariant(key) << "_" << isaName(isa);
    r.name = n.str();
    rows.push_back(std::move(r));
    return rows.back();
}

namespace {

// A function-local static exists from its first use, so families can register during static
// initialisation whatever the order of the translation units.
std::vector<Family (*)()> &makers() {
    static std::vector<Family (*)()> m;
    return m;
}

uint64_t g_seed = 0;
// Kept apart from the value because 0 is a valid seed.
bool g_seedSet = false;

// The splitmix64 step. It spreads small changes over all 64 bits, so neighbouring seeds do not
// start similar random sequences.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Depends on the order of the bytes as well as their values. The unsigned char keeps bytes above
// 127 from being sign-extended before the xor.
uint64_t hashName(const std::string &s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

} // namespace

// Stores only the pointer; the family is not built until families() is first called. The constant
// result lets a call serve as an initialiser.
bool registerFamily(Family (*make)()) {
    makers().push_back(make);
    return true;
}

// Built once, on the first call, so a family registered later is not seen. The list is never
// changed afterwards, which keeps pointers to its families and rows valid.
const std::vector<Family> &families() {
    static const std::vector<Family> all = [] {
        std::vector<Family> v;
        for (auto m : makers())
            v.push_back(m());
        return v;
    }();
    return all;
}

uint64_t seed() {
    return g_seed;
}

void setSeed(uint64_t s) {
    g_seed = s;
    g_seedSet = true;
}

// Takes the seed from the command line, else from the environment, else at random. Seed arguments
// are removed from argv so that later parsing does not meet them, and the last one wins.
void initSeed(int *argc, char **argv) {
    for (int i = 1; i < *argc; i++) {
        if (std::strncmp(argv[i], "--seed=", 7) == 0) {
            // Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal, so 010 is 8.
            // Text that is not a number gives 0.
            setSeed(std::strtoull(argv[i] + 7, nullptr, 0));
            for (int j = i; j + 1 < *argc; j++)
                argv[j] = argv[j + 1];
            (*argc)--;
            // The next argument has moved into this slot, so the index steps back to look at it
            // too.
            i--;
        }
    }
    if (!g_seedSet) {
        if (const char *e = std::getenv("QN_KERNELCHECK_SEED"))
            setSeed(std::strtoull(e, nullptr, 0));
        else
            setSeed(std::random_device{}());
    }
}

// Only rows without an instruction set qualify, and the first match wins. Null makes checkRow fail
// the row.
const Row *referenceRow(const Family &family, const Row &row) {
    for (const Row &r : family.rows)
        if (r.isa == Isa::None && r.key == row.refKey)
            return &r;
    return nullptr;
}

// ---------------------------------------------------------------- buffers

namespace {

constexpr uint8_t kCanary = 0xA5;
constexpr int kGuard = 64; // canary bytes before and after each block

// HighLow and LowHigh set whole buffers against each other by index parity, while the other
// patterns treat all buffers alike.
enum class Pattern { Random, Min, Max, Alternating, HighLow, LowHigh };
enum class Layout { Aligned, Unaligned, OddPitch };

const char *patternName(Pattern p) {
    switch (p) {
    case Pattern::Random: return "random";
    case Pattern::Min: return "all-min";
    case Pattern::Max: return "all-max";
    case Pattern::Alternating: return "alternating";
    case Pattern::HighLow: return "max-vs-min";
    case Pattern::LowHigh: return "min-vs-max";
    }
    return "?";
}

const char *layoutName(Layout l) {
    switch (l) {
    case Layout::Aligned: return "aligned";
    case Layout::Unaligned: return "unaligned";
    case Layout::OddPitch: return "odd-pitch";
    }
    return "?";
}

// One block inside its own allocation: guard, rows at the pitch, guard. For
// inputs without read slack the last row ends where the allocation ends, so
// a sanitizer build catches reads past the block.
struct BlockBuffer {
    std::unique_ptr<uint8_t[]> storage;
    // Counted from base, not from storage: it covers the guards and the block but not the bytes
    // spent on aligning base.
    size_t size = 0;
    uint8_t *base = nullptr; // 64-byte aligned start of the usable area
    uint8_t *block = nullptr;
    intptr_t pitch = 0;
    size_t rowBytes = 0;
    int height = 0;
};

// Copies through memcpy because the unaligned layouts put wider elements at odd places. Signed
// values keep their bit pattern: -1 as I16 is stored as 0xFFFF.
void setElem(uint8_t *p, Elem e, int64_t v) {
    switch (e) {
    case Elem::U8: *p = uint8_t(v); break;
    case Elem::U16:
    case Elem::I16: {
        const uint16_t x = uint16_t(v);
        std::memcpy(p, &x, 2);
        break;
    }
    case Elem::U32:
    case Elem::I32: {
        const uint32_t x = uint32_t(v);
        std::memcpy(p, &x, 4);
        break;
    }
    }
}

intptr_t pitchFor(const BufferSpec &s, Layout layout) {
    const intptr_t es = elemSize(s.elem);
    const intptr_t row = intptr_t(s.width) * es;
    // Packed blocks keep this pitch in every layout; only their start address moves.
    if (s.packed)
        return row;
    if (s.alignment > 1) {
        const intptr_t a = s.alignment;
        // Both results are multiples of the alignment: a row of 80 bytes with alignment 16 gets
        // pitch 80 when aligned and 96 otherwise.
        return (row + a - 1) / a * a + (layout == Layout::Aligned ? 0 : a);
    }
    switch (layout) {
    case Layout::Aligned:
    case Layout::Unaligned: return (row + 63) / 64 * 64;
    // Width 8 gives 9 elements and width 5 gives 7. For 16-bit samples the pitch is therefore an
    // even number of bytes: width 8 gives 18.
    case Layout::OddPitch: return row + es * (s.width % 2 ? 2 : 1); // an odd number of elements
    }
    return row;
}

intptr_t offsetFor(const BufferSpec &s, Layout layout) {
    // The offset is counted from a 64-byte boundary, so 0 keeps any required alignment that
    // divides 64.
    if (s.alignment > 1 || layout == Layout::Aligned)
        return 0;
    // An odd address for bytes; one element off a 16-byte boundary otherwise.
    return layout == Layout::Unaligned ? elemSize(s.elem) : 3 * elemSize(s.elem);
}

void allocate(BlockBuffer &b, const BufferSpec &s, Layout layout) {
    b.pitch = pitchFor(s, layout);
    b.rowBytes = size_t(s.width) * elemSize(s.elem);
    b.height = s.height;
    const intptr_t off = offsetFor(s, layout);
    // Inputs get only the slack they ask for after the last row. Out and InOut blocks need a full
    // trailing guard, since stores past the end are looked for there.
    const bool tight = s.role == Role::In;
    // The last row adds only its own bytes: pitch 64, height 3 and 37 bytes per row give 165.
    // Height 0 is handled apart so that height - 1 does not wrap around.
    const size_t blockSpan = s.height > 0 ? size_t(b.pitch) * (s.height - 1) + b.rowBytes : 0;
    const size_t tail = tight ? size_t(s.readSlack) : size_t(kGuard);
    const size_t usable = kGuard + off + blockSpan + tail;
    b.size = usable;
    b.storage.reset(new uint8_t[usable + 64]);
    uintptr_t p = reinterpret_cast<uintptr_t>(b.storage.get());
    // Rounds up to the next multiple of 64, which skips at most 63 bytes; the extra 64 bytes of
    // the allocation cover that.
    b.base = reinterpret_cast<uint8_t *>((p + 63) & ~uintptr_t(63));
    b.block = b.base + kGuard + off;
    // Everything starts as canary, including the gaps between the end of a row and the next pitch,
    // so stores into row padding are noticed too.
    std::memset(b.storage.get(), kCanary, usable + 64);
}

// Takes an offset from base and needs a pitch above 0. With pitch 64 and rows of 37 bytes, byte 40
// of the block is padding and gives false, while byte 64 starts row 1 and gives true.
bool insideBlock(const BlockBuffer &b, size_t offset) {
    const size_t start = size_t(b.block - b.base);
    if (offset < start)
        return false;
    const size_t rel = offset - start;
    const size_t row = rel / size_t(b.pitch);
    return row < size_t(b.height) && rel % size_t(b.pitch) < b.rowBytes;
}

int64_t valueFor(const BufferSpec &s, Pattern p, int index, int x, int y, std::mt19937_64 &rng) {
    const int64_t lo = s.minValue, hi = s.maxValue;
    switch (p) {
    // The span is computed in 64 bits, so even the full 32-bit range (2^32 values) does not wrap
    // to a modulus of 0.
    case Pattern::Random: return lo + int64_t(rng() % uint64_t(hi - lo + 1));
    case Pattern::Min: return lo;
    case Pattern::Max: return hi;
    case Pattern::Alternating: return ((x + y) & 1) ? hi : lo;
    // Even buffers get the maximum and odd ones the minimum, which drives difference sums to their
    // peak: a 16x16 byte block reaches 256 * 255 = 65280.
    case Pattern::HighLow: return (index & 1) ? lo : hi;
    case Pattern::LowHigh: return (index & 1) ? hi : lo;
    }
    return lo;
}

void fill(BlockBuffer &b, const BufferSpec &s, Pattern p, int index, std::mt19937_64 &rng) {
    // Outputs keep their canary bytes, so an element the kernel fails to write stands out against
    // the reference unless the expected bytes are 0xA5 as well.
    if (s.role == Role::Out)
        return;
    const int es = elemSize(s.elem);
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++)
            setElem(b.block + y * b.pitch + x * es, s.elem, valueFor(s, p, index, x, y, rng));
}

// A set of buffers for one call, plus an identical copy for the other.
struct CaseBuffers {
    std::vector<BlockBuffer> bufs;
    // Its pointers lead into the storage of bufs, so a Call must stay with its own CaseBuffers.
    Call call;
};

void build(CaseBuffers &cb, const Shape &shape, Layout layout) {
    cb.bufs.resize(shape.buffers.size());
    cb.call.buf.resize(shape.buffers.size());
    for (size_t i = 0; i < shape.buffers.size(); i++) {
        allocate(cb.bufs[i], shape.buffers[i], layout);
        cb.call.buf[i].data = cb.bufs[i].block;
        cb.call.buf[i].pitch = cb.bufs[i].pitch;
    }
}

// Both sides must have been built from the same shape and layout, so that sizes and block offsets
// agree. The buffer pointers are deliberately not copied: the second call would otherwise work on
// the first call's memory.
void copyContents(CaseBuffers &dst, const CaseBuffers &src) {
    for (size_t i = 0; i < src.bufs.size(); i++)
        std::memcpy(dst.bufs[i].base, src.bufs[i].base, src.bufs[i].size);
    std::memcpy(dst.call.params, src.call.params, sizeof src.call.params);
    dst.call.extreme = src.call.extreme;
}

// The other layouts are worth running as soon as one buffer is neither packed nor aligned. A
// packed source with a plain reference still gets all three.
bool layoutApplies(const Shape &shape, Layout layout) {
    if (layout == Layout::Aligned)
        return true;
    for (const BufferSpec &s : shape.buffers)
        if (!s.packed && s.alignment <= 1)
            return true;
    return false;
}

std::string describeCase(Pattern p, Layout l, int round) {
    std::ostringstream o;
    o << patternName(p) << "/" << layoutName(l);
    if (p == Pattern::Random)
        o << " round " << round;
    return o.str();
}

// First difference between the outputs of two calls, or empty.
std::string compareOutputs(const Shape &shape, const CaseBuffers &a, const CaseBuffers &b, const char *aName,
                           const char *bName) {
    std::ostringstream o;
    for (size_t i = 0; i < shape.buffers.size(); i++) {
        const BufferSpec &s = shape.buffers[i];
        if (s.role == Role::In)
            continue;
        const BlockBuffer &x = a.bufs[i], &y = b.bufs[i];
        // Walks the guards and padding as well as the block. Stray stores are tested before
        // values, and the lowest offset with a problem is the one reported.
        for (size_t k = 0; k < x.size; k++) {
            const bool in = insideBlock(x, k);
            if (!in && x.base[k] != kCanary) {
                o << "buffer " << i << ": " << aName << " wrote outside the block at byte " << k << "";
                return o.str();
            }
            if (!in && y.base[k] != kCanary) {
                o << "buffer " << i << ": " << bName << " wrote outside the block at byte " << k << "";
                return o.str();
            }
            if (in && x.base[k] != y.base[k]) {
                const size_t rel = k - size_t(x.block - x.base);
                // Dividing by the element size names the element even when only its second byte
                // differs; the values printed are still single bytes.
                const size_t row = rel / size_t(x.pitch), col = (rel % size_t(x.pitch)) / size_t(elemSize(s.elem));
                o << "buffer " << i << " differs at element (" << col << ", " << row << "): byte " << int(x.base[k])
                  << " (" << aName << ") vs " << int(y.base[k]) << " (" << bName << ")";
                return o.str();
            }
        }
    }
    return {};
}

template <typename Body>
void forEachCase(const Shape &shape, std::mt19937_64 &rng, Body &&body) {
    const Pattern patterns[] = {Pattern::Random, Pattern::Min,     Pattern::Max,
                                Pattern::Alternating, Pattern::HighLow, Pattern::LowHigh};
    const Layout layouts[] = {Layout::Aligned, Layout::Unaligned, Layout::OddPitch};
    for (Layout l : layouts) {
        if (!layoutApplies(shape, l))
            continue;
        for (Pattern p : patterns) {
            // Six random rounds and five fixed patterns make 11 cases per layout, so 33 when all
            // three layouts apply.
            const int rounds = p == Pattern::Random ? 6 : 1;
            for (int r = 0; r < rounds; r++) {
                CaseBuffers cb;
                build(cb, shape, l);
                for (size_t i = 0; i < shape.buffers.size(); i++)
                    fill(cb.bufs[i], shape.buffers[i], p, int(i), rng);
                // Drawn for the fixed patterns too, so positions, depths and row ranges still vary
                // there. Another draw anywhere in this loop would change the data of all later
                // cases for a given seed.
                for (uint32_t &v : cb.call.params)
                    v = uint32_t(rng());
                cb.call.extreme = p != Pattern::Random;
                // A false result ends all remaining layouts and patterns, so a row reports only
                // its first failure.
                if (!body(cb, l, describeCase(p, l, r)))
                    return;
            }
        }
    }
}

uint64_t callRow(const Family &f, const Row &row, const Call &c) {
    const uint64_t r = f.run(row.fn, row.key, c);
    // MMX registers share the x87 register stack, so the state has to be cleared before later code
    // does x87 floating-point work.
    if (row.leavesMmxState)
        clearMmxState();
    return r;
}

} // namespace

// Runs the row on each case and compares it with the portable row, or with the family's model when
// the row is itself portable. Both the returned value and the output buffers have to agree.
CheckResult checkRow(const Family &family, const Row &row) {
    CheckResult res;
    // Checked before anything runs, since an unsupported instruction would end the whole process.
    if (!cpuHasIsa(row.isa)) {
        res.status = CheckResult::Skipped;
        res.message = std::string("skipped: this processor has no ") + isaName(row.isa);
        return res;
    }
    const Row *ref = row.isa == Isa::None ? nullptr : referenceRow(family, row);
    // A vector row without its portable partner fails even if the family has a model, so a wrong
    // reference key cannot go unnoticed.
    if (row.isa != Isa::None && !ref) {
        res.status = CheckResult::Failed;
        res.message = "no portable row to compare with";
        return res;
    }
    // The shape of the tested row also serves the reference call, so the portable kernel must be
    // able to work with these buffers.
    const Shape shape = family.shape(row.key);
    // Seeding from the row's name makes its data independent of which other rows run and in what
    // order. Renaming a row changes its random data.
    std::mt19937_64 rng(mix(seed() ^ hashName(family.name + "." + row.name)));
    std::ostringstream failure;
    forEachCase(shape, rng, [&](CaseBuffers &tested, Layout layout, const std::string &what) {
        CaseBuffers other;
        build(other, shape, layout);
        // Must come before the tested call, which overwrites its outputs and would otherwise spoil
        // the starting state of the reference.
        copyContents(other, tested);
        const uint64_t got = callRow(family, row, tested.call);
        uint64_t want = 0;
        const char *otherName = "reference";
        if (ref) {
            // The reference runs under its own key, so whatever its variant selects in the
            // family's run function is the portable choice.
            want = callRow(family, *ref, other.call);
            otherName = "portable";
        } else if (family.model) {
            // A model must write any output buffers itself, because they are compared below just
            // like those of a kernel.
            want = family.model(row.key, other.call);
            otherName = "model";
        } else {
            // Nothing to compare with: only the canaries can be checked.
            res.cases++;
            for (size_t i = 0; i < shape.buffers.size(); i++) {
                const BlockBuffer &x = tested.bufs[i];
                if (shape.buffers[i].role == Role::In)
                    continue;
                for (size_t k = 0; k < x.size; k++)
                    if (!insideBlock(x, k) && x.base[k] != kCanary) {
                        failure << what << ": buffer " << i << " written outside the block at byte " << k;
                        return false;
                    }
            }
            return true;
        }
        res.cases++;
        if (got != want) {
            failure << what << ": result " << got << " vs " << want << " (" << otherName << ")";
            return false;
        }
        const std::string d = compareOutputs(shape, tested, other, "kernel", otherName);
        if (!d.empty()) {
            failure << what << ": " << d;
            return false;
        }
        return true;
    });
    // Empty text means that every case passed, and the status then keeps its default. The seed in
    // the message allows a failing run to be repeated.
    const std::string f = failure.str();
    if (!f.empty()) {
        res.status = CheckResult::Failed;
        std::ostringstream m;
        m << family.name << " " << row.name << ": " << f << " (seed " << seed() << ")";
        res.message = m.str();
    }
    return res;
}

// ---------------------------------------------------------------- benchmark

struct BenchCase::Impl {
    // Not owned: the family and the row must outlive the BenchCase.
    const Family *family;
    const Row *row;
    CaseBuffers cb;
};

BenchCase::BenchCase(const Family &family, const Row &row) : impl_(new Impl) {
    impl_->family = &family;
    impl_->row = &row;
    const Shape shape = family.shape(row.key);
    // Same seeding and the same order of draws as checkRow, so with an equal seed the benchmark
    // runs on the data of that row's first check case.
    build(impl_->cb, shape, Layout::Aligned);
    std::mt19937_64 rng(mix(seed() ^ hashName(family.name + "." + row.name)));
    for (size_t i = 0; i < shape.buffers.size(); i++)
        fill(impl_->cb.bufs[i], shape.buffers[i], Pattern::Random, int(i), rng);
    for (uint32_t &v : impl_->cb.call.params)
        v = uint32_t(rng());
}

BenchCase::~BenchCase() {
    // Defined here because Impl is a complete type only in this source.
    delete impl_;
}

void BenchCase::runOnce() {
    // The buffers are not refilled between runs, so an InOut block goes on from what the previous
    // run left. Any clearing of MMX state is part of the measured call.
    callRow(*impl_->family, *impl_->row, impl_->cb.call);
}

} // namespace qn::kc
