/*
 * Draws the mark from three fixed shapes in design coordinates, scaled into whatever rectangle the
 * caller gives. The coloured and the template drawing share the same paths and the same fitting,
 * so they differ only in brushes and paint order. Both restore the painter's state when done.
 */
#include "ui/mark.h"

#include <QPainter>
#include <algorithm>

#include "ui/palette.h"

namespace pindrel::ui::mark {
namespace {

// Here x and y are the top left corner of the bounding square, not the centre: the head's 61, 0,
// 70 gives a circle centred at 96, 35.
QPainterPath circle(double x, double y, double size) {
  QPainterPath path;
  path.addEllipse(QRectF(x, y, size, size));
  path.setFillRule(Qt::WindingFill);
  return path;
}

QPainterPath buildWings() {
  // Each curve as end point, first control point, second control point.
  struct Curve {
    // The end point comes first in this table, but cubicTo() wants it last, so the loop below
    // reorders the three.
    QPointF end, c1, c2;
  };
  static constexpr Curve curves[] = {
      {{98, 56}, {96.3, 56}, {97.2, 56}},
      {{179, 138.8}, {142.9, 57.1}, {179, 93.7}},
      {{177, 157}, {179, 145.1}, {178.3, 151.2}},
      {{96, 75}, {132.3, 156}, {96.4, 119.7}},
      {{15, 157}, {95.6, 119.7}, {59.7, 156}},
      {{13, 138.8}, {13.7, 151.2}, {13, 145.1}},
      {{92.8, 56.1}, {13, 94.1}, {48.5, 57.7}},
      {{95.5, 56}, {93.7, 56}, {94.6, 56}},
  };
  // The last curve ends at this same point, so the outline closes without an extra edge.
  QPainterPath path(QPointF(95.5, 56));
  for (const auto& curve : curves) path.cubicTo(curve.c1, curve.c2, curve.end);
  path.closeSubpath();
  path.setFillRule(Qt::WindingFill);
  return path;
}

}  // namespace

const QPainterPath& head() {
  static const QPainterPath path = circle(61, 0, 70);
  return path;
}

const QPainterPath& body() {
  static const QPainterPath path = circle(28, 56, 136);
  return path;
}

const QPainterPath& wings() {
  static const QPainterPath path = buildWings();
  return path;
}

QTransform fitting(const QRectF& target) {
  const double s = std::min(target.width() / kMarkBox.width(), target.height() / kMarkBox.height());
  QTransform transform;
  // The translation is in target units, because the scale set after it applies to the points
  // first. For a 14 x 16 target at 0, 0 the height decides: s is 16 / 192, about 0.083, the mark
  // is about 13.83 wide and the x shift is -1. The box's own y is 0, so the second line needs no
  // term for it.
  transform.translate(target.x() + (target.width() - kMarkBox.width() * s) / 2 - kMarkBox.x() * s,
                      target.y() + (target.height() - kMarkBox.height() * s) / 2);
  transform.scale(s, s);
  return transform;
}

void paint(QPainter& painter, const QRectF& target, const QColor& colour) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // Combined with the painter's current transform, so a caller's offset or scale still applies.
  painter.setTransform(fitting(target), true);
  painter.setBrush(colour);
  painter.drawPath(head());
  painter.setBrush(Palette::markGreen.color());
  // The body covers the lower edge of the head, and the wings then cover part of the body; another
  // order would change the picture.
  painter.drawPath(body());
  painter.setBrush(colour);
  painter.drawPath(wings());
  painter.restore();
}

bool paintTemplate(QPainter* painter, const QRectF& target) {
  if (painter == nullptr || !painter->isActive()) return false;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  painter->setTransform(fitting(target), true);
  // The alpha comes to 115 of 255.
  painter->setBrush(QColor(0, 0, 0, qRound(0.45 * 255)));
  painter->drawPath(body());
  painter->setBrush(QColor(0, 0, 0));
  painter->drawPath(head());
  painter->drawPath(wings());
  painter->restore();
  return true;
}

QImage menuBarImage(double scale) {
  QImage image(qRound(kMenuBarWidth * scale), qRound(kMenuBarHeight * scale),
               QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it must be cleared before drawing.
  image.fill(Qt::transparent);
  // Set before the painter opens, so that drawing is in points: at scale 2 the image has 28 x 32
  // pixels, but the target stays 14 x 16.
  image.setDevicePixelRatio(scale);
  QPainter painter(&image);
  paintTemplate(&painter, QRectF(0, 0, kMenuBarWidth, kMenuBarHeight));
  return image;
}

}  // namespace pindrel::ui::mark
