// The upload loop against the service double, on virtual time.

#include "service/uploader.h"

#include "service/uploader_fixture.h"

namespace pindrel::service {
namespace {

using UploaderTest = UploaderFixture;

TEST_F(UploaderTest, SendsEveryPieceThenFinishesAndCleansUp) {
  auto uploader = makeUploader();
  // The key and the target are stored on creation, before any piece exists.
  EXPECT_EQ(keys.load(meetingId), key);
  EXPECT_TRUE(fs::exists(dir / "target.json"));
  addPieces(*uploader, 1, 3);
  settle();
  expectServiceHolds(3);
  EXPECT_EQ(uploader->writtenCount(), 3);
  EXPECT_EQ(uploader->unsentCount(), 0);
  EXPECT_EQ(uploader->state(), State::sending());
  // Having sent every piece is not enough to finish: until the recording ends, more pieces may
  // come.
  EXPECT_EQ(service.count(ServiceCall::finish), 0);
  EXPECT_EQ(pindrel::testing::readFile(dir / "uploaded.json"), "[1,2,3]");

  uploader->finishRecording();
  settle();
  EXPECT_EQ(uploader->state(), State::done());
  auto finish = service.requests(ServiceCall::finish);
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].body, "");
  // value_or(true) makes the check fail also when no finish was recorded, not only when missing
  // pieces were allowed.
  EXPECT_FALSE(service.meeting(meetingId)->finishedWithAllowMissing.value_or(true));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(keys.load(meetingId));
  // The hook gets true because everything arrived; by then the upload folder is already gone, and
  // the recording's own folder is what it is given.
  EXPECT_EQ(hooks(), (std::vector<HookCall>{{recordingDir, true}}));
  EXPECT_EQ(countLines("Upload: done, Pindrel is processing the meeting"), 1);

  // Done is final: nothing starts any more.
  const int asked = service.count(ServiceCall::chunkUrls);
  uploader->kick();
  settle();
  EXPECT_EQ(service.count(ServiceCall::chunkUrls), asked);
}

TEST_F(UploaderTest, AFinishWithNothingWrittenIsSentAtOnceWithoutABody) {
  auto uploader = makeUploader();
  uploader->finishRecording();
  settle();
  // With no pieces there are no addresses to ask for, so the finish is the first and only step.
  EXPECT_EQ(service.count(ServiceCall::chunkUrls), 0);
  auto finish = service.requests(ServiceCall::finish);
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].body, "");
  EXPECT_FALSE(finish[0].header("content-type"));
  EXPECT_EQ(uploader->state(), State::done());
}

