/*
 * Paints the window background, capsules, soft shadows, symbols and level bars with QPainter, and
 * defines the small widgets built on them. The paint functions are told the colour scheme, while
 * the widgets look it up with darkScheme() from the property that setDarkScheme() leaves on an
 * ancestor. Backgrounds and blurred shadows come from small static caches that have no lock, so
 * painting must stay on one thread. A glossy capsule's shadow reaches outside its widget, so the
 * button paints only its face and the shadow is painted on the root by paintGlossyShadowsWithin().
 */
#include "ui/widgets.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QPainterPath>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ui/fonts.h"

namespace pindrel::ui {
namespace {

const char* const kDarkProperty = "pindrelDarkScheme";

constexpr double kBarWidth = 3;
constexpr double kBarSpacing = 2;
constexpr double kBarMax = 12;
constexpr double kBarFlat = 3;

// Half the shorter side as radius rounds the short ends fully; a square box gives a circle.
QPainterPath capsule(const QRectF& box) {
  QPainterPath path;
  const double r = std::min(box.width(), box.height()) / 2;
  path.addRoundedRect(box, r, r);
  return path;
}

// A label with an optional leading symbol, centred in `box`.
void paintLabel(QPainter& painter, const QRectF& box, const QString& label, std::string_view symbol,
                double pixels = 14) {
  const QFont font = textFont(pixels, QFont::Medium);
  const double textWidth = QFontMetricsF(font).horizontalAdvance(label);
  // A 16-wide symbol and a gap of 6: with a label 50 wide the pair takes 72 and starts 36 left of
  // the centre. The pen is the caller's, and the font set below stays on the painter, so callers
  // save and restore around this.
  const double symbolWidth = symbol.empty() ? 0 : 16 + 6;
  double x = box.center().x() - (textWidth + symbolWidth) / 2;
  if (!symbol.empty()) {
    paintSymbol(painter, QRectF(x, box.top(), 16, box.height()), symbol, 16);
    x += symbolWidth;
  }
  painter.setFont(font);
  // One unit of slack in the width keeps rounding from clipping the last letter.
  painter.drawText(QRectF(x, box.top(), textWidth + 1, box.height()), Qt::AlignVCenter | Qt::AlignLeft, label);
}

}  // namespace

void setDarkScheme(QWidget& root, bool dark) {
  root.setProperty(kDarkProperty, dark);
  root.update();
  // Descendants read the property only while painting, and setting it repaints nothing, so each
  // one is asked to update.
  for (QWidget* child : root.findChildren<QWidget*>()) child->update();
}

bool darkScheme(const QWidget& widget) {
  // The nearest widget that carries the property decides, starting with the widget itself; with
  // none on the way up the scheme is light. The walk also passes from a window to its parent
  // widget.
  for (const QWidget* w = &widget; w != nullptr; w = w->parentWidget()) {
    const QVariant value = w->property(kDarkProperty);
    if (value.isValid()) return value.toBool();
  }
  return false;
}

// `active` is the pointer over a RoundIconButton, but a press on a plain capsule.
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
  // Negative levels are raised to 0 first, since their square root would be NaN. The root lifts
  // quiet levels: 0.04 becomes 0.2.
  const double root = static_cast<double>(std::sqrt(std::max(level, 0.0f)));
  for (std::size_t i = 0; i < heights.size(); ++i) {
    // With a factor of 1, a root of 0.2 gives 0.25 + 0.64 = 0.89 of the full 12, about 10.7.
    // Silence gives 0.25 * 12 = 3, the same height as kBarFlat, and loud levels stop at 12.
    heights[i] = off ? kBarFlat : kBarMax * std::min(1.0, 0.25 + 3.2 * factors[i] * root);
  }
  return heights;
}

