/*
 * Derives block stamps from a frame count and one anchor instant.
 */
#include "platform/audio/sample_clock.h"

#include <algorithm>

namespace pindrel::platform::audio_engine {

Duration SampleClock::span(std::uint64_t frames) const {
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / sampleRate_));
}

void SampleClock::anchorAt(SteadyTime measured) {
  // With the anchor at 10 s and one second delivered, a measurement of 10.9 s loses to the counted
  // 11 s, and the anchor stays put.
  const SteadyTime next = anchor_ ? std::max(*anchor_ + span(delivered_), measured) : measured;
  anchor_ = next - span(delivered_);
  lost_ = false;
}

SteadyTime SampleClock::stampNext(std::uint64_t frames) {
  if (!anchor_) anchorAt(SteadyTime{});  // a caller that never measured: a clock from zero
  const SteadyTime stamp = *anchor_ + span(delivered_);
  delivered_ += frames;
  return stamp;
}

}  // namespace pindrel::platform::audio_engine
