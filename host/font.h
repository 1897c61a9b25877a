// The text plugin's bitmap font.
#ifndef QN_HOST_FONT_H
#define QN_HOST_FONT_H

#include <cstdint>

namespace qn::host {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kCellWidth = 6;   // glyph plus one column of spacing
constexpr int kCellHeight = 8;  // glyph plus one row of spacing

// Whether pixel (x, y) of the glyph for ch is ink; characters outside
// printable ASCII draw as '?'.
bool glyphInk(char ch, int x, int y);

} // namespace qn::host

#endif
