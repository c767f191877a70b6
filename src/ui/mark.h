#pragma once
// The application's mark: a head, a body and two wings, in a 192-point design square with y
// downwards. The mark itself fills the box x 13..179, y 0..192. Paths are built once, on first
// use, safely from any thread, and then only read.

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QTransform>

class QPainter;

namespace pindrel::ui::mark {

inline constexpr QRectF kMarkBox{13, 0, 166, 192};

const QPainterPath& head();
const QPainterPath& body();
const QPainterPath& wings();

// Design coordinates into `target`: the mark box centred at the largest size that fits, its
// aspect ratio kept.
QTransform fitting(const QRectF& target);

// The mark as the panel header draws it: head and wings in `colour`, the body in the palette's
// mark green where the wings leave it free.
void paint(QPainter& painter, const QRectF& target, const QColor& colour);

// The tray's template drawing into `target`: the body in black at alpha 0.45, head and wings in
// black. Returns false and draws nothing without an active painter.
bool paintTemplate(QPainter* painter, const QRectF& target);

// The 14 x 16 point template image of the tray and the snapshots, at `scale` pixels a point.
inline constexpr int kMenuBarWidth = 14;
inline constexpr int kMenuBarHeight = 16;
QImage menuBarImage(double scale = 1);

}  // namespace pindrel::ui::mark
