// The microphone test: opens the default input and reports its levels and zeros four times, a
// second apart. The audio thread gathers; the main loop reports on the runtime's timers.

#include "shell/modes/mic_test.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include "platform/audio/audio_engine.h"
#include "platform/audio/audio_hw.h"
#include "platform/runtime/dispatch.h"
#include "platform/runtime/thread_annotations.h"
#include "recording/audio_capture.h"
#include "common/log.h"
#include "shell/modes/modes.h"

namespace pindrel::shell {
namespace {

// "%.5f" without the locale.
std::string fiveDecimals(float value) {
  // Room for the longest finite float: a sign, 39 digits, the point and 5 decimals make 46
  // characters, so to_chars does not run out of space.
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
  // Interleaved buffers keep all channels in plane 0, so in stereo frame 5 of channel 0 is element
  // 10; otherwise each channel has its own plane, indexed by frame.
  auto sampleAt = [&](int channel, int frame) {
    return format.interleaved
               ? buffer.floatPlane(0)[static_cast<size_t>(frame) * channels + channel]
               : buffer.floatPlane(channel)[frame];
  };
  // Mono and interleaved buffers leave the channel peaks as they were, so a run of them alone
  // gives a report without the per-channel part.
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
    // Only exact zeros count, so faint noise is told apart from digital silence. The counts go by
    // frame: a stereo buffer of 480 frames adds 480 to sampleCount, not 960.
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

MicTest::MicTest(platform::Runtime& runtime, recording::MicCapture& mic, Print print, Print log)
    : loop_(runtime.mainLoop()),
      mic_(mic),
      print_(std::move(print)),
      log_(std::move(log)),
      alive_(std::make_shared<MicTest*>(this)) {}

// Timers still queued share ownership of the pointer cell, not of the object; once it is cleared
// they find null and do nothing.
MicTest::~MicTest() { *alive_ = nullptr; }

void MicTest::start(std::function<void()> done) {
  done_ = std::move(done);
  try {
    mic_.start([this](platform::PcmBuffer buffer) {
      // exchange returns the earlier value, so one buffer alone sees false and prints the format.
      // That happens before the lock is taken, so report() need not wait for the printing.
      if (!firstBuffer_.exchange(true)) {
        print_(micTestFormatLine(buffer.format(), mic_.voiceProcessing()));
      }
      platform::MutexLock guard(lock_);
      counters_.add(buffer);
    });
  } catch (const recording::CaptureError&) {
    // The reports then show no samples.
  }
  // Posted whether or not the microphone started, so the reports and done still come after a
  // CaptureError.
  loop_.postAfter(kReportEvery, [alive = alive_] {
    if (*alive) (*alive)->report(0);
  });
}

void MicTest::report(int index) {
  std::string line;
  {
    // The text is made and the counters are reset under one lock, so no buffer falls between two
    // reports or counts in both.
    platform::MutexLock guard(lock_);
    line = micTestReportLine(counters_);
    counters_ = MicTestCounters{};
  }
  print_(line);
  log_(line);
  // Indexes 0 to 3 report about 1, 2, 3 and 4 seconds after the start. After the last the
  // microphone stops, and done follows 300 ms later, at about 4.3 seconds.
  if (index + 1 < kReports) {
    loop_.postAfter(kReportEvery, [alive = alive_, index] {
      if (*alive) (*alive)->report(index + 1);
    });
    return;
  }
  mic_.stop();
  loop_.postAfter(kSettle, [alive = alive_] {
    if (*alive && (*alive)->done_) (*alive)->done_();
  });
}

int runMicTest(const ModeChoice& choice) {
  const std::unique_ptr<recording::Log> log = recording::Log::openStandard();
  platform::CommandLineLoop loop;
  platform::RealRuntime runtime(loop);
  const recording::AudioQueries queries(platform::audio_hw::systemAudioHardware());
  recording::MicCapture mic(runtime, platform::audio_engine::systemAudioEngines(), queries, *log);
  mic.setVoiceProcessing(choice.voiceProcessing);
  MicTest test(
      runtime, mic,
      [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      },
      [&log](const std::string& line) { log->write(line); });
  test.start([&loop] { loop.quit(0); });
  const int code = loop.run();
  // The runtime is shut down while test, mic and log still exist, as they are destroyed only on
  // return.
  runtime.shutdown();
  return code;
}

}  // namespace pindrel::shell
