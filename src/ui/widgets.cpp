#include "ui/widgets.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QPainterPath>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "ui/fonts.h"

namespace pindrel::ui {
namespace {

const char* const kDarkProperty = "pindrelDarkScheme";

constexpr double kBarWidth = 3;
constexpr double kBarSpacing = 2;
constexpr double kBarMax = 12;
constexpr double kBarFlat = 3;

QPainterPath capsule(const QRectF& box) {
  QPainterPath path;
  const double r = std::min(box.width(), box.height()) / 2;
  path.addRoundedRect(box, r, r);
  return path;
}

// A label with an optional leading symbol, centred in `box`.
void paintLabel(QPainter& painter, const QRectF& box, const QString& label, std::string_view symbol) {
  const QFont font = textFont(14, QFont::Medium);
  const double textWidth = QFontMetricsF(font).horizontalAdvance(label);
  const double symbolWidth = symbol.empty() ? 0 : 16 + 6;
  double x = box.center().x() - (textWidth + symbolWidth) / 2;
  if (!symbol.empty()) {
    paintSymbol(painter, QRectF(x, box.top(), 16, box.height()), symbol, 16);
    x += symbolWidth;
  }
  painter.setFont(font);
  painter.drawText(QRectF(x, box.top(), textWidth + 1, box.height()), Qt::AlignVCenter | Qt::AlignLeft, label);
}

}  // namespace

void setDarkScheme(QWidget& root, bool dark) {
  root.setProperty(kDarkProperty, dark);
  root.update();
  for (QWidget* child : root.findChildren<QWidget*>()) child->update();
}

bool darkScheme(const QWidget& widget) {
  for (const QWidget* w = &widget; w != nullptr; w = w->parentWidget()) {
    const QVariant value = w->property(kDarkProperty);
    if (value.isValid()) return value.toBool();
  }
  return false;
}

Rgb sharedGrey(bool dark, bool active) {
  if (dark) return active ? Rgb{47, 47, 51} : Rgb{36, 36, 39};
  return active ? Rgb{233, 233, 233} : Rgb{244, 244, 244};
}

GlossyLook glossyLook(bool dark, bool pressed) {
  // Near-black capsule with a white label in light, near-white with a dark label in dark; the
  // inner border only shows on the dark capsule.
  return {dark ? Rgb{17, 17, 17} : Rgb{255, 255, 255}, dark ? 0.0 : 0.35, pressed ? 0.85 : 1.0};
}

std::array<double, 3> levelBarHeights(float level, bool off, const LevelFactors& factors) {
  std::array<double, 3> heights{};
  const double root = static_cast<double>(std::sqrt(std::max(level, 0.0f)));
  for (std::size_t i = 0; i < heights.size(); ++i) {
    heights[i] = off ? kBarFlat : kBarMax * std::min(1.0, 0.25 + 3.2 * factors[i] * root);
  }
  return heights;
}

void paintGlow(QPainter& painter, const QRectF& area, QPointF centre, double radius, Rgb colour, double opacity) {
  QRadialGradient gradient(centre, radius);
  QColor c = colour.color();
  c.setAlphaF(static_cast<float>(opacity));
  gradient.setColorAt(0, c);
  c.setAlphaF(0);
  gradient.setColorAt(1, c);
  painter.fillRect(area, gradient);
}

void paintSymbol(QPainter& painter, const QRectF& box, std::string_view symbol, double pixels) {
  const QString glyph = symbolGlyph(symbol);
  if (glyph.isEmpty()) return;
  painter.save();
  painter.setFont(symbolFont(pixels));
  painter.drawText(box, Qt::AlignCenter, glyph);
  painter.restore();
}

void paintGlossyDarkCapsule(QPainter& painter, const QRectF& box, bool dark, bool pressed, const QString& label,
                            std::string_view symbol) {
  const GlossyLook look = glossyLook(dark, pressed);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(look.opacity);
  // The shadow: black at 0.35 spread over 8 points, 6 points down, built from widening layers.
  painter.setPen(Qt::NoPen);
  constexpr int kShadowLayers = 8;
  for (int i = kShadowLayers; i >= 1; --i) {
    painter.setBrush(QColor(0, 0, 0, int(0.35 * 255 / kShadowLayers * 0.9)));
    const double grow = i;
    painter.drawPath(capsule(box.translated(0, 6).adjusted(-grow / 2, -grow / 2 + 2, grow / 2, grow / 2)));
  }
  const Palette palette{dark};
  painter.setBrush(verticalGradient(palette.glossyDark(), box.topLeft(), box.bottomLeft()));
  painter.drawPath(capsule(box));
  if (look.borderOpacity > 0) {
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_Overlay);
    QColor border(255, 255, 255);
    border.setAlphaF(static_cast<float>(look.borderOpacity));
    painter.setPen(QPen(border, 0.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(capsule(box.adjusted(0.25, 0.25, -0.25, -0.25)));
    painter.restore();
  }
  painter.setPen(look.label.color());
  paintLabel(painter, box, label, symbol);
  painter.restore();
}

void paintPlainCapsule(QPainter& painter, const QRectF& box, bool dark, bool pressed, const QColor& foreground,
                       const QString& label, std::string_view symbol) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(sharedGrey(dark, pressed).color());
  painter.drawPath(capsule(box));
  painter.setPen(foreground);
  paintLabel(painter, box, label, symbol);
  painter.restore();
}

void paintLevelBars(QPainter& painter, QPointF bottomLeft, const std::array<double, 3>& heights, bool off) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush((off ? Palette::amber : Palette::mint).color());
  double x = bottomLeft.x();
  for (const double h : heights) {
    painter.drawRoundedRect(QRectF(x, bottomLeft.y() - h, kBarWidth, h), 1.5, 1.5);
    x += kBarWidth + kBarSpacing;
  }
  painter.restore();
}

