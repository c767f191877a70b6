#include "recording/live_muxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/media_sim.h"
#include "platform/runtime/virtual_time.h"
#include "common/log.h"
#include "recording/recording_clock.h"
#include "support/temp_home.h"
#include "support/test_log.h"
#include "support/tracing_runtime.h"

namespace pindrel::recording {
namespace {

using namespace std::chrono_literals;
namespace media = platform::media;
using Bytes = std::vector<std::uint8_t>;

class LiveMuxerTest : public ::testing::Test {
 protected:
  platform::VirtualRuntime time;  // first member: destroyed last
  pindrel::testing::TempHome home;
  media::SimulatedMedia media;
  RecordingClock recordingClock{time.clock()};
  Log::CaptureId capture = pindrel::testing::testLog().beginCapture();

  std::mutex mutex;
  std::vector<std::pair<int, Bytes>> pieces;

  std::unique_ptr<LiveMuxer> makeMuxer(bool video) {
    LiveMuxer::Hooks hooks;
    hooks.onSegment = [this](int number, Bytes bytes) {
      std::lock_guard lock(mutex);
      pieces.emplace_back(number, std::move(bytes));
    };
    hooks.clock = [this] { return recordingClock.now(); };
    return std::make_unique<LiveMuxer>(time, pindrel::testing::testLog(), video, std::move(hooks), media.factory());
  }

  // Times of the frames written, in ticks of 1/600 s.
  std::vector<std::int64_t> frameTimes() const {
    std::vector<std::int64_t> times;
    for (const auto& frame : media.video()) times.push_back(frame.time);
    return times;
  }

  std::string logLines() {
    pindrel::testing::testLog().flush();
    return pindrel::testing::testLog().endCapture(capture);
  }

  media::Picture picture() {
    auto buffer = pool.take();
    buffer->fillBlack();
    buffer->data()[0] = 0x7f;  // told apart from the filler's black
    return buffer;
  }
  media::PixelBufferPool pool;
};

bool isBlack(const media::Picture& picture) {
  const auto* bytes = picture->data();
  for (std::size_t i = 0; i < picture->byteCount(); i += 4096) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 0 || bytes[i + 3] != 255) return false;
  }
  return true;
}

TEST_F(LiveMuxerTest, PiecesAreNumberedFromOneWithTheInitializationSegmentFirst) {
  auto muxer = makeMuxer(false);
  media.emitSegment({'f', '2'});
  media.emitSegment({'f', '3'});
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], (std::pair<int, Bytes>{1, media::SimulatedMedia::initBytes()}));
  EXPECT_EQ(pieces[1], (std::pair<int, Bytes>{2, Bytes{'f', '2'}}));
  EXPECT_EQ(pieces[2].first, 3);
}

TEST_F(LiveMuxerTest, WithoutWindowFramesTheVideoIsBlackTwoFramesASecondFromHalfASecond) {
  auto muxer = makeMuxer(true);
  ASSERT_TRUE(media.settings()->video);
  time.advance(2200ms);
  EXPECT_EQ(frameTimes(), (std::vector<std::int64_t>{300, 600, 900, 1200}));
  for (const auto& frame : media.video()) EXPECT_TRUE(isBlack(frame.picture));
  EXPECT_EQ(media.video().front().picture, media.video().back().picture)
      << "one black frame, held and repeated";
}

TEST_F(LiveMuxerTest, AFrameNotLaterThanTheLastIsSkippedAndALaterOneWritten) {
  auto muxer = makeMuxer(true);
  auto first = picture();
  muxer->appendFrame(first, LiveMuxer::Seconds(0.2));
  muxer->appendFrame(picture(), LiveMuxer::Seconds(0.2));    // the same time
  muxer->appendFrame(picture(), LiveMuxer::Seconds(0.1));    // earlier
  auto later = picture();
  muxer->appendFrame(later, LiveMuxer::Seconds(0.25));
  time.runUntilIdle();
  auto frames = media.video();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].time, 120);
  EXPECT_EQ(frames[0].picture, first);
  EXPECT_EQ(frames[1].time, 150);
  EXPECT_EQ(frames[1].picture, later);
}

