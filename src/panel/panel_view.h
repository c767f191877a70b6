#pragma once
// The panel's root view: the rounded, glowing background, the header (mark, "Pindrel", More,
// Hide) and the one screen the state asks for, all painted from PanelState by the rules of
// panel_rules.h. The same paint path serves the floating panel and the snapshot files.
//
// The view keeps no state beyond the pointer's hover: each click names one PanelAction, which
// the host wires to the model.
//
// Main thread only.

#include <QWidget>
#include <functional>
#include <vector>

#include "panel/panel_rules.h"
#include "panel/panel_state.h"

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
  const std::vector<Target>& targets() const { return targets_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  const Target* targetAt(QPointF at) const;

  PanelState state_;
  bool dark_ = false;
  std::vector<Target> targets_;
  std::optional<PanelAction> hovered_;
  std::optional<PanelAction> pressed_;
};

}  // namespace pindrel::panel
