#pragma once
// Reading a live fragmented MPEG-4 file and copying it, without re-encoding, into a plain MPEG-4
// or M4A file laid out for progressive playback (the header first).
//
// The real backend runs on FFmpeg's libavformat; tests may put a double behind the interface.
// Calls block for as long as the file takes to read or copy; call them off the main thread.
// Any thread; each call stands alone.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/runtime/clock.h"

namespace pindrel::platform {

enum class ExportKind {
  mp4,  // MPEG-4 file type, for files with video
  m4a,  // Apple M4A file type, for sound only
};

struct MediaInfo {
  bool readable = false;
  int videoTracks = 0;
  // From the earliest sample to the end of the last one; 0 when unreadable.
  Duration length{0};
};

struct ExportResult {
  bool completed = false;
  std::string error;  // why it did not complete; empty when it did
};

class MediaExporter {
 public:
  virtual ~MediaExporter() = default;
  // What the file holds. A file cut in the middle of a piece reads up to its last whole sample.
  virtual MediaInfo inspect(const std::filesystem::path& file) = 0;
  // Copies the samples of `source` that begin before `length` (all of them without one) into
  // `destination`, which it creates or replaces. On failure a partial `destination` may remain;
  // the caller writes to a temporary name and removes it.
  virtual ExportResult exportCopy(const std::filesystem::path& source,
                                  const std::filesystem::path& destination, ExportKind kind,
                                  std::optional<Duration> length) = 0;
};

// The FFmpeg backend; one shared, stateless instance.
MediaExporter& ffmpegExporter();

}  // namespace pindrel::platform
