/*
 * Checks that recorded pieces reach both the live file and an upload, whether the upload is there
 * from the start or is attached while recording goes on or after it has ended. A late upload first
 * gets the earlier pieces replayed from a file, then the new ones, with no gap and no repeat. The
 * tests hand in numbered pieces, drain the queue and compare what a fake link received. Others
 * hold the making of the link or its replay to show that the writer is not blocked, or delete the
 * recording while its link is being made.
 */
#include "recording/recording_pieces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/runtime/virtual_time.h"
#include "support/fake_upload_link.h"
#include "support/temp_home.h"

namespace pindrel::recording {
namespace {

namespace fs = std::filesystem;
using pindrel::testing::FakeUploadLink;
using pindrel::testing::TempHome;

// Size and content both follow from the number, so a swapped or torn piece shows: piece(3) is 103
// bytes of value 3. The fill is a single byte, so numbers from 256 on would repeat earlier fills.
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
  // While the main file is held it serves a video upload, and a sound-only one takes the spare if
  // there is one. Once the main file is released the spare is all that is left, for either kind,
  // and with no spare there is nothing to send.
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
  platform::VirtualRuntime time;  // first member: destroyed last
  TempHome home;
  fs::path live = home.root() / "live.mp4";
  fs::path spare = home.root() / "live-audio.mp4";
  std::shared_ptr<FakeUploadLink> link = std::make_shared<FakeUploadLink>();
  RecordingPieces::LinkFactory factory() {
    // Hands out the same link at every call, so a test can look at what arrived through `link`.
    return [this] { return link; };
  }
};

TEST_F(RecordingPiecesTest, UploadFromTheStartGetsEveryPieceAfterItIsOnDisk) {
  RecordingPieces pieces(time, live, std::nullopt, link);
  for (std::int64_t n = 1; n <= 3; ++n) pieces.gotSegment(n, piece(n));
  // Pieces are passed on in the background; the file and the link can be compared once the queue
  // is empty.
  pieces.drain();
  EXPECT_EQ(link->numbers(), upTo(3));
  EXPECT_EQ(fs::file_size(live), 101u + 102u + 103u);
  // An upload was given at construction, so a second one is refused.
  EXPECT_TRUE(std::holds_alternative<RecordingPieces::Refusal>(pieces.attach(true, factory())));
}

TEST_F(RecordingPiecesTest, LateUploadAfterTwelvePiecesWhileTheWriterGoesOnMissesNoneAndRepeatsNone) {
  RecordingPieces pieces(time, live, std::nullopt, nullptr);
  constexpr std::int64_t kLast = 400;
  std::atomic<std::int64_t> emitted{0};
  std::thread writer([&] {
    for (std::int64_t n = 1; n <= kLast; ++n) {
      pieces.gotSegment(n, piece(n % 200));
      // Raised after the hand-in, so a reader that sees 12 knows twelve pieces are in. That is why
      // `recorded` can be checked against 12 below.
      emitted = n;
      // Gives way during the first pieces alone; from the twelfth on the writer runs at full
      // speed, to overlap with attach().
      if (n < 12) std::this_thread::yield();
    }
  });
  while (emitted < 12) std::this_thread::yield();
  auto result = pieces.attach(true, factory());
  writer.join();
  // Comes after the join: pieces handed in after a drain would not be covered by it.
  pieces.drain();
  ASSERT_TRUE(std::holds_alternative<RecordingPieces::Attached>(result));
  const auto& attached = std::get<RecordingPieces::Attached>(result);
  EXPECT_GE(attached.recorded, 12u);
  EXPECT_FALSE(attached.finished);
  EXPECT_EQ(link->numbers(), upTo(kLast));
  // The writer used n % 200 to keep the fill within a byte, so pieces 200 and 400 are both
  // piece(0), 100 bytes of zero.
  for (const auto& [n, bytes] : link->pieces()) ASSERT_EQ(bytes, piece(n % 200)) << n;
}

TEST_F(RecordingPiecesTest, SoundOnlyMeetingIsFedFromTheSpareFromItsFirstPiece) {
  RecordingPieces pieces(time, live, spare, nullptr);
  for (std::int64_t n = 1; n <= 12; ++n) {
    pieces.gotSegment(n, piece(n));
    // The spare's pieces are shifted by 50, so the content tells which stream the upload was fed
    // from: number 1 holds 51s from the spare and 1s from the main file.
    pieces.gotAudioSegment(n, piece(n + 50));
  }
  auto result = pieces.attach(false, factory());
  ASSERT_TRUE(std::holds_alternative<RecordingPieces::Attached>(result));
  EXPECT_EQ(std::get<RecordingPieces::Attached>(result).stream, UploadStream::spare);
  pieces.gotSegment(13, piece(13));
  pieces.gotAudioSegment(13, piece(63));
  pieces.drain();
  EXPECT_EQ(link->numbers(), upTo(13));
  for (const auto& [n, bytes] : link->pieces()) EXPECT_EQ(bytes, piece(n + 50));
  EXPECT_TRUE(pieces.uploadFromSpare());
  EXPECT_EQ(pieces.mainPieces().size(), 13u);  // the main file still grows
}

TEST_F(RecordingPiecesTest, PieceThatNeverReachedTheFileWholeIsNotReplayed) {
  // The folder does not exist, so the live file never opens and its pieces are counted without an
  // offset to replay them from.
  RecordingPieces pieces(time, home.root() / "missing" / "live.mp4", std::nullopt, nullptr);
  pieces.gotSegment(1, piece(1));
  pieces.gotSegment(2, piece(2));
  auto result = pieces.attach(true, factory());
  ASSERT_TRUE(std::holds_alternative<RecordingPieces::Attached>(result));
  // Counts what was recorded, not what could be replayed: 2 here, while the link got nothing.
  EXPECT_EQ(std::get<RecordingPieces::Attached>(result).recorded, 2u);
  EXPECT_TRUE(link->numbers().empty());
  // Later pieces still reach the upload, from memory.
  pieces.gotSegment(3, piece(3));
  pieces.drain();
  EXPECT_EQ(link->numbers(), std::vector<std::int64_t>{3});
}

TEST_F(RecordingPiecesTest, AfterFinishingTheLateUploadReplaysTheSpareOrIsRefused) {
  {
    RecordingPieces pieces(time, live, spare, nullptr);
    for (std::int64_t n = 1; n <= 4; ++n) {
      pieces.gotSegment(n, piece(n));
      pieces.gotAudioSegment(n, piece(n + 50));
    }
    pieces.markFinished();
    // From here on the main file is no longer read, which is what allows it to be removed before
    // the late upload is attached.
    pieces.releaseMain();
    fs::remove(live);  // moved into the local copy
    auto result = pieces.attach(true, factory());
    ASSERT_TRUE(std::holds_alternative<RecordingPieces::Attached>(result));
    const auto& attached = std::get<RecordingPieces::Attached>(result);
    EXPECT_TRUE(attached.finished);
    EXPECT_EQ(link->finishes(), 1) << "told at once that no piece comes";
    EXPECT_EQ(link->heartbeats(), 0);
    EXPECT_EQ(attached.stream, UploadStream::spare);
    EXPECT_EQ(link->numbers(), upTo(4));
    // The first piece of the spare, 1 + 50, although the upload asked for video: the main stream
    // is gone by then.
    EXPECT_EQ(link->pieces()[0].second, piece(51));
  }
  RecordingPieces alone(time, home.root() / "b.mp4", std::nullopt, nullptr);
  alone.gotSegment(1, piece(1));
  alone.markFinished();
  alone.releaseMain();
  auto refused = alone.attach(true, [] { return std::make_shared<FakeUploadLink>(); });
  ASSERT_TRUE(std::holds_alternative<RecordingPieces::Refusal>(refused));
  EXPECT_EQ(std::get<RecordingPieces::Refusal>(refused), RecordingPieces::Refusal::noPieces);
}

TEST_F(RecordingPiecesTest, DiscardedRefusesAndAFailedCreationChangesNothing) {
  RecordingPieces pieces(time, live, std::nullopt, nullptr);
  pieces.gotSegment(1, piece(1));
  EXPECT_THROW(pieces.attach(true, []() -> std::shared_ptr<UploadLink> {
    throw std::runtime_error("cannot make the upload folder");
  }),
               std::runtime_error);
  // The failed attempt leaves no upload and no claim to one behind, or the next attach() would be
  // refused with hasUpload.
  EXPECT_EQ(pieces.upload(), nullptr);
  auto first = pieces.attach(true, factory());
  EXPECT_TRUE(std::holds_alternative<RecordingPieces::Attached>(first));
  auto second = pieces.attach(true, factory());
  EXPECT_EQ(std::get<RecordingPieces::Refusal>(second), RecordingPieces::Refusal::hasUpload);

  RecordingPieces deleted(time, home.root() / "c.mp4", std::nullopt, nullptr);
  EXPECT_FALSE(deleted.isDiscarded());
  EXPECT_EQ(deleted.markDiscarded(), nullptr);
  EXPECT_TRUE(deleted.isDiscarded());
  EXPECT_EQ(std::get<RecordingPieces::Refusal>(deleted.attach(true, factory())),
            RecordingPieces::Refusal::discarded);
}

// An upload whose add() waits on the test: the first replayed piece is held until the test lets
// it go, as a slow disk or a full upload folder would hold it.
class HeldLink final : public UploadLink {
 public:
  explicit HeldLink(std::shared_ptr<FakeUploadLink> inner) : inner_(std::move(inner)) {}
  // Once released_ is set it stays set, so later pieces pass straight through and just the first
  // one is held. The lock is given up before the inner link is called.
  void add(std::int64_t number, std::span<const std::uint8_t> data) override {
    {
      std::unique_lock guard(lock_);
      reached_ = true;
      changed_.notify_all();
      // Let go by the test; the bound only ends the hold of a writer that was held back.
      changed_.wait_for(guard, std::chrono::seconds(120), [&] { return released_; });
    }
    inner_->add(number, data);
  }
  void kick() override {}
  void startHeartbeat() override { inner_->startHeartbeat(); }
  void finishRecording() override { inner_->finishRecording(); }
  void discard() override { inner_->discard(); }
  void syncWithServer() override {}
  void setOnStoppedOnSite(std::function<void()>) override {}
  UploadState state() const override { return inner_->state(); }
  std::int64_t writtenCount() const override { return inner_->writtenCount(); }
  std::int64_t unsentCount() const override { return 0; }

