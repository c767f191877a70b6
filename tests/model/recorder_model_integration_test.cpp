// The real model over the real recording engine (simulated audio hardware, FFmpeg's writer and
// export), the real account and uploader against the web-service double: Start on a connected
// computer, 20 s of a call, Stop, and the done screen once the service holds every piece.

#include "model/engine_model_fixture.h"

namespace pindrel::model::testing {
namespace {

using RecorderModelIntegrationTest = EngineModelTest;

TEST_F(RecorderModelIntegrationTest, StartFromTheAppRecords20sStopsAndEveryPieceReachesTheService) {
  connect();
  model->start();
  model->startFromApp();
  ASSERT_TRUE(runUntil([&] { return model->recording() != nullptr; }));
  EXPECT_EQ(model->phase().get(), Phase::recording);
  ASSERT_TRUE(model->upload().get());
  auto* running = dynamic_cast<EngineRecording*>(model->recording().get());
  ASSERT_NE(running, nullptr);
  std::shared_ptr<recording::UploadLink> upload = running->uploader();
  ASSERT_NE(upload, nullptr);
  std::vector<pindrel::testing::DoubleMeeting> made = service.meetings();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].startedBy, "app");

  const platform::SteadyTime startedAt = time.clock().steadyNow();
  for (std::int64_t fed = 0; fed < 20 * kRate; fed += 4800) {
    feed(running->engine(), fed, startedAt);
    time.advance(100ms);
  }
  EXPECT_GE(model->seconds().get(), 19);  // published once a second

  model->stop("Stop pressed", true, 0s);
  EXPECT_EQ(model->phase().get(), Phase::finishing);
  ASSERT_TRUE(runUntil([&] { return model->phase().get() == Phase::done; }, 100ms));

  const std::optional<Saved>& saved = model->lastSaved().get();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->seconds, 20);
  ASSERT_TRUE(saved->file);
  EXPECT_TRUE(fs::exists(*saved->file));
  ASSERT_TRUE(saved->meetingURL);
  EXPECT_EQ(saved->meetingURL->text(), service.baseAddress() + "/meetings/" + made[0].id);
  EXPECT_TRUE(trace.has("notify saved-pindrel: " + saved->title + " · " + saved->meetingURL->text()) ||
              trace.has("notify saved: " + saved->title + " · 1 min · " + saved->file->filename().string()));

  // The service holds every piece the recording wrote, and the recording is finished there.
  std::optional<pindrel::testing::DoubleMeeting> held = service.meeting(made[0].id);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->finished);
  const std::int64_t written = upload->writtenCount();
  EXPECT_GE(written, 4);  // the header and three 6 s pieces at least
  for (int number = 1; number <= written; ++number) {
    EXPECT_TRUE(held->pieces.count(number)) << "piece " << number;
  }
  EXPECT_EQ(static_cast<std::int64_t>(held->pieces.size()), written);
  EXPECT_EQ(upload->state(), recording::UploadState::done());
}

}  // namespace
}  // namespace pindrel::model::testing