TEST_F(LiveMuxerTest, TheFillerRepeatsTheLastWindowFrameOnlyAfterItIsStale) {
  auto muxer = makeMuxer(true);
  time.advance(200ms);
  auto window = picture();
  muxer->appendFrame(window, LiveMuxer::Seconds(recordingClock.now()));
  // Firings at 0.5 and 1.0 s find the frame fresh (0.3 and 0.8 s old); at 1.5 s it is stale.
  time.advance(1400ms);
  EXPECT_EQ(frameTimes(), (std::vector<std::int64_t>{120, 900}));
  EXPECT_EQ(media.video().back().picture, window) << "the window's picture, not black";
}

TEST_F(LiveMuxerTest, TheFillerStaysQuietWhilePausedAndResumesAtTheClockTime) {
  auto muxer = makeMuxer(true);
  time.advance(600ms);  // one black frame at 0.5 s
  ASSERT_EQ(frameTimes(), (std::vector<std::int64_t>{300}));
  recordingClock.pause();
  muxer->setPaused(true);
  time.advance(3s);
  EXPECT_EQ(frameTimes(), (std::vector<std::int64_t>{300})) << "nothing while paused";
  recordingClock.resume();
  muxer->setPaused(false);
  time.advance(500ms);  // the firing at 4.0 s; the clock stood still for 3 s
  EXPECT_EQ(frameTimes(), (std::vector<std::int64_t>{300, 600}));
}

TEST_F(LiveMuxerTest, SoundGoesThroughWithItsIndexAndAnEmptyBlockChangesNothing) {
  auto muxer = makeMuxer(false);
  muxer->appendAudio(std::vector<float>(480, 0.5f), 0);
  muxer->appendAudio({}, 480);
  muxer->appendAudio(std::vector<float>(2400, 0.25f), 480);
  time.runUntilIdle();
  auto audio = media.audio();
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].firstSample, 0);
  EXPECT_EQ(audio[0].samples.size(), 480u);
  EXPECT_EQ(audio[1].firstSample, 480);
  EXPECT_EQ(audio[1].samples, std::vector<float>(2400, 0.25f));
}

TEST_F(LiveMuxerTest, WithoutVideoThereIsNoFillerAndFramesAreIgnored) {
  auto muxer = makeMuxer(false);
  EXPECT_FALSE(muxer->hasVideo());
  EXPECT_FALSE(media.settings()->video);
  muxer->appendFrame(picture(), LiveMuxer::Seconds(0.1));
  time.advance(3s);
  EXPECT_TRUE(media.video().empty());
}

TEST_F(LiveMuxerTest, AppendsAfterFinishAreIgnoredAndTheLastPieceArrivesBeforeItReturns) {
  auto muxer = makeMuxer(true);
  muxer->appendAudio(std::vector<float>(480), 0);
  muxer->finish();
  EXPECT_TRUE(media.finishCalled());
  EXPECT_EQ(media.status(), media::WriterStatus::completed);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1], (std::pair<int, Bytes>{2, media::SimulatedMedia::lastBytes()}));

  muxer->appendAudio(std::vector<float>(480), 480);
  muxer->appendFrame(picture(), LiveMuxer::Seconds(1.0));
  time.advance(3s);  // and the filler is gone
  EXPECT_EQ(media.audio().size(), 1u);
  EXPECT_TRUE(media.video().empty());
  EXPECT_EQ(logLines().find("Live file"), std::string::npos) << "nothing dropped, nothing failed";
}

