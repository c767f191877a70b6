#pragma once
// The floating panel: a frameless tool window that stays on top on every desktop, shown without
// taking focus from the meeting (it takes focus only when the user clicks into it), placed once
// at the top right of the screen's available area. Rounded by its content where a compositor
// runs, by a mask where none does.
//
// Main thread only.

#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <QWidget>
#include <functional>
#include <memory>

namespace pindrel::shell {

inline constexpr QSize kPanelSize{360, 400};
inline constexpr int kPanelCornerRadius = 28;

// The panel's top-left corner in `available` (y downwards): 12 points left of its right edge and
// 8 below its top.
QPoint panelOrigin(const QRect& available, QSize panel = kPanelSize);

class FloatingPanel final : public QWidget {
 public:
  FloatingPanel();
};

class PanelController {
 public:
  // `content` fills the panel (the root view); the controller owns the window.
  explicit PanelController(std::unique_ptr<QWidget> content);
  ~PanelController();

  // Places the panel once (when a screen is there), brings it to the front without activating
  // the application, and reports true; every call runs every step.
  void show();
  // Takes it off the screen and reports false.
  void hide();
  bool isVisible() const;
  // With a taskbar entry (the Dock rule's regular policy) or as a tool window without one.
  void setTaskbarEntry(bool entry);
  QWidget& window() { return *panel_; }

  // Told the new visibility after each show and hide.
  std::function<void(bool visible)> onVisibilityChange;

 private:
  std::unique_ptr<FloatingPanel> panel_;
  bool placed_ = false;
  bool taskbarEntry_ = false;
};

// Whether a compositing manager runs on the X display (its _NET_WM_CM_S0 selection is owned).
bool compositorRunning();

// The window shape of a frameless window of `size` with rounded corners, for a mask where no
// compositor blends its transparent corners.
QRegion roundedRegion(QSize size, int radius);

}  // namespace pindrel::shell
