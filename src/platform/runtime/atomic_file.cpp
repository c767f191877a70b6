/*
 * Writes the bytes to a sibling temporary file and renames it over the target only if every
 * earlier step succeeded, keeping the first error for the caller.
 */
#include "platform/runtime/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/runtime/file_io.h"

namespace pindrel::platform {

std::optional<std::string> writeFileAtomically(const std::filesystem::path& file,
                                               std::span<const std::byte> bytes,
                                               const AtomicWriteOptions& options) {
  std::filesystem::path temporary = file;
  temporary += options.temporarySuffix;
  // The umask can remove bits from the mode given here; the fchmod below sets it in full.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
  if (fd < 0) return std::string(std::strerror(errno));
  // open() leaves an existing temporary file's mode alone.
  ::fchmod(fd, options.mode);
  int error = 0;
  if (writeAll(fd, bytes) != bytes.size()) error = errno != 0 ? errno : EIO;
  if (error == 0 && options.durable && ::fsync(fd) != 0) error = errno;
  // Closes even after a failure, but its error counts only when no earlier one was recorded.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::string(std::strerror(error));
  }
  return std::nullopt;
}

}  // namespace pindrel::platform
