#pragma once
// Rebuilding recordings whose finishing never ran, and the end of an upload of a recording kept
// without a local copy.
//
// At most one rebuild runs per folder at a time, and a folder is never deleted while a rebuild of
// it runs; this holds across every Rebuilder of the process.
//
// The Rebuilder must outlive the runtime's tasks it starts (the runtime joins them at its end).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "platform/runtime/dispatch.h"
#include "platform/media/media_export.h"

namespace pindrel::recording {

// Whether an entry of the recordings folder is a leftover of folder `folderName` to delete before
// its rebuild: a regular file whose name begins with the folder's name and "." and that is empty
// or the export's temporary file. `size` is absent when it could not be read: such an entry is
// left alone, as is anything that is not a regular file.
bool isLeftoverToDelete(std::string_view entryName, std::string_view folderName,
                        bool regularFile, std::optional<std::uintmax_t> size);

class Rebuilder {
 public:
  using Completion = std::function<void(std::optional<std::filesystem::path>)>;

  Rebuilder(platform::Runtime& runtime, Log& log, platform::MediaExporter& exporter);

  // The folders of ".tracks" that hold "live.mp4" and no "info.json", in listing order; empty
  // when ".tracks" cannot be read. Any thread.
  static std::vector<std::filesystem::path> unfinishedDirs();

  // Any thread. Logs one line and rebuilds the folder on a task: the live file becomes a local
  // copy named after the folder, the marker goes and a recovery summary is written. `completion`
  // runs on the main loop with the copy, or nothing. A folder already being rebuilt is left to
  // that rebuild (completion gets nothing).
  void recover(const std::filesystem::path& dir, Completion completion);

  // Any thread. For a folder that holds the "no-local-copy" marker: on success the folder goes
  // (unless a rebuild of it runs); on failure the recording is rebuilt into a local copy and the
  // finishing summary kept. Without the marker nothing happens.
  void afterUpload(const std::filesystem::path& tracksDir, bool success);

  // Any thread. Deletes a recording folder unless a rebuild of it runs; returns whether it did.
  static bool removeFolderUnlessRebuilding(const std::filesystem::path& dir);

 private:
  // `whileHeld` runs on the task after the rebuild, while the folder is still held.
  void startRebuild(const std::filesystem::path& dir, std::function<void()> whileHeld,
                    Completion completion);
  std::optional<std::filesystem::path> rebuildNow(const std::filesystem::path& dir);

  platform::Runtime& runtime_;
  Log& log_;
  platform::MediaExporter& exporter_;
};

}  // namespace pindrel::recording
