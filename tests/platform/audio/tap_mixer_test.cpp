#include "platform/audio/tap_mixer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pindrel::platform::audio_hw {
namespace {

// Mono, 4-frame cycles, at most 10 frames held, patience of 2 cycles; the clock does not trail
// and mixes each cycle when it is due.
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

  TapMixer mixer{1, 4, 10, 2, 0, 0};
};

// The same with a clock that trails the time line by two cycles.
class TrailingTapMixerTest : public TapMixerTest {
 protected:
  TrailingTapMixerTest() { mixer = TapMixer{1, 4, 20, 2, 8, 0}; }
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

TEST_F(TapMixerTest, AnInputIsWaitedForOnlyWhileItIsOnTheTimeLineAndShortOfACycle) {
  EXPECT_FALSE(mixer.waitsForAStream());  // no input
  push(1, {1, 2, 3, 4, 5});
  EXPECT_FALSE(mixer.waitsForAStream());  // a whole cycle in hand
  cycle();
  EXPECT_TRUE(mixer.waitsForAStream());  // one frame: the next cycle counts its patience
  push(2, {1, 1, 1, 1, 1, 1, 1, 1});
  EXPECT_TRUE(mixer.waitsForAStream());  // one short input is enough
  cycle();
  push(2, {1, 1, 1, 1});
  cycle();  // patience spent: input 1 gave what it had and is off the time line
  EXPECT_FALSE(mixer.waitsForAStream());
  mixer.remove(2);
  EXPECT_FALSE(mixer.waitsForAStream());
}

TEST_F(TapMixerTest, AHoleInAStreamIsSilenceOfItsLengthAndTheLaterSoundKeepsItsTime) {
  push(1, {1, 2});
  mixer.pushSilence(1, 3, 0);
  push(1, {3, 4, 5});
  EXPECT_EQ(cycle(), (std::vector<float>{1, 2, 0, 0}));
  EXPECT_EQ(cycle(), (std::vector<float>{0, 3, 4, 5}));
  // A hole of any length holds no more than the bound.
  mixer.pushSilence(1, std::size_t{1} << 40, 0);
  EXPECT_EQ(mixer.bufferedFrames(1), 10u);
}

TEST_F(TrailingTapMixerTest, AHoleAsAStreamsFirstNewsPlacesItWhereItArrived) {
  cycle();
  cycle();  // [8, 12) is due next
  mixer.pushSilence(1, 4, 20);  // [16, 20)
  push(1, {1, 1, 1, 1}, 24);
  EXPECT_EQ(mixer.bufferedFrames(1), 16u);
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(cycle(), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(cycle(), (std::vector<float>{1, 1, 1, 1}));
}

TEST(TapMixerStereoTest, DropsWholeFramesAndKeepsChannelsInPlace) {
  TapMixer mixer(2, 2, 3, 1, 0, 0);
  const std::vector<float> samples = {1, -1, 2, -2, 3, -3, 4, -4, 5};  // half a frame at the end
  mixer.push(7, samples, 0);
  std::vector<float> out(4);
  mixer.mixCycle(out);
  EXPECT_EQ(out, (std::vector<float>{2, -2, 3, -3}));
}

// What went wrong in mixed sound of frames numbered 1, 2, 3, ... after its first sample:
// "silence at frames a-b" (a hole, or a stream given up), "lost frames a-b" (samples dropped);
// empty when it runs 1, 2, 3, ...
std::string faultsIn(const std::vector<float>& mixed) {
  std::string found;
  float expected = 0;
  std::size_t silentFrom = 0;
  for (std::size_t i = 0; i <= mixed.size(); ++i) {
    const float sample = i < mixed.size() ? mixed[i] : -1;
    if (expected == 0) {
      if (sample > 0) expected = sample + 1;
      continue;
    }
    if (sample == 0) {
      if (silentFrom == 0) silentFrom = i;
      continue;
    }
    if (silentFrom != 0) {
      found += "silence at frames " + std::to_string(silentFrom) + "-" + std::to_string(i - 1) +
               "; ";
      silentFrom = 0;
    }
    if (sample > 0 && sample != expected) {
      found += "lost frames " + std::to_string(static_cast<int>(expected)) + "-" +
               std::to_string(static_cast<int>(sample) - 1) + "; ";
    }
    expected = sample + 1;
  }
  return found;
}

// A stream that plays frames numbered 1, 2, 3, ... in real time, read in fragments of one cycle
// as they arrive, into the trailing mixer (mono, 4-frame cycles, 20 frames held at most, a lead
// of 8 frames, patience of 2 cycles). Time is counted in frames. The mixer's clock wakes when the
// time line has passed the end of the `cyclesPerWake`-th cycle due by the lead, and mixes the
// cycles due then, as the tap's clock does; the first cycle of a wake is thus mixed up to
// `cyclesPerWake` - 1 cycles after its due time, which is its on-time margin.
struct StreamOptions {
  // The sink plays one frame more every that many fragments, as one whose clock runs a little
  // fast.
  std::uint64_t extraFrameEvery = 0;
  // The stream's first fragment is read that many frames after it arrived (its reader was late),
  // so the stream sits that much later on the time line than its later fragments' arrival says.
  std::uint64_t placedLateBy = 0;
  std::size_t cyclesPerWake = 1;
};

class StreamOnTime {
 public:
  explicit StreamOnTime(StreamOptions options = {})
      : mixer{1, 4, 20, 2, 8, 4 * (options.cyclesPerWake - 1)}, options_(options) {}

  // Reads the fragments that arrived by `now`, each stamped with `now`.
  void read(std::uint64_t now, std::size_t fragments = SIZE_MAX) {
    for (; read_ + 4 <= now && fragments > 0; read_ += 4, --fragments) {
      const bool extra = options_.extraFrameEvery > 0 && ++fragmentsRead_ % options_.extraFrameEvery == 0;
      std::vector<float> samples;
      for (std::size_t i = 0; i < (extra ? 5u : 4u); ++i) {
        samples.push_back(static_cast<float>(next_++));
      }
      mixer.push(1, samples, read_ == 0 ? now + options_.placedLateBy : now);
      mostBuffered = std::max(mostBuffered, mixer.bufferedFrames(1));
    }
  }
  // Whether the clock's next wake-up is due by `now`.
  bool wakes(std::uint64_t now) const {
    return mixer.nextCycleFrame() + 4 * options_.cyclesPerWake + 8 <= now;
  }
  // At a wake-up due by `now`, mixes the cycles due, back to back; with `waitForStream`, stops at
  // one the stream is short of, as the clock does while it catches up after a hold-up.
  void mix(std::uint64_t now, bool waitForStream = false) {
    if (!wakes(now)) return;
    while (mixer.nextCycleFrame() + 4 + 8 <= now) {
      if (waitForStream && mixer.waitsForAStream()) return;
      std::vector<float> out(4);
      mixer.mixCycle(out);
      mixed.insert(mixed.end(), out.begin(), out.end());
    }
  }
  void playUntil(std::uint64_t& now, std::uint64_t until) {
    for (; now < until; now += 4) {
      read(now);
      mix(now);
    }
  }
  // What went wrong in the mixed sound after its first sample (see faultsIn).
  std::string faults() const { return faultsIn(mixed); }

  TapMixer mixer;
  std::vector<float> mixed;
  std::size_t mostBuffered = 0;

 private:
  StreamOptions options_;
  std::uint64_t read_ = 0;
  std::uint64_t fragmentsRead_ = 0;
  std::uint64_t next_ = 1;
};

// The process is stopped for `heldFor` frames of time while the server goes on recording. When it
// runs again, the reader pushes the backlog (stamped with the time it reads it) before the clock
// mixes, or the clock catches up first and waits for the stream, which the reader feeds a
// fragment at a time. Either way the whole backlog is mixed, in order, without silence: also
// from a stream placed a little late, whose backlog ends a little ahead of its arrival stamp, and
// from a clock that mixes two cycles a wake-up.
TEST(TapMixerHoldUpTest, TheBacklogAfterAHoldUpIsMixedWhole) {
  for (const std::size_t cyclesPerWake : {1u, 2u}) {
    for (const std::uint64_t placedLateBy : {0u, 3u}) {
      for (const std::uint64_t heldFor : {24u, 48u, 64u}) {
        for (const bool readerFirst : {true, false}) {
          SCOPED_TRACE(std::to_string(cyclesPerWake) + " cycles a wake-up, placed " +
                       std::to_string(placedLateBy) + " late, held for " +
                       std::to_string(heldFor) + (readerFirst ? ", reader first" : ", clock first"));
          StreamOnTime stream({.placedLateBy = placedLateBy, .cyclesPerWake = cyclesPerWake});
          std::uint64_t now = 0;
          stream.playUntil(now, 100);
          now += heldFor;
          if (readerFirst) {
            stream.read(now);
            stream.mix(now);
          } else {
            stream.mix(now, true);
            while (stream.wakes(now)) {
              stream.read(now, 1);
              stream.mix(now, true);
            }
          }
          stream.playUntil(now, now + 60);
          EXPECT_EQ(stream.faults(), "");
          if (readerFirst) {
            EXPECT_GT(stream.mostBuffered, 20u);  // beyond the steady case's bound
          }
        }
      }
    }
  }
}

// A stream's reader is starved as the stream starts: it reads the first fragment alone, 8 frames
// after it arrived, and the two fragments behind it right after. The clock (the trailing mixer's,
// with an on-time margin of a cycle) is on time but for one wake-up a cycle late. The stream is
// moved back on the silence put before it to where its backlog says it belongs, so its first
// frame is mixed in the first cycle and the late wake-up costs it nothing; left where the first
// fragment placed it, it sat 8 frames later and lost its oldest frames at the late wake-up.
TEST(TapMixerHoldUpTest, AStreamFirstReadLateWithItsBacklogBehindItIsMovedBackOnItsSilence) {
  TapMixer mixer{1, 4, 20, 2, 8, 4};
  std::vector<float> mixed;
  const auto fragmentEndingAt = [](std::uint64_t end) {
    std::vector<float> samples;
    for (std::uint64_t frame = end - 3; frame <= end; ++frame) {
      samples.push_back(static_cast<float>(frame));
    }
    return samples;
  };
  mixer.push(1, fragmentEndingAt(4), 12);
  mixer.push(1, fragmentEndingAt(8), 12);
  mixer.push(1, fragmentEndingAt(12), 12);
  for (std::uint64_t now = 12; now <= 80; now += 4) {
    if (now > 12) mixer.push(1, fragmentEndingAt(now), now);
    if (now == 40) continue;  // the late wake-up
    while (mixer.nextCycleFrame() + 4 + 8 <= now) {
      std::vector<float> out(4);
      mixer.mixCycle(out);
      mixed.insert(mixed.end(), out.begin(), out.end());
    }
  }
  ASSERT_FALSE(mixed.empty());
  EXPECT_EQ(mixed.front(), 1.0f);
  EXPECT_EQ(faultsIn(mixed), "");
}

TEST(TapMixerHoldUpTest, ABacklogLaterThanTheLatenessBoundKeepsOnlyItsNewestPart) {
  StreamOnTime stream;
  std::uint64_t now = 0;
  stream.playUntil(now, 100);
  now += 200;
  stream.read(now);
  EXPECT_EQ(stream.mostBuffered, 20u * TapMixer::kLatenessBound);
}

// A sink whose clock runs a little faster than ours (one frame more every fourth fragment) fills
// the stream's buffer up to the bound, then loses a little of its oldest sound now and then; the
// stream is never short, never given up. A clock that mixes within its on-time margin holds no
// more than that bound.
TEST(TapMixerHoldUpTest, ASinkSlightlyFasterThanTheClockEndsInSmallBoundedDrops) {
  for (const std::size_t cyclesPerWake : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(cyclesPerWake) + " cycles a wake-up");
    StreamOnTime stream({.extraFrameEvery = 4, .cyclesPerWake = cyclesPerWake});
    std::uint64_t now = 0;
    stream.playUntil(now, 4000);
    EXPECT_EQ(stream.mostBuffered, 20u);
    const std::string faults = stream.faults();
    EXPECT_EQ(faults.find("silence"), std::string::npos) << faults;
    EXPECT_NE(faults.find("lost frames"), std::string::npos);
  }
}

}  // namespace
}  // namespace pindrel::platform::audio_hw
