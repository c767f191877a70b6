#include "platform/audio/tap_mixer.h"

#include <algorithm>

namespace pindrel::platform::audio_hw {

TapMixer::TapMixer(std::uint32_t channels, std::size_t cycleFrames, std::size_t maxBufferedFrames,
                   int patienceCycles, std::size_t leadFrames, std::size_t onTimeFrames)
    : channels_(channels),
      cycleFrames_(cycleFrames),
      maxBufferedFrames_(maxBufferedFrames),
      patienceCycles_(patienceCycles),
      leadFrames_(std::min(leadFrames, maxBufferedFrames)),
      onTimeFrames_(onTimeFrames) {}

TapMixer::Input& TapMixer::arriving(std::uint32_t key, std::size_t frames,
                                    std::uint64_t arrivalFrame) {
  auto& in = inputs_[key];
  auto& buffer = in.samples;
  if (!in.placed && frames > 0) {
    in.placed = true;
    // The samples end where they arrived; what lies between the cycles still due and their
    // first frame is time in which this stream played nothing.
    const std::uint64_t end = produced_ + buffer.size() / channels_;
    const std::uint64_t first = arrivalFrame - std::min<std::uint64_t>(arrivalFrame, frames);
    if (first > end) {
      const std::size_t silence =
          static_cast<std::size_t>(std::min<std::uint64_t>(first - end, leadFrames_));
      buffer.insert(buffer.end(), silence * channels_, 0.0f);
      if (buffer.size() == silence * channels_) in.placingSilence = silence;
    }
  }
  return in;
}

void TapMixer::pullBack(Input& in, std::uint64_t arrivalFrame) {
  const std::uint64_t end = produced_ + in.samples.size() / channels_;
  if (in.placingSilence == 0 || end <= arrivalFrame) return;
  dropOldest(in, static_cast<std::size_t>(
                     std::min<std::uint64_t>(end - arrivalFrame, in.placingSilence)));
}

void TapMixer::dropOldest(Input& in, std::size_t frames) {
  in.samples.erase(in.samples.begin(),
                   in.samples.begin() + static_cast<std::ptrdiff_t>(frames * channels_));
  in.placingSilence -= std::min(in.placingSilence, frames);
}

void TapMixer::bound(Input& in, std::uint64_t arrivalFrame) {
  // Everything from the next cycle up to the arrival is sound of time not mixed yet; an on-time
  // clock leaves at most the lead, a cycle and its on-time margin of it. Bounding by the arrival
  // alone would drop whatever a stream runs ahead of its stamps, in every hold-up.
  const std::uint64_t notMixed = arrivalFrame - std::min(arrivalFrame, produced_);
  const std::uint64_t onTime = leadFrames_ + cycleFrames_ + onTimeFrames_;
  const std::uint64_t late = notMixed - std::min(notMixed, onTime);
  const std::size_t frames = static_cast<std::size_t>(
      std::min<std::uint64_t>(maxBufferedFrames_ + late, kLatenessBound * maxBufferedFrames_));
  const std::size_t buffered = in.samples.size() / channels_;
  if (buffered > frames) dropOldest(in, buffered - frames);
}

void TapMixer::push(std::uint32_t input, std::span<const float> samples,
                    std::uint64_t arrivalFrame) {
  const std::size_t whole = samples.size() - samples.size() % channels_;
  Input& in = arriving(input, whole / channels_, arrivalFrame);
  in.samples.insert(in.samples.end(), samples.begin(),
                    samples.begin() + static_cast<std::ptrdiff_t>(whole));
  pullBack(in, arrivalFrame);
  bound(in, arrivalFrame);
}

void TapMixer::pushSilence(std::uint32_t input, std::size_t frames, std::uint64_t arrivalFrame) {
  Input& in = arriving(input, frames, arrivalFrame);
  // Never more than the bound keeps: a hole of any length costs no more memory than that.
  const std::size_t most = kLatenessBound * maxBufferedFrames_;
  in.samples.insert(in.samples.end(), std::min(frames, most) * channels_, 0.0f);
  pullBack(in, arrivalFrame);
  bound(in, arrivalFrame);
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
    } else if (input.placed && ++input.waited >= patienceCycles_) {
      // Paused or ended: what is left plays now, and the next sound is placed where it arrives.
      take = buffer.size() - buffer.size() % channels_;
      input.waited = 0;
      input.placed = false;
    }
    for (std::size_t i = 0; i < take; ++i) out[i] += buffer[i];
    dropOldest(input, take / channels_);
  }
  produced_ += cycleFrames_;
}

void TapMixer::mixHeld(std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  const std::size_t frames = std::min(out.size() / channels_, cycleFrames_);
  for (auto& [key, input] : inputs_) {
    const std::size_t take = std::min(frames, input.samples.size() / channels_) * channels_;
    for (std::size_t i = 0; i < take; ++i) out[i] += input.samples[i];
    dropOldest(input, take / channels_);
  }
  produced_ += frames;
}

std::size_t TapMixer::mostHeldFrames() const {
  std::size_t most = 0;
  for (const auto& [key, input] : inputs_) most = std::max(most, input.samples.size() / channels_);
  return most;
}

bool TapMixer::waitsForAStream() const {
  const std::size_t cycle = cycleFrames_ * channels_;
  return std::any_of(inputs_.begin(), inputs_.end(), [&](const auto& entry) {
    return entry.second.placed && entry.second.samples.size() < cycle;
  });
}

std::size_t TapMixer::bufferedFrames(std::uint32_t input) const {
  const auto it = inputs_.find(input);
  return it == inputs_.end() ? 0 : it->second.samples.size() / channels_;
}

}  // namespace pindrel::platform::audio_hw
