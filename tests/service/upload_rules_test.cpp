/*
 * Pins down the decisions of the upload as plain functions of their arguments, without network,
 * disk or clock. Replies are first turned into errors, verdicts or piece addresses; a failure then
 * gets a reaction, and the step functions turn that into a pause, a new state and perhaps a log
 * line. Further rules choose the next batch, recover the written count from piece files and decide
 * when an upload is over. Most tests are tables whose rows sit on both sides of a limit.
 */
#include "service/upload_rules.h"

#include <gtest/gtest.h>

namespace pindrel::service::upload {
namespace {

using std::chrono::seconds;
using Kind = UploadError::Kind;

TEST(UploadRulesTest, PausesGrowToThirtySecondsAndOnlySomeAttemptsAreLogged) {
  struct Row {
    int failures;
    int pauseSeconds;
    bool logged;
  };
  // The pause is three seconds per failure up to 30, except one second after the first: 4 failures
  // give 12, and 11 would give 33 but stay at 30. The first three attempts are logged, then those
  // divisible by ten.
  const Row rows[] = {{1, 1, true},    {2, 6, true},    {3, 9, true},    {4, 12, false},
                      {5, 15, false},  {9, 27, false},  {10, 30, true},  {11, 30, false},
                      {19, 30, false}, {20, 30, true},  {30, 30, true},  {31, 30, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failures);
    EXPECT_EQ(retryPause(row.failures), seconds(row.pauseSeconds));
    EXPECT_EQ(logsAttempt(row.failures), row.logged);
  }
}

TEST(UploadRulesTest, ReplyStatusesMapToErrors) {
  struct Row {
    int status;
    const char* body;
    std::optional<UploadError> expected;
  };
  const std::string hours = "No recording hours left on your plan";
  const std::string refused = "Pindrel refused the recording";
  // Any 2xx passes whatever its body. A 403 finds its reason just when code is a string inside an
  // object; otherwise the general text is used. A 409 means already finished unless its code is
  // missing_chunks. The missing list is taken whole or not at all: [3,"7"] leaves it empty, not
  // {3}, and missingStep answers an empty list with a wait.
  const Row rows[] = {
      {200, "", std::nullopt},
      {204, "", std::nullopt},
      {299, "not json", std::nullopt},
      {401, "", UploadError{Kind::badKey}},
      {403, R"({"code":"plan_minutes_exhausted"})", UploadError{Kind::refused, {}, hours}},
      {403, R"({"code":"suspended"})", UploadError{Kind::refused, {}, refused}},
      {403, R"({"code":7})", UploadError{Kind::refused, {}, refused}},
      {403, "", UploadError{Kind::refused, {}, refused}},
      {403, R"(["plan_minutes_exhausted"])", UploadError{Kind::refused, {}, refused}},
      {409, "", UploadError{Kind::alreadyFinished}},
      {409, R"({"code":"finished"})", UploadError{Kind::alreadyFinished}},
      {409, R"({"code":"missing_chunks"})", UploadError{Kind::missing}},
      {409, R"({"code":"missing_chunks","missing":[3,7]})", UploadError{Kind::missing, {3, 7}}},
      {409, R"({"code":"missing_chunks","missing":[3,"7"]})", UploadError{Kind::missing}},
      {409, R"({"code":"missing_chunks","missing":[3.5]})", UploadError{Kind::missing}},
      {409, R"({"code":"missing_chunks","missing":"3"})", UploadError{Kind::missing}},
      {413, "", UploadError{Kind::refused, {}, "No space left in Pindrel"}},
      {302, "", UploadError::http(302)},
      {404, "", UploadError::http(404)},
      {500, "", UploadError::http(500)},
      {0, "", UploadError::http(0)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    EXPECT_EQ(statusError(row.status, row.body), row.expected);
  }
}

TEST(UploadRulesTest, HeartbeatRepliesAreReadFieldByField) {
  struct Row {
    const char* body;
    BeatVerdict expected;
  };
  // Only a JSON true counts, so "yes" and 1 are ignored. Finished is looked at before the two stop
  // fields, which lead to the same verdict. A bad field doesn't hide a good one, and an unreadable
  // reply means carry on, so a garbled answer can't stop a recording.
  const Row rows[] = {
      {R"({"finished":true,"stopped":true})", BeatVerdict::finishedOnServer},
      {R"({"finished":false,"stopped":true})", BeatVerdict::stopRequested},
      {R"({"stopRequested":true})", BeatVerdict::stopRequested},
      {R"({"finished":"yes","stopped":1})", BeatVerdict::carryOn},
      {R"({"finished":"true","stopRequested":true})", BeatVerdict::stopRequested},
      {R"({})", BeatVerdict::carryOn},
      {R"([true])", BeatVerdict::carryOn},
      {"", BeatVerdict::carryOn},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(beatVerdict(row.body), row.expected);
  }
}

TEST(UploadRulesTest, StatusReplyGivesUploadedNumbersAndFinished) {
  auto reply = parseStatusReply(R"({"uploaded":[1,2,5],"finished":true})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->uploaded, (PieceNumbers{1, 2, 5}));
  EXPECT_TRUE(reply->finished);

  // Wrongly typed fields fall back one by one: the mixed list becomes empty, and the number 1
  // doesn't count as finished. The reply as a whole is still accepted.
  reply = parseStatusReply(R"({"uploaded":[1,"2"],"finished":1})");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->uploaded.empty());
  EXPECT_FALSE(reply->finished);

  // Valid JSON that isn't an object is refused just like text that doesn't parse.
  EXPECT_FALSE(parseStatusReply("[1,2]"));
  EXPECT_FALSE(parseStatusReply("<html>"));
}

TEST(UploadRulesTest, OnlyHttpsOrLoopbackHttpAddressesMayReceiveAPiece) {
  struct Row {
    const char* address;
    bool accepted;
  };
  // With https the host doesn't matter. Plain http needs a loopback host: localhost, [::1] or an
  // address in 127.x.x.x. A prefix comparison would let 127.0.0.1.example through, which is an
  // ordinary host name, and 1270.0.0.1 isn't a loopback address either.
  const Row rows[] = {
      {"https://storage.example/bucket/1?sig=abc", true},
      {"https://127.0.0.1:9000/p", true},
      {"http://127.0.0.1:9000/p", true},
      {"http://127.1.2.3/p", true},
      {"http://localhost:8080/p", true},
      {"http://[::1]:8080/p", true},
      {"http://storage.example/p", false},
      {"http://127.0.0.1.example/p", false},
      {"http://1270.0.0.1/p", false},
      {"file:///home/user/.ssh/id_rsa", false},
      {"ftp://127.0.0.1/p", false},
      {"gopher://localhost/p", false},
      {"/relative/path", false},
      {"not an address", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(acceptablePieceAddress(row.address), row.accepted);
  }
}

TEST(UploadRulesTest, PieceAddressesKeepOnlyWellFormedPairsThatWereAskedFor) {
  // Piece 1 is asked for but gets an unusable address, 2 comes as a string and as 2.0, 4 has a
  // file address, and 9 wasn't asked for. That leaves 3 and 5.
  const PieceNumbers asked{1, 2, 3, 4, 5};
  auto pairs = parsePieceAddresses(R"({"urls":[
      {"number":5,"url":"https://s.example/5"},
      {"number":1,"url":"not an address"},
      {"number":"2","url":"https://s.example/2"},
      {"number":3,"url":"https://s.example/3"},
      {"number":3,"url":"https://s.example/3-again"},
      {"number":9,"url":"https://s.example/9"},
      {"number":4,"url":"file:///etc/passwd"},
      {"number":2.0,"url":"https://s.example/2"},
      "stray"]})",
                                   asked);
  ASSERT_TRUE(pairs);
  // The result is in number order although 5 came first in the reply, and the first address given
  // for 3 wins over the repeated one.
  EXPECT_EQ(*pairs, (std::vector<PieceAddress>{{3, "https://s.example/3"},
                                               {5, "https://s.example/5"}}));

