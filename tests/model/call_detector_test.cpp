/*
 * Runs a call detector through virtual time and compares the exact lines it reports. A test sets
 * which processes use the microphone or play sound and what a tab check answers, then runs to a
 * given second; a change made after until(5) is first seen at second 6. Each line in events begins
 * with its second, followed by a start, a countdown value, "ending -" for a countdown taken away,
 * or an end. The tests go through the start rules for call apps, chat apps and browsers, the two
 * end rules, the ways to drop a call, and the log lines.
 */
#include "model/call_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/detector_fixture.h"

namespace pindrel::model::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Chrome stands for the browsers, whose calls depend on a tab check, and Zoom for the call apps,
// which need the microphone alone.
constexpr const char* kChrome = "com.google.Chrome";
constexpr const char* kZoom = "us.zoom.xos";

// Builds the lines of an unbroken countdown: the second rises as the value falls, so countdown(10,
// 6, 2) gives "6 ending 10" and "7 ending 9". A full run stops at 1, because where 0 would come
// the detector reports "ending -" and the end.
std::vector<std::string> countdown(int from, int second, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(std::to_string(second + i) + " ending " + std::to_string(from - i));
  }
  return out;
}

// Flattens one level, so that single lines and whole countdowns can stand side by side in an
// expected list.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The release is seen at 6 and the call ends 10 s later, at 16. The values 10 to 1 fill the
// seconds 6 to 15. Chrome goes on playing sound, which does not keep the call alive.
TEST_F(DetectorTest, BrowserMeetingEndsTenSecondsAfterTheMicrophoneIsReleased) {
  tabs = meetTab();
  set({process(kChrome, true, true)});
  start();
  until(5);
  set({process(kChrome, false, true)});
  until(20);
  EXPECT_THAT(events,
              ElementsAreArray(concat(
                  {{"2 started: Google Chrome is using the microphone and has a meeting tab: "
                    "https://meet.google.com/abc-defg-hij"},
                   countdown(10, 6, 10),
                   {"16 ending -",
                    "16 ended: Google Chrome released the microphone 10 s ago (tail 10000 ms)"}})));
}

// The microphone stays in use throughout, so the tab rule alone ends this call: the tab is found
// gone at 6, and 6 + 4 is 10.
TEST_F(DetectorTest, ClosedMeetingTabEndsTheCallAfterFourSeconds) {
  tabs = meetTab();
  set({process(kChrome, true, true)});
  start();
  until(5);
  tabs = BrowserTabs::NoMeeting{1};
  until(20);
  EXPECT_THAT(events, ElementsAreArray(concat(
                          {{"2 started: Google Chrome is using the microphone and has a meeting "
                            "tab: https://meet.google.com/abc-defg-hij"},
                           countdown(4, 6, 4),
                           {"10 ending -", "10 ended: the Google Meet tab was closed (tail 4000 ms)"}})));
  // Later checks find the tab missing as well, but only the change is logged.
  EXPECT_EQ(logCount("Google Chrome: no meeting tab any more"), 1);
}

// The microphone is in use from second 0, so the three seconds are full at 3. Sound is mentioned
// in the reason but is not needed for a call app.
TEST_F(DetectorTest, CallAppCallStartsAtThreeSecondsAndSaysWhetherItPlaysSound) {
  set({process(kZoom, true, false)});
  start();
  until(2);
  EXPECT_THAT(events, IsEmpty());
  until(3);
  EXPECT_THAT(events, ElementsAre("3 started: Zoom is using the microphone for 3 s (sound out: no)"));
}

TEST_F(DetectorTest, CallAppReleaseCountsDownFromTenAndEndsWithTheWholeSeconds) {
  set({process(kZoom, true, true)});
  start();
  until(5);
  set({process(kZoom, false, true)});
  until(20);
  EXPECT_THAT(events,
              ElementsAreArray(concat(
                  {{"3 started: Zoom is using the microphone for 3 s (sound out: yes)"},
                   countdown(10, 6, 10),
                   {"16 ending -", "16 ended: Zoom released the microphone 10 s ago (tail 10000 ms)"}})));
  // The release is logged when it happens and not again on each tick of the countdown. The same
  // words occur inside the CALL ENDED line, which is not counted here.
  EXPECT_EQ(logCount("Zoom released the microphone"), 1);
  EXPECT_EQ(logCount("CALL ENDED → Zoom released the microphone 10 s ago"), 1);
  EXPECT_FALSE(detector->activeCall());
}

