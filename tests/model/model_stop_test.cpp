// Stopping and saving: each keep rule and the screen that follows it, "Don't record", keep
// recording, mute, pause, the microphone choice, and the stop's effect on the call detector.

#include "model/model_fixture.h"

namespace pindrel::model::testing {
namespace {

using Lines = std::vector<std::string>;
using recording::UploadState;
using StopTest = ModelTest;

// What is left at the end decides the screen. A saved file or a finished upload leads to done;
// with neither, the phase returns to ready and the .tracks folder is revealed. An upload still
// sending or offline holds the phase at finishing, without a notification, even if the file is
// already there.
TEST_F(StopTest, EachOutcomeOfFinishingLeadsToItsScreenAndNotification) {
  struct Case {
    const char* name;
    bool keepLocalCopy;
    bool withUpload;
    std::optional<UploadState> uploadAtEnd;
    bool fileSaved;
    Phase phase;
    Lines after;
  };
  const Case cases[] = {
      {"local copy", true, false, std::nullopt, true, Phase::done,
       {"notify saved: Call · 1 min · Call.mp4"}},
      {"local copy, upload done", true, true, UploadState::done(), true, Phase::done,
       {"notify saved: Call · 1 min · Call.mp4"}},
      {"no copy wanted, upload done", false, true, UploadState::done(), false, Phase::done,
       {"notify saved-pindrel: Call · http://127.0.0.1:9/meetings/m1"}},
      // The export failed, but the service has the whole recording: saved, not lost.
      {"copy failed, upload done", true, true, UploadState::done(), false, Phase::done,
       {"notify saved-pindrel: Call · http://127.0.0.1:9/meetings/m1"}},
      {"no file, upload failed", true, true, UploadState::failed("refused"), false, Phase::ready,
       {"panel hide", "reveal folder .tracks"}},
      {"no file, no upload", true, false, std::nullopt, false, Phase::ready,
       {"panel hide", "reveal folder .tracks"}},
      {"upload still sending", false, true, UploadState::sending(), false, Phase::finishing, {}},
      {"upload offline", true, true, UploadState::offline(), true, Phase::finishing, {}},
  };
  for (const Case& c : cases) {
    model.reset();
    start();
    model->setKeepLocalCopy(c.keepLocalCopy);
    std::optional<Upload> upload;
    if (c.withUpload) upload = Upload{meeting("m1").target, "key"};
    model->manualStart("Call", std::nullopt, "menu", upload, false);
    advance(40s);
    events();
    model->stop("Stop pressed", true, 0s);
    EXPECT_EQ(model->phase().get(), Phase::finishing) << c.name;
    EXPECT_EQ(model->recording(), nullptr) << c.name;
    // Set before complete(), because the model looks at the upload there to pick the screen.
    if (c.uploadAtEnd) lastUpload()->setState(*c.uploadAtEnd);
    last().complete(c.fileSaved ? std::optional(home.root() / "Call.mp4") : std::nullopt);
    EXPECT_EQ(model->phase().get(), c.phase) << c.name;
    Lines got = events();
    got.erase(got.begin(), got.begin() + 2);  // the notification's removal and the finish
    EXPECT_EQ(got, c.after) << c.name;
    if (c.phase == Phase::done) {
      ASSERT_TRUE(model->lastSaved().get()) << c.name;
      EXPECT_EQ(model->lastSaved().get()->seconds, 40) << c.name;
      EXPECT_EQ(model->lastSaved().get()->source, "All sounds") << c.name;
      // The record carries the meeting's page whenever there was an upload, also beside a saved
      // file.
      EXPECT_EQ(model->lastSaved().get()->meetingURL.has_value(), c.withUpload) << c.name;
    }
  }
}

// The file is there at once, but the record, the notice and the done phase wait for the upload to
// end. Its failure still leads to done, because the file was saved. The model picks up the
// upload's state on its tick, so each change below needs some virtual time to show.
TEST_F(StopTest, AnUploadStillSendingEndsTheFinishingWhenItEnds) {
  start();
  model->manualStart("Call", std::nullopt, "menu", Upload{meeting("m1").target, "key"}, false);
  advance(20s);
  model->stop("Stop pressed", true, 0s);
  last().complete(home.root() / "Call.mp4");
  EXPECT_EQ(model->phase().get(), Phase::finishing);
  EXPECT_EQ(model->finishingUploadTotal().get(), 1);  // no piece written: still 1
  EXPECT_EQ(model->lastSaved().get(), std::nullopt);

  lastUpload()->setUnsent(3);
  advance(1s);
  EXPECT_EQ(model->upload().get(), UploadState::sending());
  EXPECT_EQ(model->unsentPieces().get(), 3);
  lastUpload()->setState(UploadState::failed("gone"));
  advance(1s);
  EXPECT_EQ(model->phase().get(), Phase::done);
  ASSERT_TRUE(model->lastSaved().get());
  EXPECT_TRUE(trace.has("notify saved: Call · 1 min · Call.mp4"));
  // On the done screen the last upload state stays on view.
  advance(2s);
  EXPECT_EQ(model->upload().get(), UploadState::failed("gone"));
}

// Neither recording has a file, so if the second upload took the first one's place, the first
// would end with no record and no notice. Both are followed to their end, but the phase waits for
// the newer one.
TEST_F(StopTest, EveryFinishingUploadIsKeptUntilItEnds) {
  defaults.set("autoRecordOptIn", true);
  start();
  model->manualStart("First", std::nullopt, "menu", Upload{meeting("m1").target, "k1"}, false);
  auto first = recordings.made().back();
  model->stop("Stop pressed", true, 0s);
  first->complete(std::nullopt);

  model->manualStart("Second", std::nullopt, "menu", Upload{meeting("m2").target, "k2"}, false);
  auto second = recordings.made().back();
  model->stop("Stop pressed", true, 0s);
  second->complete(std::nullopt);
  EXPECT_EQ(model->phase().get(), Phase::finishing);

  // The first upload ends while the second still sends: its record and notice still come.
  first->fakeUpload()->setState(UploadState::done());
  advance(1s);
  EXPECT_TRUE(trace.has("notify saved-pindrel: First · http://127.0.0.1:9/meetings/m1"));
  EXPECT_EQ(model->lastSaved().get()->title, "First");
  EXPECT_EQ(model->phase().get(), Phase::finishing);  // the phase belongs to the second

  second->fakeUpload()->setState(UploadState::done());
  advance(1s);
  EXPECT_TRUE(trace.has("notify saved-pindrel: Second · http://127.0.0.1:9/meetings/m2"));
  EXPECT_EQ(model->lastSaved().get()->title, "Second");
  EXPECT_EQ(model->phase().get(), Phase::done);
}

// An upload that ends late still writes the saved record, but it moves the phase to done just from
// finishing. Here the phase is recording in the first half and setup in the second, and both stay.
TEST_F(StopTest, FinishingUploadEndingDuringANewRecordingLeavesItsPhase) {
  start();
  model->manualStart("First", std::nullopt, "menu", Upload{meeting("m1").target, "k1"}, false);
  auto first = recordings.made().back();
  model->stop("Stop pressed", true, 0s);
  first->complete(std::nullopt);
  model->manualStart("Second", std::nullopt, "menu", std::nullopt, false);
  first->fakeUpload()->setState(UploadState::done());
  advance(1s);
  EXPECT_EQ(model->phase().get(), Phase::recording);
  EXPECT_EQ(model->lastSaved().get()->title, "First");

  // A phase the user chose during finishing is not taken over by the upload's end either.
  model->stop("Stop pressed", true, 0s);
  model->manualStart("Third", std::nullopt, "menu", Upload{meeting("m3").target, "k3"}, false);
  auto third = recordings.made().back();
  model->stop("Stop pressed", true, 0s);
  third->complete(std::nullopt);
  model->setPhase(Phase::setup);
  third->fakeUpload()->setState(UploadState::done());
  advance(1s);
  EXPECT_EQ(model->phase().get(), Phase::setup);
}

// The length that counts is the recorded time plus what is still queued, less the tail after the
// call, and under 15 s the recording is deleted. In the last case 13.5 s + 1.5 s = 15 s is kept;
// without the queued part it would be lost. The rule needs both an automatic recording and a stop
// the user did not make.
TEST_F(StopTest, ShortAutomaticRecordingEndedByItsCallIsDeleted) {
  struct Case {
    platform::Duration length;
    platform::Duration tail;
    bool userInitiated;
    bool automatic;
    bool kept;
    platform::Duration queued = 0s;  // handed to the tracks but not yet taken at the stop
  };
  const Case cases[] = {
      {24900ms, 10s, false, true, false},        // 14.9 s of call
      {25s, 10s, false, true, true},             // 15.0 s
      {5s, 0s, true, true, true},                // the user stopped it
      {3s, 0s, false, false, true},              // by hand: never
      {13500ms, 0s, false, true, true, 1500ms},  // 15.0 s, the last 1.5 s still queued
  };
  for (const Case& c : cases) {
    model.reset();
    start();
    if (c.automatic) {
      model->autoStart(zoomCall(), false);
    } else {
      model->manualStart("Short", std::nullopt, "menu", std::nullopt, false);
    }
    last().queued = c.queued;
    advance(c.length);
    events();
    model->stop("the call ended", c.userInitiated, c.tail);
    Lines got = events();
    ASSERT_FALSE(got.empty());
    std::string tail =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.tail).count());
    // Entry 0 is the removal of the call's notification, so the finish is entry 1. The tail is
    // traced in milliseconds: 10 s reads 10000ms.
    EXPECT_EQ(got[1], c.kept ? "recording finish: the call ended keep=yes tail=" + tail + "ms"
                             : "recording finish: the call ended (shorter than 15 s — not a real "
                               "call, deleted) keep=no tail=" + tail + "ms")
        << c.length.count();
    last().complete(std::nullopt);
    if (!c.kept) {
      // A recording deleted on purpose returns to ready without revealing the folder, unlike one
      // that ended with no file by failure.
      EXPECT_EQ(model->phase().get(), Phase::ready);
      EXPECT_EQ(events(), (Lines{"panel hide"}));
    }
  }
}

