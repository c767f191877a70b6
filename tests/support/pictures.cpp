/*
 * Reads single pixels as 0xRRGGBB numbers and compares such colours loosely.
 */
#include "support/pictures.h"

namespace pindrel::testing {

std::uint32_t rgbAt(const platform::media::PixelBuffer& picture, int x, int y) {
  // Rows are stepped by `bytesPerRow()`, which may exceed four bytes per pixel; `x` and `y` are
  // not checked.
  const std::uint8_t* p = picture.data() + static_cast<std::size_t>(y) * picture.bytesPerRow() +
                          static_cast<std::size_t>(x) * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

bool nearRgb(std::uint32_t a, std::uint32_t b) {
  // Per channel: 0x102030 matches 0x132030 but not 0x142030.
  constexpr int kTolerance = 3;
  for (int shift = 0; shift < 24; shift += 8) {
    int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
    if (d < -kTolerance || d > kTolerance) return false;
  }
  return true;
}

}  // namespace pindrel::testing
