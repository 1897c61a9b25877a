/*
 * Computes the expected contents of a super frame with plain integer images. superFrame chooses
 * the level count and frame size, then pads each source plane it fills, stacks the sub-sample
 * phases of the result, and below them stacks the coarser levels, each reduced from the padded
 * level before it. The phases start from half-sample planes, and quarter positions are averages of
 * those. Functions share no state and pass whole images along, so the order of rounding steps is
 * visible in the order of calls. Image samples go through Image::at, which throws on a position
 * outside the image.
 */
#include "model.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace qn::model {

int &Image::at(int x, int y) {
    // Checks both coordinates, since x == w would otherwise index the first sample of the next row
    // and go unnoticed.
    if (x < 0 || y < 0 || x >= w || y >= h)
        throw std::out_of_range("model image access");
    return v[size_t(y) * w + x];
}
// The cast only borrows the range check; the value is returned by copy, so a const image cannot be
// changed through it.
int Image::at(int x, int y) const { return const_cast<Image *>(this)->at(x, y); }

int levelSize(int size, int n, int ratio, int pad) {
    // In chroma units u: ceil(u / 2) with a padding of at least one unit, floor otherwise.
    int units = size / ratio;
    // Rounding is applied again at every step. Size 50 with ratio 2 is 25 units: with pad 2 two
    // levels give 13 and 7 units, so 26 and 14 samples, and with pad 0 they give 12 and 6, so 24
    // and 12.
    for (int i = 0; i < n; i++)
        units = pad >= ratio ? (units + 1) / 2 : units / 2;
    // Level 0 bypasses the unit arithmetic, which would drop the remainder of a size that is not a
    // multiple of the ratio.
    return n == 0 ? size : units * ratio;
}

// The picture needs at least one sample each way, because std::clamp requires an upper bound no
// lower than 0.
Image pad(const Image &picture, int hpad, int vpad) {
    Image out(picture.w + 2 * hpad, picture.h + 2 * vpad);
    for (int r = 0; r < out.h; r++)
        for (int c = 0; c < out.w; c++)
            out.at(c, r) = picture.at(std::clamp(c - hpad, 0, picture.w - 1), std::clamp(r - vpad, 0, picture.h - 1));
    return out;
}

// The one-dimensional reduction of 2n values to n.
static std::vector<int> reduceLine(int rfilter, const std::vector<int> &v) {
    const int n = int(v.size()) / 2;
    std::vector<int> r(n);
    for (int k = 0; k < n; k++) {
        const bool first = k == 0;
        const bool last = k == n - 1;
        // The first output is a plain pair average for each filter, as the longer ones would read
        // before the line. This test comes first, so it also covers n == 1, where the only output
        // is first and last at once.
        if (first) {
            r[k] = (v[0] + v[1] + 1) / 2;
        } else if (rfilter == 1) {
            // Reaches no further than 2k + 1, so the last output needs no rule of its own. For 10,
            // 20, 40, 80 the second output is (20 + 80 + 80 + 2) / 4 = 45.
            r[k] = (v[2 * k - 1] + 2 * v[2 * k] + v[2 * k + 1] + 2) / 4;
        } else if (last) {
            // The wider filters would read v[2n] and beyond here, so the last output falls back to
            // the pair average.
            r[k] = (v[2 * k] + v[2 * k + 1] + 1) / 2;
        } else if (rfilter == 2) {
            r[k] = (v[2 * k - 1] + 3 * (v[2 * k] + v[2 * k + 1]) + v[2 * k + 2] + 4) / 8;
        } else {
            // The six weights add up to div, 2 * (1 + 9 + 22) = 64 or 2 * (1 + 5 + 10) = 32, so a
            // constant line keeps its value. With first and last handled above, the reads from 2k
            // - 2 to 2k + 3 stay within the line.
            const int a = rfilter == 3 ? 9 : 5, b = rfilter == 3 ? 22 : 10, div = rfilter == 3 ? 64 : 32;
            r[k] = (v[2 * k - 2] + a * v[2 * k - 1] + b * v[2 * k] + b * v[2 * k + 1] + a * v[2 * k + 2] +
                    v[2 * k + 3] + div / 2) /
                   div;
        }
    }
    return r;
}

