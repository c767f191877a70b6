/*
 * Checks the text of the desktop notifications and what an answer to one leads to. The two halves
 * meet in the user info: the content functions store a "folder" or "url" entry, and routeResponse
 * reads the same keys when the user presses a button or the notification itself. A key or action
 * name changed on one side only would break that path. Markup escaping is checked on its own at
 * the end.
 */
#include "shell/notification_rules.h"

#include <gtest/gtest.h>

namespace pindrel::shell {
namespace {

using Kind = ResponseRoute::Kind;

TEST(NotificationRulesTest, EachNotificationSaysWhatItShouldAndCarriesItsUserInfo) {
  const auto call = callStartedContent("Zoom");
  EXPECT_EQ(call.identifier, "call-started");
  EXPECT_EQ(call.title, "Meeting started — recording");
  EXPECT_EQ(call.body, "Recording Zoom. Not needed? Press Don't record.");
  ASSERT_EQ(call.actions.size(), 1u);
  EXPECT_EQ(call.actions[0].first, "DONT_RECORD");
  EXPECT_TRUE(call.userInfo.empty());

  const auto saved = savedContent("Weekly", "12 min", "/home/u/Pindrel Recordings/a.mp4");
  EXPECT_EQ(saved.identifier, "saved");
  EXPECT_EQ(saved.title, "Saved on this computer");
  // The escapes are curly quotation marks and a middle dot, so the comparison does not depend on
  // how this source file is encoded.
  EXPECT_EQ(saved.body, "\u201CWeekly\u201D \u00B7 12 min");
  EXPECT_EQ(saved.actions.at(0).first, "SHOW");
  EXPECT_EQ(saved.actions.at(0).second, "Show in File Manager");
  // Despite its key, the entry holds the path of the recording file itself; the SHOW answer hands
  // that path on.
  EXPECT_EQ(saved.userInfo, (UserInfo{{"folder", "/home/u/Pindrel Recordings/a.mp4"}}));

  const auto page = platform::Url::parse("https://app.pindrel.example/meetings/m1");
  const auto toPindrel = savedToPindrelContent("Weekly", page);
  EXPECT_EQ(toPindrel.body, "\u201CWeekly\u201D. Transcript and summary in a few minutes.");
  EXPECT_EQ(toPindrel.userInfo, (UserInfo{{"url", "https://app.pindrel.example/meetings/m1"}}));
  EXPECT_TRUE(toPindrel.actions.empty());
  // Without a page there is no "url" entry, so a click on this notification comes down to the
  // plain open route.
  EXPECT_TRUE(savedToPindrelContent("Weekly", std::nullopt).userInfo.empty());

  const auto silent = micSilentContent();
  EXPECT_EQ(silent.identifier, "mic-silent");
  EXPECT_EQ(silent.title, "Your voice isn't being recorded");
  EXPECT_EQ(silent.body.find("macOS"), std::string::npos) << "the Linux wording";
}

TEST(NotificationRulesTest, AnswersRouteFirstMatchWins) {
  struct Case {
    const char* action;
    UserInfo info;
    ResponseRoute expected;
  };
  // The button decides first: DONT_RECORD ignores the info, and SHOW needs a "folder" and does
  // nothing without one, even if there is a "url". A press on the notification itself prefers a
  // web address, then the file, then just opening. Unknown actions open as well.
  const Case cases[] = {
      {"DONT_RECORD", {}, {Kind::dontRecord, ""}},
      {"DONT_RECORD", {{"folder", "/a"}}, {Kind::dontRecord, ""}},
      {"SHOW", {{"folder", "/a.mp4"}}, {Kind::showRecording, "/a.mp4"}},
      {"SHOW", {}, {Kind::nothing, ""}},
      {"SHOW", {{"url", "https://x.example/m"}}, {Kind::nothing, ""}},
      {"default", {{"url", "https://x.example/m"}, {"folder", "/a"}}, {Kind::openAddress, "https://x.example/m"}},
      {"default", {{"url", "http://127.0.0.1:8080/m"}}, {Kind::openAddress, "http://127.0.0.1:8080/m"}},
      {"default", {{"folder", "/a.mp4"}}, {Kind::showRecording, "/a.mp4"}},
      // An address that is not a web address counts as none: never handed to the desktop.
      {"default", {{"url", "file:///etc/passwd"}, {"folder", "/a.mp4"}}, {Kind::showRecording, "/a.mp4"}},
      {"default", {{"url", "javascript:alert(1)"}}, {Kind::open, ""}},
      {"default", {{"url", "not an address"}}, {Kind::open, ""}},
      {"default", {}, {Kind::open, ""}},
      {"something-else", {}, {Kind::open, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(routeResponse(c.action, c.info), c.expected);
  }
}

TEST(NotificationRulesTest, MarkupIsEscaped) {
  // Ampersands must be escaped before the angle brackets or in the same pass; afterwards, the
  // ampersands of the new entities would be escaped a second time.
  EXPECT_EQ(escapeMarkup("Tom & Jerry <b>x</b>"), "Tom &amp; Jerry &lt;b&gt;x&lt;/b&gt;");
  EXPECT_EQ(escapeMarkup("plain"), "plain");
}

}  // namespace
}  // namespace pindrel::shell
