/*
 * Paints the panel by hand and sorts its clicks, with no child widgets: paintEvent and
 * mousePressEvent both take the two buttons' places from moreButton() and hideButton(), so what is
 * drawn and what can be clicked stay together. The setters store a value and ask for a repaint,
 * which comes later from the event loop. Clicks go out through onMore and onHide, either of which
 * may be empty.
 */
#include "shell/panel_frame.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QWindow>

#include "platform/runtime/localization.h"
#include "shell/panel_window.h"
#include "ui/mark.h"
#include "ui/palette.h"
#include "ui/widgets.h"

namespace pindrel::shell {
namespace {

constexpr double kHeaderHeight = 48;
constexpr double kButtonSize = 28;


}  // namespace

PanelFrame::PanelFrame() {
  setFixedSize(kPanelSize);
  screenText_ = QString::fromStdString(platform::localized("Pindrel"));
}

void PanelFrame::setDark(bool dark) {
  dark_ = dark;
  update();
}

void PanelFrame::setScreenText(const QString& text) {
  screenText_ = text;
  update();
}

// The header's contents sit between y 16 and kHeaderHeight, centred on y 32. With a width of 360
// this gives x = 360 - 16 - 28 = 316 and y = 16 + (48 - 16 - 28) / 2 = 18; moreButton() lies 38
// further left, at x 278.
QRectF PanelFrame::hideButton() const {
  return {width() - 16 - kButtonSize, 16 + (kHeaderHeight - 16 - kButtonSize) / 2, kButtonSize, kButtonSize};
}

QRectF PanelFrame::moreButton() const { return hideButton().translated(-(kButtonSize + 10), 0); }

void PanelFrame::paintEvent(QPaintEvent*) {
  const ui::Palette palette{dark_};
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area = rect();
  QPainterPath clip;
  clip.addRoundedRect(area, kPanelCornerRadius, kPanelCornerRadius);
  painter.setClipPath(clip);
  painter.fillRect(area, palette.base().color());
  ui::paintGlow(painter, area, area.topRight(), 360, ui::Palette::mint, dark_ ? 0.42 : 0.24);
  ui::paintGlow(painter, area, area.topLeft(), 320, ui::Palette::purple, dark_ ? 0.34 : 0.22);
  ui::paintGlow(painter, area, QPointF(area.center().x(), area.bottom()), 260, ui::Palette::mint, dark_ ? 0.12 : 0.08);

  const QColor text = palette.textGrey().color();
  ui::mark::paint(painter, QRectF(20, 16 + (kHeaderHeight - 16 - 20) / 2, 18, 20), text);
  QFont title = font();
  title.setPixelSize(15);
  title.setWeight(QFont::DemiBold);
  painter.setFont(title);
  painter.setPen(text);
  painter.drawText(QRectF(48, 16, 200, kHeaderHeight - 16), Qt::AlignVCenter | Qt::AlignLeft,
                   QString::fromStdString(platform::localized("Pindrel")));

  // The round buttons: a soft face with the glyph (three dots for More, a bar for Hide).
  for (const QRectF& button : {moreButton(), hideButton()}) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(dark_ ? QColor(36, 36, 39) : QColor(244, 244, 244));
    painter.drawEllipse(button);
  }
  // The pen is still off from the loop, so the dots and the bar are filled without an outline.
  painter.setBrush(text);
  const QPointF more = moreButton().center();
  for (int i = -1; i <= 1; ++i) painter.drawEllipse(more + QPointF(i * 5.5, 0), 1.6, 1.6);
  painter.drawRoundedRect(QRectF(hideButton().center() - QPointF(6, 1), QSizeF(12, 2)), 1, 1);

  QFont placeholder = font();
  placeholder.setPixelSize(13);
  painter.setFont(placeholder);
  painter.setPen(palette.captionGrey().color());
  painter.drawText(QRectF(0, kHeaderHeight, width(), height() - kHeaderHeight), Qt::AlignCenter, screenText_);
}

void PanelFrame::mousePressEvent(QMouseEvent* event) {
  const QPointF at = event->position();
  // The buttons are asked first because they lie inside the header, where a press would otherwise
  // start a move. The whole 28 by 28 square counts, not just the circle.
  if (moreButton().contains(at)) {
    if (onMore) onMore();
  } else if (hideButton().contains(at)) {
    if (onHide) onHide();
  } else if (at.y() < kHeaderHeight && window()->windowHandle()) {
    // The header's empty parts move the borderless window.
    window()->windowHandle()->startSystemMove();
  }
}

}  // namespace pindrel::shell