TEST_F(UploaderTest, PiecesWrittenBeforeTheFirstTurnGoInBatchesOfTen) {
  // Hold the first question so that 25 pieces are written before the loop's next turns.
  service.script(ServiceCall::chunkUrls, Fault{.hold = true});
  auto uploader = makeUploader();
  // Piece 1 is alone in the held question, so it forms a batch by itself. The 24 pieces written
  // meanwhile then split into 10, 10 and 4.
  addPieces(*uploader, 1, 1);
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::chunkUrls));
  addPieces(*uploader, 2, 25);
  service.releaseAll();
  settle();
  auto batches = askedBatches();
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[0], (std::vector<std::int64_t>{1}));
  EXPECT_EQ(batches[1], (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(batches[2], (std::vector<std::int64_t>{12, 13, 14, 15, 16, 17, 18, 19, 20, 21}));
  EXPECT_EQ(batches[3], (std::vector<std::int64_t>{22, 23, 24, 25}));
  // Each batch only after the one before was sent, one piece at a time in ascending order.
  std::vector<int> order;
  for (const auto& request : service.requests()) {
    if (request.call == ServiceCall::piece) order.push_back(std::stoi(request.target.substr(
        request.target.rfind('/') + 1)));
    if (request.call == ServiceCall::chunkUrls) order.push_back(0);
  }
  // Question, piece 1, next question. A second question before the first batch was sent would give
  // 0, 0 here.
  std::vector<int> expected{0, 1, 0};
  for (int n = 2; n <= 11; ++n) expected.push_back(n);
  expected.push_back(0);
  for (int n = 12; n <= 21; ++n) expected.push_back(n);
  expected.push_back(0);
  for (int n = 22; n <= 25; ++n) expected.push_back(n);
  EXPECT_EQ(order, expected);
  expectServiceHolds(25);
}

TEST_F(UploaderTest, PassingFailuresPauseOneSixNineAndUpToThirtySeconds) {
  // times = 0 keeps the 503 in force until clearFaults, so each attempt in the loop below fails.
  service.script(ServiceCall::chunkUrls, Fault{.status = 503, .times = 0});
  auto uploader = makeUploader();
  addPieces(*uploader, 1, 1);
  settle();
  // Attempt k comes at the sum of the pauses before it: 1, 6, 9, 12, ... 27, then 30 each.
  const int pauses[] = {1, 6, 9, 12, 15, 18, 21, 24, 27, 30, 30, 30};
  int attempts = 1;
  EXPECT_EQ(service.count(ServiceCall::chunkUrls), 1);
  EXPECT_EQ(uploader->state(), State::sending());  // a single failure leaves the state
  for (int pause : pauses) {
    // Each pause is checked from both sides: no attempt 1 ms before its end, exactly one at its
    // end.
    runtime.advance(std::chrono::seconds(pause) - 1ms);
    EXPECT_EQ(service.count(ServiceCall::chunkUrls), attempts) << "early after " << pause;
    runtime.advance(1ms);
    ++attempts;
    EXPECT_EQ(service.count(ServiceCall::chunkUrls), attempts) << "pause " << pause;
    // From the second failure in a row the state is slow, and it stays so for as long as the
    // failures go on.
    EXPECT_EQ(uploader->state(), State::slow());
  }
  // Lines for failures 1, 2, 3 and 10 only.
  auto all = lines();
  std::vector<std::string> attemptLines;
  for (const auto& line : all) {
    if (line.find(" — attempt ") != std::string::npos) attemptLines.push_back(line);
  }
  // The loop made 13 attempts (the first and one after each of the 12 pauses), yet only four of
  // them are logged, which keeps a long outage from filling the log.
  EXPECT_EQ(attemptLines,
            (std::vector<std::string>{"Upload: HTTP 503 — attempt 1, will retry",
                                      "Upload: HTTP 503 — attempt 2, will retry",
                                      "Upload: HTTP 503 — attempt 3, will retry",
                                      "Upload: HTTP 503 — attempt 10, will retry"}));

  service.clearFaults();
  // Clearing the fault does not wake the loop. It still sits out the pause after failure 13, which
  // is 30 s.
  runtime.advance(30s);
  expectServiceHolds(1);
  EXPECT_EQ(uploader->state(), State::sending());
  EXPECT_EQ(countLines("Upload: Pindrel answers again, sending the rest"), 1);
}

TEST_F(UploaderTest, RefusedConnectionsAreOfflineUntilTheServiceIsBack) {
  service.stopListening();
  auto uploader = makeUploader();
  addPieces(*uploader, 1, 2);
  settle();
  // Unlike an HTTP error, which leaves the state alone the first time, a refused connection shows
  // as offline after a single attempt.
  EXPECT_EQ(uploader->state(), State::offline());
  // Attempts fall at 0 s, 1 s and 7 s, which makes the three network error lines counted below.
  // The line about saving on this computer comes only once, on going offline.
  runtime.advance(1s);
  runtime.advance(6s);
  EXPECT_EQ(uploader->state(), State::offline());
  auto all = lines();
  EXPECT_EQ(countLines("Upload: no connection — saving on this computer, will send later"), 1);
  int attempts = 0;
  for (const auto& line : all) {
    if (line.starts_with("Upload: network error ") && line.ends_with(", no internet")) ++attempts;
  }
  EXPECT_EQ(attempts, 3);

  service.startListening();
  // The third pause is 9 s. Nothing else wakes the loop when the service listens again, so the
  // pieces go out only at its end.
  runtime.advance(9s);
  expectServiceHolds(2);
  EXPECT_EQ(uploader->state(), State::sending());
  EXPECT_EQ(countLines("Upload: back online, sending the saved pieces"), 1);
}

TEST_F(UploaderTest, CutRepliesAndStorageErrorsArePassingFailures) {
  // The two faults for piece 2 are met one after the other: the first try gets the cut reply, the
  // second the 500.
  service.script(ServiceCall::piece, Fault{.cutAfterHeaders = true, .pieceNumber = 2});
  service.script(ServiceCall::piece, Fault{.status = 500, .pieceNumber = 2});
  auto uploader = makeUploader();
  addPieces(*uploader, 1, 3);
  settle();
  // A reply cut short reads as a lost connection: offline.
  EXPECT_EQ(uploader->state(), State::offline());
  EXPECT_EQ(countLines("Upload: no connection — saving on this computer, will send later"), 1);
  runtime.advance(1s);
  // The state follows the kind of the latest failure, from offline to slow, while the attempts are
  // counted across kinds. The 500 is therefore attempt 2, and the next pause is 6 s.
  EXPECT_EQ(uploader->state(), State::slow());
  EXPECT_EQ(countLines("Upload: piece 2 (2 KB) to storage: HTTP 500 — attempt 2, will retry"), 1);
  runtime.advance(6s);
  expectServiceHolds(3);
  EXPECT_EQ(uploader->state(), State::sending());
  // The recovery line depends on the state being left: from slow it says that Pindrel answers
  // again, from offline it would say back online.
  EXPECT_EQ(countLines("Upload: Pindrel answers again, sending the rest"), 1);
}

TEST_F(UploaderTest, AReplyWithoutAUsableAddressIsRetriedWithPauses) {
  // In turn: not JSON, an empty list, a file address, a plain http address to another host, a
  // number nobody asked for, and JSON without a list. Each must count as a passing failure, not as
  // an address to send the recording to.
  const std::string unusable[] = {
      "<html>",
      R"({"urls":[]})",
      R"({"urls":[{"number":1,"url":"file:///etc/passwd"}]})",
      R"({"urls":[{"number":1,"url":"http://storage.example/1"}]})",
      R"({"urls":[{"number":7,"url":"https://storage.example/7"}]})",
      R"({"nothing":true})",
  };
  // Each question uses up one scripted reply, in this order, so attempts 1 to 6 fail and attempt 7
  // gets the double's own answer.
  for (const auto& body : unusable) {
    service.script(ServiceCall::chunkUrls, Fault{.status = 200, .body = body});
  }
  auto uploader = makeUploader();
  addPieces(*uploader, 1, 1);
  settle();
  EXPECT_EQ(service.count(ServiceCall::chunkUrls), 1);
  EXPECT_EQ(countLines("Upload: the piece addresses are not JSON — attempt 1, will retry"), 1);
  runtime.advance(1s);
  EXPECT_EQ(service.count(ServiceCall::chunkUrls), 2);
  EXPECT_EQ(countLines("Upload: no usable piece address in the reply — attempt 2, will retry"), 1);
  EXPECT_EQ(uploader->state(), State::slow());
  // These pauses add up to 60 s. With the first second, attempt 7 falls at 61 s, and 1 ms earlier
  // there have been six questions and no piece sent.
  runtime.advance(6s + 9s + 12s + 15s + 18s - 1ms);
  EXPECT_EQ(service.count(ServiceCall::chunkUrls), 6);
  EXPECT_EQ(service.count(ServiceCall::piece), 0);
  runtime.advance(1ms);
  expectServiceHolds(1);
  EXPECT_EQ(service.count(ServiceCall::piece), 1);
  EXPECT_EQ(uploader->state(), State::sending());
  // A number that was not asked for is neither read nor counted as lost.
  EXPECT_EQ(countLines("Upload: piece 7"), 0);
  EXPECT_EQ(uploader->unsentCount(), 0);
}

TEST_F(UploaderTest, AServerWrittenWithATrailingSlashIsUsedTrimmed) {
  // If the slash were kept, joining it with the path would give "//api/desktop/...", which the
  // check on the request target would catch.
  target.server = service.baseAddress() + "/";
  auto uploader = makeUploader();
  addPieces(*uploader, 1, 1);
  settle();
  expectServiceHolds(1);
  EXPECT_EQ(service.requests(ServiceCall::chunkUrls).at(0).target,
            "/api/desktop/recordings/m-1/chunk-urls");
}

TEST_F(UploaderTest, ARedirectFromStorageIsNotFollowed) {
  // Only success counts as stored. The 302 is treated like any passing failure: the piece stays
  // unsent and goes out again after the first pause of 1 s.
  service.script(ServiceCall::piece, Fault{.status = 302, .body = "moved"});
  auto uploader = makeUploader();
  addPieces(*uploader, 1, 1);
  settle();
  EXPECT_EQ(countLines("Upload: piece 1 (2 KB) to storage: HTTP 302 — attempt 1, will retry"), 1);
  EXPECT_EQ(uploader->unsentCount(), 1);
  runtime.advance(1s);
  expectServiceHolds(1);
}

// One refusal of the address question and the outcome it must have. In the rows below,
// hookWithFailure matches afterFinish: a refusal during the recording only sets the state, and one
// after its end also calls the hook with false.
struct RefusalRow {
  const char* name;
  Fault fault;
  bool afterFinish;
  State expected;
  const char* line;
  bool hookWithFailure;
};

// GoogleTest finds this overload by argument lookup and prints the row's name; without it a
// failing row would be shown as raw bytes.
void PrintTo(const RefusalRow& row, std::ostream* out) { *out << row.name; }

class UploaderRefusalTest : public UploaderFixture,
                            public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(UploaderRefusalTest, EndsTheUploadAsFailedAndKeepsTheFolder) {
  const auto& row = GetParam();
  // The refusal waits until both pieces (and the finish) were handed over: otherwise a kick after
  // the refusal would try again at once and meet no fault.
  Fault held = row.fault;
  held.hold = true;
  service.script(ServiceCall::chunkUrls, held);
  auto uploader = makeUploader();
  uploader->startHeartbeat();
  addPieces(*uploader, 1, 2);
  if (row.afterFinish) uploader->finishRecording();
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::chunkUrls));
  service.release(ServiceCall::chunkUrls);
  settle();
  EXPECT_EQ(uploader->state(), row.expected);
  EXPECT_EQ(countLines(row.line), 1);
  EXPECT_TRUE(fs::exists(dir / "00000001.m4s"));
  EXPECT_TRUE(fs::exists(dir / "target.json"));
  if (row.hookWithFailure) {
    EXPECT_EQ(hooks(), (std::vector<HookCall>{{recordingDir, false}}));
  } else {
    EXPECT_TRUE(hooks().empty());
  }
  // Failed does not stop a kick: the next piece tries again, and the same refusal calls nothing.
  service.clearFaults();
  // This time the refusal is not held: piece 3 alone starts the new try, which meets the fault at
  // once.
  service.script(ServiceCall::chunkUrls, row.fault);
  addPieces(*uploader, 3, 3);
  settle();
  EXPECT_EQ(uploader->state(), row.expected);
  // The count is taken over the whole test, so a row whose recording had ended stays at the one
  // call made by the first refusal.
  EXPECT_EQ(hooks().size(), row.hookWithFailure ? 1u : 0u);
  // With the service answering again, a completed batch makes it sending again.
  service.clearFaults();
  // Pieces 1 to 3 were kept through both refusals, so handing over piece 4 sends all four.
  addPieces(*uploader, 4, 4);
  settle();
  // Once the recording has ended, a completed batch leads on to the finish, so sending is expected
  // only in the other rows.
  if (!row.afterFinish) {
    EXPECT_EQ(uploader->state(), State::sending());
    expectServiceHolds(4);
  }
}