// From the release of the microphone to the end it is 1 s + 8 s + 1 s = 10 s, but nothing was
// recorded in the pause, so the tail shrinks to 2 s. Taking off the full 10 s would leave 18 s -
// 10 s = 8 s, under the 15 s limit, and the recording would be deleted.
TEST_F(StopTest, PausedSecondsInTheEndCountdownCountOnce) {
  start();
  model->autoStart(zoomCall(), false);
  advance(16s);        // 16 s of call, then the microphone is let go
  advance(1s);
  model->togglePause();  // paused for 8 s of the waiting tail
  advance(8s);
  model->togglePause();
  advance(1s);
  events();
  // 18 s recorded; of the 10 s tail only 2 s reached the recording: 16 s kept.
  model->detector().onCallEnded("Zoom released the microphone 10 s ago", 10s);
  EXPECT_EQ(events()[1], "recording finish: Zoom released the microphone 10 s ago keep=yes tail=2000ms");
  last().complete(home.root() / "Zoom.mp4");
  EXPECT_EQ(model->lastSaved().get()->seconds, 16);
}

// Zoom is still on the microphone when the user refuses, so it has to be suppressed, or the
// detector could start recording the same call again. The missing file is expected with keep=no,
// so no folder is revealed afterwards.
TEST_F(StopTest, StopAndDontRecordEndTheCountdownAndPassOverTheDetectorsCall) {
  defaults.set("autoRecordOptIn", true);
  start();
  onMic("us.zoom.xos");
  until(4);
  ASSERT_NE(model->recording(), nullptr);
  model->detector().onEnding(6);
  ASSERT_EQ(model->callEndingIn().get(), 6);
  events();
  model->dontRecord();
  EXPECT_EQ(model->callEndingIn().get(), std::nullopt);
  EXPECT_EQ(model->phase().get(), Phase::finishing);
  EXPECT_EQ(model->autoStartedAt().get(), std::nullopt);
  EXPECT_TRUE(model->detector().suppressed().count("zoom"));
  EXPECT_EQ(events(), (Lines{"notify remove call-started",
                             "recording finish: user pressed Don't record keep=no tail=0ms"}));
  last().complete(std::nullopt);
  EXPECT_EQ(model->phase().get(), Phase::ready);
  EXPECT_EQ(events(), (Lines{"panel hide"}));
  model->dontRecord();  // nothing runs: harmless
  model->stop("late", false, 0s);
  EXPECT_TRUE(events().empty());
}