  // JSON without a usable list gives an empty result, whereas text that doesn't parse gives no
  // result at all. Callers can tell the two apart.
  EXPECT_EQ(parsePieceAddresses(R"({"urls":{}})", asked), std::vector<PieceAddress>{});
  EXPECT_EQ(parsePieceAddresses(R"([1,2])", asked), std::vector<PieceAddress>{});
  EXPECT_EQ(parsePieceAddresses(R"({})", asked), std::vector<PieceAddress>{});
  EXPECT_FALSE(parsePieceAddresses("", asked));
  EXPECT_FALSE(parsePieceAddresses("<html>", asked));
}

TEST(UploadRulesTest, FailuresAreDescribedWithoutAddresses) {
  // Sizes are whole units of 1024 bytes, rounded down: 1,536,000 / 1024 is 1500, and 1023 bytes
  // show as 0.
  EXPECT_EQ(describe({UploadError::http(500), Failure::Piece{7, 1'536'000}}),
            "piece 7 (1500 KB) to storage: HTTP 500");
  EXPECT_EQ(describe({UploadError::http(503), Failure::Piece{1, 1023}}),
            "piece 1 (0 KB) to storage: HTTP 503");
  // Without a piece, the text starts at the cause.
  EXPECT_EQ(describe({UploadError::http(0)}), "HTTP 0");
  EXPECT_EQ(describe({TransferFailure{true, -1004, "Could not connect to the server"}}),
            "network error -1004 (Could not connect to the server)");
  // The line break in the message is written as a backslash and n, so that one failure can't
  // spread over two log lines.
  EXPECT_EQ(describe({TransferFailure{false, -1001, "timed out\nforged line"},
                      Failure::Piece{2, 4096}}),
            "piece 2 (4 KB) to storage: network error -1001 (timed out\\nforged line)");
  EXPECT_EQ(describe({OtherFailure{"no usable piece address in the reply"}}),
            "no usable piece address in the reply");
}

TEST(UploadRulesTest, OnlyTransfersWithoutNetworkAreOffline) {
  // The first member of TransferFailure decides, not the error code or the piece. An HTTP status
  // is never offline, since a server did answer.
  EXPECT_TRUE(isOffline({TransferFailure{true, -1005, "lost"}, Failure::Piece{1, 1}}));
  EXPECT_FALSE(isOffline({TransferFailure{false, -1001, "timed out"}, Failure::Piece{1, 1}}));
  EXPECT_FALSE(isOffline({UploadError::http(503)}));
  EXPECT_FALSE(isOffline({OtherFailure{"x"}}));
}

TEST(UploadRulesTest, EachFailureHasItsReaction) {
  struct Row {
    FailureCause cause;
    bool hadPending;
    Reaction expected;
  };
  // Whether pieces were pending changes the outcome for a refused key: true means it was refused
  // while sending, false at the finish. HTTP errors, lost connections and other failures are
  // passing, which means they are tried again.
  const Row rows[] = {
      {UploadError::http(500), true, Reaction::passing},
      {UploadError::http(0), false, Reaction::passing},
      {TransferFailure{true, -1004, ""}, true, Reaction::passing},
      {OtherFailure{""}, true, Reaction::passing},
      {UploadError{Kind::alreadyFinished}, true, Reaction::alreadyFinished},
      {UploadError{Kind::badKey}, true, Reaction::keyRefusedWhileSending},
      {UploadError{Kind::badKey}, false, Reaction::keyRefusedAtFinish},
      {UploadError{Kind::refused, {}, "x"}, true, Reaction::refused},
      {UploadError{Kind::missing, {4}}, false, Reaction::missingPieces},
      // A request the transfer layer will not make (bad address, a key with a line break) fails
      // the same way at every try: final, not passing.
      {TransferFailure{false, -1000, "", true}, true, Reaction::unsendable},
      {TransferFailure{false, -1000, "", true}, false, Reaction::unsendable},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reactionTo({rows[i].cause}, rows[i].hadPending), rows[i].expected);
  }
}