Image reduce(int rfilter, const Image &src, int hpad, int vpad, int width, int height) {
    Image out(width, height);
    // Filter 0 averages four samples with one rounding, which two passes would not reproduce. For
    // 0, 0 over 0, 1 this gives (1 + 2) / 4 = 0, while rounding columns and then the row gives 1.
    if (rfilter == 0) {
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                out.at(x, y) = (src.at(hpad + 2 * x, vpad + 2 * y) + src.at(hpad + 2 * x + 1, vpad + 2 * y) +
                                src.at(hpad + 2 * x, vpad + 2 * y + 1) + src.at(hpad + 2 * x + 1, vpad + 2 * y + 1) +
                                2) /
                               4;
        return out;
    }
    // The vertical pass runs first and keeps all 2 * width columns. Both passes round, so swapping
    // them could change results.
    Image mid(2 * width, height);
    for (int i = 0; i < 2 * width; i++) {
        std::vector<int> column(2 * height);
        // Reads exactly 2 * height rows from the picture's start. When the level size was rounded
        // up, the last one is padding: a picture 45 rows high reduces to 23 and reads 46. That is
        // why rounding up requires padding.
        for (int j = 0; j < 2 * height; j++)
            column[j] = src.at(hpad + i, vpad + j);
        const std::vector<int> r = reduceLine(rfilter, column);
        for (int y = 0; y < height; y++)
            mid.at(i, y) = r[y];
    }
    for (int y = 0; y < height; y++) {
        std::vector<int> row(2 * width);
        for (int i = 0; i < 2 * width; i++)
            row[i] = mid.at(i, y);
        const std::vector<int> r = reduceLine(rfilter, row);
        for (int x = 0; x < width; x++)
            out.at(x, y) = r[x];
    }
    return out;
}

// Floor division by a power of two for possibly negative sums.
static int floorDiv(int v, int d) { return v >= 0 ? v / d : -((-v + d - 1) / d); }

// Output t lies halfway between s[t] and s[t + 1]. The line keeps its length, so the last
// position, which has no right neighbour, copies its sample.
static std::vector<int> halfLine(int sharp, const std::vector<int> &s, int maxValue) {
    const int n = int(s.size());
    std::vector<int> out(n);
    for (int t = 0; t < n; t++) {
        if (t == n - 1) {
            out[t] = s[t];
            continue;
        }
        // Used for sharp 0, and near the ends of the line where the longer filters do not apply.
        const int average = (s[t] + s[t + 1] + 1) / 2;
        int value = average;
        // The range ends one position before the reads would force it to. With n = 8 the four taps
        // apply at t = 1 to 4, positions 0, 5 and 6 take the average, and 7 is a copy. The six
        // taps below apply only at 2 and 3.
        if (sharp == 1 && t >= 1 && t <= n - 4)
            value = floorDiv(-s[t - 1] + 9 * s[t] + 9 * s[t + 1] - s[t + 2] + 8, 16);
        if (sharp == 2 && t >= 2 && t <= n - 5)
            value = floorDiv(s[t - 2] - 5 * s[t - 1] + 20 * s[t] + 20 * s[t + 1] - 5 * s[t + 2] + s[t + 3] + 16, 32);
        // Negative weights can overshoot the sample range: 0, 255, 255, 0 gives 4598 / 16 = 287
        // with sharp 1, which is cut to 255 for 8 bits.
        out[t] = std::clamp(value, 0, maxValue);
    }
    return out;
}

