// The call's and the microphone's track writers feeding one mixer, on virtual time: a sound
// captured in both streams at the same moment lands at one index of the mix, that moment's, and
// the mix is as long as the tracks, however late or in what bursts the captures hand their
// buffers over.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <ostream>
#include <string>

#include "common/log.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/runtime/virtual_time.h"
#include "recording/audio_mixer.h"
#include "recording/echo_cleaner.h"
#include "recording/track_writer.h"
#include "fake_echo_canceller.h"
#include "support/temp_home.h"
#include "support/test_log.h"

namespace pindrel::recording {
namespace {

using namespace std::chrono_literals;
using platform::Duration;
using platform::PcmBuffer;

constexpr int kRate = 48000;
constexpr long long kLength = 10 * kRate;       // each capture's sound
constexpr long long kClickAt = 8 * kRate;       // the frame of the click in both
constexpr float kCallLevel = 0.01f, kCallClick = 0.5f;
constexpr float kMicLevel = 0.02f, kMicClick = 0.25f;

Duration frames(long long count) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(count / double(kRate)));
}

class NoTrackFile final : public platform::TrackFile {
 public:
  void write(std::span<const float>) override {}
  void finish() override {}
};

// How a capture hands its sound over: blocks of `blockFrames`, each stamped with the time of its
// first frame since the recording's start, given to its writer when `handedOver` says (from the
// block's first and end frame); blocks that `lost` says were lost never come.
struct Delivery {
  int blockFrames;
  std::function<Duration(long long first, long long end)> handedOver;
  std::function<bool(long long first)> lost = [](long long) { return false; };
};

// On time: each block a little after its sound ended.
Delivery onTime(int blockFrames, Duration after) {
  return {blockFrames, [after](long long, long long end) { return frames(end) + after; }};
}

Delivery callOnTime() { return onTime(2400, 60ms); }  // the tap's 50 ms hand-offs
Delivery micOnTime() { return onTime(4096, 10ms); }   // the microphone's blocks

// Nothing for `late`, then all the sound so far as one stretch, then on time.
Delivery firstSoundLate(Delivery delivery, Duration late) {
  auto onTimeAt = delivery.handedOver;
  delivery.handedOver = [onTimeAt, late](long long first, long long end) {
    return std::max(onTimeAt(first, end), late);
  };
  return delivery;
}