const std::string kClosed =
    "Pindrel closed this recording after a long break: the part before the break is in Pindrel.";

// Status 403 is split by the code in its body: plan_minutes_exhausted has a text of its own, and
// another code such as "banned" gets the general refusal. The last argument turns each row's name
// into the test's suffix, so names have to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Statuses, UploaderRefusalTest,
    ::testing::Values(
        RefusalRow{"plan", Fault{.status = 403, .body = R"({"code":"plan_minutes_exhausted"})"},
                   false, State::failed("No recording hours left on your plan"),
                   "Upload: No recording hours left on your plan — recording stays on this computer",
                   false},
        RefusalRow{"planAfterFinish",
                   Fault{.status = 403, .body = R"({"code":"plan_minutes_exhausted"})"}, true,
                   State::failed("No recording hours left on your plan"),
                   "Upload: No recording hours left on your plan — recording stays on this computer",
                   true},
        RefusalRow{"forbidden", Fault{.status = 403, .body = R"({"code":"banned"})"}, false,
                   State::failed("Pindrel refused the recording"),
                   "Upload: Pindrel refused the recording — recording stays on this computer", false},
        RefusalRow{"noSpace", Fault{.status = 413}, true, State::failed("No space left in Pindrel"),
                   "Upload: No space left in Pindrel — recording stays on this computer", true},
        RefusalRow{"keyRefused", Fault{.status = 401}, false, State::failed(kClosed),
                   "Upload: the key was rejected (recording closed by the server) — the full "
                   "file stays on this computer",
                   false},
        RefusalRow{"keyRefusedAfterFinish", Fault{.status = 401}, true, State::failed(kClosed),
                   "Upload: the key was rejected (recording closed by the server) — the full "
                   "file stays on this computer",
                   true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(UploaderTest, AlreadyFinishedWhilePiecesArePendingKeepsThemHere) {
  // A 409 whose code is not missing_chunks means the recording is already closed. Both pieces are
  // still only here, so the upload fails, the key is dropped, the files stay and the hook gets
  // false.
  service.script(ServiceCall::chunkUrls, Fault{.status = 409, .body = R"({"code":"x"})"});
  auto uploader = makeUploader();
  addPieces(*uploader, 1, 2);
  uploader->finishRecording();
  settle();
  EXPECT_EQ(uploader->state(), State::failed(kClosed));
  EXPECT_FALSE(keys.load(meetingId));
  EXPECT_TRUE(fs::exists(dir / "00000002.m4s"));
  EXPECT_EQ(hooks(), (std::vector<HookCall>{{recordingDir, false}}));
}

TEST_F(UploaderTest, AlreadyFinishedAtTheFinishCallsTheHookWhenEveryPieceIsHeld) {
  // The same status at the finish has the opposite outcome once all pieces were sent: nothing is
  // lost, so the state is done and the hook gets true.
  service.script(ServiceCall::finish, Fault{.status = 409});
  auto uploader = makeUploader();
  addPieces(*uploader, 1, 2);
  uploader->finishRecording();
  settle();
  EXPECT_EQ(uploader->state(), State::done());
  EXPECT_FALSE(keys.load(meetingId));
  EXPECT_TRUE(fs::exists(dir / "target.json"));  // only the key goes
  EXPECT_EQ(hooks(), (std::vector<HookCall>{{recordingDir, true}}));
  // This ending is silent. There is neither a failure line nor the usual line about processing the
  // meeting.
  EXPECT_EQ(countLines("Upload:"), 0);
}

TEST_F(UploaderTest, AKeyRefusedAtTheFinishIsDoneAndCallsTheHook) {
  // A 401 fails the upload while addresses are being asked for. At the finish, with both pieces
  // sent, it means the recording was already finished, so the folder is removed as after a normal
  // end.
  service.script(ServiceCall::finish, Fault{.status = 401});
  auto uploader = makeUploader();
  addPieces(*uploader, 1, 2);
  uploader->finishRecording();
  settle();
  EXPECT_EQ(uploader->state(), State::done());
  EXPECT_FALSE(keys.load(meetingId));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(countLines("Upload: already finished on the server"), 1);
  EXPECT_EQ(hooks(), (std::vector<HookCall>{{recordingDir, true}}));
}

TEST_F(UploaderTest, PiecesTheServiceLacksAtTheFinishAreSentAgain) {
  auto uploader = makeUploader();
  addPieces(*uploader, 1, 6);
  // All six pieces have to be marked as sent before two are taken away on the service; only its
  // reply to the finish can then bring them back into the queue.
  settle();
  service.losePiece(meetingId, 2);
  service.losePiece(meetingId, 5);
  uploader->finishRecording();
  settle();
  EXPECT_EQ(countLines("Upload: server is missing pieces [2, 5] — sending them again"), 1);
  expectServiceHolds(6);
  EXPECT_EQ(uploader->state(), State::done());
  // The first finish is answered with the missing list [2, 5], and the second, after both were
  // sent again, succeeds.
  EXPECT_EQ(service.count(ServiceCall::finish), 2);
}

TEST_F(UploaderTest, AnEmptyMissingListWaitsFiveSeconds) {
  // The reply says that something is missing but names nothing to send. Without a wait the loop
  // would repeat the finish at once, again and again.
  service.script(ServiceCall::finish,
                 Fault{.status = 409, .body = R"({"code":"missing_chunks","missing":[]})"});
  auto uploader = makeUploader();
  addPieces(*uploader, 1, 1);
  uploader->finishRecording();
  settle();
  EXPECT_EQ(service.count(ServiceCall::finish), 1);
  runtime.advance(5s - 1ms);
  EXPECT_EQ(service.count(ServiceCall::finish), 1);
  runtime.advance(1ms);
  EXPECT_EQ(service.count(ServiceCall::finish), 2);
  EXPECT_EQ(uploader->state(), State::done());
}

TEST_F(UploaderTest, TheSixthMissingReportEndsTheUpload) {
  // Each finish reports piece 1 as missing, however often it is sent.
  service.script(ServiceCall::finish,
                 Fault{.status = 409, .body = R"({"code":"missing_chunks","missing":[1]})",
                       .times = 0});
  auto uploader = makeUploader();
  uploader->startHeartbeat();
  addPieces(*uploader, 1, 1);
  uploader->finishRecording();
  settle();
  // Reports 1 to 5 each lead to another sending, and report 6 gives up: six finishes, but five
  // lines about sending again. None of this needs virtual time to pass.
  EXPECT_EQ(service.count(ServiceCall::finish), 6);
  EXPECT_EQ(countLines("Upload: server is missing pieces [1] — sending them again"), 5);
  EXPECT_EQ(countLines("Upload: pieces [1] are lost and the server will not finish without them "
                       "— stopping; Pindrel assembles what arrived"),
            1);
  EXPECT_EQ(uploader->state(), State::failed("Part of the recording was lost; the rest is in Pindrel"));
  EXPECT_EQ(hooks(), (std::vector<HookCall>{{recordingDir, false}}));
  EXPECT_TRUE(fs::exists(dir / "00000001.m4s"));
}

TEST_F(UploaderTest, APieceGoneFromThisComputerIsLostAndTheFinishAllowsIt) {
  // Holding the first question keeps the loop away from pieces 2 to 5 until the file of piece 4
  // has been removed.
  service.script(ServiceCall::chunkUrls, Fault{.hold = true});
  auto uploader = makeUploader();
  addPieces(*uploader, 1, 1);
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::chunkUrls));
  addPieces(*uploader, 2, 5);
  fs::remove(dir / "00000004.m4s");
  service.releaseAll();
  settle();
  EXPECT_EQ(countLines("Upload: piece 4 is missing on this computer — it cannot be sent, the rest goes on"), 1);
  auto meeting = service.meeting(meetingId);
  // Five pieces were written and one was lost, so four arrive: a gap in the numbers does not stop
  // the pieces after it.
  EXPECT_EQ(meeting->pieces.size(), 4u);
  EXPECT_EQ(meeting->pieces.count(4), 0u);
  // Lost pieces never start a run of their own.
  int asked = service.count(ServiceCall::chunkUrls);
  uploader->kick();
  settle();
  EXPECT_EQ(service.count(ServiceCall::chunkUrls), asked);

  uploader->finishRecording();
  settle();
  auto finish = service.requests(ServiceCall::finish);
  ASSERT_EQ(finish.size(), 1u);
  // The body appears only when a piece is lost. Without allowMissing the service could answer the
  // finish by asking for piece 4, which can no longer be sent.
  EXPECT_EQ(nlohmann::json::parse(finish[0].body), (nlohmann::json{{"allowMissing", true}}));
  EXPECT_EQ(uploader->state(), State::done());
}

