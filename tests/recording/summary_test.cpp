/*
 * Checks the JSON summaries for finished and recovered recordings. A test fills a plain struct,
 * converts it with finishSummaryJson or recoverySummaryJson, and compares single entries or the
 * exact text from summaryText, so key order, indentation and the closing newline are part of the
 * format. Fixed UTC seconds keep the results independent of the clock.
 */
#include "recording/summary.h"

#include <gtest/gtest.h>

namespace pindrel::recording {
namespace {

platform::WallTime utc(std::int64_t seconds) {
  return platform::WallTime(std::chrono::seconds(seconds));
}

TEST(SummaryTest, TimesAreIsoUtcToTheSecond) {
  EXPECT_EQ(iso8601Utc(utc(1709644029)), "2024-03-05T13:07:09Z");
  // The fraction is cut off, not rounded up: 9.999 s still reads as second 09.
  EXPECT_EQ(iso8601Utc(utc(1709644029) + std::chrono::milliseconds(999)), "2024-03-05T13:07:09Z");
  EXPECT_EQ(iso8601Utc(utc(0)), "1970-01-01T00:00:00Z");
}

// startedAt precedes startReason because e sorts before r once case is ignored; in byte order the
// capital R would come first.
TEST(SummaryTest, FinishSummaryHasItsKeysInCaseInsensitiveOrder) {
  FinishSummary s;
  s.app = "Zoom";
  s.endedAt = utc(1709644029);
  s.localCopyName = "2024-03-05 14-07 Sync.mp4";
  s.microphone = "Built-in";
  s.pindrel = {{"m-42", "https://example.test"}};
  s.seconds = 754;
  s.source = "Zoom";
  s.startedAt = utc(1709643275);
  s.startedAutomatically = true;
  s.startReason = "call detected";
  s.stopReason = "app quit";
  s.title = "Sync";
  s.video = true;
  EXPECT_EQ(summaryText(finishSummaryJson(s)), R"json({
  "app": "Zoom",
  "endedAt": "2024-03-05T13:07:09Z",
  "files": {
    "call.m4a": "others in the call",
    "mic.m4a": "your microphone",
    "video with both voices": "../../2024-03-05 14-07 Sync.mp4"
  },
  "language": "auto",
  "microphone": "Built-in",
  "pindrel": {
    "meetingId": "m-42",
    "server": "https://example.test"
  },
  "seconds": 754,
  "source": "Zoom",
  "startedAt": "2024-03-05T12:54:35Z",
  "startedAutomatically": true,
  "startReason": "call detected",
  "stopReason": "app quit",
  "title": "Sync",
  "video": true
}
)json");
}

TEST(SummaryTest, FilesEntryAndUploadDependOnWhatTheRecordingHad) {
  FinishSummary s;
  s.language = "de";
  s.localCopyName = "A.m4a";
  nlohmann::json j = finishSummaryJson(s);
  EXPECT_EQ(j["files"]["both voices"], "../../A.m4a");
  EXPECT_FALSE(j["files"].contains("video with both voices"));
  EXPECT_FALSE(j.contains("pindrel"));
  EXPECT_EQ(j["language"], "de");
  // Without a local copy, just call.m4a and mic.m4a stay listed.
  s.localCopyName.reset();
  EXPECT_EQ(finishSummaryJson(s)["files"].size(), 2u);
}

TEST(SummaryTest, RecoverySummaryAndOutsideTextThatIsNotUtf8) {
  RecoverySummary r{utc(1709644029), 12, "2024-03-05 14-07 Sync (2)", false};
  EXPECT_EQ(summaryText(recoverySummaryJson(r)), R"json({
  "recoveredAt": "2024-03-05T13:07:09Z",
  "seconds": 12,
  "stopReason": "interrupted (the Mac was restarted or the app was closed) — rebuilt on next launch",
  "title": "2024-03-05 14-07 Sync (2)",
  "video": false
}
)json");
  FinishSummary s;
  // The byte 0xFF cannot occur in UTF-8, and the JSON library's default dump throws on it; here
  // U+FFFD must take its place.
  s.title = "bad \xff byte";
  EXPECT_NE(summaryText(finishSummaryJson(s)).find("bad \uFFFD byte"), std::string::npos);
}

TEST(SummaryTest, NestedKeysSortIgnoringCase) {
  // A and a are equal once case is ignored, yet both must survive as separate keys.
  nlohmann::json j = {{"b", 1}, {"A", {{"z", 1}, {"Y", 2}}}, {"a", 3}};
  EXPECT_EQ(sortedIgnoringCase(j).dump(), R"({"A":{"Y":2,"z":1},"a":3,"b":1})");
}

}  // namespace
}  // namespace pindrel::recording
