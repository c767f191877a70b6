#pragma once
// Track files and format conversion, on FFmpeg.
//
// A track file is AAC at 96 kbit/s, mono, 48 kHz, in the container its name's extension names
// (".m4a"). It takes 32-bit float mono samples at 48 kHz in blocks of any length; an internal
// FIFO cuts them into the encoder's 1024-sample frames, and finish() encodes the rest.
//
// The converter turns buffers of any rate, channel count and layout into mono 32-bit float at
// 48 kHz. Its downmix is the mean of the channels (the library's own stereo matrix would be
// 3 dB too loud). It keeps its filter history from block to block and never drains at a block's
// end, so a stream converted block by block has no seams.
//
// Threading: each object is used by one thread at a time (a track writer's queue).

#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio/pcm_buffer.h"

namespace pindrel::platform {

// A failure of FFmpeg or of the file, with the library's own description.
class AudioFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a track's samples go. The real one is an AAC file; tests replace it.
class TrackFile {
 public:
  virtual ~TrackFile() = default;
  // Mono float samples at 48 kHz. Throws AudioFileError when they cannot be encoded or written;
  // the file stays usable for later blocks.
  virtual void write(std::span<const float> samples) = 0;
  // Encodes what is left and closes the file. Throws AudioFileError; later calls do nothing.
  virtual void finish() = 0;
};

struct AacTrackFileSettings {
  int bitRate = 96000;
  int sampleRate = 48000;
};

// Creates the file (replacing one that exists). Throws AudioFileError when it cannot.
// Destroying it without finish() finishes it, ignoring failures.
std::unique_ptr<TrackFile> createAacTrackFile(const std::filesystem::path& path,
                                              AacTrackFileSettings settings = {});

class MonoConverter {
 public:
  // Throws AudioFileError when no converter can be built from `input`.
  explicit MonoConverter(const AudioFormat& input);
  ~MonoConverter();
  MonoConverter(const MonoConverter&) = delete;
  MonoConverter& operator=(const MonoConverter&) = delete;

  const AudioFormat& input() const { return input_; }

  // Converts one buffer of the input format. Gives what the converter can produce now: up to
  // 48 000 / rate × frames + 64 samples, fewer at the start while its filter fills; what does
  // not fit stays inside for the next block. Throws AudioFileError.
  std::vector<float> convert(const PcmBuffer& buffer);

 private:
  struct State;
  AudioFormat input_;
  std::unique_ptr<State> state_;
};

}  // namespace pindrel::platform
