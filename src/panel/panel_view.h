#pragma once
// The panel's root view: the rounded, glowing background, the header (mark, "Pindrel", More,
// Hide) and the one screen the state asks for, all painted from PanelState by the rules of
// panel_rules.h. The same paint path serves the floating panel and the snapshot files.
//
// The view keeps no state beyond the pointer's hover and what is moving: each click names one
// PanelAction, which the host wires to the model. The recording's title is a real text field
// over the painted screen.
//
// Motion: the level bars ease to a new level in 0.12 s, and spinners turn. A frame timer runs
// only while the view is on the screen and something moves, and repaints only what moves, over
// a kept picture of the rest; a view that is not shown (a snapshot) paints everything each time,
// with the bars at their level and the spinners standing.
//
// Main thread only.

#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <vector>

#include "panel/panel_rules.h"
#include "panel/panel_state.h"
#include "platform/runtime/clock.h"
#include "ui/motion.h"

class QLineEdit;

namespace pindrel::panel {

enum class PanelAction {
  more,
  hide,
  record,          // the ready screen's button: the offered call, else a start from the app
  keepRecording,
  stopNow,         // the call-ended banner's stop
  toggleMute,
  stop,
  togglePause,
  chooseSource,
  allowMic,
  allowCallAudio,
  allowScreen,
  startFromSetup,  // finish the set-up if it can, then start
  statusAlwaysRecord,
  statusNotNow,
  statusConnect,
  statusFixMicrophone,
  statusAllowCallAudio,
  statusAllowScreen,
  statusChooseSource,
  statusDontRecord,
  closeDone,
  donePrimary,
  moveToApplications,
  moveNotNow,
  moveDontAskAgain,
};

PanelAction actionFor(StatusAction action);

inline constexpr int kPanelWidth = 360;
inline constexpr int kPanelHeight = 400;

class PanelView final : public QWidget {
 public:
  explicit PanelView(QWidget* parent = nullptr);
  ~PanelView() override;

  void setState(PanelState state);
  // The levels alone, as they change ten times a second; only the level bars repaint.
  void setLevels(float micLevel, float callLevel);
  const PanelState& state() const { return state_; }
  void setDark(bool dark);
  bool dark() const { return dark_; }

  std::function<void(PanelAction)> onAction;
  // The recording's title as the user edits it, on each change.
  std::function<void(const std::string& title)> onTitleEdited;

  // Where each control was last painted, for the pointer (and for tests that press them).
  struct Target {
    QRectF area;
    PanelAction action;
    QString help;
  };
  const std::vector<Target>& targets() const { return painted_.targets; }

  // What moves between two states, drawn over the still picture at each frame.
  struct Mover {
    enum class Kind { micBars, callBars, spinner, timer };
    Kind kind = Kind::callBars;
    QPointF at;  // the bars' bottom-left corner, the spinner's centre, the timer's top
    double radius = 0;
    QColor colour;
    QRectF area;  // what a frame repaints
  };
  // What the last paint laid down: the controls, and what moves.
  struct Painted {
    std::vector<Target> targets;
    std::vector<Mover> movers;
    bool spinner = false;
  };
  // What moves, as of one moment.
  struct Motion {
    std::array<double, 3> micBars{};
    std::array<double, 3> callBars{};
    int spinnerStep = 0;
  };

  // The clock the motion is read from (the machine's unless a test gives its own).
  void setClock(const platform::Clock& clock) { clock_ = &clock; }
  Motion motionNow() const;
  // The frame timer runs.
  bool animating() const { return frames_.isActive(); }
  QLineEdit& titleField() { return *titleField_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;

 private:
  const Target* targetAt(QPointF at) const;
  void moveBarsTo(float micLevel, float callLevel);
  void frame();
  // The picture without what moves, painted again only when the state or the pointer changes.
  void invalidateStill();
  void paintMovers(QPainter& painter, const Motion& motion) const;
  void placeTitleField();
  void colourTitleField();

  PanelState state_;
  bool dark_ = false;
  const platform::Clock* clock_;
  ui::BarsMotion micBars_;
  ui::BarsMotion callBars_;
  QTimer frames_;
  int shownStep_ = 0;
  std::array<int, 6> shownHeights_{};
  bool barsMoved_ = false;
  QLineEdit* titleField_;
  Painted painted_;
  QPixmap still_;
  bool stillStale_ = true;
  std::optional<PanelAction> hovered_;
  std::optional<PanelAction> pressed_;
};

}  // namespace pindrel::panel
