#pragma once
// Keeps the painted panel in step with the recorder model and the account's e-mail, and runs
// what its controls ask: each PanelAction becomes one call on the model, the account, the file
// manager, the mover or a menu. The view paints whatever it is handed; this is the one place that reads
// the model for it.
//
// Many values change in one model tick; they are gathered and the view gets one new state per
// turn of the event loop. The levels alone, which change ten times a second while a recording
// shows, go to the view without rebuilding the whole state.
//
// Main thread only. The host lives shorter than the model, the account and the view.

#include <QTimer>
#include <filesystem>
#include <functional>
#include <vector>

#include "model/model_services.h"
#include "model/recorder_model.h"
#include "panel/panel_view.h"
#include "platform/runtime/published.h"

namespace pindrel::shell {

class PanelHost {
 public:
  // What the panel opens or hands on beyond the model.
  struct Hooks {
    // The account's connection (the browser's connect page).
    std::function<void()> connect;
    std::function<void()> showMainMenu;
    std::function<void()> showSourceMenu;
    // The move offer's answers; the offer is already withdrawn when they run.
    std::function<void()> moveToApplications;
    std::function<void(bool neverAgain)> declineMove;
  };

  // `email`: the account's address, absent while this computer is not connected.
  PanelHost(panel::PanelView& view, model::RecorderModel& model,
            const platform::Published<std::optional<std::string>>& email, model::Reveal& reveal,
            std::filesystem::path recordingsFolder, Hooks hooks);
  ~PanelHost();
  PanelHost(const PanelHost&) = delete;
  PanelHost& operator=(const PanelHost&) = delete;

  // Runs what the control asks; the view calls it on each click.
  void run(panel::PanelAction action);
  // Hands the view the model's values of this moment at once.
  void refresh();

 private:
  void scheduleRefresh();
  void scheduleLevels();

  panel::PanelView& view_;
  model::RecorderModel& model_;
  const platform::Published<std::optional<std::string>>& email_;
  model::Reveal& reveal_;
  const std::filesystem::path recordingsFolder_;
  Hooks hooks_;
  QTimer refreshSoon_;
  QTimer levelsSoon_;
  model::Permission seenMic_;
  model::Permission seenCall_;
  std::vector<platform::Subscription> watches_;
};

}  // namespace pindrel::shell
