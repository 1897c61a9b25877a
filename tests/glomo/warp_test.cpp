// The six warp kernels: each against a sample-by-sample model of the
// resampling rules on random transforms of every path, the edge cases that
// show a rule, and planes too small or transforms too wild for the rules to
// stay inside the plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "glomo/warp.h"

namespace qn {
namespace {

// The order matters: kernelOf adds the enumerator's value to an index into warpKernelTable, so a
// reordering here would pair each model with another kernel.
enum class Kind { Nearest, Bilinear, Bicubic };
const char *kindName(Kind k) { return k == Kind::Nearest ? "nearest" : k == Kind::Bilinear ? "bilinear" : "bicubic"; }

// A plane of exactly width x height samples with no padding, so that a read
// past either end is one past the allocation (and ASan sees it).
struct TestPlane {
    int w, h, bytes;
    std::vector<uint8_t> data;
    // The product starts from size_t so that it is not formed in int, and the vector starts out
    // all zero.
    TestPlane(int w_, int h_, int bytes_) : w(w_), h(h_), bytes(bytes_), data(size_t(w_) * h_ * bytes_) {}
    int pitch() const { return w * bytes; }
    // Samples come back widened to a non-negative int, which leaves -1 free as the model's "no
    // sample" answer. Nothing is range-checked here, so callers test the row and column first.
    int get(int r, int c) const {
        if (bytes == 1)
            return data[size_t(r) * w + c];
        // The bytes are copied rather than read through a uint16_t pointer, because the storage is
        // a byte vector that holds no uint16_t objects.
        uint16_t v;
        std::memcpy(&v, &data[(size_t(r) * w + c) * 2], 2);
        return v;
    }
    void set(int r, int c, int v) {
        if (bytes == 1) {
            data[size_t(r) * w + c] = uint8_t(v);
        } else {
            const uint16_t s = uint16_t(v);
            std::memcpy(&data[(size_t(r) * w + c) * 2], &s, 2);
        }
    }
};

// ---- the model: every destination sample on its own ----

using I64 = int64_t;
// The magnitude, 2^40, lies beyond the 1e12 clamp used below and still leaves ample room in 64
// bits for adding a column index or reflecting about an edge.
constexpr I64 kOut = I64(1) << 40; // stands for positions too far out (or not numbers)

// The clamp comes before the conversion because converting a double outside the range of int64_t
// is undefined. Infinities of either sign and NaN all map to -kOut, which stays outside even after
// reflection.
I64 floorOf(float v) { return std::isfinite(v) ? I64(std::clamp(std::floor(double(v)), -1e12, 1e12)) : -kOut; }
// Differs from floorOf between whole negative numbers: -0.1 gives 0 here and -1 there. The general
// nearest path depends on that difference.
I64 truncOf(float v) { return std::isfinite(v) ? I64(std::clamp(std::trunc(double(v)), -1e12, 1e12)) : -kOut; }

// Holds the source by reference, so the plane must outlive the model. It is filled by aggregate
// initialisation, so the field order is also the argument order at each construction.
struct Model {
    const TestPlane &src;
    MotionTransform t;
    int mirror, fill, blur, pixelMax;
    Kind kind;

    int w() const { return src.w; }
    int h() const { return src.h; }
    bool inside(I64 r, I64 c) const { return r >= 0 && r < h() && c >= 0 && c < w(); }
    int at(I64 r, I64 c) const { return src.get(int(r), int(c)); }