void paintGlow(QPainter& painter, const QRectF& area, QPointF centre, double radius, Rgb colour, double opacity) {
  QRadialGradient gradient(centre, radius);
  QColor c = colour.color();
  c.setAlphaF(static_cast<float>(opacity));
  gradient.setColorAt(0, c);
  // The outer stop keeps the hue and drops only the alpha, so the glow fades without a tint from
  // another colour. Past the radius the gradient continues with this transparent stop.
  c.setAlphaF(0);
  gradient.setColorAt(1, c);
  painter.fillRect(area, gradient);
}

namespace {

// The background never changes for one size, scheme and scale: it is drawn once and kept.
struct BackgroundKey {
  QSizeF size;
  bool dark = false;
  double scale = 1;
  std::vector<WindowGlow> glows;
  bool operator==(const BackgroundKey& o) const {
    // Equal counts are settled here so that indexing o.glows below stays in range. Whatever
    // drawBackground() reads must take part in this comparison, or a stale image would be reused.
    if (size != o.size || dark != o.dark || scale != o.scale || glows.size() != o.glows.size()) return false;
    for (std::size_t i = 0; i < glows.size(); ++i) {
      const WindowGlow& a = glows[i];
      const WindowGlow& b = o.glows[i];
      if (a.centre != b.centre || a.radius != b.radius || !(a.colour == b.colour) ||
          a.lightOpacity != b.lightOpacity || a.darkOpacity != b.darkOpacity) {
        return false;
      }
    }
    return true;
  }
};

QImage drawBackground(const BackgroundKey& key) {
  // The image is sized in device pixels and told its ratio, so the drawing below stays in logical
  // units: 300 by 200 at scale 1.5 makes 450 by 300 pixels.
  QImage image((key.size * key.scale).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(key.scale);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area(QPointF(0, 0), key.size);
  QPainterPath shape;
  shape.addRoundedRect(area, kWindowCornerRadius, kWindowCornerRadius);
  // The clip keeps both the base colour and the glows out of the corners, which stay transparent.
  painter.setClipPath(shape);
  painter.fillRect(area, Palette{key.dark}.base().color());
  for (const WindowGlow& glow : key.glows) {
    // A glow's centre is a fraction of the area, so 0.5 across a width of 300 lands at 150; its
    // radius is in logical units and does not grow with the window.
    const QPointF centre(glow.centre.x() * area.width(), glow.centre.y() * area.height());
    paintGlow(painter, area, centre, glow.radius, glow.colour, key.dark ? glow.darkOpacity : glow.lightOpacity);
  }
  return image;
}

double deviceScale(const QPainter& painter) {
  const QTransform device = painter.deviceTransform();
  // The length of the transformed x unit vector, which stays right under rotation. The lower limit
  // keeps the scale above zero, as makeShadow() divides by it and images take it as their pixel
  // ratio.
  return std::max(std::hypot(device.m11(), device.m12()), 0.01);
}

}  // namespace

void paintWindowBackground(QPainter& painter, const QRectF& area, bool dark, std::span<const WindowGlow> glows) {
  constexpr std::size_t kKept = 4;
  static std::vector<std::pair<BackgroundKey, QImage>> kept;
  BackgroundKey key{area.size(), dark, deviceScale(painter), {glows.begin(), glows.end()}};
  auto found = std::find_if(kept.begin(), kept.end(), [&](const auto& entry) { return entry.first == key; });
  if (found == kept.end()) {
    // New images go in at the front, so the last one is the oldest made; a hit does not move its
    // entry.
    if (kept.size() == kKept) kept.pop_back();
    // Drawn before the key is moved into the cache, because the drawing reads it.
    QImage image = drawBackground(key);
    kept.insert(kept.begin(), {std::move(key), std::move(image)});
    found = kept.begin();
  }
  painter.drawImage(area.topLeft(), found->second);
}

namespace {

// One pass of a box blur of width 2r + 1 along a line of `n` values `stride` apart; outside the
// line counts as transparent.
void boxBlurLine(const std::uint8_t* in, std::uint8_t* out, int n, int stride, int r) {
  const int width = 2 * r + 1;
  int sum = 0;
  for (int i = 0; i < std::min(r, n); ++i) sum += in[i * stride];
  for (int x = 0; x < n; ++x) {
    if (x + r < n) sum += in[(x + r) * stride];
    // Adding half the width rounds to nearest instead of down.
    out[x * stride] = static_cast<std::uint8_t>((sum + width / 2) / width);
    if (x - r >= 0) sum -= in[(x - r) * stride];
  }
}

// Three box blurs in each direction: close to a Gaussian of deviation `sigma` pixels.
void blurAlpha(std::vector<std::uint8_t>& alpha, int w, int h, double sigma) {
  if (sigma < 0.5) return;
  // The widths of the three boxes (odd, as close to the Gaussian's spread as whole boxes allow).
  const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
  // The box width must be odd to have a centre pixel. For sigma 4 the ideal is about 8.06, so
  // `lower` is 7 and the next width up is 9.
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  // How many passes use the narrower box, before rounding. Sigma 4 gives -48 / -32 = 1.5, rounded
  // to 2, so the widths are 7, 7 and 9 and the radii 3, 3 and 4.
  const double m = (12 * sigma * sigma - 3.0 * lower * lower - 12.0 * lower - 9) / (-4.0 * lower - 4);
  std::vector<std::uint8_t> scratch(alpha.size());
  for (int pass = 0; pass < 3; ++pass) {
    const int r = ((pass < std::lround(m) ? lower : lower + 2) - 1) / 2;
    // Rows go into the scratch buffer and columns come back from it, so each pass ends with its
    // result in `alpha`.
    for (int y = 0; y < h; ++y) boxBlurLine(&alpha[std::size_t(y) * w], &scratch[std::size_t(y) * w], w, 1, r);
    for (int x = 0; x < w; ++x) boxBlurLine(&scratch[x], &alpha[x], h, w, r);
  }
}

struct ShadowKey {
  QPainterPath shape;  // moved to the origin
  QRgb colour = 0;
  double opacity = 0;
  double radius = 0;
  double scale = 1;
  bool operator==(const ShadowKey& o) const {
    // The shape comes last because comparing paths walks their elements, while the numbers rule
    // out most mismatches cheaply.
    return colour == o.colour && opacity == o.opacity && radius == o.radius && scale == o.scale && shape == o.shape;
  }
};

struct ShadowImage {
  QImage image;  // at `scale` pixels per point
  double pad = 0;  // points between the image's corner and the shape's bounds
};

ShadowImage makeShadow(const ShadowKey& key) {
  // The deviation is half the blur radius, in device pixels. Radius 8 at scale 1 gives sigma 4 and
  // a pad of 12 + 1 = 13 pixels on each side, room for the blur to fade out before the image ends.
  const double sigma = key.radius / 2 * key.scale;
  const int pad = static_cast<int>(std::ceil(3 * sigma)) + 1;
  const QRectF bounds = key.shape.boundingRect();
  const int w = static_cast<int>(std::ceil(bounds.width() * key.scale)) + 2 * pad;
  const int h = static_cast<int>(std::ceil(bounds.height() * key.scale)) + 2 * pad;
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(pad, pad);
    p.scale(key.scale, key.scale);
    p.fillPath(key.shape, Qt::black);
  }
  std::vector<std::uint8_t> alpha(std::size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < w; ++x) alpha[std::size_t(y) * w + x] = static_cast<std::uint8_t>(qAlpha(line[x]));
  }
  blurAlpha(alpha, w, h, sigma);
  const QColor colour = QColor::fromRgba(key.colour);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      // The format is premultiplied, so the colour components are scaled by the same share as the
      // alpha. Full coverage at opacity 0.35 with an opaque colour gives an alpha of 89.
      const double a = alpha[std::size_t(y) * w + x] / 255.0 * key.opacity * colour.alphaF();
      line[x] = qRgba(int(colour.red() * a + 0.5), int(colour.green() * a + 0.5), int(colour.blue() * a + 0.5),
                      int(255 * a + 0.5));
    }
  }
  // Set only now: a painter opened on an image with this ratio would have applied the scale a
  // second time. The pad goes back to logical units for the same reason.
  image.setDevicePixelRatio(key.scale);
  return {std::move(image), pad / key.scale};
}

