#pragma once
// The small building blocks the panel's screens and the update panel share: the round icon
// button of the headers, the two capsule button looks (glossy dark for primary actions, plain
// grey for secondary ones), the invisible area that drags a borderless window, and the
// three-bar level meter. What each shows is a pure function below; the widgets only paint it.
//
// The colour scheme is read from the widget's ancestors (setDarkScheme on the root), the way a
// screen finds it without being handed it.
//
// Main thread only.

#include <QAbstractButton>
#include <QWidget>
#include <array>
#include <span>
#include <string>

#include "ui/palette.h"

class QPainter;

namespace pindrel::ui {

// Sets the scheme on `root` and repaints everything under it.
void setDarkScheme(QWidget& root, bool dark);
// The scheme set on the nearest ancestor (or the widget itself); light when none set one.
bool darkScheme(const QWidget& widget);

// The one grey of the round buttons and the plain capsule: `active` while the pointer is over a
// round button or a plain capsule is pressed.
Rgb sharedGrey(bool dark, bool active);

// The glossy capsule's label colour, the opacity of its inner border, and the whole button's.
struct GlossyLook {
  Rgb label;
  double borderOpacity = 0;
  double opacity = 1;
  bool operator==(const GlossyLook&) const = default;
};
GlossyLook glossyLook(bool dark, bool pressed);

// The level meter's bar heights in points, leading to trailing. A negative level is silence.
using LevelFactors = std::array<double, 3>;
inline constexpr LevelFactors kLevelFactors{0.8, 1.0, 0.65};
std::array<double, 3> levelBarHeights(float level, bool off, const LevelFactors& factors = kLevelFactors);

// Draws a symbol by its name (see fonts.h) centred in `box`, in the painter's pen colour.
void paintSymbol(QPainter& painter, const QRectF& box, std::string_view symbol, double pixels);

// One glow of a window's background: a radial gradient from `colour` at its centre to clear at
// `radius` points. `centre` is a unit point of the window: (0, 0) top leading, (1, 0) top trailing.
struct WindowGlow {
  QPointF centre;
  double radius = 0;
  Rgb colour;
  double lightOpacity = 0;
  double darkOpacity = 0;
};

// One glow filling `area`, centred on `centre` (in the painter's coordinates).
void paintGlow(QPainter& painter, const QRectF& area, QPointF centre, double radius, Rgb colour, double opacity);

// The corner radius of the panel and the update panel.
inline constexpr double kWindowCornerRadius = 28;

// The background of the floating panel and the update panel: the scheme's base colour and the
// glows over it, from the bottom up, in the window's rounded shape (transparent outside its
// corners). It is drawn once for each size, scheme and scale and then kept, since every repaint
// of a window starts with it. The painter is not clipped afterwards (a clip would slow every
// later step): what follows stays clear of the corners.
void paintWindowBackground(QPainter& painter, const QRectF& area, bool dark, std::span<const WindowGlow> glows);

// A soft shadow of `shape`: `colour` at `opacity`, blurred over `radius` points (a Gaussian whose
// deviation is half the radius) and moved by `offset`. It spreads past the shape on every side;
// paint the shape over it.
void paintShadow(QPainter& painter, const QPainterPath& shape, const QColor& colour, double opacity, double radius,
                 QPointF offset);

// The two capsule looks, painted into `box` (the capsule itself), for reuse by any button. The
// glossy one casts its shadow outside `box`: below it by up to kGlossyShadowReach.
void paintGlossyDarkCapsule(QPainter& painter, const QRectF& box, bool dark, bool pressed,
                            const QString& label, std::string_view symbol = {}, double labelPixels = 14);
// The glossy capsule without its shadow, and the shadow alone (for a widget whose shadow is
// painted outside its own rectangle).
void paintGlossyDarkFace(QPainter& painter, const QRectF& box, bool dark, bool pressed, const QString& label,
                         std::string_view symbol = {}, double labelPixels = 14);
void paintGlossyShadow(QPainter& painter, const QRectF& box, bool pressed);
// How far the glossy shadow reaches past the capsule: to each side, above, and below.
inline constexpr double kGlossyShadowSide = 12;
inline constexpr double kGlossyShadowAbove = 6;
inline constexpr double kGlossyShadowBelow = 18;
void paintPlainCapsule(QPainter& painter, const QRectF& box, bool dark, bool pressed, const QColor& foreground,
                       const QString& label, std::string_view symbol = {});
// The level bars with their bottom-left corner at `bottomLeft`.
void paintLevelBars(QPainter& painter, QPointF bottomLeft, const std::array<double, 3>& heights, bool off);

// 32 x 32: the symbol at 13 points semibold in the text grey, on a grey circle that turns to the
// active shade while the pointer is over it; `help` is its tooltip.
class RoundIconButton final : public QAbstractButton {
 public:
  RoundIconButton(std::string symbol, const QString& help, QWidget* parent = nullptr);
  bool hovered() const { return hover_; }
  QSize sizeHint() const override { return {32, 32}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  std::string symbol_;
  bool hover_ = false;
};

enum class CapsuleLook { glossyDark, plain };

// A full-width capsule button of the given height with a label (and an optional leading symbol).
// A widget's painting is cut at its rectangle, so the glossy look's shadow, which reaches past
// the capsule, is painted by the window that holds it: see paintGlossyShadowsWithin.
class CapsuleButton final : public QAbstractButton {
 public:
  CapsuleButton(CapsuleLook look, double height, const QString& label, QWidget* parent = nullptr);
  void setSymbol(std::string symbol);
  void setForeground(QColor colour);  // the plain capsule's label colour; the text grey when unset
  CapsuleLook look() const { return look_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  CapsuleLook look_;
  double height_;
  std::string symbol_;
  QColor foreground_;
};

// Paints, on `root`, the shadows of the glossy capsule buttons shown inside it. Call it from the
// root's paint event, after its background; the buttons then paint their faces over them.
void paintGlossyShadowsWithin(QPainter& painter, const QWidget& root);

// Invisible: a press on it starts moving the window that holds it, until the button is released.
class WindowDragArea final : public QWidget {
 public:
  explicit WindowDragArea(QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

// Three bars, 12 points high, mint, or flat and amber when off.
class LevelBars final : public QWidget {
 public:
  explicit LevelBars(QWidget* parent = nullptr);
  void setLevel(float level, bool off);
  QSize sizeHint() const override { return {13, 12}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  float level_ = 0;
  bool off_ = false;
};

}  // namespace pindrel::ui
