/*
 * Draws the panel and turns mouse input on it into PanelAction callbacks. Pass paints the current
 * state into a cached still picture and, on the way, records the clickable targets and the movers:
 * the timer, the level bars and the spinners. Each paint copies the still picture and draws the
 * movers over it, so a changed second or level does not repaint the rest. setState, setLevels and
 * the mouse handlers choose between marking the still picture stale and refreshing a mover's small
 * area, and a frame timer runs while bars or a spinner move. The mouse handlers look up the
 * recorded targets, so clicks follow what was last painted.
 */
#include "panel/panel_view.h"

#include <QHelpEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QToolTip>
#include <QWindow>
#include <cmath>

#include "platform/runtime/localization.h"
#include "ui/fonts.h"
#include "ui/mark.h"
#include "ui/palette.h"
#include "ui/timer_text.h"
#include "ui/widgets.h"

namespace pindrel::panel {
namespace {

using ui::Palette;
using ui::Rgb;

// The header's lower edge: 16 of padding plus the 32-high round buttons. The screens lay out
// downwards from here, and a press above it that meets no target drags the window.
constexpr double kHeader = 48;

// Converts without translating, which suits the user's own data such as the title or a source's
// name. Fixed wording goes through loc, which looks its key up first.
QString q(const std::string& text) { return QString::fromStdString(text); }
QString loc(const std::string& key) { return q(platform::localized(key)); }
QString txt(const Text& text) { return q(shown(text)); }

// Replaces the colour's alpha and does not multiply it, so any transparency the colour already had
// is lost.
QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

QPainterPath capsule(const QRectF& box) {
  QPainterPath path;
  // Half the shorter side as radius makes a square box a circle: 56 by 56 gives 28.
  const double r = std::min(box.width(), box.height()) / 2;
  path.addRoundedRect(box, r, r);
  return path;
}

// The panel's glows over its base: mint from the top trailing corner, purple from the top
// leading one, and a faint mint from the middle of the bottom edge.
constexpr ui::WindowGlow kGlows[] = {
    {{1, 0}, 360, Palette::mint, 0.24, 0.42},
    {{0, 0}, 320, Palette::purple, 0.22, 0.34},
    {{0.5, 1}, 260, Palette::mint, 0.08, 0.12},
};

// A soft shadow under the capsule (or circle) in `box`.
void shadow(QPainter& p, const QRectF& box, QColor colour, double opacity, double radius, QPointF offset) {
  ui::paintShadow(p, capsule(box), colour, opacity, radius, offset);
}

// Eight spokes fading behind the leading one; `step` turns the lead one spoke clockwise.
void spinner(QPainter& p, QPointF centre, double radius, QColor colour, int step) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  for (int i = 0; i < ui::kSpinnerSpokes; ++i) {
    // A step is an eighth of a turn. The y axis points down, so a growing angle turns clockwise.
    const double angle = (i + step) * M_PI / 4;
    // Opacity runs from 0.25 on spoke 0 to 1 on spoke 7. The divisor 7 here and the quarter of pi
    // above both rest on there being eight spokes, so a different spoke count needs new values in
    // both.
    QPen pen(withAlpha(colour, 0.25 + 0.75 * i / 7.0), radius / 4, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    const QPointF dir(std::cos(angle), std::sin(angle));
    p.drawLine(centre + dir * radius * 0.5, centre + dir * radius);
  }
  p.restore();
}

// The advance width, used both to size a control before it is drawn and to step past the text
// afterwards, so that the two agree.
double textWidth(const QFont& font, const QString& text) { return QFontMetricsF(font).horizontalAdvance(text); }

// The timer's digits in fixed cells, so that they do not move as they change, centred across the
// panel below `top`.
void paintTimer(QPainter& p, double top, std::int64_t seconds, QColor colour) {
  QFont font = ui::textFont(56, QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, -2.8);
  const QString timer = q(ui::formatTimer(seconds));
  const QFontMetricsF metrics(font);
  double digit = 0;
  // The widest of the ten digits sets the cell for them all, so a narrow 1 takes the room of an 8
  // and the row keeps its width from second to second. The colon gets its own narrower cell.
  for (char ch = '0'; ch <= '9'; ++ch) digit = std::max(digit, metrics.horizontalAdvance(QChar(ch)));
  digit -= 2.8;
  const double colon = metrics.horizontalAdvance(QChar(':')) - 2.8;
  double total = 0;
  for (const QChar ch : timer) total += ch == ':' ? colon : digit;
  double x = kPanelWidth / 2.0 - total / 2;
  p.setFont(font);
  p.setPen(colour);
  for (const QChar ch : timer) {
    const double cell = ch == ':' ? colon : digit;
    // The box is 4 wider than the cell on both sides. The glyph stays centred on its cell but has
    // room where the tightened spacing makes the cell narrower than the glyph.
    p.drawText(QRectF(x - 4, top, cell + 8, 68), Qt::AlignCenter, QString(ch));
    x += cell;
  }
}

// Two states that differ at most in what is drawn over the still picture (the levels, the
// seconds) share that picture.
bool sameStill(PanelState a, PanelState b) {
  // The arguments are copies, so blanking them leaves the caller's states alone. PanelState
  // compares every field, so a new field counts as a change of the still picture unless it is
  // blanked here too; blank it only if Pass does not paint it.
  a.micLevel = b.micLevel = 0;
  a.callLevel = b.callLevel = 0;
  a.seconds = b.seconds = 0;
  return a == b;
}

// One painting pass: the painter, the scheme's colours, and the controls it lays down.
class Pass {
 public:
  // Keeps references to the painter, the state and the record, so a Pass must not outlive the call
  // that makes it. It appends to `painted`, which the caller has to empty first, or targets of an
  // earlier screen would stay clickable.
  Pass(QPainter& painter, bool dark, const PanelState& state, PanelView::Painted& painted,
       std::optional<PanelAction> hovered, std::optional<PanelAction> pressed)
      : p(painter), dark(dark), palette{dark}, s(state), painted(painted), targets(painted.targets),
        hovered(hovered), pressed(pressed) {
    text = palette.textGrey().color();
    caption = palette.captionGrey().color();
    dim = palette.dimGrey().color();
  }

  void root();

 private:
  void header();
  void active(bool ready);
  void sourceButton(double y, bool warn);
  void statusLineAt(double y, bool ready);
  void controls(double bottom);
  void banner(double bottom);
  void setup();
  void finishing();
  void done();
  void moveOffer();