TEST_F(UploaderTest, APieceHandedOverAgainAfterItWasLostIsSent) {
  service.script(ServiceCall::chunkUrls, Fault{.hold = true});
  auto uploader = makeUploader();
  addPieces(*uploader, 1, 1);
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::chunkUrls));
  // Handing over piece 3 makes the loop look for each number up to 3, so piece 2 is marked as lost
  // although it was never handed over.
  addPieces(*uploader, 3, 3);  // piece 2 comes late, after the loop has looked for it
  service.releaseAll();
  settle();
  EXPECT_EQ(countLines("Upload: piece 2 is missing on this computer"), 1);
  addPieces(*uploader, 2, 2);
  uploader->finishRecording();
  settle();
  expectServiceHolds(3);
  auto finish = service.requests(ServiceCall::finish);
  ASSERT_EQ(finish.size(), 1u);
  // An empty body shows that the late piece 2 is no longer marked as lost; otherwise the finish
  // would carry allowMissing.
  EXPECT_EQ(finish[0].body, "");
}

TEST_F(UploaderTest, TheServiceMissingOnlyALostPieceEndsTheUploadAtOnce) {
  // The service misses just the piece that is lost here. Sending again cannot help, so one report
  // ends the upload instead of the six allowed when the piece still exists.
  service.script(ServiceCall::finish,
                 Fault{.status = 409, .body = R"({"code":"missing_chunks","missing":[2]})"});
  service.script(ServiceCall::chunkUrls, Fault{.hold = true});
  auto uploader = makeUploader();
  addPieces(*uploader, 1, 1);
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::chunkUrls));
  addPieces(*uploader, 2, 3);
  fs::remove(dir / "00000002.m4s");
  service.releaseAll();
  uploader->finishRecording();
  settle();
  EXPECT_EQ(service.count(ServiceCall::finish), 1);
  EXPECT_EQ(uploader->state(), State::failed("Part of the recording was lost; the rest is in Pindrel"));
}

