/*
 * Builds the JSON of a recording's summary and turns it into text. finishSummaryJson and
 * recoverySummaryJson fill a plain json value; summaryText copies it into an ordered one, with the
 * keys sorted regardless of case at each level, and prints that. So the order in which the
 * builders list their fields has no effect on the text.
 */
#include "recording/summary.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace pindrel::recording {

std::string iso8601Utc(platform::WallTime at) {
  // floor drops the fraction toward the past, so 12:00:00.9 gives 12:00:00; to_time_t alone may
  // round or truncate.
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

namespace {

bool lessIgnoringCase(const std::string& a, const std::string& b) {
  auto lower = [](unsigned char c) { return std::tolower(c); };
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    int ca = lower(static_cast<unsigned char>(*ia));
    int cb = lower(static_cast<unsigned char>(*ib));
    if (ca != cb) return ca < cb;
  }
  // One key is a prefix of the other here, and the shorter goes first: "app" before "Apple".
  if (ia != a.end() || ib != b.end()) return ib != b.end();
  // Keys that differ only in case fall back to byte order, "App" before "app", so distinct keys
  // never tie and the sort has one possible result.
  return a < b;
}

}  // namespace

nlohmann::ordered_json sortedIgnoringCase(const nlohmann::json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end(), lessIgnoringCase);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, so adding the keys sorted is what orders the output:
    // startedAt comes before startReason, where byte order has them the other way round.
    for (const std::string& key : keys) out[key] = sortedIgnoringCase(value.at(key));
    return out;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(sortedIgnoringCase(item));
    return out;
  }
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>();
    // Kept apart from the signed case: 18446744073709551615 read as int64_t would become -1.
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    case nlohmann::json::value_t::binary:
      return nlohmann::ordered_json::binary(value.get_binary());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      break;
  }
  return nullptr;
}

std::string summaryText(const nlohmann::json& value) {
  // Invalid UTF-8 from outside text is replaced rather than failing the whole summary.
  return sortedIgnoringCase(value).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

nlohmann::json finishSummaryJson(const FinishSummary& s) {
  nlohmann::json files = {{"call.m4a", "others in the call"}, {"mic.m4a", "your microphone"}};
  if (s.localCopyName) {
    // The path is relative to the recording's working folder inside ".tracks", so two steps up
    // lead to the recordings folder, where the local copy lies.
    files[s.video ? "video with both voices" : "both voices"] = "../../" + *s.localCopyName;
  }
  nlohmann::json out = {
      {"app", s.app},
      {"endedAt", iso8601Utc(s.endedAt)},
      {"files", files},
      {"language", s.language.value_or("auto")},
      {"microphone", s.microphone},
      {"seconds", s.seconds},
      {"source", s.source},
      {"startedAt", iso8601Utc(s.startedAt)},
      {"startedAutomatically", s.startedAutomatically},
      {"startReason", s.startReason},
      {"stopReason", s.stopReason},
      {"title", s.title},
      {"video", s.video},
  };
  if (s.pindrel) {
    out["pindrel"] = {{"meetingId", s.pindrel->first}, {"server", s.pindrel->second}};
  }
  return out;
}

nlohmann::json recoverySummaryJson(const RecoverySummary& s) {
  return {
      {"recoveredAt", iso8601Utc(s.recoveredAt)},
      {"seconds", s.seconds},
      {"stopReason", kInterruptedStopReason},
      {"title", s.title},
      {"video", s.video},
  };
}

}  // namespace pindrel::recording