// The recording was started by hand, but its source is Zoom, so stopping it also suppresses Zoom's
// call, which still goes on. Otherwise the user would be asked about a call just stopped.
TEST_F(StopTest, StoppingAManualRecordingOfACallDoesNotOfferItAgainAtOnce) {
  start();
  onMic("us.zoom.xos");
  advance(1s);
  model->manualStart(std::nullopt, std::nullopt, "Start pressed", std::nullopt, false);
  EXPECT_EQ(last().options().source.app, app("zoom"));
  until(20);
  model->stop("Stop pressed", true, 0s);
  last().complete(home.root() / "Zoom.mp4");
  until(30);
  EXPECT_EQ(model->callOffer().get(), std::nullopt);
  EXPECT_FALSE(logHas("Call found (Zoom) — automatic recording is off, asking «Record?» in the window"));
  // Once Zoom let go of the microphone, its next call is offered again.
  processes.list.clear();
  // Zoom stays off the microphone until 37 s, which gives the detector time to see the call as
  // over and lift the suppression. What begins then is a new call, offered by 42 s.
  until(37);
  onMic("us.zoom.xos");
  until(42);
  EXPECT_TRUE(model->callOffer().get());
}

// 30 s less the 10 s tail leaves 20 s, so the recording is kept. The call is already over, and
// suppressing Zoom here could cost the user its next call.
TEST_F(StopTest, AStopByTheCallsEndDoesNotSuppressIt) {
  start();
  model->autoStart(zoomCall(), false);
  advance(30s);
  model->detector().onCallEnded("Zoom released the microphone 10 s ago", 10s);
  EXPECT_TRUE(model->detector().suppressed().empty());
}