struct Case {
  std::string name;
  Delivery call;
  Delivery mic;
  // Where each stream's sound starts on the recording's time line, when not at its start.
  long long callFrom = 0;
  long long micFrom = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MixTimelineTest : public ::testing::TestWithParam<Case> {
 protected:
  platform::VirtualRuntime time;  // first: destroyed last
  pindrel::testing::TempHome home;
};

// One capture's blocks, as its writer gets them.
struct Pending {
  PcmBuffer buffer;
  Duration handedOver;
};

std::vector<Pending> blocksOf(const Delivery& delivery, long long from, float level, float click,
                              platform::SteadyTime start) {
  std::vector<Pending> blocks;
  for (long long first = from; first < kLength; first += delivery.blockFrames) {
    if (delivery.lost(first)) continue;
    const long long end = std::min(first + delivery.blockFrames, kLength);
    PcmBuffer buffer({platform::SampleType::float32, double(kRate), 2, true},
                     static_cast<int>(end - first));
    auto samples = buffer.floatPlane(0);
    for (long long frame = first; frame < end; ++frame) {
      const float value = frame == kClickAt ? click : level;
      samples[static_cast<size_t>((frame - first) * 2)] = value;
      samples[static_cast<size_t>((frame - first) * 2 + 1)] = value;
    }
    buffer.captureTime = start + frames(first);
    blocks.push_back({std::move(buffer), delivery.handedOver(first, end)});
  }
  return blocks;
}

TEST_P(MixTimelineTest, SoundCapturedTogetherIsMixedTogetherAndTheMixIsAsLongAsTheTracks) {
  const Case& c = GetParam();
  Log& log = pindrel::testing::testLog();
  AudioMixer mixer(time, std::make_unique<EchoCleaner>(log, EchoSwitches{}, testing::noCanceller()));
  std::mutex mutex;
  std::vector<float> mixed;
  mixer.onMixed = [&](const std::vector<float>& samples, std::int64_t index) {
    std::lock_guard lock(mutex);
    EXPECT_EQ(index, static_cast<std::int64_t>(mixed.size()));
    mixed.insert(mixed.end(), samples.begin(), samples.end());
  };
  TrackWriter call(time, log, "call", std::make_unique<NoTrackFile>());
  TrackWriter mic(time, log, "mic", std::make_unique<NoTrackFile>());
  call.setOnFrames([&](std::vector<float> block) { mixer.pushCall(std::move(block)); });
  mic.setOnFrames([&](std::vector<float> block) { mixer.pushMic(std::move(block)); });

  const platform::SteadyTime start = time.clock().steadyNow();
  call.start();
  mic.start();
  auto callBlocks = blocksOf(c.call, c.callFrom, kCallLevel, kCallClick, start);
  auto micBlocks = blocksOf(c.mic, c.micFrom, kMicLevel, kMicClick, start);
  std::size_t nextCall = 0, nextMic = 0;
  for (Duration now{0}; nextCall < callBlocks.size() || nextMic < micBlocks.size(); now += 10ms) {
    while (nextCall < callBlocks.size() && callBlocks[nextCall].handedOver <= now) {
      call.append(std::move(callBlocks[nextCall++].buffer));
    }
    while (nextMic < micBlocks.size() && micBlocks[nextMic].handedOver <= now) {
      mic.append(std::move(micBlocks[nextMic++].buffer));
    }
    time.advance(10ms);
  }
  call.close();
  mic.close();
  mixer.flush();
  time.runUntilIdle();

  std::lock_guard lock(mutex);
  // The call's click stands out above 0.4; the microphone's alone, between 0.2 and 0.4.
  std::vector<long long> callClicks, micClicks;
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    if (mixed[i] > 0.4f) callClicks.push_back(static_cast<long long>(i));
    if (mixed[i] > 0.2f && (mixed[i] < 0.4f || mixed[i] > 0.7f)) {
      micClicks.push_back(static_cast<long long>(i));
    }
  }
  ASSERT_EQ(callClicks.size(), 1u);
  ASSERT_EQ(micClicks.size(), 1u);
  // Within a frame: the writers place blocks by stamps rounded to the nanosecond.
  EXPECT_NEAR(callClicks[0], kClickAt, 1) << "the call's click, captured at frame " << kClickAt;
  EXPECT_NEAR(micClicks[0], kClickAt, 1) << "the microphone's click, captured at frame "
                                         << kClickAt;
  const auto longer = std::max(call.seconds(), mic.seconds());
  EXPECT_EQ(longer, frames(kLength));
  // The flush rounds up to whole 10 ms blocks, and adds nothing else.
  EXPECT_GE(mixed.size(), static_cast<std::size_t>(kLength));
  EXPECT_LT(mixed.size(), static_cast<std::size_t>(kLength + kEchoBlock));
}

// A source that renders its sound ahead, handing over whatever of it falls within `every`, at
// the start of each such stretch (as a synthetic input device may).
Delivery handedOverAhead(int blockFrames, Duration every) {
  return {blockFrames, [every](long long first, long long) {
            return every * (frames(first) / every);
          }};
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, MixTimelineTest,
    ::testing::Values(
        Case{"BothOnTime", callOnTime(), micOnTime()},
        Case{"CallsFirstSoundLateAsOneStretch", firstSoundLate(callOnTime(), 2500ms), micOnTime()},
        Case{"MicrophonesFirstSoundLateAsOneStretch", callOnTime(),
             firstSoundLate(micOnTime(), 2500ms)},
        Case{"CallsFirstSoundFarLateAsOneStretch", firstSoundLate(callOnTime(), 8s), micOnTime()},
        Case{"MicrophoneHandedOverSecondsAhead", callOnTime(), handedOverAhead(4096, 2100ms)},
        Case{"CallHandedOverSecondsAhead", handedOverAhead(2400, 2100ms), micOnTime()},
        // The writers place these on the time line themselves, with silence before them.
        Case{"MicrophoneStartsLate", callOnTime(), micOnTime(), 0, 72'000},
        Case{"CallLosesThreeSecondsMidCall",
             {2400, callOnTime().handedOver,
              [](long long first) { return first >= 3 * kRate && first < 6 * kRate; }},
             micOnTime()}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
}  // namespace pindrel::recording
