#include "platform/audio/capture_clock.h"
#include "platform/runtime/thread_annotations.h"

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

CaptureClock::CaptureClock(std::uint32_t channels, const Clock& clock, Executor& executor,
                           std::shared_ptr<IOBlock> block, WakeAt wakeAt)
    : channels_(channels),
      clock_(clock),
      executor_(executor),
      block_(std::move(block)),
      wakeAt_(std::move(wakeAt)),
      origin_(clock.steadyNow()),
      // At a push, the cycles that came due since the fragment before it are not mixed yet.
      mixer_(channels, kCycleFrames, kMaxBufferedFrames, kPatienceCycles, kClockDelayFrames,
             kFragmentFrames) {
  gathered_.reserve(kCycleFrames * channels * kCyclesPerHandOff);
}

CaptureClock::~CaptureClock() { stop(); }

void CaptureClock::start() {
  MutexLock lock(mutex_);
  if (started_ || finished_) return;
  started_ = true;
  wakeAt_(nextCycleDue() + kWakeMargin);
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
  if (finished_) return;
  // A stream's first fragment is placed against the cycles due before it: it holds none of
  // their sound.
  if (!mixer_.placed(key)) advance(clock_.steadyNow());
  mixer_.push(key, samples, arrivalFrame);
  advance(clock_.steadyNow());
}

void CaptureClock::pushSilence(std::uint32_t key, std::size_t frames,
                               std::uint64_t arrivalFrame) {
  MutexLock lock(mutex_);
  if (finished_) return;
  if (!mixer_.placed(key)) advance(clock_.steadyNow());
  mixer_.pushSilence(key, frames, arrivalFrame);
  advance(clock_.steadyNow());
}

void CaptureClock::remove(std::uint32_t key) {
  MutexLock lock(mutex_);
  mixer_.remove(key);
  if (awaitingStream_ && !finished_) advance(clock_.steadyNow());
}

void CaptureClock::wake() {
  MutexLock lock(mutex_);
  if (!finished_ && started_) advance(clock_.steadyNow());
}

void CaptureClock::end() {
  MutexLock lock(mutex_);
  ended_ = true;
  finishLocked();
}

bool CaptureClock::ended() const {
  MutexLock lock(mutex_);
  return ended_;
}

void CaptureClock::finish() {
  MutexLock lock(mutex_);
  finishLocked();
}

void CaptureClock::stop() {
  finish();
  {
    std::unique_lock lock(pending_->mutex);
    pending_->done.wait_for(lock, kStopWait, [&] { return pending_->count == 0; });
  }
  ++*generation_;
}

CaptureClock::Time CaptureClock::nextCycleDue() const {
  return origin_ + kClockDelay +
         std::chrono::microseconds((produced_ + kCycleFrames) * 1000000 / kTapRate);
}

// Each cycle is mixed on its own, at or after its due time on the grid from the origin, so a
// stream's patience is still counted in cycles and a late turn of the loop does not move the
// later cycles. Catching up after a hold-up, a cycle waits for a stream that is short of it
// (HoldUpWait): the loop is asked to wake at the wait's end, and a push or a removal goes on.
void CaptureClock::advance(Time now) {
  const std::size_t cycleSamples = kCycleFrames * channels_;
  awaitingStream_ = false;
  for (;;) {
    const Time due = nextCycleDue();
    if (now < due) {
      holdUp_.caughtUp();
      break;
    }
    if (const auto until = holdUp_.until(now, due, mixer_.waitsForAStream())) {
      awaitingStream_ = true;
      wakeAt_(*until);
      return;
    }
    const std::size_t at = gathered_.size();
    gathered_.resize(at + cycleSamples);
    mixer_.mixCycle(std::span(gathered_).subspan(at, cycleSamples));
    produced_ += kCycleFrames;
    if (gathered_.size() >= cycleSamples * kCyclesPerHandOff) handOn(gathered_.size() / channels_);
  }
  wakeAt_(nextCycleDue() + kWakeMargin);
}

void CaptureClock::handOn(std::size_t frames) {
  if (frames == 0) return;
  const std::uint64_t sampleTime = handedOn_;
  handedOn_ += frames;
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

// The cycles due, then whatever the streams hold beyond them (the clock's delay, and a stream
// placed ahead), each stream giving what it has without waiting: sound captured up to the stop
// is handed on, not left in the clock.
void CaptureClock::finishLocked() {
  if (finished_) return;
  {
    const Time now = clock_.steadyNow();
    const std::size_t cycleSamples = kCycleFrames * channels_;
    while (nextCycleDue() <= now) {
      const std::size_t at = gathered_.size();
      gathered_.resize(at + cycleSamples);
      mixer_.mixCycle(std::span(gathered_).subspan(at, cycleSamples));
      produced_ += kCycleFrames;
    }
    while (const std::size_t held = std::min(mixer_.mostHeldFrames(), std::size_t{kCycleFrames})) {
      const std::size_t at = gathered_.size();
      gathered_.resize(at + held * channels_);
      mixer_.mixHeld(std::span(gathered_).subspan(at, held * channels_));
      produced_ += held;
    }
    handOn(gathered_.size() / channels_);
  }
  finished_ = true;
  awaitingStream_ = false;
}

}  // namespace pindrel::platform::audio_hw