RoundIconButton::RoundIconButton(std::string symbol, const QString& help, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)) {
  setToolTip(help);
  setAccessibleName(help);
  setFixedSize(32, 32);
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::NoFocus);
}

void RoundIconButton::paintEvent(QPaintEvent*) {
  const bool dark = darkScheme(*this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(sharedGrey(dark, hover_).color());
  painter.drawEllipse(QRectF(rect()));
  painter.setPen(Palette{dark}.textGrey().color());
  // Material glyphs carry their own padding, so they are drawn a little larger than the text size.
  paintSymbol(painter, QRectF(rect()), symbol_, 18);
}

void RoundIconButton::enterEvent(QEnterEvent* event) {
  hover_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void RoundIconButton::leaveEvent(QEvent* event) {
  hover_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

CapsuleButton::CapsuleButton(CapsuleLook look, double height, const QString& label, QWidget* parent)
    : QAbstractButton(parent), look_(look), height_(height) {
  setText(label);
  setAccessibleName(label);
  setFixedHeight(static_cast<int>(height));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::NoFocus);
}

void CapsuleButton::setSymbol(std::string symbol) {
  symbol_ = std::move(symbol);
  update();
}

void CapsuleButton::setForeground(QColor colour) {
  foreground_ = colour;
  update();
}

QSize CapsuleButton::sizeHint() const { return {120, static_cast<int>(height_)}; }

void CapsuleButton::paintEvent(QPaintEvent*) {
  const bool dark = darkScheme(*this);
  QPainter painter(this);
  const QRectF box(rect());
  switch (look_) {
    case CapsuleLook::glossyDark:
      paintGlossyDarkCapsule(painter, box, dark, isDown(), text(), symbol_);
      return;
    case CapsuleLook::plain:
      paintPlainCapsule(painter, box, dark, isDown(), foreground_.isValid() ? foreground_ : Palette{dark}.textGrey().color(),
                        text(), symbol_);
      return;
  }
}

WindowDragArea::WindowDragArea(QWidget* parent) : QWidget(parent) {}

void WindowDragArea::mousePressEvent(QMouseEvent* event) {
  // The event is taken here, not passed on: the window follows the pointer until release.
  event->accept();
  if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
}

LevelBars::LevelBars(QWidget* parent) : QWidget(parent) {
  setFixedSize(13, 12);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void LevelBars::setLevel(float level, bool off) {
  if (level == level_ && off == off_) return;
  level_ = level;
  off_ = off;
  update();
}

void LevelBars::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintLevelBars(painter, QPointF(0, height()), levelBarHeights(level_, off_), off_);
}

}  // namespace pindrel::ui
