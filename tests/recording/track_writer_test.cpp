/*
 * Checks how captured audio blocks become one continuous mono 48 kHz track, in a file and in a
 * live stream of sample blocks. The TrackRules tests call the pure functions for gaps, mixing and
 * gain directly. The TrackWriterTest cases append timed buffers to a writer on a virtual clock,
 * let its queue run, and then compare what reached the file, the onFrames callback, the meter and
 * the log. The writer works on its queue, so a test has to settle, flush or close before it looks
 * at results, and what the queue shares with the test is kept behind mutexes.
 */
#include "recording/track_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <numeric>
#include <utility>

#include "platform/runtime/virtual_time.h"
#include "common/log.h"
#include "support/audio_probe.h"
#include "support/temp_home.h"
#include "support/test_log.h"

namespace pindrel::recording {
namespace {

using namespace std::chrono_literals;
using platform::AudioFormat;
using platform::Duration;
using platform::PcmBuffer;
using platform::SampleType;
using platform::SteadyTime;

// 4800 frames give 0.1 s. The cast truncates, so a result can lie a fraction of a frame short;
// tests at an exact boundary add Duration(10000) to make up for it.
Duration frames(long long count) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(count / 48000.0));
}

// What a writer put into its file; the test may make writes fail.
struct FileRecord {
  // Guards the fields below: the writer's queue writes them while the test reads them or switches
  // failing on and off.
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<size_t> writeSizes;
  bool failing = false;
  bool finished = false;
};

// The writer owns this object, so the results go into a shared record that the test can still read
// after the writer is gone.
class RecordedTrackFile final : public platform::TrackFile {
 public:
  explicit RecordedTrackFile(std::shared_ptr<FileRecord> record) : record_(std::move(record)) {}
  void write(std::span<const float> samples) override {
    std::lock_guard lock(record_->mutex);
    // Throwing before the insert means a failed block leaves no samples and no size behind, as if
    // the disk had taken nothing.
    if (record_->failing) throw platform::AudioFileError("write: No space left on device");
    record_->samples.insert(record_->samples.end(), samples.begin(), samples.end());
    record_->writeSizes.push_back(samples.size());
  }
  void finish() override {
    std::lock_guard lock(record_->mutex);
    record_->finished = true;
  }

 private:
  std::shared_ptr<FileRecord> record_;
};

class TrackWriterTest : public ::testing::Test {
 protected:
  platform::VirtualRuntime time;  // first member: destroyed last
  // Inside pindrel, the name testing finds pindrel::testing first, which is why the base class
  // above needs the leading :: to reach gtest.
  testing::TempHome home;
  std::shared_ptr<FileRecord> file = std::make_shared<FileRecord>();
  // Starts with the fixture, before a writer exists, so lines logged during construction are
  // captured too.
  Log::CaptureId capture = pindrel::testing::testLog().beginCapture();
  SteadyTime t0 = time.clock().steadyNow();
  std::mutex passedMutex;
  std::vector<std::vector<float>> passed;  // every block onFrames received
  std::unique_ptr<TrackWriter> writer;

  // Without a file the writer gets nullptr and acts as a meter only. The callback is set before
  // start, so no block can be passed on unseen. It refers to the fixture, so the writer must be
  // gone before the fixture's members are.
  void makeWriter(bool withFile = true) {
    writer = std::make_unique<TrackWriter>(
        time, pindrel::testing::testLog(), "mic", withFile ? std::make_unique<RecordedTrackFile>(file) : nullptr);
    writer->setOnFrames([this](std::vector<float> block) {
      std::lock_guard lock(passedMutex);
      passed.push_back(std::move(block));
    });
  }

  void TearDown() override { writer.reset(); }

  // A mono 48 kHz block of `count` frames of `value`, captured from `at` after t0.
  PcmBuffer block(int count, float value, Duration at) {
    PcmBuffer buffer(AudioFormat{}, count);
    std::fill(buffer.floatPlane(0).begin(), buffer.floatPlane(0).end(), value);
    buffer.captureTime = t0 + at;
    return buffer;
  }

