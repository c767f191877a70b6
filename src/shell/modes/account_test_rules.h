#pragma once
// The account test mode's decisions and texts, as pure functions.

#include <optional>
#include <string>
#include <vector>

#include "common/upload_link.h"
#include "platform/runtime/clock.h"
#include "service/account.h"

namespace pindrel::shell {

inline constexpr const char* kDefaultTestCode = "qvarnelo";
inline constexpr const char* kDefaultTestState = "pumbrixol";
// The wait between the meeting step and the finish without a usable PINDREL_TEST_WAIT.
inline constexpr platform::Duration kDefaultTestWait = std::chrono::seconds(6);
// Open recordings idle for longer than this are abandoned.
inline constexpr platform::Duration kAbandonAfterIdle = std::chrono::seconds(180);

// The wait, read as parseSeconds reads seconds; the default when absent or not such a number.
platform::Duration waitSeconds(const std::optional<std::string>& text);
bool shouldAbandon(platform::Duration idle);
// ["id idle 12", "id2 idle 200"]; "[]" for none.
std::string serverRecordingsList(const std::vector<service::ServerRecording>& recordings);
// "sending", "offline", "slow", "done", or failed("message").
std::string uploadStateText(const recording::UploadState& state);

}  // namespace pindrel::shell
