#include "shell/modes/mic_test.h"

#include <gtest/gtest.h>

namespace pindrel::shell {
namespace {

using platform::AudioFormat;
using platform::PcmBuffer;
using platform::SampleType;

PcmBuffer planar(std::vector<std::vector<float>> channels) {
  PcmBuffer buffer({SampleType::float32, 48000, static_cast<int>(channels.size()), false},
                   static_cast<int>(channels[0].size()));
  for (size_t ch = 0; ch < channels.size(); ++ch) {
    std::copy(channels[ch].begin(), channels[ch].end(), buffer.floatPlane(static_cast<int>(ch)).begin());
  }
  return buffer;
}

TEST(MicTestLines, FormatLineNamesChannelsRateAndVoiceProcessing) {
  EXPECT_EQ(micTestFormatLine({SampleType::float32, 48000, 2, false}, false),
            "mictest: format 2 ch 48000 Hz, voice processing false");
  EXPECT_EQ(micTestFormatLine({SampleType::float32, 32000, 1, false}, true),
            "mictest: format 1 ch 32000 Hz, voice processing true");
}

TEST(MicTestLines, ReportsCountTheFirstChannelAndPeaksPerChannelOfPlanarInput) {
  struct Case {
    const char* what;
    std::vector<PcmBuffer> buffers;
    std::string line;
  };
  PcmBuffer interleaved({SampleType::float32, 48000, 2, true}, 2);
  interleaved.floatPlane(0)[0] = 0.25f;
  interleaved.floatPlane(0)[1] = -0.75f;  // second channel: not the first channel's
  const Case cases[] = {
      {"nothing arrived", {}, "mictest: max 0.00000 zeros 0/0"},
      {"mono", {planar({{0.0f, -0.5f, 0.25f, 0.0f}})}, "mictest: max 0.50000 zeros 2/4"},
      {"two planar channels, merged over buffers",
       {planar({{0.1f, 0.0f}, {-0.3f, 0.2f}}), planar({{0.0f, 0.05f}, {0.4f, 0.0f}})},
       "mictest: max 0.10000 zeros 2/4 · per channel 0.10000 0.40000"},
      {"interleaved stereo: first channel only, no per-channel part",
       {interleaved},
       "mictest: max 0.25000 zeros 1/2"},
      {"fewer channels later: as many entries as the last buffer",
       {planar({{0.1f}, {0.2f}, {0.3f}}), planar({{0.0f}, {0.5f}})},
       "mictest: max 0.10000 zeros 1/2 · per channel 0.10000 0.50000"},
      {"digital silence", {planar({{0.0f, 0.0f, 0.0f}})}, "mictest: max 0.00000 zeros 3/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MicTestCounters counters;
    for (const auto& buffer : c.buffers) counters.add(buffer);
    EXPECT_EQ(micTestReportLine(counters), c.line);
  }
}

}  // namespace
}  // namespace pindrel::shell
