#include "platform/audio/capture_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pindrel::platform::audio_hw {
namespace {

using std::chrono::milliseconds;

// One clock's hold-ups, step by step: each step is a cycle about to be mixed at `now`, due at
// `due` (both in ms of one time line), with a stream short of it or not; `waitUntil` is the
// answer (nothing: mix it now). `caughtUp`: the clock slept until its wake-up before the step.
TEST(HoldUpWaitTest, WaitsForAShortStreamOnlyWhileCatchingUpAndAtMostItsLongestPerHoldUp) {
  struct Step {
    const char* what;
    int now;
    int due;
    bool waits;
    bool caughtUp;
    std::optional<int> waitUntil;
  };
  const std::vector<Step> steps = {
      {"on time, all streams in hand", 1000, 990, false, true, std::nullopt},
      {"on time, a stream short: its patience counts", 1010, 1000, true, false, std::nullopt},
      {"late by a wake-up of the clock: still on time", 1040, 1020, true, true, std::nullopt},
      // Held up: the cycle due at 1100 is mixed at 1300.
      {"held up, all streams in hand", 1300, 1100, false, false, std::nullopt},
      {"held up, a stream short: waits", 1300, 1110, true, false, 1500},
      {"woken by a push, still short: the same end", 1302, 1110, true, false, 1500},
      {"the cycles of the catch-up near their time", 1420, 1410, true, false, 1500},
      {"waited its longest: a stream that ended is given up", 1500, 1420, true, false,
       std::nullopt},
      {"still catching up, the wait spent", 1501, 1430, true, false, std::nullopt},
      {"caught up: the rules of the steady case", 1540, 1520, true, true, std::nullopt},
      {"the next hold-up waits afresh", 2000, 1800, true, false, 2200},
  };
  HoldUpWait wait;
  const std::chrono::steady_clock::time_point origin;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.caughtUp) wait.caughtUp();
    const auto until =
        wait.until(origin + milliseconds(step.now), origin + milliseconds(step.due), step.waits);
    if (step.waitUntil) {
      ASSERT_TRUE(until.has_value());
      EXPECT_EQ(*until - origin, milliseconds(*step.waitUntil));
    } else {
      EXPECT_FALSE(until.has_value()) << (*until - origin).count();
    }
  }
}

}  // namespace
}  // namespace pindrel::platform::audio_hw
