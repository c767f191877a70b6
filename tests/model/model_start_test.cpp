// Every way a recording begins, as timelines on virtual time: the Start button on a connected
// computer (meeting in time, late, failing) and on one that is not connected, detected calls
// started automatically or offered, and a start while the last recording still finishes.

#include "model/model_fixture.h"

namespace pindrel::model::testing {
namespace {

using Lines = std::vector<std::string>;
using StartTest = ModelTest;

// The answer is due at 1 s, inside the 3 s a press waits, so the recording is made with its
// meeting already in the options. Spare audio is therefore off: the pieces have a place to go from
// the start.
TEST_F(StartTest, ConnectedStartWithTheMeetingInTimeUploadsFromTheFirstPiece) {
  account.connected = true;
  answer(1s, meeting("m1", "Weekly sync"));
  start();
  model->startFromApp();
  EXPECT_EQ(events(), (Lines{"meeting race: Recording Nov 14, 22:13 by app video"}));
  EXPECT_EQ(model->phase().get(), Phase::ready);  // nothing starts before the answer

  advance(1s);
  // events() hands over what was traced since its last call, so this list leaves out the request
  // above.
  EXPECT_EQ(events(), (Lines{"recording start: Weekly sync", "panel show"}));
  const auto& options = last().options();
  ASSERT_TRUE(options.upload);
  EXPECT_EQ(options.upload->first.meetingId, "m1");
  EXPECT_FALSE(options.spareAudio);
  EXPECT_FALSE(options.automatic);
  EXPECT_EQ(options.reason, "Start recording pressed in the app");
  EXPECT_EQ(model->phase().get(), Phase::recording);
  EXPECT_EQ(model->title().get(), "Weekly sync");
  EXPECT_EQ(model->upload().get(), recording::UploadState::sending());
  EXPECT_TRUE(logHas("Sending to Pindrel: meeting m1"));
  EXPECT_TRUE(logHas("RECORDING STARTED (by hand): Start recording pressed in the app"));
}

// A press waits 3 s for the meeting, then records without one. With the answer due at 5 s, the
// recording starts at 3 s under its default title and gets the meeting 2 s later. Spare audio is
// on because a meeting may still come, and the pieces recorded before it then count as unsent.
TEST_F(StartTest, ConnectedStartWithASlowServiceStartsAfter3sAndAttachesTheLateMeeting) {
  account.connected = true;
  answer(5s, meeting("m2", "Planning"));
  start();
  model->startFromApp();
  events();
  // 2.9 s is still inside the wait; the next 100 ms reach 3 s exactly, which is enough to start.
  advance(2900ms);
  EXPECT_EQ(model->recording(), nullptr);
  advance(100ms);
  ASSERT_NE(model->recording(), nullptr);
  EXPECT_EQ(last().options().upload, std::nullopt);
  EXPECT_TRUE(last().options().spareAudio);
  EXPECT_EQ(model->title().get(), "Recording Nov 14, 22:13");
  EXPECT_EQ(model->upload().get(), std::nullopt);
  last().backlog = 4;  // pieces recorded while the service was slow

  advance(2s);
  EXPECT_EQ(events(), (Lines{"recording start: Recording Nov 14, 22:13", "panel show",
                             "recording attach: m2"}));
  EXPECT_TRUE(logHas("Pindrel answered late — meeting m2 attached to the recording"));
  EXPECT_EQ(model->upload().get(), recording::UploadState::sending());
  EXPECT_EQ(model->unsentPieces().get(), 4);
  // The service's title replaces the default one the user did not edit.
  EXPECT_EQ(model->title().get(), "Planning");
  EXPECT_EQ(last().title(), "Planning");
  EXPECT_EQ(account.requests.size(), 1u);  // the late answer was waited for, not asked again
}

// A failed answer ends the wait at once, so the recording starts at 1 s and not at 3 s. The model
// then asks again, which takes the second prepared answer, and the meeting is attached at 2 s.
TEST_F(StartTest, ConnectedStartWhoseMeetingFailsInTimeStartsAndAsksAgain) {
  account.connected = true;
  answer(1s, service::AccountError::http(502));
  answer(1s, meeting("m3"));
  start();
  model->startFromApp();
  advance(1s);
  ASSERT_NE(model->recording(), nullptr);
  EXPECT_TRUE(last().options().spareAudio);
  advance(1s);
  EXPECT_EQ(events(), (Lines{"meeting race: Recording Nov 14, 22:13 by app video",
                             "recording start: Recording Nov 14, 22:13", "panel show",
                             "meeting create: Recording Nov 14, 22:13 by app video",
                             "recording attach: m3"}));
}

// Each press sends its own request. The answer at 1 s starts the recording; the one at 2 s finds
// it running, and without the cancelling its meeting would stay open on the service with no
// recording.
TEST_F(StartTest, StartPressedTwiceWhileWaitingCancelsTheSecondMeeting) {
  account.connected = true;
  answer(1s, meeting("m1"));
  answer(2s, meeting("m2"));
  start();
  model->startFromApp();
  model->startFromApp();
  advance(3s);
  EXPECT_EQ(recordings.made().size(), 1u);
  EXPECT_TRUE(trace.has("cancel meeting m2"));
  EXPECT_TRUE(logHas("Recording did not start — cancelling its meeting m2"));
}

// The press is remembered until the app is connected, and starts a recording if less than 600 s
// have passed: 599 s starts one, exactly 600 s does not. In the third case another recording
// already runs, so the connection must not start a second.
TEST_F(StartTest, NotConnectedStartOpensTheConnectPageAndStartsOnlyWithin600s) {
  struct Case {
    platform::Duration connectAfter;
    bool recordingRuns;
    bool starts;
  };
  const Case cases[] = {{599s, false, true}, {600s, false, false}, {10s, true, false}};
  for (const Case& c : cases) {
    model.reset();
    account.connected = false;
    start();
    if (c.recordingRuns) model->manualStart("Other", std::nullopt, "menu", std::nullopt, false);
    // Counted after the hand-started recording of the third case, so the comparisons below see
    // just what the press and the connection add.
    std::size_t before = recordings.made().size();
    model->startFromApp();
    EXPECT_TRUE(logHas(
        "Start pressed — the app is not connected to Pindrel yet, opening the connect page"));
    EXPECT_TRUE(trace.has("account connect"));
    EXPECT_EQ(recordings.made().size(), before);
    advance(c.connectAfter);
    // Prepared before connecting, because the remembered start asks for its meeting as soon as
    // there is a connection.
    answer(0s, meeting("m"));
    account.connectNow();
    advance(1s);
    EXPECT_EQ(recordings.made().size() > before, c.starts)
        << std::chrono::duration_cast<std::chrono::seconds>(c.connectAfter).count();
    if (model->recording()) model->stop("test", true, 0s);
  }
}

// The detector gets until 4 s to report Zoom on the microphone as a call. With automatic recording
// on no question is asked, and the notification comes after the recording has started.
TEST_F(StartTest, DetectedCallStartsAutomaticallyWithItsNotification) {
  defaults.set("autoRecordOptIn", true);
  start();
  onMic("us.zoom.xos");
  until(4);
  ASSERT_NE(model->recording(), nullptr);
  const auto& options = last().options();
  EXPECT_TRUE(options.automatic);
  EXPECT_EQ(options.source, (common::AudioSource{app("zoom"), std::nullopt}));
  EXPECT_EQ(options.upload, std::nullopt);
  EXPECT_FALSE(options.spareAudio);  // not connected: no meeting will come
  EXPECT_EQ(model->title().get(), "Zoom · Nov 14, 22:13");
  EXPECT_TRUE(model->autoStartedAt().get().has_value());
  EXPECT_EQ(events(), (Lines{"recording start: Zoom · Nov 14, 22:13", "panel show",
                             "notify call-started: Zoom"}));
}

// Calling onCallStarted directly skips the detection, so the 500 ms answer is the one delay. The
// upload in the options shows that an automatic start also holds the recording back for its
// meeting.
TEST_F(StartTest, ConnectedAutomaticStartAsksForAMeetingStartedByAuto) {
  account.connected = true;
  answer(500ms, meeting("m9", std::nullopt, false));
  defaults.set("autoRecordOptIn", true);
  start();
  model->detector().onCallStarted(zoomCall());
  advance(1s);
  ASSERT_EQ(account.requests.size(), 1u);
  EXPECT_EQ(account.requests[0].startedBy, "auto");
  EXPECT_EQ(account.requests[0].source, "Zoom");
  EXPECT_TRUE(last().options().upload);
  EXPECT_TRUE(trace.has("notify call-started: Zoom"));
}

// An accepted offer goes through autoStart with true as its second argument. The recording still
// counts as automatic, but the user has just agreed to it, so autoStartedAt stays empty and
// nothing is notified.
TEST_F(StartTest, AcceptedOfferRecordsAsAutomaticWithoutNotification) {
  start();
  onMic("us.zoom.xos");
  until(4);
  EXPECT_EQ(model->recording(), nullptr);
  ASSERT_TRUE(model->callOffer().get());
  EXPECT_TRUE(logHas("Call found (Zoom) — automatic recording is off, asking «Record?» in the window"));
  EXPECT_EQ(events(), (Lines{"panel show"}));

  // Copied first, because the next line clears the offer it is read from.
  CallDetector::Call offered = *model->callOffer().get();
  model->setCallOffer(std::nullopt);
  model->autoStart(offered, true);
  ASSERT_NE(model->recording(), nullptr);
  EXPECT_TRUE(last().options().automatic);
  EXPECT_EQ(model->autoStartedAt().get(), std::nullopt);
  EXPECT_FALSE(trace.has("notify call-started: Zoom"));
}

// A call found on the done screen moves the phase back to ready, where it is offered. Dismissing
// the offer hides the panel and suppresses the application, so the same call is not offered again.
TEST_F(StartTest, OfferFromTheDoneScreenReturnsToReadyAndIsPassedOverElsewhere) {
  start();
  model->setPhase(Phase::done);
  model->detector().onCallStarted(zoomCall());
  EXPECT_EQ(model->phase().get(), Phase::ready);
  EXPECT_TRUE(model->callOffer().get());

  model->dismissOffer();
  EXPECT_EQ(model->callOffer().get(), std::nullopt);
  EXPECT_TRUE(model->detector().suppressed().count("zoom"));
  EXPECT_EQ(events(), (Lines{"panel show", "panel hide"}));
  model->dismissOffer();  // nothing on offer: the panel stays
  EXPECT_TRUE(events().empty());

  // In setup a detected call is neither recorded nor offered.
  model.reset();
  // Automatic recording is on here, so the setup phase alone is what holds the call back.
  defaults.set("autoRecordOptIn", true);
  start();
  model->setPhase(Phase::setup);
  model->detector().onCallStarted(zoomCall());
  EXPECT_EQ(model->recording(), nullptr);
  EXPECT_TRUE(logHas("Call found, but permissions are not set up yet — not recording"));
  EXPECT_TRUE(model->detector().suppressed().count("zoom"));
}

// An offer left standing would go on asking about a call while a recording already runs.
TEST_F(StartTest, ManualStartWhileAnOfferShowsClearsTheOffer) {
  start();
  model->detector().onCallStarted(zoomCall());
  ASSERT_TRUE(model->callOffer().get());
  model->manualStart(std::nullopt, "de", "Record on this Mac only", std::nullopt, false);
  ASSERT_NE(model->recording(), nullptr);
  EXPECT_EQ(model->callOffer().get(), std::nullopt);
  EXPECT_EQ(last().language(), "de");
}

TEST_F(StartTest, ManualStartTakesTheApplicationOnTheMicrophoneElseThePreviousSource) {
  start();
  const common::AudioSource meet{app("chrome"), "Google Meet"};
  model->setSource(meet);
  // The first of the two flags marks use of the microphone, so Zoom replaces Google Meet as the
  // source. Further down just the second flag is set, and the earlier source stays.
  processes.list = {AudioProcess{1, 10, "us.zoom.xos", true, false}};
  advance(1s);  // the detector lists the running applications
  model->manualStart("  ", std::nullopt, "menu", std::nullopt, false);
  EXPECT_EQ(last().options().source, (common::AudioSource{app("zoom"), std::nullopt}));
  EXPECT_EQ(model->title().get(), "Recording Nov 14, 22:13");  // blanks: the default title
  model->stop("test", true, 0s);

  model->setSource(meet);
  processes.list = {AudioProcess{1, 10, "us.zoom.xos", false, true}};
  advance(1s);
  model->manualStart(std::nullopt, std::nullopt, "menu", std::nullopt, false);
  EXPECT_EQ(last().options().source, meet);
  model->stop("test", true, 0s);

  model->setSource(common::AudioSource{});
  model->manualStart(std::nullopt, std::nullopt, "menu", std::nullopt, false);
  EXPECT_EQ(last().options().source, common::AudioSource{});
}

// The meeting m5 exists before the recording fails, so it has to be cancelled. Suppressing Zoom
// keeps the detector from trying, and failing, again while the call lasts.
TEST_F(StartTest, ARecordingThatCannotBeMadeLeavesThePhaseAndCancelsItsMeeting) {
  account.connected = true;
  answer(1s, meeting("m5"));
  defaults.set("autoRecordOptIn", true);
  start();
  recordings.failWith = "no space left";
  model->detector().onCallStarted(zoomCall());
  advance(1s);
  EXPECT_EQ(model->phase().get(), Phase::ready);
  EXPECT_TRUE(logHas("Could not start recording: no space left"));
  EXPECT_TRUE(trace.has("cancel meeting m5"));
  EXPECT_TRUE(model->detector().suppressed().count("zoom"));
  EXPECT_TRUE(logHas("Zoom: will not record again until this call ends"));
}

TEST_F(StartTest, ANewRecordingWhileTheLastOneFinishesKeepsItsPhaseAndPanel) {
  defaults.set("autoRecordOptIn", true);
  start();
  model->manualStart("First", std::nullopt, "menu", std::nullopt, false);
  // Held here because the newest entry of the list is the second recording by the time the first
  // completes.
  std::shared_ptr<FakeRecording> first = recordings.made().back();
  model->stop("Stop pressed", true, 0s);
  EXPECT_EQ(model->phase().get(), Phase::finishing);

  model->detector().onCallStarted(zoomCall());
  EXPECT_EQ(model->phase().get(), Phase::recording);
  events();
  // The first recording's record and notification still come, but the phase and the panel belong
  // to the second by now. No time passed between its start and stop, yet the notice reads 1 min,
  // so short lengths are rounded up.
  first->complete(home.root() / "First.mp4");
  EXPECT_EQ(model->phase().get(), Phase::recording);
  ASSERT_TRUE(model->lastSaved().get());
  EXPECT_EQ(model->lastSaved().get()->title, "First");
  EXPECT_EQ(events(), (Lines{"notify saved: First · 1 min · First.mp4"}));
}

// A reported end is ignored when no automatic recording runs. Of 10 and 9 the later value is
// shown, while the log line and the panel come with the first one, or each second would log again.
// An empty value takes the countdown away.
TEST_F(StartTest, CountdownShowsOnlyForAnAutomaticRecordingAndLogsOnce) {
  start();
  model->detector().onEnding(7);  // nothing automatic runs
  EXPECT_EQ(model->callEndingIn().get(), std::nullopt);
  model->setAutoRecord(true);
  model->detector().onCallStarted(zoomCall());
  events();
  model->detector().onEnding(10);
  model->detector().onEnding(9);
  EXPECT_EQ(model->callEndingIn().get(), 9);
  EXPECT_EQ(logged.count("Call seems over — showing «stopping in 10 s» in the window"), 1);
  EXPECT_EQ(events(), (Lines{"panel show"}));
  model->detector().onEnding(std::nullopt);
  EXPECT_EQ(model->callEndingIn().get(), std::nullopt);
}

}  // namespace
}  // namespace pindrel::model::testing