  // Order matters where areas overlap: targetAt returns the first match, so the control recorded
  // earlier gets the click.
  void target(QRectF area, PanelAction action, QString help = {}) { targets.push_back({area, action, std::move(help)}); }
  // Bars that may move between two states: left to the movers, unless they are off (flat).
  void bars(QPointF bottomLeft, PanelView::Mover::Kind which, bool off) {
    // Flat bars go straight into the still picture and record no mover, so level changes neither
    // move nor refresh them.
    if (off) {
      ui::paintLevelBars(p, bottomLeft, ui::levelBarHeights(0, true), true);
      return;
    }
    // `bottomLeft` is the bars' lower left corner, and the area reaches 13 above it and 1 below.
    // frame() refreshes just this rectangle, so bars made larger need a larger area, or parts of
    // them stay stale.
    painted.movers.push_back({which, bottomLeft, 0, {}, QRectF(bottomLeft.x() - 1, bottomLeft.y() - 13, 15, 14)});
  }
  void turningSpinner(QPointF centre, double radius, QColor colour) {
    // The margin of 2 holds the round ends of the spokes: at radius 8 the pen is 2 wide and its
    // cap reaches 1 beyond the radius.
    const QRectF area(centre.x() - radius - 2, centre.y() - radius - 2, 2 * radius + 4, 2 * radius + 4);
    painted.movers.push_back({PanelView::Mover::Kind::spinner, centre, radius, colour, area});
    // Keeps the frame timer running after the bars have come to rest.
    painted.spinner = true;
  }
  // An empty optional equals no action, so nothing looks pressed or hovered without a mouse on it.
  bool isDown(PanelAction a) const { return pressed == a; }
  bool isHover(PanelAction a) const { return hovered == a; }
  // Paints the capsule and records its target together. With an empty label the caller can lay its
  // own words and symbol over it, as done() does.
  void glossy(QRectF box, PanelAction action, const QString& label, double labelPixels = 14) {
    ui::paintGlossyDarkCapsule(p, box, dark, isDown(action), label, {}, labelPixels);
    target(box, action);
  }
  void plainCapsule(QRectF box, PanelAction action, const QString& label) {
    ui::paintPlainCapsule(p, box, dark, isDown(action), text, label);
    target(box, action);
  }
  void roundButton(QRectF box, PanelAction action, std::string_view symbol, const QString& help) {
    p.setPen(Qt::NoPen);
    p.setBrush(ui::sharedGrey(dark, isHover(action)).color());
    p.drawEllipse(box);
    p.setPen(text);
    ui::paintSymbol(p, box, symbol, 18);
    target(box, action, help);
  }
  // Draws `t` in `box` with `flags`; returns the height it took.
  double words(const QRectF& box, const QFont& font, QColor colour, const QString& t, int flags) {
    p.setFont(font);
    p.setPen(colour);
    const QRectF used = p.boundingRect(box, flags, t);
    p.drawText(box, flags, t);
    return used.height();
  }
  QString elided(const QFont& font, const QString& t, double width) {
    return QFontMetricsF(font).elidedText(t, Qt::ElideRight, width);
  }

