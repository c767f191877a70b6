/*
 * Turns a snapshot of the application's state into an ordered list of menu rows. The recording
 * phase picks the rows at the top, the connection picks some wording and the account rows, and the
 * settings appear as tick marks. Choosing a row calls the one callback the caller passed in, with
 * an action and, for a device row, the device. Nothing here changes the state, so a new tick shows
 * only in a list built later.
 */
#include "shell/main_menu.h"

#include "platform/runtime/localization.h"

namespace pindrel::shell {

using platform::formatLocalized;
using platform::localized;
using ui::MenuEntry;
using Phase = model::Phase;

ui::MenuEntries mainMenuEntries(const MainMenuState& state, const MainMenuRun& run) {
  // Wraps an action in a callback without a device. `run` is copied into the row, since the rows
  // outlive this call and the caller's own object may be gone when one is chosen.
  const auto act = [run](MainMenuAction action) {
    return [run, action] { run(action, std::nullopt); };
  };
  ui::MenuEntries entries;
  // Phases outside these two groups, such as setup, get no row at the top, and then the separator
  // below is left out too.
  const bool running = state.phase == Phase::recording || state.phase == Phase::paused;
  const bool idle = state.phase == Phase::ready || state.phase == Phase::done;
  if (running) entries.push_back(MenuEntry::item(localized("Stop and save"), act(MainMenuAction::stop)));
  if (idle) {
    entries.push_back(MenuEntry::item(
        localized(state.connected ? "Start recording" : "Start recording in Pindrel\u2026"),
        act(MainMenuAction::startFromApp)));
    entries.push_back(MenuEntry::item(localized("Record on this Mac only"), act(MainMenuAction::recordLocally)));
  }
  if (!entries.empty()) entries.push_back(MenuEntry::separator());

  entries.push_back(MenuEntry::header(localized("Microphone")));
  entries.push_back(MenuEntry::choice(localized("System default"), !state.micUID.has_value(),
                                      [run] { run(MainMenuAction::selectMic, std::nullopt); }));
  // The device is copied into its row's callback, as the state may be gone by then. A chosen uid
  // that matches no input leaves every microphone row unmarked, the system default included.
  for (const auto& device : state.inputs) {
    entries.push_back(MenuEntry::choice(device.name, state.micUID == device.uid,
                                        [run, device] { run(MainMenuAction::selectMic, device); }));
  }
  entries.push_back(MenuEntry::separator());

  entries.push_back(MenuEntry::toggle(localized("Record video of the meeting window"), state.recordVideo,
                                      act(MainMenuAction::toggleVideo)));
  entries.push_back(MenuEntry::toggle(localized("Auto-record when a call starts (beta)"), state.autoRecord,
                                      act(MainMenuAction::toggleAutoRecord)));
  entries.push_back(MenuEntry::info(localized(state.connected ? "Recordings go to Pindrel"
                                                              : "Connect to Pindrel to send these recordings there"),
                                    1));
  entries.push_back(MenuEntry::separator());

  entries.push_back(MenuEntry::toggle(localized("Keep a copy on this Mac"), state.keepLocalCopy,
                                      act(MainMenuAction::toggleKeepCopy)));
  entries.push_back(MenuEntry::item(localized("Open recordings folder"), act(MainMenuAction::openRecordingsFolder)));
  entries.push_back(MenuEntry::item(localized("Open log"), act(MainMenuAction::openLog)));
  if (state.phase != Phase::setup) {
    entries.push_back(MenuEntry::item(localized("Permissions\u2026"), act(MainMenuAction::permissions)));
  }
  entries.push_back(MenuEntry::separator());

  // With the menu icon hidden the row is ticked even if alwaysInDock is false: the tick shows the
  // two settings combined.
  entries.push_back(MenuEntry::toggle(localized("Show in Dock"), state.alwaysInDock || state.menuIconHidden,
                                      act(MainMenuAction::toggleDock)));
  entries.push_back(MenuEntry::toggle(localized("Open at Login"), state.openAtLogin,
                                      act(MainMenuAction::toggleOpenAtLogin)));
  entries.push_back(MenuEntry::separator());

  // One condition for the account rows, the device key: a key whose e-mail is not known yet is
  // still a connection, which offers Disconnect and never a second connect.
  if (state.connected) {
    if (state.email) entries.push_back(MenuEntry::header(formatLocalized("Pindrel account: %@", {*state.email})));
    entries.push_back(MenuEntry::item(localized("Disconnect from Pindrel"), act(MainMenuAction::disconnect)));
  } else {
    entries.push_back(MenuEntry::item(localized("Connect to Pindrel\u2026"), act(MainMenuAction::connect)));
  }
  entries.push_back(MenuEntry::item(localized("Check for Updates\u2026"), act(MainMenuAction::checkForUpdates)));
  entries.push_back(MenuEntry::item(formatLocalized("About Pindrel Recorder %@", {state.version}),
                                    act(MainMenuAction::about)));
  entries.push_back(MenuEntry::item(localized("Quit Pindrel Recorder"), act(MainMenuAction::quit)));
  return entries;
}

}  // namespace pindrel::shell