    // Reflects about the centre of the edge row, which is therefore not repeated: with h = 10, row
    // -1 becomes 1 and row 10 becomes 8. The tests run in sequence, so with both flags row -12
    // becomes 12 and then 6. The result can still be outside, and callers check it again.
    I64 reflectRow(I64 r) const {
        if (r < 0 && (mirror & MirrorTop))
            r = -r;
        if (r >= h() && (mirror & MirrorBottom))
            r = 2 * I64(h()) - 2 - r;
        return r;
    }
    // Run of a reflected column in row r, or -1 when it stays outside.
    int run(I64 r, I64 c, I64 runLimit, bool withRuns) const {
        // Unlike generalEdge, a column is reflected at one side at most: with w = 10, column -12
        // stays outside here even when both sides mirror.
        if (c < 0) {
            if (!(mirror & MirrorLeft) || -c >= w())
                return -1;
            if (!withRuns || blur == 0)
                return at(r, -c);
            // The run ends at the reflected column and is cut so that it begins no lower than
            // column 1. With blur 2, c = -3 averages columns 2 and 3, while c = -1 takes column 1
            // alone.
            const I64 n = std::min<I64>(blur, -c);
            I64 sum = 0;
            for (I64 k = -c - n + 1; k <= -c; k++)
                sum += at(r, k);
            return int(sum / n);
        }
        // Column w lands on w - 2. Column w - 1, which the bilinear path also sends here, lands on
        // itself.
        const I64 m = 2 * I64(w()) - 2 - c;
        if (!(mirror & MirrorRight) || m < 0)
            return -1;
        if (!withRuns || blur == 0)
            return at(r, m);
        // The run starts at the reflected column and goes right, so runLimit must keep it inside
        // the row. A limit of c - w + 1 ends it at column w - 2 at the latest, and c - w + 2 at
        // column w - 1. The callers that pass 0 also turn runs off, so the division below does not
        // see a zero count.
        const I64 n = std::min<I64>(blur, runLimit);
        I64 sum = 0;
        for (I64 k = m; k < m + n; k++)
            sum += at(r, k);
        return int(sum / n);
    }
    // Takes one sample without blur, whatever the blur setting. Left and right reflections are
    // applied in turn, so a column thrown past the right edge by the first can come back through
    // the second.
    int generalEdge(I64 r, I64 c) const {
        r = reflectRow(r);
        if (c < 0 && (mirror & MirrorLeft))
            c = -c;
        if (c >= w() && (mirror & MirrorRight))
            c = 2 * I64(w()) - 2 - c;
        return inside(r, c) ? at(r, c) : -1;
    }
    int clampPix(I64 v) const { return int(std::clamp<I64>(v, 0, pixelMax)); }
    // Weights of the four taps at phase t of 256, scaled so that 2048 stands for one. At t = 128
    // they are -256, 1280, 1280 and -256, which add up to 2048. The divisions truncate toward
    // zero, so the grouping of each formula is part of the expected result.
    static int cubicWeight(int t, int k) {
        // A position just below a whole number, such as -1e-8f, has a float fraction that rounds
        // to exactly 1, so t can reach 256. The full weight then falls on the next sample.
        if (t == 256)
            return k == 2 ? 2048 : 0;
        switch (k) {
        case 0: return -(t * (256 - t) * (256 - t)) / 8192;
        case 1: return (16777216 - t * t * (512 - t)) / 8192;
        case 2: return t * (65536 + 256 * t - t * t) / 8192;
        default: return -((256 - t) * t * t) / 8192;
        }
    }
    // Needs columns c - 1 to c + 2 and rows r - 1 to r + 2 inside the plane; callers check this.
    // Each row is filtered first and the four results are then combined vertically.
    int cubicSep(I64 r, I64 c, int px, int py) const {
        I64 acc = 0;
        for (int p = 0; p < 4; p++) {
            int32_t inner = 0;
            for (int q = 0; q < 4; q++)
                inner += at(r - 1 + p, c - 1 + q) * cubicWeight(px, q);
            // The sum is 64 bits wide because a full-scale 16-bit sample times 2048 * 2048 exceeds
            // 32 bits. That product is 2^22, hence the final shift, which adds no rounding term.
            acc += I64(cubicWeight(py, p)) * inner;
        }
        return clampPix(acc >> 22);
    }

    // The comparisons are exact: a shear of 1e-7f is enough to leave the axis-aligned paths. A NaN
    // scale with zero shears counts as separable, while a NaN shear goes to the general path.
    bool translation() const { return t.dxy == 0 && t.dyx == 0 && t.dxx == 1 && t.dyy == 1; }
    bool separable() const { return t.dxy == 0 && t.dyx == 0 && !translation(); }

