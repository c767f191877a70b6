// The heartbeat against the service double, on virtual time.

#include "service/uploader.h"

#include "service/uploader_fixture.h"

namespace pindrel::service {
namespace {

// The same text is expected whether the service reports the recording as finished or refuses its
// key, so both paths of the heartbeat have to end in an equal failed state.
const std::string kClosed =
    "Pindrel closed this recording after a long break: the part before the break is in Pindrel.";

class HeartbeatTest : public UploaderFixture {
 protected:
  int stopsOnSite = 0;  // main thread only

  // The callback is set before the heartbeat starts, so that even the first reply finds it in
  // place. It captures the fixture, which therefore has to outlive the uploader.
  std::shared_ptr<Uploader> makeBeatingUploader() {
    auto uploader = makeUploader();
    uploader->setOnStoppedOnSite([this] {
      EXPECT_TRUE(runtime.mainLoop().isMainThread());
      ++stopsOnSite;
    });
    uploader->startHeartbeat();
    return uploader;
  }
};

TEST_F(HeartbeatTest, TheFirstBeatIsTheStatusCallThenAPostEveryTwentySeconds) {
  auto uploader = makeBeatingUploader();
  settle();
  EXPECT_EQ(service.count(ServiceCall::status), 1);
  EXPECT_EQ(service.count(ServiceCall::heartbeat), 0);
  // One millisecond short of the interval: nothing may be posted at 19.999 s, and the first POST
  // falls at exactly 20 s.
  runtime.advance(20s - 1ms);
  EXPECT_EQ(service.count(ServiceCall::heartbeat), 0);
  runtime.advance(1ms);
  EXPECT_EQ(service.count(ServiceCall::heartbeat), 1);
  // Beats fall at 40 s and 60 s, so the count goes from 1 to 3.
  runtime.advance(40s);
  EXPECT_EQ(service.count(ServiceCall::heartbeat), 3);
  for (const auto& beat : service.requests(ServiceCall::heartbeat)) {
    EXPECT_EQ(beat.method, "POST");
    EXPECT_EQ(beat.header("authorization"), "Bearer " + key);
    EXPECT_EQ(beat.body, "");
  }

  // A restart begins again with the status call and replaces the old task.
  uploader->startHeartbeat();
  settle();
  EXPECT_EQ(service.count(ServiceCall::status), 2);
  runtime.advance(20s);
  // Only the new task may beat: 3 + 1 = 4. If the replaced task were still alive, it would add a
  // fifth.
  EXPECT_EQ(service.count(ServiceCall::heartbeat), 4);

  // The end of the recording ends it.
  uploader->finishRecording();
  // Long enough for five more beats, so a task that survived the finish would show.
  runtime.advance(100s);
  EXPECT_EQ(service.count(ServiceCall::heartbeat), 4);
  EXPECT_EQ(stopsOnSite, 0);
}

TEST_F(HeartbeatTest, ItEndsWhenTheUploaderIsGone) {
  auto uploader = makeBeatingUploader();
  settle();
  // Drops the test's only reference. A timer that kept the uploader alive would beat three times
  // in the 60 s that follow.
  uploader.reset();
  runtime.advance(60s);
  EXPECT_EQ(service.count(ServiceCall::heartbeat), 0);
}

TEST_F(HeartbeatTest, AStopOnTheSiteIsReportedOnceAndTheUploadGoesOn) {
  // Each pass raises just one of the two flags, since either alone has to count as a stop.
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "stopRequested");
    auto uploader = makeBeatingUploader();
    settle();
    service.setFlags(meetingId, std::nullopt, stopped, !stopped);
    runtime.advance(20s);
    // This second beat finds the flag still raised. Two beats with one log line and one callback
    // show that a stop is reported once, not once per beat.
    runtime.advance(20s);
    EXPECT_EQ(service.count(ServiceCall::heartbeat), 2);
    EXPECT_EQ(countLines("Upload: «Stop» was pressed on the Pindrel site — stopping the recording "
                         "here"),
              1);
    EXPECT_EQ(stopsOnSite, 1);
    // A stop on the site only notifies the app: pieces handed over afterwards are still uploaded,
    // and the state stays at sending.
    addPieces(*uploader, 1, 2);
    settle();
    expectServiceHolds(2);
    EXPECT_EQ(uploader->state(), State::sending());
    // Again on a fresh meeting.
    uploader->finishRecording();
    settle();
    service.clearRecord();
    // The counter, the request record and the log are emptied because the second pass expects the
    // same absolute counts as the first.
    stopsOnSite = 0;
    std::filesystem::remove(logFile);
    meetingId = "m-2";
    key = service.addMeeting(meetingId).recordingKey;
    target.meetingId = meetingId;
  }
}

