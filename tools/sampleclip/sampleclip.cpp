// sampleclip: writes a clean and a noisy sample clip made here, for the main job.
//
// The picture is summed octaves of smooth value noise, a texture with detail at
// every scale, panning by a fraction of a sample each frame so that motion
// search has sub-sample work to do. The noisy version adds seeded Gaussian noise.
#include "y4m.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: sampleclip [options] CLEAN.y4m NOISY.y4m\n"
    "\n"
    "Writes an 8-bit YUV 4:2:0 clip of a panning texture and the same clip with\n"
    "Gaussian noise added.\n"
    "\n"
    "options:\n"
    "  --width N     frame width, even (default 640)\n"
    "  --height N    frame height, even (default 360)\n"
    "  --frames N    frame count (default 60)\n"
    "  --sigma X     standard deviation of the noise in 8-bit steps (default 8)\n"
    "  --seed N      seed of the texture and the noise (default 1)\n";

// Works in unsigned arithmetic, where overflow wraps, so negative coordinates are fine too. The
// same point and seed give the same value, which lets neighbouring cells agree on their shared
// corners.
uint32_t hash3(int32_t x, int32_t y, uint32_t seed) {
    uint32_t h = seed * 0x9e3779b9u;
    h ^= static_cast<uint32_t>(x) * 0x85ebca6bu;
    h = (h ^ (h >> 15)) * 0x2c1b3c6du;
    h ^= static_cast<uint32_t>(y) * 0xc2b2ae35u;
    h = (h ^ (h >> 13)) * 0x297a2d39u;
    return h ^ (h >> 16);
}

// Keeps the top 24 bits and divides by 2^24, so the result is in [0, 1) and exact in a double.
double lattice(int32_t x, int32_t y, uint32_t seed) { return (hash3(x, y, seed) >> 8) * (1.0 / 16777216.0); }

// Maps 0 to 0, 0.5 to 0.5 and 1 to 1, with zero slope and curvature at both ends, so no creases
// show at cell borders. For example, 0.25 gives about 0.104.
double smooth(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }

// Value noise in [0, 1): lattice values blended with a smooth step.
double valueNoise(double x, double y, uint32_t seed) {
    // floor rather than a plain cast, which would round negative coordinates toward zero and push
    // the fraction out of [0, 1).
    double fx = std::floor(x), fy = std::floor(y);
    auto ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
    double tx = smooth(x - fx), ty = smooth(y - fy);
    double a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed);
    double c = lattice(ix, iy + 1, seed), d = lattice(ix + 1, iy + 1, seed);
    double top = a + (b - a) * tx, bottom = c + (d - c) * tx;
    return top + (bottom - top) * ty;
}

// Octaves from a 96-sample period down to 3 samples, each half the amplitude
// of the one before; the result is in [0, 1).
double texture(double x, double y, uint32_t seed) {
    double sum = 0, norm = 0, amp = 1, scale = 1.0 / 96.0;
    for (int o = 0; o < 6; ++o) {
        // Each octave gets its own seed, so that the lattices do not repeat one another at points
        // they share.
        sum += amp * valueNoise(x * scale, y * scale, seed + static_cast<uint32_t>(o) * 101u);
        norm += amp;
        amp *= 0.6;
        scale *= 2.0;
    }
    // The weights 1, 0.6, 0.36 and so on add up to about 2.38; dividing by their sum brings the
    // result back to the range of a single octave.
    return sum / norm;
}

// Deterministic Gaussian numbers (Box-Muller on a 64-bit generator), the same
// on every platform.
struct Gauss {
    uint64_t state;
    bool haveSpare = false;
    double spare = 0;
    // Takes the top 53 bits of the state. The added half keeps the result above 0, so the
    // logarithm in next() stays finite.
    double uniform() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return ((state >> 11) + 0.5) * (1.0 / 9007199254740992.0);
    }
    // Each pair of uniform numbers yields two independent Gaussian values, one returned now and
    // the other kept for the next call. The radius is drawn before the angle; swapping the draws
    // would change the sequence for a given seed.
    double next() {
        if (haveSpare) {
            haveSpare = false;
            return spare;
        }
        double r = std::sqrt(-2.0 * std::log(uniform())), a = 6.283185307179586 * uniform();
        spare = r * std::sin(a);
        haveSpare = true;
        return r * std::cos(a);
    }
};