// The screens paint the same few shadows on every repaint: keep the latest ones blurred.
const ShadowImage& cachedShadow(ShadowKey key) {
  constexpr std::size_t kKept = 32;
  static std::vector<std::pair<ShadowKey, ShadowImage>> kept;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].first == key) {
      // Brings the hit to the front and shifts the entries before it back by one, keeping their
      // order.
      if (i > 0) std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i), kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return kept.front().second;
    }
  }
  ShadowImage made = makeShadow(key);
  if (kept.size() == kKept) kept.pop_back();
  kept.insert(kept.begin(), {std::move(key), std::move(made)});
  return kept.front().second;
}

}  // namespace

void paintShadow(QPainter& painter, const QPainterPath& shape, const QColor& colour, double opacity, double radius,
                 QPointF offset) {
  if (shape.isEmpty() || opacity <= 0) return;
  const double scale = deviceScale(painter);
  const QRectF bounds = shape.boundingRect();
  const ShadowImage& shadow =
      cachedShadow({shape.translated(-bounds.topLeft()), colour.rgba(), opacity, radius, scale});
  // The image's corner lies one pad outside the shape's bounds, so the pad is taken off again.
  painter.drawImage(bounds.topLeft() + offset - QPointF(shadow.pad, shadow.pad), shadow.image);
}