// An empty process list counts as a release. The microphone is back at 9, which gives a single
// "ending -"; the call was never over, so no second start follows.
TEST_F(DetectorTest, TakingTheMicrophoneBackWithdrawsTheCountdownOnce) {
  set({process(kZoom, true, false)});
  start();
  until(5);
  set({});
  until(8);
  set({process(kZoom, true, false)});
  until(30);
  EXPECT_THAT(events, ElementsAre("3 started: Zoom is using the microphone for 3 s (sound out: no)",
                                  "6 ending 10", "7 ending 9", "8 ending 8", "9 ending -"));
  EXPECT_TRUE(detector->activeCall());
}

// The twelve seconds of microphone alone earn nothing. The five seconds run from when sound joins
// in, so the call starts at 18 and not at once at 13.
TEST_F(DetectorTest, ChatNeedsSoundAndMicrophoneForFiveSecondsElseNotesAVoiceMessageOnce) {
  const std::string note =
      "Slack uses the microphone but plays no sound — looks like a voice message, not recording";
  set({process("com.tinyspeck.slackmacgap", true, false)});
  start();
  until(12);
  EXPECT_THAT(events, IsEmpty());
  EXPECT_EQ(logCount(note), 1);
  set({process("com.tinyspeck.slackmacgap", true, true)});  // sound from 13 s on
  until(17);
  EXPECT_THAT(events, IsEmpty());
  until(18);
  EXPECT_THAT(events,
              ElementsAre("18 started: Slack is using the microphone and playing sound for 5 s"));
}

// The microphone is free from 9 and in use again from 11. That makes two separate uses, and each
// gets its own note.
TEST_F(DetectorTest, TheVoiceMessageNoteComesAgainAfterTheMicrophoneWasReleased) {
  const std::string note =
      "Discord uses the microphone but plays no sound — looks like a voice message, not recording";
  set({process("com.hnc.Discord", true, false)});
  start();
  until(8);
  set({});
  until(10);
  set({process("com.hnc.Discord", true, false)});
  until(20);
  EXPECT_EQ(logCount(note), 2);
  EXPECT_THAT(events, IsEmpty());
}

// When the tabs cannot be read, the browser has to play sound as well, as a chat app does. Sound
// is seen from 10, and 10 + 5 gives the start at 15.
TEST_F(DetectorTest, BrowserWithUnreadableTabsNeedsSoundAndMicrophoneAndEndsByTheMicrophoneAlone) {
  tabs = BrowserTabs::Unavailable{"Firefox does not let other apps read its tabs"};
  set({process("org.mozilla.firefox", true, false)});
  start();
  until(9);
  EXPECT_THAT(events, IsEmpty());
  set({process("org.mozilla.firefox", true, true)});
  until(15);
  // An ASSERT, because the next statement dereferences the active call, which would be empty had
  // no call started.
  ASSERT_THAT(events, ElementsAre("15 started: Firefox is using the microphone and playing sound "
                                  "(tabs unreadable: Firefox does not let other apps read its tabs)"));
  EXPECT_FALSE(detector->activeCall()->service);
  EXPECT_EQ(logCount("Firefox: cannot read tabs — Firefox does not let other apps read its tabs"), 1);
  events.clear();
  until(40);  // no tab rule: the call goes on while the microphone is held
  EXPECT_THAT(events, IsEmpty());
}

// The microphone is held and sound plays for 30 s, which would be enough for a chat app. For a
// browser with readable tabs, the missing meeting tab decides.
TEST_F(DetectorTest, BrowserWithoutAMeetingTabNotesItOnceAndStartsNothing) {
  tabs = BrowserTabs::NoMeeting{7};
  set({process(kChrome, true, true)});
  start();
  until(30);
  EXPECT_THAT(events, IsEmpty());
  EXPECT_EQ(logCount("Google Chrome uses the microphone, 7 tabs open, none is a meeting — not recording"),
            1);
}

