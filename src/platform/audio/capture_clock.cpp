#include "platform/audio/capture_clock.h"
#include "platform/runtime/thread_annotations.h"
#include "platform/runtime/thread_name.h"

#include <algorithm>
#include <vector>

namespace pindrel::platform::audio_hw {

CaptureClock::CaptureClock(std::uint32_t channels, Executor& executor,
                           std::shared_ptr<IOBlock> block)
    : channels_(channels),
      executor_(executor),
      block_(std::move(block)),
      origin_(std::chrono::steady_clock::now()),
      mixer_(channels, kCycleFrames, kMaxBufferedFrames, kPatienceCycles, kClockDelayFrames) {}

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
}

void CaptureClock::remove(std::uint32_t key) {
  MutexLock lock(mutex_);
  mixer_.remove(key);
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
// time, which spares the executor and the queues after it most of their wake-ups.
void CaptureClock::run() {
  const auto start = origin_ + kClockDelay;
  const std::size_t cycleSamples = kCycleFrames * channels_;
  std::uint64_t produced = 0;
  std::uint64_t handedOn = 0;  // the first frame of the cycles being gathered
  std::vector<float> gathered(cycleSamples * kCyclesPerHandOff);
  UniqueMutexLock lock(mutex_);
  while (!stopping_ && !ended_) {
    const auto due = start + std::chrono::microseconds((produced + kCyclesPerWake * kCycleFrames) *
                                                       1000000 / kTapRate);
    if (wake_.wait_until(lock.native(), due, [&] { return stopping_ || ended_; })) break;
    for (std::size_t cycle = 0; cycle < kCyclesPerWake; ++cycle) {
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