  bool waitUntilReached() {
    std::unique_lock guard(lock_);
    // Gives false after a minute, so a replay that never starts fails the test instead of hanging
    // it.
    return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return reached_; });
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<FakeUploadLink> inner_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

// The encoder's side: hands in pieces on a thread of its own. Joined when it goes, so keep it
// alive past whatever might hold it back.
class Encoder {
 public:
  Encoder(RecordingPieces& pieces, std::int64_t from, std::int64_t to)
      : thread_([this, &pieces, from, to] {
          for (std::int64_t n = from; n <= to; ++n) pieces.gotSegment(n, piece(n));
          // Reached when the last gotSegment() has returned, so one blocked hand-in is enough to
          // keep the future from becoming ready.
          done_.set_value();
        }) {}
  ~Encoder() { thread_.join(); }
  // Whether every hand-in returned within a bound that only a held-back writer blows: one held
  // is let go only after this answer, however loaded the machine.
  bool wentOnWithoutWaiting() {
    // The 60 seconds end well before the 120 for which HeldLink holds a piece, so a writer stuck
    // behind the replay is still stuck when this gives up and returns false.
    return finished_.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }

 private:
  std::promise<void> done_;
  std::future<void> finished_ = done_.get_future();
  // Declared last, because the thread starts as soon as it is built and uses the promise above.
  std::thread thread_;
};

TEST_F(RecordingPiecesTest, NeitherMakingTheLateUploadNorItsReplayHoldsBackTheWriter) {
  RecordingPieces pieces(time, live, std::nullopt, nullptr);
  for (std::int64_t n = 1; n <= 12; ++n) pieces.gotSegment(n, piece(n));
  pieces.drain();

  // The making of the upload (the keychain, which may wait on the user) goes on while the writer
  // hands in pieces 13 to 40; then the replay of piece 1 is held while it hands in 41 to 80.
  auto held = std::make_shared<HeldLink>(link);
  // Both encoders are declared after `pieces`, so they are destroyed, and their threads joined,
  // before the object they write to.
  std::optional<Encoder> whileMaking;
  std::optional<Encoder> whileReplaying;
  bool wentOnWhileMaking = false;
  std::thread attaching([&] {
    pieces.attach(true, [&]() -> std::shared_ptr<UploadLink> {
      // Runs inside attach(), and waits there for pieces 13 to 40. If attach() held the writer's
      // lock while it makes the link, these hand-ins could not return and the answer would be
      // false.
      whileMaking.emplace(pieces, 13, 40);
      wentOnWhileMaking = whileMaking->wentOnWithoutWaiting();
      return held;
    });
  });
  ASSERT_TRUE(held->waitUntilReached()) << "the replay began";
  whileReplaying.emplace(pieces, 41, 80);
  bool wentOnWhileReplaying = whileReplaying->wentOnWithoutWaiting();
  // attach() is still inside the held add(), so joining its thread before this would wait for the
  // hold to run out.
  held->release();
  attaching.join();
  pieces.drain();

  EXPECT_TRUE(wentOnWhileMaking);
  EXPECT_TRUE(wentOnWhileReplaying);
  // Earlier pieces first, no gap, no repeat, and every piece whole in the file.
  EXPECT_EQ(link->numbers(), upTo(80));
  for (const auto& [n, bytes] : link->pieces()) ASSERT_EQ(bytes, piece(n)) << n;
  EXPECT_EQ(link->heartbeats(), 1);
  std::uintmax_t size = 0;
  for (std::int64_t n = 1; n <= 80; ++n) size += piece(n).size();
  // 80 pieces of 100 + n bytes: 8000 + 3240 = 11240 in all.
  EXPECT_EQ(fs::file_size(live), size);
}

TEST_F(RecordingPiecesTest, UploadMadeForARecordingDeletedMeanwhileIsDiscardedAgain) {
  RecordingPieces pieces(time, live, std::nullopt, nullptr);
  pieces.gotSegment(1, piece(1));
  auto result = pieces.attach(true, [&]() -> std::shared_ptr<UploadLink> {
    // A second attachment while this one runs is refused; then finishing deletes the recording.
    EXPECT_EQ(std::get<RecordingPieces::Refusal>(pieces.attach(true, factory())),
              RecordingPieces::Refusal::hasUpload);
    // Returns null because the link being made is not attached yet. The caller gets nothing to
    // discard, so attach() has to do it when it comes back from the factory and finds the
    // recording deleted.
    EXPECT_EQ(pieces.markDiscarded(), nullptr);
    return link;
  });
  EXPECT_EQ(std::get<RecordingPieces::Refusal>(result), RecordingPieces::Refusal::discarded);
  // Exactly once: the link was made for nothing and is thrown away by attach() itself, which then
  // reports the refusal.
  EXPECT_EQ(link->discards(), 1);
  EXPECT_EQ(pieces.upload(), nullptr);
}

}  // namespace
}  // namespace pindrel::recording
