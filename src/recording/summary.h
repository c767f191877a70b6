#pragma once
// The summaries a recording leaves in its folder ("info.json"): JSON objects written
// pretty-printed, keys sorted ignoring case (nested objects too), times in ISO 8601 UTC to the
// second. Pure functions; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/clock.h"

namespace pindrel::recording {

// "2024-03-05T13:07:09Z"; a fraction of a second is dropped.
std::string iso8601Utc(platform::WallTime at);

// The same value with every object's keys in case-insensitive order (ties by bytes).
nlohmann::ordered_json sortedIgnoringCase(const nlohmann::json& value);

// The pretty-printed text of a summary.
std::string summaryText(const nlohmann::json& value);

struct FinishSummary {
  std::string app;  // the source application's display name, or "All sounds"
  platform::WallTime endedAt;
  // The local copy's file name, when one was saved.
  std::optional<std::string> localCopyName;
  std::optional<std::string> language;
  std::string microphone;
  // The uploader's meeting id and server, when the recording has an uploader.
  std::optional<std::pair<std::string, std::string>> pindrel;
  std::int64_t seconds = 0;
  std::string source;
  platform::WallTime startedAt;
  bool startedAutomatically = false;
  std::string startReason;
  std::string stopReason;
  std::string title;
  bool video = false;
};

nlohmann::json finishSummaryJson(const FinishSummary& summary);

inline constexpr const char* kInterruptedStopReason =
    "interrupted (the Mac was restarted or the app was closed) — rebuilt on next launch";

struct RecoverySummary {
  platform::WallTime recoveredAt;
  std::int64_t seconds = 0;
  std::string title;  // the folder's name
  bool video = false;
};

nlohmann::json recoverySummaryJson(const RecoverySummary& summary);

}  // namespace pindrel::recording
