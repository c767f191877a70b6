#pragma once
// The microphone test's counters and lines: what the audio thread gathers between two reports,
// and the text of each line, as pure functions.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/pcm_buffer.h"
#include "platform/runtime/dispatch.h"
#include "platform/runtime/thread_annotations.h"
#include "recording/audio_capture.h"

namespace pindrel::shell {

struct MicTestCounters {
  float peak = 0;               // largest absolute sample of the first channel
  long zeroCount = 0;           // first-channel samples exactly 0.0
  long sampleCount = 0;         // first-channel samples
  std::vector<float> channelPeaks;  // per channel, for non-interleaved buffers of 2+ channels

  // Adds one buffer. Non-float buffers count nothing.
  void add(const platform::PcmBuffer& buffer);
};

// "mictest: format 2 ch 48000 Hz, voice processing false"
std::string micTestFormatLine(const platform::AudioFormat& format, bool voiceProcessing);
// "mictest: max 0.01234 zeros 0/192000", then " · per channel 0.01234 0.00012" when there are
// channel peaks.
std::string micTestReportLine(const MicTestCounters& counters);

// One run of the test on a runtime's main loop: starts the microphone, reports four times a
// second apart on the runtime's clock, then stops the microphone and, once what it still
// delivers has settled, says it is done. The format line comes from the audio thread with the
// first buffer; the reports from the main loop.
//
// Main thread; `mic` and the callbacks outlive the run.
class MicTest {
 public:
  using Print = std::function<void(const std::string& line)>;
  static constexpr int kReports = 4;
  static constexpr platform::Duration kReportEvery = std::chrono::seconds(1);
  static constexpr platform::Duration kSettle = std::chrono::milliseconds(300);

  // `print` gets every line (any thread); `log` the report lines too (main thread).
  MicTest(platform::Runtime& runtime, recording::MicCapture& mic, Print print, Print log);
  ~MicTest();
  MicTest(const MicTest&) = delete;
  MicTest& operator=(const MicTest&) = delete;

  // A microphone that cannot start gives reports without samples.
  void start(std::function<void()> done);

 private:
  void report(int index);

  platform::MainLoop& loop_;
  recording::MicCapture& mic_;
  Print print_;
  Print log_;
  std::function<void()> done_;
  platform::Mutex lock_;
  MicTestCounters counters_ GUARDED_BY(lock_);
  std::atomic<bool> firstBuffer_{false};
  // Held by posted work, which does nothing once the run is gone.
  std::shared_ptr<MicTest*> alive_;
};

}  // namespace pindrel::shell