// The first argument is the number of failures before this one, so 0 becomes 1 and the pause is
// that of retryPause(1).
TEST(UploadRulesTest, PassingFailuresGoOfflineOrSlow) {
  // Three offline failures in a row: one "no connection" line, state offline throughout.
  auto first = passingStep(0, true, UploadState::sending());
  EXPECT_EQ(first.failures, 1);
  EXPECT_TRUE(first.logNoConnection);
  EXPECT_EQ(first.state, UploadState::offline());
  EXPECT_EQ(first.pause, seconds(1));
  auto second = passingStep(1, true, UploadState::offline());
  // The line is tied to the change into offline, not to the count, which is why it is silent here
  // but written after slow.
  EXPECT_FALSE(second.logNoConnection);
  EXPECT_EQ(second.state, UploadState::offline());
  EXPECT_EQ(second.pause, seconds(6));

  // A single failure that is not offline leaves the state; a second makes it slow.
  auto single = passingStep(0, false, UploadState::sending());
  // The state is optional: empty means keep the present one, which isn't the same as setting
  // sending again.
  EXPECT_FALSE(single.state);
  EXPECT_FALSE(single.logNoConnection);
  auto twice = passingStep(1, false, UploadState::sending());
  EXPECT_EQ(twice.state, UploadState::slow());
  // Offline after slow writes the line again.
  EXPECT_TRUE(passingStep(4, true, UploadState::slow()).logNoConnection);
}

