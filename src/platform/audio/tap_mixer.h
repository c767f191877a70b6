#pragma once
// Mixes the record streams of one tap into fixed cycles on the tap's own clock.
//
// The clock trails real time by `leadFrames`. A stream that starts (or resumes after a pause) is
// placed on the clock's time line where its samples arrived, so its sound lands in the cycles of
// the moment it was played and the stream keeps `leadFrames` in hand against late fragments.
// Each input's samples then wait in a buffer of their own. A cycle takes a whole cycle from every
// input that has one; an input with less waits, so that a fragment arriving later than that
// shifts the input by a cycle instead of tearing a hole in the middle of its sound. Only an input
// that has waited `patienceCycles` in a row gives what it has (its stream paused or ended) and is
// placed afresh when it sends again. A buffer that grows beyond `maxBufferedFrames` (a burst after
// a stall) loses its oldest samples, so the tap's delay stays bounded.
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
           int patienceCycles, std::size_t leadFrames);

  // Interleaved samples of `input`, in whole frames (a partial last frame is dropped), that
  // arrived when the clock's time line stood at `arrivalFrame` frames after its origin (the
  // clock hands out cycles `leadFrames` behind that).
  void push(std::uint32_t input, std::span<const float> samples, std::uint64_t arrivalFrame);
  void remove(std::uint32_t input);
  // Fills `out` (channels × cycleFrames) with the next cycle's mix; silence where nothing is due.
  void mixCycle(std::span<float> out);
  std::size_t bufferedFrames(std::uint32_t input) const;
  // The time line's frame at which the next cycle begins.
  std::uint64_t nextCycleFrame() const { return produced_; }

 private:
  struct Input {
    std::deque<float> samples;
    int waited = 0;
    bool placed = false;  // on the time line; false until it sends, and again after a pause
  };
  std::uint32_t channels_;
  std::size_t cycleFrames_;
  std::size_t maxBufferedFrames_;
  int patienceCycles_;
  std::size_t leadFrames_;
  std::uint64_t produced_ = 0;
  std::map<std::uint32_t, Input> inputs_;
};

}  // namespace pindrel::platform::audio_hw
