#pragma once
// The account test mode's decisions and texts, as pure functions.

#include <optional>
#include <string>
#include <vector>

#include "common/upload_link.h"
#include "service/account.h"

namespace pindrel::shell {

inline constexpr const char* kDefaultTestCode = "qvarnelo";
inline constexpr const char* kDefaultTestState = "pumbrixol";
// Seconds between the meeting step and the finish without a usable PINDREL_TEST_WAIT.
inline constexpr double kDefaultTestWait = 6;
// Open recordings idle for longer than this are abandoned.
inline constexpr double kAbandonAfterIdle = 180;

// The wait as a decimal number of seconds: the whole text, finite and not negative; otherwise
// the default.
double waitSeconds(const std::optional<std::string>& text);
bool shouldAbandon(double idleSeconds);
// Seconds with the fraction dropped, in decimal.
std::string wholeSeconds(double seconds);
// ["id idle 12", "id2 idle 200"]; "[]" for none.
std::string serverRecordingsList(const std::vector<service::ServerRecording>& recordings);
// "sending", "offline", "slow", "done", or failed("message").
std::string uploadStateText(const recording::UploadState& state);

}  // namespace pindrel::shell