TEST_F(UploaderTest, APieceThatCannotBeSavedIsLoggedAndCountsAsWritten) {
  auto uploader = makeUploader();
  // With the folder gone the write fails. The piece still counts as written, so the loop looks for
  // it, finds no file and reports the gap instead of passing over it.
  fs::remove_all(dir);
  addPieces(*uploader, 1, 1);
  settle();
  EXPECT_EQ(uploader->writtenCount(), 1);
  EXPECT_EQ(countLines("Upload: cannot save piece 1: No such file or directory"), 1);
  EXPECT_EQ(countLines("Upload: piece 1 is missing on this computer"), 1);
}

TEST_F(UploaderTest, DiscardDropsTheUploadHereAndOnTheService) {
  // Piece 1 is kept in flight during the discard and then answered with a 500, which would
  // normally be logged and retried.
  service.script(ServiceCall::piece, Fault{.status = 500, .hold = true});
  auto uploader = makeUploader();
  uploader->startHeartbeat();
  addPieces(*uploader, 1, 3);
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::piece));
  uploader->discard();
  // Checked without settling first: the state, the folder and the key are dealt with before
  // discard returns. Only the cancel on the service comes later, and its log line is waited for.
  EXPECT_EQ(uploader->state(), State::done());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(keys.load(meetingId));
  // The piece in flight fails; its failure is not logged and the loop ends.
  service.releaseAll();
  settle();
  EXPECT_EQ(countLines("Upload: piece"), 0);
  EXPECT_EQ(service.count(ServiceCall::chunkUrls), 1);
  EXPECT_EQ(uploader->state(), State::done());  // the batch's end does not revive it
  ASSERT_TRUE(waitForLine("Cancel extra meeting m-1: HTTP 200"));
  EXPECT_TRUE(service.meeting(meetingId)->discarded);
  EXPECT_TRUE(hooks().empty());
  // Nothing more goes out: no heartbeat, no loop.
  runtime.advance(60s);
  // In 60 s a living heartbeat would have beaten three times, and a retry after the 500 would have
  // come after 1 s.
  EXPECT_EQ(service.count(ServiceCall::heartbeat), 0);
  EXPECT_EQ(service.count(ServiceCall::chunkUrls), 1);
}

