// Fitting window pictures into the video size, and drawing the cursor over them.

#include "platform/media/picture_scale.h"

#include <gtest/gtest.h>

#include <vector>

namespace pindrel::platform {
namespace {

TEST(FitRectTest, Table) {
  struct Case {
    int w, h;
    PictureRect expected;
  };
  const Case cases[] = {
      {1280, 720, {0, 0, 1280, 720}},
      {640, 360, {0, 0, 1280, 720}},    // smaller windows are scaled up
      {1920, 1080, {0, 0, 1280, 720}},
      {400, 400, {280, 0, 720, 720}},   // bars left and right
      {1920, 400, {0, 226, 1280, 267}}, // bars above and below
      {1, 10000, {639, 0, 1, 720}},     // never narrower than a pixel
      {0, 400, {}},
      {400, -1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitRect(c.w, c.h, 1280, 720), c.expected) << c.w << "x" << c.h;
  }
}

// Words as a little-endian machine reads BGRA bytes: 0xAARRGGBB.
std::vector<std::uint32_t> solid(int w, int h, std::uint32_t argb) {
  return std::vector<std::uint32_t>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), argb);
}

std::uint8_t* bytes(std::vector<std::uint32_t>& v) { return reinterpret_cast<std::uint8_t*>(v.data()); }

TEST(ScaleToFitTest, CentresTheWindowOnOpaqueBlackAndMakesItOpaque) {
  // Depth-24 windows leave the fourth byte at 0.
  auto src = solid(400, 400, 0x00336699);
  auto dst = solid(1280, 720, 0x12345678);  // whatever the pool held before
  scaleToFit(bytes(src), 400 * 4, 400, 400, bytes(dst), 1280 * 4, 1280, 720);
  auto at = [&](int x, int y) { return dst[static_cast<std::size_t>(y) * 1280 + x]; };
  EXPECT_EQ(at(0, 0), 0xff000000u);
  EXPECT_EQ(at(279, 719), 0xff000000u);
  EXPECT_EQ(at(1000, 360), 0xff000000u);
  EXPECT_EQ(at(1279, 719), 0xff000000u);
  for (auto [x, y] : {std::pair{280, 0}, {640, 360}, {999, 719}}) {
    std::uint32_t p = at(x, y);
    EXPECT_EQ(p >> 24, 0xffu);
    EXPECT_NEAR(static_cast<int>((p >> 16) & 0xff), 0x33, 3);
    EXPECT_NEAR(static_cast<int>((p >> 8) & 0xff), 0x66, 3);
    EXPECT_NEAR(static_cast<int>(p & 0xff), 0x99, 3);
  }
}

TEST(ScaleToFitTest, SameSizeIsAnExactCopyWithAPaddedSourceStride) {
  const int w = 1280;
  const int h = 720;
  const int stride = w + 16;  // in words
  std::vector<std::uint32_t> src(static_cast<std::size_t>(stride) * h, 0xdeadbeef);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) src[static_cast<std::size_t>(y) * stride + x] = static_cast<std::uint32_t>(x * 7 + y);
  }
  auto dst = solid(w, h, 0);
  scaleToFit(bytes(src), stride * 4, w, h, bytes(dst), w * 4, w, h);
  EXPECT_EQ(dst[0], 0xff000000u);
  EXPECT_EQ(dst[static_cast<std::size_t>(719) * w + 1279], 0xff000000u | (1279 * 7 + 719));
}

TEST(DrawCursorTest, BlendsPremultipliedPixelsAndCutsOffWhatLiesOutside) {
  auto picture = solid(4, 4, 0xff0000ff);  // opaque blue
  // 2 × 2 cursor: opaque white, transparent, half-transparent premultiplied grey, opaque red.
  const std::uint32_t cursor[] = {0xffffffff, 0x00000000, 0x80404040, 0xffff0000};
  drawCursor(bytes(picture), 16, 4, 4, cursor, 2, 2, 3, 3);  // only its top-left pixel is inside
  EXPECT_EQ(picture[15], 0xffffffffu);
  EXPECT_EQ(picture[10], 0xff0000ffu);

  drawCursor(bytes(picture), 16, 4, 4, cursor, 2, 2, -1, -1);  // only its bottom-right pixel
  EXPECT_EQ(picture[0], 0xffff0000u);

  drawCursor(bytes(picture), 16, 4, 4, cursor, 2, 2, 1, 1);
  EXPECT_EQ(picture[5], 0xffffffffu);
  EXPECT_EQ(picture[6], 0xff0000ffu) << "a transparent pixel leaves the picture alone";
  // 0x40 + 0xff × (255 − 128) / 255 in blue, 0x40 elsewhere.
  EXPECT_EQ(picture[9], 0xff4040bfu);
  EXPECT_EQ(picture[10], 0xffff0000u);
}

}  // namespace
}  // namespace pindrel::platform