    // -1: the sample keeps the fill rule.
    int sample(int i, int j) const {
        if (!translation() && !separable())
            return general(i, j);
        const bool tr = translation();
        // The nearest sample forms dxc + dxx*j in one fused multiply-add, the
        // interpolating kernels as a rounded product and a rounded sum.
        const bool fused = kind == Kind::Nearest;
        // For a translation, px is the bare offset and the column index is added later as an
        // integer, so each column shares one phase. The row position does include i before its
        // floor is taken.
        const float px = tr ? t.dxc : fused ? std::fma(t.dxx, float(j), t.dxc) : t.dxc + t.dxx * float(j);
        const float py = tr ? float(i) + t.dyc : fused ? std::fma(t.dyy, float(i), t.dyc) : t.dyc + t.dyy * float(i);
        if (kind == Kind::Nearest) {
            const I64 c = tr ? j + floorOf(t.dxc + 0.5f) : floorOf(px + 0.5f);
            // Rounding happens before reflection, so a half-way position is decided by where it
            // lay outside the plane.
            const I64 r = reflectRow(floorOf(py + 0.5f));
            if (r < 0 || r >= h())
                return -1;
            if (c >= 0 && c < w())
                return at(r, c);
            return run(r, c, c - w() + 1, true);
        }
        const I64 c0 = floorOf(px), r0 = floorOf(py);
        const I64 c = tr ? j + c0 : c0;
        // The fractions come from the position before reflection. A mirrored row therefore still
        // blends row r with r + 1 using the original vertical phase.
        const float fracX = px - float(c0), fracY = py - float(r0);
        const I64 r = reflectRow(r0);
        if (r < 0 || r >= h())
            return -1;
        if (kind == Kind::Bilinear) {
            // Phases are truncated to 32 steps, so the four products below have weights adding up
            // to 32 * 32 = 1024, which the shift by 10 removes.
            const int fx = int(32.0f * fracX), fy = int(32.0f * fracY);
            if (r <= h() - 2) {
                if (c >= 0 && c <= w() - 2)
                    return ((32 - fx) * (32 - fy) * at(r, c) + fx * (32 - fy) * at(r, c + 1) +
                            (32 - fx) * fy * at(r + 1, c) + fx * fy * at(r + 1, c + 1)) >> 10;
                // Column w - 1 also arrives here, since it has no right neighbour to blend with.
                // With right mirroring it reflects onto itself with a run of one; otherwise it
                // keeps the fill rule.
                return run(r, c, c - w() + 2, true);
            }
            // The last row has no row below, so samples are copied without horizontal blending
            // either. Columns outside it are mirrored for translations, while scaled transforms
            // leave them to the fill rule.
            if (c >= 0 && c < w())
                return at(r, c);
            return tr ? run(r, c, 0, false) : -1;
        }
        const int fx = int(256.0f * fracX), fy = int(256.0f * fracY);
        // On the last row a scaled transform averages the sample with the one above, and a
        // translation copies it. The max keeps a plane of one row averaging with itself.
        if (r == h() - 1) {
            if (c >= 0 && c < w())
                return tr ? at(r, c) : (at(r, c) + at(std::max<I64>(r - 1, 0), c)) >> 1;
            return run(r, c, 0, false);
        }
        // These rows lack a tap above or a second one below, so the four-tap filter gives way to a
        // bilinear blend in double. For translations the vertical fraction comes from dyc alone,
        // as adding i in float first could round it differently.
        if (r == 0 || r == h() - 2) {
            const double bx = fracX, by = tr ? double(t.dyc - std::floor(t.dyc)) : double(fracY);
            if (c == w() - 1)
                return at(r, c);
            if (c >= 0 && c <= w() - 2)
                return clampPix(I64((1 - by) * ((1 - bx) * at(r, c) + bx * at(r, c + 1)) +
                                    by * ((1 - bx) * at(r + 1, c) + bx * at(r + 1, c + 1))));
            return run(r, c, 0, false);
        }
        // Four taps need columns c - 1 to c + 2, which holds for c from 1 to w - 3. A plane
        // narrower than four samples has no such column.
        if (c >= 1 && c <= w() - 3) {
            if (!tr)
                return cubicSep(r, c, fx, fy);
            // Translations use products of two weights, each cut back to a scale of 2048 by
            // truncation, and add half a unit (1024) before the shift by 11. The separable path
            // does neither, so the same phases can give slightly different samples on the two
            // paths.
            I64 acc = 1024;
            for (int p = 0; p < 4; p++)
                for (int q = 0; q < 4; q++)
                    acc += at(r - 1 + p, c - 1 + q) * ((cubicWeight(fy, p) * cubicWeight(fx, q)) / 2048);
            return clampPix(acc >> 11);
        }
        // Columns 0, w - 2 and w - 1 lack a full set of taps and copy the sample at the floor
        // position, ignoring the phase.
        if (c >= 0 && c < w())
            return at(r, c);
        return run(r, c, c - w() + 1, true);
    }

