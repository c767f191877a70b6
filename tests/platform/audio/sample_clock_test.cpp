/*
 * Checks how the sample clock stamps blocks of sound: the caller asks whether an anchor is needed,
 * supplies a measured time if so, then takes the stamp for the next block. Stamps otherwise
 * advance by the frame count, and a reported loss makes the clock ask for an anchor again.
 */
#include "platform/audio/sample_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace pindrel::platform::audio_engine {
namespace {

using namespace std::chrono_literals;

const SteadyTime t0 = SteadyTime(1000s);

// 4800 frames at 48 kHz: 100 ms a block.
TEST(SampleClockTest, StampsFollowTheFrameCountAndALossMovesThemToWhereTheSoundArrived) {
  struct Step {
    std::optional<Duration> measured;  // a measurement offered when the clock asks for one
    bool lossBefore = false;           // the server reported dropped sound before this block
    Duration stamp;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the count alone, whatever later measurements would say (drift is not loss)",
       {{0ms, false, 0ms}, {250ms, false, 100ms}, {0ms, false, 200ms}}},
      {"after a loss, the measured arrival: the dropped second shows as a gap",
       {{0ms, false, 0ms}, {std::nullopt, false, 100ms}, {1200ms, true, 1200ms},
        {std::nullopt, false, 1300ms}}},
      {"after a loss, a measurement earlier than the count does not move time back",
       {{0ms, false, 0ms}, {std::nullopt, false, 100ms}, {150ms, true, 200ms},
        {std::nullopt, false, 300ms}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SampleClock clock(48000);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      if (step.lossBefore) clock.markLoss();
      // A measurement is handed over only on request, so the 250ms in the first case never reaches
      // the clock and its second stamp stays at 100ms.
      if (clock.needsAnchor()) {
        ASSERT_TRUE(step.measured) << "the clock asked for a measurement";
        clock.anchorAt(t0 + *step.measured);
      }
      // After a loss the later of count and measurement wins: 1200ms beats a count of 200ms, while
      // 150ms loses to it.
      EXPECT_EQ(clock.stampNext(4800), t0 + step.stamp);
    }
  }
}

TEST(SampleClockTest, AsksForAMeasurementFirstAndAfterALossOnly) {
  SampleClock clock(48000);
  EXPECT_TRUE(clock.needsAnchor());
  clock.anchorAt(t0);
  clock.stampNext(4800);
  EXPECT_FALSE(clock.needsAnchor());
  clock.markLoss();
  EXPECT_TRUE(clock.needsAnchor());
  clock.anchorAt(t0 + 5s);
  EXPECT_FALSE(clock.needsAnchor());
}

}  // namespace
}  // namespace pindrel::platform::audio_engine
