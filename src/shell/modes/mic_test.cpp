// The microphone test: opens the default input and reports its levels and zeros four times, a
// second apart. The audio thread gathers; the main thread reports and sleeps.

#include "shell/modes/mic_test.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/audio/audio_engine.h"
#include "platform/audio/audio_hw.h"
#include "platform/runtime/dispatch.h"
#include "recording/audio_capture.h"
#include "common/log.h"
#include "shell/modes/modes.h"

namespace pindrel::shell {
namespace {

// "%.5f" without the locale.
std::string fiveDecimals(float value) {
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, static_cast<double>(value),
                              std::chars_format::fixed, 5);
  return std::string(text, result.ptr);
}

}  // namespace

void MicTestCounters::add(const platform::PcmBuffer& buffer) {
  const platform::AudioFormat& format = buffer.format();
  if (format.sampleType != platform::SampleType::float32) return;
  const int channels = format.channels;
  const int frames = buffer.frameLength();
  auto sampleAt = [&](int channel, int frame) {
    return format.interleaved
               ? buffer.floatPlane(0)[static_cast<size_t>(frame) * channels + channel]
               : buffer.floatPlane(channel)[frame];
  };
  if (channels >= 2 && !format.interleaved) {
    // As many entries as this buffer has channels, each the larger of old and new.
    std::vector<float> merged(static_cast<size_t>(channels), 0.0f);
    for (int ch = 0; ch < channels; ++ch) {
      float peakOfChannel = 0;
      for (float sample : buffer.floatPlane(ch)) peakOfChannel = std::max(peakOfChannel, std::fabs(sample));
      float old = static_cast<size_t>(ch) < channelPeaks.size() ? channelPeaks[ch] : 0.0f;
      merged[ch] = std::max(old, peakOfChannel);
    }
    channelPeaks = std::move(merged);
  }
  for (int i = 0; i < frames; ++i) {
    float sample = sampleAt(0, i);
    peak = std::max(peak, std::fabs(sample));
    if (sample == 0.0f) ++zeroCount;
    ++sampleCount;
  }
}

std::string micTestFormatLine(const platform::AudioFormat& format, bool voiceProcessing) {
  return "mictest: format " + std::to_string(format.channels) + " ch " +
         std::to_string(std::llround(format.sampleRate)) + " Hz, voice processing " +
         (voiceProcessing ? "true" : "false");
}

std::string micTestReportLine(const MicTestCounters& counters) {
  std::string line = "mictest: max " + fiveDecimals(counters.peak) + " zeros " +
                     std::to_string(counters.zeroCount) + "/" +
                     std::to_string(counters.sampleCount);
  if (!counters.channelPeaks.empty()) {
    line += " · per channel";
    for (float channelPeak : counters.channelPeaks) line += " " + fiveDecimals(channelPeak);
  }
  return line;
}

int runMicTest(const ModeChoice& choice) {
  using namespace std::chrono_literals;
  // The mode blocks the main thread with plain sleeps; the loop only gives the capture the
  // runtime it needs and never runs, so a configuration change does not restart it here.
  platform::CommandLineLoop loop;
  platform::RealRuntime runtime(loop);
  const recording::AudioQueries queries(platform::audio_hw::systemAudioHardware());
  recording::MicCapture mic(runtime, platform::audio_engine::systemAudioEngines(), queries);
  mic.setVoiceProcessing(choice.voiceProcessing);

  std::mutex lock;
  MicTestCounters counters;  // guarded by lock
  std::atomic<bool> firstBuffer{false};
  try {
    mic.start([&](platform::PcmBuffer buffer) {
      if (!firstBuffer.exchange(true)) {
        std::string line = micTestFormatLine(buffer.format(), mic.voiceProcessing());
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      }
      std::lock_guard guard(lock);
      counters.add(buffer);
    });
  } catch (const recording::CaptureError&) {
    // The reports then show no samples.
  }

  for (int report = 0; report < 4; ++report) {
    std::this_thread::sleep_for(1s);
    std::string line;
    {
      std::lock_guard guard(lock);
      line = micTestReportLine(counters);
      counters = MicTestCounters{};
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    recording::Log::shared().write(line);
  }
  mic.stop();
  std::this_thread::sleep_for(300ms);
  recording::Log::shared().flush();
  return 0;
}

}  // namespace pindrel::shell
