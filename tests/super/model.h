// A small plain model of the super clip, written from the description of the
// format rather than from the filter's code: images are int samples, every
// step makes a new image, and edges follow the stated rules position by
// position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qn::model {

struct Image {
    int w = 0, h = 0;
    std::vector<int> v;
    Image() = default;
    Image(int width, int height, int fill = 0) : w(width), h(height), v(size_t(width) * height, fill) {}
    int &at(int x, int y);
    int at(int x, int y) const;
};

int levelSize(int size, int n, int ratio, int pad);

// Picture padded by repeating the nearest picture sample.
Image pad(const Image &picture, int hpad, int vpad);

// One reduction: destination W x H from the padded source whose picture
// starts at (hpad, vpad); reads may run into the source's padding.
Image reduce(int rfilter, const Image &paddedSource, int hpad, int vpad, int width, int height);

// Half-sample planes of a padded plane: kind 0 horizontal, 1 vertical, 2 diagonal.
Image halfSample(int sharp, int kind, const Image &padded, int maxValue);

// The pel x pel phases of a padded plane, phase 0 first (edges of the
// quarter phases repeat the last column or row).
std::vector<Image> phases(const Image &padded, int pel, int sharp, int maxValue);

struct Settings {
    int width = 0, height = 0;     // luma
    int ratioX = 1, ratioY = 1;    // chroma ratios
    int planes = 1;                // planes of the format
    int bits = 8;
    int hpad = 16, vpad = 16, pel = 2, levels = 0, sharp = 2, rfilter = 2;
    bool chroma = true;
};

// What a super frame must hold: per plane of the format, the expected samples
// of the whole frame plane and a mask of the samples that are defined (the
// rest, right of a coarser level's padded plane, is working space).
struct Expected {
    int levels = 0;
    int superWidth = 0, superHeight = 0;
    std::vector<Image> planes;
    std::vector<Image> defined;
};

// source: the source planes (luma first) at their own sizes.
Expected superFrame(const Settings &s, const std::vector<Image> &source);

} // namespace qn::model
