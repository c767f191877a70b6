#pragma once
// Fitting a window's picture into the fixed video size: pure pixel work shared by the screen
// backends and their benchmark. Pictures are 32-bit BGRA (blue, green, red, alpha in memory).
// Any thread.

#include <cstdint>

namespace pindrel::platform {

struct PictureRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PictureRect&, const PictureRect&) = default;
};

// Where a `srcWidth` × `srcHeight` picture lands in a `dstWidth` × `dstHeight` one when scaled
// to fit with its aspect ratio kept, centred. Empty when either size is empty.
PictureRect fitRect(int srcWidth, int srcHeight, int dstWidth, int dstHeight);

// Scales `src` to fit `dst`, centred, on opaque black; the result is opaque throughout (X
// pictures of depth 24 leave their fourth byte undefined).
void scaleToFit(const std::uint8_t* src, int srcStride, int srcWidth, int srcHeight,
                std::uint8_t* dst, int dstStride, int dstWidth, int dstHeight);

// Draws a cursor image (premultiplied alpha, 32-bit ARGB words as X gives them) over `picture`
// with its top-left corner at (`left`, `top`); the parts outside the picture are cut off.
void drawCursor(std::uint8_t* picture, int stride, int width, int height,
                const std::uint32_t* cursor, int cursorWidth, int cursorHeight, int left, int top);

}  // namespace pindrel::platform
