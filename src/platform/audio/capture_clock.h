#pragma once
// One running tap's clock: the streams' samples go into a TapMixer, placed on the tap's time line
// where they arrived, and a thread of its own mixes one cycle per 10 ms of steady time,
// trailing real time by kClockDelay, filling with silence what the server did not deliver, so
// that the caller's track stays on time while a sink is idle or a stream starts late. The clock
// wakes once every kCyclesPerWake cycles; the IO block gets kCyclesPerHandOff cycles at a time,
// as one cycle of that many frames. A stop hands on all the streams brought in up to it.
//
// Threading: push, remove and end from any thread (the main loop's); stop from any thread but
// the executor's. The IO block runs on the executor; none starts once stop() has returned.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/audio/audio_hw.h"
#include "platform/audio/tap_mixer.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::platform::audio_hw {

inline constexpr std::uint32_t kTapRate = 48000;
inline constexpr std::uint32_t kCycleFrames = 480;  // 10 ms
// What the server is asked to deliver at a time on each record stream (40 ms).
inline constexpr std::uint32_t kFragmentFrames = 4 * kCycleFrames;

// While the clock catches up after its thread was held up (the process stopped or starved of the
// processor), the readers still have the backlog the server kept for them to push, and they push
// it in pieces alongside the clock's catching up. An input that looks short then is waited for,
// woken by pushes, in place of counting its patience in cycles mixed back to back: that would
// mix a cycle of silence into its sound, or give it up. A hold-up begins with a cycle mixed more
// than kOnTime after its due time and lasts until the clock sleeps for its next wake-up again;
// it waits at most kLongest in all, so a stream that really ended during the hold-up is still
// given up, a little later.
class HoldUpWait {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr auto kLongest = std::chrono::milliseconds(200);
  // A cycle mixed within one wake-up of the clock (kCyclesPerWake cycles) after its due time is
  // on time.
  static constexpr auto kOnTime = std::chrono::milliseconds(50);

  // At `now`, before the clock mixes the cycle due at `cycleDue`, with an input short of it or
  // not (`waitsForAStream`): the time until which to wait for a push, or nothing to mix now.
  std::optional<Time> until(Time now, Time cycleDue, bool waitsForAStream);
  // The clock has caught up: it sleeps until its next wake-up is due.
  void caughtUp();

 private:
  bool holdUp_ = false;
  std::optional<Time> ends_;  // of the waits of this hold-up, from its first
};

class CaptureClock {
 public:
  // How far the clock trails real time, so that fragments arriving a little late still fit: a
  // fragment less a cycle, and 50 ms to spare.
  static constexpr auto kClockDelay = std::chrono::milliseconds(80);
  static constexpr std::size_t kClockDelayFrames = kTapRate * kClockDelay.count() / 1000;
  // The most one stream may hold back before its oldest samples are dropped.
  static constexpr std::size_t kMaxBufferedFrames = kTapRate * 200 / 1000;
  // A cycle mixed this long after its due time is still on time, for the bound a stream holds.
  static constexpr std::size_t kLateMarginFrames = kTapRate * 20 / 1000;
  // Cycles a stream with less than a cycle buffered is waited for before it gives what it has.
  static constexpr int kPatienceCycles = 3;
  // Cycles handed to the IO block together (100 ms). The call track is timed by the cycles'
  // sample time, not by when they come, and the recording's mixer waits for 50 ms of both sides.
  static constexpr std::size_t kCyclesPerHandOff = 10;
  // Cycles mixed at one wake-up of the clock, at the last one's due time (50 ms). None is mixed
  // earlier than on its own, so none waits less for its sound.
  static constexpr std::size_t kCyclesPerWake = 5;
  // The most the clock trails real time while on time: its delay and a wake-up. A stream that
  // starts is placed up to this far ahead of the next cycle, so that its first fragment, which
  // ends when it arrives, still lands where it was played.
  static constexpr std::size_t kMostTrailFrames =
      kClockDelayFrames + kCyclesPerWake * kCycleFrames;
  // How long a stop waits for the IO block to take the last cycles (in case the executor no
  // longer runs).
  static constexpr auto kStopWait = std::chrono::seconds(2);

  // The time line starts now; cycles go to `block` on `executor`, which outlive the clock. A
  // clock read from anything but the machine's steady clock is never started: mixDue drives it.
  CaptureClock(std::uint32_t channels, Executor& executor, std::shared_ptr<IOBlock> block,
               const Clock& clock = systemClock());
  // Stops.
  ~CaptureClock();
  CaptureClock(const CaptureClock&) = delete;
  CaptureClock& operator=(const CaptureClock&) = delete;

  std::uint32_t channels() const { return channels_; }

  // Starts handing out cycles.
  void start();
  // The frame of the time line at which a sample read now belongs.
  std::uint64_t arrivalNow() const;
  // Interleaved samples of stream `key` that arrived at `arrivalFrame`.
  void push(std::uint32_t key, std::span<const float> samples, std::uint64_t arrivalFrame);
  // A hole of `frames` in stream `key` that arrived at `arrivalFrame`: silence of its length.
  void pushSilence(std::uint32_t key, std::size_t frames, std::uint64_t arrivalFrame);
  void remove(std::uint32_t key);
  // The server went away: what came in up to now is handed on, then no more cycles, for good.
  void end();
  bool ended() const;
  // Mixes the cycles due by now, without waiting for a stream: the work of a wake-up, for a clock
  // that is not started.
  void mixDue();
  // Hands on what the streams brought in up to now (the cycles due, then what each stream holds
  // beyond them) and waits, at most kStopWait, until the IO block has taken it. No cycle is handed
  // out, nor runs, once this returns (one already running finishes).
  void stop();

 private:
  // What the IO block has not taken yet.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
  };

  void run();
  // When the cycle that ends at `frame` of the time line is due.
  SteadyTime dueAt(std::uint64_t frame) const;
  // Mixes the next cycle into the gathered ones, and hands them on when there are
  // kCyclesPerHandOff.
  void mixCycleLocked() REQUIRES(mutex_);
  // Mixes every cycle due by `now`, without waiting for a stream.
  void mixDueLocked(SteadyTime now) REQUIRES(mutex_);
  // Hands the gathered cycles on as one.
  void handOnLocked() REQUIRES(mutex_);
  // Hands on everything brought in up to now, once; no cycle is mixed after it.
  void drainLocked() REQUIRES(mutex_);

  const std::uint32_t channels_;
  Executor& executor_;
  const std::shared_ptr<IOBlock> block_;
  // Moves on at stop(): cycles queued before then do nothing.
  const std::shared_ptr<std::atomic<std::uint64_t>> generation_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // The start of the time line: a sample arriving `t` after it is placed at frame t × rate.
  const SteadyTime origin_;
  const Clock& clock_;
  const std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();

  mutable Mutex mutex_;  // guards the mixer, the gathered cycles and the flags below
  TapMixer mixer_ GUARDED_BY(mutex_);
  // Mixed, not handed on yet: the mixer's last frames.
  std::vector<float> gathered_ GUARDED_BY(mutex_);
  bool drained_ GUARDED_BY(mutex_) = false;
  std::condition_variable wake_;
  bool started_ GUARDED_BY(mutex_) = false;  // its thread was started
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool ended_ GUARDED_BY(mutex_) = false;
  bool awaitingStream_ GUARDED_BY(mutex_) = false;  // the clock waits for a push (HoldUpWait)
  std::thread thread_;
};

}  // namespace pindrel::platform::audio_hw
