// The model's tick on virtual time: levels, the microphone health watch, call silence, the call
// audio proof, tap failures, the window video and the schedule of its 1 s, 5 s and 60 s steps.

#include "model/model_fixture.h"

namespace pindrel::model::testing {
namespace {

using Lines = std::vector<std::string>;
using TickTest = ModelTest;

// A recording that begins with the model's tick grid (its 1 s steps fall on whole seconds).
class RecordingTickTest : public ModelTest {
 protected:
  // Each test starts at second 0 with a manual recording already running. The events of the start
  // are taken here and dropped, so a test that looks at events later sees just its own.
  void SetUp() override {
    start();
    model->manualStart("Call", std::nullopt, "menu", std::nullopt, false);
    events();
  }
  // Counts exact matches in the whole trace, so the result is a running total since the start. The
  // tests compare totals and not differences: 3 at second 9 means one restart at each of 3, 6 and
  // 9 s.
  int restarts() {
    const auto& all = trace.lines();
    return static_cast<int>(std::count(all.begin(), all.end(), "recording mic restart"));
  }
};

// Each step is checked on the second before it and on its own second, so a step that comes early
// fails as surely as one that comes late. The alarm follows 8 s after the last restart.
TEST_F(RecordingTickTest, PureSilenceRestartsTheMicrophoneAt3_6And9sAndRaisesTheAlarmAt17s) {
  until(2);
  EXPECT_EQ(restarts(), 0);
  until(3);
  EXPECT_EQ(restarts(), 1);
  until(5);
  EXPECT_EQ(restarts(), 1);
  until(6);
  EXPECT_EQ(restarts(), 2);
  until(9);
  EXPECT_EQ(restarts(), 3);
  // The third restart differs from the first two: it also turns voice processing off, and its log
  // line says "once more" in place of a try number.
  EXPECT_TRUE(trace.has("recording voice processing off"));
  until(16);
  EXPECT_FALSE(model->micSilent().get());
  until(17);
  EXPECT_TRUE(model->micSilent().get());
  EXPECT_TRUE(trace.has("notify mic-silent"));
  Lines log = lines();
  for (const char* line :
       {"Microphone gives pure silence (the system is not giving us your voice) — restarting capture, try 1",
        "Microphone gives pure silence (the system is not giving us your voice) — restarting capture, try 2",
        "Microphone still silent — restarting capture once more",
        "YOUR VOICE IS NOT BEING RECORDED: the microphone gives silence even after restarts"}) {
    EXPECT_EQ(std::count(log.begin(), log.end(), line), 1) << line;
  }
  // Thirteen more silent seconds bring neither a fourth restart nor a second notification: the
  // alarm ends the attempts until sound returns.
  until(30);
  EXPECT_EQ(restarts(), 3);
  EXPECT_EQ(std::count(trace.lines().begin(), trace.lines().end(), "notify mic-silent"), 1);

  // Sound comes back: the alarm goes, and a later silence starts again from try 1.
  advance(500ms);
  // Sound arrives at 30.5 s, between two whole seconds, so the step at 31 s is the first that can
  // clear the alarm.
  last().hear();
  until(31);
  EXPECT_FALSE(model->micSilent().get());
  EXPECT_TRUE(logHas("Microphone: sound is back"));
  last().micHears = false;
  last().restartMic();  // silence counts from here
  until(35);
  // The count covers the whole test, so 2 means that "try 1" was logged once in each silence. Had
  // the counter not gone back to zero, the new silence would not have been given a first try.
  EXPECT_EQ(logged.count("Microphone gives pure silence (the system is not giving us your voice) — "
                         "restarting capture, try 1"),
            2);
}

// Both stretches last 20 s, longer than the 17 s that raise the alarm on an open microphone.
// Unmuting and pausing follow each other with no time between them, so no tick finds the
// microphone open.
TEST_F(RecordingTickTest, AMutedOrPausedMicrophoneIsNotWatched) {
  model->toggleMute();
  until(20);
  EXPECT_EQ(restarts(), 0);
  model->toggleMute();
  model->togglePause();
  until(40);
  EXPECT_EQ(restarts(), 0);
  EXPECT_FALSE(model->micSilent().get());
}

TEST_F(RecordingTickTest, CallSilenceAfterAMinuteAndBack) {
  last().hear();
  until(60);
  EXPECT_FALSE(model->silent().get());  // 60 s are not more than 60 s
  until(61);
  EXPECT_TRUE(model->silent().get());
  EXPECT_TRUE(logHas("No sound from All sounds for a minute"));
  // The sound is stamped at 61 s, so the next silence is due once more than 60 s have passed, at
  // 122 s. The check at 125 s lies past that.
  last().call.lastSoundAt = time.clock().steadyNow();
  until(62);
  EXPECT_FALSE(model->silent().get());
  until(125);
  EXPECT_TRUE(model->silent().get());
  model->togglePause();  // paused: never silent
  until(126);
  EXPECT_FALSE(model->silent().get());
  // One line comes from the real sound at 62 s and the other from the pause at 126 s: leaving the
  // silent state logs it whatever the cause.
  EXPECT_EQ(logged.count("Call sound is back"), 2);
}

TEST_F(RecordingTickTest, CallSoundProvesTheCallAudioPermission) {
  defaults.remove("callAudioAllowed");
  until(3);  // the 3 s refresh reads the setting again
  // Exactly 0.001 is not enough to count as proof. The level must be above it, as 0.0011 is below,
  // so faint noise does not mark the permission as granted.
  last().call.level = 0.001f;
  until(5);
  EXPECT_EQ(model->callPermission().get(), Permission::need);
  EXPECT_FALSE(defaults.contains("callAudioAllowed"));
  last().call.level = 0.0011f;
  until(6);
  EXPECT_EQ(model->callPermission().get(), Permission::ok);
  EXPECT_EQ(defaults.storedBool("callAudioAllowed"), true);
  EXPECT_EQ(logged.count("Call audio works — permission marked as granted"), 1);
  until(6);
  EXPECT_EQ(logged.count("Call audio works — permission marked as granted"), 1);
}

TEST_F(RecordingTickTest, TapFailureAndAClosedWindowShowOnTheNextSecond) {
  int published = 0;
  auto counting = model->callAudioFailed().subscribe([&](bool) { ++published; });
  last().tapFailed = true;
  until(3);
  EXPECT_TRUE(model->callAudioFailed().get());
  EXPECT_EQ(published, 1);  // assigned only when it changed

  last().video = {recording::VideoState::Kind::recording, "Zoom Meeting"};
  until(4);
  EXPECT_EQ(model->videoState().get(), last().video);
  // The video value still says it is recording. The stopped flag wins over it, and the model
  // reports a failure with its own text.
  last().videoStopped = true;
  until(5);
  EXPECT_EQ(model->videoState().get(),
            (recording::VideoState{recording::VideoState::Kind::failed, "window closed"}));
}

TEST_F(RecordingTickTest, LevelsArePublishedOnlyWhileThePanelShows) {
  last().hear(0.25f);
  advance(300ms);
  EXPECT_EQ(model->micLevel().get(), 0.0f);
  model->setPanelVisible(true);
  // One 100 ms tick is enough for both levels, so they do not wait for the 1 s step.
  advance(100ms);
  EXPECT_EQ(model->micLevel().get(), 0.25f);
  EXPECT_EQ(model->callLevel().get(), 0.25f);
  model->setPanelVisible(false);
  last().hear(0.5f);
  advance(1s);
  EXPECT_EQ(model->micLevel().get(), 0.25f);  // the last value stays
}

TEST_F(RecordingTickTest, TheCoarseStepsRunEvery5And60Seconds) {
  last().hear();
  until(4);
  EXPECT_EQ(last().tapRefreshes, 0);
  until(5);
  EXPECT_EQ(last().tapRefreshes, 1);
  EXPECT_EQ(last().windowRechecks, 1);
  until(59);
  // The refreshes fell at 5, 10 and so on up to 55 s, which makes 11. The one at 60 s is the
  // twelfth.
  EXPECT_EQ(last().tapRefreshes, 11);
  recordings.free = 2;
  // Takes the log lines so far and drops them, so the comparison below sees just what the step at
  // 60 s wrote.
  lines();
  until(60);  // tick 600: the 1 s, 5 s and 60 s work at once
  EXPECT_EQ(last().tapRefreshes, 12);
  EXPECT_EQ(model->lowDiskGB().get(), 2.0);
  EXPECT_EQ(lines(), (Lines{"Free disk space: 2.0 GB — low!"}));
  EXPECT_EQ(model->seconds().get(), 60);
}

TEST_F(TickTest, FinishingUploadThatFailsWithoutALocalFileEndsSilently) {
  start();
  model->setKeepLocalCopy(false);
  model->manualStart("Call", std::nullopt, "menu", Upload{meeting("m1").target, "key"}, false);
  model->stop("Stop pressed", true, 0s);
  // The recording ends with no file, and its upload then fails. Finishing still has to reach the
  // done phase, or the screen would wait for an upload that has already ended.
  last().complete(std::nullopt);
  lastUpload()->setState(recording::UploadState::failed("refused"));
  events();
  advance(1s);
  EXPECT_EQ(model->phase().get(), Phase::done);
  EXPECT_TRUE(model->lastSaved().get());
  EXPECT_TRUE(events().empty());  // no notification without a file
}

}  // namespace
}  // namespace pindrel::model::testing
