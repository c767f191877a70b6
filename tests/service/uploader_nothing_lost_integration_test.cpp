// A whole recording through a bad network and a misbehaving service, on virtual time: every
// piece reaches the service exactly as it was made.

#include "service/uploader.h"

#include "service/uploader_fixture.h"

namespace pindrel::service {
namespace {

using NothingLostTest = UploaderFixture;

TEST_F(NothingLostTest, FortyPiecesArriveThroughOutagesErrorsCutRepliesAndMissingPieces) {
  constexpr std::int64_t kPieces = 40;
  constexpr auto kPieceEvery = 6s;
  auto uploader = makeUploader();
  uploader->startHeartbeat();

  // The recording side: a piece every 6 s from a queue of its own.
  auto producer = runtime.makeQueue("producer");
  std::function<void(std::int64_t)> produce = [&](std::int64_t n) {
    std::string bytes = pieceBytes(n, 20'000 + static_cast<std::size_t>(n) * 37);
    uploader->add(n, asSpan(bytes));
    if (n < kPieces) producer->asyncAfter(kPieceEvery, [&produce, n] { produce(n + 1); });
  };
  producer->async([&] { produce(1); });

  runtime.advance(30s);
  service.stopListening();  // refused connections
  runtime.advance(50s);
  EXPECT_EQ(uploader->state(), State::offline());
  service.startListening();
  runtime.advance(40s);
  EXPECT_EQ(uploader->state(), State::sending());
  EXPECT_EQ(countLines("Upload: back online, sending the saved pieces"), 1);

  service.script(ServiceCall::chunkUrls, Fault{.status = 503, .times = 6});
  service.script(ServiceCall::piece, Fault{.status = 503, .times = 4});
  runtime.advance(200s);  // ten failures in a row: the pauses add up to 163 s
  EXPECT_EQ(countLines("Upload: Pindrel answers again, sending the rest"), 1);
  ASSERT_EQ(uploader->writtenCount(), kPieces);  // the last piece was made at 234 s

  service.script(ServiceCall::piece, Fault{.cutAfterHeaders = true, .times = 5});
  service.script(ServiceCall::chunkUrls, Fault{.cutAfterHeaders = true, .times = 2});
  for (int i = 0; i < 100 && uploader->unsentCount() > 0; ++i) runtime.advance(10s);
  ASSERT_EQ(uploader->unsentCount(), 0);

  // The service has lost two pieces, which it reports at the finish.
  service.losePiece(meetingId, 7);
  service.losePiece(meetingId, 23);
  uploader->finishRecording();
  runtime.advance(300s);

  EXPECT_EQ(uploader->state(), State::done());
  EXPECT_EQ(countLines("Upload: server is missing pieces [7, 23] — sending them again"), 1);
  auto meeting = service.meeting(meetingId);
  ASSERT_TRUE(meeting);
  EXPECT_TRUE(meeting->finished);
  EXPECT_FALSE(meeting->finishedWithAllowMissing.value_or(true));
  ASSERT_EQ(static_cast<std::int64_t>(meeting->pieces.size()), kPieces);
  for (std::int64_t n = 1; n <= kPieces; ++n) {
    EXPECT_EQ(meeting->pieces[static_cast<int>(n)],
              pieceBytes(n, 20'000 + static_cast<std::size_t>(n) * 37))
        << "piece " << n;
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(keys.load(meetingId));
  EXPECT_EQ(hooks(), (std::vector<HookCall>{{recordingDir, true}}));
  // Each trouble was seen, and each recovery logged.
  EXPECT_GE(countLines("Upload: no connection — saving on this computer, will send later"), 1);
  EXPECT_EQ(countLines("Upload: back online, sending the saved pieces"), 2);
  producer.reset();
}

}  // namespace
}  // namespace pindrel::service
