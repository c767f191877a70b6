#pragma once
// Which diagnostic mode the command line asks for, if any: a pure function of the arguments.
//
// The flags are tested in a fixed order and the first that applies wins, wherever it stands.
// A flag with arguments counts at its first occurrence only and applies only when enough
// arguments follow it; its arguments are the ones directly after it, whatever they are. A flag
// without arguments applies wherever it stands, also as another flag's argument. A flag matches
// only an argument equal to it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/clock.h"

namespace pindrel::shell {

enum class Mode {
  application,
  snapshot,
  accountTest,
  speakerTest,
  hostTest,
  iconTest,
  detectTest,
  revealTest,
  echoTest,
  micTest,
  probe,
};

struct ModeChoice {
  Mode mode = Mode::application;
  // The flag's arguments: the snapshot folder, the account test's address, the speaker test's
  // sound file, the reveal test's path, or the echo test's microphone, call and output files.
  std::vector<std::string> arguments;
  // How long the speaker test plays its file.
  platform::Duration playFor{0};
  // The microphone test's voice processing ("--vp").
  bool voiceProcessing = false;

  bool operator==(const ModeChoice&) const = default;
};

// How long the speaker test plays when its seconds are not a usable number.
inline constexpr platform::Duration kDefaultSpeakerSeconds = std::chrono::seconds(20);

// `argv` holds the program path at index 0. `accountTestMode`: the environment enables the
// account test mode.
ModeChoice chooseMode(const std::vector<std::string>& argv, bool accountTestMode);

// The flag that selects `mode` ("--probe"), or empty for the application.
std::string_view flagOf(Mode mode);

// A decimal number of seconds, as every command-line mode and switch reads one: the whole text
// is digits with at most one point and perhaps a leading "+" (no blanks, sign "-", exponent,
// hexadecimal, "inf" or "nan"); otherwise nothing. Seconds beyond the longest wait the clock can
// take are held at it.
std::optional<platform::Duration> parseSeconds(std::string_view text);

}  // namespace pindrel::shell