// cancel needs no uploader: it takes the target and the key directly. The target that is not an
// address must neither throw nor leave a log line, so m-2 is the only meeting in the log.
TEST_F(UploaderTest, CancelOfAMeetingNoRecordingUsesOnlyLogs) {
  auto other = service.addMeeting("m-2");
  Uploader::cancel(services, {service.baseAddress(), "m-2", true}, other.recordingKey);
  Uploader::cancel(services, {"not an address", "m-3", true}, "k");
  ASSERT_TRUE(waitForLine("Cancel extra meeting m-2: HTTP 200"));
  EXPECT_TRUE(service.meeting("m-2")->discarded);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Cancel extra meeting m-2: HTTP 200"}));
}

// A request the HTTP layer refuses to make is refused at every try: it fails the upload at once
// (which, once the recording ended, calls the hook that rebuilds the local copy) instead of being
// retried every 30 s for ever.
TEST_F(UploaderTest, ARequestTheHttpLayerRefusesFailsTheUploadForGood) {
  struct Case {
    const char* name;
    std::string key;
    std::string server;
  };
  // A line break inside a header value would begin a new header line, and a space is not allowed
  // in a host name. Neither request can be built, so waiting cannot cure them.
  const Case cases[] = {
      {"a key with a line break", key + "\r\nX-Forged: 1", target.server},
      {"a server that is not an address", key, "https://exa mple"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The hook's record is shared with the code that calls the hook, so it is emptied under its
      // lock.
      std::lock_guard lock(hookMutex);
      hookCalls.clear();
    }
    service.clearRecord();
    common::UploadTarget bad = target;
    bad.server = c.server;
    // Created directly with the bad values, so the fixture's own target and key stay unchanged for
    // the next case.
    auto uploader = Uploader::create(services, bad, c.key, dir);
    addPieces(*uploader, 1, 2);
    settle();
    // While the recording goes on: failed, and later pieces try nothing more.
    EXPECT_EQ(uploader->state(), State::failed(upload::unsendableText()));
    EXPECT_TRUE(hooks().empty());
    addPieces(*uploader, 3, 3);
    // Ten times the longest pause. The single line counted below shows that neither time nor piece
    // 3 led to another try, unlike a refusal by the service, where a new piece does.
    runtime.advance(300s);
    EXPECT_EQ(countLines("Upload: network error -1000"), 1) << ::testing::PrintToString(lines());
    EXPECT_EQ(service.requests().size(), 0u);
    EXPECT_TRUE(fs::exists(dir / "00000003.m4s"));  // nothing the service lacks is deleted
    fs::remove_all(dir);

    // Once the recording has ended, the failure calls the hook that rebuilds the local copy (a
    // recording whose upload failed before its end calls it itself).
    auto finished = Uploader::create(services, bad, c.key, dir);
    // No piece was handed over to this second uploader, so here the finish itself is the request
    // that cannot be made.
    finished->finishRecording();
    runtime.advance(300s);
    EXPECT_EQ(finished->state(), State::failed(upload::unsendableText()));
    EXPECT_EQ(hooks(), (std::vector<HookCall>{{recordingDir, false}}));
    EXPECT_EQ(service.requests().size(), 0u);
    fs::remove_all(dir);
    // Flushing first keeps late lines of this case from landing in the next one's log, where
    // exactly one error line is expected.
    log.flush();
    fs::remove(logFile);
  }
}

