#include "platform/audio/capture_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/virtual_time.h"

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

// A tap's clock on virtual time, with the test as the audio server's loop and as the clock's
// thread: a stream of numbered samples (1, 2, 3, ...) whose fragments the server delivers, each
// when its last sample was played (plus the loop's delay), and the clock's wake-ups at every
// kCyclesPerWake-th cycle's due time, as its thread keeps them.
class ClockLoop {
 public:
  struct HandOff {
    std::uint64_t sampleTime;
    std::uint32_t frames;
  };

  ClockLoop()
      : clock_(1, *queue_,
               std::make_shared<IOBlock>([this](const IOCycle& cycle) { take(cycle); }),
               runtime_.clock()),
        origin_(runtime_.clock().steadyNow()) {}

  ~ClockLoop() { clock_.stop(); }

  // The stream starts playing `startMs` after the origin; its fragment k reaches the loop
  // `delayMs(k)` after its last sample was played.
  void play(int startMs,
            std::function<int(std::uint64_t)> delayMs = [](std::uint64_t) { return 0; }) {
    playsFrom_ = startMs;
    delayMs_ = std::move(delayMs);
  }
  // Turns of the loop, one a millisecond, up to `ms` after the origin.
  void runTo(int ms) {
    while (now() < ms) {
      runtime_.advance(std::chrono::milliseconds(1));
      turn();
    }
  }
  void stop() { clock_.stop(); }
  int now() const {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                runtime_.clock().steadyNow() - origin_)
                                .count());
  }
  void settle() { runtime_.runUntilIdle(); }

  std::vector<HandOff> handOffs() {
    std::lock_guard lock(mutex_);
    return handOffs_;
  }
  std::vector<float> mixed() {
    std::lock_guard lock(mutex_);
    return mixed_;
  }
  std::uint64_t pushedFrames() const { return pushed_; }
  // The frame of the time line at which the first pushed sample was played.
  std::uint64_t firstPlayedFrame() const {
    return static_cast<std::uint64_t>(playsFrom_.value_or(0)) * kTapRate / 1000;
  }

 private:
  static constexpr std::uint64_t kFragment = kFragmentFrames;
  static constexpr int kWakeMs = CaptureClock::kCyclesPerWake * kCycleFrames * 1000 / kTapRate;

  void turn() {
    // The clock's thread wakes at its time; the fragments that have come are read together.
    const int delayMs = static_cast<int>(CaptureClock::kClockDelay.count());
    if (now() >= delayMs + (wakeUps_ + 1) * kWakeMs) {
      ++wakeUps_;
      clock_.mixDue();
    }
    if (!playsFrom_) return;
    std::vector<std::uint64_t> come;
    for (std::uint64_t k = nextFragment_;; ++k) {
      const int playedBy = *playsFrom_ + static_cast<int>((k + 1) * kFragment * 1000 / kTapRate);
      if (playedBy + delayMs_(k) > now()) break;
      come.push_back(k);
    }
    const std::uint64_t arrival = clock_.arrivalNow();
    for (std::size_t i = 0; i < come.size(); ++i) {
      std::vector<float> samples(kFragment);
      for (std::uint64_t f = 0; f < kFragment; ++f) {
        samples[f] = static_cast<float>(come[i] * kFragment + f + 1);
      }
      const std::uint64_t queuedAfter = (come.size() - 1 - i) * kFragment;
      clock_.push(1, samples, arrival - std::min(arrival, queuedAfter));
      pushed_ += kFragment;
    }
    if (!come.empty()) nextFragment_ = come.back() + 1;
  }

  void take(const IOCycle& cycle) {
    std::lock_guard lock(mutex_);
    handOffs_.push_back({cycle.sampleTime, cycle.frames});
    mixed_.insert(mixed_.end(), cycle.samples, cycle.samples + cycle.frames);
  }

  VirtualRuntime runtime_;
  std::unique_ptr<SerialQueue> queue_ = runtime_.makeQueue("tap.io");
  std::mutex mutex_;
  std::vector<HandOff> handOffs_;
  std::vector<float> mixed_;
  CaptureClock clock_;
  const SteadyTime origin_;
  int wakeUps_ = 0;
  std::optional<int> playsFrom_;
  std::function<int(std::uint64_t)> delayMs_;
  std::uint64_t nextFragment_ = 0;
  std::uint64_t pushed_ = 0;
};

