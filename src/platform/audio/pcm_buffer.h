#pragma once
// Captured sound as the captures hand it on: one buffer per capture callback, in the capture's
// own format (any rate, any channel count, interleaved or one array per channel). A buffer owns
// its samples, so whoever receives one may keep it.
//
// Not thread-safe: one thread at a time; handing a buffer to a queue hands it over.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"

namespace pindrel::platform {

enum class SampleType { float32, int16 };

struct AudioFormat {
  SampleType sampleType = SampleType::float32;
  double sampleRate = 48000;
  int channels = 1;
  bool interleaved = false;

  bool operator==(const AudioFormat&) const = default;
  // How many arrays a buffer of this format holds: 1 when interleaved, else one per channel.
  int planeCount() const { return interleaved ? 1 : channels; }
  // "2 ch, 44100 Hz, float32, interleaved"
  std::string description() const;

  // 32-bit float, 48 000 Hz, one channel: what every track holds.
  static AudioFormat monoFloat48k() { return {}; }
};

class PcmBuffer {
 public:
  // Zero-filled, with frameLength() == frameCapacity.
  PcmBuffer(AudioFormat format, int frameCapacity);

  const AudioFormat& format() const { return format_; }
  int frameCapacity() const { return capacity_; }
  int frameLength() const { return length_; }
  // At most the capacity; longer is a broken invariant.
  void setFrameLength(int frames);

  // The samples of one plane over frameLength() frames (times the channel count when
  // interleaved). Float buffers only for floatPlane, int16 buffers only for int16Plane.
  std::span<float> floatPlane(int plane);
  std::span<const float> floatPlane(int plane) const;
  std::span<std::int16_t> int16Plane(int plane);
  std::span<const std::int16_t> int16Plane(int plane) const;
  // The start of one plane's samples, whatever their type.
  const void* planeData(int plane) const;

  // A new buffer of the same format holding just the frameLength() frames (capacity at least 1).
  PcmBuffer copied() const;

  // When the first frame was captured, as the capture's device clock tells it, on the
  // runtime's steady clock. Absent when the capture gives no timing.
  std::optional<SteadyTime> captureTime;

 private:
  int samplesPerPlane(int frames) const;

  AudioFormat format_;
  int capacity_;
  int length_;
  std::vector<std::vector<float>> floats_;
  std::vector<std::vector<std::int16_t>> ints_;
};

}  // namespace pindrel::platform
