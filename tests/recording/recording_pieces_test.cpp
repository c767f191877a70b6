#include "recording/recording_pieces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_upload_link.h"
#include "support/temp_home.h"

namespace pindrel::recording {
namespace {

namespace fs = std::filesystem;
using pindrel::testing::FakeUploadLink;
using pindrel::testing::TempHome;

std::vector<std::uint8_t> piece(std::int64_t n) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(100 + n), static_cast<std::uint8_t>(n));
}

std::vector<std::int64_t> upTo(std::int64_t last) {
  std::vector<std::int64_t> out;
  for (std::int64_t n = 1; n <= last; ++n) out.push_back(n);
  return out;
}

TEST(UploadStreamTest, LateUploadReadsFromWhatStillHoldsThePieces) {
  struct Case {
    bool video, spare, released;
    UploadStream expected;
  };
  const Case cases[] = {
      {true, false, false, UploadStream::main},
      {true, true, false, UploadStream::main},
      {false, true, false, UploadStream::spare},
      {false, false, false, UploadStream::main},  // the pieces carry video then
      {true, true, true, UploadStream::spare},
      {false, true, true, UploadStream::spare},
      {true, false, true, UploadStream::none},
      {false, false, true, UploadStream::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseUploadStream(c.video, c.spare, c.released), c.expected)
        << c.video << c.spare << c.released;
  }
}

class RecordingPiecesTest : public ::testing::Test {
 protected:
  TempHome home;
  fs::path live = home.root() / "live.mp4";
  fs::path spare = home.root() / "live-audio.mp4";
  std::shared_ptr<FakeUploadLink> link = std::make_shared<FakeUploadLink>();
  RecordingPieces::LinkFactory factory() {
    return [this] { return link; };
  }
};

TEST_F(RecordingPiecesTest, UploadFromTheStartGetsEveryPieceAfterItIsOnDisk) {
  RecordingPieces pieces(live, std::nullopt, link);
  for (std::int64_t n = 1; n <= 3; ++n) pieces.gotSegment(n, piece(n));
  EXPECT_EQ(link->numbers(), upTo(3));
  EXPECT_EQ(fs::file_size(live), 101u + 102u + 103u);
  EXPECT_TRUE(std::holds_alternative<RecordingPieces::Refusal>(pieces.attach(true, factory())));
}

TEST_F(RecordingPiecesTest, LateUploadAfterTwelvePiecesWhileTheWriterGoesOnMissesNoneAndRepeatsNone) {
  RecordingPieces pieces(live, std::nullopt, nullptr);
  constexpr std::int64_t kLast = 400;
  std::atomic<std::int64_t> emitted{0};
  std::thread writer([&] {
    for (std::int64_t n = 1; n <= kLast; ++n) {
      pieces.gotSegment(n, piece(n % 200));
      emitted = n;
      if (n < 12) std::this_thread::yield();
    }
  });
  while (emitted < 12) std::this_thread::yield();
  auto result = pieces.attach(true, factory());
  writer.join();
  ASSERT_TRUE(std::holds_alternative<RecordingPieces::Attached>(result));
  const auto& attached = std::get<RecordingPieces::Attached>(result);
  EXPECT_GE(attached.recorded, 12u);
  EXPECT_FALSE(attached.finished);
  EXPECT_EQ(link->numbers(), upTo(kLast));
  for (const auto& [n, bytes] : link->pieces()) ASSERT_EQ(bytes, piece(n % 200)) << n;
}

