#pragma once
// Media fixtures made and checked with the ffmpeg and ffprobe command-line tools.

#include <filesystem>
#include <string>
#include <vector>

namespace pindrel::testing {

// A fragmented MPEG-4 file as the live-file writer makes it: AAC sound at 48 kHz (a 440 Hz tone)
// and, with `video`, H.264 pictures; fragments of about 6 s. Returns false when ffmpeg failed.
bool makeFragmentedFile(const std::filesystem::path& file, double seconds, bool video);

struct ProbedMedia {
  bool readable = false;
  double seconds = 0;  // the container's duration
  int audioStreams = 0;
  int videoStreams = 0;
  std::string formatName;  // ffprobe's format_name, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  std::string majorBrand;  // the file type's major brand, e.g. "isom", "M4A "
  bool decodesCleanly = false;  // every packet decodes without an error
};

ProbedMedia probeMedia(const std::filesystem::path& file);

// Strength of `frequencyHz` in mono 48 kHz `samples` from `from` to `to` seconds: the root mean
// square of the part of the signal at that frequency (Goertzel over 0.25 s windows, averaged);
// 0 for a span shorter than one window.
double toneLevel(const std::vector<float>& samples, double frequencyHz, double from, double to);

}  // namespace pindrel::testing