// The range is tested before rounding, so the cast only sees 0 to 255: -3.2 gives 0, 254.6 gives
// 255.
uint8_t clamp8(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

bool parseNumber(const char *s, double lo, double hi, double &out) {
    char *end = nullptr;
    double v = std::strtod(s, &end);
    // Rejects an empty string, trailing text such as "12x", and values out of range. The range
    // test is negated so that NaN, which fails every comparison, is refused too. out is left alone
    // on failure.
    if (!*s || *end || !(v >= lo && v <= hi))
        return false;
    out = v;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    double width = 640, height = 360, frames = 60, sigma = 8, seed = 1;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        double *target = a == "--width" ? &width : a == "--height" ? &height : a == "--frames" ? &frames
                       : a == "--sigma" ? &sigma : a == "--seed" ? &seed : nullptr;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (target) {
            // The seed's upper limit is the largest 32-bit value, so the later cast to uint32_t
            // cannot overflow.
            double hi = target == &sigma ? 100 : target == &seed ? 4294967295.0 : 16384;
            double lo = target == &sigma || target == &seed ? 0 : 1;
            if (i + 1 >= argc || !parseNumber(argv[i + 1], lo, hi, *target)) {
                std::fprintf(stderr, "sampleclip: %s needs a number from %g to %g\n", a.c_str(), lo, hi);
                return 2;
            }
            ++i;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "sampleclip: unknown option '%s'\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            // A lone "-" also ends up here and is taken as a file name.
            paths.push_back(a);
        }
    }
    // The remainder by 2 catches fractions as well as odd sizes: 641 leaves 1 and 640.5 leaves
    // 0.5. Even sizes let the 4:2:0 chroma planes be exactly half as wide and high.
    if (paths.size() != 2 || std::fmod(width, 2) != 0 || std::fmod(height, 2) != 0 || std::fmod(frames, 1) != 0) {
        std::fprintf(stderr, "sampleclip: needs CLEAN and NOISY paths, an even width and height and whole frames\n%s", kUsage);
        return 2;
    }

    qn::run::Y4mHeader h;
    h.width = static_cast<int>(width);
    h.height = static_cast<int>(height);
    h.fpsNum = 30;
    h.fpsDen = 1;
    h.interlace = 'p';
    h.aspectNum = 1;
    h.aspectDen = 1;
    h.layout = {false, 1, 1, 8};
    const std::string header = qn::run::y4mHeaderLine(h);

    std::FILE *clean = std::fopen(paths[0].c_str(), "wb");
    std::FILE *noisy = std::fopen(paths[1].c_str(), "wb");
    if (!clean || !noisy) {
        std::fprintf(stderr, "sampleclip: cannot open %s for writing\n", (!clean ? paths[0] : paths[1]).c_str());
        return 1;
    }
    bool ok = std::fwrite(header.data(), 1, header.size(), clean) == header.size() &&
              std::fwrite(header.data(), 1, header.size(), noisy) == header.size();

    auto s = static_cast<uint32_t>(seed);
    // One generator runs through all frames, planes and samples in loop order, so reordering the
    // loops changes the noise a seed produces.
    Gauss gauss{0x5eed0000ull + s};
    // A slow, slightly curving pan in samples per frame, never a whole number.
    const double vx = 0.61, vy = 0.27;
    std::vector<uint8_t> planes[3], noisyPlanes[3];
    for (int f = 0; f < static_cast<int>(frames) && ok; ++f) {
        // The horizontal speed grows by 0.008 samples with each frame. Frame 10 is offset by 6.1 +
        // 0.4 = 6.5 across and 2.7 down.
        double ox = vx * f + 0.004 * f * f, oy = vy * f;
        qn::run::Y4mPlaneView cleanView[3], noisyView[3];
        for (int p = 0; p < 3; ++p) {
            int pw = qn::run::y4mPlaneWidth(h, p), ph = qn::run::y4mPlaneHeight(h, p);
            double step = p == 0 ? 1.0 : 2.0;  // chroma samples sit two luma samples apart
            planes[p].resize(size_t(pw) * size_t(ph));
            noisyPlanes[p].resize(planes[p].size());
            for (int y = 0; y < ph; ++y) {
                for (int x = 0; x < pw; ++x) {
                    // Coordinates are in luma samples for all planes, so chroma pans along with
                    // luma: at frame 10, chroma column 10 looks up 20 + 6.5 = 26.5. Each chroma
                    // plane has its own seed and hence its own pattern.
                    double lx = x * step + ox, ly = y * step + oy;
                    // Summed octaves gather near the middle; stretch them to a full-contrast picture.
                    double v = p == 0 ? 125.5 + 219 * 1.9 * (texture(lx, ly, s) - 0.5)
                                      : 128 + 160 * (texture(lx, ly, s + 7919u * static_cast<uint32_t>(p)) - 0.5);
                    // Holds the clean picture to the nominal video range. A luma texture value of
                    // 0.7 gives about 208.7 and stays, while 0.8 gives about 250.3 and is cut to
                    // 235.
                    v = std::fmin(std::fmax(v, 16.0), p == 0 ? 235.0 : 240.0);
                    size_t i = size_t(y) * size_t(pw) + size_t(x);
                    planes[p][i] = clamp8(v);
                    // Noise goes on top of the rounded clean sample, so it is relative to what the
                    // clean file really holds. The result may leave the nominal range and is
                    // limited only to 0 to 255.
                    noisyPlanes[p][i] = clamp8(planes[p][i] + sigma * gauss.next());
                }
            }
            cleanView[p] = {planes[p].data(), pw};
            noisyView[p] = {noisyPlanes[p].data(), pw};
        }
        ok = qn::run::y4mWriteFrame(clean, h, cleanView) && qn::run::y4mWriteFrame(noisy, h, noisyView);
    }
    // The single & makes both fclose calls run even if the first fails. Their results count
    // because closing flushes buffered data, and a full disk may show up only then.
    ok = (std::fclose(clean) == 0) & (std::fclose(noisy) == 0) && ok;
    if (!ok) {
        std::fprintf(stderr, "sampleclip: write failed\n");
        return 1;
    }
    return 0;
}