  QPainter& p;
  bool dark;
  Palette palette;
  const PanelState& s;
  PanelView::Painted& painted;
  std::vector<PanelView::Target>& targets;
  std::optional<PanelAction> hovered, pressed;
  QColor text, caption, dim;
};

// The background goes first because it covers the whole panel. The header comes before the screen,
// so its two buttons also stand first in the list of targets.
void Pass::root() {
  p.setRenderHint(QPainter::TextAntialiasing);
  ui::paintWindowBackground(p, QRectF(0, 0, kPanelWidth, kPanelHeight), dark, kGlows);
  header();
  // placeTitleField and paintMovers ask screenFor too, so the title field and the timer agree with
  // the screen painted here.
  switch (screenFor(s)) {
    case Screen::moveOffer:
      moveOffer();
      break;
    case Screen::setup:
      setup();
      break;
    case Screen::ready:
      active(true);
      break;
    case Screen::recording:
      active(false);
      break;
    case Screen::finishing:
      finishing();
      break;
    case Screen::done:
      done();
      break;
  }
}

void Pass::header() {
  // Padding 16 at the top: the row's centre sits at 16 + 32 / 2.
  const double centre = 16 + 16;
  ui::mark::paint(p, QRectF(20, centre - 10, 18, 20), text);
  words(QRectF(48, centre - 12, 200, 24), ui::textFont(15, QFont::DemiBold), text, loc("Pindrel"),
        Qt::AlignVCenter | Qt::AlignLeft);
  // Laid out from the right edge: 16 of margin, the 32-wide hide button, a gap of 10, then the
  // second button. Both run from y 16 to 48, which is kHeader.
  roundButton(QRectF(kPanelWidth - 16 - 32, centre - 16, 32, 32), PanelAction::hide, "minus", loc("Hide"));
  roundButton(QRectF(kPanelWidth - 16 - 32 - 10 - 32, centre - 16, 32, 32), PanelAction::more, "ellipsis", loc("More"));
}

// Shared by the ready and the recording screen, which differ in what activeContent returns for
// `ready`. The title, timer and source button are placed from the top down, the status line and
// the action area from the bottom up.
void Pass::active(bool ready) {
  const ActiveContent c = activeContent(s, ready);
  const double left = 20, width = kPanelWidth - 40;
  double y = kHeader + 8;
  // Title row: the offer or "Ready to record", else the recording's title (the field's text).
  const QFont titleFont = ui::textFont(15, QFont::Medium);
  // The row runs from 48 + 8 + 12 = 68 to 88, with its centre at 78. The title field, 28 high from
  // 64, has the same centre, so moving this row means moving kTitleField as well.
  y += 12;
  if (c.heading) {
    words(QRectF(left, y, width, 20), titleFont, text, elided(titleFont, txt(*c.heading), width), Qt::AlignCenter);
  }  // else the title field, a child of the view, stands here
  y += 20 + 4;
  // The timer changes every second: drawn over the still picture, like the bars.
  QColor timerColour = c.timer == TimerLook::recordingRed ? Palette::red.color() : dim;
  if (c.timer == TimerLook::readyDim) timerColour = withAlpha(dim, 0.35);
  y += 2;
  // The x is 0 because paintTimer centres the digits itself. The seconds are not recorded:
  // paintMovers reads them from the view's state, which lets a new second be shown without another
  // Pass. The height of 68 is the one paintTimer draws in.
  painted.movers.push_back({PanelView::Mover::Kind::timer, QPointF(0, y), 0, timerColour, QRectF(0, y, kPanelWidth, 68)});
  y += 68;
  sourceButton(y + 6, c.warn);

  // The status row is 20 high and ends 20 above the panel's edge. The action area ends 16 above
  // that row and grows upwards, whatever its height.
  const double statusTop = kPanelHeight - 20 - 20;
  statusLineAt(statusTop, ready);
  const double bottom = statusTop - 16;
  switch (c.area) {
    case ActionArea::recordButton: {
      const QFont font = ui::textFont(14, QFont::Medium);
      const QString label = txt(c.recordLabel);
      // Padding of 22, the 10-wide dot, a gap of 8, the label and 22 again, so a longer label
      // widens the button on both sides. The label further down starts at the same 22 + 10 + 8.
      const double w = 22 + 10 + 8 + textWidth(font, label) + 22;
      const QRectF box(kPanelWidth / 2.0 - w / 2, bottom - 44, w, 44);
      shadow(p, box, Palette::red.color(), 0.6, 8, QPointF(0, 6));
      p.setPen(Qt::NoPen);
      p.setBrush(Palette::red.color());
      p.drawPath(capsule(box));
      p.setBrush(Qt::white);
      p.drawEllipse(QRectF(box.left() + 22, box.center().y() - 5, 10, 10));
      words(QRectF(box.left() + 22 + 18, box.top(), w, 44), font, Qt::white, label, Qt::AlignVCenter | Qt::AlignLeft);
      target(box, PanelAction::record);
      break;
    }
    // Takes the place of the mute, pause and stop buttons, so while it is up the choice is to keep
    // recording or to stop now.
    case ActionArea::callEndedBanner:
      banner(bottom);
      break;
    case ActionArea::controls:
      controls(bottom);
      break;
  }
}

void Pass::sourceButton(double y, bool warn) {
  const SourceContent c = sourceContent(s, warn);
  const QFont font = ui::textFont(13, QFont::Medium);
  // Cut before it is measured, which bounds the button's width however long the name is.
  const QString name = elided(font, q(c.name), 170);
  const double nameWidth = textWidth(font, name);
  // The terms follow the drawing order below, where `x` takes the same steps: icon, name, bars,
  // video mark, chevron. A name 100 wide gives 184, or 203 with the video mark. A width changed
  // here has to change there too.
  double w = 9 + 18 + 8 + nameWidth + 8 + 13 + 8 + 10 + 10;
  if (c.videoMark) w += 11 + 8;
  const QRectF box(kPanelWidth / 2.0 - w / 2, y, w, 36);
  shadow(p, box, Qt::black, 0.06, 1, QPointF(0, 1));
  p.setPen(Qt::NoPen);
  p.setBrush(warn ? palette.amberSoft().color() : withAlpha(Qt::white, dark ? 0.06 : 0.75));
  p.drawPath(capsule(box));
  const QColor fg = warn ? palette.amberText().color() : text;
  double x = box.left() + 9;
  const double mid = box.center().y();
  // The icon: the speaker for all sounds, else a tile with the application's initial. Installed
  // icons are not read, so the picture is the same on every computer.
  if (c.allSounds) {
    p.setPen(fg);
    ui::paintSymbol(p, QRectF(x, mid - 9, 18, 18), "speaker.wave.2.fill", 17);
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(Palette::purple.color());
    p.drawRoundedRect(QRectF(x, mid - 9, 18, 18), 5, 5);
    // Taken from the full name, not the shortened one. An empty name leaves the tile blank.
    const QString initial = q(c.name).left(1).toUpper();
    words(QRectF(x, mid - 9, 18, 18), ui::textFont(11, QFont::DemiBold), Qt::white, initial, Qt::AlignCenter);
  }
  x += 18 + 8;
  words(QRectF(x, mid - 10, nameWidth + 2, 20), font, fg, name, Qt::AlignVCenter | Qt::AlignLeft);
  x += nameWidth + 8;
  // Takes the same 13 points whether the bars move or lie flat, so the button does not change its
  // width with them.
  bars(QPointF(x, mid + 6), PanelView::Mover::Kind::callBars, c.barsOff);
  x += 13 + 8;
  p.setPen(dim);
  if (c.videoMark) {
    ui::paintSymbol(p, QRectF(x, mid - 7, 12, 14), "video.fill", 13);
    x += 11 + 8;
  }
  ui::paintSymbol(p, QRectF(x - 1, mid - 7, 12, 14), "chevron.down", 14);
  // The whole capsule is one target, so the icon, the bars and the video mark open the choice too.
  target(box, PanelAction::chooseSource, txt(c.help));
}

void Pass::statusLineAt(double y, bool ready) {
  const StatusLineContent c = statusLine(s, ready);
  const QFont font = ui::textFont(13);
  QFont linkFont = ui::textFont(13, QFont::Medium);
  linkFont.setUnderline(true);
  const QColor fg = c.warning ? palette.amberText().color() : caption;
  // Measure first, to centre the row; texts are cut to the panel's width.
  const double available = kPanelWidth - 40;
  // Adds up the row with a gap of 6 after each item and takes the last gap off again. A symbol
  // with pieces of 100 and 40 gives 22 + 106 + 46 - 6 = 168.
  double w = 0;
  const double symbolBox = 16;
  if (!c.symbol.empty()) w += symbolBox + 6;
  if (c.pausedDot) w += 7 + 6;
  std::vector<QString> pieces;
  for (const auto& piece : c.pieces) {
    pieces.push_back(txt(piece.text));
    w += textWidth(piece.link ? linkFont : font, pieces.back()) + 6;
  }
  w -= 6;
  // Takes the whole excess from the first piece, if it is plain text, so that links keep their
  // full wording. A row 30 too wide cuts a first piece of 200 to at most 170. If the first piece
  // is itself a link, nothing is cut.
  if (w > available && !pieces.empty() && !c.pieces[0].link) {
    const double excess = w - available;
    pieces[0] = elided(font, pieces[0], textWidth(font, pieces[0]) - excess);
    w = available;
  }
  double x = kPanelWidth / 2.0 - w / 2;
  const double mid = y + 10;
  if (!c.symbol.empty()) {
    p.setPen(fg);
    ui::paintSymbol(p, QRectF(x, mid - 8, symbolBox, 16), c.symbol, c.warning ? 14 : 15);
    x += symbolBox + 6;
  }
  if (c.pausedDot) {
    p.setPen(Qt::NoPen);
    p.setBrush(Palette::amber.color());
    p.drawEllipse(QRectF(x, mid - 3.5, 7, 7));
    x += 7 + 6;
  }
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    const bool isLink = c.pieces[i].link.has_value();
    const QFont& f = isLink ? linkFont : font;
    // Measured again because the first piece may have been shortened since the row was added up.
    const double pw = textWidth(f, pieces[i]);
    words(QRectF(x, y, pw + 1, 20), f, isLink ? text : fg, pieces[i], Qt::AlignVCenter | Qt::AlignLeft);
    // The target is as wide as the words, so the gaps between the pieces do not react.
    if (isLink) target(QRectF(x, y, pw, 20), actionFor(*c.pieces[i].link));
    x += pw + 6;
  }
}

void Pass::controls(double bottom) {
  const ActiveContent c = activeContent(s, false);
  // The stop button, with a radius of 36, is the tallest of the three. Its lower edge rests on
  // `bottom`, and the smaller buttons share its centre line.
  const double mid = bottom - 36;
  const double centre = kPanelWidth / 2.0;
  const auto control = [&](double cx, PanelAction action, const std::string& symbol, QColor colour, const Text& help) {
    const QRectF box(cx - 28, mid - 28, 56, 56);
    shadow(p, box, Qt::black, 0.08, 2, QPointF(0, 1));
    p.setPen(Qt::NoPen);
    p.setBrush(palette.base().color());
    p.drawEllipse(box);
    if (isHover(action)) {
      p.setPen(QPen(text, 1.5));
      // Drawn inwards by half the 1.5-wide pen, so the ring stays inside the button's edge.
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(box.adjusted(0.75, 0.75, -0.75, -0.75));
    }
    p.setPen(colour);
    ui::paintSymbol(p, box, symbol, 25);
    target(box, action, txt(help));
  };
  const QColor muteColour = c.muteColour == GlyphColour::red    ? Palette::red.color()
                            : c.muteColour == GlyphColour::mint ? Palette::mint.color()
                                                                : text;
  // The offset is the stop button's radius, a gap of 16 and this button's own radius: 36 + 16 + 28
  // = 80 to either side.
  control(centre - 36 - 16 - 28, PanelAction::toggleMute, c.muteSymbol, muteColour, c.muteHelp);
  control(centre + 36 + 16 + 28, PanelAction::togglePause, c.pauseSymbol, text, c.pauseHelp);
  // The stop button: larger, on the glossy gradient, without a hover ring.
  const QRectF stop(centre - 36, mid - 36, 72, 72);
  shadow(p, stop, Qt::black, 0.4, 8, QPointF(0, 6));
  p.setPen(Qt::NoPen);
  p.setBrush(ui::verticalGradient(palette.glossyDark(), stop.topLeft(), stop.bottomLeft()));
  // Opacity belongs to the painter, not to the shape, so it is set back to 1 before the symbol and
  // all that follows.
  p.setOpacity(isDown(PanelAction::stop) ? 0.85 : 1);
  p.drawEllipse(stop);
  p.setOpacity(1);
  p.setPen(dark ? QColor(17, 17, 17) : QColor(Qt::white));
  ui::paintSymbol(p, stop, "stop.fill", 27);
  target(stop, PanelAction::stop, loc("Stop and save"));
}

// Built upwards: the two buttons stand on `bottom` and the notice sits 10 above them.
void Pass::banner(double bottom) {
  const ActiveContent c = activeContent(s, false);
  const QRectF buttons(20, bottom - 44, kPanelWidth - 40, 44);
  const double buttonsWidth = 150 + 10 + 130;
  const double bx = kPanelWidth / 2.0 - buttonsWidth / 2;
  plainCapsule(QRectF(bx, buttons.top(), 150, 44), PanelAction::keepRecording, loc("Keep recording"));
  glossy(QRectF(bx + 160, buttons.top(), 130, 44), PanelAction::stopNow, loc("Stop now"));
  const QFont head = ui::textFont(14, QFont::DemiBold);
  const QFont sub = ui::textFont(13);
  const QString ended = loc("Call ended");
  const QString countdown = txt(c.callEndedCountdown);
  // The wider of the two lines sets the notice's width. The countdown gets 4 more, the same slack
  // its text box has below.
  const double textW = std::max(textWidth(head, ended), textWidth(sub, countdown) + 4);
  const double w = 16 + 18 + 10 + textW + 16;
  // Two lines of 17 and 16, 1 apart, with 7 above and below: 48 in all. The second line therefore
  // starts at 7 + 18.
  const double h = 7 + 17 + 1 + 16 + 7;
  const QRectF box(kPanelWidth / 2.0 - w / 2, buttons.top() - 10 - h, w, h);
  p.setPen(Qt::NoPen);
  p.setBrush(palette.amberSoft().color());
  p.drawRoundedRect(box, 14, 14);
  const QColor amber = palette.amberText().color();
  p.setPen(amber);
  ui::paintSymbol(p, QRectF(box.left() + 16, box.top(), 18, h), "phone.down.fill", 18);
  const double tx = box.left() + 16 + 18 + 10;
  words(QRectF(tx, box.top() + 7, textW + 2, 17), head, amber, ended, Qt::AlignLeft | Qt::AlignVCenter);
  words(QRectF(tx, box.top() + 7 + 18, textW + 4, 16), sub, amber, countdown, Qt::AlignLeft | Qt::AlignVCenter);
}

void Pass::setup() {
  const SetupContent c = setupContent(s);
  const double left = 20, width = kPanelWidth - 40;
  double y = kHeader + 16;
  QFont title = ui::textFont(20, QFont::Medium);
  title.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
  // Moves down by the height the text really took, so the card follows a taller font or script.
  y += words(QRectF(left, y, width, 26), title, text, loc("Set up recording"), Qt::AlignLeft | Qt::AlignTop);
  y += 4;
  y += words(QRectF(left, y, width, 18), ui::textFont(13), caption, loc(c.subtitle), Qt::AlignLeft | Qt::AlignTop);
  y += s.recordVideo ? 12 : 16;
  // Tighter rows make room while video is on: 36 + 2 * 9 = 54 high instead of 60, so three rows
  // take 162 rather than 180.
  const double pad = s.recordVideo ? 9 : 12;
  const double rowHeight = 36 + 2 * pad;
  const QRectF card(left, y, width, rowHeight * double(c.rows.size()));
  p.setPen(Qt::NoPen);
  p.setBrush(withAlpha(Qt::white, dark ? 0.04 : 0.85));
  p.drawRoundedRect(card, 18, 18);
  // Indexed by the number of the row's SetupAllow, so the order must match that enum, and a new
  // value there needs an entry here, or the lookup reads past the end.
  const PanelAction allows[] = {PanelAction::allowMic, PanelAction::allowCallAudio, PanelAction::allowScreen};
  for (std::size_t i = 0; i < c.rows.size(); ++i) {
    const SetupRow& row = c.rows[i];
    const double top = y + rowHeight * double(i);
    if (i > 0) {
      // The line starts where the row's text does: 14 + 36 + 12 = 62 from the card's edge.
      p.setPen(QPen(withAlpha(text, 0.5 * 0.15), 1));
      p.drawLine(QPointF(left + 62, top), QPointF(left + width, top));
    }
    const bool ok = row.state == Permission::ok;
    const QRectF disc(left + 14, top + pad, 36, 36);
    p.setPen(Qt::NoPen);
    p.setBrush(ok ? withAlpha(Palette::mint.color(), 0.25) : ui::sharedGrey(dark, false).color());
    p.drawEllipse(disc);
    p.setPen(ok ? Palette::onMint.color() : text);
    ui::paintSymbol(p, disc, row.symbol, 20);
    const double tx = disc.right() + 12;
    // The state pill, 28 high, is centred on the 36-high disc by the extra 4 and stands 14 from
    // the card's right edge.
    const QRectF state(left + width - 14 - 72, top + pad + 4, 72, 28);
    words(QRectF(tx, top + pad + 1, state.left() - tx, 18), ui::textFont(14, QFont::DemiBold), text, loc(row.title),
          Qt::AlignLeft | Qt::AlignVCenter);
    // The second line is cut 30 short of the pill, because the level bars can stand there: 13 wide
    // with a gap of 12.
    words(QRectF(tx, top + pad + 19, state.left() - tx, 16), ui::textFont(12), caption,
          elided(ui::textFont(12), loc(row.sub), state.left() - tx - 30), Qt::AlignLeft | Qt::AlignVCenter);
    if (row.bars) {
      bars(QPointF(state.left() - 12 - 13, state.center().y() + 6),
           row.allow == SetupAllow::microphone ? PanelView::Mover::Kind::micBars : PanelView::Mover::Kind::callBars,
           false);
    }
    switch (row.state) {
      case Permission::ok:
        p.setPen(Qt::NoPen);
        p.setBrush(ui::verticalGradient(Palette::glossyMint(), state.topLeft(), state.bottomLeft()));
        p.drawPath(capsule(state));
        p.setPen(Palette::onMint.color());
        ui::paintSymbol(p, state, "checkmark", 18);
        break;
      // No target is recorded in this state, so the request cannot be sent again while it is being
      // answered.
      case Permission::asking:
        p.setPen(Qt::NoPen);
        p.setBrush(ui::sharedGrey(dark, false).color());
        p.drawPath(capsule(state));
        turningSpinner(state.center(), 8, text);
        break;
      // Both states offer the same button. What a press does after a denial is up to the receiver
      // of the action.
      case Permission::need:
      case Permission::denied: {
        const QString allow = loc("Allow");
        // At least as wide as the pill in the other states, and growing to the left because the
        // right edge is fixed: a label of 40 keeps 72, one of 60 gives 84.
        const double w = std::max(72.0, 12 + textWidth(ui::textFont(13, QFont::Medium), allow) + 12);
        glossy(QRectF(state.right() - w, state.top(), w, 28), allows[static_cast<int>(row.allow)], allow, 13);
        break;
      }
    }
  }
  // Bottom up: the hint (at least 36 high, after a 10-point gap), then the start button.
  const double hintTop = kPanelHeight - 16 - 36;
  QFont hintFont = ui::textFont(12);
  // The box is 48 high although 36 are reserved, so a longer hint can run into the bottom margin
  // of 16 without pushing the start button up.
  words(QRectF(left, hintTop, width, 48), hintFont, dim, loc(c.hint), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap);
  const QRectF start(left, hintTop - 10 - 44, width, 44);
  p.setOpacity(c.startEnabled ? 1 : 0.35);
  // The label is left empty because a dot has to stand beside it; both are drawn by hand below.
  // `startEnabled` is tested along with the press, since the button may become disabled while the
  // mouse is still down on it.
  ui::paintGlossyDarkCapsule(p, start, dark, c.startEnabled && isDown(PanelAction::startFromSetup), QString());
  p.setOpacity(1);
  const QFont font = ui::textFont(14, QFont::Medium);
  const QString label = loc("Start recording");
  const double lw = 7 + 8 + textWidth(font, label);
  const QColor labelColour = ui::glossyLook(dark, false).label.color();
  p.setOpacity(c.startEnabled ? 1 : 0.35);
  p.setPen(Qt::NoPen);
  p.setBrush(labelColour);
  p.drawEllipse(QRectF(start.center().x() - lw / 2, start.center().y() - 3.5, 7, 7));
  words(QRectF(start.center().x() - lw / 2 + 15, start.top(), lw, 44), font, labelColour, label,
        Qt::AlignLeft | Qt::AlignVCenter);
  p.setOpacity(1);
  // A disabled button records no target, so it gets neither hover nor click.
  if (c.startEnabled) target(start, PanelAction::startFromSetup);
}

void Pass::finishing() {
  const FinishingContent c = finishingContent(s);
  const double left = 20, width = kPanelWidth - 40;
  double y = kHeader + 16;
  // Badge: a capsule that hugs its content.
  const QFont badgeFont = ui::textFont(12, QFont::Medium);
  const QString badge = txt(c.badge);
  // Padding of 10, an icon or spinner 12 wide, a gap of 6, the words and 10 again. The words
  // therefore start at 28.
  const double bw = 10 + 12 + 6 + textWidth(badgeFont, badge) + 10;
  const QRectF box(left, y, bw, 26);
  p.setPen(Qt::NoPen);
  p.setBrush(c.offline ? palette.amberSoft().color() : withAlpha(Qt::white, dark ? 0.06 : 0.75));
  p.drawPath(capsule(box));
  const QColor fg = c.offline ? palette.amberText().color() : text;
  // Offline shows a still symbol instead of the spinner, so the badge does not keep the frame
  // timer running.
  if (c.offline) {
    p.setPen(fg);
    ui::paintSymbol(p, QRectF(box.left() + 10, y + 7, 12, 12), "wifi.slash", 13);
  } else {
    turningSpinner(QPointF(box.left() + 16, y + 13), 5.5, fg);
  }
  words(QRectF(box.left() + 28, y, bw, 26), badgeFont, fg, badge, Qt::AlignLeft | Qt::AlignVCenter);
  y += 26 + 12;
  y += words(QRectF(left, y, width, 28), ui::textFont(20, QFont::Medium), text, txt(c.title), Qt::AlignLeft | Qt::AlignTop);
  y += 4;
  y += words(QRectF(left, y, width, 200), ui::textFont(13), caption, txt(c.sub), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
  // With nothing being uploaded the screen ends after the explanation, without strip, percentage
  // or advice.
  if (!c.uploading) return;
  y += 16;
  const UploadStripContent strip = uploadStrip(s.finishingUploadTotal, s.unsentPieces);
  // What is left after the gaps of 3 is shared out, so the strip ends flush with the right edge.
  // Ten ticks over 320 would be (320 - 27) / 10 = 29.3 wide each.
  const double tick = (width - 3 * (kUploadTicks - 1)) / kUploadTicks;
  p.setPen(Qt::NoPen);
  for (int i = 0; i < kUploadTicks; ++i) {
    // Sent ticks stay mint while offline; the rest turn from grey to amber.
    const QColor fill = i < strip.filled ? Palette::mint.color()
                        : c.offline      ? Palette::amber.color()
                                         : (dark ? QColor(47, 47, 51) : QColor(233, 233, 233));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(left + i * (tick + 3), y, tick, 8), 2, 2);
  }
  y += 8 + 8;
  const QString percent = QString::number(strip.percent) + QStringLiteral("%");
  const QFont strong = ui::textFont(12, QFont::DemiBold);
  const double pw = textWidth(strong, percent);
  words(QRectF(left, y, pw + 1, 16), strong, caption, percent, Qt::AlignLeft | Qt::AlignVCenter);
  // The space between the number and the word is part of the key, as this text starts right where
  // the percentage ends. A translation has to keep it.
  words(QRectF(left + pw, y, width - pw, 16), ui::textFont(12), caption, loc(" uploaded"), Qt::AlignLeft | Qt::AlignVCenter);
  if (c.offline) {
    words(QRectF(left, y, width, 16), ui::textFont(12), caption, loc("Uploads when online"), Qt::AlignRight | Qt::AlignVCenter);
  }
  y += 16 + 12;
  words(QRectF(left, y, width, 40), ui::textFont(13), caption, loc("Keep the computer awake until it's done."),
        Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
}

// The buttons are fixed at the bottom, and the disc and texts are centred in the room above them.
// That takes the texts' heights before anything is drawn.
void Pass::done() {
  const DoneContent c = doneContent(s);
  const double left = 20, width = kPanelWidth - 40;
  const double buttonsTop = kPanelHeight - 20 - 44;
  // Measure the middle block to centre it between the header and the buttons.
  const QFont titleFont = ui::textFont(20, QFont::Medium);
  const QFont small = ui::textFont(13);
  const QString info = c.info ? elided(small, txt(*c.info), width) : QString();
  const QString sub = txt(c.sub);
  // Measured with the font, width and wrapping it is drawn with below; a change to one of them has
  // to be made in both places.
  const double subHeight = QFontMetricsF(small).boundingRect(QRectF(0, 0, width, 400), Qt::AlignHCenter | Qt::TextWordWrap, sub).height();
  // The sum repeats the steps of `y` below. With the info line and a subtitle 32 high it is 98 +
  // 21 + 4 + 32 = 155, and in a room of 300 the block starts 72.5 down.
  const double block = 56 + 16 + 26 + (c.info ? 4 + 17 : 0) + 4 + subHeight;
  // The minimum of 4 keeps a block taller than the room from rising into the header.
  double y = kHeader + 8 + std::max(4.0, (buttonsTop - kHeader - 8 - block) / 2);
  const QRectF disc(kPanelWidth / 2.0 - 28, y, 56, 56);
  shadow(p, disc, Palette::mint.color(), 0.5, 8, QPointF(0, 4));
  p.setPen(Qt::NoPen);
  p.setBrush(ui::verticalGradient(Palette::glossyMint(), disc.topLeft(), disc.bottomLeft()));
  p.drawEllipse(disc);
  p.setPen(Palette::onMint.color());
  ui::paintSymbol(p, disc, "checkmark", 32);
  y += 56 + 16;
  words(QRectF(left, y, width, 26), titleFont, text, txt(c.title), Qt::AlignHCenter | Qt::AlignTop);
  y += 26;
  if (c.info) {
    y += 4;
    words(QRectF(left, y, width, 17), small, caption, info, Qt::AlignHCenter | Qt::AlignTop);
    y += 17;
  }
  y += 4;
  words(QRectF(left, y, width, subHeight + 2), small, caption, sub, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap);
  plainCapsule(QRectF(left, buttonsTop, 124, 44), PanelAction::closeDone, loc("Close"));
  // The primary button's label and its arrow, centred together, 6 points apart.
  const QRectF primary(left + 134, buttonsTop, width - 134, 44);
  // Paints the empty capsule and records the target; the label and arrow go on top, since the
  // capsule's own label has no place for a symbol.
  glossy(primary, PanelAction::donePrimary, QString());
  const QFont font = ui::textFont(14, QFont::Medium);
  const QString label = txt(c.primaryLabel);
  constexpr double kArrow = 14;
  const double lw = textWidth(font, label);
  // Centres label, gap and arrow as one: a label of 80 makes 100 in all and starts 50 left of the
  // middle.
  const double lx = primary.center().x() - (lw + 6 + kArrow) / 2;
  const QColor labelColour = ui::glossyLook(dark, false).label.color();
  words(QRectF(lx, primary.top(), lw + 1, 44), font, labelColour, label, Qt::AlignLeft | Qt::AlignVCenter);
  p.setPen(labelColour);
  ui::paintSymbol(p, QRectF(lx + lw + 6, primary.center().y() - kArrow / 2, kArrow, kArrow), "arrow.up.forward.square",
                  15);
}

// Offers three answers: move, not now, and never ask again. The texts stack from the top by their
// measured heights, while the buttons are fixed from the bottom.
void Pass::moveOffer() {
  const double left = 20, width = kPanelWidth - 40;
  double y = kHeader + 16;
  const QRectF disc(left, y, 44, 44);
  p.setPen(Qt::NoPen);
  p.setBrush(ui::sharedGrey(dark, false).color());
  p.drawEllipse(disc);
  p.setPen(text);
  ui::paintSymbol(p, disc, "folder.badge.plus", 26);
  y += 44 + 14;
  y += words(QRectF(left, y, width, 80), ui::textFont(20, QFont::Medium), text, loc("Move Pindrel Recorder to Applications?"),
             Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
  y += 6;
  words(QRectF(left, y, width, 120), ui::textFont(13), caption,
        loc("It's running from a temporary place. In Applications it opens at login, updates itself and doesn't "
            "disappear when the disk is ejected."),
        Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
  const double rowTop = kPanelHeight - 20 - 44;
  glossy(QRectF(left, rowTop - 10 - 44, width, 44), PanelAction::moveToApplications, loc("Move to Applications"));
  plainCapsule(QRectF(left, rowTop, 150, 44), PanelAction::moveNotNow, loc("Not Now"));
  QFont link = ui::textFont(13);
  link.setUnderline(true);
  const QString never = loc("Don't ask again");
  const double nw = textWidth(link, never);
  // As tall as the button beside it, so the link is easier to hit than its line of text alone.
  const QRectF neverBox(left + width - nw, rowTop, nw, 44);
  words(neverBox.adjusted(0, 0, 1, 0), link, caption, never, Qt::AlignRight | Qt::AlignVCenter);
  target(neverBox, PanelAction::moveDontAskAgain);
}

}  // namespace

// Status links have actions of their own, so the receiver can tell them from the setup rows:
// allowCallAudio here becomes statusAllowCallAudio, not the setup screen's allowCallAudio. The
// switch has no default, which lets a compiler warn about a new value; the return after it serves
// values outside the enum.
PanelAction actionFor(StatusAction action) {
  switch (action) {
    case StatusAction::alwaysRecord:
      return PanelAction::statusAlwaysRecord;
    case StatusAction::notNow:
      return PanelAction::statusNotNow;
    case StatusAction::connect:
      return PanelAction::statusConnect;
    case StatusAction::fixMicrophone:
      return PanelAction::statusFixMicrophone;
    case StatusAction::allowCallAudio:
      return PanelAction::statusAllowCallAudio;
    case StatusAction::allowScreen:
      return PanelAction::statusAllowScreen;
    case StatusAction::chooseSource:
      return PanelAction::statusChooseSource;
    case StatusAction::dontRecord:
      return PanelAction::statusDontRecord;
  }
  return PanelAction::statusNotNow;
}

// The title field stands where the ready screen's heading is painted: 280 wide at most with 8
// on each side, its text centred on the same line.
constexpr QRect kTitleField(40, 64, 280, 28);
// Twenty frames a second while something moves: two or three steps for a bar's ease. The levels
// change ten times a second all through a call, so the bars hardly ever rest; a faster frame
// costs the call more than the eye gains.
constexpr auto kFrameInterval = std::chrono::milliseconds(50);

// The bars' heights as drawn, to a quarter point: a frame that would change less shows nothing new.
std::array<int, 6> drawnHeights(const PanelView::Motion& motion) {
  std::array<int, 6> quarters{};
  for (std::size_t i = 0; i < 3; ++i) {
    // Microphone bars fill places 0 to 2 and call bars 3 to 5. Heights of 3.05 and 3.1 both become
    // 12 and count as the same picture, while 3.2 becomes 13.
    quarters[i] = static_cast<int>(std::lround(motion.micBars[i] * 4));
    quarters[i + 3] = static_cast<int>(std::lround(motion.callBars[i] * 4));
  }
  return quarters;
}

// The title field is a child widget, so Qt deletes it along with the view. The panel's other
// controls are painted, not widgets.
PanelView::PanelView(QWidget* parent)
    : QWidget(parent), clock_(&platform::systemClock()), micBars_(ui::levelBarHeights(0, false)),
      callBars_(ui::levelBarHeights(0, false)), titleField_(new QLineEdit(this)) {
  setFixedSize(kPanelWidth, kPanelHeight);
  // Without tracking, Qt sends move events only while a button is held, and hovering would go
  // unnoticed.
  setMouseTracking(true);
  setAttribute(Qt::WA_TranslucentBackground);
  frames_.setInterval(kFrameInterval);
  connect(&frames_, &QTimer::timeout, this, [this] { frame(); });

  titleField_->setFrame(false);
  titleField_->setAutoFillBackground(false);
  titleField_->setAlignment(Qt::AlignCenter);
  titleField_->setFont(ui::textFont(15, QFont::Medium));
  titleField_->setTextMargins(8, 0, 8, 0);
  titleField_->setPlaceholderText(loc("Meeting title"));
  titleField_->setToolTip(loc("Meeting title, click to rename"));
  titleField_->setGeometry(kTitleField);
  titleField_->hide();
  colourTitleField();
  // Each edit goes to the model as it is made; Return only leaves the field.
  connect(titleField_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // Stored here first, so when the model sends the same title back, setState finds no change and
    // leaves the field alone. textEdited is not sent for setText, so filling the field from the
    // state does not come back as an edit.
    state_.title = text.toStdString();
    if (onTitleEdited) onTitleEdited(state_.title);
  });
  connect(titleField_, &QLineEdit::returnPressed, this, [this] { titleField_->clearFocus(); });
}

PanelView::~PanelView() = default;

// The comparisons need the old state, so they come before the move; placeTitleField needs the new
// one, so it comes after. A change beyond levels and seconds repaints everything, a new second
// refreshes the timer's area, and new levels are left to the bars' own motion.
void PanelView::setState(PanelState state) {
  moveBarsTo(state.micLevel, state.callLevel);
  const bool still = sameStill(state_, state);
  const bool newTime = state.seconds != state_.seconds;
  state_ = std::move(state);
  placeTitleField();
  if (!still) {
    invalidateStill();
  } else if (newTime) {
    for (const Mover& mover : painted_.movers) {
      if (mover.kind == Mover::Kind::timer) update(mover.area.toAlignedRect());
    }
  }
}

// A shorter way for the frequent level changes: it neither compares whole states nor touches the
// still picture.
void PanelView::setLevels(float micLevel, float callLevel) {
  if (micLevel == state_.micLevel && callLevel == state_.callLevel) return;
  state_.micLevel = micLevel;
  state_.callLevel = callLevel;
  moveBarsTo(micLevel, callLevel);
}

void PanelView::setDark(bool dark) {
  dark_ = dark;
  colourTitleField();
  // The colours are painted into the still picture and recorded with the movers, so both have to
  // be made again.
  invalidateStill();
}

void PanelView::moveBarsTo(float micLevel, float callLevel) {
  const auto mic = ui::levelBarHeights(micLevel, false);
  const auto call = ui::levelBarHeights(callLevel, false);
  // Nobody sees the bars ease while the panel is hidden, so they take their heights at once and
  // the timer stays off.
  if (!isVisible()) {
    micBars_.jump(mic);
    callBars_.jump(call);
    return;
  }
  const platform::SteadyTime now = clock_->steadyNow();
  micBars_.moveTo(mic, now);
  callBars_.moveTo(call, now);
  // A running timer is left alone, because starting it again would restart its interval, and
  // frequent level changes would keep putting the next frame off.
  if ((micBars_.moving(now) || callBars_.moving(now)) && !frames_.isActive()) frames_.start();
}

// Reads the clock once, so both sets of bars and the spinner show the same moment. An unseen view
// gets step 0, which keeps the spinner in a snapshot independent of the time.
PanelView::Motion PanelView::motionNow() const {
  const platform::SteadyTime now = clock_->steadyNow();
  return {micBars_.at(now), callBars_.at(now), isVisible() ? ui::spinnerStep(now) : 0};
}

// Compares the present motion with what paintEvent last recorded as shown, and asks for a repaint
// of just the movers that differ. A tick on which nothing visibly changed paints nothing.
void PanelView::frame() {
  const platform::SteadyTime now = clock_->steadyNow();
  const bool barsMoving = micBars_.moving(now) || callBars_.moving(now);
  const bool turned = painted_.spinner && ui::spinnerStep(now) != shownStep_;
  const bool barsChanged = (barsMoving || barsMoved_) && drawnHeights(motionNow()) != shownHeights_;
  // One frame more once the bars stop, to show where they came to rest.
  for (const Mover& mover : painted_.movers) {
    const bool bars = mover.kind == Mover::Kind::micBars || mover.kind == Mover::Kind::callBars;
    if ((bars && barsChanged) || (mover.kind == Mover::Kind::spinner && turned)) update(mover.area.toAlignedRect());
  }
  barsMoved_ = barsMoving;
  // The timer stops itself here; moveBarsTo or the next paintEvent starts it again when there is
  // motion.
  if (!barsMoving && !painted_.spinner) frames_.stop();
}

void PanelView::placeTitleField() {
  const QString title = q(state_.title);
  // setText moves the cursor to the end and clears the undo history, so it must not run while the
  // text already matches what the user is typing.
  if (titleField_->text() != title) titleField_->setText(title);
  const bool editable = screenFor(state_) == Screen::recording;
  // isHidden is the field's own flag and holds even while the whole panel is not shown, unlike
  // isVisible. The two values being equal means a change is due: hidden but editable, or shown but
  // not editable.
  if (titleField_->isHidden() == editable) titleField_->setVisible(editable);
}

void PanelView::colourTitleField() {
  const Palette palette{dark_};
  QPalette colours = titleField_->palette();
  colours.setColor(QPalette::Base, Qt::transparent);
  colours.setColor(QPalette::Text, palette.textGrey().color());
  colours.setColor(QPalette::PlaceholderText, palette.dimGrey().color());
  titleField_->setPalette(colours);
}

// Only marks the picture; the next paintEvent renders it, so several changes before that paint
// cost one rendering.
void PanelView::invalidateStill() {
  stillStale_ = true;
  update();
}

void PanelView::paintMovers(QPainter& painter, const Motion& motion) const {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  for (const Mover& mover : painted_.movers) {
    switch (mover.kind) {
      case Mover::Kind::micBars:
        ui::paintLevelBars(painter, mover.at, motion.micBars, false);
        break;
      case Mover::Kind::callBars:
        ui::paintLevelBars(painter, mover.at, motion.callBars, false);
        break;
      case Mover::Kind::spinner:
        spinner(painter, mover.at, mover.radius, mover.colour, motion.spinnerStep);
        break;
      case Mover::Kind::timer:
        // The seconds come from the present state and the colour from the last Pass. This is why
        // setState may refresh the timer's area without a new still picture.
        paintTimer(painter, mover.at.y(), activeContent(state_, screenFor(state_) == Screen::ready).timerSeconds,
                   mover.colour);
        break;
    }
  }
  painter.restore();
}

void PanelView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const Motion motion = motionNow();
  // Remembers what this paint shows, for frame() to compare with.
  shownStep_ = motion.spinnerStep;
  shownHeights_ = drawnHeights(motion);
  if (!isVisible()) {
    // Rendered elsewhere (a snapshot, at its own scale): everything, straight onto its device.
    painted_ = {};
    Pass(painter, dark_, state_, painted_, hovered_, pressed_).root();
    paintMovers(painter, motion);
    return;
  }
  const qreal scale = devicePixelRatioF();
  // Also renders again when the size in device pixels changes, as when the window moves to a
  // screen with another scale; otherwise the old picture would be stretched.
  if (stillStale_ || still_.size() != size() * scale) {
    still_ = QPixmap(size() * scale);
    still_.setDevicePixelRatio(scale);
    still_.fill(Qt::transparent);
    QPainter onStill(&still_);
    // Emptied before Pass fills it, so that targets and movers match the picture being made.
    painted_ = {};
    Pass(onStill, dark_, state_, painted_, hovered_, pressed_).root();
    stillStale_ = false;
  }
  const QRect area = event->rect();
  // The source rectangle is in the pixmap's own pixels and the target in the widget's units: at
  // scale 2, an area at (10, 20) is read from (20, 40). Copying just the asked area keeps a bar's
  // refresh small.
  painter.drawPixmap(area, still_, QRectF(QPointF(area.topLeft()) * scale, QSizeF(area.size()) * scale));
  paintMovers(painter, motion);
  if (frames_.isActive()) return;
  const platform::SteadyTime now = clock_->steadyNow();
  // A spinner is known of only once Pass has run, so its animation starts here.
  if (painted_.spinner || micBars_.moving(now) || callBars_.moving(now)) frames_.start();
}

// The paint this brings also restarts the frame timer, stopped by hideEvent, if a spinner is on
// the screen.
void PanelView::showEvent(QShowEvent*) { invalidateStill(); }

// A hidden panel runs no frames. The bars jump to where they were heading, so the next showing
// does not resume a half-finished move.
void PanelView::hideEvent(QHideEvent*) {
  frames_.stop();
  barsMoved_ = false;
  micBars_.jump(micBars_.target());
  callBars_.jump(callBars_.target());
}

// The pointer leads into painted_.targets, which the next rendering replaces, so it may be used
// within the handler but not kept.
const PanelView::Target* PanelView::targetAt(QPointF at) const {
  for (const auto& t : painted_.targets) {
    if (t.area.contains(at)) return &t;
  }
  return nullptr;
}

void PanelView::mousePressEvent(QMouseEvent* event) {
  if (const Target* t = targetAt(event->position())) {
    // A press is only remembered and shown; the action waits for the release.
    pressed_ = t->action;
    invalidateStill();
    return;
  }
  // The header's empty parts move the borderless window.
  if (event->position().y() < kHeader && window()->windowHandle()) window()->windowHandle()->startSystemMove();
}

void PanelView::mouseReleaseEvent(QMouseEvent* event) {
  // Copied before the reset, which has to happen wherever the mouse is let go, or the button would
  // stay drawn as pressed.
  const auto pressed = pressed_;
  pressed_.reset();
  invalidateStill();
  const Target* t = targetAt(event->position());
  // Fires only if the release is over the same action, so sliding off a button cancels the click.
  // Actions are compared, not target addresses, because the repaint after the press has rebuilt
  // the list. The callback comes last, as it may change the view's state.
  if (pressed && t && t->action == *pressed && onAction) onAction(*pressed);
}

void PanelView::mouseMoveEvent(QMouseEvent* event) {
  const Target* t = targetAt(event->position());
  const std::optional<PanelAction> now = t ? std::optional(t->action) : std::nullopt;
  // Moving about within one control changes nothing, so the still picture is repainted only on
  // entering or leaving one.
  if (now != hovered_) {
    hovered_ = now;
    invalidateStill();
  }
}

// No move events arrive from outside the view, so without this the last control would stay
// highlighted.
void PanelView::leaveEvent(QEvent*) {
  if (hovered_) {
    hovered_.reset();
    invalidateStill();
  }
}

// Painted controls are not widgets and have no tooltip of their own, so the help text is found by
// position. Where there is none, a tooltip still open from another control is taken down.
bool PanelView::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const Target* t = targetAt(help->pos());
    if (t && !t->help.isEmpty()) {
      QToolTip::showText(help->globalPos(), t->help, this);
    } else {
      QToolTip::hideText();
    }
    return true;
  }
  return QWidget::event(event);
}

}  // namespace pindrel::panel