TEST_F(UploaderTest, AKeyTheKeychainDoesNotKeepFailsTheCreationAndMakesNoFolder) {
  keychain.refuseSaves(true);
  // The upload must fail as a whole: a folder left behind without its key would be listed by
  // pendingDirs at the next launch, with nothing to authorize its sending.
  EXPECT_THROW(makeUploader(), Uploader::KeyNotStored);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(Uploader::pendingDirs().empty());
}

TEST_F(UploaderTest, PiecesOfABatchUnderWayWhenTheUploadIsDiscardedAreNotCalledMissing) {
  auto uploader = makeUploader();
  service.script(ServiceCall::chunkUrls, Fault{.hold = true});
  addPieces(*uploader, 1, 3);
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::chunkUrls));
  // The discard removes the files of the batch whose addresses are still being asked for. When the
  // reply arrives, the loop has to see the discard before it looks for the files, or it would
  // report three missing pieces.
  uploader->discard();
  service.release(ServiceCall::chunkUrls);
  settle();
  ASSERT_TRUE(waitForLine("Cancel extra meeting m-1: HTTP 200"));
  EXPECT_EQ(countLines("Upload: piece"), 0) << ::testing::PrintToString(lines());
  EXPECT_EQ(service.count(ServiceCall::piece), 0);
}