TEST_F(LiveMuxerTest, WhatTheEncoderCannotTakeIsDroppedCountedAndLoggedAtFinish) {
  auto muxer = makeMuxer(true);
  media.setAudioReady(false);
  media.setVideoReady(false);
  muxer->appendAudio(std::vector<float>(480), 0);
  muxer->appendAudio(std::vector<float>(480), 480);
  muxer->appendFrame(picture(), LiveMuxer::Seconds(0.1));
  time.runUntilIdle();
  media.setAudioReady(true);
  muxer->appendAudio(std::vector<float>(480), 960);
  time.runUntilIdle();
  EXPECT_EQ(media.audio().size(), 1u);
  muxer->finish();
  EXPECT_NE(logLines().find("Live file: 3 samples dropped (encoder busy)"), std::string::npos);
}

TEST_F(LiveMuxerTest, AWriterThatFailsIsReportedOnceAndFinishLogsDropsAndTheFailure) {
  auto muxer = makeMuxer(false);
  media.setAudioReady(false);
  muxer->appendAudio(std::vector<float>(480), 0);
  time.runUntilIdle();
  media.fail({"FFmpeg", -5, "write packet", "Input/output error"});
  muxer->appendAudio(std::vector<float>(480), 480);
  muxer->appendAudio(std::vector<float>(480), 960);
  time.runUntilIdle();
  muxer->finish();
  EXPECT_FALSE(media.finishCalled()) << "a writer that is not writing is not waited for";
  auto lines = logLines();
  const std::string stopped =
      "Live file stopped: status 3, FFmpeg error -5 in write packet: Input/output error";
  auto at = lines.find(stopped);
  ASSERT_NE(at, std::string::npos) << lines;
  EXPECT_EQ(lines.find(stopped, at + 1), std::string::npos) << "logged once";
  EXPECT_NE(lines.find("Live file: 1 samples dropped (encoder busy)"), std::string::npos);
  EXPECT_NE(lines.find("Live file failed: Input/output error"), std::string::npos);
}

TEST_F(LiveMuxerTest, AWriterThatCannotStartThrowsItsError) {
  struct Case {
    std::optional<media::WriterError> error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {media::WriterError{"FFmpeg", -22, "open video encoder", "Invalid argument"},
       "FFmpeg error -22 in open video encoder: Invalid argument"},
      {std::nullopt, "Start live file failed (OSStatus -1)"},
  };
  for (const auto& c : cases) {
    media::SimulatedMedia refusing;
    refusing.failStart(c.error);
    try {
      LiveMuxer muxer(time, pindrel::testing::testLog(), true, {}, refusing.factory());
      ADD_FAILURE() << "no error for " << c.expected;
    } catch (const LiveFileError& error) {
      EXPECT_EQ(std::string(error.what()), c.expected);
    }
  }
}

TEST_F(LiveMuxerTest, AfterTheHeldPictureIsDroppedTheFillerWritesBlack) {
  auto muxer = makeMuxer(true);
  auto window = picture();
  muxer->appendFrame(window, LiveMuxer::Seconds(0.0));
  muxer->dropHeldPicture();
  time.advance(2100ms);  // stale from the firing at 1.0 s on
  auto frames = media.video();
  ASSERT_EQ(frames.size(), 4u);  // the window frame at 0, then black at 1.0, 1.5, 2.0 s
  EXPECT_EQ(frames[0].picture, window);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_TRUE(isBlack(frames[i].picture));
  EXPECT_EQ(frameTimes(), (std::vector<std::int64_t>{0, 600, 900, 1200}));
}

