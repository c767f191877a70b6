#include "platform/audio/tap_mixer.h"

#include <gtest/gtest.h>

#include <vector>

namespace pindrel::platform::audio_hw {
namespace {

// Mono, 4-frame cycles, at most 10 frames held, patience of 2 cycles; the clock does not trail.
class TapMixerTest : public ::testing::Test {
 protected:
  std::vector<float> cycle() {
    std::vector<float> out(4, -1.0f);
    mixer.mixCycle(out);
    return out;
  }
  void push(std::uint32_t input, std::vector<float> samples, std::uint64_t arrival = 0) {
    mixer.push(input, samples, arrival);
  }

  TapMixer mixer{1, 4, 10, 2, 0};
};

// The same with a clock that trails the time line by two cycles.
class TrailingTapMixerTest : public TapMixerTest {
 protected:
  TrailingTapMixerTest() { mixer = TapMixer{1, 4, 20, 2, 8}; }
};

TEST_F(TapMixerTest, MixesWholeCyclesOfEveryInputAndFillsSilence) {
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));
  push(1, {1, 1, 1, 1, 2, 2, 2, 2});
  push(2, {0.5f, 0.5f, 0.5f, 0.5f});
  EXPECT_EQ(cycle(), (std::vector<float>{1.5f, 1.5f, 1.5f, 1.5f}));
  EXPECT_EQ(cycle(), (std::vector<float>{2, 2, 2, 2}));
  mixer.remove(1);
  push(1, {3, 3, 3, 3});
  EXPECT_EQ(cycle(), (std::vector<float>{3, 3, 3, 3}));
}

TEST_F(TapMixerTest, AShortInputWaitsBeforeGivingWhatItHas) {
  push(1, {1, 2});
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));  // waits for the rest
  push(1, {3, 4, 5});
  EXPECT_EQ(cycle(), (std::vector<float>{1, 2, 3, 4}));  // late fragment fits without a hole
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(cycle(), (std::vector<float>{5, 0, 0, 0}));  // patience spent: the stream paused
  EXPECT_EQ(mixer.bufferedFrames(1), 0u);
}

TEST_F(TapMixerTest, ABurstKeepsOnlyTheNewestSamples) {
  push(1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(mixer.bufferedFrames(1), 10u);
  EXPECT_EQ(cycle(), (std::vector<float>{3, 4, 5, 6}));
}

TEST_F(TrailingTapMixerTest, AStreamThatStartsLaterSoundsWhereItArrivedAndLateFragmentsFit) {
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));
  // Cycles [8, 12) and [12, 16) are still due when sound ending at frame 20 arrives.
  push(1, {1, 1, 1, 1}, 20);
  EXPECT_EQ(mixer.bufferedFrames(1), 12u);
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(cycle(), (std::vector<float>{1, 1, 1, 1}));
  // The next fragment comes a cycle late, within the clock's lead: no hole.
  push(1, {2, 2, 2, 2}, 28);
  EXPECT_EQ(cycle(), (std::vector<float>{2, 2, 2, 2}));
  EXPECT_EQ(mixer.nextCycleFrame(), 24u);
}

TEST_F(TrailingTapMixerTest, AStreamThatPausedIsPlacedAfreshWhenItSoundsAgain) {
  push(1, {1, 2, 3, 4}, 4);  // at the very start: nothing is due before it
  EXPECT_EQ(cycle(), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));  // patience spent: paused
  push(1, {5, 6}, 22);  // [20, 22), with [12, 16) and [16, 20) still due
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));
  push(1, {7, 8}, 24);
  EXPECT_EQ(cycle(), (std::vector<float>{5, 6, 7, 8}));
  // Sound that arrives later than the lead still plays, at once, never before what is due.
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));
  push(1, {9, 9, 9, 9}, 4);
  EXPECT_EQ(cycle(), (std::vector<float>{9, 9, 9, 9}));
}

TEST(TapMixerStereoTest, DropsWholeFramesAndKeepsChannelsInPlace) {
  TapMixer mixer(2, 2, 3, 1, 0);
  const std::vector<float> samples = {1, -1, 2, -2, 3, -3, 4, -4, 5};  // half a frame at the end
  mixer.push(7, samples, 0);
  std::vector<float> out(4);
  mixer.mixCycle(out);
  EXPECT_EQ(out, (std::vector<float>{2, -2, 3, -3}));
}

}  // namespace
}  // namespace pindrel::platform::audio_hw
