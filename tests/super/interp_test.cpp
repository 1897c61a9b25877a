// Sub-sample interpolation: the half-sample rules, their short-row edges, the
// quarter phases, and every vector form against the portable one.
#include "CPU/cpu.h"
#include "model.h"
#include "super/super_interp.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using namespace qn;

// A row-major plane of samples with a pitch, written and read as ints.
struct Plane {
    // w and h count samples, while pitch counts bytes. buf is sized from pitch, so pitch has to
    // stay declared before buf for the initializers to run in the right order.
    int w, h, bytes, pitch;
    std::vector<uint8_t> buf;
    // slack is counted in samples and widens each row beyond the picture: width 5, slack 8 and two
    // bytes give a pitch of 26. The slack and 64 further bytes at the end hold the fill value, so
    // a kernel that writes outside its rectangle leaves a mark that tests can compare.
    Plane(int width, int height, int bytesPerSample, int slack = 8, uint8_t fill = 0xC3)
        : w(width), h(height), bytes(bytesPerSample), pitch((width + slack) * bytesPerSample),
          buf(size_t(pitch) * height + 64, fill) {}
    uint8_t *data() { return buf.data(); }
    // Rows are stepped in bytes and x in samples, hence the cast after the row address is found.
    // There is no bounds check; x from w up to the slack reads canary samples.
    int get(int x, int y) const {
        const uint8_t *r = buf.data() + size_t(y) * pitch;
        return bytes == 1 ? r[x] : reinterpret_cast<const uint16_t *>(r)[x];
    }
    // Keeps the low 8 or 16 bits of v. A two-byte plane does not limit v to the bit depth under
    // test, which lets a 10-bit plane hold 65535.
    void set(int x, int y, int v) {
        uint8_t *r = buf.data() + size_t(y) * pitch;
        if (bytes == 1)
            r[x] = uint8_t(v);
        else
            reinterpret_cast<uint16_t *>(r)[x] = uint16_t(v);
    }
    // Copies the w by h rectangle without slack, so the model sees plain ints and cannot depend on
    // pitch or sample size.
    model::Image image() const {
        model::Image m(w, h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                m.at(x, y) = get(x, y);
        return m;
    }
};

// The one-row plane gets the default slack, so a row of the same length built elsewhere with the
// same sample size has an equal pitch.
Plane rowPlane(const std::vector<int> &row, int bytes) {
    Plane p(int(row.size()), 1, bytes);
    for (size_t x = 0; x < row.size(); x++)
        p.set(int(x), 0, row[x]);
    return p;
}

// Runs the portable horizontal kernel on one row. The kernel takes a single pitch for source and
// destination, which works because both planes have the same width and slack. The last two
// arguments are the row range, here 0 to 1.
std::vector<int> horizontalOf(int sharp, const std::vector<int> &row, int bits) {
    const int bytes = bits > 8 ? 2 : 1;
    Plane src = rowPlane(row, bytes), dst(int(row.size()), 1, bytes);
    interpolationKernels(sharp, bytes, InterpForm::Portable)->horizontal(dst.data(), src.data(), src.pitch, src.w, 1,
                                                                         bits, 0, 1);
    std::vector<int> out(row.size());
    for (size_t x = 0; x < row.size(); x++)
        out[x] = dst.get(int(x), 0);
    return out;
}

// Output x lies halfway between inputs x and x + 1, and the last output copies the last input.
// Averages round up: {9, 4} gives (9 + 4 + 1) / 2 = 7, then the copied 4. At a step from 0 to 255
// the middle is 127.5, rounded to 128, and its neighbours must stay at 0 and 255, so overshoot of
// a longer filter would show.
TEST(SuperInterp, HalfSampleRowsAtStepEdges) {
    struct Case {
        int sharp, bits;
        std::vector<int> in, out;
    };
    // The 16-bit step needs sums wider than a sample: 0 + 65535 + 1 is already 65536, which halves
    // to 32768.
    const Case cases[] = {
        {2, 8, {0, 0, 0, 255, 255, 255, 255, 255}, {0, 0, 128, 255, 255, 255, 255, 255}},
        {2, 8, {255, 255, 255, 0, 0, 0, 0, 0}, {255, 255, 128, 0, 0, 0, 0, 0}},
        {1, 8, {0, 0, 255, 255, 255, 255}, {0, 128, 255, 255, 255, 255}},
        {2, 10, {0, 0, 0, 1023, 1023, 1023, 1023, 1023}, {0, 0, 512, 1023, 1023, 1023, 1023, 1023}},
        {2, 16, {0, 0, 0, 65535, 65535, 65535, 65535, 65535}, {0, 0, 32768, 65535, 65535, 65535, 65535, 65535}},
        // Short rows: only averages and the final copy.
        {2, 8, {10, 20, 40, 80, 160, 200}, {15, 30, 60, 120, 180, 200}},
        {1, 8, {10, 20, 40, 80}, {15, 30, 60, 80}},
        {2, 8, {9, 4}, {7, 4}},
        {2, 8, {9}, {9}},
        {1, 8, {9, 4, 1}, {7, 3, 1}},
        {0, 8, {9}, {9}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(horizontalOf(c.sharp, c.in, c.bits), c.out) << "sharp " << c.sharp << " bits " << c.bits;
}

// Source rows are 10 20 and 30 41. The last column has no right neighbour and the last row none
// below, so the missing direction drops out there, and the corner stays 41.
TEST(SuperInterp, BilinearTwoByTwo) {
    Plane src(2, 2, 1);
    const int v[4] = {10, 20, 30, 41};
    for (int i = 0; i < 4; i++)
        src.set(i % 2, i / 2, v[i]);
    const InterpolationKernels *k = interpolationKernels(0, 1, InterpForm::Portable);
    struct Member {
        HalfSampleKernel fn;
        std::vector<int> want;
    };
    // The diagonal sums four samples and rounds once: (10 + 20 + 30 + 41 + 2) / 4 = 25. Averaging
    // the rounded vertical results 20 and 31 would give 26, so this value tells the two methods
    // apart.
    const Member members[] = {{k->horizontal, {15, 20, 36, 41}}, {k->vertical, {20, 31, 30, 41}},
                              {k->diagonal, {25, 31, 36, 41}}};
    for (const auto &m : members) {
        Plane dst(2, 2, 1);
        m.fn(dst.data(), src.data(), src.pitch, 2, 2, 8, 0, 2);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(dst.get(i % 2, i / 2), m.want[i]) << "sample " << i;
    }
}

// Every member against the model on random planes of many sizes, including
// rows and columns too short for the long filters; the canary after each row
// and below the plane must survive.
TEST(SuperInterp, HalfSamplePlanesMatchTheModel) {
    // The first six sizes have at most six samples in either direction, where edge rules dominate;
    // the last four exceed that both ways and reach the inner filters.
    const int sizes[][2] = {{1, 1}, {2, 3}, {3, 2}, {4, 5}, {5, 4}, {6, 6}, {7, 9}, {9, 7}, {23, 11}, {70, 13}};
    for (int bits : {8, 10, 16})
        for (int sharp = 0; sharp <= 2; sharp++)
            for (const auto &sz : sizes) {
                const int bytes = bits > 8 ? 2 : 1;
                Plane src(sz[0], sz[1], bytes);
                // A fixed seed per bit depth, sharp and width makes a failure repeat with the same
                // samples.
                std::mt19937 rng(uint32_t(bits * 100 + sharp * 10 + sz[0]));
                for (int y = 0; y < sz[1]; y++)
                    for (int x = 0; x < sz[0]; x++)
                        src.set(x, y, int(rng() % (1u << bits)));
                const model::Image m = src.image();
                const InterpolationKernels *k = interpolationKernels(sharp, bytes, InterpForm::Portable);
                // Kinds 0, 1 and 2 are horizontal, vertical and diagonal, the numbering that
                // model::halfSample receives below.
                for (int kind = 0; kind < 3; kind++) {
                    SCOPED_TRACE(testing::Message() << "bits " << bits << " sharp " << sharp << " kind " << kind << " "
                                                    << sz[0] << "x" << sz[1]);
                    Plane dst(sz[0], sz[1], bytes);
                    if (kind == 0)
                        k->horizontal(dst.data(), src.data(), src.pitch, sz[0], sz[1], bits, 0, sz[1]);
                    else if (kind == 1)
                        k->vertical(dst.data(), src.data(), src.pitch, sz[0], sz[1], bits, 0, sz[1]);
                    else if (k->diagonal)
                        k->diagonal(dst.data(), src.data(), src.pitch, sz[0], sz[1], bits, 0, sz[1]);
                    else {
                        // A family without a diagonal kernel has a null pointer, and the sample is
                        // made in two passes: vertical into a temporary plane, then horizontal
                        // over that. Each pass rounds by itself, so swapping them could change
                        // results.
                        Plane v(sz[0], sz[1], bytes);
                        k->vertical(v.data(), src.data(), src.pitch, sz[0], sz[1], bits, 0, sz[1]);
                        k->horizontal(dst.data(), v.data(), v.pitch, sz[0], sz[1], bits, 0, sz[1]);
                    }
                    const model::Image want = model::halfSample(sharp, kind, m, (1 << bits) - 1);
                    for (int y = 0; y < sz[1]; y++) {
                        for (int x = 0; x < sz[0]; x++)
                            ASSERT_EQ(dst.get(x, y), want.at(x, y)) << "x " << x << " y " << y;
                        // Checks the slack bytes after the row. At 23 one-byte samples the pitch
                        // is 31, so bytes 23 to 30 must still hold the fill.
                        for (int b = sz[0] * bytes; b < dst.pitch; b++)
                            ASSERT_EQ(dst.buf[size_t(y) * dst.pitch + b], 0xC3) << "row " << y;
                    }
                }
            }
}

// Blocks that end at their last sample: reads or writes past them are caught
// by the address sanitizer builds, for every member and form.
TEST(SuperInterp, StaysInsideTightBlocks) {
    const bool avx2 = detectCpuFeatures() & CPU_FEATURE_AVX2;
    for (int bytes = 1; bytes <= 2; bytes++)
        for (int form = 0; form < 3; form++) {
            // Running AVX2 instructions on a processor without them would crash the whole test
            // program, so the form is left out there.
            if (form == int(InterpForm::Avx2) && !avx2)
                continue;
            for (int sharp = 0; sharp <= 2; sharp++) {
                const InterpolationKernels *k = interpolationKernels(sharp, bytes, InterpForm(form));
                const AveragePlanesKernel avg = averagePlanesKernel(bytes, InterpForm(form));
                for (int w : {1, 2, 3, 6, 17, 40, 70})
                    for (int h : {1, 2, 5, 6, 9}) {
                        // One spare sample per row makes pitch differ from width, but the last row
                        // gets none. For w = 3, h = 2 and two bytes, the pitch is 8 and the size 8
                        // + 6 = 14, so the allocation ends exactly with the last sample.
                        const int pitch = (w + 1) * bytes;
                        const size_t size = size_t(pitch) * (h - 1) + size_t(w) * bytes;
                        // Byte fills serve both sample sizes: two bytes of 90 form one flat sample
                        // whose bytes are equal, so checking one byte of it is enough.
                        std::vector<uint8_t> a(size, 90), b(size, 30), d(size, 0);
                        if (k) {
                            // The diagonal may be null and is then skipped. The kernels that exist
                            // overwrite d in turn, and the check after the loop sees the last
                            // result.
                            for (HalfSampleKernel fn : {k->horizontal, k->vertical, k->diagonal})
                                if (fn)
                                    fn(d.data(), a.data(), pitch, w, h, bytes == 1 ? 8 : 12, 0, h);
                            ASSERT_EQ(d[0], 90) << "sharp " << sharp << " form " << form << " " << w << "x" << h;
                        }
                        if (avg) {
                            // Averaging 90 and 30 gives 60 in each byte, with no carry between the
                            // bytes of a two-byte sample. Checking the final byte shows that the
                            // tail of the last row was written.
                            avg(d.data(), a.data(), b.data(), pitch, w, h);
                            ASSERT_EQ(d[size - 1], 60) << "form " << form << " " << w << "x" << h;
                        }
                    }
            }
        }
}

// Runs the vertical kernel of each family. A flat 77 must survive in the edge rows, the inner rows
// and the last row, which requires filter weights that sum to their divisor and rounding that adds
// no bias.
TEST(SuperInterp, FlatPlanesAreReproduced) {
    for (int sharp = 0; sharp <= 2; sharp++) {
        Plane src(20, 12, 1);
        for (int y = 0; y < 12; y++)
            for (int x = 0; x < 20; x++)
                src.set(x, y, 77);
        const InterpolationKernels *k = interpolationKernels(sharp, 1, InterpForm::Portable);
        Plane dst(20, 12, 1);
        k->vertical(dst.data(), src.data(), src.pitch, 20, 12, 8, 0, 12);
        for (int y = 0; y < 12; y++)
            for (int x = 0; x < 20; x++)
                ASSERT_EQ(dst.get(x, y), 77);
    }
}

// Vector forms against the portable one, at odd offsets and widths around
// the vector sizes, for every family and sample width (8, 10 and 16 bits,
// the 10-bit planes holding values above their maximum as well): each must
// keep to its rectangle.
TEST(SuperInterp, VectorFormsEqualPortable) {
    const InterpForm forms[] = {InterpForm::Sse2, InterpForm::Avx2};
    // Many widths sit one below, at or one above a multiple of 16, so loops end with a full
    // vector, a single leftover sample or a long tail. The smallest ones are narrower than one
    // vector.
    const int widths[] = {1, 2, 5, 15, 16, 17, 20, 21, 31, 32, 33, 36, 37, 47, 64, 65, 100};
    const int heights[] = {1, 2, 5, 6, 7, 11};
    for (InterpForm form : forms) {
        if (form == InterpForm::Avx2 && !(detectCpuFeatures() & CPU_FEATURE_AVX2)) {
            std::printf("AVX2 forms skipped: not supported here\n");
            continue;
        }
        for (int bits : {8, 10, 16}) {
            const int bytes = bits == 8 ? 1 : 2;
            const int maxValue = (1 << bits) - 1;
            for (int sharp = 0; sharp <= 2; sharp++)
                for (int w : widths)
                    for (int h : heights) {
                        // A slack of 3 samples leaves most rows unaligned and puts the canary
                        // close behind the picture, where a full-vector store at the row end would
                        // hit it.
                        Plane src(w, h, bytes, 3);
                        // The seed leaves out form and sharp, so the families and forms are
                        // compared on the same source plane.
                        std::mt19937 rng(uint32_t(w * 31 + h + bits * 1000));
                        for (int y = 0; y < h; y++)
                            for (int x = 0; x < w; x++) {
                                const uint32_t r = rng();
                                // About half the samples are random, a quarter are at the maximum
                                // and a quarter are 0. The frequent jumps between extremes push
                                // long filters past the range and exercise clamping.
                                src.set(x, y, (r & 1) ? int(rng() % (maxValue + 1)) : ((r & 2) ? maxValue : 0));
                            }
                        // Read as a signed 16-bit lane, 65535 is -1, so a vector form using signed
                        // arithmetic would part from the portable one here.
                        if (bits == 10)
                            src.set(w / 2, h / 2, 65535);
                        const InterpolationKernels *ref = interpolationKernels(sharp, bytes, InterpForm::Portable);
                        const InterpolationKernels *vec = interpolationKernels(sharp, bytes, form);
                        ASSERT_TRUE(vec);
                        const HalfSampleKernel pairs[][2] = {{ref->horizontal, vec->horizontal},
                                                             {ref->vertical, vec->vertical},
                                                             {ref->diagonal, vec->diagonal}};
                        for (const auto &pr : pairs) {
                            // A family must have or lack a diagonal in every form alike, or code
                            // that handles the null would behave differently by form.
                            ASSERT_EQ(!pr[0], !pr[1]);
                            if (!pr[0])
                                continue;
                            // The vector form in two row ranges, split anywhere, equals the
                            // portable one over the whole plane.
                            Plane a(w, h, bytes, 3), b(w, h, bytes, 3);
                            // The split runs from 0 to h inclusive, so either range can be empty.
                            // Both calls still receive the full h: rows at the seam need
                            // neighbours from across it, and the edge rules must follow the
                            // plane's border, not the range's.
                            const int split = int(rng() % uint32_t(h + 1));
                            pr[0](a.data(), src.data(), src.pitch, w, h, bits, 0, h);
                            pr[1](b.data(), src.data(), src.pitch, w, h, bits, 0, split);
                            pr[1](b.data(), src.data(), src.pitch, w, h, bits, split, h);
                            // Comparing whole buffers covers slack and tail bytes as well as
                            // samples, so a stray write fails the test even when the picture
                            // matches.
                            ASSERT_EQ(a.buf, b.buf) << "form " << int(form) << " bits " << bits << " sharp " << sharp
                                                    << " " << w << "x" << h << " split at " << split;
                        }
                        // Random bytes give two-byte samples over the full 16-bit range. The
                        // average takes no bit depth, so its forms must agree there too.
                        Plane src2(w, h, bytes, 3);
                        for (auto &byte : src2.buf)
                            byte = uint8_t(rng());
                        Plane a(w, h, bytes, 3), b(w, h, bytes, 3);
                        averagePlanesKernel(bytes, InterpForm::Portable)(a.data(), src.data(), src2.data(), src.pitch,
                                                                         w, h);
                        averagePlanesKernel(bytes, form)(b.data(), src.data(), src2.data(), src.pitch, w, h);
                        ASSERT_EQ(a.buf, b.buf) << "average, form " << int(form) << " bits " << bits << " " << w
                                                << "x" << h;
                    }
        }
    }
    // A sharp value outside 0 to 2 yields no table at all, for either sample size.
    EXPECT_EQ(interpolationKernels(3, 1, InterpForm::Sse2), nullptr);
    EXPECT_EQ(interpolationKernels(-1, 2, InterpForm::Avx2), nullptr);
}

// A level-0 plane refined in place: every phase equals the model's, and the
// quarter phases carry no zeros along the last column or row.
TEST(SuperInterp, RefinePlaneFillsEveryPhase) {
    struct Case {
        int pel, sharp, bits, opt;
    };
    // Both pel values, all three sharp values, both sample sizes and both opt settings occur,
    // though not in every combination.
    const Case cases[] = {{2, 0, 8, 1}, {2, 1, 8, 0}, {2, 2, 12, 0}, {4, 0, 8, 1},
                          {4, 2, 8, 1}, {4, 1, 16, 0}, {4, 2, 8, 0}, {4, 2, 10, 1}};
    const int w = 13, h = 7, hpad = 3, vpad = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "pel " << c.pel << " sharp " << c.sharp << " bits " << c.bits);
        const int bytes = c.bits > 8 ? 2 : 1;
        SuperPlane plane;
        superPlaneInit(&plane, w, h, c.pel, hpad, vpad, c.opt, c.bits);
        const int pitch = (plane.paddedWidth + 5) * bytes;
        // Holds pel * pel phases of the padded plane, one after another. For pel 2 at 8 bits that
        // is a pitch of 24 times 11 rows times 4 phases, 1056 bytes. Starting from zero makes a
        // sample that refinement leaves out visible.
        std::vector<uint8_t> buf(size_t(pitch) * plane.paddedHeight * c.pel * c.pel, 0);
        // Points subPlanes into the buffer, so it has to come before anything reads or writes a
        // phase.
        updatePlane(&plane, buf.data(), pitch);
        std::mt19937 rng(uint32_t(c.pel * 7 + c.sharp));
        model::Image pic(w, h);
        // The modulus is one less than the number of codes, so values run from 1 to the maximum: 1
        // to 255 at 8 bits.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                pic.at(x, y) = 1 + int(rng() % ((1u << c.bits) - 1));
        const model::Image padded = model::pad(pic, hpad, vpad);
        auto at = [&](int k, int x, int y) -> int {
            const uint8_t *r = plane.subPlanes[k] + size_t(y) * pitch;
            return bytes == 1 ? r[x] : reinterpret_cast<const uint16_t *>(r)[x];
        };
        // Writes phase 0 with its border already padded, because refinement interpolates over the
        // padded area and needs real samples there. The other phases stay zero until refinePlane.
        for (int y = 0; y < padded.h; y++)
            for (int x = 0; x < padded.w; x++) {
                uint8_t *r = plane.subPlanes[0] + size_t(y) * pitch;
                if (bytes == 1)
                    r[x] = uint8_t(padded.at(x, y));
                else
                    reinterpret_cast<uint16_t *>(r)[x] = uint16_t(padded.at(x, y));
            }
        refinePlane(&plane, c.sharp);
        EXPECT_EQ(plane.subpelReady, 1);
        // One image per phase, in the order of subPlanes.
        const auto want = model::phases(padded, c.pel, c.sharp, (1 << c.bits) - 1);
        for (int k = 0; k < c.pel * c.pel; k++)
            for (int y = 0; y < padded.h; y++)
                for (int x = 0; x < padded.w; x++) {
                    ASSERT_EQ(at(k, x, y), want[k].at(x, y)) << "phase " << k << " x " << x << " y " << y;
                    // Samples are at least 1, so bilinear phases can hold no 0.
                    if (c.sharp == 0) {
                        ASSERT_NE(at(k, x, y), 0) << "phase " << k << " x " << x << " y " << y;
                    }
                }
        superPlaneDeinit(&plane);
    }
}

// Each plane is 4x4 with a border of 1, so a phase takes 6 * 6 = 36 bytes and byte 36 is the first
// sample of phase 1. Phase 0 is flat 50 and the rest 0, so that byte reads 50 once refined and 0
// if the plane was passed over.
TEST(SuperInterp, RefineFrameSkipsReadyAndUnselectedPlanes) {
    SuperFrame frame;
    superFrameInit(&frame, 4, 4, 2, 1, 1, kModeAll, 0, 1, 1, 8);
    std::vector<uint8_t> bufs[3];
    uint8_t *bases[3];
    const int pitches[3] = {6, 6, 6};
    for (int p = 0; p < 3; p++) {
        bufs[p].assign(6 * 6 * 4, 0);
        std::fill(bufs[p].begin(), bufs[p].begin() + 36, uint8_t(50));
        bases[p] = bufs[p].data();
    }
    updateFrame(&frame, bases, pitches);
    // Set by hand without filling the phases, so any recomputation of this plane would replace the
    // 0 at byte 36.
    frame.planes[0]->subpelReady = 1;
    refineFrame(&frame, kPlaneY | kPlaneU, 2);
    EXPECT_EQ(bufs[0][36], 0);  // ready already: not recomputed
    EXPECT_EQ(bufs[1][36], 50); // refined
    EXPECT_EQ(bufs[2][36], 0);  // not selected
    EXPECT_EQ(frame.planes[2]->subpelReady, 0);
    superFrameDeinit(&frame);
}

} // namespace