TEST_F(LiveMuxerTest, OnTheRealWriterTheFillerAndTheSoundMakeNumberedPlayablePieces) {
  LiveMuxer::Hooks hooks;
  hooks.onSegment = [this](int number, Bytes bytes) {
    std::lock_guard lock(mutex);
    pieces.emplace_back(number, std::move(bytes));
  };
  hooks.clock = [this] { return recordingClock.now(); };
  // Virtual time runs far ahead of the real encoder: give its inputs room for the whole run.
  auto roomy = [](media::WriterSettings settings) {
    settings.audioQueueLimit = 10s;
    settings.videoQueueLimit = 64;
    return media::makeSegmentWriter(settings);
  };
  LiveMuxer muxer(time, pindrel::testing::testLog(), true, std::move(hooks), roomy);
  // 7 s of sound in 50 ms blocks, with only the filler's black frames for video.
  for (int block = 0; block < 140; ++block) {
    muxer.appendAudio(std::vector<float>(2400, 0.1f), block * 2400);
    time.advance(50ms);
  }
  muxer.finish();
  std::lock_guard lock(mutex);
  // The initialization segment, the fragment cut at the black frame of 6.0 s, the rest.
  ASSERT_EQ(pieces.size(), 3u);
  for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].first, static_cast<int>(i) + 1);
  EXPECT_EQ(std::string(pieces[0].second.begin() + 4, pieces[0].second.begin() + 8), "ftyp");
  EXPECT_EQ(std::string(pieces[1].second.begin() + 4, pieces[1].second.begin() + 8), "moof");
  EXPECT_EQ(logLines().find("Live file"), std::string::npos);
}

TEST(LiveAppendWakes, WhenTheEncoderMayWorkOrAWakingAppendIsStillQueued) {
  struct Case {
    std::optional<std::int64_t> encodesAt;
    int wakingQueued;
    std::int64_t end;
    bool wakes;
  };
  const Case cases[] = {
      {std::nullopt, 0, 100, true},  // encodes as it comes (with video)
      {12288, 0, 12287, false},      // one short of a burst: only buffered
      {12288, 0, 12288, true},       // completes the burst
      {12288, 0, 20000, true},       // past it (a gap the writer fills with silence)
      {12288, 1, 5000, true},        // behind a waking append the encoder's state is not known
      {24576, 0, 12300, false},      // after a burst the next one is a burst further on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(live::appendWakes(c.encodesAt, c.wakingQueued, c.end), c.wakes)
        << "encodesAt " << c.encodesAt.value_or(-1) << ", waking " << c.wakingQueued << ", end " << c.end;
  }
}

// The real writer, noting per append whether the encoder worked during it (its burst point
// moved) and during which append each piece came out (-1: at the start or in finish()).
class WatchedWriter final : public media::SegmentWriter {
 public:
  struct Notes {
    std::mutex mutex;
    std::vector<bool> encoded;  // per append, in order
    std::vector<std::pair<std::int64_t, Bytes>> pieces;
    std::int64_t running = -1;
  };

  WatchedWriter(std::unique_ptr<media::SegmentWriter> inner, Notes& notes)
      : inner_(std::move(inner)), notes_(notes) {}

  void setOnSegment(OnSegment onSegment) override {
    inner_->setOnSegment([this, onSegment = std::move(onSegment)](Bytes bytes) {
      {
        std::lock_guard lock(notes_.mutex);
        notes_.pieces.emplace_back(notes_.running, bytes);
      }
      onSegment(std::move(bytes));
    });
  }
  bool start() override { return inner_->start(); }
  media::WriterStatus status() const override { return inner_->status(); }
  std::optional<media::WriterError> error() const override { return inner_->error(); }
  bool readyForAudio() const override { return inner_->readyForAudio(); }
  bool appendAudio(std::span<const float> samples, std::int64_t firstSample) override {
    const auto before = inner_->audioEncodesAt();
    setRunning(firstSample);
    const bool taken = inner_->appendAudio(samples, firstSample);
    setRunning(-1);
    std::lock_guard lock(notes_.mutex);
    notes_.encoded.push_back(inner_->audioEncodesAt() != before);
    return taken;
  }
  std::optional<std::int64_t> audioEncodesAt() const override { return inner_->audioEncodesAt(); }
  bool readyForVideo() const override { return inner_->readyForVideo(); }
  bool appendVideo(media::Picture picture, std::int64_t time) override {
    return inner_->appendVideo(std::move(picture), time);
  }
  void finish() override { inner_->finish(); }
  media::PixelBufferPool* pixelBufferPool() override { return inner_->pixelBufferPool(); }

