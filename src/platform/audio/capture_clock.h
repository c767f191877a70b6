#pragma once
// One running tap's clock: the streams' samples go into a TapMixer, placed on the tap's time line
// where they arrived, and one cycle per 10 ms of steady time is mixed, trailing real time by
// kClockDelay, filling with silence what the server did not deliver, so that the caller's track
// stays on time while a sink is idle or a stream starts late.
//
// The clock has no thread of its own: it runs on the audio server's loop. A fragment that
// arrives mixes the cycles that have come due, after its push; a wake-up of the loop, asked for
// kWakeMargin after the next cycle's due time, mixes them when no fragment comes (an idle sink,
// no stream, a stream gone). So while sound flows, the loop wakes for the fragments alone, and no
// cycle is mixed before its due time. The IO block gets kCyclesPerHandOff cycles at a time, as one
// cycle of that many frames.
//
// Threading: everything but stop() and ended() on the loop's thread (its lock held); stop() from
// any thread but the executor's (its finish() asks the loop for nothing). The IO block runs on the executor; none runs once stop() has
// returned.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio/audio_hw.h"
#include "platform/audio/tap_mixer.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::platform::audio_hw {

inline constexpr std::uint32_t kTapRate = 48000;
inline constexpr std::uint32_t kCycleFrames = 480;  // 10 ms
// What the server is asked to deliver at a time on each record stream (20 ms).
inline constexpr std::uint32_t kFragmentFrames = 2 * kCycleFrames;

// While the clock catches up after the loop was held up (the process stopped or starved of the
// processor), the server's backlog still comes in pieces over several turns of the loop. An
// input that looks short then is waited for, woken by pushes, in place of counting its patience
// in cycles mixed back to back: that would mix a cycle of silence into its sound, or give it up.
// A hold-up begins with a cycle mixed more than kOnTime after its due time and lasts until the
// clock next finds no cycle due; it waits at most kLongest in all, so a stream that really ended
// during the hold-up is still given up, a little later.
class HoldUpWait {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr auto kLongest = std::chrono::milliseconds(200);
  // A cycle mixed within the clock's own margin (CaptureClock::kWakeMargin) and a fragment more
  // after its due time is on time.
  static constexpr auto kOnTime = std::chrono::milliseconds(50);

  // At `now`, before the clock mixes the cycle due at `cycleDue`, with an input short of it or
  // not (`waitsForAStream`): the time until which to wait for a push, or nothing to mix now.
  std::optional<Time> until(Time now, Time cycleDue, bool waitsForAStream);
  // The clock has caught up: no cycle is due.
  void caughtUp();

 private:
  bool holdUp_ = false;
  std::optional<Time> ends_;  // of the waits of this hold-up, from its first
};

class CaptureClock {
 public:
  using Time = SteadyTime;
  // Asks the loop the clock runs on to call wake() at a time, in place of the time asked before.
  using WakeAt = std::function<void(Time)>;

  // How far the clock trails real time, so that fragments arriving a little late still fit.
  static constexpr auto kClockDelay = std::chrono::milliseconds(60);
  static constexpr std::size_t kClockDelayFrames = kTapRate * kClockDelay.count() / 1000;
  // The most one stream may hold back before its oldest samples are dropped.
  static constexpr std::size_t kMaxBufferedFrames = kTapRate * 150 / 1000;
  // Cycles a stream with less than a cycle buffered is waited for before it gives what it has.
  static constexpr int kPatienceCycles = 3;
  // Cycles handed to the IO block together (100 ms). The recording's mixer waits for 50 ms of
  // both sides anyway, and the call's track is timed by the device clock, not by when its
  // blocks come, so larger hand-offs cost the track nothing and spare the queues after the IO
  // block most of their wake-ups.
  static constexpr std::size_t kCyclesPerHandOff = 10;
  // When no fragment came, the cycle due is mixed this long after its due time: a fragment and
  // a cycle, so that fragments a little late still come first and the loop wakes for them alone.
  static constexpr auto kWakeMargin = std::chrono::milliseconds(30);
  // The longest stop() waits for the IO block to take the last cycles, should its executor no
  // longer run (the process ending).
  static constexpr auto kStopWait = std::chrono::seconds(2);

  // The time line starts now; cycles go to `block` on `executor`, which outlive the clock.
  // `wakeAt` is called on the loop's thread, from the clock's own calls.
  CaptureClock(std::uint32_t channels, const Clock& clock, Executor& executor,
               std::shared_ptr<IOBlock> block, WakeAt wakeAt);
  // Stops.
  ~CaptureClock();
  CaptureClock(const CaptureClock&) = delete;
  CaptureClock& operator=(const CaptureClock&) = delete;

  std::uint32_t channels() const { return channels_; }

  // Starts handing out cycles: asks for its first wake-up.
  void start();
  // The frame of the time line at which a sample read now belongs.
  std::uint64_t arrivalNow() const;
  // Interleaved samples of stream `key` that arrived at `arrivalFrame`; mixes the cycles due.
  void push(std::uint32_t key, std::span<const float> samples, std::uint64_t arrivalFrame);
  // A hole of `frames` in stream `key` that arrived at `arrivalFrame`: silence of its length.
  void pushSilence(std::uint32_t key, std::size_t frames, std::uint64_t arrivalFrame);
  void remove(std::uint32_t key);
  // The loop's wake-up came: mixes the cycles due and asks for the next one.
  void wake();
  // The server went away: what was captured is handed on, then no more cycles, for good.
  void end();
  bool ended() const;
  // Hands on everything captured up to now: the cycles due, then what the streams hold, as the
  // last cycle. No more cycles after it; later pushes and wake-ups do nothing.
  void finish();
  // finish(), then waits until the IO block has taken what was handed on. No cycle is handed
  // out, nor runs, once this returns. Any thread but the executor's.
  void stop();

 private:
  // Mixes every cycle due at `now`, each on its own; hands them on in batches.
  void advance(Time now) REQUIRES(mutex_);
  // The first `frames` gathered since the last hand-off, to the IO block.
  void handOn(std::size_t frames) REQUIRES(mutex_);
  // The time at which the cycle after the ones mixed is due.
  Time nextCycleDue() const REQUIRES(mutex_);
  void finishLocked() REQUIRES(mutex_);

  const std::uint32_t channels_;
  const Clock& clock_;
  Executor& executor_;
  const std::shared_ptr<IOBlock> block_;
  const WakeAt wakeAt_;
  // Moves on at stop(): cycles queued before then do nothing.
  const std::shared_ptr<std::atomic<std::uint64_t>> generation_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // The start of the time line: a sample arriving `t` after it is placed at frame t × rate.
  const Time origin_;

  mutable Mutex mutex_;  // guards the mixer and the state below
  TapMixer mixer_ GUARDED_BY(mutex_);
  HoldUpWait holdUp_ GUARDED_BY(mutex_);
  std::uint64_t produced_ GUARDED_BY(mutex_) = 0;  // frames mixed
  std::uint64_t handedOn_ GUARDED_BY(mutex_) = 0;  // frames handed to the IO block
  std::vector<float> gathered_ GUARDED_BY(mutex_);  // mixed, not handed on yet
  bool started_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
  bool ended_ GUARDED_BY(mutex_) = false;
  bool awaitingStream_ GUARDED_BY(mutex_) = false;  // a cycle waits for a push (HoldUpWait)

  // Hand-offs queued on the executor and not run yet, for stop() to wait for.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t count = 0;
  };
  const std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

}  // namespace pindrel::platform::audio_hw
