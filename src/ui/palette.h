#pragma once
// The application's fixed colours and gradients. Every colour is sRGB at opacity 1; the numbers
// are 8-bit components. Static members are the same in both colour schemes; instance members
// depend on `dark`, which a view sets from the scheme it is drawn in.

#include <QColor>
#include <QLinearGradient>
#include <QPointF>
#include <cstdint>
#include <vector>

namespace pindrel::ui {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
  QColor color() const { return QColor(r, g, b); }
};

struct GradientStop {
  Rgb colour;
  double at = 0;  // 0 at the top edge, 1 at the bottom edge
  bool operator==(const GradientStop&) const = default;
};
using Gradient = std::vector<GradientStop>;

// A vertical gradient from `top` to `bottom` with the given stops, for QPainter.
QLinearGradient verticalGradient(const Gradient& stops, QPointF top, QPointF bottom);

struct Palette {
  bool dark = false;

  static constexpr Rgb red{229, 72, 61};
  static constexpr Rgb amber{255, 159, 26};
  static constexpr Rgb mint{46, 229, 166};
  static constexpr Rgb markGreen{86, 240, 135};
  static constexpr Rgb purple{168, 124, 240};
  static constexpr Rgb onMint{11, 61, 43};  // symbols drawn on mint
  static const Gradient& glossyMint();

  Gradient glossyDark() const;
  Rgb amberText() const;
  Rgb amberSoft() const;

  // The panel's greys, which are not palette members of their own but follow the scheme too.
  Rgb textGrey() const;     // default foreground of the panel and the update panel
  Rgb captionGrey() const;  // sub-lines, captions, the status line
  Rgb dimGrey() const;      // the timer while ready or paused, small glyphs
  Rgb base() const;         // the panel's background, the control buttons' face
};

}  // namespace pindrel::ui
