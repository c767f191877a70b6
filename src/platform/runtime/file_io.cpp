/*
 * Both loops count the bytes already moved and restart the system call after them, so a short
 * transfer only costs another turn.
 */
#include "platform/runtime/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace pindrel::platform {

std::size_t writeAll(int fd, std::span<const std::byte> bytes, std::optional<std::uint64_t> offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite leaves the descriptor's position alone, so the target must move on with done; write
    // advances the position itself.
    ssize_t n = offset ? ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(*offset + done))
                       : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // nothing moved and no error given: do not spin
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool readAllAt(int fd, std::span<std::uint8_t> into, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < into.size()) {
    ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file, so a partly filled buffer counts as failure too.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace pindrel::platform
