#pragma once
// The application's main menu, built anew from the state of the moment each time it opens (the
// tray's right click, the panel's More button). A pure function of that state: what each row
// does is handed back as an action for the caller to run.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/model_rules.h"
#include "recording/audio_queries.h"
#include "ui/menu_entries.h"

namespace pindrel::shell {

struct MainMenuState {
  model::Phase phase = model::Phase::ready;
  bool connected = false;            // the account holds a device key
  std::optional<std::string> email;  // the connected account's address, once known
  std::optional<std::string> micUID;
  std::vector<recording::InputDevice> inputs;
  bool recordVideo = true;
  bool autoRecord = false;
  bool keepLocalCopy = true;
  bool alwaysInDock = false;
  bool menuIconHidden = false;
  bool openAtLogin = false;
  std::string version;
};

enum class MainMenuAction {
  stop,
  startFromApp,
  recordLocally,
  selectMic,  // with the device, or none for the system default
  toggleVideo,
  toggleAutoRecord,
  toggleKeepCopy,
  openRecordingsFolder,
  openLog,
  permissions,
  toggleDock,
  toggleOpenAtLogin,
  connect,
  disconnect,
  checkForUpdates,
  about,
  quit,
};

using MainMenuRun = std::function<void(MainMenuAction, const std::optional<recording::InputDevice>&)>;

ui::MenuEntries mainMenuEntries(const MainMenuState& state, const MainMenuRun& run);

}  // namespace pindrel::shell