  // append hands its block to the queue; running the virtual runtime until it is idle makes the
  // effects visible to the checks that follow.
  void settle() { time.runUntilIdle(); }

  std::vector<size_t> passedSizes() {
    std::lock_guard lock(passedMutex);
    std::vector<size_t> sizes;
    for (const auto& b : passed) sizes.push_back(b.size());
    return sizes;
  }
  std::vector<float> passedSamples() {
    std::lock_guard lock(passedMutex);
    std::vector<float> all;
    for (const auto& b : passed) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  // Settles first so that lines from queued blocks are included. It also ends the capture, so a
  // test calls it once, after its last action, and keeps the text for several counts.
  std::string logText() {
    settle();
    return pindrel::testing::testLog().endCapture(capture);
  }
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

// The gap is the time since the start, less the frames so far, less the block itself, because the
// block ends at that time. For the 2.5 s stop: 129600 − 4800 − 4800 = 120000. A gap of up to 14400
// frames gives 0, and so does a negative one.
TEST(TrackRules, GapIsFilledOnlyBeyondThreeTenthsOfASecond) {
  struct Case {
    long long sinceStartFrames;
    long long soFar;
    long long block;
    long long fill;
  };
  const Case cases[] = {
      {4800, 0, 4800, 0},              // on time
      {14400 + 4800, 0, 4800, 0},      // exactly 14 400 behind: jitter
      {14401 + 4800, 0, 4800, 14401},  // one frame more: filled
      {129600, 4800, 4800, 120000},    // 2.5 s stop after the first block
      {4800, 48000, 4800, 0},          // ahead of the clock: nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sinceStartFrames);
    // Half a frame on top, so that rounding of the duration cannot move the boundary.
    Duration since = frames(c.sinceStartFrames) + Duration(10000);
    EXPECT_EQ(track::gapToFill(since, c.soFar, c.block), c.fill);
  }
}

TEST(TrackRules, IdenticalChannelsAndMonoMix) {
  PcmBuffer same({SampleType::float32, 48000, 2, false}, 20);
  PcmBuffer differs = same;
  for (int i = 0; i < 20; ++i) {
    same.floatPlane(0)[i] = same.floatPlane(1)[i] = 0.1f * static_cast<float>(i);
    differs.floatPlane(0)[i] = differs.floatPlane(1)[i] = 0.1f;
  }
  differs.floatPlane(1)[14] = 0.2f;  // a frame the every-7th check looks at
  PcmBuffer nan = same;
  // NaN does not equal itself, so channels holding NaN at the same frame still count as different.
  // Frame 7 is one that the every-7th check reaches.
  nan.floatPlane(0)[7] = nan.floatPlane(1)[7] = std::nanf("");
  PcmBuffer interleaved({SampleType::float32, 48000, 2, true}, 20);
  PcmBuffer mono(AudioFormat{}, 20);

  EXPECT_TRUE(track::channelsIdentical(same));
  EXPECT_FALSE(track::channelsIdentical(differs));
  EXPECT_FALSE(track::channelsIdentical(nan));
  // Interleaved data keeps both channels in one plane, so there is no second plane to compare; the
  // same holds for mono.
  EXPECT_FALSE(track::channelsIdentical(interleaved));
  EXPECT_FALSE(track::channelsIdentical(mono));

  PcmBuffer stereo({SampleType::float32, 44100, 2, true}, 2);
  auto samples = stereo.floatPlane(0);
  // Interleaved order is left, right, left, right: the frames average to (0.2 + 0.4) / 2 = 0.3 and
  // (−1 + 0) / 2 = −0.5. The mix keeps the 44100 Hz rate; resampling is a separate step.
  samples[0] = 0.2f, samples[1] = 0.4f, samples[2] = -1.0f, samples[3] = 0.0f;
  auto mixed = track::monoMix(stereo);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->format(), (AudioFormat{SampleType::float32, 44100, 1, false}));
  EXPECT_FLOAT_EQ(mixed->floatPlane(0)[0], 0.3f);
  EXPECT_FLOAT_EQ(mixed->floatPlane(0)[1], -0.5f);
  // An empty result means nothing was mixed: the input is mono already, or, in the next check, its
  // samples are not float.
  EXPECT_FALSE(track::monoMix(mono));
  EXPECT_FALSE(track::monoMix(PcmBuffer({SampleType::int16, 48000, 2, false}, 4)));
}

// The wanted gain is 0.3 / peak, kept between 1 and 16; for a peak of 0.01 that is 30, limited to
// 16. One block moves the gain a twentieth of the way up. Within the block it slides from the old
// gain to the new one, so the first sample is unchanged and the last gets almost 1.75, which
// avoids a jump in loudness.
TEST(TrackRules, BoostRampsTowardsItsTargetAndClips) {
  track::Boost boost;
  std::vector<float> quiet(4800, 0.01f);
  boost.apply(quiet);
  EXPECT_FLOAT_EQ(boost.envelope, 0.01f);
  EXPECT_FLOAT_EQ(boost.gain, 1.75f);  // 1 + (16 − 1) × 0.05
  EXPECT_FLOAT_EQ(quiet[0], 0.01f);
  EXPECT_NEAR(quiet[4799], 0.01f * (1 + 0.75f * 4799 / 4800), 1e-7);

  track::Boost loud;
  // Starting at full gain, 0.9 × 16 would be 14.4. Even a fast fall of the gain comes too late for
  // the first samples, so the limit of 0.98 has to hold them.
  loud.gain = 16;
  std::vector<float> peaks = {0.9f, -0.9f, 0.5f};
  loud.apply(peaks);
  EXPECT_LT(loud.gain, 16.0f);  // falls fast towards 0.3 / 0.9 (limited to 1)
  for (float sample : peaks) EXPECT_LE(std::fabs(sample), 0.98f);
}

TEST(TrackRules, OneDecimalIgnoresTheLocale) {
  EXPECT_EQ(track::oneDecimal(2.5), "2.5");
  // 0.30002 s is the length of a 14401-frame gap, the shortest that gets filled, as it would
  // appear in the log.
  EXPECT_EQ(track::oneDecimal(0.30002), "0.3");
  EXPECT_EQ(track::oneDecimal(12), "12.0");
}

TEST_F(TrackWriterTest, GapOfExactly14400FramesIsNotFilledAnd14401Is) {
  for (long long gap : {14400LL, 14401LL}) {
    SCOPED_TRACE(gap);
    // A fresh record, an empty list and a new t0 keep the two passes apart. t0 has to be read
    // again because a block's time is compared with the start of its own writer.
    file = std::make_shared<FileRecord>();
    passed.clear();
    makeWriter();
    t0 = time.clock().steadyNow();
    writer->start();
    // The block ends `gap` frames after where the track's 0 frames so far end.
    writer->append(block(4800, 0.5f, frames(gap) + Duration(10000)));
    settle();
    if (gap == 14400) {
      EXPECT_EQ(passedSizes(), (std::vector<size_t>{4800}));
    } else {
      EXPECT_EQ(passedSizes(), (std::vector<size_t>{14401, 4800}));
      std::lock_guard lock(file->mutex);
      EXPECT_EQ(file->samples.size(), 14401u + 4800u);
    }
    writer.reset();
  }
}

// The second block ends at 2.7 s, or 129600 frames. Taking off 4800 already written and 4800 of
// its own leaves 120000 frames of silence, split into pieces of at most 48000. File and stream get
// the same pieces, but the log names the gap once.
TEST_F(TrackWriterTest, StopOfTwoAndAHalfSecondsIsFilledInChunksPassedOnAndLoggedOnce) {
  makeWriter();
  writer->start();
  writer->append(block(4800, 0.5f, 0s));
  writer->append(block(4800, 0.5f, 2600ms));
  settle();
  EXPECT_EQ(passedSizes(), (std::vector<size_t>{4800, 48000, 48000, 24000, 4800}));
  {
    std::lock_guard lock(file->mutex);
    EXPECT_EQ(file->writeSizes, (std::vector<size_t>{4800, 48000, 48000, 24000, 4800}));
    // Index 124799 is the last frame of silence and 124800 the first of the second block, so the
    // sound lands exactly at its capture time.
    EXPECT_EQ(file->samples[4800 + 120000 - 1], 0.0f);
    EXPECT_EQ(file->samples[4800 + 120000], 0.5f);
  }
  EXPECT_EQ(writer->seconds(), 2700ms);  // 129 600 frames
  std::string log = logText();
  EXPECT_EQ(count(log, "[mic] filled a gap of 2.5 s with silence"), 1) << log;
}

TEST_F(TrackWriterTest, QueueThatFallsBehindInsertsNoSilence) {
  makeWriter();
  writer->start();
  // Ten contiguous blocks captured over one second reach the writer two seconds late, at once.
  std::vector<PcmBuffer> captured;
  for (int i = 0; i < 10; ++i) captured.push_back(block(4800, 0.25f, frames(4800LL * i)));
  // Capture times run from 0 to 0.9 s while the clock reads 3 s. Judged by arrival, the first
  // block would seem 144000 − 4800 = 139200 frames late and silence would be put in front of it.
  time.advance(3s);
  for (auto& b : captured) writer->append(std::move(b));
  settle();
  EXPECT_EQ(passedSamples().size(), 48000u);
  EXPECT_EQ(count(logText(), "filled a gap"), 0);
}

// Without a capture time, the moment of append counts as the end of the block. The second one ends
// at 2.1 s, or 100800 frames; less 4800 written and 4800 of its own, 91200 are missing, which is
// 48000 + 43200.
TEST_F(TrackWriterTest, BufferWithoutCaptureTimeIsTimedByItsArrivalNotByTheQueue) {
  makeWriter();
  writer->start();
  time.advance(100ms);
  PcmBuffer first(AudioFormat{}, 4800);
  writer->append(std::move(first));
  time.advance(2s);
  PcmBuffer late(AudioFormat{}, 4800);
  writer->append(std::move(late));
  settle();
  auto sizes = passedSizes();
  // Block, then 1.9 s of silence in two chunks (the second block is taken as ending at 2.1 s).
  EXPECT_EQ(sizes, (std::vector<size_t>{4800, 48000, 43200, 4800}));
}

TEST_F(TrackWriterTest, FailedWriteStillPassesTheBlockOnAndTheFileCatchesUpWithSilence) {
  makeWriter();
  writer->start();
  writer->append(block(4800, 0.5f, 0s));
  // The first block must be in the file before writes start to fail; the settle after the loop
  // likewise makes the four blocks fail before writing works again.
  settle();
  {
    std::lock_guard lock(file->mutex);
    file->failing = true;
  }
  // Four lost blocks are 19200 frames, or 0.4 s, which is beyond the limit of 14400; three would
  // be exactly at it and count as jitter.
  for (int i = 1; i <= 4; ++i) writer->append(block(4800, 0.5f, frames(4800LL * i)));
  settle();
  {
    std::lock_guard lock(file->mutex);
    file->failing = false;
  }
  writer->append(block(4800, 0.5f, frames(4800LL * 5)));
  settle();

  // The stream had every block and no silence; the file lost four blocks and got silence for
  // them, so it stays on the same time line.
  EXPECT_EQ(passedSizes(), std::vector<size_t>(6, 4800));
  auto stream = passedSamples();
  EXPECT_TRUE(std::all_of(stream.begin(), stream.end(), [](float s) { return s == 0.5f; }));
  {
    std::lock_guard lock(file->mutex);
    EXPECT_EQ(file->samples.size(), 6u * 4800);
    EXPECT_EQ(file->samples[4800], 0.0f);
    // One block written, four replaced by silence: the sixth starts at frame 24000, the same place
    // it has in the stream.
    EXPECT_EQ(file->samples[5 * 4800], 0.5f);
  }
  std::string log = logText();
  EXPECT_EQ(count(log, "[mic] write error: write: No space left on device"), 4) << log;
  EXPECT_EQ(count(log, "[mic] filled a gap of 0.4 s with silence"), 1) << log;
}

// The level is measured before muting takes effect, so the meter can show that the microphone
// works. Muted time is written as zeros and not skipped, which keeps the track's length in step
// with the clock.
TEST_F(TrackWriterTest, MutedTrackWritesZerosWhileTheMeterShowsTheRealLevel) {
  makeWriter();
  writer->start();
  writer->setMuted(true);
  writer->append(block(4800, 0.5f, 0s));
  settle();
  EXPECT_NEAR(writer->meter().level, 0.5f, 1e-4);
  auto stream = passedSamples();
  ASSERT_EQ(stream.size(), 4800u);
  EXPECT_TRUE(std::all_of(stream.begin(), stream.end(), [](float s) { return s == 0.0f; }));
  writer->setMuted(false);
  writer->append(block(4800, 0.5f, frames(4800)));
  settle();
  EXPECT_EQ(passedSamples().back(), 0.5f);
}

// One NaN would spread through a level computed from the block, and an infinity would ruin it too,
// so the samples are replaced before measuring. The block keeps its 4800 frames.
TEST_F(TrackWriterTest, SamplesThatAreNotNumbersBecomeSilenceBeforeTheMeterAndTheMix) {
  makeWriter();
  writer->start();
  PcmBuffer buffer = block(4800, 0.25f, 0s);
  auto plane = buffer.floatPlane(0);
  plane[10] = std::numeric_limits<float>::quiet_NaN();
  plane[20] = std::numeric_limits<float>::infinity();
  plane[30] = -std::numeric_limits<float>::infinity();
  writer->append(std::move(buffer));
  settle();
  auto stream = passedSamples();
  ASSERT_EQ(stream.size(), 4800u);
  EXPECT_TRUE(std::all_of(stream.begin(), stream.end(), [](float s) { return std::isfinite(s); }));
  EXPECT_TRUE(std::isfinite(writer->meter().level));
}

TEST_F(TrackWriterTest, MeterFollowsLevelsAndSilenceWithoutWritingBeforeStartOrWhilePaused) {
  makeWriter();
  SteadyTime created = t0;
  time.advance(1s);
  writer->append(block(4800, 0.001f, 0s));  // before start: measured only
  settle();
  auto meter = writer->meter();
  EXPECT_TRUE(meter.gotBuffers);
  EXPECT_NEAR(meter.level, 0.001f, 1e-4);
  EXPECT_EQ(meter.lastSoundAt, created);  // 0.001 is not sound
  // The meter goes by the clock at arrival: this block claims capture at t0 but counts as heard at
  // t0 + 1s.
  EXPECT_EQ(meter.lastNonZeroAt, t0 + 1s);

  time.advance(1s);
  writer->append(block(4800, 0.0f, 0s));
  settle();
  meter = writer->meter();
  EXPECT_EQ(meter.level, 0.0f);
  EXPECT_EQ(meter.lastNonZeroAt, t0 + 1s);  // an all-zero block leaves it

  writer->start();
  SteadyTime started = time.clock().steadyNow();
  writer->append(block(4800, 0.1f, started - t0));
  time.advance(1s);
  writer->pause();
  writer->append(block(4800, 0.1f, started - t0 + 1s));  // paused: measured, not written
  time.advance(5s);
  writer->resume();
  // After the resume the capture goes on; the pause is not filled with silence.
  writer->append(block(4800, 0.1f, started - t0 + 6s));
  settle();
  EXPECT_EQ(writer->meter().lastSoundAt, started + 6s);
  EXPECT_EQ(passedSizes().size(), 3u);  // block, silence for the 0.9 s before the pause, block
  EXPECT_EQ(passedSizes()[1], static_cast<size_t>(48000 - 4800));
}

// The model's tick reads the length ten times a second: a queue busy with a block (here, held in
// `onFrames`) must not hold up the read.
TEST_F(TrackWriterTest, LengthIsReadWhileTheQueueIsBusy) {
  writer = std::make_unique<TrackWriter>(time, pindrel::testing::testLog(), "mic",
                                         std::make_unique<RecordedTrackFile>(file));
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The first call reports that the queue is inside the callback and then holds it there; later
  // calls return at once, so the promise is set a single time.
  writer->setOnFrames([&, first = true](std::vector<float>) mutable {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    released.wait();
  });
  writer->start();
  writer->append(block(4800, 0.5f, 0s));
  writer->append(block(4800, 0.5f, 100ms));
  // Reading the length makes sense as a test only once the queue is known to be stuck in the
  // callback.
  entered.get_future().wait();
  // The read runs on its own thread so that, if it did block, the test could time out and report
  // it instead of hanging.
  auto length = std::async(std::launch::async, [&] { return writer->seconds(); });
  // A read that waited for the queue would answer only after the release below.
  const bool answered = length.wait_for(60s) == std::future_status::ready;
  // Release comes before the assertion: a failed ASSERT returns early, and the destructor of a
  // std::async future waits for its task, which might itself be waiting for the queue.
  release.set_value();
  ASSERT_TRUE(answered) << "the read waited for the writer's queue";
  EXPECT_EQ(length.get(), 100ms);  // the first block, passed on before onFrames was called
  // The second block was still queued behind the first; flush waits for it, so the length grows
  // from 4800 to 9600 frames.
  writer->flush();
  EXPECT_EQ(writer->seconds(), 200ms);
}

// With no file there is no track: the meter works, but the stream stays empty and the length stays
// zero even after start.
TEST_F(TrackWriterTest, MeterOnlyWriterNeverPassesOn) {
  makeWriter(false);
  writer->start();
  writer->append(block(4800, 0.3f, 0s));
  settle();
  EXPECT_NEAR(writer->meter().level, 0.3f, 1e-4);
  EXPECT_TRUE(passed.empty());
  EXPECT_EQ(writer->seconds(), 0s);
}

TEST_F(TrackWriterTest, AfterCloseBuffersAreMeasuredButGoNowhere) {
  makeWriter();
  writer->start();
  writer->append(block(4800, 0.3f, 0s));
  writer->close();
  // There is no settle before this check, so close itself has to work off the queued block and
  // finish the file before it returns.
  EXPECT_TRUE(file->finished);
  writer->append(block(4800, 0.6f, frames(4800)));
  settle();
  EXPECT_NEAR(writer->meter().level, 0.6f, 1e-4);
  EXPECT_EQ(passedSizes(), (std::vector<size_t>{4800}));
}

// Averaging equal channels would change nothing, so one is taken over and the gain for raw arrays
// stays off. Three buffers of one format give one log line, because the format is reported when it
// changes.
TEST_F(TrackWriterTest, IdenticalStereoIsTakenAsItIsAndReportedOnce) {
  makeWriter();
  writer->start();
  for (int i = 0; i < 3; ++i) {
    PcmBuffer stereo({SampleType::float32, 48000, 2, false}, 4800);
    for (int f = 0; f < 4800; ++f) {
      stereo.floatPlane(0)[f] = stereo.floatPlane(1)[f] = 0.2f * std::sin(0.01f * f);
    }
    stereo.captureTime = t0 + frames(4800LL * i);
    writer->append(std::move(stereo));
  }
  settle();
  auto stream = passedSamples();
  ASSERT_EQ(stream.size(), 3u * 4800);
  EXPECT_NEAR(stream[100], 0.2f * std::sin(1.0f), 1e-5);
  std::string log = logText();
  EXPECT_EQ(count(log, "[mic] sound format: 2 ch, 48000 Hz (identical, voice-processed) → mono"),
            1)
      << log;
  EXPECT_EQ(count(log, "boosting"), 0);
}

// Only the first of three channels has sound, so the average is 0.03 / 3 = 0.01. The gain then
// climbs from 1 to 1.75 across the block, as in the Boost test.
TEST_F(TrackWriterTest, RawThreeChannelArrayIsAveragedAndBoosted) {
  makeWriter();
  writer->start();
  PcmBuffer array({SampleType::float32, 48000, 3, false}, 4800);
  std::fill(array.floatPlane(0).begin(), array.floatPlane(0).end(), 0.03f);
  array.captureTime = t0;
  writer->append(std::move(array));
  settle();
  auto stream = passedSamples();
  ASSERT_EQ(stream.size(), 4800u);
  EXPECT_NEAR(stream[0], 0.01f, 1e-6);
  EXPECT_NEAR(stream[4799], 0.01f * 1.75f, 1e-5);
  std::string log = logText();
  EXPECT_EQ(count(log, "[mic] sound format: 3 ch, 48000 Hz → mixed to mono"), 1) << log;
  EXPECT_EQ(count(log, "[mic] raw microphone array — boosting quiet voice (up to ×16)"), 1);
}

TEST_F(TrackWriterTest, FormatChangeMidStreamRebuildsTheConverter) {
  makeWriter();
  writer->start();
  writer->append(block(4800, 0.5f, 0s));
  PcmBuffer other({SampleType::float32, 44100, 1, false}, 4410);
  std::fill(other.floatPlane(0).begin(), other.floatPlane(0).end(), 0.5f);
  other.captureTime = t0 + 100ms;
  writer->append(std::move(other));
  settle();
  auto sizes = passedSizes();
  ASSERT_EQ(sizes.size(), 2u);
  // 4410 frames at 44100 Hz last 0.1 s, or 4800 frames at 48 kHz. The resampler may return
  // slightly fewer or more, hence the margin.
  EXPECT_NEAR(static_cast<double>(sizes[1]), 4800, 64);
  std::string log = logText();
  // The line break in the searched text makes sure the entry ends at the rate, with no note about
  // mixing after it.
  EXPECT_EQ(count(log, "[mic] sound format: 1 ch, 48000 Hz\n"), 1) << log;
  EXPECT_EQ(count(log, "[mic] sound format: 1 ch, 44100 Hz\n"), 1) << log;
}

// A buffer of zero frames must not count as a sign of life from the device, nor set the format
// that later buffers are compared with.
TEST_F(TrackWriterTest, EmptyBufferChangesNothing) {
  makeWriter();
  writer->start();
  PcmBuffer empty(AudioFormat{}, 0);
  writer->append(std::move(empty));
  settle();
  EXPECT_FALSE(writer->meter().gotBuffers);
  EXPECT_EQ(count(logText(), "sound format"), 0);
}

TEST_F(TrackWriterTest, RealTrackFileHoldsWhatWasPassedOn) {
  auto path = home.root() / "mic.m4a";
  writer = std::make_unique<TrackWriter>(time, pindrel::testing::testLog(), "mic", path);
  writer->start();
  for (int i = 0; i < 20; ++i) writer->append(block(4800, 0.25f, frames(4800LL * i)));
  // The file has to be closed before it is probed, since an MPEG-4 file is readable only once its
  // index is written. 20 × 4800 = 96000 frames make 2 s; AAC works in whole packets, so the probed
  // duration gets a small margin.
  writer->close();
  EXPECT_EQ(writer->seconds(), 2s);
  auto info = testing::probeAudio(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->codec, "aac");
  EXPECT_EQ(info->channels, 1);
  EXPECT_EQ(info->sampleRate, 48000);
  EXPECT_NEAR(info->duration, 2.0, 0.05);
}

TEST_F(TrackWriterTest, FileThatCannotBeCreatedIsAnError) {
  // The folder "no" does not exist. The error has to come from the constructor, before a recording
  // starts, and not from the first write, where it would merely be logged.
  EXPECT_THROW(TrackWriter(time, pindrel::testing::testLog(), "mic", home.root() / "no" / "mic.m4a"), platform::AudioFileError);
}

}  // namespace
}  // namespace pindrel::recording
