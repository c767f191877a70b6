/*
 * Sums several streams of samples into one output block per cycle. push appends to an input's
 * queue, creating it on first use, and mixCycle adds the front of each queue to the output and
 * drops what it took. Queues hold whole frames, which keeps the channels aligned across pushes and
 * trims, so `out` must be a whole number of frames too.
 */
#include "platform/tap_mixer.h"

#include <algorithm>

namespace pindrel::platform::audio_hw {

TapMixer::TapMixer(std::uint32_t channels, std::size_t cycleFrames, std::size_t maxBufferedFrames,
                   int patienceCycles)
    : channels_(channels),
      cycleFrames_(cycleFrames),
      maxBufferedFrames_(maxBufferedFrames),
      patienceCycles_(patienceCycles) {}

void TapMixer::push(std::uint32_t input, std::span<const float> samples) {
  auto& buffer = inputs_[input].samples;
  const std::size_t whole = samples.size() - samples.size() % channels_;
  buffer.insert(buffer.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(whole));
  // With 2 channels and a limit of 100 frames, 230 queued samples lose their 30 oldest.
  const std::size_t limit = maxBufferedFrames_ * channels_;
  if (buffer.size() > limit) {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(buffer.size() - limit));
  }
}

void TapMixer::remove(std::uint32_t input) { inputs_.erase(input); }

void TapMixer::mixCycle(std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  const std::size_t cycle = std::min(out.size(), cycleFrames_ * channels_);
  for (auto& [key, input] : inputs_) {
    auto& buffer = input.samples;
    std::size_t take = 0;
    if (buffer.size() >= cycle) {
      take = cycle;
      input.waited = 0;
    } else if (!buffer.empty() && ++input.waited >= patienceCycles_) {
      // With a patience of 3, a short input stays silent for two cycles and gives its remainder in
      // the third.
      take = buffer.size() - buffer.size() % channels_;
      input.waited = 0;
    }
    for (std::size_t i = 0; i < take; ++i) out[i] += buffer[i];
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(take));
  }
}

std::size_t TapMixer::bufferedFrames(std::uint32_t input) const {
  const auto it = inputs_.find(input);
  return it == inputs_.end() ? 0 : it->second.samples.size() / channels_;
}

}  // namespace pindrel::platform::audio_hw