TEST_F(DetectorTest, BrowserCallTitlesAreCleaned) {
  struct Case {
    std::string tabTitle;
    std::optional<std::string> title;
  } cases[] = {{"Meet - abc-defg-hij", std::nullopt}, {"Meet – Weekly sync", "Weekly sync"}};
  for (const auto& c : cases) {
    tabs = meetTab(c.tabTitle);
    set({process(kChrome, true, false)});
    // Each case needs a fresh detector with its seconds counted from 0 again; otherwise until(3)
    // would have nothing left to run in the second case.
    make();
    start();
    until(3);
    ASSERT_TRUE(detector->activeCall()) << c.tabTitle;
    EXPECT_EQ(detector->activeCall()->service, "Google Meet");
    EXPECT_EQ(detector->activeCall()->title, c.title) << c.tabTitle;
  }
}

// The order of the steps shows in the results. Blanks are trimmed first, then the prefixes are
// removed, the hyphen form before the en dash form and each once at most, and only then is the
// rest tested for saying nothing. So "Meet - abcd-efgh-ijkl" loses its prefix and is then dropped
// as a bare meeting code, while "abc-DEFG-hij" is kept, since capitals make no code.
TEST(CleanTitle, TrimsPrefixesAndDropsTitlesThatSayNothing) {
  struct Case {
    std::string title;
    std::optional<std::string> cleaned;
  } cases[] = {
      {"  Weekly sync\t", "Weekly sync"},
      {"Meet - Planning", "Planning"},
      {"Meet – Planning", "Planning"},
      {"Meet — Planning", "Planning"},
      {"Meet - Meet – Planning", "Planning"},  // one of each prefix, in order
      {"Meet – Meet - Planning", "Meet - Planning"},
      {"Meet -  Planning", " Planning"},  // nothing is trimmed after a removal
      {"Meet - ", "Meet -"},  // trimmed first, so no prefix is left to remove
      {"Meet - x", "x"},
      {"   ", std::nullopt},
      {"Google Meet", std::nullopt},
      {"ZOOM", std::nullopt},
      {"microsoft teams", std::nullopt},
      {"abc-defg-hij", std::nullopt},
      {"Meet - abcd-efgh-ijkl", std::nullopt},
      {"abc-DEFG-hij", "abc-DEFG-hij"},
      {"ab-defg-hij", "ab-defg-hij"},
      {"Team\nsync", "Team\nsync"},  // line breaks are not blanks here
  };
  for (const auto& c : cases) {
    // The service is Google Meet in every case, yet "ZOOM" is dropped too, so the test for service
    // names is not tied to the tab's own service.
    EXPECT_EQ(CallDetector::cleanTitle({"Google Meet", "u", c.title}), c.cleaned) << c.title;
  }
}

// At 8 the microphone rule has 8 s left (released at 6, due at 16) and the tab rule 4 s (gone at
// 8, due at 12). The smaller is shown, so the value jumps from 9 to 4, and the tab rule gives the
// reason for the end.
TEST_F(DetectorTest, BothEndRulesShowTheSmallerCountdown) {
  tabs = meetTab();
  set({process(kChrome, true, true)});
  start();
  until(5);
  set({process(kChrome, false, true)});  // released at 6
  until(7);
  tabs = BrowserTabs::NoMeeting{1};  // the check at 8 finds the tab gone
  until(20);
  EXPECT_THAT(events, ElementsAre("2 started: Google Chrome is using the microphone and has a "
                                  "meeting tab: https://meet.google.com/abc-defg-hij",
                                  "6 ending 10", "7 ending 9", "8 ending 4", "9 ending 3",
                                  "10 ending 2", "11 ending 1", "12 ending -",
                                  "12 ended: the Google Meet tab was closed (tail 4000 ms)"));
}

