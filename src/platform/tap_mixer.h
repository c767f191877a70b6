#pragma once
// Mixes the record streams of one tap into fixed cycles on the tap's own clock.
//
// Each input's samples wait in a buffer of their own. A cycle takes a whole cycle from every
// input that has one; an input with less waits, so that a fragment arriving a little late shifts
// that input by a cycle instead of tearing a hole in the middle of its sound. Only an input that
// has waited `patienceCycles` in a row gives what it has (its stream paused or ended). A buffer
// that grows beyond `maxBufferedFrames` (the server ran ahead, or a burst after a stall) loses its
// oldest samples, so the tap's delay stays bounded.
//
// Not thread-safe: the owner holds its lock around every call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <span>

namespace pindrel::platform::audio_hw {

class TapMixer {
 public:
  TapMixer(std::uint32_t channels, std::size_t cycleFrames, std::size_t maxBufferedFrames,
           int patienceCycles);

  // Interleaved samples of `input`, in whole frames (a partial last frame is dropped).
  void push(std::uint32_t input, std::span<const float> samples);
  void remove(std::uint32_t input);
  // Fills `out` (channels × cycleFrames) with the next cycle's mix; silence where nothing is due.
  void mixCycle(std::span<float> out);
  std::size_t bufferedFrames(std::uint32_t input) const;

 private:
  struct Input {
    std::deque<float> samples;
    int waited = 0;
  };
  std::uint32_t channels_;
  std::size_t cycleFrames_;
  std::size_t maxBufferedFrames_;
  int patienceCycles_;
  std::map<std::uint32_t, Input> inputs_;
};

}  // namespace pindrel::platform::audio_hw
