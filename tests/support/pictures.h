#pragma once
// Reading colours back from BGRA pictures in tests. Colours are 0xRRGGBB.

#include <cstdint>

#include "platform/media/media.h"

namespace pindrel::testing {

std::uint32_t rgbAt(const platform::media::PixelBuffer& picture, int x, int y);
inline std::uint32_t centreRgb(const platform::media::PixelBuffer& picture) {
  return rgbAt(picture, picture.width() / 2, picture.height() / 2);
}
// Equal within a few levels a channel: filtered scaling loses a level or two.
bool nearRgb(std::uint32_t a, std::uint32_t b);

}  // namespace pindrel::testing
