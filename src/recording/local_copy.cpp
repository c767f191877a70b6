/*
 * Exports a live file to a temporary name and then renames it to a free name in the recordings
 * folder. Both public operations end in renameToFreeName(), which settles races over a name by
 * retrying. Failures come back as an empty path, and the export also gives a text for the log.
 */
#include "recording/local_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/runtime/uuid.h"
#include "recording/recording_files.h"

namespace pindrel::recording {

namespace fs = std::filesystem;

std::string_view extensionFor(platform::ExportKind kind) {
  switch (kind) {
    case platform::ExportKind::mp4:
      return "mp4";
    case platform::ExportKind::m4a:
      return "m4a";
  }
  return "mp4";
}

namespace {

// Renames without replacing; on a taken name tries the next free one.
std::optional<fs::path> renameToFreeName(const fs::path& from, std::string_view base,
                                         std::string_view ext) {
  std::error_code ec;
  fs::create_directories(files::recordingsFolder(), ec);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The name is looked up afresh each round, as another copy may take it between this lookup and
    // the rename. EEXIST reports just that; other errors end the search, and 1000 rounds bound it.
    fs::path destination = files::uniqueURL(base, ext);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) ==
        0) {
      return destination;
    }
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: the free-name check has to do.
      if (!files::nameTaken(destination) && ::rename(from.c_str(), destination.c_str()) == 0) {
        return destination;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

LocalCopyResult exportLocalCopy(platform::MediaExporter& exporter, const fs::path& live,
                                std::string_view base, platform::ExportKind kind,
                                std::optional<platform::Duration> length) {
  std::string_view ext = extensionFor(kind);
  std::error_code ec;
  fs::create_directories(files::recordingsFolder(), ec);
  fs::path temp = files::uniqueURL(base, ext);
  // The mark lets a later rebuild recognize an abandoned export, and the UUID keeps two exports of
  // the same base apart.
  temp += std::string(files::kExportTempMark) + platform::randomUuid();
  platform::ExportResult result = exporter.exportCopy(live, temp, kind, length);
  if (!result.completed) {
    fs::remove(temp, ec);
    return {std::nullopt, result.error.empty() ? "unknown" : result.error};
  }
  // Picks the name again, since the first may have been taken during the export. The saved name
  // can thus differ from the one the temporary file began with.
  std::optional<fs::path> saved = renameToFreeName(temp, base, ext);
  if (!saved) {
    fs::remove(temp, ec);
    return {std::nullopt, "cannot move the finished file into place"};
  }
  return {saved, {}};
}

// Only renames, never copies: a file on another file system makes the rename fail, gives nothing
// and stays where it was.
std::optional<fs::path> moveIntoPlace(const fs::path& file, std::string_view base,
                                      std::string_view ext) {
  return renameToFreeName(file, base, ext);
}

}  // namespace pindrel::recording
