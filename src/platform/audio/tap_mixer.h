#pragma once
// Mixes the record streams of one tap into fixed cycles on the tap's own clock.
//
// The clock trails real time by up to `leadFrames`. A stream that starts (or resumes after a
// pause) is placed on the clock's time line where its samples arrived, so its sound lands in the
// cycles of the moment it was played and the stream keeps `leadFrames` in hand against late
// fragments.
// Each input's samples then wait in a buffer of their own. A cycle takes a whole cycle from every
// input that has one; an input with less waits, so that a fragment arriving later than that
// shifts the input by a cycle instead of tearing a hole in the middle of its sound. Only an input
// that has waited `patienceCycles` in a row gives what it has (its stream paused or ended) and is
// placed afresh when it sends again.
//
// A buffer holds no more than `maxBufferedFrames` (a sink whose clock runs a little faster than
// ours ends in small drops of the oldest samples, so the tap's delay stays bounded) while the
// clock is on time: it hands out a cycle at most `onTimeFrames` after the cycle's end plus the
// lead has passed. While the clock is later than that (its thread was held up, and the server's
// backlog came in one go), the bound grows by how late it is, up to kLatenessBound times the
// bound, so that sound of time not yet mixed is not dropped. Either way a stream may run ahead
// of its arrival stamps by the bound less the lead, a cycle and the on-time margin, at least,
// without losing any: it was placed from one fragment's arrival, and later fragments may well
// arrive a little sooner after their sound. A stream whose end lies ahead of a push's arrival
// stamp was placed too late (no sound is read before it is played): as much of the silence put
// before it at its placing as it is ahead, if not mixed yet, goes. So a stream whose reader was
// starved as it started, and read its first fragment alone with the backlog right behind it,
// does not stay near its bound and lose a little whenever the clock is at its on-time margin.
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
           int patienceCycles, std::size_t leadFrames, std::size_t onTimeFrames);

  // Interleaved samples of `input`, in whole frames (a partial last frame is dropped), that
  // arrived when the clock's time line stood at `arrivalFrame` frames after its origin (the
  // clock hands out cycles `leadFrames` behind that).
  void push(std::uint32_t input, std::span<const float> samples, std::uint64_t arrivalFrame);
  // `frames` of silence in place of sound the server lost (a hole in its stream), so that the
  // input's later sound keeps its time.
  void pushSilence(std::uint32_t input, std::size_t frames, std::uint64_t arrivalFrame);
  void remove(std::uint32_t input);
  // Fills `out` (channels × cycleFrames) with the next cycle's mix; silence where nothing is due.
  void mixCycle(std::span<float> out);
  // Fills `out` (channels × up to cycleFrames) with what each input holds, each giving what it
  // has up to out's length without waiting: the last cycle, when the tap stops.
  void mixHeld(std::span<float> out);
  // The most any input holds.
  std::size_t mostHeldFrames() const;
  std::size_t bufferedFrames(std::uint32_t input) const;
  // Whether the next cycle would find an input on the time line short of a whole cycle, and
  // count one more cycle of its patience.
  bool waitsForAStream() const;
  // The time line's frame at which the next cycle begins.
  std::uint64_t nextCycleFrame() const { return produced_; }

  // How many times `maxBufferedFrames` a buffer may hold while the clock is behind.
  static constexpr std::size_t kLatenessBound = 4;

 private:
  struct Input {
    std::deque<float> samples;
    int waited = 0;
    bool placed = false;  // on the time line; false until it sends, and again after a pause
    std::size_t placingSilence = 0;  // frames of the silence put before it, at the buffer's head
  };
  // Places `input` on the time line if it is not, for `frames` that end at `arrivalFrame`.
  Input& arriving(std::uint32_t input, std::size_t frames, std::uint64_t arrivalFrame);
  // Moves a stream that lies ahead of `arrivalFrame` back on its placing silence, if any is left.
  void pullBack(Input& input, std::uint64_t arrivalFrame);
  // Drops the oldest samples over the bound.
  void bound(Input& input, std::uint64_t arrivalFrame);
  // Drops `frames` from the head of the input's buffer.
  void dropOldest(Input& input, std::size_t frames);

  std::uint32_t channels_;
  std::size_t cycleFrames_;
  std::size_t maxBufferedFrames_;
  int patienceCycles_;
  std::size_t leadFrames_;
  std::size_t onTimeFrames_;
  std::uint64_t produced_ = 0;
  std::map<std::uint32_t, Input> inputs_;
};

}  // namespace pindrel::platform::audio_hw
