/*
 * Supplies the colours that differ between the two schemes, chosen at each call from `dark`, so a
 * change of that flag shows at the next read. verticalGradient() turns a stop list into a Qt
 * gradient between two points in the painter's coordinates.
 */
#include "ui/palette.h"

namespace pindrel::ui {

QLinearGradient verticalGradient(const Gradient& stops, QPointF top, QPointF bottom) {
  QLinearGradient gradient(top, bottom);
  for (const auto& stop : stops) gradient.setColorAt(stop.at, stop.colour.color());
  return gradient;
}

const Gradient& Palette::glossyMint() {
  // Built at the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const Gradient stops{{{111, 242, 198}, 0}, {mint, 0.45}, {{31, 207, 146}, 1}};
  return stops;
}

Gradient Palette::glossyDark() const {
  // The middle stop sits at 0.38 in the light scheme and at 0.45 in the dark one.
  if (dark) return {{{255, 255, 255}, 0}, {{240, 240, 240}, 0.45}, {{220, 220, 220}, 1}};
  return {{{74, 74, 74}, 0}, {{27, 27, 27}, 0.38}, {{5, 5, 5}, 1}};
}

Rgb Palette::amberText() const { return dark ? Rgb{242, 178, 74} : Rgb{122, 76, 0}; }
Rgb Palette::amberSoft() const { return dark ? Rgb{58, 44, 18} : Rgb{253, 241, 218}; }
Rgb Palette::textGrey() const { return dark ? Rgb{242, 242, 242} : Rgb{17, 17, 17}; }
Rgb Palette::captionGrey() const { return dark ? Rgb{196, 196, 201} : Rgb{77, 77, 77}; }
Rgb Palette::dimGrey() const { return dark ? Rgb{138, 138, 144} : Rgb{107, 107, 107}; }
Rgb Palette::base() const { return dark ? Rgb{26, 26, 28} : Rgb{255, 255, 255}; }

}  // namespace pindrel::ui
