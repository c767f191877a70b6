/*
 * Allocates, sizes and copies blocks of captured samples. The constructor fills one of two sets of
 * vectors, chosen by the sample type, and the plane accessors hand out views into that storage.
 * The capacity fixes the allocation, while the frame length only limits how much of each plane the
 * spans show.
 */
#include "platform/audio/pcm_buffer.h"

#include <algorithm>
#include <cmath>

#include "platform/runtime/check.h"

namespace pindrel::platform {

std::string AudioFormat::description() const {
  // The rate is rounded to whole hertz: 44099.6 reads as 44100.
  std::string text = std::to_string(channels) + " ch, " +
                     std::to_string(static_cast<long long>(std::llround(sampleRate))) + " Hz, ";
  switch (sampleType) {
    case SampleType::float32: text += "float32"; break;
    case SampleType::int16: text += "int16"; break;
  }
  text += interleaved ? ", interleaved" : ", non-interleaved";
  return text;
}

PcmBuffer::PcmBuffer(AudioFormat format, int frameCapacity)
    : format_(format), capacity_(std::max(frameCapacity, 0)), length_(capacity_) {
  PINDREL_DCHECK(format_.channels > 0, "a buffer needs at least one channel");
  int planes = format_.planeCount();
  // For two channels and 480 frames this is 960 samples in a single plane when interleaved, else
  // 480 in each of two planes.
  int samples = samplesPerPlane(capacity_);
  switch (format_.sampleType) {
    case SampleType::float32: floats_.assign(planes, std::vector<float>(samples, 0.0f)); break;
    case SampleType::int16: ints_.assign(planes, std::vector<std::int16_t>(samples, 0)); break;
  }
}

int PcmBuffer::samplesPerPlane(int frames) const {
  return format_.interleaved ? frames * format_.channels : frames;
}

void PcmBuffer::setFrameLength(int frames) {
  PINDREL_DCHECK(frames >= 0 && frames <= capacity_, "frame length beyond capacity");
  // Clamped as well as checked, so that length_ stays within the allocation and no span runs past
  // it.
  length_ = std::clamp(frames, 0, capacity_);
}

std::span<float> PcmBuffer::floatPlane(int plane) {
  PINDREL_DCHECK(format_.sampleType == SampleType::float32, "not a float buffer");
  // at() throws for a plane out of range, and for any plane of an int16 buffer, whose floats_ is
  // empty.
  return {floats_.at(plane).data(), static_cast<size_t>(samplesPerPlane(length_))};
}

std::span<const float> PcmBuffer::floatPlane(int plane) const {
  PINDREL_DCHECK(format_.sampleType == SampleType::float32, "not a float buffer");
  return {floats_.at(plane).data(), static_cast<size_t>(samplesPerPlane(length_))};
}

std::span<std::int16_t> PcmBuffer::int16Plane(int plane) {
  PINDREL_DCHECK(format_.sampleType == SampleType::int16, "not an int16 buffer");
  return {ints_.at(plane).data(), static_cast<size_t>(samplesPerPlane(length_))};
}

std::span<const std::int16_t> PcmBuffer::int16Plane(int plane) const {
  PINDREL_DCHECK(format_.sampleType == SampleType::int16, "not an int16 buffer");
  return {ints_.at(plane).data(), static_cast<size_t>(samplesPerPlane(length_))};
}

const void* PcmBuffer::planeData(int plane) const {
  switch (format_.sampleType) {
    case SampleType::float32: return floats_.at(plane).data();
    case SampleType::int16: return ints_.at(plane).data();
  }
  return nullptr;
}

PcmBuffer PcmBuffer::copied() const {
  // An empty buffer still gets room for one frame; the next line sets the length back to 0.
  PcmBuffer copy(format_, std::max(length_, 1));
  copy.setFrameLength(length_);
  int samples = samplesPerPlane(length_);
  for (int plane = 0; plane < format_.planeCount(); ++plane) {
    switch (format_.sampleType) {
      case SampleType::float32:
        std::copy_n(floats_[plane].begin(), samples, copy.floats_[plane].begin());
        break;
      case SampleType::int16:
        std::copy_n(ints_[plane].begin(), samples, copy.ints_[plane].begin());
        break;
    }
  }
  // The constructor takes only format and capacity, so the time has to be carried over here.
  copy.captureTime = captureTime;
  return copy;
}

}  // namespace pindrel::platform
