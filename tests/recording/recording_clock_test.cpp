#include "recording/recording_clock.h"

#include <gtest/gtest.h>

#include "platform/runtime/virtual_time.h"

namespace pindrel::recording {
namespace {

using namespace std::chrono_literals;

TEST(RecordingClockTest, StandsStillWhilePausedAndIgnoresTheWallClock) {
  platform::VirtualRuntime time;
  RecordingClock clock(time.clock());
  time.advance(5s);
  EXPECT_EQ(clock.now(), 5s);
  clock.pause();
  clock.pause();  // a second pause keeps the first one's start
  time.advance(10s);
  EXPECT_TRUE(clock.isPaused());
  EXPECT_EQ(clock.now(), 5s);
  clock.resume();
  time.advance(2s);
  EXPECT_EQ(clock.now(), 7s);
  clock.resume();  // no pause under way: nothing changes
  // A suspend or a change of the computer's clock shows only on the wall reading.
  time.shiftWallClock(-3600s);
  time.advance(1s);
  EXPECT_EQ(clock.now(), 8s);
  EXPECT_FALSE(clock.isPaused());
}

}  // namespace
}  // namespace pindrel::recording
