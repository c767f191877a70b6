#pragma once
// Sound as a capture would have delivered it: a 440 Hz tone in mono float at 48 kHz, stamped
// with the time its first frame was captured.

#include <chrono>
#include <cmath>
#include <cstdint>

#include "platform/audio/pcm_buffer.h"
#include "platform/runtime/clock.h"

namespace pindrel::testing {

// `frames` frames from frame `first` of a tone that began at `startedAt`.
inline platform::PcmBuffer stampedTone(std::int64_t first, int frames, platform::SteadyTime startedAt) {
  constexpr int kRate = 48000;
  platform::PcmBuffer buffer(platform::AudioFormat::monoFloat48k(), frames);
  auto samples = buffer.floatPlane(0);
  for (int i = 0; i < frames; ++i) {
    samples[static_cast<std::size_t>(i)] =
        0.3f * static_cast<float>(std::sin(2 * 3.14159265 * 440 * double(first + i) / kRate));
  }
  buffer.captureTime = startedAt + std::chrono::duration_cast<platform::Duration>(
                                       std::chrono::duration<double>(double(first) / kRate));
  return buffer;
}

}  // namespace pindrel::testing