// The tab is found missing at 6 and found again at 8. No check falls on 7, so the countdown goes
// on there with 3.
TEST_F(DetectorTest, AMeetingTabThatComesBackWithdrawsTheCountdown) {
  tabs = meetTab();
  set({process(kChrome, true, true)});
  start();
  until(5);
  tabs = BrowserTabs::NoMeeting{1};
  until(7);
  tabs = meetTab();
  until(30);
  EXPECT_THAT(events, ElementsAre("2 started: Google Chrome is using the microphone and has a "
                                  "meeting tab: https://meet.google.com/abc-defg-hij",
                                  "6 ending 4", "7 ending 3", "8 ending -"));
}

// The held answer is delivered after second 10, and the tick at 11 both starts the call and sends
// the next request. Two seconds from 11 make 13 the earliest time for the third.
TEST_F(DetectorTest, TabChecksAreOneInFlightAndTwoSecondsApart) {
  tabAnswer = TabAnswer::held;
  tabs = meetTab();
  set({process(kChrome, true, false)});
  start();
  until(10);
  EXPECT_EQ(tabRequests, 1);  // unanswered: no second check
  EXPECT_THAT(events, IsEmpty());
  deliverTabs();
  until(11);
  EXPECT_EQ(tabRequests, 2);
  EXPECT_THAT(events, ElementsAre("11 started: Google Chrome is using the microphone and has a "
                                  "meeting tab: https://meet.google.com/abc-defg-hij"));
  deliverTabs();
  until(12);
  EXPECT_EQ(tabRequests, 2);  // the check at 11 was less than 2 s ago
  until(13);
  EXPECT_EQ(tabRequests, 3);
}

// The answer comes through the main loop, as it does from BrowserTabs::check, so the tick that
// asked has finished before the answer arrives.
TEST_F(DetectorTest, ATabAnswerOnTheMainLoopCountsFromTheNextTick) {
  tabAnswer = TabAnswer::posted;
  tabs = meetTab();
  set({process(kChrome, true, false)});
  start();
  until(2);
  EXPECT_THAT(events, ElementsAre("2 started: Google Chrome is using the microphone and has a "
                                  "meeting tab: https://meet.google.com/abc-defg-hij"));
  EXPECT_EQ(logCount("Google Chrome: meeting tab found — Google Meet: "
                     "https://meet.google.com/abc-defg-hij"),
            1);
}

// The time on the microphone is counted while the recording blocks a start. Once the recording is
// gone, the next tick reports the call with its full 11 s instead of waiting three more.
TEST_F(DetectorTest, NoCallStartsWhileARecordingExistsButTheStateGoesOn) {
  recordingExists = true;
  set({process(kZoom, true, false)});
  start();
  until(10);
  EXPECT_THAT(events, IsEmpty());
  recordingExists = false;
  until(11);
  EXPECT_THAT(events, ElementsAre("11 started: Zoom is using the microphone for 11 s (sound out: no)"));
}

TEST_F(DetectorTest, TheEarlierApplicationOfTheTableWinsATick) {
  // Both qualify at 3 s; Teams comes first in the process list, Zoom first in the table.
  set({process("com.microsoft.teams2", true, false, 101, 1), process(kZoom, true, false, 102, 2)});
  start();
  until(3);
  ASSERT_TRUE(detector->activeCall());
  EXPECT_EQ(detector->activeCall()->app.key, "zoom");
  // Teams met its rule in the same tick, but with Zoom's call active it is not reported.
  EXPECT_EQ(events.size(), 1u);
}

// The process has the id 4242, which the detector has to treat as its own. It is left out before
// the rules apply, so neither its microphone nor its sound has an effect.
TEST_F(DetectorTest, ThisApplicationsOwnProcessesNeverCount) {
  set({process(kZoom, true, true, 4242)});
  start();
  until(10);
  EXPECT_THAT(events, IsEmpty());
  EXPECT_THAT(detector->runningApps(), IsEmpty());
  EXPECT_EQ(logCount("Microphone in use by: nobody"), 0);  // nothing changed from the start
}

