#include "recording/live_muxer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/media/media_sim.h"
#include "platform/runtime/virtual_time.h"
#include "common/log.h"
#include "recording/recording_clock.h"
#include "support/temp_home.h"
#include "support/test_log.h"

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

}  // namespace
}  // namespace pindrel::recording