 private:
  void setRunning(std::int64_t index) {
    std::lock_guard lock(notes_.mutex);
    notes_.running = index;
  }
  std::unique_ptr<media::SegmentWriter> inner_;
  Notes& notes_;
};

// The mixer's output as it comes in a call: blocks of uneven size, a gap the writer fills with
// silence, a block that overlaps the one before; every sample telling its place.
void feedCallSound(LiveMuxer& muxer, const std::function<void()>& afterEach = [] {}) {
  const std::size_t sizes[] = {2400, 4096, 1000, 4800, 2400, 7200};
  std::int64_t index = 0;
  float value = 0;
  for (int block = 0; index < 14 * 48000; ++block) {
    if (block == 40) index += 24000;  // half a second lost
    if (block == 80) index -= 100;    // overlaps the block before
    std::vector<float> samples(sizes[block % 6]);
    for (float& sample : samples) sample = std::sin(value += 0.05f) * 0.3f;
    const auto n = static_cast<std::int64_t>(samples.size());
    muxer.appendAudio(std::move(samples), index);
    index += n;
    afterEach();
  }
}

TEST(LazyLiveFile, SoundThatOnlyFillsTheEncodersBufferWakesNoQueueAndThePiecesAreUnchanged) {
  auto watched = [](WatchedWriter::Notes& notes) {
    return [&notes](const media::WriterSettings& settings) -> std::unique_ptr<media::SegmentWriter> {
      return std::make_unique<WatchedWriter>(media::makeSegmentWriter(settings), notes);
    };
  };
  LiveMuxer::Hooks hooks;
  hooks.onSegment = [](int, Bytes) {};

  // Eager: every append runs at once, on virtual time.
  WatchedWriter::Notes eager;
  {
    platform::VirtualRuntime time;
    LiveMuxer muxer(time, pindrel::testing::testLog(), false, hooks, watched(eager));
    feedCallSound(muxer);
    muxer.finish();
  }

  WatchedWriter::Notes lazy;
  platform::CommandLineLoop loop;
  platform::RealRuntime runtime(loop);
  pindrel::testing::TracingRuntime tracing(runtime);
  {
    LiveMuxer muxer(tracing, pindrel::testing::testLog(), false, hooks, watched(lazy));
    // As the mixer's pushes come, far apart for the queue: each append that woke it has run
    // before the next is decided.
    feedCallSound(muxer, [&] {
      const auto lastWoke = tracing.trace().rfind('W');
      if (lastWoke != std::string::npos) tracing.waitUntilRun(lastWoke + 1);
    });
    muxer.finish();
  }
  // The appends' part of the trace: finish() and the destructor each wait for the queue.
  const std::string trace = tracing.trace();
  ASSERT_EQ(trace.substr(lazy.encoded.size()), "WW");

  ASSERT_EQ(lazy.encoded, eager.encoded);
  // Exactly the appends during which the encoder worked woke the queue.
  for (std::size_t i = 0; i < lazy.encoded.size(); ++i) {
    EXPECT_EQ(trace[i], lazy.encoded[i] ? 'W' : 'L') << "append " << i;
  }
  EXPECT_GE(std::count(trace.begin(), trace.end(), 'W'), 50);  // a burst a quarter of a second
  // The same pieces, each out during the same append (and so woken when the eager one was).
  ASSERT_GE(eager.pieces.size(), 4u);  // the initialization segment, two cuts, the last
  ASSERT_EQ(lazy.pieces.size(), eager.pieces.size());
  for (std::size_t i = 0; i < lazy.pieces.size(); ++i) {
    EXPECT_EQ(lazy.pieces[i].first, eager.pieces[i].first) << "piece " << i + 1;
    EXPECT_TRUE(lazy.pieces[i].second == eager.pieces[i].second) << "piece " << i + 1;
  }
}

}  // namespace
}  // namespace pindrel::recording