// Zoom.helper resembles the name Zoom but not the identifier us.zoom.xos, so it is no call app.
// Discord plays sound without the microphone and appears only in the second list.
TEST_F(DetectorTest, LogLinesForMicrophoneUsersAndSoundingApplications) {
  set({process("org.example.recorder", true, false, 101, 1), process(kZoom, true, true, 102, 2),
       process("Zoom.helper", true, false, 103, 3), process("com.hnc.Discord", false, true, 104, 4)});
  start();
  until(1);
  set({});
  until(2);
  const auto lines = logLines();
  EXPECT_EQ(lines.front(),
            "Call detection on. Rules: call app mic 3 s; chat app mic+sound 5 s; browser mic + "
            "meeting tab; stop when mic released 10 s or meeting tab closed");
  // By identifier, bytewise ("Z" before "o" before "u"), then written out.
  EXPECT_EQ(logCount("Microphone in use by: Zoom.helper — not a call app, ignored, "
                     "org.example.recorder — not a call app, ignored, Zoom (us.zoom.xos)"),
            1);
  EXPECT_EQ(logCount("Call apps playing sound: Discord, Zoom"), 1);
  // Both lists became empty at second 2, and a change to nothing is logged like any other.
  EXPECT_EQ(logCount("Microphone in use by: nobody"), 1);
  EXPECT_EQ(logCount("Call apps playing sound: none"), 1);
}

// Written raw, the line feed in this identifier would begin a new log line that reads like a
// started call. Quoting turns it into a backslash and an n. The line is there right after start,
// with no time passing.
TEST_F(DetectorTest, OutsideTextReachesTheLogQuoted) {
  set({process("evil\nCALL STARTED → forged", true, false)});
  start();
  EXPECT_EQ(logCount("Microphone in use by: evil\\nCALL STARTED → forged — not a call app, ignored"),
            1);
}

// Chrome is listed although it uses neither microphone nor sound; having a process is enough. Its
// helper counts as Chrome too, so the key appears once, at the place of object 2, while
// processObjects returns both 2 and 4. An application outside the table is left out.
TEST_F(DetectorTest, RunningApplicationsInTheOrderOfTheirFirstProcess) {
  set({process("org.example.other", false, true, 101, 1), process(kChrome, false, false, 102, 2),
       process("com.hnc.Discord", false, true, 103, 3), process("com.google.Chrome.helper", true, false, 104, 4)});
  start();
  std::vector<std::string> keys;
  for (const auto& running : detector->runningApps()) keys.push_back(running.key);
  EXPECT_THAT(keys, ElementsAre("chrome", "discord"));
  EXPECT_THAT(CallDetector::processObjects(app("chrome"), detector->processSource),
              ElementsAre(2u, 4u));
  EXPECT_THAT(CallDetector::processObjects(app("zoom"), detector->processSource), IsEmpty());
}

// The microphone is free from 21, so the suppression still holds at 26, after exactly 5 s, and is
// lifted at 27. The new use is seen from 28 and becomes a call at 31.
TEST_F(DetectorTest, ADeclinedCallIsPassedOverUntilTheMicrophoneIsFreeForMoreThanFiveSeconds) {
  set({process(kZoom, true, false)});
  start();
  until(3);
  // Drops the active call without an "ended" line, and Zoom's continued use of the microphone
  // starts no new one.
  detector->suppressCurrent(app("zoom"));
  EXPECT_FALSE(detector->activeCall());
  until(20);
  EXPECT_THAT(events, ElementsAre("3 started: Zoom is using the microphone for 3 s (sound out: no)"));
  set({});  // released at 21
  until(26);
  EXPECT_TRUE(detector->suppressed().contains("zoom"));  // 5 s is not more than 5 s
  until(27);
  EXPECT_FALSE(detector->suppressed().contains("zoom"));
  EXPECT_EQ(logCount("Zoom: will not record again until this call ends"), 1);
  EXPECT_EQ(logCount("Zoom: call over, auto-record is armed again"), 1);
  set({process(kZoom, true, false)});  // a new call
  until(31);
  EXPECT_EQ(events.back(), "31 started: Zoom is using the microphone for 3 s (sound out: no)");
}