    int general(int i, int j) const {
        if (kind == Kind::Bicubic) {
            const float x = std::fma(t.dxy, float(i), std::fma(t.dxx, float(j), t.dxc));
            const float y = std::fma(t.dyy, float(i), std::fma(t.dyx, float(j), t.dyc));
            const I64 c = floorOf(x), r = floorOf(y);
            // The fractions are converted to integers after the bounds check has passed, so a NaN
            // or infinite position goes to generalEdge without such a conversion.
            if (c >= 1 && c <= w() - 3 && r >= 1 && r <= h() - 3)
                return cubicSep(r, c, int(256.0f * (x - float(c))), int(256.0f * (y - float(r))));
            return generalEdge(r, c);
        }
        // Running sums along the row.
        float x = std::fma(t.dxy, float(i), t.dxc), y = std::fma(t.dyy, float(i), t.dyc);
        // The additions are repeated one by one because each rounds to float and carries its error
        // to the next column. Computing dxx * j at once could land on another phase.
        for (int k = 0; k < j; k++) {
            x += t.dxx;
            y += t.dyx;
        }
        // Adding 0.5 and truncating sends -0.6 to column 0, where the floor of the axis-aligned
        // paths would send it to -1.
        if (kind == Kind::Nearest)
            return generalEdge(truncOf(y + 0.5f), truncOf(x + 0.5f));
        const I64 c = floorOf(x), r = floorOf(y);
        if (c >= 0 && c <= w() - 2 && r >= 0 && r <= h() - 2) {
            const int fx = int(32.0f * (x - float(c))), fy = int(32.0f * (y - float(r)));
            return ((at(r, c) * (32 - fx) + at(r, c + 1) * fx) * (32 - fy) +
                    (at(r + 1, c) * (32 - fx) + at(r + 1, c + 1) * fx) * fy) >> 10;
        }
        return generalEdge(r, c);
    }
};

// The table holds the three 8-bit kernels first and then the three 16-bit ones, so 16-bit bicubic
// is entry 3 + 2 = 5.
WarpPlaneKernel kernelOf(Kind k, int bytes) { return warpKernelTable[(bytes == 1 ? 0 : 3) + int(k)]; }

// Runs the kernel on a destination pre-filled with `old`, returns it.
TestPlane runKernel(Kind kind, const TestPlane &src, const MotionTransform &t, int mirror, int fill, int blur,
                    int pixelMax, int old = 77) {
    // The call below passes a single pitch, so the destination gets the same width and sample size
    // as the source.
    TestPlane dst(src.w, src.h, src.bytes);
    for (int r = 0; r < src.h; r++)
        for (int c = 0; c < src.w; c++)
            dst.set(r, c, old);
    // Allocated as int32_t so that the scratch memory is aligned for 32-bit use; warpWorkBytes
    // counts bytes, hence the division.
    std::vector<int32_t> work(warpWorkBytes(src.w) / 4);
    kernelOf(kind, src.bytes)(dst.data.data(), src.data.data(), src.pitch(), src.w, src.h, &t, mirror, fill,
                              work.data(), blur, pixelMax);
    return dst;
}

// "" when the kernel matches the model in every sample.
std::string compareWithModel(Kind kind, const TestPlane &src, const MotionTransform &t, int mirror, int fill,
                             int blur, int pixelMax) {
    // Has to be the value the destination is filled with before the call, because it is what a
    // negative fill is expected to leave behind.
    const int old = 77;
    TestPlane dst = runKernel(kind, src, t, mirror, fill, blur, pixelMax, old);
    const Model m{src, t, mirror, fill, blur, pixelMax, kind};
    for (int i = 0; i < src.h; i++)
        for (int j = 0; j < src.w; j++) {
            int want = m.sample(i, j);
            // A non-negative fill is cut to the sample width as the kernel is expected to store
            // it: 300 in an 8-bit plane would be 44.
            if (want < 0)
                want = fill >= 0 ? (src.bytes == 1 ? fill & 255 : fill & 65535) : old;
            // Stops at the first mismatch and returns the whole case as text, so that a failing
            // assertion shows enough to rebuild it.
            if (dst.get(i, j) != want)
                return std::string(kindName(kind)) + " " + std::to_string(src.bytes * 8) + "-bit " +
                       std::to_string(src.w) + "x" + std::to_string(src.h) + " at (" + std::to_string(j) + ", " +
                       std::to_string(i) + "): " + std::to_string(dst.get(i, j)) + ", model " +
                       std::to_string(want) + "; t = {" + std::to_string(t.dxc) + ", " + std::to_string(t.dxx) +
                       ", " + std::to_string(t.dxy) + ", " + std::to_string(t.dyc) + ", " + std::to_string(t.dyx) +
                       ", " + std::to_string(t.dyy) + "} mirror " + std::to_string(mirror) + " blur " +
                       std::to_string(blur) + " fill " + std::to_string(fill);
        }
    return "";
}

TestPlane noisePlane(int w, int h, int bytes, int pixelMax, std::mt19937 &rng) {
    TestPlane p(w, h, bytes);
    std::uniform_int_distribution<int> d(0, pixelMax);
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++)
            p.set(r, c, d(rng));
    return p;
}

// Path 0 gives a translation, 1 an axis-aligned scale, and any other value a zoom with rotation
// corrected for pixel aspect. The braces fix left-to-right evaluation, so the draws from rng keep
// their order. Shifts reach 0.3 * (w + h), 18 samples for 37 x 23, to bring the edges into play.
MotionTransform randomTransform(int path, int w, int h, std::mt19937 &rng) {
    std::uniform_real_distribution<float> shift(-0.3f * float(w + h), 0.3f * float(w + h));
    std::uniform_real_distribution<float> scale(0.8f, 1.25f), angle(-0.2f, 0.2f), aspect(0.5f, 2.0f);
    if (path == 0)
        return {shift(rng), 1.0f, 0.0f, shift(rng), 0.0f, 1.0f};
    if (path == 1)
        return {shift(rng), scale(rng), 0.0f, shift(rng), 0.0f, scale(rng)};
    const float z = scale(rng), a = angle(rng), asp = aspect(rng);
    return {shift(rng), z * std::cos(a), -z * std::sin(a) / asp, shift(rng), z * std::sin(a) * asp, z * std::cos(a)};
}

TEST(Warp, KernelsMatchTheModelOnEveryPath) {
    std::mt19937 rng(17);
    // Several sizes are too small for a four-tap interior, which needs at least four samples each
    // way, so there bicubic consists of edge rules alone.
    struct Size {
        int w, h;
    } sizes[] = {{37, 23}, {64, 9}, {5, 4}, {3, 3}, {2, 2}, {1, 7}, {9, 1}, {1, 1}, {2, 5}};
    for (int bytes : {1, 2})
        for (Kind kind : {Kind::Nearest, Kind::Bilinear, Kind::Bicubic})
            for (const Size &sz : sizes)
                for (int path = 0; path < 3; path++)
                    for (int rep = 0; rep < 6; rep++) {
                        // Odd repetitions use a 10-bit range in two-byte samples, where the clamp
                        // limit lies below what the storage can hold.
                        const int pixelMax = bytes == 1 ? 255 : (rep & 1 ? 1023 : 65535);
                        TestPlane src = noisePlane(sz.w, sz.h, bytes, pixelMax, rng);
                        const MotionTransform t = randomTransform(path, sz.w, sz.h, rng);
                        // The product makes blur 0, 1, 2, 3, 4 or 6, so single samples and runs,
                        // including runs longer than the small planes, both occur.
                        const int mirror = int(rng() % 16), blur = int(rng() % 4) * int(rng() % 3);
                        const int fill = rep == 5 ? -1 : int(rng() % (pixelMax + 1));
                        const std::string diff = compareWithModel(kind, src, t, mirror, fill, blur, pixelMax);
                        ASSERT_EQ(diff, "");
                    }
}

// Phases that fall on and next to whole samples, where the floor, the
// truncation and the rounding of the nearest sample part ways.
TEST(Warp, KernelsMatchTheModelAtPhaseBoundaries) {
    std::mt19937 rng(3);
    // For example, -0.6f + 0.5f is about -0.1, which floors to -1 but truncates to 0.
    const float offsets[] = {0.0f, 0.5f, -0.5f, 1e-7f, -1e-7f, 0.999999f, -0.6f, -1.6f, -2.5f, 1.5f};
    for (int bytes : {1, 2})
        for (Kind kind : {Kind::Nearest, Kind::Bilinear, Kind::Bicubic}) {
            TestPlane src = noisePlane(12, 10, bytes, bytes == 1 ? 255 : 4095, rng);
            for (float ox : offsets)
                for (float oy : offsets)
                    for (const MotionTransform &t :
                         {MotionTransform{ox, 1.0f, 0.0f, oy, 0.0f, 1.0f}, MotionTransform{ox, 0.5f, 0.0f, oy, 0.0f, 2.0f},
                          MotionTransform{ox, 1.0f, 1e-7f, oy, -1e-7f, 1.0f}})
                        for (int mirror : {0, 15})
                            ASSERT_EQ(compareWithModel(kind, src, t, mirror, 9, 2, bytes == 1 ? 255 : 4095), "");
        }
}

// A scaled column whose position dxc + dxx*j falls on the other side of a
// phase step when the product is rounded before the sum than when the two are
// fused: here phase 16 of 32 (128 of 256), not 15 (127).
TEST(Warp, InterpolatingSeparablePositionsRoundTheProductFirst) {
    const float dxc = 10.663805f, dxx = 0.956896007f;
    const int j = 27;
    // The premise is checked first: the position is just under 36.5 and the two ways of computing
    // it must differ here, or the comparisons below could not tell them apart.
    ASSERT_EQ(std::floor(dxc + dxx * float(j)), 36.0f);
    ASSERT_EQ(int(32.0f * (dxc + dxx * float(j) - 36.0f)), 16);
    ASSERT_EQ(int(32.0f * (std::fma(dxx, float(j), dxc) - 36.0f)), 15);
    const MotionTransform t{dxc, dxx, 0.0f, 0.0f, 0.0f, 1.0f};
    for (int bytes : {1, 2}) {
        // With a step of 4 per column the phase shows in the result: phase 16 gives 146, while
        // phase 15 would give 145.875, truncated to 145. The largest value, 252, still fits in a
        // byte.
        TestPlane ramp(64, 8, bytes);
        for (int r = 0; r < ramp.h; r++)
            for (int c = 0; c < ramp.w; c++)
                ramp.set(r, c, 4 * c);
        // ((32 - 16) * 32 * 144 + 16 * 32 * 148) >> 10 on the ramp.
        EXPECT_EQ(runKernel(Kind::Bilinear, ramp, t, 0, 0, 0, 255).get(3, j), 146);
        std::mt19937 rng(9);
        TestPlane noise = noisePlane(64, 8, bytes, bytes == 1 ? 255 : 65535, rng);
        for (Kind kind : {Kind::Bilinear, Kind::Bicubic})
            EXPECT_EQ(compareWithModel(kind, noise, t, 0, 5, 0, bytes == 1 ? 255 : 65535), "");
    }
}

TEST(Warp, IdentityIsExactExceptTheBilinearLastColumn) {
    std::mt19937 rng(1);
    for (int bytes : {1, 2}) {
        TestPlane src = noisePlane(20, 11, bytes, bytes == 1 ? 255 : 65535, rng);
        for (Kind kind : {Kind::Nearest, Kind::Bicubic}) {
            TestPlane dst = runKernel(kind, src, kIdentityTransform, 0, 3, 0, bytes == 1 ? 255 : 65535);
            EXPECT_EQ(dst.data, src.data) << kindName(kind);
        }
        for (int mirror : {0, int(MirrorRight)}) {
            TestPlane dst = runKernel(Kind::Bilinear, src, kIdentityTransform, mirror, 3, 2, 255);
            for (int r = 0; r < src.h; r++)
                for (int c = 0; c < src.w; c++) {
                    // The last column has no right neighbour, so without mirroring it gets the
                    // fill, except in the last row, which is copied. With right mirroring it
                    // reflects onto itself, and the run of one makes blur 2 harmless.
                    const bool fillsLast = c == src.w - 1 && r < src.h - 1 && mirror == 0;
                    ASSERT_EQ(dst.get(r, c), fillsLast ? 3 : src.get(r, c)) << r << " " << c << " " << mirror;
                }
        }
    }
}

TEST(Warp, MirroredRightColumnsAndRuns) {
    TestPlane src(10, 3, 1);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 10; c++)
            src.set(r, c, 10 * c + r + 1);
    // Destination columns 7, 8 and 9 read columns 10, 11 and 12, which reflect to 8, 7 and 6.
    const MotionTransform t{3.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    const int w = 10;
    TestPlane single = runKernel(Kind::Nearest, src, t, MirrorRight, 0, 0, 255);
    for (int r = 0; r < 3; r++) {
        EXPECT_EQ(single.get(r, w - 3), src.get(r, w - 2));
        EXPECT_EQ(single.get(r, w - 2), src.get(r, w - 3));
        EXPECT_EQ(single.get(r, w - 1), src.get(r, w - 4));
    }
    // With blur 2 the column that reads c = w + 1 (destination w - 2) takes
    // the truncated mean of source columns w - 3 and w - 2.
    TestPlane runs = runKernel(Kind::Nearest, src, t, MirrorRight, 0, 2, 255);
    for (int r = 0; r < 3; r++) {
        // In row 0 the two columns hold 71 and 81, so the mean is 76.
        EXPECT_EQ(runs.get(r, w - 2), (src.get(r, w - 3) + src.get(r, w - 2)) / 2);
        EXPECT_EQ(runs.get(r, w - 3), src.get(r, w - 2)); // c = w: a run of one
    }
    // A transform just off the axes takes the general path: single samples.
    const MotionTransform tilted{3.0f, 1.0f, 1e-7f, 0.0f, 0.0f, 1.0f};
    TestPlane general = runKernel(Kind::Nearest, src, tilted, MirrorRight, 0, 2, 255);
    for (int r = 0; r < 3; r++)
        EXPECT_EQ(general.get(r, w - 2), src.get(r, w - 3));
}

TEST(Warp, NearestGeneralPathTruncatesTowardZero) {
    TestPlane src(6, 6, 1);
    for (int c = 0; c < 6; c++)
        for (int r = 0; r < 6; r++)
            src.set(r, c, 50 + c);
    // With the 0.5 added, -0.6 becomes about -0.1 and truncates to column 0, value 50. -1.6
    // becomes about -1.1 and truncates to -1, which is outside without mirroring and takes the
    // fill of 9.
    for (auto [dxc, want] : {std::pair{-0.6f, 50}, std::pair{-1.6f, 9}}) {
        const MotionTransform t{dxc, 1.0f, 1e-7f, 0.0f, 0.0f, 1.0f};
        TestPlane dst = runKernel(Kind::Nearest, src, t, 0, 9, 0, 255);
        EXPECT_EQ(dst.get(0, 0), want) << dxc;
    }
}

TEST(Warp, NegativeFillKeepsTheOldSamples) {
    std::mt19937 rng(2);
    for (int bytes : {1, 2})
        for (Kind kind : {Kind::Nearest, Kind::Bilinear, Kind::Bicubic})
            for (const MotionTransform &t : {MotionTransform{7.5f, 1.0f, 0.0f, -4.25f, 0.0f, 1.0f},
                                             MotionTransform{2.0f, 1.3f, 0.0f, -1.0f, 0.0f, 0.7f},
                                             MotionTransform{5.0f, 0.9f, 0.3f, -3.0f, -0.3f, 0.9f}}) {
                TestPlane src = noisePlane(16, 12, bytes, 255, rng);
                TestPlane dst = runKernel(kind, src, t, 0, -1, 0, 255, 201);
                const Model m{src, t, 0, -1, 0, 255, kind};
                int kept = 0;
                for (int i = 0; i < src.h; i++)
                    for (int j = 0; j < src.w; j++)
                        if (m.sample(i, j) < 0) {
                            ASSERT_EQ(dst.get(i, j), 201);
                            kept++;
                        }
                // Without this the test could pass with no outside sample ever compared.
                EXPECT_GT(kept, 0) << kindName(kind);
            }
}

TEST(Warp, BicubicStaysWithinTheSampleRange) {
    for (int bytes : {1, 2})
        for (int pixelMax : {255, 1023, 65535}) {
            // Pairs 8-bit storage with 255 and 16-bit storage with the two larger limits, leaving
            // three combinations.
            if ((bytes == 1) != (pixelMax == 255))
                continue;
            // A checkerboard of the extremes drives both negative lobes.
            TestPlane src(24, 24, bytes);
            for (int r = 0; r < 24; r++)
                for (int c = 0; c < 24; c++)
                    src.set(r, c, ((r / 2 + c / 2) & 1) ? pixelMax : 0);
            // The range gathers over the three transforms, one per path. In the 10-bit case an
            // unclamped -1 would be stored as 65535 and show up in hi.
            int lo = pixelMax, hi = 0;
            for (const MotionTransform &t : {MotionTransform{0.5f, 1.0f, 0.0f, 0.5f, 0.0f, 1.0f},
                                             MotionTransform{0.3f, 0.77f, 0.0f, 0.6f, 0.0f, 0.91f},
                                             MotionTransform{1.5f, 0.95f, 0.2f, 0.5f, -0.2f, 0.95f}}) {
                TestPlane dst = runKernel(Kind::Bicubic, src, t, 15, 0, 0, pixelMax);
                for (int r = 0; r < 24; r++)
                    for (int c = 0; c < 24; c++) {
                        lo = std::min(lo, dst.get(r, c));
                        hi = std::max(hi, dst.get(r, c));
                    }
            }
            EXPECT_EQ(lo, 0);
            EXPECT_EQ(hi, pixelMax); // reached, never exceeded (the samples would wrap)
            EXPECT_LE(hi, pixelMax);
        }
}

// Positions that are not numbers, infinite or far past the plane never reach
// an integer conversion: they count as outside (fill, or the old value).
TEST(Warp, WildPositionsCountAsOutside) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const MotionTransform wild[] = {
        {nan, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f},   {0.0f, 1.0f, 0.0f, nan, 0.0f, 1.0f},
        {inf, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f},   {0.0f, 1.0f, 0.0f, -inf, 0.0f, 1.0f},
        {1e30f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f, -3e9f, 0.0f, 1.0f},
        {0.0f, nan, 0.0f, 0.0f, 0.0f, 1.0f},   {0.0f, 1e20f, 0.0f, 0.0f, 0.0f, -1e20f},
        {0.0f, 1.0f, nan, 0.0f, nan, 1.0f},    {2e9f, 1.0f, 0.5f, -2e9f, -0.5f, 1.0f},
        {0.0f, inf, 1.0f, 0.0f, -1.0f, inf},   {5e8f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f},
    };
    std::mt19937 rng(4);
    for (int bytes : {1, 2})
        for (Kind kind : {Kind::Nearest, Kind::Bilinear, Kind::Bicubic}) {
            TestPlane src = noisePlane(9, 7, bytes, 255, rng);
            for (const MotionTransform &t : wild)
                for (int mirror : {0, 15})
                    for (int fill : {33, -1}) {
                        ASSERT_EQ(compareWithModel(kind, src, t, mirror, fill, 3, 255), "");
                        // Transforms that are wild in a scale or shear alone are left out, as part
                        // of the plane may still be hit: with scales of 1e20f and -1e20f, sample
                        // (0, 0) maps to itself.
                        if (std::isnan(t.dxc) || std::isnan(t.dyc) || std::fabs(t.dxc) > 1e8f ||
                            std::fabs(t.dyc) > 1e8f) {
                            // The whole plane lies outside.
                            TestPlane dst = runKernel(kind, src, t, mirror, fill, 3, 255, 201);
                            for (int r = 0; r < src.h; r++)
                                for (int c = 0; c < src.w; c++)
                                    ASSERT_EQ(dst.get(r, c), fill < 0 ? 201 : 33);
                        }
                    }
        }
}

TEST(Warp, EmptyPlaneWritesNothing) {
    std::vector<int32_t> work(warpWorkBytes(4) / 4);
    uint8_t dst[16], src[16] = {};
    // Both the fill passed below and the source samples are zero, so any write would replace the
    // pattern with a different byte.
    std::memset(dst, 0xAB, sizeof dst);
    for (const WarpPlaneKernel k : warpKernelTable) {
        k(dst, src, 4, 0, 4, &kIdentityTransform, 15, 0, work.data(), 0, 255);
        k(dst, src, 4, 4, 0, &kIdentityTransform, 15, 0, work.data(), 0, 255);
        // A negative width must count as empty too, rather than turn into a huge unsigned length.
        k(dst, src, 4, -3, 4, &kIdentityTransform, 15, 0, work.data(), 0, 255);
    }
    for (uint8_t v : dst)
        EXPECT_EQ(v, 0xAB);
}

} // namespace
} // namespace qn
