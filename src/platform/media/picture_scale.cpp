/*
 * Places a picture inside another with integer arithmetic and blends a cursor over one.
 * scaleToFit() gets the target from fitRect(), paints the bars around it black, then fills it by a
 * plain copy or through libyuv, with each pixel's alpha set to 255. drawCursor() stands apart and
 * changes a picture in place. Picture strides are in bytes, while cursor rows follow each other
 * without padding.
 */
#include "platform/media/picture_scale.h"

#include <libyuv/scale_argb.h>

#include <algorithm>

namespace pindrel::platform {
namespace {

constexpr std::uint32_t kOpaqueBlack = 0xff000000u;  // BGRA bytes 0, 0, 0, 255 read as a word

// A count of 0 writes nothing, which scaleToFit() relies on when there is no side bar.
void fillRow(std::uint8_t* row, int pixels, std::uint32_t value) {
  auto* words = reinterpret_cast<std::uint32_t*>(row);
  std::fill(words, words + pixels, value);
}

void makeOpaque(std::uint8_t* row, int pixels) {
  auto* words = reinterpret_cast<std::uint32_t*>(row);
  for (int i = 0; i < pixels; ++i) words[i] |= kOpaqueBlack;
}

}  // namespace

// The side that fills is set directly and the other is rounded to nearest. For 3 × 2 into 100 ×
// 100, 300 >= 200, so the width is 100 and the height (200 + 1) / 3 = 67; y is 33 / 2 = 16, which
// leaves 16 rows above and 17 below.
PictureRect fitRect(int srcWidth, int srcHeight, int dstWidth, int dstHeight) {
  if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return {};
  // Compare srcW/srcH with dstW/dstH in integers: the wider side fills its dimension.
  auto sw = static_cast<std::int64_t>(srcWidth);
  auto sh = static_cast<std::int64_t>(srcHeight);
  PictureRect rect;
  if (sw * dstHeight >= sh * dstWidth) {
    rect.width = dstWidth;
    // A very flat picture keeps one row: 1000 × 1 into 100 × 100 gives (100 + 500) / 1000 = 0,
    // raised to 1.
    rect.height = static_cast<int>(std::max<std::int64_t>(1, (sh * dstWidth + sw / 2) / sw));
  } else {
    rect.height = dstHeight;
    rect.width = static_cast<int>(std::max<std::int64_t>(1, (sw * dstHeight + sh / 2) / sh));
  }
  rect.width = std::min(rect.width, dstWidth);
  rect.height = std::min(rect.height, dstHeight);
  rect.x = (dstWidth - rect.width) / 2;
  rect.y = (dstHeight - rect.height) / 2;
  return rect;
}

void scaleToFit(const std::uint8_t* src, int srcStride, int srcWidth, int srcHeight,
                std::uint8_t* dst, int dstStride, int dstWidth, int dstHeight) {
  PictureRect rect = fitRect(srcWidth, srcHeight, dstWidth, dstHeight);
  for (int y = 0; y < dstHeight; ++y) {
    std::uint8_t* row = dst + static_cast<std::ptrdiff_t>(y) * dstStride;
    // An empty rect has y and height 0, so every row takes this branch and the whole target turns
    // black before the early return below.
    if (y < rect.y || y >= rect.y + rect.height) {
      fillRow(row, dstWidth, kOpaqueBlack);
    } else {
      fillRow(row, rect.x, kOpaqueBlack);
      fillRow(row + static_cast<std::ptrdiff_t>(rect.x + rect.width) * 4,
              dstWidth - rect.x - rect.width, kOpaqueBlack);
    }
  }
  if (rect.width == 0) return;
  std::uint8_t* target =
      dst + static_cast<std::ptrdiff_t>(rect.y) * dstStride + static_cast<std::ptrdiff_t>(rect.x) * 4;
  // At equal size no filtering is needed, so the pixels stay exact apart from alpha.
  if (rect.width == srcWidth && rect.height == srcHeight) {
    // Copied and made opaque in one pass.
    for (int y = 0; y < srcHeight; ++y) {
      const auto* from =
          reinterpret_cast<const std::uint32_t*>(src + static_cast<std::ptrdiff_t>(y) * srcStride);
      auto* to =
          reinterpret_cast<std::uint32_t*>(target + static_cast<std::ptrdiff_t>(y) * dstStride);
      for (int x = 0; x < srcWidth; ++x) to[x] = from[x] | kOpaqueBlack;
    }
    return;
  }
  libyuv::ARGBScale(src, srcStride, srcWidth, srcHeight, target, dstStride, rect.width,
                    rect.height, libyuv::kFilterBilinear);
  // Scaling carries the source's fourth byte along, so alpha can only be set afterwards.
  for (int y = 0; y < rect.height; ++y) {
    makeOpaque(target + static_cast<std::ptrdiff_t>(y) * dstStride, rect.width);
  }
}

void drawCursor(std::uint8_t* picture, int stride, int width, int height,
                const std::uint32_t* cursor, int cursorWidth, int cursorHeight, int left, int top) {
  // Clips to the overlap. With left = -5, a cursor 16 wide covers columns 0 to 10 and is read from
  // its column 5. With no overlap the loops do not run.
  int x0 = std::max(0, left);
  int y0 = std::max(0, top);
  int x1 = std::min(width, left + cursorWidth);
  int y1 = std::min(height, top + cursorHeight);
  for (int y = y0; y < y1; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(picture + static_cast<std::ptrdiff_t>(y) * stride);
    const std::uint32_t* from = cursor + static_cast<std::ptrdiff_t>(y - top) * cursorWidth;
    for (int x = x0; x < x1; ++x) {
      std::uint32_t c = from[x - left];
      std::uint32_t alpha = c >> 24;
      if (alpha == 0) continue;
      std::uint32_t p = row[x];
      std::uint32_t out = 0xff000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        std::uint32_t pc = (p >> shift) & 0xff;
        std::uint32_t cc = (c >> shift) & 0xff;  // already multiplied by alpha
        // The picture's share is rounded to nearest. With alpha 128, cc 100 and pc 200: (200 * 127
        // + 127) / 255 = 100, so v is 200.
        std::uint32_t v = cc + (pc * (255 - alpha) + 127) / 255;
        // A colour larger than its alpha could pass 255 and would spill into the next channel
        // without the limit.
        out |= std::min<std::uint32_t>(v, 255) << shift;
      }
      row[x] = out;
    }
  }
}

}  // namespace pindrel::platform
