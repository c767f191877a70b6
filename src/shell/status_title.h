#pragma once
// What the tray item shows beside the mark: a coloured dot and the recording's clock while a
// recording runs (red) or is paused (amber), "Saving…" while it is finished, else nothing.
// Pure functions; any thread.

#include <cstdint>
#include <string>

namespace pindrel::shell {

// The phases as the tray tells them apart.
enum class TrayPhase { idle, recording, paused, finishing };

struct StatusTitle {
  enum class Dot { none, red, amber };
  Dot dot = Dot::none;
  std::string text;  // the clock, "Saving…", or empty
  bool operator==(const StatusTitle&) const = default;
};

StatusTitle statusTitle(TrayPhase phase, std::int64_t seconds);

// The title as one line of text, for the host's label and the tooltip: "● 01:05", "Saving…".
std::string titleLine(const StatusTitle& title);

}  // namespace pindrel::shell
