/*
 * Checks the model's decisions as plain functions, without building a model or running a clock.
 * Each test passes values in and compares the answer: which screen follows a finished recording,
 * whether a call was too short to keep, which title or source is used, how a tail is measured and
 * whether a failed meeting is retried. Most rules depend on which input wins when several are
 * present, so the cases put such inputs side by side. The tests share no state and can run in any
 * order; the date test changes the time zone only within its own scope.
 */
#include "model/model_rules.h"

#include <gtest/gtest.h>

#include "model/short_date.h"
#include "platform/net/http.h"
#include "support/temp_home.h"

namespace pindrel::model {
namespace {

using namespace std::chrono_literals;
using recording::UploadState;

// An upload still under way comes first, even when a file exists. Once it is done or has failed, a
// file leads to savedHere. Without a file, done gives savedToPindrel, while failed gives
// revealTracks, just as if there had been no upload. With keep off the upload plays no part: a
// file that exists is still shown, otherwise the recording is discarded.
TEST(AfterFinishRule, EachKeepRuleLeadsToItsScreen) {
  struct Case {
    bool keep;
    bool file;
    std::optional<UploadState> upload;
    AfterFinish expected;
  };
  const Case cases[] = {
      {true, true, std::nullopt, AfterFinish::savedHere},
      {true, false, std::nullopt, AfterFinish::revealTracks},
      {true, true, UploadState::sending(), AfterFinish::waitForUpload},
      {true, false, UploadState::offline(), AfterFinish::waitForUpload},
      {true, false, UploadState::slow(), AfterFinish::waitForUpload},
      {true, true, UploadState::done(), AfterFinish::savedHere},
      {true, false, UploadState::done(), AfterFinish::savedToPindrel},
      {true, true, UploadState::failed("gone"), AfterFinish::savedHere},
      {true, false, UploadState::failed("gone"), AfterFinish::revealTracks},
      {false, false, std::nullopt, AfterFinish::discarded},
      {false, false, UploadState::sending(), AfterFinish::discarded},
      {false, true, std::nullopt, AfterFinish::savedHere},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(afterFinish(c.keep, c.file, c.upload), c.expected)
        << "keep=" << c.keep << " file=" << c.file
        << " upload=" << (c.upload ? static_cast<int>(c.upload->kind()) : -1);
  }
}

// All three conditions must hold for a deletion: started automatically, not stopped by the user,
// and under 15 s once the tail is taken off.
TEST(ShortCallRule, OnlyAnAutomaticRecordingEndedByItsCallUnder15sIsDeleted) {
  struct Case {
    bool automatic;
    bool byUser;
    platform::Duration duration;
    platform::Duration tail;
    bool deleted;
    // Whole seconds without the tail, rounded down and held at zero: 24.9 s less 10 s gives 14,
    // and 3 s less 8 s gives 0 instead of -5.
    std::int64_t kept;
  };
  const Case cases[] = {
      {true, false, 24900ms, 10s, true, 14},  // 14.9 s without the tail
      {true, false, 25s, 10s, false, 15},     // exactly 15 s is a call
      {true, true, 5s, 0s, false, 5},         // stopped by the user: kept
      {false, false, 2s, 0s, false, 2},       // by hand: never deleted
      {true, false, 3s, 8s, true, 0},         // tail longer than the recording
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isShortCall(c.automatic, c.byUser, c.duration, c.tail), c.deleted)
        << c.duration.count();
    EXPECT_EQ(keptSeconds(c.duration, c.tail), c.kept) << c.duration.count();
  }
}

TEST(TitleRules, TrimmingAndFallbacks) {
  // Line breaks and tabs are trimmed along with spaces, and a title with nothing left after that
  // counts as missing.
  EXPECT_EQ(manualTitle(std::nullopt, "Recording X"), "Recording X");
  EXPECT_EQ(manualTitle(" \n\t ", "Recording X"), "Recording X");
  EXPECT_EQ(manualTitle("  Weekly sync \n", "Recording X"), "Weekly sync");

  // The call's own title is used alone. Without one, the service name is preferred to the
  // application's, and the date is added to tell such recordings apart.
  EXPECT_EQ(callTitle("Standup", "Google Meet", "Chrome", "Dec 26, 17:05"), "Standup");
  EXPECT_EQ(callTitle(std::nullopt, "Google Meet", "Chrome", "Dec 26, 17:05"),
            "Google Meet · Dec 26, 17:05");
  EXPECT_EQ(callTitle(std::nullopt, std::nullopt, "Zoom", "Dec 26, 17:05"), "Zoom · Dec 26, 17:05");

  // The stop keeps an edited title as typed, and ignores one of blanks only.
  EXPECT_EQ(stopTitle("  Edited  ", "Original"), "  Edited  ");
  EXPECT_EQ(stopTitle(" \t ", "Original"), "Original");
  // A line break is not a blank here, unlike in manualTitle(), so this title is kept as typed.
  EXPECT_EQ(stopTitle("\n", "Original"), "\n");
  EXPECT_EQ(stopTitle("", "Original"), "Original");
}

TEST(SourceRules, ManualSourceAndLabels) {
  const common::CallApp zoom = *common::CallApp::byKey("zoom");
  const common::CallApp chrome = *common::CallApp::byKey("chrome");
  // The last two flags tell these processes apart: the first is use of the microphone, the second
  // is playing sound.
  const recording::AudioProcess zoomOnMic{1, 10, zoom.bundleIDs[0], true, false};
  const recording::AudioProcess zoomPlaying{1, 10, zoom.bundleIDs[0], false, true};
  const recording::AudioProcess chromeOnMic{2, 11, chrome.bundleIDs[0], true, true};
  const common::AudioSource meet{chrome, "Google Meet"};

  // Zoom is listed first but only plays sound, so Chrome, which is on the microphone, is chosen.
  // The order of the list does not override that.
  EXPECT_EQ(manualSource({zoom, chrome}, {zoomPlaying, chromeOnMic}, {}),
            (common::AudioSource{chrome, std::nullopt}));
  // With nobody on the microphone the source passed last is used. In the next check a process on
  // the microphone beats it, and the result then carries no service name.
  EXPECT_EQ(manualSource({zoom}, {zoomPlaying}, meet), meet);
  EXPECT_EQ(manualSource({zoom}, {zoomOnMic}, meet), (common::AudioSource{zoom, std::nullopt}));
  // A last source without an application is dropped whole, its name included.
  EXPECT_EQ(manualSource({}, {}, common::AudioSource{std::nullopt, "Odd"}), common::AudioSource{});

  EXPECT_EQ(sourceLabel(meet), "Google Meet");
  EXPECT_EQ(sourceLabel({zoom, std::nullopt}), zoom.name);
  EXPECT_EQ(sourceLabel({}), "");
  EXPECT_EQ(savedSourceName({}), "All sounds");
}

TEST(PassOverRule, TheDetectorsCallElseTheRecordedApplicationOnTheMicrophone) {
  const common::CallApp zoom = *common::CallApp::byKey("zoom");
  const common::CallApp teams = *common::CallApp::byKey("teams");
  const recording::AudioProcess zoomOnMic{1, 10, zoom.bundleIDs[0], true, false};
  const recording::AudioProcess zoomPlaying{1, 10, zoom.bundleIDs[0], false, true};

  // The detector's call wins although Zoom is the recorded application and is on the microphone.
  EXPECT_EQ(callToPassOver(teams, zoom, {zoomOnMic}), teams);
  EXPECT_EQ(callToPassOver(std::nullopt, zoom, {zoomOnMic}), zoom);
  // Not in a call: suppressing it would hide its next real call.
  EXPECT_EQ(callToPassOver(std::nullopt, zoom, {zoomPlaying}), std::nullopt);
  EXPECT_EQ(callToPassOver(std::nullopt, std::nullopt, {zoomOnMic}), std::nullopt);
}

TEST(TailRule, PausedSecondsInTheTailAreNotCutFromTheRecording) {
  const platform::SteadyTime t0{std::chrono::seconds(1000)};
  const std::vector<PauseSpan> pauses = {
      {t0 + 2s, t0 + 4s},            // before the tail
      {t0 + 20s, t0 + 26s},          // inside the tail
      {t0 + 28s, std::nullopt},      // still paused
  };
  const platform::SteadyTime now = t0 + 30s;
  // The 10 s window starts at t0 + 20 s, so it holds the whole 6 s pause and the 2 s of the open
  // one, which counts up to now.
  EXPECT_EQ(pausedWithin(pauses, now, 10s), 8s);
  // The window starts at t0 + 23 s and cuts the second pause: 3 s of it remain, plus 2 s of the
  // open one.
  EXPECT_EQ(pausedWithin(pauses, now, 7s), 5s);
  EXPECT_EQ(pausedWithin({}, now, 10s), 0s);
  // Paused time never reached the recording, so only 10 s - 8 s = 2 s of the tail are in it.
  EXPECT_EQ(tailInRecordingTime(10s, pauses, now), 2s);
  EXPECT_EQ(tailInRecordingTime(0s, pauses, now), 0s);
  EXPECT_EQ(tailInRecordingTime(4s, {}, now), 4s);
}

TEST(HealthRules, MicrophoneRepairStepsAndTheClosedWindow) {
  // The steps escalate with the number: 0 and 1 are plain restarts, 2 also gives up voice
  // processing, and from 3 on the alarm stays.
  EXPECT_EQ(micRepair(0), MicRepair::restart);
  EXPECT_EQ(micRepair(1), MicRepair::restart);
  EXPECT_EQ(micRepair(2), MicRepair::restartWithoutVoiceProcessing);
  EXPECT_EQ(micRepair(3), MicRepair::alarm);
  EXPECT_EQ(micRepair(7), MicRepair::alarm);

  using Kind = recording::VideoState::Kind;
  const recording::VideoState recordingZoom{Kind::recording, "Zoom Meeting"};
  EXPECT_EQ(shownVideoState(recordingZoom, false), recordingZoom);
  // A closed window replaces only the recording state. A state such as noWindow, checked next,
  // passes through unchanged.
  EXPECT_EQ(shownVideoState(recordingZoom, true), (recording::VideoState{Kind::failed, "window closed"}));
  EXPECT_EQ(shownVideoState({Kind::noWindow, ""}, true), (recording::VideoState{Kind::noWindow, ""}));
}

TEST(MeetingFailureRule, RefusedAndRevokedEndTheSearch) {
  using service::AccountError;
  EXPECT_EQ(classifyMeetingFailure(AccountError::refused("storage_full")), MeetingFailure::refused);
  EXPECT_EQ(classifyMeetingFailure(AccountError::revoked()), MeetingFailure::revoked);
  EXPECT_EQ(classifyMeetingFailure(AccountError::http(502)), MeetingFailure::retry);
  EXPECT_EQ(classifyMeetingFailure(AccountError::notConnected()), MeetingFailure::retry);
  EXPECT_EQ(classifyMeetingFailure(AccountError::bad("no id")), MeetingFailure::retry);
  // The text says refused, but the kind of error decides, so a transport error is still retried.
  EXPECT_EQ(classifyMeetingFailure(platform::TransportError{platform::TransportErrorCode::unknown, "refused"}), MeetingFailure::retry);
}

TEST(ShortDate, DayMonthAndTwentyFourHourTimeInEnglish) {
  // The time is shown in the local zone, so without a fixed one the result would depend on the
  // computer running the test.
  pindrel::testing::ScopedEnv zone("TZ", "UTC");
  // 2026-12-26 17:05:00 UTC
  const platform::WallTime at{std::chrono::seconds(1798304700)};
  EXPECT_EQ(shortDate(at), "Dec 26, 17:05");
}

}  // namespace
}  // namespace pindrel::model