void paintSymbol(QPainter& painter, const QRectF& box, std::string_view symbol, double pixels) {
  const QString glyph = symbolGlyph(symbol);
  // An unknown symbol paints nothing, though paintLabel() still leaves its space. The glyph takes
  // the painter's current pen.
  if (glyph.isEmpty()) return;
  painter.save();
  painter.setFont(symbolFont(pixels));
  painter.drawText(box, Qt::AlignCenter, glyph);
  painter.restore();
}

void paintGlossyShadow(QPainter& painter, const QRectF& box, bool pressed) {
  painter.save();
  // Only the opacity is read from the look, and that does not depend on the scheme. Multiplying
  // keeps any fade the caller has set.
  painter.setOpacity(painter.opacity() * glossyLook(false, pressed).opacity);
  paintShadow(painter, capsule(box), Qt::black, 0.35, 8, QPointF(0, 6));
  painter.restore();
}

void paintGlossyDarkFace(QPainter& painter, const QRectF& box, bool dark, bool pressed, const QString& label,
                         std::string_view symbol, double labelPixels) {
  const GlossyLook look = glossyLook(dark, pressed);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(painter.opacity() * look.opacity);
  painter.setPen(Qt::NoPen);
  const Palette palette{dark};
  painter.setBrush(verticalGradient(palette.glossyDark(), box.topLeft(), box.bottomLeft()));
  painter.drawPath(capsule(box));
  if (look.borderOpacity > 0) {
    painter.save();
    // The overlay mode is confined to the inner save and restore; the label below must be drawn in
    // the normal mode.
    painter.setCompositionMode(QPainter::CompositionMode_Overlay);
    QColor border(255, 255, 255);
    border.setAlphaF(static_cast<float>(look.borderOpacity));
    painter.setPen(QPen(border, 0.5));
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on its path, so an inset of half its 0.5 width keeps the stroke inside
    // the capsule's edge.
    painter.drawPath(capsule(box.adjusted(0.25, 0.25, -0.25, -0.25)));
    painter.restore();
  }
  painter.setPen(look.label.color());
  paintLabel(painter, box, label, symbol, labelPixels);
  painter.restore();
}