// After the press the recording no longer follows its call: a further countdown value does not
// show, and even the report that the call ended does not stop it.
TEST_F(StopTest, KeepRecordingIgnoresTheCallsEnd) {
  start();
  model->autoStart(zoomCall(), false);
  model->detector().onEnding(5);
  model->keepRecording();
  EXPECT_EQ(model->callEndingIn().get(), std::nullopt);
  EXPECT_TRUE(logHas("Keep recording pressed — the recording goes on until Stop"));
  model->detector().onEnding(4);
  model->detector().onCallEnded("Zoom released the microphone 10 s ago", 10s);
  EXPECT_NE(model->recording(), nullptr);
  EXPECT_EQ(model->callEndingIn().get(), std::nullopt);
}

// The edited title reaches the recording as typed, outer blanks included. A title of nothing but
// blanks counts as no edit, and the one given at the start is used.
TEST_F(StopTest, TitleEditedInThePanelIsTheSavedTitle) {
  start();
  model->manualStart("Original", std::nullopt, "menu", std::nullopt, false);
  model->setTitle("  Board review ");
  model->stop("Stop pressed", true, 0s);
  EXPECT_EQ(last().title(), "  Board review ");
  model->manualStart("Original", std::nullopt, "menu", std::nullopt, false);
  model->setTitle(" \t ");
  model->stop("Stop pressed", true, 0s);
  EXPECT_EQ(last().title(), "Original");
}

TEST_F(StopTest, MutePauseAndMicrophoneControls) {
  start();
  model->toggleMute();  // without a recording: flips, logs nothing
  EXPECT_TRUE(model->muted().get());
  model->togglePause();
  EXPECT_EQ(model->phase().get(), Phase::ready);

  model->manualStart("Call", std::nullopt, "menu", std::nullopt, false);
  // The mute switched on before the start does not carry over, so a new recording begins with the
  // microphone heard.
  EXPECT_FALSE(model->muted().get());
  events();
  model->toggleMute();
  model->toggleMute();
  model->togglePause();
  EXPECT_EQ(model->phase().get(), Phase::paused);
  model->togglePause();
  EXPECT_EQ(model->phase().get(), Phase::recording);

  // The choice is stored by the device's identifier, while the log line uses its readable name.
  model->selectMic(recording::InputDevice{3, "usb-mic", "USB Mic"});
  EXPECT_EQ(defaults.stringValue("micUID"), "usb-mic");
  EXPECT_EQ(model->micDeviceName().get(), "usb-mic");
  // The error is set first so that the next switch fails. The failure is logged, but the stored
  // choice is removed all the same.
  last().micError = "device busy";
  model->selectMic(std::nullopt);
  EXPECT_FALSE(defaults.contains("micUID"));
  EXPECT_EQ(events(), (Lines{"recording muted=yes", "recording muted=no", "recording pause",
                             "recording resume", "recording mic usb-mic", "recording mic default"}));
  Lines log = lines();
  for (const char* line :
       {"You muted yourself in the recording", "You unmuted yourself", "Microphone chosen: USB Mic",
        "Microphone chosen: system default", "Microphone switch failed: device busy"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  }

  model->stop("Stop pressed", true, 0s);
  model->togglePause();  // finishing: nothing
  EXPECT_EQ(model->phase().get(), Phase::finishing);
}

// With nothing saved yet, the first call opens nothing. No local copy is wanted afterwards, so the
// saved record depends on the upload, which must be done before complete(); the page opened is the
// one in that record.
TEST_F(StopTest, OpenMeetingOpensTheLastSavedMeetingPage) {
  start();
  model->openMeeting();
  EXPECT_TRUE(workspace.opened().empty());
  model->setKeepLocalCopy(false);
  model->manualStart("Call", std::nullopt, "menu", Upload{meeting("m7").target, "key"}, false);
  model->stop("Stop pressed", true, 0s);
  lastUpload()->setState(UploadState::done());
  last().complete(std::nullopt);
  model->openMeeting();
  EXPECT_EQ(workspace.opened(), (Lines{"http://127.0.0.1:9/meetings/m7"}));
}

}  // namespace
}  // namespace pindrel::model::testing
