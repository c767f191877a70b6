/*
 * Turns the recording phase and a few flags into decisions on the taskbar entry, tray state, first
 * showing of the panel and way of quitting, and builds the log's opening line. The functions keep
 * no state, so callers ask again whenever an input changes. dockPolicy builds on
 * recordingInProgress.
 */
#include "shell/app_rules.h"

#include <sstream>

namespace pindrel::shell {

using model::Phase;

bool recordingInProgress(Phase phase) {
  return phase == Phase::recording || phase == Phase::paused || phase == Phase::finishing;
}

// Not the opposite of recordingInProgress: setup belongs to neither.
bool recordingHasEnded(Phase phase) { return phase == Phase::ready || phase == Phase::done; }

DockPolicy dockPolicy(Phase phase, bool panelVisible, bool alwaysInDock, bool menuIconHidden) {
  return !recordingInProgress(phase) && !panelVisible && !alwaysInDock && !menuIconHidden ? DockPolicy::accessory
                                                                   : DockPolicy::regular;
}

TrayPhase trayPhase(Phase phase) {
  // Without a default label, compilers can warn when a new phase is not handled; the return below
  // covers values outside the enumeration.
  switch (phase) {
    case Phase::recording: return TrayPhase::recording;
    case Phase::paused: return TrayPhase::paused;
    case Phase::finishing: return TrayPhase::finishing;
    case Phase::setup:
    case Phase::ready:
    case Phase::done: return TrayPhase::idle;
  }
  return TrayPhase::idle;
}

bool showPanelAtStart(bool launchedAtLogin, Phase phase) { return !launchedAtLogin || phase == Phase::setup; }

QuitStep quitStep(Phase phase) {
  switch (phase) {
    case Phase::recording:
    case Phase::paused: return QuitStep::stopThenWait;
    case Phase::finishing: return QuitStep::wait;
    case Phase::setup:
    case Phase::ready:
    case Phase::done: return QuitStep::endNow;
  }
  return QuitStep::endNow;
}

std::string systemDescription(std::string_view osRelease, std::string_view kernelRelease) {
  std::string name = "Linux";
  std::istringstream lines{std::string(osRelease)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=".
    std::string value = line.substr(12);
    // The size test keeps a lone quote from counting as a pair. Quotes are removed when both ends
    // match.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // An empty value leaves the name found so far, at first "Linux"; a later non-empty entry
    // replaces an earlier one.
    if (!value.empty()) name = value;
  }
  if (kernelRelease.empty()) return name;
  return name + ", Linux " + std::string(kernelRelease);
}

std::string banner(std::string_view version, std::string_view system, bool atLogin, std::string_view path) {
  std::string line = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500 Pindrel Recorder ";
  line += version;
  line += " started \u00B7 ";
  line += system;
  if (atLogin) line += " \u00B7 at login";
  line += " \u00B7 ";
  line += path;
  return line;
}

}  // namespace pindrel::shell
