#pragma once
// The microphone's device clock: each block is stamped with the instant of the stream's first
// frame plus the frames delivered since, holes included, so that the drift between the device
// and this computer's clock never looks like lost sound to the track writer.
//
// When the server says it dropped sound (the stream overflowed), the count no longer says where
// the next frame belongs: the clock is anchored afresh where that sound arrived, so the loss shows
// on the time line and the track writer's gap rule fills it. A fresh anchor never moves the
// stamps back: a measurement earlier than the count is taken as jitter, not as time.
//
// Not thread-safe: the owner's lock (the engine's main loop) guards it.

#include <cstdint>
#include <optional>

#include "platform/runtime/clock.h"

namespace pindrel::platform::audio_engine {

class SampleClock {
 public:
  explicit SampleClock(double sampleRate) : sampleRate_(sampleRate) {}

  // Whether the next stamp needs a measurement: before the first, and after a loss.
  bool needsAnchor() const { return !anchor_ || lost_; }
  // `measured`: when the next frame to be stamped was captured, as far as the server says.
  void anchorAt(SteadyTime measured);
  // The stamp of the next `frames` frames' first frame; the count moves on by `frames`.
  SteadyTime stampNext(std::uint64_t frames);
  // The server dropped sound since the last stamp.
  void markLoss() { lost_ = true; }

 private:
  Duration span(std::uint64_t frames) const;

  double sampleRate_;
  std::optional<SteadyTime> anchor_;  // the instant of the stream's first frame, as counted
  std::uint64_t delivered_ = 0;
  bool lost_ = false;
};

}  // namespace pindrel::platform::audio_engine
