#pragma once
// The application's decisions at start-up, while it runs and when it quits, as pure functions.

#include <string>
#include <string_view>

#include "model/model_rules.h"
#include "shell/status_title.h"

namespace pindrel::shell {

// The Dock rule: the panel is a tool window without a taskbar entry (accessory) exactly when
// no recording runs or finishes, the panel is hidden, the setting is off and the tray icon can be
// seen; otherwise the panel gets a taskbar entry (regular).
enum class DockPolicy { accessory, regular };
DockPolicy dockPolicy(model::Phase phase, bool panelVisible, bool alwaysInDock, bool menuIconHidden);

TrayPhase trayPhase(model::Phase phase);

// A recording runs, is paused or is being finished: an update's restart would end it.
bool recordingInProgress(model::Phase phase);
// The phases an update held for a recording installs in (ready or done).
bool recordingHasEnded(model::Phase phase);

// A user's launch always shows the panel; a login launch only while permissions are missing.
bool showPanelAtStart(bool launchedAtLogin, model::Phase phase);

// The quit: a running recording is stopped first; a finishing one is waited for (at most 20 s).
enum class QuitStep { stopThenWait, wait, endNow };
QuitStep quitStep(model::Phase phase);

// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0" from the os-release text and the kernel release.
std::string systemDescription(std::string_view osRelease, std::string_view kernelRelease);

// "──────── Pindrel Recorder 1.2 started · <system> · at login · <path>".
std::string banner(std::string_view version, std::string_view system, bool atLogin, std::string_view path);

}  // namespace pindrel::shell