// A fault mended: the suppression of an application that has not held the microphone in this
// run (the user changed a recording's source to it) lifted only after it took and released the
// microphone, so its next real call was never reported.
TEST_F(DetectorTest, ASuppressedApplicationThatNeverHeldTheMicrophoneIsArmedAgainFiveSecondsLater) {
  start();
  until(2);
  // With no release to count from, the time runs from this call at 2: at 7 exactly 5 s have
  // passed, which is not enough, and at 8 it is lifted. Teams then takes the microphone at 9 and
  // its call starts at 12.
  detector->suppressCurrent(app("teams"));
  until(7);
  EXPECT_TRUE(detector->suppressed().contains("teams"));
  until(8);
  EXPECT_FALSE(detector->suppressed().contains("teams"));
  set({process("com.microsoft.teams2", true, false)});
  until(12);
  EXPECT_THAT(events, ElementsAre("12 started: Microsoft Teams is using the microphone for 3 s "
                                  "(sound out: no)"));
}

// A fault mended: passing over a call during its countdown left the last countdown value behind,
// so a later call whose first countdown had that value never showed it.
TEST_F(DetectorTest, ClearingTheActiveCallForgetsItsCountdown) {
  struct Case {
    std::string name;
    // Both ways of dropping a call go through the same steps, so each has to clear the countdown
    // by itself.
    std::function<void(CallDetector&)> clear;
  } cases[] = {
      {"suppressCurrent", [](CallDetector& d) { d.suppressCurrent(app("zoom")); }},
      {"forgetActiveCall", [](CallDetector& d) { d.forgetActiveCall(); }},
  };
  for (const auto& c : cases) {
    events.clear();
    make();
    set({process(kZoom, true, false)});
    start();
    until(3);
    set({});
    until(4);  // the countdown shows 10
    c.clear(*detector);
    EXPECT_EQ(detector->lastEnding(), std::nullopt) << c.name;
    set({process("com.apple.FaceTime", true, false)});
    // FaceTime holds the microphone from 5, so its call is active well before the release seen at
    // 11. That countdown begins with 10, the value Zoom's showed at 4; had it been kept, the new
    // 10 would look unchanged and go unreported.
    until(10);
    set({});
    until(11);
    EXPECT_EQ(events.back(), "11 ending 10") << c.name;
  }
}

TEST_F(DetectorTest, AForgottenCallsEndIsNoLongerWatched) {
  set({process(kZoom, true, false)});
  start();
  until(4);
  // Unlike suppressCurrent, this leaves the application unsuppressed, as the last check shows. The
  // release that follows brings neither a countdown nor an end.
  detector->forgetActiveCall();
  set({});
  until(30);
  EXPECT_THAT(events, ElementsAre("3 started: Zoom is using the microphone for 3 s (sound out: no)"));
  EXPECT_TRUE(detector->suppressed().empty());
}

TEST_F(DetectorTest, ResultsAfterTheDetectorIsGoneAreDropped) {
  tabAnswer = TabAnswer::held;
  set({process(kChrome, true, false)});
  start();
  // The first tab request is still unanswered here, so its callback runs after the detector it
  // belongs to has been destroyed.
  detector.reset();
  deliverTabs();  // must not touch the destroyed detector
  time.advance(5s);
  // Getting this far without a crash is the result; there is no state left to compare.
  SUCCEED();
}

// This detector is built directly, with no process source or tab check assigned. Its ticks still
// run for 30 s and must treat the absent sources as an empty list.
TEST_F(DetectorTest, WithoutSourcesNothingIsSeen) {
  CallDetector bare(time, log);
  bool reported = false;
  bare.onCallStarted = [&](const CallDetector::Call&) { reported = true; };
  bare.start();
  time.advance(30s);
  EXPECT_FALSE(reported);
  EXPECT_THAT(bare.runningApps(), IsEmpty());
}

// Zoom would become a call at 3, so no event up to 10 shows that no tick ran after stop.
TEST_F(DetectorTest, StopEndsTheTicks) {
  set({process(kZoom, true, false)});
  start();
  detector->stop();
  until(10);
  EXPECT_THAT(events, IsEmpty());
  EXPECT_FALSE(detector->isStarted());
}

}  // namespace
}  // namespace pindrel::model::testing
