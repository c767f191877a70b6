/*
 * Holds the small decisions of the account test: how long to wait, which recordings to abandon and
 * how lists and upload states are printed.
 */
#include "shell/modes/account_test_rules.h"

#include "common/time_format.h"
#include "shell/mode_choice.h"


namespace pindrel::shell {

platform::Duration waitSeconds(const std::optional<std::string>& text) {
  if (!text) return kDefaultTestWait;
  // "10" gives 10 s, while "10s" or an empty text gives the default of 6 s.
  return parseSeconds(*text).value_or(kDefaultTestWait);
}

// The limit itself does not count: 180 s stays, 181 s goes.
bool shouldAbandon(platform::Duration idle) { return idle > kAbandonAfterIdle; }

std::string serverRecordingsList(const std::vector<service::ServerRecording>& recordings) {
  std::string out = "[";
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + recordings[i].meetingId + " idle " + common::wholeSeconds(recordings[i].idle) + "\"";
  }
  return out + "]";
}

std::string uploadStateText(const recording::UploadState& state) {
  switch (state.kind()) {
    case recording::UploadState::Kind::sending:
      return "sending";
    case recording::UploadState::Kind::offline:
      return "offline";
    case recording::UploadState::Kind::slow:
      return "slow";
    case recording::UploadState::Kind::done:
      return "done";
    case recording::UploadState::Kind::failed:
      return "failed(\"" + state.message() + "\")";
  }
  // Reached only by a kind outside the cases above.
  return "sending";
}

}  // namespace pindrel::shell
