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
                           std::shared_ptr<IOBlock> block)
    : channels_(channels),
      executor_(executor),
      block_(std::move(block)),
      origin_(std::chrono::steady_clock::now()),
      mixer_(channels, kCycleFrames, kMaxBufferedFrames, kPatienceCycles, kClockDelayFrames,
             kTapRate * HoldUpWait::kOnTime.count() / 1000) {}

CaptureClock::~CaptureClock() { stop(); }

void CaptureClock::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] {
      nameThisThread("tap.clock");
      run();
    });
}

std::uint64_t CaptureClock::arrivalNow() const {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - origin_);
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
  wake_.notify_all();
}

bool CaptureClock::ended() const {
  MutexLock lock(mutex_);
  return ended_;
}

void CaptureClock::stop() {
  ++*generation_;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

// One cycle mixed per 10 ms of steady time, trailing by kClockDelay, on the grid from the origin:
// a late wake-up does not move the later cycles. The clock wakes at every kCyclesPerWake-th
// cycle's due time and mixes that cycle and the ones before it that are due, each on its own, so
// a stream's patience is still counted in cycles; the cycles are handed on kCyclesPerHandOff at a
// time, which spares the executor and the queues after it most of their wake-ups. Catching up
// after a hold-up, a cycle waits for a stream that is short of it (HoldUpWait).
void CaptureClock::run() {
  const auto start = origin_ + kClockDelay;
  const std::size_t cycleSamples = kCycleFrames * channels_;
  std::uint64_t produced = 0;
  std::uint64_t handedOn = 0;  // the first frame of the cycles being gathered
  std::vector<float> gathered(cycleSamples * kCyclesPerHandOff);
  HoldUpWait holdUp;
  UniqueMutexLock lock(mutex_);
  while (!stopping_ && !ended_) {
    const auto due = start + std::chrono::microseconds((produced + kCyclesPerWake * kCycleFrames) *
                                                       1000000 / kTapRate);
    if (std::chrono::steady_clock::now() < due) holdUp.caughtUp();
    if (wake_.wait_until(lock.native(), due, [&] { return stopping_ || ended_; })) break;
    for (std::size_t cycle = 0; cycle < kCyclesPerWake; ++cycle) {
      const auto cycleDue =
          start + std::chrono::microseconds((produced + kCycleFrames) * 1000000 / kTapRate);
      while (const auto until = holdUp.until(std::chrono::steady_clock::now(), cycleDue,
                                             mixer_.waitsForAStream())) {
        awaitingStream_ = true;
        wake_.wait_until(lock.native(), *until,
                         [&] { return stopping_ || ended_ || !mixer_.waitsForAStream(); });
        awaitingStream_ = false;
        if (stopping_ || ended_) return;
      }
      const std::size_t inBatch = static_cast<std::size_t>(produced - handedOn) / kCycleFrames;
      mixer_.mixCycle(std::span(gathered).subspan(inBatch * cycleSamples, cycleSamples));
      produced += kCycleFrames;
      if (inBatch + 1 < kCyclesPerHandOff) continue;
      const std::uint64_t sampleTime = handedOn;
      handedOn = produced;
      executor_.async([block = block_, generation = generation_, expected = generation_->load(),
                       samples = gathered, channels = channels_, sampleTime] {
        if (generation->load() != expected) return;
        (*block)(IOCycle{samples.data(), channels,
                         static_cast<std::uint32_t>(samples.size() / channels), sampleTime});
      });
    }
  }
}

}  // namespace pindrel::platform::audio_hw