static Image alongRows(int sharp, const Image &in, int maxValue) {
    Image out(in.w, in.h);
    for (int y = 0; y < in.h; y++) {
        std::vector<int> line(in.w);
        for (int x = 0; x < in.w; x++)
            line[x] = in.at(x, y);
        const auto r = halfLine(sharp, line, maxValue);
        for (int x = 0; x < in.w; x++)
            out.at(x, y) = r[x];
    }
    return out;
}

static Image alongColumns(int sharp, const Image &in, int maxValue) {
    Image out(in.w, in.h);
    for (int x = 0; x < in.w; x++) {
        std::vector<int> line(in.h);
        for (int y = 0; y < in.h; y++)
            line[y] = in.at(x, y);
        const auto r = halfLine(sharp, line, maxValue);
        for (int y = 0; y < in.h; y++)
            out.at(x, y) = r[y];
    }
    return out;
}

Image halfSample(int sharp, int kind, const Image &p, int maxValue) {
    if (kind == 0)
        return alongRows(sharp, p, maxValue);
    if (kind == 1)
        return alongColumns(sharp, p, maxValue);
    // The diagonal runs the horizontal filter over the vertical result, which is already rounded
    // and clamped, so the order of the two matters.
    if (sharp != 0)
        return alongRows(sharp, alongColumns(sharp, p, maxValue), maxValue);
    // For sharp 0 the diagonal is one average of four samples, rounded once. The last column and
    // row use the pair that still exists, and the corner is copied.
    Image out(p.w, p.h);
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) {
            const bool lastX = x == p.w - 1, lastY = y == p.h - 1;
            if (lastX && lastY)
                out.at(x, y) = p.at(x, y);
            else if (lastY)
                out.at(x, y) = (p.at(x, y) + p.at(x + 1, y) + 1) / 2;
            else if (lastX)
                out.at(x, y) = (p.at(x, y) + p.at(x, y + 1) + 1) / 2;
            else
                out.at(x, y) = (p.at(x, y) + p.at(x + 1, y) + p.at(x, y + 1) + p.at(x + 1, y + 1) + 2) / 4;
        }
    return out;
}

std::vector<Image> phases(const Image &p, int pel, int sharp, int maxValue) {
    // Phases are indexed by x + pel * y, with x and y the fractional offsets in units of 1 / pel.
    std::vector<Image> out(size_t(pel) * pel);
    out[0] = p;
    if (pel == 1)
        return out;
    const Image h = halfSample(sharp, 0, p, maxValue), v = halfSample(sharp, 1, p, maxValue),
                d = halfSample(sharp, 2, p, maxValue);
    if (pel == 2) {
        out[1] = h;
        out[2] = v;
        out[3] = d;
        return out;
    }
    // In quarter units the half positions have offset 2, which puts them at 2, 4 * 2 = 8 and 2 + 8
    // = 10.
    out[2] = h;
    out[8] = v;
    out[10] = d;
    // Rounded average of a and b, a optionally taken one column right or one
    // row lower, clamped to the plane (so the edge repeats).
    auto avg = [&](const Image &a, const Image &b, int sx, int sy) {
        Image r(p.w, p.h);
        for (int y = 0; y < p.h; y++)
            for (int x = 0; x < p.w; x++)
                r.at(x, y) = (a.at(std::min(x + sx, p.w - 1), std::min(y + sy, p.h - 1)) + b.at(x, y) + 1) / 2;
        return r;
    };
    // Each quarter position lies between its two nearest computed neighbours.
    out[1] = avg(out[0], out[2], 0, 0);
    // The order below matters: 5 and 7 are built from 4 and 6, and 13 and 15 from 12 and 14, so
    // those inputs must be finished first.
    out[9] = avg(out[8], out[10], 0, 0);
    out[4] = avg(out[0], out[8], 0, 0);
    out[6] = avg(out[2], out[10], 0, 0);
    out[5] = avg(out[4], out[6], 0, 0);
    // Three quarters to the right lies between the half sample and the next whole sample, so phase
    // 0 is taken one column on.
    out[3] = avg(out[0], out[2], 1, 0);
    out[11] = avg(out[8], out[10], 1, 0);
    out[12] = avg(out[0], out[8], 0, 1);
    out[14] = avg(out[2], out[10], 0, 1);
    out[13] = avg(out[12], out[14], 0, 0);
    out[7] = avg(out[4], out[6], 1, 0);
    out[15] = avg(out[12], out[14], 1, 0);
    return out;
}

