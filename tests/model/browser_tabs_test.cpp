/*
 * Checks how browser tabs become a meeting, from matching one address, through reducing a text of
 * tab lines to one result, to asking for the tabs of a given browser. The first two steps are
 * static functions tested with tables of cases. The last uses a fixture in which a fake process
 * list decides whether a browser is running and a simulated reader supplies its lines or a reason
 * for having none. There, query returns its result directly, while check delivers it through the
 * main loop, so those tests must run the virtual time before they look for an answer.
 */
#include "model/browser_tabs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/desktop/browser_tabs_sim.h"
#include "platform/runtime/virtual_time.h"
#include "support/fake_proc.h"

namespace pindrel::model {
namespace {

using common::CallApp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Meeting = BrowserTabs::Meeting;
using NoMeeting = BrowserTabs::NoMeeting;
using Unavailable = BrowserTabs::Unavailable;

// An address has to match from its first character, so a leading space or a meeting link inside
// another site's query gives no service. The cases come in near pairs that differ in one detail:
// "abc-defg-hij" is a meeting code, while "ab-defg-hij", one letter shorter, is not.
TEST(MeetingAddress, ServiceOfTheFirstPatternThatMatchesFromTheStart) {
  struct Case {
    const char* address;
    std::optional<std::string> service;
  } cases[] = {
      {"https://meet.google.com/abc-defg-hij", "Google Meet"},
      {"https://meet.google.com/abcd-defg-hijk?authuser=0", "Google Meet"},
      {"https://meet.google.com/ABC-defg-hij", std::nullopt},  // upper case is no code
      {"https://meet.google.com/abc-DEFG-hij", std::nullopt},
      {"https://meet.google.com/ab-defg-hij", std::nullopt},
      {"https://meet.google.com/landing", std::nullopt},
      {"https://meet.google.com/", std::nullopt},
      {"http://meet.google.com/abc-defg-hij", std::nullopt},  // the secure scheme only
      {"https://MEET.google.com/abc-defg-hij", std::nullopt},  // case-sensitive
      {"https://zoom.us/j/123456", "Zoom"},
      {"https://us02web.zoom.us/wc/123/join", "Zoom"},
      {"https://zoom.us/s/123456", std::nullopt},  // a path other than /wc/ or /j/
      {"https://zoom.us/j", std::nullopt},
      {"https://a.b.zoom.us/j/1", std::nullopt},  // one label before the domain at most
      {"https://teams.microsoft.com/l/meetup-join/19%3ameeting", "Microsoft Teams"},
      {"https://teams.live.com/meet/9381", "Microsoft Teams"},
      {"https://teams.cloud.microsoft/", "Microsoft Teams"},
      {"https://teams.microsoft.de/", std::nullopt},
      {"https://app.slack.com/huddle/T01/C02", "Slack huddle"},
      {"https://app.slack.com/client/T01", std::nullopt},
      {"https://whereby.com/standup", "Whereby"},
      {"https://acme.whereby.com/standup", "Whereby"},
      {"https://whereby.com/", std::nullopt},  // nothing after "/"
      {"https://whereby.com//x", std::nullopt},
      {"https://meet.jit.si/TeamRoom", "Jitsi"},
      {"https://meet.jit.si/", std::nullopt},
      {"https://telemost.yandex.ru/j/1234", "Yandex Telemost"},
      {"https://telemost.yandex.com/j/1234", "Yandex Telemost"},
      {"https://telemost.yandex.ru/", std::nullopt},
      {"https://discord.com/channels/1/2", "Discord"},
      {"https://ptb.discord.com/channels/1/2", "Discord"},
      {"https://canary.discord.com/channels/1/2", "Discord"},
      {"https://beta.discord.com/channels/1/2", std::nullopt},
      {"https://discord.com/app", std::nullopt},
      {"https://example.com/?next=https://meet.google.com/abc-defg-hij", std::nullopt},
      {" https://meet.google.com/abc-defg-hij", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BrowserTabs::service(c.address), c.service) << c.address;
  // A pattern added or removed fails this count, which is the moment to extend the cases above.
  EXPECT_EQ(BrowserTabs::patterns().size(), 9u);
}

// The quick test before each expression must never rule out an address the expression matches:
// its text is a literal part of the expression, and every expression starts with the scheme.
TEST(MeetingAddress, EachQuickTestIsALiteralPartOfItsExpression) {
  // Runs over the real table, so a new pattern is covered without a change here.
  for (const auto& pattern : BrowserTabs::patterns()) {
    std::string literal;
    // Removes the escapes: a backslash is dropped and the character after it is kept, so
    // "zoom\.us" becomes "zoom.us". Groups and quantifiers stay in the text, so a mustContain that
    // one of them interrupts is not found.
    for (std::size_t i = 0; i < pattern.expression.size(); ++i) {
      if (pattern.expression[i] == '\\') ++i;
      // After a backslash at the very end, i equals the size and there is no character to keep.
      if (i < pattern.expression.size()) literal.push_back(pattern.expression[i]);
    }
    EXPECT_TRUE(pattern.expression.starts_with("^https://")) << pattern.expression;
    EXPECT_NE(literal.find(pattern.mustContain), std::string::npos) << pattern.expression;
  }
}

// Lines are taken in order and the first that matches decides, whatever the order of the patterns.
// Without a match the result counts the lines that are not empty: "\n\n" gives 0 and "\t\n" gives
// 1. The title is everything after the tab that follows the address, further tabs included, and
// the service's name stands in when it is empty.
TEST(TabLinesOutcome, FirstMeetingLineElseTheNumberOfTabs) {
  const std::string meet = "https://meet.google.com/abc-defg-hij";
  struct Case {
    std::string name;
    std::string lines;
    BrowserTabs::Result expected;
  } cases[] = {
      {"no lines", "", NoMeeting{0}},
      {"only line feeds", "\n\n", NoMeeting{0}},
      {"three tabs, no meeting",
       "https://a.example/\tA\nhttps://b.example/\tB\nhttps://c.example/\tC\n", NoMeeting{3}},
      {"a lone tab character counts as a tab", "\t\n", NoMeeting{1}},
      {"meeting with a title", "https://a.example/\tA\n" + meet + "\tWeekly sync\n",
       Meeting{"Google Meet", meet, "Weekly sync"}},
      {"meeting without a tab and title", meet + "\n", Meeting{"Google Meet", meet, "Google Meet"}},
      {"meeting with an empty title", meet + "\t\n", Meeting{"Google Meet", meet, "Google Meet"}},
      {"title with a tab of its own", meet + "\tA\tB\n", Meeting{"Google Meet", meet, "A\tB"}},
      {"a leading tab tests the title as the address", "\t" + meet + "\n",
       Meeting{"Google Meet", meet, "Google Meet"}},
      {"the first meeting line wins over an earlier pattern",
       "https://zoom.us/j/1\tZoom call\n" + meet + "\tMeet call\n",
       Meeting{"Zoom", "https://zoom.us/j/1", "Zoom call"}},
      {"no final line feed", "https://a.example/\tA\nhttps://b.example/\tB", NoMeeting{2}},
  };
  for (const auto& c : cases) EXPECT_EQ(BrowserTabs::resultFromLines(c.lines), c.expected) << c.name;
}

// Members are destroyed from the bottom up, so tabs goes before the time, reader and identity it
// was built with. It is an optional so that a test can destroy it early, while an answer is still
// pending.
class BrowserTabsTest : public ::testing::Test {
 protected:
  platform::VirtualRuntime time;  // first member: destroyed last
  pindrel::testing::FakeProc proc;
  platform::SimulatedBrowserTabReader reader;
  platform::ProcessIdentity identity{proc.root()};
  std::optional<BrowserTabs> tabs{std::in_place, time, reader, identity};

  // Precondition: key is in the table of applications, as the result of byKey is dereferenced
  // directly.
  static CallApp app(std::string_view key) { return *CallApp::byKey(key); }
};

// Firefox is running here and still gets a fixed reason instead of a read. Chrome is the reverse:
// the reader has a meeting for it but there is no process, so the test for a running browser must
// come first.
TEST_F(BrowserTabsTest, BrowsersThatCannotBeReadAndBrowsersNotRunning) {
  proc.exe(10, "/usr/lib/firefox-esr/firefox-esr");
  reader.set("chrome", platform::TabLines{"https://meet.google.com/abc-defg-hij\tM\n"});
  EXPECT_EQ(tabs->query(app("firefox")), BrowserTabs::Result(Unavailable{
                                             "Firefox does not let other apps read its tabs"}));
  EXPECT_EQ(tabs->query(app("chrome")),
            BrowserTabs::Result(Unavailable{"Google Chrome is not running"}));
  EXPECT_EQ(tabs->query(app("safari")), BrowserTabs::Result(Unavailable{"Safari is not running"}));
  EXPECT_EQ(tabs->query(app("arc")), BrowserTabs::Result(Unavailable{"Arc is not running"}));
  EXPECT_EQ(reader.reads(), 0);  // nothing is read of a browser that is not running
}

// The reader has two kinds of answer. Lines are searched for a meeting, here in the second of two
// tabs, and the text of TabsUnreadable is passed on unchanged as the reason in Unavailable.
TEST_F(BrowserTabsTest, ARunningBrowsersTabLinesOrItsReason) {
  proc.exe(20, "/opt/google/chrome/chrome");
  proc.exe(21, "/opt/brave.com/brave/brave");
  reader.set("chrome", platform::TabLines{"https://a.example/\tA\nhttps://zoom.us/j/77\tZ\n"});
  reader.set("brave", platform::TabsUnreadable{"Brave keeps no session file in /x"});
  EXPECT_EQ(tabs->query(app("chrome")),
            BrowserTabs::Result(Meeting{"Zoom", "https://zoom.us/j/77", "Z"}));
  EXPECT_EQ(tabs->query(app("brave")),
            BrowserTabs::Result(Unavailable{"Brave keeps no session file in /x"}));
}

// Edge is not running, so its answer needs no read, yet it must not overtake the Chrome request
// made before it.
TEST_F(BrowserTabsTest, CompletionsComeOnTheMainLoopAfterCheckReturnsInSubmissionOrder) {
  proc.exe(20, "/opt/google/chrome/chrome");
  reader.set("chrome", platform::TabLines{"https://a.example/\tA\n"});
  std::vector<std::string> trace;
  // The returned callback runs after record has returned, so it holds its own copy of name. It
  // refers to trace and time, which live until the test ends.
  auto record = [&](std::string name) {
    return [&, name](BrowserTabs::Result result) {
      EXPECT_TRUE(time.mainLoop().isCurrent());
      // A Meeting would be written as unavailable too; the lines set above contain none.
      trace.push_back(name + (std::holds_alternative<NoMeeting>(result) ? " none" : " unavailable"));
    };
  };
  tabs->check(app("chrome"), record("1"));
  tabs->check(app("edge"), record("2"));
  tabs->check(app("chrome"), record("3"));
  // Nothing may be delivered from inside check, not even the answer for Edge.
  EXPECT_THAT(trace, IsEmpty());
  time.runUntilIdle();
  EXPECT_THAT(trace, ElementsAre("1 none", "2 unavailable", "3 none"));
}

TEST_F(BrowserTabsTest, CompletionsDueAfterTheReaderIsGoneAreDropped) {
  bool called = false;
  tabs->check(app("chrome"), [&](BrowserTabs::Result) { called = true; });
  // Destroys the object between the request and the run of the loop, so the completion comes due
  // with its owner gone.
  tabs.reset();
  time.runUntilIdle();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace pindrel::model
