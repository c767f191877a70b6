// The local copy of a finished recording, made from a real live file by the real exporter and
// read back the way a user's player would: what the user said last before the stop is in it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "platform/audio/audio_engine_sim.h"
#include "platform/audio/audio_hw_sim.h"
#include "platform/media/media_export.h"
#include "platform/runtime/virtual_time.h"
#include "recording/audio_capture.h"
#include "recording/echo_cleaner.h"
#include "recording/recording.h"
#include "recording/track_writer.h"
#include "support/audio_probe.h"
#include "support/temp_home.h"

namespace pindrel::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr int kBlock = 4800;  // 100 ms, as a capture hands it over
constexpr double kRecordedSeconds = 5.0;
constexpr float kVoiceLevel = 0.1f;
constexpr float kClickLevel = 0.8f;

// One 100 ms block of a sine at `level`.
platform::PcmBuffer block(long long first, double hz, float level) {
  platform::PcmBuffer buffer(platform::AudioFormat::monoFloat48k(), kBlock);
  auto samples = buffer.floatPlane(0);
  for (int i = 0; i < kBlock; ++i) {
    samples[static_cast<std::size_t>(i)] =
        level * static_cast<float>(std::sin(2 * 3.14159265 * hz * double(first + i) / kRate));
  }
  return buffer;
}

float peak(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  float most = 0;
  for (std::size_t i = from; i < std::min(to, samples.size()); ++i) {
    most = std::max(most, std::abs(samples[i]));
  }
  return most;
}

class RecordingLocalCopyTest : public ::testing::Test {
 protected:
  platform::VirtualRuntime time;
  testing::TempHome home;
  Log log{home.stateHome() / "recorder.log", time.clock()};
  // No devices: the captures find nothing, and the sound is handed to the tracks below.
  platform::audio_hw::SimulatedAudioHardware hardware;
  std::shared_ptr<platform::audio_engine::SimulatedAudioEngines> engines =
      platform::audio_engine::SimulatedAudioEngines::make();
  AudioQueries queries{hardware};
  RecordingServices services{
      time,
      log,
      platform::ffmpegExporter(),
      [this] { return std::make_unique<ProcessTap>(time, hardware, queries, 4242); },
      [this] { return std::make_unique<MicCapture>(time, *engines, queries, log); },
      [](const common::CallApp&) { return std::vector<std::uint32_t>{}; },
      // Virtual time runs faster than the encoder: its input takes the whole recording.
      [](platform::media::WriterSettings settings) {
        settings.audioQueueLimit = 30s;
        return platform::media::makeSegmentWriter(settings);
      },
  };

  // Records 5 s: a silent call, a quiet voice, and a loud click in the voice's last 100 ms
  // (the last word before the stop). Finishes with `trimTail` and returns the copy's sound.
  std::vector<float> recordAndFinish(platform::Duration trimTail) {
    Recording::Options options;
    options.title = "Last words";
    options.reason = "test";
    options.video = false;
    std::shared_ptr<Recording> recording = Recording::create(services, options);
    recording->start();
    const long long total = static_cast<long long>(kRecordedSeconds * kRate);
    for (long long fed = 0; fed < total; fed += kBlock) {
      const bool last = fed + kBlock >= total;
      recording->callTrack().append(platform::PcmBuffer(platform::AudioFormat::monoFloat48k(), kBlock));
      recording->micTrack().append(last ? block(fed, 1000, kClickLevel) : block(fed, 440, kVoiceLevel));
      time.advance(100ms);
    }
    std::optional<std::optional<fs::path>> got;
    recording->finish("test over", true, trimTail, [&](std::optional<fs::path> saved) { got = saved; });
    time.runUntilIdle();
    EXPECT_TRUE(got.has_value() && got->has_value()) << "a local copy was saved";
    if (!got || !*got) return {};
    return testing::decodeMono48k(**got);
  }
};

// The microphone runs late in the live file by the echo cleaner's delay line; without a cut
// tail the copy must reach the end of it, not stop at the tracks' length with the user's last
// words still held back. A cut tail is waiting after the call and stays cut where it was.
TEST_F(RecordingLocalCopyTest, HoldsTheMicrophonesLastWordsUnlessATailIsCut) {
  const double delay = std::chrono::duration<double>(EchoCleaner::delayMs()).count();
  ASSERT_GE(delay, 0.2) << "the echo cleaner holds the microphone back";
  struct Case {
    const char* name;
    platform::Duration trimTail;
    double seconds;  // the copy's expected length
    bool click;
  };
  const Case cases[] = {
      {"nothing cut", 0s, kRecordedSeconds + delay, true},
      {"2 s of waiting cut", 2s, kRecordedSeconds - 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> sound = recordAndFinish(c.trimTail);
    ASSERT_FALSE(sound.empty());
    EXPECT_NEAR(double(sound.size()) / kRate, c.seconds, 0.05);
    const float click = peak(sound, 0, sound.size());
    if (c.click) {
      EXPECT_GT(click, kClickLevel / 2) << "the click at the microphone's end is in the copy";
      // ...where the delay line put it, after the call's end.
      EXPECT_GT(peak(sound, std::size_t(kRecordedSeconds * kRate), sound.size()), kClickLevel / 2);
    } else {
      EXPECT_LT(click, kClickLevel / 2);
    }
  }
}

TEST(LocalCopyLengthTest, TakesInTheMicrophonesDelayOnlyWhenNoTailIsCut) {
  struct Case {
    platform::Duration kept, trimTail, micDelay, mixed, expected;
  };
  const Case cases[] = {
      // The mix runs on by the delay after the tracks: the copy keeps all of it.
      {20s, 0s, 400ms, 20400ms, 20400ms},
      // A mix rounded up to whole blocks, or longer for padding never paid back: kept plus the
      // delay and no more.
      {20s, 0s, 400ms, 20410ms, 20400ms},
      {20s, 0s, 400ms, 23s, 20400ms},
      // No canceller, no delay line.
      {20s, 0s, 0s, 20s, 20s},
      // Never beyond the mix's end...
      {20s, 0s, 400ms, 20100ms, 20100ms},
      // ...nor below the kept length: a recording under a second is kept for one.
      {1s, 0s, 400ms, 700ms, 1s},
      // A cut tail stays cut at the kept length.
      {7s, 12700ms, 400ms, 20100ms, 7s},
      {1s, 30s, 400ms, 3400ms, 1s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localCopyLength(c.kept, c.trimTail, c.micDelay, c.mixed), c.expected)
        << c.kept.count() << " " << c.trimTail.count() << " " << c.micDelay.count() << " "
        << c.mixed.count();
  }
}

}  // namespace
}  // namespace pindrel::recording