Expected superFrame(const Settings &s, const std::vector<Image> &source) {
    Expected e;
    // Level count: levels while the luma level is at least two chroma units each way.
    int maxLevels = 0;
    // Starts at level 0, so maxLevels ends as a count. A 64 x 48 luma with ratios 2 and padding 16
    // passes at 4 x 4 on level 4 and fails at 2 x 2 on level 5, giving five levels. The loop ends
    // because a level of one unit is below the limit.
    while (levelSize(s.width, maxLevels, s.ratioX, s.hpad) >= 2 * s.ratioX &&
           levelSize(s.height, maxLevels, s.ratioY, s.vpad) >= 2 * s.ratioY)
        maxLevels++;
    // Zero, a negative number and a request beyond the maximum all mean as many levels as fit.
    e.levels = (s.levels <= 0 || s.levels > maxLevels) ? maxLevels : s.levels;

    e.superWidth = s.width + 2 * s.hpad;
    // Subsampled chroma needs an even luma width, and the same holds for the rows below; otherwise
    // the chroma plane could not be exactly half.
    if (s.ratioX == 2 && e.superWidth % 2)
        e.superWidth++;
    int rows = s.pel * s.pel * (s.height + 2 * s.vpad);
    for (int j = 1; j < e.levels; j++)
        rows += levelSize(s.height, j, s.ratioY, s.vpad) + 2 * s.vpad;
    if (s.ratioY == 2 && rows % 2)
        rows++;
    e.superHeight = rows;

    const bool chroma = s.chroma && s.planes == 3;
    const int maxValue = (1 << s.bits) - 1;
    for (int p = 0; p < s.planes; p++) {
        const int rx = p ? s.ratioX : 1, ry = p ? s.ratioY : 1;
        Image plane(e.superWidth / rx, e.superHeight / ry, 0);
        Image defined(plane.w, plane.h, 1);
        // With chroma switched off, the chroma planes are still returned: all 0 and fully defined,
        // so zeros are the expected contents.
        if (p == 0 || chroma) {
            const int hp = s.hpad / rx, vp = s.vpad / ry;
            auto place = [&](const Image &img, int top) {
                for (int y = 0; y < img.h; y++)
                    for (int x = 0; x < img.w; x++)
                        plane.at(x, top + y) = img.at(x, y);
            };
            // Padding comes before interpolation, so the phases are computed across the border as
            // well and not padded afterwards.
            Image padded = pad(source[p], hp, vp);
            const std::vector<Image> ph = phases(padded, s.pel, s.sharp, maxValue);
            int top = 0;
            for (const Image &img : ph) {
                place(img, top);
                top += img.h;
            }
            for (int i = 1; i < e.levels; i++) {
                // The level size is worked out on luma and then divided, which keeps chroma levels
                // in step with luma.
                const int w = levelSize(s.width, i, s.ratioX, s.hpad) / rx;
                const int h = levelSize(s.height, i, s.ratioY, s.vpad) / ry;
                // Reuses padded as the source of the next level, so rounding errors carry down the
                // chain as each level builds on the last.
                padded = pad(reduce(s.rfilter, padded, hp, vp, w, h), hp, vp);
                place(padded, top);
                // Only the area right of a coarser level is masked out. A row or column added for
                // evenness stays defined, with value 0.
                for (int y = 0; y < padded.h; y++)
                    for (int x = padded.w; x < plane.w; x++)
                        defined.at(x, top + y) = 0;
                top += padded.h;
            }
        }
        e.planes.push_back(plane);
        e.defined.push_back(defined);
    }
    return e;
}

} // namespace qn::model
