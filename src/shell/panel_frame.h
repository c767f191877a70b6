#pragma once
// The panel's root frame until its screens come: the rounded, glowing background, the header
// (the mark, "Pindrel", More and Hide), and a plain placeholder where the phase's screen goes.
//
// Main thread only.

#include <QWidget>
#include <functional>

namespace pindrel::shell {

class PanelFrame final : public QWidget {
 public:
  PanelFrame();
  void setDark(bool dark);
  void setScreenText(const QString& text);

  std::function<void()> onMore;
  std::function<void()> onHide;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QRectF moreButton() const;
  QRectF hideButton() const;
  bool dark_ = false;
  QString screenText_;
};

}  // namespace pindrel::shell