TEST_F(HeartbeatTest, FinishedOnTheServiceWithPiecesOnlyHereEndsAsFailedAndKeepsThem) {
  // With times = 0 the fault answers every question, so pieces 1 to 3 are still unsent when the
  // service reports the recording finished.
  service.script(ServiceCall::chunkUrls, Fault{.status = 503, .times = 0});
  auto uploader = makeBeatingUploader();
  addPieces(*uploader, 1, 3);
  settle();
  service.setFlags(meetingId, true, true, std::nullopt);
  runtime.advance(20s);
  EXPECT_EQ(countLines("Upload: Pindrel already closed this recording — stopping here; Pindrel "
                       "assembles what arrived"),
            1);
  EXPECT_EQ(countLines("Upload: «Stop»"), 0);  // "finished" decides alone
  EXPECT_EQ(stopsOnSite, 1);
  EXPECT_EQ(uploader->state(), State::failed(kClosed));
  EXPECT_FALSE(keys.load(meetingId));
  EXPECT_TRUE(fs::exists(dir / "00000003.m4s"));
  EXPECT_TRUE(hooks().empty());  // the recording runs on; its finishing reads the state

  // The loop and the heartbeat have ended.
  const int asked = service.count(ServiceCall::chunkUrls);
  // Four times the longest retry pause of 30 s, so a loop that was merely pausing would ask again.
  // The new piece must not restart it either.
  runtime.advance(120s);
  addPieces(*uploader, 4, 4);
  settle();
  EXPECT_EQ(service.count(ServiceCall::chunkUrls), asked);
  EXPECT_EQ(service.count(ServiceCall::heartbeat), 1);
  EXPECT_EQ(stopsOnSite, 1);
}

TEST_F(HeartbeatTest, FinishedOnTheServiceWhileTheLastPieceIsUnderwayCallsTheHookWithFailure) {
  auto uploader = makeBeatingUploader();
  addPieces(*uploader, 1, 2);
  settle();
  // Both calls are held so that the test, not thread timing, decides which reply arrives first.
  service.script(ServiceCall::heartbeat, Fault{.hold = true});
  service.script(ServiceCall::chunkUrls, Fault{.hold = true});
  // The beat at 20 s is in flight while piece 3 comes, the recording ends, and the service
  // closes the recording; its "finished" arrives before piece 3 is sent.
  std::thread serviceSide([&] {
    EXPECT_TRUE(service.waitUntilHeld(ServiceCall::heartbeat));
    addPieces(*uploader, 3, 3);
    EXPECT_TRUE(service.waitUntilHeld(ServiceCall::chunkUrls));
    uploader->finishRecording();
    service.setFlags(meetingId, true, std::nullopt, std::nullopt);
    service.release(ServiceCall::heartbeat);
    // Waiting for this line proves that "finished" was handled before the address reply is let go;
    // otherwise the two replies would race.
    EXPECT_TRUE(waitForLine("Upload: Pindrel already closed this recording"));
    service.release(ServiceCall::chunkUrls);
  });
  runtime.advance(20s);
  serviceSide.join();
  settle();
  EXPECT_EQ(uploader->state(), State::failed(kClosed));
  // The recording has already ended here, so the failure itself calls the hook, with false because
  // piece 3 never reached the service.
  EXPECT_EQ(hooks(), (std::vector<HookCall>{{recordingDir, false}}));
  EXPECT_TRUE(fs::exists(dir / "00000003.m4s"));
  EXPECT_EQ(stopsOnSite, 1);
}

TEST_F(HeartbeatTest, ARefusedKeyFailsTheUploadOnceAndEndsTheHeartbeat) {
  auto uploader = makeBeatingUploader();
  settle();
  // No piece was handed over, so the upload loop has nothing to ask, and it is the beat that meets
  // the refusal.
  service.revokeRecordingKey(meetingId);
  runtime.advance(20s);
  EXPECT_EQ(uploader->state(), State::failed(kClosed));
  EXPECT_EQ(countLines("Upload: Pindrel closed this recording (long break) — keeping the full "
                       "file on this computer"),
            1);
  runtime.advance(100s);
  EXPECT_EQ(service.count(ServiceCall::heartbeat), 1);

  // A failed state with another text stays as it is, and nothing is logged.
  uploader->startHeartbeat();
  settle();
  // The restart did send its status call (1 + 1), so the unchanged log is not just the result of
  // nothing having been asked.
  EXPECT_EQ(service.count(ServiceCall::status), 2);
  EXPECT_EQ(countLines("Upload: Pindrel closed this recording (long break)"), 1);
  runtime.advance(100s);
  EXPECT_EQ(service.count(ServiceCall::heartbeat), 1);
}

TEST_F(HeartbeatTest, AFinishedReplyAfterDiscardDoesNothing) {
  auto uploader = makeBeatingUploader();
  settle();
  service.setFlags(meetingId, true, std::nullopt, std::nullopt);
  service.script(ServiceCall::heartbeat, Fault{.hold = true});
  std::thread discarder([&] {
    ASSERT_TRUE(service.waitUntilHeld(ServiceCall::heartbeat));
    // The discard falls between the beat and its reply. The reply carries "finished", but the
    // upload is already done and must not turn into failed.
    uploader->discard();
    service.releaseAll();
  });
  runtime.advance(20s);
  discarder.join();
  settle();
  EXPECT_EQ(countLines("Upload: Pindrel already closed this recording"), 0);
  EXPECT_EQ(stopsOnSite, 0);
  EXPECT_EQ(uploader->state(), State::done());
  ASSERT_TRUE(waitForLine("Cancel extra meeting m-1: HTTP"));
}

}  // namespace
}  // namespace pindrel::service