namespace {

// The same level-0 plane refined with opt off, with SSE2 only and with AVX2:
// the processor's features change nothing but speed.
TEST(SuperInterp, RefineIsTheSameWithAndWithoutAvx2) {
    // The feature mask is global and shared with other tests, so it is put back at the end. The
    // check inside uses EXPECT, which carries on after a failure and lets the restore run.
    const uint32_t saved = qn::g_cpuFeatures;
    const bool avx2 = qn::detectCpuFeatures() & qn::CPU_FEATURE_AVX2;
    for (int pel : {2, 4})
        for (int sharp = 0; sharp <= 2; sharp++) {
            std::vector<std::vector<uint8_t>> results;
            struct Setting {
                int opt;
                uint32_t features;
            };
            // The first setting, with opt off, is the reference for the others. An empty feature
            // mask with opt on keeps AVX2 out even where the processor has it.
            std::vector<Setting> settings = {{0, 0}, {1, 0}};
            if (avx2)
                settings.push_back({1, qn::CPU_FEATURE_AVX2});
            for (const Setting &st : settings) {
                // Set before the plane is initialized and refined, so both steps see the same
                // features.
                qn::g_cpuFeatures = st.features;
                qn::SuperPlane plane;
                qn::superPlaneInit(&plane, 75, 21, pel, 9, 5, st.opt, 8);
                const int pitch = plane.paddedWidth + 3;
                std::vector<uint8_t> buf(size_t(pitch) * plane.paddedHeight * pel * pel, 0);
                qn::updatePlane(&plane, buf.data(), pitch);
                // Reseeding for each setting gives identical input, so differences in the result
                // can come only from the code path.
                std::mt19937 rng(11);
                // Fills phase 0 including its slack, 96 * 31 = 2976 bytes for the padded 93x31
                // plane. Half the bytes are random and the rest split between 0 and 255.
                for (int i = 0; i < pitch * plane.paddedHeight; i++)
                    buf[i] = uint8_t(rng() & 1 ? rng() : (rng() & 1) * 255);
                qn::refinePlane(&plane, sharp);
                // Keeps the whole buffer, so the later comparison covers all phases and the bytes
                // between rows.
                results.push_back(buf);
                qn::superPlaneDeinit(&plane);
            }
            for (size_t i = 1; i < results.size(); i++)
                EXPECT_EQ(results[i], results[0]) << "pel " << pel << " sharp " << sharp << " setting " << i;
        }
    qn::g_cpuFeatures = saved;
}

} // namespace
