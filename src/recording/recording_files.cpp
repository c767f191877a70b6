/*
 * Builds the paths under the home folder and does the small file work on them. Free names come
 * from two loops over numberedName, counting from 1: firstFreeName asks a predicate and leaves the
 * name unclaimed, while createRecordingFolder claims it by making the folder. The file helpers
 * report failure as false or an empty optional, createRecordingFolder as an exception.
 */
#include "recording/recording_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/runtime/atomic_file.h"
#include "platform/runtime/paths.h"
#include "recording/file_name.h"

namespace pindrel::recording::files {

namespace fs = std::filesystem;

fs::path recordingsFolder() { return platform::paths::home() / kRecordingsFolder; }

fs::path tracksFolder() { return recordingsFolder() / kTracksFolder; }

bool nameTaken(const fs::path& path) {
  struct stat st{};
  // lstat looks at the link itself, so a link whose target is gone still counts as taken.
  return ::lstat(path.c_str(), &st) == 0;
}

fs::path firstFreeName(const fs::path& folder, std::string_view base, std::string_view ext,
                       const std::function<bool(const fs::path&)>& taken) {
  for (int n = 1;; ++n) {
    fs::path candidate = folder / numberedName(base, n, ext);
    if (!taken(candidate)) return candidate;
  }
}

fs::path uniqueURL(std::string_view base, std::string_view ext) {
  return firstFreeName(recordingsFolder(), base, ext, nameTaken);
}

fs::path createRecordingFolder(std::string_view base) {
  fs::path parent = tracksFolder();
  fs::create_directories(parent);
  // mkdir itself decides whether a name is free, so two recordings never share a folder.
  for (int n = 1;; ++n) {
    fs::path candidate = parent / numberedName(base, n, "");
    if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
    // Only a taken name is worth another number; an error such as a read-only disk would repeat
    // for every n, and the loop would not end.
    if (errno != EEXIST) {
      throw fs::filesystem_error("cannot create the recording folder", candidate,
                                 std::error_code(errno, std::generic_category()));
    }
  }
}

bool createEmptyFile(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool writeSummaryFile(Log& log, const fs::path& file, std::string_view text) {
  std::optional<std::string> error = platform::writeFileAtomically(file, text);
  if (error) {
    log.write("Could not write " + Log::quoted(file.filename().string()) + " in " +
              Log::quoted(file.parent_path().string()) + ": " + *error);
  }
  return !error;
}

std::optional<std::string> readWholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // Copying an empty file sets the fail bit on out, not on in, so it yields an empty string rather
  // than nullopt.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace pindrel::recording::files