void paintGlossyDarkCapsule(QPainter& painter, const QRectF& box, bool dark, bool pressed, const QString& label,
                            std::string_view symbol, double labelPixels) {
  // The shadow goes first, so that the face covers the part lying under it.
  paintGlossyShadow(painter, box, pressed);
  paintGlossyDarkFace(painter, box, dark, pressed, label, symbol, labelPixels);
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
    // Bars grow upwards from the baseline, and a corner radius of half the 3-wide bar rounds their
    // ends.
    painter.drawRoundedRect(QRectF(x, bottomLeft.y() - h, kBarWidth, h), 1.5, 1.5);
    x += kBarWidth + kBarSpacing;
  }
  painter.restore();
}

RoundIconButton::RoundIconButton(std::string symbol, const QString& help, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)) {
  setToolTip(help);
  // The button shows only a glyph, so the help text also serves as its name for assistive
  // technology.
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
  // Hover alone changes the face; a press has no look of its own here.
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
  if (look == CapsuleLook::glossyDark) {
    // The shadow is the window's painting (paintGlossyShadowsWithin): a press dims it there too.
    const auto shadowChanged = [this] {
      // The window is looked up when the signal fires, not at construction, since the button may
      // be placed under another parent later.
      QWidget* root = window();
      root->update(QRect(mapTo(root, QPoint(0, 0)), size())
                       .adjusted(-int(kGlossyShadowSide), -int(kGlossyShadowAbove), int(kGlossyShadowSide),
                                 int(kGlossyShadowBelow)));
    };
    connect(this, &QAbstractButton::pressed, this, shadowChanged);
    connect(this, &QAbstractButton::released, this, shadowChanged);
  }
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
      paintGlossyDarkFace(painter, box, dark, isDown(), text(), symbol_);
      return;
    case CapsuleLook::plain:
      // With no valid foreground set, the text takes the scheme's grey and so follows a change of
      // scheme. The glossy look does not use the foreground.
      paintPlainCapsule(painter, box, dark, isDown(), foreground_.isValid() ? foreground_ : Palette{dark}.textGrey().color(),
                        text(), symbol_);
      return;
  }
}

void paintGlossyShadowsWithin(QPainter& painter, const QWidget& root) {
  // The buttons carry no meta-object of their own, so findChildren<CapsuleButton*> would hand
  // back every button under the root: each is checked for what it is.
  for (const QAbstractButton* any : root.findChildren<QAbstractButton*>()) {
    const auto* button = dynamic_cast<const CapsuleButton*>(any);
    // Visibility is judged relative to the root, so buttons on hidden pages leave no shadow, and
    // the result does not depend on the root itself being shown.
    if (!button || button->look() != CapsuleLook::glossyDark || !button->isVisibleTo(&root)) continue;
    // Positions are mapped to the root, so the painter must be in the root's coordinates. The
    // pressed state matches the one the button's face is painted with.
    paintGlossyShadow(painter, QRectF(QRect(button->mapTo(&root, QPoint(0, 0)), button->size())), button->isDown());
  }
}

WindowDragArea::WindowDragArea(QWidget* parent) : QWidget(parent) {}

void WindowDragArea::mousePressEvent(QMouseEvent* event) {
  // The event is taken here, not passed on: the window follows the pointer until release.
  event->accept();
  // The handle is null until the window has a native one; the press is then taken without moving
  // anything.
  if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
}

LevelBars::LevelBars(QWidget* parent) : QWidget(parent) {
  // Three bars of 3 with two gaps of 2 make 13, and 12 is the tallest bar.
  setFixedSize(13, 12);
  // Presses pass through to the widget beneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void LevelBars::setLevel(float level, bool off) {
  // An unchanged reading asks for no repaint, so this can be called at any rate.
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
