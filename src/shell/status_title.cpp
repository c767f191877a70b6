/*
 * Maps a tray phase and a clock in seconds to the dot and text to show, then joins the two into
 * one line when there is a dot.
 */
#include "shell/status_title.h"

#include "platform/runtime/localization.h"
#include "ui/timer_text.h"

namespace pindrel::shell {

StatusTitle statusTitle(TrayPhase phase, std::int64_t seconds) {
  switch (phase) {
    case TrayPhase::recording: return {StatusTitle::Dot::red, ui::formatTimer(seconds)};
    case TrayPhase::paused: return {StatusTitle::Dot::amber, ui::formatTimer(seconds)};
    case TrayPhase::finishing: return {StatusTitle::Dot::none, platform::localized("Saving\u2026")};
    case TrayPhase::idle: return {};
  }
  // Reached only by a value outside the enumerators, which then shows as idle.
  return {};
}

std::string titleLine(const StatusTitle& title) {
  if (title.dot == StatusTitle::Dot::none) return title.text;
  return "\u25CF " + title.text;
}

}  // namespace pindrel::shell
