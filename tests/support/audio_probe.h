#pragma once
// Reads sound files the way a user's tools would: ffprobe for what a file says it holds, ffmpeg
// for the samples, so that tests check the files themselves and not our own reading of them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pindrel::testing {

struct AudioStreamInfo {
  std::string codec;        // "aac"
  std::string formatNames;  // "mov,mp4,m4a,3gp,3g2,mj2"
  int sampleRate = 0;
  int channels = 0;
  long bitRate = 0;       // of the stream, bit/s
  double duration = 0;    // of the stream, seconds
};

// The first audio stream of the file; absent when ffprobe cannot read it.
std::optional<AudioStreamInfo> probeAudio(const std::filesystem::path& file);

// The file decoded to mono 32-bit float at 48 kHz; empty when ffmpeg cannot read it.
std::vector<float> decodeMono48k(const std::filesystem::path& file);

// Root mean square of samples [from, to).
double rms(const std::vector<float>& samples, size_t from = 0, size_t to = SIZE_MAX);

}  // namespace pindrel::testing
