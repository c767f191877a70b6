#pragma once
// The microphone test's counters and lines: what the audio thread gathers between two reports,
// and the text of each line, as pure functions.

#include <string>
#include <vector>

#include "platform/audio/pcm_buffer.h"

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

}  // namespace pindrel::shell
