/*
 * Checks the microphone test's text lines and its timed run. The line cases push hand-made buffers
 * through MicTestCounters and compare the report built from them, so they need neither a device
 * nor a clock. The run case puts a simulated engine and virtual time under MicTest: the test
 * pushes sound, moves the clock, and reads what was printed and logged.
 */
#include "shell/modes/mic_test.h"

#include <gtest/gtest.h>

#include "platform/audio/audio_engine_sim.h"
#include "platform/audio/audio_hw_sim.h"
#include "platform/runtime/virtual_time.h"
#include "support/test_log.h"

namespace pindrel::shell {
namespace {

using platform::AudioFormat;
using platform::PcmBuffer;
using platform::SampleType;

// The first channel sets the frame count, so there must be at least one channel, and a later one
// must not be longer than the first or the copy would run past its plane.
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
  // An interleaved buffer keeps both channels in plane 0. Only frame 0 is written here; frame 1 is
  // expected to read as zero, which is the one zero in "1/2".
  PcmBuffer interleaved({SampleType::float32, 48000, 2, true}, 2);
  interleaved.floatPlane(0)[0] = 0.25f;
  interleaved.floatPlane(0)[1] = -0.75f;  // second channel: not the first channel's
  // In the merged case the first channel is 0.1, 0, 0, 0.05: peak 0.1 and two zeros in four
  // frames. The second channel's 0.4 shows only in the per-channel part. In the case with fewer
  // channels later, the third channel's 0.3 drops out because the last buffer has two.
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
    // Counters add up over buffers, so each case needs its own.
    MicTestCounters counters;
    for (const auto& buffer : c.buffers) counters.add(buffer);
    EXPECT_EQ(micTestReportLine(counters), c.line);
  }
}

// The run keeps time on the runtime's clock: on virtual time four seconds of reports pass in no
// time at all, each exactly a second after the one before.
TEST(MicTestRun, ReportsASecondApartOnTheRuntimesClockThenStopsTheMicrophone) {
  using namespace std::chrono_literals;
  platform::VirtualRuntime time;  // first: destroyed last
  platform::audio_hw::SimulatedAudioHardware hardware;
  hardware.addDevice({20, "Built-in Microphone", "alsa_input.builtin", 1, 0,
                      platform::audio_hw::kTransportBuiltIn});
  hardware.setDefaultInputDevice(20);
  auto engines = platform::audio_engine::SimulatedAudioEngines::make();
  const recording::AudioQueries queries(hardware);
  recording::MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
  std::vector<std::string> printed;
  std::vector<std::string> logged;
  bool done = false;
  MicTest test(
      time, mic, [&](const std::string& line) { printed.push_back(line); },
      [&](const std::string& line) { logged.push_back(line); });
  test.start([&] { done = true; });
  // The engine runs as soon as start() returns, before any virtual time has passed.
  ASSERT_EQ(engines->runningEngines(), 1);
  engines->push(planar({{0.5f, 0.0f}}));

  // One millisecond short of the first report, so only the format line may be out.
  time.advance(999ms);
  EXPECT_EQ(printed, (std::vector<std::string>{"mictest: format 1 ch 48000 Hz, voice processing false"}));
  time.advance(1ms);
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[1], "mictest: max 0.50000 zeros 1/2");
  // The next report shows 0.25 and 0/1, not the earlier 0.5: counting starts over after each
  // report.
  engines->push(planar({{0.25f}}));
  time.advance(3s);
  EXPECT_EQ(printed, (std::vector<std::string>{"mictest: format 1 ch 48000 Hz, voice processing false",
                                               "mictest: max 0.50000 zeros 1/2",
                                               "mictest: max 0.25000 zeros 0/1",
                                               "mictest: max 0.00000 zeros 0/0",
                                               "mictest: max 0.00000 zeros 0/0"}));
  // The log gets the reports but not the format line, hence the comparison from the second printed
  // line on.
  EXPECT_EQ(logged, std::vector<std::string>(printed.begin() + 1, printed.end()));
  EXPECT_EQ(engines->runningEngines(), 0) << "the microphone stops after the last report";
  EXPECT_FALSE(done);
  // The end is announced only after this further wait, not at the moment the microphone stops.
  time.advance(MicTest::kSettle);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace pindrel::shell