// Quitting does not wait for the backlog: the runtime's shutdown ends the exchange in flight and
// the loop, and the folder keeps the rest for the resume at the next launch.
TEST_F(UploaderTest, ShutdownEndsTheUploadInFlightAndLeavesTheRestForTheNextLaunch) {
  auto uploader = makeUploader();
  // times = 0 holds each piece, not just the first, so none of the 20 can be completed before the
  // shutdown.
  service.script(ServiceCall::piece, Fault{.hold = true, .times = 0});
  addPieces(*uploader, 1, 20);
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::piece));

  runtime.shutdown();  // would wait until the held piece is let go, and then for 19 more

  EXPECT_EQ(service.count(ServiceCall::piece), 1);
  EXPECT_EQ(countLines("Upload: stopped as the app quits — the rest is sent at the next launch"), 1);
  // The exchange was cut by the app itself, so it must not be logged or shown as a lost
  // connection: the state stays at sending.
  EXPECT_EQ(countLines("Upload: network error"), 0);
  EXPECT_EQ(uploader->state(), State::sending());
  // The piece in flight counts as unsent too, since its reply never came. With the folder and the
  // key kept, all 20 can be sent later.
  EXPECT_EQ(uploader->unsentCount(), 20);
  EXPECT_EQ(Uploader::pendingDirs(), std::vector<fs::path>{dir});
  EXPECT_TRUE(keys.load(meetingId));
  // Lets go of the exchange that is still held on the service side.
  service.releaseAll();
}

TEST_F(UploaderTest, MeetingIdsStayOnePathSegment) {
  // Put unescaped into /api/desktop/recordings/ID/chunk-urls, this id would climb out of
  // recordings and lead to /api/desktop/devices/me.
  target.meetingId = "../devices/me";
  auto uploader = makeUploader();
  addPieces(*uploader, 1, 1);
  settle();
  auto seen = service.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].call, ServiceCall::chunkUrls);
  // The double reads the whole id back from a single path segment, so its slashes must have been
  // escaped on the way.
  EXPECT_EQ(seen[0].meetingId, "../devices/me");
  EXPECT_EQ(service.count(ServiceCall::deviceMe), 0);
}

}  // namespace
}  // namespace pindrel::service
