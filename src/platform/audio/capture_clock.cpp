#include "platform/audio/capture_clock.h"
#include "platform/runtime/thread_annotations.h"
#include "platform/runtime/thread_name.h"

#include <algorithm>
#include <vector>

namespace pindrel::platform::audio_hw {

std::optional<HoldUpWait::Time> HoldUpWait::until(Time now, Time cycleDue, bool waitsForAStream) {
  if (now - cycleDue > kOnTime) holdUp_ = true;
  if (!holdUp_ || !waitsForAStream) return std::nullopt;
  if (!ends_) ends_ = now + kLongest;
  if (now >= *ends_) return std::nullopt;
  return ends_;
}

void HoldUpWait::caughtUp() {
  holdUp_ = false;
  ends_.reset();
}

CaptureClock::CaptureClock(std::uint32_t channels, Executor& executor,
                           std::shared_ptr<IOBlock> block, const Clock& clock)
    : channels_(channels),
      executor_(executor),
      block_(std::move(block)),
      origin_(clock.steadyNow()),
      clock_(clock),
      mixer_(channels, kCycleFrames, kMaxBufferedFrames, kPatienceCycles, kMostTrailFrames,
             kLateMarginFrames) {
  gathered_.reserve(kCycleFrames * channels_ * kCyclesPerHandOff);
}

CaptureClock::~CaptureClock() { stop(); }

void CaptureClock::start() {
  {
    MutexLock lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  thread_ = std::thread([this] {
    nameThisThread("tap.clock");
    run();
  });
}

std::uint64_t CaptureClock::arrivalNow() const {
  const auto since =
      std::chrono::duration_cast<std::chrono::microseconds>(clock_.steadyNow() - origin_);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, since.count())) * kTapRate /
         1000000;
}

void CaptureClock::push(std::uint32_t key, std::span<const float> samples,
                        std::uint64_t arrivalFrame) {
  MutexLock lock(mutex_);
  mixer_.push(key, samples, arrivalFrame);
  if (awaitingStream_) wake_.notify_all();
}

void CaptureClock::pushSilence(std::uint32_t key, std::size_t frames,
                               std::uint64_t arrivalFrame) {
  MutexLock lock(mutex_);
  mixer_.pushSilence(key, frames, arrivalFrame);
  if (awaitingStream_) wake_.notify_all();
}

void CaptureClock::remove(std::uint32_t key) {
  MutexLock lock(mutex_);
  mixer_.remove(key);
  if (awaitingStream_) wake_.notify_all();
}

void CaptureClock::end() {
  MutexLock lock(mutex_);
  ended_ = true;
  if (!started_) drainLocked();  // a running clock drains as its thread ends
  wake_.notify_all();
}

bool CaptureClock::ended() const {
  MutexLock lock(mutex_);
  return ended_;
}

void CaptureClock::mixDue() {
  MutexLock lock(mutex_);
  if (!drained_) mixDueLocked(clock_.steadyNow());
}

void CaptureClock::stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  {
    MutexLock lock(mutex_);
    drainLocked();
  }
  {
    std::unique_lock lock(pending_->mutex);
    pending_->done.wait_for(lock, kStopWait, [&] { return pending_->count == 0; });
  }
  ++*generation_;
}

SteadyTime CaptureClock::dueAt(std::uint64_t frame) const {
  return origin_ + kClockDelay + std::chrono::microseconds(frame * 1000000 / kTapRate);
}

void CaptureClock::mixCycleLocked() {
  const std::size_t cycleSamples = kCycleFrames * channels_;
  const std::size_t at = gathered_.size();
  gathered_.resize(at + cycleSamples);
  mixer_.mixCycle(std::span(gathered_).subspan(at, cycleSamples));
  if (gathered_.size() >= cycleSamples * kCyclesPerHandOff) handOnLocked();
}

void CaptureClock::mixDueLocked(SteadyTime now) {
  while (dueAt(mixer_.nextCycleFrame() + kCycleFrames) <= now) mixCycleLocked();
}

void CaptureClock::handOnLocked() {
  if (gathered_.empty()) return;
  const std::uint64_t sampleTime = mixer_.nextCycleFrame() - gathered_.size() / channels_;
  {
    std::lock_guard lock(pending_->mutex);
    ++pending_->count;
  }
  executor_.async([block = block_, generation = generation_, expected = generation_->load(),
                   pending = pending_, samples = std::move(gathered_), channels = channels_,
                   sampleTime] {
    if (generation->load() == expected) {
      (*block)(IOCycle{samples.data(), channels,
                       static_cast<std::uint32_t>(samples.size() / channels), sampleTime});
    }
    std::lock_guard lock(pending->mutex);
    if (--pending->count == 0) pending->done.notify_all();
  });
  gathered_ = {};
  gathered_.reserve(kCycleFrames * channels_ * kCyclesPerHandOff);
}

void CaptureClock::drainLocked() {
  if (drained_) return;
  drained_ = true;
  mixDueLocked(clock_.steadyNow());
  // The clock trails real time: what the streams hold beyond the cycles due was brought in too.
  while (const std::size_t held = std::min(mixer_.mostHeldFrames(), std::size_t{kCycleFrames})) {
    const std::size_t at = gathered_.size();
    gathered_.resize(at + held * channels_);
    mixer_.mixHeld(std::span(gathered_).subspan(at, held * channels_));
  }
  handOnLocked();
}

// One cycle mixed per 10 ms of steady time, trailing by kClockDelay, on the grid from the origin:
// a late wake-up does not move the later cycles. The clock wakes at every kCyclesPerWake-th
// cycle's due time and mixes that cycle and the ones before it that are due, each on its own, so
// a stream's patience is still counted in cycles; the cycles are handed on kCyclesPerHandOff at a
// time, which spares the executor and the queues after it most of their wake-ups. Catching up
// after a hold-up, a cycle waits for a stream that is short of it (HoldUpWait). When the clock
// stops or the server goes away, it hands on what came in up to then.
void CaptureClock::run() {
  HoldUpWait holdUp;
  UniqueMutexLock lock(mutex_);
  const auto over = [this]() REQUIRES(mutex_) { return stopping_ || ended_; };
  while (!over()) {
    const SteadyTime due = dueAt(mixer_.nextCycleFrame() + kCyclesPerWake * kCycleFrames);
    if (clock_.steadyNow() < due) holdUp.caughtUp();
    if (wake_.wait_until(lock.native(), due, over)) break;
    for (std::size_t cycle = 0; cycle < kCyclesPerWake && !over(); ++cycle) {
      const SteadyTime cycleDue = dueAt(mixer_.nextCycleFrame() + kCycleFrames);
      while (const auto until =
                 holdUp.until(clock_.steadyNow(), cycleDue, mixer_.waitsForAStream())) {
        awaitingStream_ = true;
        wake_.wait_until(lock.native(), *until,
                         [&]() REQUIRES(mutex_) { return over() || !mixer_.waitsForAStream(); });
        awaitingStream_ = false;
        if (over()) break;
      }
      if (!over()) mixCycleLocked();
    }
  }
  drainLocked();
}

}  // namespace pindrel::platform::audio_hw