TEST(UploadRulesTest, ACompletedBatchTellsOfTheRecoveryButKeepsDone) {
  struct Row {
    UploadState before;
    UploadState after;
    std::optional<std::string> line;
  };
  // A recovery line is written just for a state that told of trouble, offline or slow. Failed goes
  // back to sending without one. Done stays done, so a batch that completes late can't reopen a
  // finished upload.
  const Row rows[] = {
      {UploadState::sending(), UploadState::sending(), std::nullopt},
      {UploadState::offline(), UploadState::sending(),
       "Upload: back online, sending the saved pieces"},
      {UploadState::slow(), UploadState::sending(),
       "Upload: Pindrel answers again, sending the rest"},
      {UploadState::failed("x"), UploadState::sending(), std::nullopt},
      {UploadState::done(), UploadState::done(), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    auto end = batchEnd(rows[i].before);
    EXPECT_EQ(end.state, rows[i].after);
    EXPECT_EQ(end.line, rows[i].line);
  }
}

TEST(UploadRulesTest, MissingPieceRoundsEndAfterFiveOrWhenOnlyLostPiecesAreNamed) {
  struct Row {
    PieceNumbers missing;
    PieceSet lost;
    int round;
    bool giveUp;
    int pauseSeconds;
  };
  // Rounds 1 to 5 go on and round 6 gives up, whatever is missing. An empty list names nothing to
  // resend, so it waits five seconds before asking again, even if pieces were lost. {4} with 4
  // lost ends at once because nothing can be supplied; {4, 5} goes on, since 5 can still be sent.
  const Row rows[] = {
      {{3, 7}, {}, 1, false, 0},  {{3, 7}, {}, 5, false, 0}, {{3, 7}, {}, 6, true, 0},
      {{}, {}, 1, false, 5},      {{}, {4}, 2, false, 5},    {{4}, {4}, 1, true, 0},
      {{4, 5}, {4}, 1, false, 0}, {{}, {}, 6, true, 0},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    auto step = missingStep(rows[i].missing, rows[i].lost, rows[i].round);
    EXPECT_EQ(step.giveUp, rows[i].giveUp);
    EXPECT_EQ(step.pause, seconds(rows[i].pauseSeconds));
  }
}

TEST(UploadRulesTest, AnUploadEndedOnTheServiceIsDoneOnlyWhenNothingIsLacking) {
  // Both conditions have to hold: the finish was requested and the service holds what it should.
  // With either one lacking, the state is failed and the hook isn't told of success.
  auto held = endedOnServer(true, true);
  EXPECT_EQ(held.state, UploadState::done());
  EXPECT_TRUE(held.callHookWithSuccess);
  for (auto [finishRequested, holds] : {std::pair{true, false}, {false, true}, {false, false}}) {
    auto end = endedOnServer(finishRequested, holds);
    EXPECT_EQ(end.state, UploadState::failed(closedByServerText()));
    EXPECT_FALSE(end.callHookWithSuccess);
  }
}

TEST(UploadRulesTest, OnlyANewFailureAfterTheRecordingEndedCallsTheHook) {
  const auto a = UploadState::failed("a");
  EXPECT_TRUE(failureEndsUpload(UploadState::sending(), a, true));
  // A different message makes it a new failure, even if the upload had failed before. The same
  // failure again, as in the next check, must not call the hook twice.
  EXPECT_TRUE(failureEndsUpload(UploadState::failed("b"), a, true));
  EXPECT_FALSE(failureEndsUpload(a, a, true));
  EXPECT_FALSE(failureEndsUpload(UploadState::sending(), a, false));
  EXPECT_FALSE(failureEndsUpload(UploadState::sending(), UploadState::slow(), true));
}

TEST(UploadRulesTest, PendingPiecesComeInBatchesOfTenSkippingSentAndLost) {
  // The candidates are 1 to 25 in ascending order, cut at the batch size; the calls below carry on
  // with 11 to 20 and then the remaining five.
  EXPECT_EQ(pendingPieces(25, {}, {}, kBatchSize),
            (PieceNumbers{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  PieceSet first10{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  PieceSet first20 = first10;
  for (int n = 11; n <= 20; ++n) first20.insert(n);
  EXPECT_EQ(pendingPieces(25, first10, {}, kBatchSize),
            (PieceNumbers{11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  EXPECT_EQ(pendingPieces(25, first20, {}, kBatchSize), (PieceNumbers{21, 22, 23, 24, 25}));
  EXPECT_EQ(pendingPieces(5, {1, 2}, {3, 4}, kBatchSize), (PieceNumbers{5}));
  EXPECT_TRUE(pendingPieces(0, {}, {}, kBatchSize).empty());
  // Piece 9 is marked as sent but lies beyond the three written ones, and it has no effect.
  EXPECT_TRUE(pendingPieces(3, {1, 3, 9}, {2}, kBatchSize).empty());
}

TEST(UploadRulesTest, TheWrittenCountFollowsThePieceFilesButNoStrayNameFarBeyond) {
  // The largest value of the number type. pendingPieces takes 1 up to the written count as
  // existing, so a stray file with this number must not set that count.
  constexpr std::int64_t kLast = INT64_MAX;
  struct Row {
    PieceSet files;
    std::int64_t written;
  };
  // The count climbs through the sorted numbers and stops at the first gap longer than
  // kMaxMissingRun. From 1 to 2 + kMaxMissingRun exactly that many are missing, so the far piece
  // counts; with 3 it is one too many and the count stays at 1. A gap before the first piece is
  // measured from 0, and numbers below 1 are ignored.
  const Row rows[] = {
      {{}, 0},
      {{1, 2, 3}, 3},
      {{1, 2, 5}, 5},                              // pieces 3 and 4 lost here still count
      {{2, 3}, 3},                                 // piece 1 lost
      {{1, 2, 3, kLast}, 3},                       // the stray name does not count
      {{kLast}, 0},
      {{1, 2 + kMaxMissingRun}, 2 + kMaxMissingRun},  // the longest run of missing pieces
      {{1, 3 + kMaxMissingRun}, 1},                   // one more is too long
      {{1, 2, 4 + kMaxMissingRun, 5 + kMaxMissingRun}, 2},
      {{0, -5, 1}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(listText(PieceNumbers(row.files.begin(), row.files.end())));
    EXPECT_EQ(writtenFromPieceFiles(row.files), row.written);
  }
}

TEST(UploadRulesTest, ListsAreWrittenInBrackets) {
  // A space follows the comma, unlike in the compact list saved to uploaded.json, and an empty
  // list still shows its brackets.
  EXPECT_EQ(listText({3, 7}), "[3, 7]");
  EXPECT_EQ(listText({}), "[]");
  EXPECT_EQ(listText({12}), "[12]");
}

}  // namespace
}  // namespace pindrel::service::upload