// The numbered samples from the first: "" when they came whole, in order, once each.
std::string gapsIn(const std::vector<float>& mixed, std::uint64_t count) {
  const auto first = std::find_if(mixed.begin(), mixed.end(), [](float s) { return s != 0; });
  if (first == mixed.end()) return "no sound";
  std::string found;
  float expected = 1;
  bool silent = false;
  for (auto it = first; it != mixed.end() && found.size() < 300; ++it) {
    const auto frame = std::to_string(it - mixed.begin());
    if (*it == 0) {
      if (!silent && expected <= static_cast<float>(count)) found += "silence at " + frame + "; ";
      silent = true;
      continue;
    }
    silent = false;
    if (*it != expected) {
      found += "at " + frame + " sample " + std::to_string(static_cast<long>(*it)) + " for " +
               std::to_string(static_cast<long>(expected)) + "; ";
    }
    expected = *it + 1;
  }
  if (expected <= static_cast<float>(count)) {
    found += "ends before sample " + std::to_string(static_cast<long>(expected));
  }
  return found;
}

// Hand-offs follow each other on unbroken time from the time line's start.
std::string breaksIn(const std::vector<ClockLoop::HandOff>& handOffs) {
  std::string found;
  std::uint64_t next = 0;
  for (const auto& h : handOffs) {
    if (h.sampleTime != next) found += "at " + std::to_string(next) + "; ";
    next = h.sampleTime + h.frames;
  }
  return found;
}

// Between its wake-ups the clock trails real time by up to its delay and a wake-up, so a stream
// that starts then begins further ahead of the next cycle than the delay; wherever it starts
// against the wake-ups, and with its fragments read up to 9 ms late, its first sample lands on
// the frame at which it was played, the rest follow whole, in 100 ms hand-offs on unbroken time.
TEST(CaptureClockTest, AStreamStartingAnywhereBetweenWakeUpsIsPlacedWhereItPlayedAndStaysWhole) {
  struct Case {
    int startMs;
    std::function<int(std::uint64_t)> delayMs;
  };
  const auto onTime = [](std::uint64_t) { return 0; };
  const std::vector<Case> cases = {
      {500, onTime},
      {503, onTime},
      {517, onTime},
      {526, onTime},
      {539, onTime},
      {549, onTime},
      {521, [](std::uint64_t k) { return static_cast<int>(k * 7 % 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startMs);
    ClockLoop loop;
    loop.runTo(c.startMs);
    loop.play(c.startMs, c.delayMs);
    loop.runTo(c.startMs + 1500);
    const auto mixed = loop.mixed();
    EXPECT_EQ(std::find_if(mixed.begin(), mixed.end(), [](float s) { return s != 0; }) -
                  mixed.begin(),
              static_cast<std::ptrdiff_t>(loop.firstPlayedFrame()));
    EXPECT_EQ(gapsIn(mixed, mixed.size() - loop.firstPlayedFrame()), "");
    const auto handOffs = loop.handOffs();
    ASSERT_GE(handOffs.size(), 15u);
    EXPECT_EQ(breaksIn(handOffs), "");
    for (const auto& h : handOffs) {
      EXPECT_EQ(h.frames, CaptureClock::kCyclesPerHandOff * kCycleFrames) << h.sampleTime;
    }
  }
}

// A stop hands on all the sound pushed up to it, however the stop falls against the wake-ups,
// the cycles gathered for the next hand-off and the clock's delay; nothing comes after it.
TEST(CaptureClockTest, AStopHandsOnEverythingPushedUpToIt) {
  for (const int stopMs : {1000, 1013, 1047, 1061, 1099, 1133}) {
    SCOPED_TRACE(stopMs);
    ClockLoop loop;
    loop.play(37);
    loop.runTo(stopMs);
    loop.stop();
    const auto mixed = loop.mixed();
    EXPECT_EQ(gapsIn(mixed, loop.pushedFrames()), "");
    ASSERT_FALSE(mixed.empty());
    EXPECT_EQ(mixed.back(), static_cast<float>(loop.pushedFrames()));
    EXPECT_EQ(breaksIn(loop.handOffs()), "");
    const std::size_t handedOff = loop.handOffs().size();
    loop.runTo(stopMs + 300);
    loop.settle();
    EXPECT_EQ(loop.handOffs().size(), handedOff) << "a cycle after the stop";
  }
}

}  // namespace
}  // namespace pindrel::platform::audio_hw