TEST_F(RecordingPiecesTest, SoundOnlyMeetingIsFedFromTheSpareFromItsFirstPiece) {
  RecordingPieces pieces(live, spare, nullptr);
  for (std::int64_t n = 1; n <= 12; ++n) {
    pieces.gotSegment(n, piece(n));
    pieces.gotAudioSegment(n, piece(n + 50));
  }
  auto result = pieces.attach(false, factory());
  ASSERT_TRUE(std::holds_alternative<RecordingPieces::Attached>(result));
  EXPECT_EQ(std::get<RecordingPieces::Attached>(result).stream, UploadStream::spare);
  pieces.gotSegment(13, piece(13));
  pieces.gotAudioSegment(13, piece(63));
  EXPECT_EQ(link->numbers(), upTo(13));
  for (const auto& [n, bytes] : link->pieces()) EXPECT_EQ(bytes, piece(n + 50));
  EXPECT_TRUE(pieces.uploadFromSpare());
  EXPECT_EQ(pieces.mainPieces().size(), 13u);  // the main file still grows
}

TEST_F(RecordingPiecesTest, PieceThatNeverReachedTheFileWholeIsNotReplayed) {
  RecordingPieces pieces(home.root() / "missing" / "live.mp4", std::nullopt, nullptr);
  pieces.gotSegment(1, piece(1));
  pieces.gotSegment(2, piece(2));
  auto result = pieces.attach(true, factory());
  ASSERT_TRUE(std::holds_alternative<RecordingPieces::Attached>(result));
  EXPECT_EQ(std::get<RecordingPieces::Attached>(result).recorded, 2u);
  EXPECT_TRUE(link->numbers().empty());
  // Later pieces still reach the upload, from memory.
  pieces.gotSegment(3, piece(3));
  EXPECT_EQ(link->numbers(), std::vector<std::int64_t>{3});
}

TEST_F(RecordingPiecesTest, AfterFinishingTheLateUploadReplaysTheSpareOrIsRefused) {
  {
    RecordingPieces pieces(live, spare, nullptr);
    for (std::int64_t n = 1; n <= 4; ++n) {
      pieces.gotSegment(n, piece(n));
      pieces.gotAudioSegment(n, piece(n + 50));
    }
    pieces.markFinished();
    pieces.releaseMain();
    fs::remove(live);  // moved into the local copy
    auto result = pieces.attach(true, factory());
    ASSERT_TRUE(std::holds_alternative<RecordingPieces::Attached>(result));
    const auto& attached = std::get<RecordingPieces::Attached>(result);
    EXPECT_TRUE(attached.finished);
    EXPECT_EQ(attached.stream, UploadStream::spare);
    EXPECT_EQ(link->numbers(), upTo(4));
    EXPECT_EQ(link->pieces()[0].second, piece(51));
  }
  RecordingPieces alone(home.root() / "b.mp4", std::nullopt, nullptr);
  alone.gotSegment(1, piece(1));
  alone.markFinished();
  alone.releaseMain();
  auto refused = alone.attach(true, [] { return std::make_shared<FakeUploadLink>(); });
  ASSERT_TRUE(std::holds_alternative<RecordingPieces::Refusal>(refused));
  EXPECT_EQ(std::get<RecordingPieces::Refusal>(refused), RecordingPieces::Refusal::noPieces);
}

TEST_F(RecordingPiecesTest, DiscardedRefusesAndAFailedCreationChangesNothing) {
  RecordingPieces pieces(live, std::nullopt, nullptr);
  pieces.gotSegment(1, piece(1));
  EXPECT_THROW(pieces.attach(true, []() -> std::shared_ptr<UploadLink> {
    throw std::runtime_error("cannot make the upload folder");
  }),
               std::runtime_error);
  EXPECT_EQ(pieces.upload(), nullptr);
  auto first = pieces.attach(true, factory());
  EXPECT_TRUE(std::holds_alternative<RecordingPieces::Attached>(first));
  auto second = pieces.attach(true, factory());
  EXPECT_EQ(std::get<RecordingPieces::Refusal>(second), RecordingPieces::Refusal::hasUpload);

  RecordingPieces deleted(home.root() / "c.mp4", std::nullopt, nullptr);
  EXPECT_EQ(deleted.markDiscarded(), nullptr);
  EXPECT_EQ(std::get<RecordingPieces::Refusal>(deleted.attach(true, factory())),
            RecordingPieces::Refusal::discarded);
}

}  // namespace
}  // namespace pindrel::recording
