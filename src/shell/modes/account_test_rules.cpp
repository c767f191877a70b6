#include "shell/modes/account_test_rules.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace pindrel::shell {

double waitSeconds(const std::optional<std::string>& text) {
  if (!text || text->empty()) return kDefaultTestWait;
  double value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  auto [rest, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || rest != end || !std::isfinite(value) || value < 0) {
    return kDefaultTestWait;
  }
  return value;
}

bool shouldAbandon(double idleSeconds) { return idleSeconds > kAbandonAfterIdle; }

std::string wholeSeconds(double seconds) {
  if (!std::isfinite(seconds)) return "0";
  double whole = std::trunc(seconds);
  if (whole >= 9.2e18 || whole <= -9.2e18) return whole > 0 ? "9223372036854775807" : "-9223372036854775808";
  return std::to_string(static_cast<std::int64_t>(whole));
}

std::string serverRecordingsList(const std::vector<service::ServerRecording>& recordings) {
  std::string out = "[";
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + recordings[i].meetingId + " idle " + wholeSeconds(recordings[i].idleSeconds) + "\"";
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
  return "sending";
}

}  // namespace pindrel::shell
